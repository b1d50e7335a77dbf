// Beacon replay protection: the gateway's own source node id and a sequence number that never
// repeats across restarts ("beacon_rpl_sn"), the per-source check of received numbers (at most 200
// sources, the least recently seen evicted), and the debug filter of one beacon MAC (or all).
#pragma once

#include <stdint.h>

#define BEACON_RPL_SOURCES_MAX 200

int ble_beacon_rpl_init(void);
// The own node id and current number; with advance set the number is then incremented (stored
// every 100). -6 while no gateway beacon node id is loaded.
int ble_beacon_src_sn_get(uint16_t *node_id, uint16_t *sn, int advance);
void ble_beacon_rpl_sn_clear(void);
// 1 accept, 0 reject.
int ble_beacon_rpl_check(uint16_t src, uint16_t sn);
int ble_beacon_rpl_debug_query(int all, const char *mac_str);
int beacon_debug_mac_filter_set(uint8_t enable, const char *mac_str);
bool beacon_debug_mac_filter_match(const uint8_t mac[6]);
uint8_t beacon_debug_mac_filter_enabled(void);
// Tests: everything forgotten, as before a start.
void ble_beacon_rpl_reset(void);
