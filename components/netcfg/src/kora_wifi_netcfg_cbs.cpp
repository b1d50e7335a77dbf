// The upward callback table of network configuration.
#include "kora_wifi_netcfg_cbs.h"

#include <atomic>

namespace {

std::atomic<void (*)(void)> s_ble_disable{nullptr};
std::atomic<int (*)(void)> s_auto_recover{nullptr};
std::atomic<int (*)(uint8_t, GW_WORK_STAT_MAG_S *)> s_netcfg_start{nullptr};

} // namespace

void kora_wifi_netcfg_reg_cbs(const kora_wifi_netcfg_cbs *cbs)
{
    if (!cbs)
        return;
    if (cbs->ble_service_disable)
        s_ble_disable = cbs->ble_service_disable;
    if (cbs->is_auto_recover)
        s_auto_recover = cbs->is_auto_recover;
    if (cbs->netcfg_start)
        s_netcfg_start = cbs->netcfg_start;
}

void kora_wifi_netcfg_cbs_ble_disable(void)
{
    void (*cb)(void) = s_ble_disable.load();
    if (cb)
        cb();
}

int kora_wifi_netcfg_cbs_is_auto_recover(void)
{
    int (*cb)(void) = s_auto_recover.load();
    return cb ? cb() : 0;
}

int kora_wifi_netcfg_cbs_netcfg_start(uint8_t start_mode, GW_WORK_STAT_MAG_S *wsm)
{
    int (*cb)(uint8_t, GW_WORK_STAT_MAG_S *) = s_netcfg_start.load();
    return cb ? cb(start_mode, wsm) : -4;
}
