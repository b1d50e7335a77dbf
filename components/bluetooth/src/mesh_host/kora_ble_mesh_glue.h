// What the mesh host needs from the rest of the BLE host and from the gateway above it: the
// middle layer's upward and downward posts, the scan arbiter, the advertising handle, and the
// sub-device and gateway-state lookups (through the tables the gateway fills at start; an empty
// slot answers "not found").
#pragma once

#include "kora_ble_mesh_host.h"

#include <stdint.h>

// A bound sub-device as the mesh host reads it.
typedef struct {
    char id[33];
    int tp;
    int sub_tp;
    char sm_dev_key[33]; // 32 hex digits, empty when none
} KORA_BLE_MESH_SUBDEV_S;

typedef int (*KORA_BLE_MESH_SUBDEV_WALK_CB)(const KORA_BLE_MESH_SUBDEV_S *dev, void *user);

// Upward post of a mesh event record with its release function: 0 once the middle layer owns it
// (it releases a record it cannot deliver), else the record stays the caller's.
int kora_ble_mesh_glue_event_post(KORA_BLE_MESH_EVENT_S *evt);
// Command 0x2009 (type, byte length, address buffer), posted without waiting; the buffer is
// released by kora_ble_host_rpl_release in every case.
int kora_ble_mesh_glue_rpl_post(uint32_t type, uint8_t *buf, uint32_t len);
// Scanning on or off for both the BLE and the mesh users.
void kora_ble_mesh_glue_scan_control(int on);
// The BLE host's advertising handle.
uint8_t kora_ble_mesh_glue_adv_handle(void);
// The gateway's activation state (gw_wsm.stat), -6 when unknown.
int kora_ble_mesh_glue_gw_stat(void);
// Walks the bound sub-devices; a non-zero callback result ends the walk and is returned.
int kora_ble_mesh_glue_subdev_walk(KORA_BLE_MESH_SUBDEV_WALK_CB cb, void *user);
// 0 with the record, -6 when there is none.
int kora_ble_mesh_glue_subdev_get(const char *id, KORA_BLE_MESH_SUBDEV_S *out);
// 1 when a sub-device with this id exists.
int kora_ble_mesh_glue_subdev_exists(const char *id);
// The port's device-key deletion (command 0x200B, not waited for).
int kora_ble_mesh_glue_devkey_delete(uint16_t addr, const uint8_t dev_key[16]);
