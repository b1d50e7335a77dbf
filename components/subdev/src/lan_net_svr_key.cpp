// LAN network server key.
#include "lan_net_svr_key.h"

#include "kora_app_config.h"
#include "pal_log.h"

#include <cjson/cJSON.h>
#include <mbedtls/md5.h>
#include <string.h>

namespace {

// The seed every gateway and LAN peer uses unless the setting names another.
const uint8_t kDefaultSeed[LAN_NET_SVR_KEY_LEN] = {0x6b, 0x6f, 0x72, 0x61, 0x5f, 0x6c, 0x61, 0x6e,
                                                   0x5f, 0x6e, 0x65, 0x74, 0x5f, 0x73, 0x76, 0x72};

uint8_t lan_net_svr_key[LAN_NET_SVR_KEY_LEN];

int hex_val(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The configured seed, when it is exactly 32 hex digits.
bool configured_seed(uint8_t *seed)
{
    cJSON *root = kora_app_config_get()->root;
    cJSON *v = root ? cJSON_GetObjectItemCaseSensitive(root, LAN_NET_SVR_SEED_CFG) : nullptr;
    if (!cJSON_IsString(v) || !v->valuestring)
        return false;
    const char *s = v->valuestring;
    if (strlen(s) != 2 * LAN_NET_SVR_KEY_LEN) {
        PR_ERR("%s: not %d hex digits, the default is used", LAN_NET_SVR_SEED_CFG, 2 * LAN_NET_SVR_KEY_LEN);
        return false;
    }
    for (int i = 0; i < LAN_NET_SVR_KEY_LEN; i++) {
        int h = hex_val(s[2 * i]), l = hex_val(s[2 * i + 1]);
        if (h < 0 || l < 0) {
            PR_ERR("%s: not %d hex digits, the default is used", LAN_NET_SVR_SEED_CFG, 2 * LAN_NET_SVR_KEY_LEN);
            return false;
        }
        seed[i] = (uint8_t)(h << 4 | l);
    }
    return true;
}

} // namespace

int lan_net_svr_key_init(void)
{
    uint8_t seed[LAN_NET_SVR_KEY_LEN];
    if (!configured_seed(seed))
        memcpy(seed, kDefaultSeed, sizeof seed);
    memcpy(lan_net_svr_key, seed, sizeof seed);
    int r = mbedtls_md5_ret(lan_net_svr_key, LAN_NET_SVR_KEY_LEN, lan_net_svr_key);
    memset(seed, 0, sizeof seed);
    if (r != 0) {
        memset(lan_net_svr_key, 0, sizeof lan_net_svr_key);
        PR_ERR("lan key digest err:%d", r);
        return -1;
    }
    return 0;
}

const uint8_t *lan_net_svr_key_get(void) { return lan_net_svr_key; }
