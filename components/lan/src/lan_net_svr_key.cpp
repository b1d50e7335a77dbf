// The fixed LAN frame keys: MD5 digests of configured or built-in seeds.
#include "lan_net_svr_key.h"

#include "kora_app_config.h"
#include "pal_log.h"
#include "uni_utilities.h"

#include <cjson/cJSON.h>
#include <mbedtls/md5.h>
#include <ctype.h>
#include <string.h>

#include <atomic>

namespace {

// The seeds every gateway and LAN peer uses unless the settings name others.
const uint8_t kFrameKeySeed[LAN_NET_SVR_KEY_LEN] = {0x6b, 0x6f, 0x72, 0x61, 0x5f, 0x6c, 0x61, 0x6e,
                                                    0x5f, 0x6e, 0x65, 0x74, 0x5f, 0x73, 0x76, 0x72}; // "kora_lan_net_svr"
const uint8_t kAppKeySeed[LAN_NET_SVR_KEY_LEN] = {0x6b, 0x6f, 0x72, 0x61, 0x5f, 0x6c, 0x61, 0x6e,
                                                  0x5f, 0x61, 0x70, 0x70, 0x5f, 0x6b, 0x65, 0x79}; // "kora_lan_app_key"

uint8_t lan_net_svr_key[LAN_NET_SVR_KEY_LEN];
uint8_t lan_app_key3[LAN_NET_SVR_KEY_LEN];
std::atomic<int> s_key2_once{0};

// The configured seed, when it is exactly 32 hex digits.
bool configured_seed(const char *name, uint8_t *seed)
{
    cJSON *root = kora_app_config_get()->root;
    cJSON *v = root ? cJSON_GetObjectItemCaseSensitive(root, name) : nullptr;
    if (!cJSON_IsString(v) || !v->valuestring)
        return false;
    const char *s = v->valuestring;
    bool ok = strlen(s) == 2 * LAN_NET_SVR_KEY_LEN;
    for (int i = 0; ok && i < 2 * LAN_NET_SVR_KEY_LEN; i++)
        ok = isxdigit((unsigned char)s[i]) != 0;
    if (ok)
        uni_hexstr2bytes(seed, s, 2 * LAN_NET_SVR_KEY_LEN);
    if (!ok)
        PR_ERR("%s: not %d hex digits, the default is used", name, 2 * LAN_NET_SVR_KEY_LEN);
    return ok;
}

int build_key(const char *name, const uint8_t *def, uint8_t *key)
{
    uint8_t seed[LAN_NET_SVR_KEY_LEN];
    if (!configured_seed(name, seed))
        memcpy(seed, def, sizeof seed);
    int r = mbedtls_md5_ret(seed, LAN_NET_SVR_KEY_LEN, key);
    memset(seed, 0, sizeof seed);
    if (r != 0) {
        memset(key, 0, LAN_NET_SVR_KEY_LEN);
        PR_ERR("lan key digest err:%d", r);
        return -1;
    }
    return 0;
}

} // namespace

int lan_net_svr_key_init(void)
{
    int r = build_key(LAN_NET_SVR_SEED_CFG, kFrameKeySeed, lan_net_svr_key);
    s_key2_once = 1;
    return r;
}

const uint8_t *lan_net_svr_key_get(void) { return lan_net_svr_key; }

void lan_net_svr_key_once(void)
{
    if (!s_key2_once.load())
        lan_net_svr_key_init();
}

int lan_app_key3_init(void) { return build_key(LAN_APP_KEY_SEED_CFG, kAppKeySeed, lan_app_key3); }

const uint8_t *lan_app_key3_get(void) { return lan_app_key3; }
