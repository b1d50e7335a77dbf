// BGAPI steps of the mesh gateway core: one NCP command, paced by a send delay, confirmed by a
// later event within a time-out, retried up to ten times; and the NCP operations a step sends.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bglib.h"

enum {
    _B_BGAPI_START = 0,
    _B_BGAPI_DONE = 1,
    _B_BGAPI_SEND = 2,
    _B_BGAPI_WAIT = 3,
    _B_BGAPI_RETRY = 4,
    _B_BGAPI_FAULT = 5,
    _B_BGAPI_END = 6,
};

#define BGAPI_STEP_RETRY_MAX 10
#define BGAPI_RESULT_TOO_LONG 0x018A

struct bgapi_step;
typedef void (*bgapi_step_fn)(bgapi_step *step);

// The action's records a step works on.
typedef struct {
    void *in;
    void *out;
} bgapi_step_arg;

struct bgapi_step {
    int32_t timer_id;
    uint32_t send_delay_ms;
    uint32_t wait_timeout_ms;
    uint32_t state;
    int32_t fired_timer_id;
    int64_t req_handle; // -1: none
    bgapi_step_fn start, send, wait;
    const bglib_msg *evt;
    bgapi_step_arg *arg;
    uint8_t *scratch;
    uint8_t retry;
};

// Fills the record (timer and request handle none, no scratch buffer); state and retry count stay.
// The scratch buffer belongs to the step: it is freed when the step ends, retries or faults.
void bgapi_step_init(bgapi_step_fn start, bgapi_step_fn send, bgapi_step_fn wait, uint32_t send_delay_ms,
                     uint32_t wait_timeout_ms, bgapi_step_arg *arg, int32_t fired_timer_id, const bglib_msg *evt,
                     bgapi_step *step);
// 0 continue (see the state), 1 failed after the retries, 2 system fault.
int bgapi_step_run(bgapi_step *step);
// Releases the step's timer and starts a new one-shot timer of interval_ms.
void bgapi_step_timer_start(bgapi_step *step, uint32_t interval_ms);
void bgapi_step_timer_release(bgapi_step *step);

// Sends one command under the BGAPI mutex (a payload above 256 bytes is not sent) and returns its
// result; the response stays in the response buffer until the lock is dropped by the caller's
// next command. With rsp non-null, up to rsp_len bytes of the response's payload after the result
// are copied there (zeros where the response is shorter).
uint16_t bgapi_cmd(uint8_t cls, uint8_t id, const void *payload, uint32_t len, void *rsp, uint32_t rsp_len);

// Start handlers.
void bgapi_start_no_retry(bgapi_step *step);

// Scanning for unprovisioned devices, counted per step that wants it.
uint8_t bgapi_scan_ref_get(void);
void bgapi_scan_ref_reset(void);
void bgapi_send_scan_start(bgapi_step *step);
void bgapi_send_scan_stop(bgapi_step *step);

// Configuration-client requests (input records below); success stores the request handle.
typedef struct {
    uint16_t net_idx, node, element, vendor_id, model_id, pub_addr, appkey_idx;
    uint8_t credentials, ttl;
    uint32_t period_ms;
    uint8_t retrans_count;
    uint16_t retrans_interval_ms;
} bgapi_model_pub_in;
void bgapi_send_model_pub_set(bgapi_step *step);

// A model of a node: the subscription address (sub add and remove, local ones too) and the
// application key index (bind, unbind) as the operation needs them.
typedef struct {
    uint16_t net_idx, node, element, vendor_id, model_id, addr, appkey_idx;
} bgapi_model_in;
void bgapi_send_sub_list_get(bgapi_step *step);
void bgapi_send_model_sub_add(bgapi_step *step);
void bgapi_send_model_sub_remove(bgapi_step *step);
void bgapi_send_model_bind(bgapi_step *step);
void bgapi_send_model_unbind(bgapi_step *step);
// The gateway's own node (element index 0); 0x0C01/0x0C02 (bind) and 0x0C02 (sub) end as success.
void bgapi_send_local_model_bind(bgapi_step *step);
void bgapi_send_local_model_unbind(bgapi_step *step);
void bgapi_send_local_sub_add(bgapi_step *step);
void bgapi_send_local_sub_remove(bgapi_step *step);

// Application key deployment to a node; the key is bound to the request's network key.
typedef struct {
    uint16_t net_idx, node, appkey_idx;
} bgapi_appkey_in;
void bgapi_send_appkey_add(bgapi_step *step);
void bgapi_send_appkey_remove(bgapi_step *step);

typedef struct {
    uint16_t net_idx, node;
} bgapi_node_in;
void bgapi_send_node_reset(bgapi_step *step);
void bgapi_send_relay_get(bgapi_step *step);
void bgapi_send_friend_get(bgapi_step *step);
void bgapi_send_dcd_get(bgapi_step *step);

