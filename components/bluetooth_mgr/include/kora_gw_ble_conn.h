// The BLE connection scheduler: which listed device gets one of the central's few links, and
// when. It admits requests against the link limit, keeps slots free for refresh traffic, evicts the
// longest-connected device when no slot is free, times out hanging and idle links, retries failed
// connections, watches devices that stop advertising and serves upgrade connections.
#pragma once

#include <stdint.h>

#include "kora_gw_ble_mgmt.h"

// Request types of kora_ble_dev_connect.
enum {
    BLE_CONN_REQ_NORMAL = 0,  // scheduler pass, unbound add, retry
    BLE_CONN_REQ_URGENT = 1,  // one device asked for, upgrade: may evict a bound connecting device
    BLE_CONN_REQ_REFRESH = 2, // batch refresh: leaves one or two slots free, refused while joining
    BLE_CONN_REQ_TX = 3,      // a queued command waits for this device
};

#define BLE_CONN_TIMEOUT_S 90     // a connecting device gives up
#define BLE_CONN_HOLD_S 30        // a connected short-connection device is let go after this idle time
#define BLE_CONN_HOLD_FLAG_S 70   // the hold flag's life after the last heartbeat control message
#define BLE_CONN_REFRESH_MS 300000

// 0 started or waiting, -1 refused, -23 no slot now, -6 not listed, -2 null, or the central's code.
int kora_ble_dev_connect(const ble_dev_node *dev, int type);
int kora_ble_dev_disconnect(const ble_dev_node *dev);
int kora_ble_dev_conn_fail_report(const ble_dev_node *dev, int32_t state);
int kora_ble_dev_retry_connect(const char *id);
int kora_ble_dev_batch_connect(int count, const char *const *ids);
int kora_ble_dev_batch_disconnect(int count, const char *const *ids);
int kora_ble_conn_hold_set(int mode);
int kora_ble_conn_hold_time_set(uint32_t sec);
int kora_ble_dev_heartbeat(const char *id);
void kora_ble_dev_clear_unbind(void);
int kora_ble_device_upgrade_set(const char *id);
int kora_ble_dev_ota_disconnect(const char *id);
void kora_ble_dev_linkreq_permit_set(int32_t word);
// The refresh: every known device that is not low-power asked for, then re-armed for 300 s.
void kora_ble_dev_refresh(void);
// Arms the refresh timer on the Bluetooth base pool (the BLE start).
int kora_ble_conn_refresh_start(void);
