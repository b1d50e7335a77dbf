// What the BLE central needs of its owner, the Bluetooth gateway manager (which stands above
// gw_bluetooth): filled once by kora_gw_ble_start. An empty slot answers -6 (or 0 for a flag).
#pragma once

#include <stdint.h>

#define BLE_OWNER_NONE (-6)

// The owner's entry of one device, copied out under the owner's device-list lock.
typedef struct {
    char dev_id[26];   // sub-device id (the device's uuid text)
    uint8_t is_roam;   // the device roams to another gateway: its data points are not ours
    uint32_t seq;      // last accepted broadcast frame counter, 0xFFFFFFFF when none
} ble_gw_dev_entry;

typedef struct {
    int (*log_level_get)(void);                               // 0 error .. 5 trace
    int (*safe_v2_get)(void);                                 // 1 while secure add version 2 is on
    int (*beacon_key_get)(uint8_t *buf, uint32_t len);        // 0, -2 short buffer, -6 not loaded
    int (*dev_get_by_mac)(const uint8_t mac[6], ble_gw_dev_entry *out); // 0 or -6
    int (*seq_check)(const uint8_t mac[6], uint32_t counter); // 1 when above the stored one (or none)
    int (*seq_set)(const uint8_t mac[6], uint32_t counter);
    int (*scan_debug_match)(const uint8_t mac[6]);            // 1 when scan debugging targets it
    // Runs fn(arg) later on the owner's queue thread (the cloud calls of the certificate
    // handshake); 0 when queued, else fn is never called.
    int (*work_post)(void (*fn)(void *arg), void *arg);
} ble_master_owner_ops;

// Copies the table; null clears it.
void ble_master_owner_set(const ble_master_owner_ops *ops);

int kora_gw_bt_log_level_get(void);
int kora_gw_ble_safe_v2_get(void);
int gw_beacon_key_get(uint8_t *buf, uint32_t len);
int kora_ble_dev_get_by_mac(const uint8_t mac[6], ble_gw_dev_entry *out);
int kora_ble_dev_seq_check(const uint8_t mac[6], uint32_t counter);
int kora_ble_dev_seq_set(const uint8_t mac[6], uint32_t counter);
int kora_gw_ble_scan_debug_match(const uint8_t mac[6]);
int ble_master_owner_work_post(void (*fn)(void *arg), void *arg);