// Single-value settings of a node: value, and for the relay its retransmit count and interval.
typedef struct {
    uint16_t net_idx, node;
    uint8_t value, count;
    uint16_t interval_ms;
} bgapi_node_value_in;
void bgapi_send_beacon_set(bgapi_step *step);
void bgapi_send_ttl_set(bgapi_step *step);
void bgapi_send_friend_set(bgapi_step *step);
void bgapi_send_relay_set(bgapi_step *step);

// The NCP's device database: a node record (mesh_node_rec) as the input.
void bgapi_send_ddb_add(bgapi_step *step);
void bgapi_send_ddb_delete(bgapi_step *step);
void bgapi_send_prov_init(bgapi_step *step);

// Image upload to the NCP's boot loader in pieces of 128 bytes; a failure is final.
typedef struct {
    const uint8_t *data;
    uint32_t len;
} bgapi_image_in;
void bgapi_send_dfu_upload(bgapi_step *step);

// Vendor message record, the unit in which vendor model messages travel between the data hub and
// the core: up to 378 payload bytes; addr is the source of a received message and the destination
// of one to send (byte 396, as the gateway API reads it), index the receiving element index of a
// received message and the application key index of one to send.
#define MESH_VENDOR_MSG_MAX 378
typedef struct {
    uint8_t payload[MESH_VENDOR_MSG_MAX];
    uint16_t len;
    uint16_t model_id;
    uint16_t vendor_id;
    uint8_t opcode;
    uint8_t reserved[11];
    uint16_t addr;
    uint16_t index;
} mesh_vendor_msg;
static_assert(sizeof(mesh_vendor_msg) == 400, "vendor message record");
static_assert(offsetof(mesh_vendor_msg, addr) == 396, "destination at byte 396");
// Sent in pieces of 16.
void bgapi_send_vendor_message(bgapi_step *step);

// System reset into normal mode, not awaited.
void bgapi_send_system_reset(bgapi_step *step);

// A device being provisioned: its UUID, static OOB length, bearer (0 advertising, 1 GATT) and
// connection, the address, element count and attention time asked for (all 0: the NCP chooses),
// the Bluetooth address for a GATT connection, and what the NCP's database holds of it.
typedef struct {
    uint8_t uuid[16];
    uint8_t uuid_len;
    uint8_t oob_len;
    uint8_t bearer;
    uint8_t conn;
    uint8_t net_id;
    uint16_t addr;
    uint8_t elem_count;
    uint8_t attention;
    uint8_t bd_addr[6];
    uint8_t addr_type;
    uint8_t phy;
    uint8_t dev_key[16];
    uint16_t netkey_index;
    uint16_t ddb_addr;
    uint16_t oob_caps;  // of its unprovisioned beacon
    uint8_t oob[16];    // static OOB value (oob_len bytes); never logged
} bgapi_prov_rec;
void bgapi_start_ddb_lookup(bgapi_step *step);
void bgapi_start_gap_reconnect(bgapi_step *step);
void bgapi_gap_close(uint8_t conn);
void bgapi_send_provision(bgapi_step *step);
void bgapi_send_gap_connect(bgapi_step *step);

// The provisioner with its keys, restored after the NCP lost them.
typedef struct {
    uint8_t key[16];
    uint16_t index;
    uint16_t netkey_index; // application keys: the network key it is bound to
} bgapi_key;
typedef struct {
    uint16_t addr;
    uint32_t iv_index;
    const bgapi_key *netkeys;
    uint8_t netkey_count;
    const bgapi_key *appkeys;
    uint8_t appkey_count;
} bgapi_prov_restore_in;
void bgapi_send_prov_restore(bgapi_step *step);

// The NCP's persistent store erased; reboot into the boot loader; finish of an upload (then a
// normal reboot).
void bgapi_send_ps_erase_all(bgapi_step *step);
void bgapi_send_dfu_enter(bgapi_step *step);
void bgapi_send_dfu_finish(bgapi_step *step);
// The NCP's Bluetooth address (6 bytes) to the output.
void bgapi_send_bt_address_get(bgapi_step *step);
// The gateway node's sequence number to the output (uint32_t).
void bgapi_send_seq_get(bgapi_step *step);

// Generic models: client get, set and publish, server response, update and publish. The
// parameters are limited to what the command leaves of 256 bytes (set 237, publish 241, response
// 240, update 246); more is not sent (0x018A) and retried like any failure.
typedef struct {
    uint16_t model_id, element, addr, appkey_idx;
    uint8_t tid;
    uint32_t transition, remaining;
    uint16_t delay, flags;
    uint8_t type;
    uint16_t len;
    const uint8_t *params;
} bgapi_generic_in;
void bgapi_send_generic_client_get(bgapi_step *step);
void bgapi_send_generic_client_set(bgapi_step *step);
void bgapi_send_generic_client_publish(bgapi_step *step);
void bgapi_send_generic_server_response(bgapi_step *step);
void bgapi_send_generic_server_update(bgapi_step *step);
void bgapi_send_generic_server_publish(bgapi_step *step);

