// Device attributes and state checks of mesh devices: the vendor attribute query (0xCC 0x80 0x00)
// and its answers (0xCD 0x80 kind ...), the heartbeat and fake-offline checks by device class,
// the device key of a node.
#pragma once

#include <stdint.h>

#include "mesh_hal_adapter.h"

// A device with uddd_ext bit 11 gets the attribute query, any other the on/off query. 0.
int mesh_adapter_dev_attr_get(const char *id);
// The same for the fake-offline check; no id means every node (0xFFFF). 0.
int mesh_adapter_dev_attr_get_fake_offline(const char *id);
void mesh_attr_get_send(uint16_t addr);
// The attribute query queued with priority 2; sync: returns once it has left the queue.
void mesh_attr_query_send(uint16_t addr, int sync);
// Kind 0: group-OTA support and version; kind 1: report mode and on/off of a DP.
void mesh_attr_data_recv(uint16_t src, const mesh_model_msg *msg);
// The 16-byte device key of the node (zero when it is no sub-device).
void mesh_adapter_dev_key_get(uint16_t addr, uint8_t key[16]);
int mesh_adapter_hb_refresh(const char *id);
// Vendor 0xCA {0x8E, 0x10, 0x0C, 0x0B, 0, 0, 0, 0} to every node.
void mesh_adapter_vendor_broadcast(void);
