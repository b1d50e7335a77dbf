// Fills network configuration's upward table: the device OS's auto-recovery state and the device
// API's Wi-Fi network-configuration start.
#include "kora_iot_wifi_api.h"
#include "kora_svc_devos.h"
#include "kora_wifi_netcfg_cbs.h"

void gw_mgr_reg_netcfg_cbs(void)
{
    kora_wifi_netcfg_cbs cbs = {};
    cbs.is_auto_recover = kora_svc_devos_is_auto_recover;
    cbs.netcfg_start = kora_iot_wifi_netcfg_init;
    kora_wifi_netcfg_reg_cbs(&cbs);
}
