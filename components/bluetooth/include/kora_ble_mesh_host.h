// Mesh host: the gateway-side owner of the SIG Mesh stack on the Bluetooth NCP. Its operations run
// on the NCP host task (middle-layer commands and NCP events), one at a time; reports go up as
// mesh event records.
#pragma once

#include <stdint.h>

#include "kora_ble_host_hooks.h"
#include "kora_ble_mesh_event.h"

// ---- records handed down by the mesh core through the port ----

typedef struct {
    uint16_t own_addr;
    uint8_t net_key[16];
    uint8_t app_key[16];
} KORA_BLE_MESH_INFO_S;

typedef struct {
    uint8_t mac[6];
    uint8_t uuid[16];
    uint16_t addr;
} KORA_BLE_MESH_INVITE_S;

typedef struct {
    uint8_t mac[6];
    uint8_t uuid[16];
    uint16_t addr;
    uint8_t dev_key[16];
} KORA_BLE_MESH_DEV_S;

// Opcodes: 1-byte SIG 0x00-0x7F, 2-byte 0x8000-0xBFFF, 3-byte vendor from 0xC00000 (first byte in
// bits 16-23).
typedef struct {
    uint32_t opcode;
    uint8_t repeat; // non-zero: more network transmissions
    uint8_t rsv;
    uint16_t data_len;
    uint8_t *data;
} KORA_BLE_MESH_MSG_S;

typedef struct {
    uint32_t rsv;
    uint8_t count;
    uint8_t intv_steps;
    uint16_t data_len;
    uint8_t *data;
} KORA_BLE_MESH_BEACON_MSG_S;

// Parameters of Config Model App Bind, 8 bytes little-endian on the wire.
typedef struct {
    uint16_t element_addr;
    uint16_t appkey_index;
    uint32_t model_id; // SIG id, or company in the low and model in the high 16 bits
} KORA_BLE_MESH_MODEL_APPKEY_BIND_T;
#define KORA_BLE_MESH_MODEL_APPKEY_BIND_LEN 8

// ---- mesh event record: kora_ble_mesh_event.h (the NCP host task frees them) ----

// ---- host core ----

int kora_ble_mesh_host_init(void);
int kora_ble_mesh_host_set_meshinfo(const KORA_BLE_MESH_INFO_S *info);
void kora_ble_mesh_host_local_key_reset(void);
void kora_ble_mesh_host_stack_reset_notify(void);
void kora_ble_mesh_host_bind_local_model(int force);
int kora_ble_mesh_host_set_ttl(uint8_t ttl);
int kora_ble_mesh_host_set_nettx(uint8_t count, uint8_t interval);
int kora_ble_mesh_host_get_iv_seq(uint32_t *seq, uint32_t *iv_index);
int kora_ble_mesh_host_set_iv_index(uint32_t iv_index, uint8_t unused);
void kora_ble_mesh_host_iv_index_update(void);
int kora_ble_mesh_host_request_ivupdate(void);
int kora_ble_mesh_host_clear_seq(void);
void kora_ble_mesh_host_scan_state_set(int on);
// The scan wish into *state ("state is NULL!" for null); the same as the result.
int kora_ble_mesh_host_scan_state_get(uint8_t *state);
int kora_ble_mesh_host_scan_state_get(void);
int kora_ble_mesh_host_start_scan(void);
int kora_ble_mesh_host_stop_scan(void);
int kora_ble_mesh_host_adv_mode(void);
int kora_ble_mesh_host_gatt_mode(void);
// mesh_seq.bin: {IV index, sequence of element 0}, both uint32 little-endian.
int kora_ble_mesh_host_save_iv_seq(void);
void kora_ble_mesh_host_restore_iv_seq(void);

// Networks the NCP reported when its mesh stack came up; 0xFF when none was reported.
void kora_ble_mesh_host_ncp_network_count_set(uint8_t count);
uint8_t kora_ble_mesh_host_network_count(void);
// The logical path of mesh_seq.bin (backup_path + "mesh_seq.bin"); 0, or -1 when it does not fit.
int kora_ble_mesh_host_seq_path(char *out, uint32_t size);

// The middle-layer handlers of commands 0x2001-0x200E, for the NCP host's events table (*count rows).
const KORA_BLE_HOST_CMD_ROW_S *kora_ble_mesh_cmd_rows(uint16_t *count);

// Test access: forget every piece of host state (as at process start).
void kora_ble_mesh_host_state_reset(void);