// The same vendor message record published: set-publication pieces, then publish.
void bgapi_send_vendor_publish(bgapi_step *step);
// Vendor model of the gateway node with its opcodes (the record's payload, len bytes).
void bgapi_send_vendor_model_init(bgapi_step *step);
void bgapi_send_vendor_model_deinit(bgapi_step *step);

// Network key (16 bytes) created on the NCP; the record's first 16 bits take the new index.
typedef struct {
    uint16_t index;
    uint16_t netkey_index; // application keys: the network key to bind to
    uint8_t key[16];
} bgapi_key_create_in;
void bgapi_send_network_create(bgapi_step *step);
void bgapi_send_appkey_create(bgapi_step *step);

// Heartbeat publication of a node and network transmission of a node.
typedef struct {
    uint16_t net_idx, node, dst, netkey_index;
    uint8_t count_log, period_log, ttl;
    uint16_t features;
} bgapi_hb_pub_in;
void bgapi_send_hb_pub_set(bgapi_step *step);
typedef struct {
    uint16_t net_idx, node;
    uint8_t count;
    uint16_t interval_ms;
} bgapi_nettx_in;
void bgapi_send_nettx_set(bgapi_step *step);
// The gateway's own: transmit count and interval (8 bits each of the same record).
void bgapi_send_local_nettx_set(bgapi_step *step);
// The gateway's heartbeat subscription: source, destination and period log.
typedef struct {
    uint16_t src, dst;
    uint8_t period_log;
} bgapi_hb_sub_in;
void bgapi_send_local_hb_sub_set(bgapi_step *step);
// Count (16 bits), minimum and maximum hops (8 each) to the output.
void bgapi_send_local_hb_sub_get(bgapi_step *step);
// Application key (index in the record's first 16 bits) deleted from the gateway node.
void bgapi_send_local_appkey_delete(bgapi_step *step);

// The network state and the key records of the provisioner (one instance each, kept by the host
// side's actions): the IV index, the gateway's primary address, how many networks were created
// from the key records; per record the network slot (0xFFFF free; the network id once created),
// the key length and the key.
typedef struct {
    uint32_t iv_index;
    uint16_t addr;
    uint8_t key_rec_count;
} mesh_ncp_net_state;
#define MESH_NCP_KEY_REC_NUM 4
typedef struct {
    uint16_t slot;
    uint8_t len;
    uint8_t key[17];
} mesh_ncp_key_rec;
static_assert(sizeof(mesh_ncp_key_rec) == 20, "key record");
mesh_ncp_net_state *mesh_ncp_net_state_get(void);
// Record i (0..3), or null.
mesh_ncp_key_rec *mesh_ncp_key_rec_get(uint8_t i);

// Key refresh of a network key with the application keys bound to it (at most 16).
#define BGAPI_KR_APPKEY_MAX 16
typedef struct {
    uint16_t netkey_index;
    uint8_t appkey_count;
    uint16_t appkeys[BGAPI_KR_APPKEY_MAX];
} bgapi_key_refresh_in;
void bgapi_send_key_refresh_start(bgapi_step *step);
// What the NCP's device database holds of a node (mesh_node_rec, by its UUID): device key, network
// key index and address into the record.
void bgapi_send_ddb_get(bgapi_step *step);
// Publication of the gateway's own model, from the same record as bgapi_send_model_pub_set: the
// period goes as its low 8 bits, the retransmission as its count.
void bgapi_send_local_pub_set(bgapi_step *step);
// Local configuration request of the gateway node (24 bytes, zero-filled): state id (0x8009
// secure network beacon, 0x800C default TTL, 0x800F friend), network key index and the value.
#define BGAPI_LOCAL_CFG_VALUE_MAX 17
typedef struct {
    uint16_t reserved;
    uint16_t state_id;
    uint16_t netkey_index;
    uint8_t len;
    uint8_t value[BGAPI_LOCAL_CFG_VALUE_MAX];
} bgapi_local_cfg_in;
static_assert(sizeof(bgapi_local_cfg_in) == 24, "local configuration request");
void bgapi_send_local_config_set(bgapi_step *step);
// The value read goes to the request (and the output, a bgapi_local_cfg_in, when given).
void bgapi_send_local_config_get(bgapi_step *step);
// IV update on (input byte 1) or off (0); then the IV index into the network state.
void bgapi_send_iv_update_set(bgapi_step *step);
// Coexistence options: mask and options (32 bits each).
typedef struct {
    uint32_t mask, options;
} bgapi_coex_in;
void bgapi_send_coex_options(bgapi_step *step);
// A user message: the input is a byte array (length byte, then the bytes); the answer's array goes
// to the output (17 bytes: its length, cut to 16, then the bytes).
#define BGAPI_USER_RSP_MAX 16
void bgapi_send_user_message(bgapi_step *step);
