// The host's device table: 1000 entries, one per endpoint of a node, exported to the host-operate
// slot device_table_save after every change and imported from device_table_load at start.
#pragma once

#include "pal_zigbee_host.h"

#include <stdint.h>

#define DT_NULL_INDEX 0xFFFF
#define DT_STATE_JOINED 0x10
#define DT_STATE_LEAVE_SENT 0x20

// The table (allocated and cleared on first use).
PAL_ZG_DEVICE_TABLE_S *kora_dt_table(void);
PAL_ZG_DEVICE_TABLE_S *emberAfDeviceTableFindDeviceTableEntry(uint16_t index);
uint16_t emberAfDeviceTableGetNodeIdFromIndex(uint16_t index);
uint8_t emAfDeviceTableGetFirstEndpointFromIndex(uint16_t index);

// Lookups: an index, or DT_NULL_INDEX. EUI-64 lookups refuse an all-0xFF EUI-64.
uint16_t kora_dt_index_from_node_id(uint16_t node_id);
uint16_t kora_dt_index_from_node_id_endpoint(uint16_t node_id, uint8_t endpoint);
uint16_t kora_dt_index_from_node_id_after(uint16_t node_id, uint16_t start);
uint16_t kora_dt_free_index(void);
uint16_t kora_dt_index_from_eui64_endpoint(const uint8_t eui64[8], uint8_t endpoint);
uint16_t kora_dt_index_from_eui64_after(const uint8_t eui64[8], uint16_t start);
uint16_t kora_dt_next_index_same_eui64(uint16_t index);
uint16_t kora_dt_node_id_from_eui64(const uint8_t eui64[8]); // 0xFFFF when none
bool kora_dt_eui64_from_node_id(uint16_t node_id, uint8_t eui64[8]);
// Equal when the 8 bytes are equal in order.
bool kora_dt_match_eui64(const uint8_t a[8], const uint8_t b[8]);

// Changes (the callers save).
void clearDeviceTableIndex(uint16_t index);
void kora_dt_delete_device(uint16_t index); // that entry and every later one of the same EUI-64
void kora_dt_set_node_id(uint16_t node_id, uint16_t new_node_id);
void kora_dt_set_state(uint16_t start, uint8_t state);
// A known EUI-64 with a new node id: every entry takes it, saved once when something changed.
// Returns 1 when the EUI-64 is not in the table (the caller's new-device handling), else 0.
int kora_dt_node_id_changed(uint16_t new_node_id, const uint8_t eui64[8]);
void kora_dt_clear_all(void); // clears every entry and saves

// Persistence.
uint16_t kora_dt_export(PAL_ZG_DEVICE_TABLE_S *out, uint16_t cap);
void kora_dt_import(const PAL_ZG_DEVICE_TABLE_S *items, uint16_t count);
void kora_dt_save(void);
void kora_dt_load(void);
uint16_t kora_dt_count(void); // entries in use

// Network down (stack status 0x91 with no network): clears the table unless a fault replacement
// is running (the flag is then cleared instead).
void kora_dt_network_down(uint8_t status, uint8_t network_state);
void kora_dt_fault_replace_set(bool on);
bool kora_dt_fault_replace_get(void);
void kora_dt_print(void);

// Tracking: every message from a node refreshes its last contact (and its joined state); a node
// that was sent a leave gets it again.
void deviceTableMessageReceived(uint16_t node_id);
// Mgmt_Leave_req to the entry's node (APS options 0x1140); its entries take the leave-sent state.
void emberAfPluginDeviceTableSendLeave(uint16_t index);
