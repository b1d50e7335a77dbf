// The Bluetooth layer's side of the NCP host's hooks and events tables (kora_ble_host_hooks.h).
#pragma once

#include "kora_ble_host_hooks.h"

// Fills both tables: the mesh host's hooks, its mesh event receiver and command handlers, beside
// the gateway's part (kora_bt_host_hooks_fill_gw).
void kora_bt_host_hooks_fill(KORA_BLE_HOST_HOOKS_S *hooks, KORA_BLE_HOST_EVENTS_S *events);
// Empties both tables and fills only the gateway's part: the hooks of its events, heartbeat switch,
// identity and folders, and the BLE abstraction layer's GAP and GATT receivers.
void kora_bt_host_hooks_fill_gw(KORA_BLE_HOST_HOOKS_S *hooks, KORA_BLE_HOST_EVENTS_S *events);
// Fills both tables and hands them to the NCP host: called before the NCP host starts.
void kora_bt_host_hooks_register(void);
