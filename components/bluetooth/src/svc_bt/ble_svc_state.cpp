// The BLE service's shared state record.
#include "ble_svc_state.h"

#include "pal_log.h"

#include <string.h>

namespace {
// Holds the one zero-initialised record behind the accessors and resets its counters and pair rand
// in place.
ble_conf_param s_conf;
} // namespace

ble_conf_param *ble_conf_get(void) { return &s_conf; }

ble_key_src ble_conf_key_src(void)
{
    return ble_key_src{s_conf.auth_key, s_conf.user_rand, s_conf.login_key, s_conf.pair_rand};
}

void ble_sn_reset(void)
{
    s_conf.tx_sn.store(1);
    s_conf.last_rx_sn.store(0);
    PR_DEBUG("ble reset sn");
}

void ble_pair_rand_clear(void)
{
    // The flag drops first, so a wiped rand is not marked valid meanwhile.
    s_conf.pair_rand_valid.store(0);
    memset(s_conf.pair_rand, 0, sizeof s_conf.pair_rand);
    PR_DEBUG("ble clear pair rand");
}
