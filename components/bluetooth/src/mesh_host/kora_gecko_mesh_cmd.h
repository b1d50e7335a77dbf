// Mesh command set of the Bluetooth NCP: one small function per BGAPI command of the mesh host.
// Each builds its payload, runs one command/response exchange on the NCP link and hands back the
// command's 16-bit result (0 = success) and its return fields. All fields are little-endian; an
// "array" is one length byte and its bytes.
#pragma once

#include "bglib.h"

#include <stdint.h>

// Result of an exchange that got no matching response, or a response too short for its return
// fields; no NCP sends it.
#define KORA_GECKO_RESULT_NO_RSP BGLIB_RESULT_NO_RESPONSE
// Result the command layer gives to over-long data it refuses to send (advertising data, vendor
// payloads, generic parameters).
#define KORA_GECKO_RESULT_TOO_LONG 0x018Au

#define KORA_GECKO_ADV_DATA_MAX 253
#define KORA_GECKO_VENDOR_PAYLOAD_MAX 241
#define KORA_GECKO_GENERIC_PARAM_MAX 237

// The one NCP exchange under the link's mutex: sends class/id with the payload, waits for the
// matching response and copies the return fields after the result (at most ret_cap bytes) to
// ret. Returns the result, or KORA_GECKO_RESULT_NO_RSP.
int kora_gecko_mesh_exchange(uint8_t cls, uint8_t id, const uint8_t *payload, uint16_t len, uint8_t *ret,
                             uint16_t ret_cap, uint16_t *ret_len);

int kora_gecko_cmd_le_gap_set_adv_data(uint8_t handle, const uint8_t *data, uint16_t len);
int kora_gecko_cmd_le_gap_set_adv_timing(uint8_t handle, uint32_t intv_min, uint32_t intv_max, uint16_t duration);
int kora_gecko_cmd_le_gap_start_adv(uint8_t handle);
int kora_gecko_cmd_le_gap_stop_adv(uint8_t handle);

int kora_gecko_cmd_mesh_node_get_ivupdate_state(uint32_t *iv_index, uint8_t *state);

int kora_gecko_cmd_mesh_prov_scan_start(void);
int kora_gecko_cmd_mesh_prov_scan_stop(void);
int kora_gecko_cmd_mesh_prov_create_network(const uint8_t net_key[16]);
int kora_gecko_cmd_mesh_prov_create_appkey(const uint8_t app_key[16]);
int kora_gecko_cmd_mesh_prov_set_oob_requirements(void);
// Any out pointer may be null.
int kora_gecko_cmd_mesh_prov_ddb_get(const uint8_t *uuid, uint8_t uuid_len, uint8_t dev_key[16], uint16_t *netkey_idx,
                                     uint16_t *addr, uint8_t *elem_num);
int kora_gecko_cmd_mesh_prov_ddb_delete(const uint8_t uuid[16]);
int kora_gecko_cmd_mesh_prov_ddb_add(const uint8_t uuid[16], const uint8_t dev_key[16], uint16_t addr, uint8_t elem_num);
int kora_gecko_cmd_mesh_prov_ddb_list(void);
int kora_gecko_cmd_mesh_prov_provision(uint16_t addr, const uint8_t uuid[16]);
int kora_gecko_cmd_mesh_prov_initialize_network(uint16_t own_addr);
int kora_gecko_cmd_mesh_prov_abort(const uint8_t uuid[16]);

int kora_gecko_cmd_mesh_vendor_model_send(uint16_t dst, uint8_t opcode, const uint8_t *data, uint16_t len);
int kora_gecko_cmd_mesh_vendor_model_init(void);

int kora_gecko_cmd_mesh_generic_client_get(uint16_t model, uint16_t server, uint8_t type);
int kora_gecko_cmd_mesh_generic_client_set(uint16_t model, uint16_t server, uint8_t tid, uint32_t transition,
                                           uint16_t delay, uint16_t flags, uint8_t type, const uint8_t *data,
                                           uint16_t len);
int kora_gecko_cmd_mesh_generic_client_init(void);
int kora_gecko_cmd_mesh_generic_client_init_ext(void);

int kora_gecko_cmd_mesh_test_set_nettx(uint8_t count, uint8_t interval);
int kora_gecko_cmd_mesh_test_set_ivupdate_state(void);
int kora_gecko_cmd_mesh_test_bind_local_model_app(uint16_t vendor, uint16_t model);
int kora_gecko_cmd_mesh_test_add_local_model_sub(uint16_t vendor, uint16_t model, uint16_t addr);
int kora_gecko_cmd_mesh_test_set_local_config(uint16_t id, const uint8_t *value, uint8_t len);
int kora_gecko_cmd_mesh_test_get_local_config(uint16_t id);
int kora_gecko_cmd_mesh_test_update_local_key(uint8_t key_type, const uint8_t key[16]);
int kora_gecko_cmd_mesh_test_get_element_seqnum(uint32_t *seq);
int kora_gecko_cmd_mesh_test_set_iv_index(uint32_t iv_index);
int kora_gecko_cmd_mesh_test_set_element_seqnum(uint32_t seq);
int kora_gecko_cmd_mesh_test_clear_rpl_address(uint16_t addr);

// The config-client requests answer the NCP's request handle (may be null).
int kora_gecko_cmd_mesh_config_client_add_appkey(uint16_t server, uint32_t *handle);
int kora_gecko_cmd_mesh_config_client_bind_model(uint16_t server, uint8_t elem_idx, uint16_t appkey_idx,
                                                 uint16_t vendor, uint16_t model, uint32_t *handle);
int kora_gecko_cmd_mesh_config_client_add_model_sub(uint16_t server, uint8_t elem_idx, uint16_t vendor,
                                                    uint16_t model, uint16_t sub_addr, uint32_t *handle);
int kora_gecko_cmd_mesh_config_client_remove_model_sub(uint16_t server, uint8_t elem_idx, uint16_t vendor,
                                                       uint16_t model, uint16_t sub_addr, uint32_t *handle);
int kora_gecko_cmd_mesh_config_client_list_subs(uint16_t server, uint8_t elem_idx, uint16_t vendor, uint16_t model,
                                                uint32_t *handle);
int kora_gecko_cmd_mesh_config_client_set_network_transmit(uint16_t server, uint8_t count, uint16_t intv_ms,
                                                           uint32_t *handle);
int kora_gecko_cmd_mesh_config_client_get_dcd(uint16_t server, uint32_t *handle);
int kora_gecko_cmd_mesh_config_client_reset_node(uint16_t server, uint32_t *handle);

// A user message (at most 255 bytes) and its reply array (cut at reply_cap; reply may be null).
int kora_gecko_cmd_user_message_to_target(const uint8_t *msg, uint8_t len, uint8_t *reply, uint16_t reply_cap,
                                          uint16_t *reply_len);
