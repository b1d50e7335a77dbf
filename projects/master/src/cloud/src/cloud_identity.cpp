// The gateway's factory identity (uuid, authkey, psk_key, ap_key_seed), read into the identity block before the
// device OS starts. The board's production line writes it as a small JSON file under /appconfigs;
// on a PC the run script makes the same file under the root. The values are never logged.
#include "cloud.h"

#include "gw_cntl.h"
#include "pkl_root.h"
#include "quarn_log.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

namespace app {

namespace {

// Copies the text member key into dst; false when it is missing, not a text or too long.
template <size_t N> bool take_text(const cJSON *o, const char *key, char (&dst)[N], bool required)
{
    const cJSON *v = cJSON_GetObjectItem(o, key);
    if (!v && !required)
        return true;
    if (!cJSON_IsString(v) || (required && !v->valuestring[0]) || strlen(v->valuestring) >= N) {
        QUARN_LOG_E("%s: \"%s\" missing or invalid", CLOUD_IDENTITY_FILE, key);
        return false;
    }
    memset(dst, 0, N);
    memcpy(dst, v->valuestring, strlen(v->valuestring));
    return true;
}

} // namespace

int cloud_identity_load()
{
    std::ifstream f(pkl_path_s(CLOUD_IDENTITY_FILE));
    if (!f) {
        QUARN_LOG_E("no factory identity in %s: the gateway cannot be activated", CLOUD_IDENTITY_FILE);
        return -6;
    }
    std::stringstream text;
    text << f.rdbuf();
    std::string s = text.str();
    cJSON *o = cJSON_Parse(s.c_str());
    std::fill(s.begin(), s.end(), '\0');
    if (!cJSON_IsObject(o)) {
        QUARN_LOG_E("%s is not a JSON object", CLOUD_IDENTITY_FILE);
        cJSON_Delete(o);
        return -8;
    }
    GW_BASE_IF_S id = {};
    bool ok = take_text(o, "uuid", id.uuid, true) && take_text(o, "authkey", id.authkey, true) &&
              take_text(o, "psk_key", id.psk_key, false) && take_text(o, "ap_key_seed", id.ap_key_seed, false);
    // The parsed tree held the secrets: clear its texts before it is freed.
    for (const char *k : {"authkey", "psk_key", "ap_key_seed"}) {
        cJSON *v = cJSON_GetObjectItem(o, k);
        if (cJSON_IsString(v))
            memset(v->valuestring, 0, strlen(v->valuestring));
    }
    cJSON_Delete(o);
    if (!ok)
        return -8;
    GW_BASE_IF_S b = *kora_iot_get_gw_base();
    memcpy(b.uuid, id.uuid, sizeof b.uuid);
    memcpy(b.authkey, id.authkey, sizeof b.authkey);
    memcpy(b.psk_key, id.psk_key, sizeof b.psk_key);
    memcpy(b.ap_key_seed, id.ap_key_seed, sizeof b.ap_key_seed); // the SoftAP's port 7001 key seed
    memset(&id, 0, sizeof id);
    set_gw_base_if(&b);
    QUARN_LOG_W("factory identity: uuid %s", b.uuid);
    memset(&b, 0, sizeof b); // the keys leave the stack
    return 0;
}

} // namespace app
