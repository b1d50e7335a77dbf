// The fast-provisioning network's keys: a built-in pair that the settings file may replace.
#include "kora_mesh_fp_keys.h"

#include "pal_log.h"
#include "pal_system.h"
#include "uf_file.h"
#include "uni_utilities.h"

#include <ctype.h>
#include <string.h>

#include <cjson/cJSON.h>

// The fast-provisioning network every device of the product family knows (a build setting).
#ifndef KORA_FP_NET_KEY
#define KORA_FP_NET_KEY "7dd7364cd842ad18c17c2b820c84c3d6"
#endif
#ifndef KORA_FP_APP_KEY
#define KORA_FP_APP_KEY "63964771734fbd76e3b40519d1d94a48"
#endif
#define FP_KEYS_CFG "/appconfigs/mesh_fp.json"

namespace {

// A key of exactly 32 hex digits.
bool hex_key(const char *text, uint8_t out[16])
{
    if (!text || strlen(text) != 32)
        return false;
    for (int i = 0; i < 32; i++)
        if (!isxdigit((unsigned char)text[i]))
            return false;
    uni_hexstr2bytes(out, text, 32);
    return true;
}

bool hex_item(const cJSON *root, const char *name, uint8_t out[16])
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, name);
    return cJSON_IsString(v) && hex_key(v->valuestring, out);
}

} // namespace

void kora_fp_keys_get(uint8_t net_key[16], uint8_t app_key[16])
{
    hex_key(KORA_FP_NET_KEY, net_key);
    hex_key(KORA_FP_APP_KEY, app_key);
    uint8_t *data = nullptr;
    uint32_t len = 0;
    if (uf_kv_read(FP_KEYS_CFG, &data, &len) != 0 || !data)
        return;
    cJSON *root = cJSON_ParseWithLength((const char *)data, len);
    memset(data, 0, len);
    pal_free(data);
    uint8_t n[16], a[16];
    if (hex_item(root, "net_key", n) && hex_item(root, "app_key", a)) {
        memcpy(net_key, n, 16);
        memcpy(app_key, a, 16);
    } else {
        PR_ERR("%s: keys ignored", FP_KEYS_CFG);
    }
    memset(n, 0, sizeof n);
    memset(a, 0, sizeof a);
    cJSON_Delete(root);
}

bool kora_fp_net_key_is(const uint8_t key[16])
{
    uint8_t net[16], app[16];
    kora_fp_keys_get(net, app);
    bool same = key && memcmp(key, net, 16) == 0;
    memset(net, 0, sizeof net);
    memset(app, 0, sizeof app);
    return same;
}
