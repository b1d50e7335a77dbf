// Inside BLE sub-device management.
#pragma once

#include "kora_gw_ble_mgmt.h"

void kora_ble_dev_list_reset(void);
// Runs fn on a copy of every entry, without the list mutex held.
int kora_ble_dev_walk(void (*fn)(const ble_dev_node *d, void *arg), void *arg);
void kora_gw_ble_queue_reset(void);
void kora_gw_ble_flags_reset(void);
kora_gw_ble_app_cbs kora_gw_ble_app_cbs_get(void);
// Fills the central's service table with this module's answers.
void kora_gw_ble_owner_ops_install(void);
int kora_gw_ble_scan_debug_matches(const uint8_t mac[6]);
// 1 when the filter is on for every MAC (its first byte 0xFF).
int kora_gw_ble_scan_debug_wild(void);
// 1 once the BLE start has completed.
int kora_gw_ble_started(void);
// Forgets every advertisement kept by the advertising cache.
void kora_gw_ble_adv_cache_reset(void);

// Transmit queue (kora_gw_ble_tx): commands to a device, answers carrying the device's sequence
// number, a removed device's queue dropped.
typedef void (*KORA_BLE_TX_DONE_CB)(int result, void *arg);
int kora_ble_cmd_send(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len, KORA_BLE_TX_DONE_CB done_cb,
                      void *done_arg);
int kora_ble_tx_ack_send(const char *id, const uint8_t mac[6], uint32_t ack_sn, uint16_t cmd, const uint8_t *data,
                         uint32_t len);
int kora_ble_tx_pack_clean(const char *id);
// Connection scheduler: a failed attempt recorded for a retry, a disconnect, lists of ids from a
// control message, the connection hold of a "HEARTBEAT" request.
int kora_ble_dev_conn_fail_report(const struct ble_dev_node *dev, int32_t state);
int kora_ble_dev_disconnect(const struct ble_dev_node *dev);
int kora_ble_dev_batch_connect(int count, char **ids);
int kora_ble_dev_batch_disconnect(int count, char **ids);
int kora_ble_conn_hold_set(int mode);
// BLE receive: a roaming device's advertised data points (the frame counter as their time) and
// the roaming debug filter.
void kora_gw_ble_roam_adv_dp_report(const char *id, const uint8_t *data, uint32_t len, uint32_t time);
int kora_gw_ble_roam_debug_match(const uint8_t mac[6]);
// Tests: the pending delayed connection and the moved-device marker forgotten.
void kora_gw_ble_adapter_ops_reset(void);
