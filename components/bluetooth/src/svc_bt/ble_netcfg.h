// Network configuration and activation over the gateway's BLE service: the phone's Wi-Fi settings
// and pairing token (0x0021) become the "netcfg.data" event, configuration errors go back as
// 0x0022; the activation information (0x001A), the activation result in parts (0x001B) and the
// Wi-Fi settings of an activated gateway (0x001C).
#pragma once

#include "ble_frame.h"

#include <stdint.h>

#define BLE_CMD_ACT_WIFI 0x001C
#define BLE_ACT_RESULT_ACK_LEN 13
#define BLE_ACT_RESULT_MAX_DEFAULT 65536
#define BLE_ACT_ACK_TIMER_MS 3000

// Registers the network-configuration handler, saves the bound flag and clears it, subscribes
// "netcfg.error": 0 or an error; 0 when the service is disabled.
int bt_netcfg_start(void);
// Restores the saved bound flag and unregisters the handler.
void bt_netcfg_stop(void);
void bt_netcfg_cmd_handle(const ble_cmd *cmd);
// Sends 0x0022 with the code, big-endian.
void bt_netcfg_error_report(int code);

int bt_active_init(void);
void bt_active_uninit(void);
void bt_active_cmd_handle(const ble_cmd *cmd);
// The largest activation result taken (the announced total above it is refused).
void bt_active_result_max_set(uint32_t max);
