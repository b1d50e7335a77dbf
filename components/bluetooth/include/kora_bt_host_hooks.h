// The Bluetooth layer's side of the NCP host's hooks table (kora_ble_host_hooks.h).
#pragma once

#include "kora_ble_host_hooks.h"

// Fills the table with the mesh host's handlers, the gateway's events and sub-device heartbeat
// switch, and the gateway's identity and folders.
void kora_bt_host_hooks_fill(KORA_BLE_HOST_HOOKS_S *hooks);
// Empties the table and fills only the gateway's slots (events, heartbeat switch, identity, folders).
void kora_bt_host_hooks_fill_gw(KORA_BLE_HOST_HOOKS_S *hooks);
// Fills the table and hands it to the NCP host: called before the NCP host starts.
void kora_bt_host_hooks_register(void);
