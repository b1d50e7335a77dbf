// BLE port over the NCP host: the port operations under the BLE abstraction layer (most become
// command messages for the NCP host's queue), the forwarders of the host's GAP and GATT event
// records, the NCP lifecycle entries and the mesh-side posts of the mesh port.
#pragma once

#include "kora_ble_host.h"
#include "kora_ble_mid.h"
#include "pal_ble_types.h"

#include <stddef.h>
#include <stdint.h>

// The GAP and GATT event forwarders that the stack start registers with the middle layer.
void pkl_host_ble_gap_event_cb(void *event);
void pkl_host_ble_gatt_event_cb(void *event);

int pkl_host_ble_stack_init(uint8_t role);
int pkl_host_ble_stack_deinit(void);
int pkl_host_ble_stack_gatt_link(uint16_t *out);
int pkl_host_ble_gatts_service_add(pal_ble_service_table *table);
int pkl_host_ble_gap_addr_set(const kora_ble_addr_rec *addr);
int pkl_host_ble_gap_address_get(kora_ble_addr_rec *addr);
int pkl_host_ble_gap_adv_start(const kora_ble_adv_block *adv);
int pkl_host_ble_gap_adv_stop(void);
int pkl_host_ble_gap_adv_rsp_data_set(const kora_ble_data_rec *adv, const kora_ble_data_rec *rsp);
int pkl_host_ble_gap_adv_rsp_data_update(const kora_ble_data_rec *adv, const kora_ble_data_rec *rsp);
int pkl_host_ble_gap_scan_start(const kora_ble_scan_rec *scan);
int pkl_host_ble_gap_scan_stop(void);
int pkl_host_ble_gap_connect(const kora_ble_addr_rec *addr, const kora_ble_scan_rec *scan, const kora_ble_conn_rec *conn);
int pkl_host_ble_gap_disconnect(uint16_t handle, uint8_t reason);
int pkl_host_ble_gap_conn_param_update(uint16_t handle, const kora_ble_conn_rec *conn);
int pkl_host_ble_gap_tx_power_set(uint8_t role, int32_t power);
int pkl_host_ble_gap_rssi_get(uint16_t handle);
int pkl_host_ble_gatts_value_set(uint16_t handle, uint16_t chr, const uint8_t *data, uint16_t len);
int pkl_host_ble_gatts_value_get(uint16_t handle, uint16_t chr, uint8_t *data, uint16_t len);
int pkl_host_ble_gatts_value_notify(uint16_t handle, uint16_t chr, const uint8_t *data, uint16_t len);
int pkl_host_ble_gatts_value_indicate(uint16_t handle, uint16_t chr, const uint8_t *data, uint16_t len);
int pkl_host_ble_gatts_exchange_mtu_reply(uint16_t handle, uint16_t mtu);
int pkl_host_ble_gattc_all_service_discovery(uint16_t handle);
int pkl_host_ble_gattc_all_char_discovery(uint16_t handle, uint16_t start, uint16_t end);
int pkl_host_ble_gattc_char_desc_discovery(uint16_t handle, uint16_t start, uint16_t end);
int pkl_host_ble_gattc_write_without_rsp(uint16_t handle, uint16_t chr, const uint8_t *data, uint16_t len);
int pkl_host_ble_gattc_write(uint16_t handle, uint16_t chr, const uint8_t *data, uint16_t len);
int pkl_host_ble_gattc_read(uint16_t handle, uint16_t chr);
int pkl_host_ble_gattc_exchange_mtu_request(uint16_t handle, uint16_t mtu);
// The eight reserved entries: nothing, 0.
int pkl_host_ble_reserved(void);

// NCP lifecycle.
int kora_ble_silabs_port_init(const char *dev);
int kora_ble_silabs_ncp_probe(const char *dev);
int kora_ble_silabs_ncp_version_get(char *buf, size_t size);
int kora_ble_silabs_ncp_update(const char *ver);
int kora_ble_silabs_broadcast_filter(void);
int kora_ble_silabs_refresh(void);
int kora_ble_silabs_hard_reset_cb_register(void (*action)(void));

// Mesh-side posts (the blocks are the mesh host's records, copied up to their sizes).
int kora_ble_silabs_mesh_info_set(const void *local_info, uint32_t size);
int kora_ble_silabs_mesh_scan_set(uint8_t enable, uint32_t timeout);
int kora_ble_silabs_mesh_prov_invite(const void *dev, uint32_t size);
int kora_ble_silabs_mesh_model_msg_send(const void *dev, const void *msg);
int kora_ble_silabs_mesh_config_msg_send(const void *dev, const void *msg);
int kora_ble_silabs_mesh_beacon_send(const void *dev, const void *msg);
int kora_ble_silabs_mesh_nettx_set(uint8_t count, uint8_t interval);
int kora_ble_silabs_mesh_ttl_set(uint8_t ttl);
int kora_ble_silabs_mesh_devkey_delete(uint16_t addr, const uint8_t key[16]);
int kora_ble_silabs_mesh_prov_abort(const uint8_t *uuid, uint32_t size);
int kora_ble_silabs_mesh_iv_set(uint32_t iv_index, uint8_t flag);
int kora_ble_silabs_mesh_iv_seq_get(uint32_t out[2]);

// Sizes of the mesh records inside the command blocks.
#define KORA_BLE_MESH_INFO_LEN 34
#define KORA_BLE_MESH_DEV_LEN 40
#define KORA_BLE_MESH_MSG_LEN 12