// ---- provisioning ----

int kora_ble_mesh_host_prov_beacon(const uint8_t mac[6], const uint8_t *uuid, uint8_t uuid_len, uint16_t oob_info,
                                   uint32_t uri_hash);
int kora_ble_mesh_host_prov_invite(const KORA_BLE_MESH_INVITE_S *dev);
void kora_ble_mesh_host_prov_provisioned(const uint8_t *uuid, uint8_t uuid_len, uint16_t addr);
int kora_ble_mesh_host_prov_config(const KORA_BLE_MESH_DEV_S *dev, const KORA_BLE_MESH_MSG_S *msg);
void kora_ble_mesh_host_prov_dcd_data(const uint8_t *data, uint16_t len, uint8_t page, uint32_t handle);
void kora_ble_mesh_host_prov_dcd_end(uint32_t handle);
void kora_ble_mesh_host_prov_appkey_status(uint32_t handle);
void kora_ble_mesh_host_prov_bind_status(uint32_t handle, uint16_t result);
void kora_ble_mesh_host_prov_nettx_status(uint32_t handle, uint16_t result);
int kora_ble_mesh_host_prov_abort(const uint8_t uuid[16]);
void kora_ble_mesh_host_prov_state_reset(void); // test access

// ---- group subscriptions ----

int kora_ble_mesh_host_group_config(const KORA_BLE_MESH_DEV_S *dev, const KORA_BLE_MESH_MSG_S *msg);
int kora_ble_mesh_host_sub_set(const KORA_BLE_MESH_DEV_S *dev, const uint8_t *param, uint16_t len, int del);
int kora_ble_mesh_host_sub_list_get(const KORA_BLE_MESH_DEV_S *dev, const uint8_t *param, uint16_t len, int vendor);
void kora_ble_mesh_host_sub_status(uint32_t handle, uint16_t result);
void kora_ble_mesh_host_sub_list(uint32_t handle, const uint8_t *addrs, uint16_t len);
void kora_ble_mesh_host_sub_list_end(uint32_t handle, uint16_t result);

// ---- node table and NCP device database ----

#define KORA_BLE_MESH_NODE_MAX 256
void kora_ble_mesh_node_add(const uint8_t *uuid, uint16_t addr, uint8_t elem_num);
void kora_ble_mesh_node_free(uint32_t slot);
int kora_ble_mesh_node_exists(uint16_t addr);
uint32_t kora_ble_mesh_node_count(void);
void kora_ble_mesh_node_table_reset(void); // test access
void kora_ble_mesh_host_ddb_add(const uint8_t *mac, const uint8_t dev_key[16], uint16_t addr);
void kora_ble_mesh_host_node_remove(uint16_t addr);
int kora_ble_mesh_host_delete(uint16_t addr, const uint8_t dev_key[16]);
int kora_ble_mesh_host_delete_devkey(uint16_t addr);
void kora_ble_mesh_host_release_temp_addr(uint16_t addr);
int kora_ble_mesh_host_subdev_unbind(void *data);

// ---- model messages and beacon advertising ----

int kora_ble_mesh_host_model_msg_send(const KORA_BLE_MESH_DEV_S *dev, const KORA_BLE_MESH_MSG_S *msg);
int kora_ble_mesh_host_config_msg_send(const KORA_BLE_MESH_DEV_S *dev, const KORA_BLE_MESH_MSG_S *msg);
void kora_ble_mesh_host_status_report(uint16_t server, uint16_t model, uint32_t remaining, const uint8_t *state,
                                      uint16_t len);
void kora_ble_mesh_host_vendor_report(uint16_t src, uint8_t opcode, const uint8_t *payload, uint16_t len);
int kora_ble_mesh_host_beacon_send(const void *unused, const KORA_BLE_MESH_BEACON_MSG_S *msg);
int kora_ble_mesh_host_start_advertising(void);

// Posts a mesh event record upward (the receiver owns it); a record the middle layer refuses is
// released here.
void kora_ble_mesh_host_event_post(KORA_BLE_MESH_EVENT_S *evt);
// A type 7 or 8 record with a copy of data; null when memory is short ("Malloc err." logged).
KORA_BLE_MESH_EVENT_S *kora_ble_mesh_host_msg_event_new(uint32_t type, uint32_t opcode, uint16_t src,
                                                        const uint8_t *data, uint16_t len);
