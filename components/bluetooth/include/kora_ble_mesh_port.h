// Mesh port: the mesh core's way to the mesh host. Each call takes the core's event callback,
// forwards to the BLE host, or posts a middle-layer command that the NCP host task runs.
#pragma once

#include "kora_ble_mesh_host.h"

#include <stdint.h>

// The core's mesh callback: the record (owned by the middle layer until it returns) and two
// values of the middle layer.
typedef int (*PKL_BLE_MESH_CB)(KORA_BLE_MESH_EVENT_S *evt, uint32_t a, uint32_t b);

// The NCP host's mesh event records reach the core's callback through the events table from the
// start (kora_ble_mesh_port_event); the port's init has nothing left to do.
int pkl_ble_mesh_init(uint32_t role);
// The events table's mesh receiver: the record to the core's callback.
void kora_ble_mesh_port_event(void *evt);
int pkl_ble_mesh_event_dispatch(KORA_BLE_MESH_EVENT_S *evt, uint32_t a, uint32_t b);
int pkl_ble_mesh_callback_register(PKL_BLE_MESH_CB cb);
int pkl_ble_mesh_stack_reset(uint8_t type);
int pkl_ble_mesh_local_info_set(KORA_BLE_MESH_INFO_S info);
int pkl_ble_mesh_scan_set(uint8_t enable, uint32_t timeout);
int pkl_ble_mesh_prov_invite(KORA_BLE_MESH_INVITE_S invite);
int pkl_ble_mesh_model_msg_send(KORA_BLE_MESH_DEV_S dev, const KORA_BLE_MESH_MSG_S *msg);
int pkl_ble_mesh_config_msg_send(KORA_BLE_MESH_DEV_S dev, const KORA_BLE_MESH_MSG_S *msg);
int pkl_ble_mesh_beacon_message_send(KORA_BLE_MESH_DEV_S unused, const KORA_BLE_MESH_BEACON_MSG_S *msg);
int pkl_ble_mesh_net_transmit_set(uint8_t count, uint8_t interval);
int pkl_ble_mesh_default_ttl_set(uint8_t ttl);
int pkl_ble_mesh_devkey_delete(uint16_t addr, const uint8_t dev_key[16]);
int pkl_ble_mesh_iv_index_set(uint32_t iv_index, uint8_t flag);
// Fills *seq with the sequence number and *iv_index with the IV index.
int pkl_ble_mesh_iv_seq_get(uint32_t *seq, uint32_t *iv_index);
int pkl_ble_mesh_dev_config_sync(uint16_t addr, const void *cfg);
int pkl_ble_mesh_noop(void *p, uint32_t v);
int pkl_ble_mesh_local_get_nid(void);
int pkl_ble_mesh_proxy_command(const void *cmd);
