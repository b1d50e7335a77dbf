// What network configuration asks of the layers above it, through a table they fill at start.
// An empty slot does nothing (or answers 0).
#pragma once

#include "gw_cntl.h"

#include <stdint.h>

typedef struct {
    // Switches the gateway's BLE service off when the Wi-Fi goes idle (filled by the Bluetooth link).
    void (*ble_service_disable)(void);
    // Non-zero while the device OS recovers the gateway's activation on its own.
    int (*is_auto_recover)(void);
    // The device API's Wi-Fi network-configuration start (registry and methods), run again after a
    // factory reset of the Wi-Fi parameters.
    int (*netcfg_start)(uint8_t start_mode, GW_WORK_STAT_MAG_S *wsm);
} kora_wifi_netcfg_cbs;

// Fills the slots the table gives (null slots leave the kept ones).
void kora_wifi_netcfg_reg_cbs(const kora_wifi_netcfg_cbs *cbs);
void kora_wifi_netcfg_cbs_ble_disable(void);
int kora_wifi_netcfg_cbs_is_auto_recover(void);
// -4 while the slot is empty.
int kora_wifi_netcfg_cbs_netcfg_start(uint8_t start_mode, GW_WORK_STAT_MAG_S *wsm);
