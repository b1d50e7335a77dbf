// Least form of BLE receive's roaming entries until they stand: a roaming device's data points go
// to the application's advertising callback; no roaming debug filter.
#include "kora_gw_ble_priv.h"

void kora_gw_ble_roam_adv_dp_report(const char *id, const uint8_t *data, uint32_t len, uint32_t time)
{
    (void)time;
    kora_gw_ble_app_cbs app = kora_gw_ble_app_cbs_get();
    if (id && data && len <= 255 && app.adv_dp)
        app.adv_dp(id, data, (uint8_t)len, 0);
}

int kora_gw_ble_roam_debug_match(const uint8_t mac[6])
{
    (void)mac;
    return 0;
}
