// The advertising cache of BLE devices of the gateway's BLE device protocol.
#pragma once

#include <stdint.h>

#include "ble_master_scan.h"
#include "pal_ble.h"

int kora_ble_adv_init(void);
// One advertising report (kind 0 advertisement, 1 scan response) with the central's parse of it;
// permit is the BT join process's permit flag.
int kora_ble_adv_report_proc(const pal_ble_event *ev, int permit, const void *parsed);
// The join pass while BLE joining is permitted: 0, -1 nothing to do this second, -3 memory.
int kora_ble_adv_add_from_cache(void);
void kora_ble_adv_age_proc(void);
void kora_ble_adv_scan_reopen(void);
void kora_ble_adv_node_del(const uint8_t mac[6]);
void kora_ble_adv_join_cnt_clear(void);
int kora_ble_adv_node_num(void);
// The node of mac: its flags (bit 0 advertisement, bit 1 scan response), offers and bound mark.
int kora_ble_adv_node_get(const uint8_t mac[6], uint8_t *flags, uint8_t *join_cnt, uint8_t *bound);

// Roaming's handler of a roaming device's advertisement (data null: heard without data points).
int kora_ble_roam_adv_proc(const uint8_t *mac, const uint8_t *data, uint8_t len);

// Tests: the scan path's pass replaced (null: the scan path's own).
void kora_ble_adv_submit_fn_set(void (*fn)(const ble_master_scan_report *rep));
