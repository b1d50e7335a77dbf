// BLE receive, least form: a command frame moved off the central's thread reaches the
// application's raw frame monitor with the device's id.
#include <stdio.h>
#include <string.h>

#include "kora_gw_ble_mgmt.h"
#include "kora_gw_ble_rx.h"
#include "kora_gw_bt_api.h"
#include "pal_log.h"

void kora_gw_ble_report_proc(const uint8_t mac[6], uint16_t cmd, const uint8_t *data, uint32_t len)
{
    if (!mac)
        return;
    ble_dev_node d;
    if (kora_ble_dev_node_get_by_mac(mac, &d) != 0) {
        PR_DEBUG("report of an unknown device dropped, cmd:0x%04x", cmd);
        return;
    }
    bt_app_cbs a = kora_gw_bt_app_cbs_get();
    if (a.raw_monitor)
        a.raw_monitor(1, d.id, cmd, data, len);
    memset(&d, 0, sizeof(d));
}
