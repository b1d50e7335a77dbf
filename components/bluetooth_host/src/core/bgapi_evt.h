// NCP events of the mesh gateway core: the wait handlers that tell whether an event confirms a
// step's command (and copy its results), and the translation of unsolicited events into response
// records for the data hub, with the reassembly of vendor messages that arrive in pieces. All of it
// runs on the host task, one event at a time.
#pragma once

#include "core/bgapi_step.h"
#include "utility/mesh_gw_nodes.h"

#include <stdint.h>

// Configuration-client status waits: the event of the request's handle ends the step (result 0)
// or retries it. Their input records begin with the network key index and the node address; the
// node answering is marked heard (not for the reset and heartbeat-publication statuses).
void bgapi_wait_pub_status(bgapi_step *step);
void bgapi_wait_sub_status(bgapi_step *step);
void bgapi_wait_appkey_status(bgapi_step *step);
void bgapi_wait_binding_status(bgapi_step *step);
void bgapi_wait_nettx_status(bgapi_step *step);
void bgapi_wait_reset_status(bgapi_step *step);
void bgapi_wait_hb_pub_status(bgapi_step *step);
// These copy the status's value into an output record laid out as bgapi_node_value_in (value;
// for the relay also its retransmit count and interval), when one is given.
void bgapi_wait_friend_status(bgapi_step *step);
void bgapi_wait_ttl_status(bgapi_step *step);
void bgapi_wait_beacon_status(bgapi_step *step);
void bgapi_wait_relay_status(bgapi_step *step);

// A node's subscription list, gathered over its list events (an address may be split between
// two); addresses past the eighth are not kept.
#define BGAPI_SUB_LIST_MAX 8
typedef struct {
    uint8_t count;
    uint16_t addrs[BGAPI_SUB_LIST_MAX];
    uint8_t half; // a low byte is waiting for its high byte
} bgapi_sub_list_out;
void bgapi_wait_sub_list(bgapi_step *step);

// Composition data page 0 of a node (input: its mesh_node_rec), gathered in the step's scratch
// buffer (255 bytes at most; a longer page is dropped and the step retried) and parsed into the
// record at its end.
#define BGAPI_DCD_MAX 255
void bgapi_wait_dcd(bgapi_step *step);
// Parses page 0 into the record (composition fields cleared first). Exposed for the tests.
void bgapi_dcd_parse(const uint8_t *page, uint32_t len, mesh_node_rec *rec);

// Provisioning (input: the bgapi_prov_rec of the device).
void bgapi_wait_unprov_beacon(bgapi_step *step);
void bgapi_wait_gap_opened(bgapi_step *step);
void bgapi_wait_provisioned(bgapi_step *step);
// The provisioner initialised (input: the network state): the generic models, the sequence
// number, and a new network from key record [key-record count] unless the NCP has one.
void bgapi_wait_prov_initialized(bgapi_step *step);

// What the NCP reported at its boot (the power-up action's record).
typedef struct {
    uint32_t bootloader;
    uint32_t hash;
    uint16_t major, minor, patch, build, hw;
} mesh_ncp_power_up_info;
static_assert(sizeof(mesh_ncp_power_up_info) == 20, "power-up information record");
void bgapi_wait_system_boot(bgapi_step *step);
// The boot loader's boot (output: a 16-bit result, 0 or the failure's reason), then the flash
// address 0; a failure of that is final.
void bgapi_wait_dfu_boot(bgapi_step *step);
void bgapi_wait_key_refresh(bgapi_step *step);
// Ends when the step's own timer fires.
void bgapi_wait_timer(bgapi_step *step);

// Records for the data hub.
typedef struct {
    uint32_t remaining;
    uint16_t model_id;
    uint16_t flags;
    uint16_t element;
    uint16_t server;
    uint8_t type;
    uint8_t len;
    uint8_t params[19];
    uint8_t reserved[7];
} mesh_generic_status_rec;
static_assert(sizeof(mesh_generic_status_rec) == 40, "generic server status record");
typedef struct {
    uint32_t transition;
    uint16_t model_id;
    uint16_t flags;
    uint16_t element;
    uint16_t client;
    uint8_t type;
    uint8_t len;
    uint8_t params[16];
} mesh_generic_request_rec;
static_assert(sizeof(mesh_generic_request_rec) == 32, "generic client request record");
typedef struct {
    uint32_t uri_hash;
    uint16_t oob_caps;
    uint8_t bearer;
    uint8_t addr_type;
    uint8_t bd_addr[6];
    uint8_t uuid_len;
    uint8_t uuid[16];
} mesh_unprov_beacon_rec;
typedef struct {
    uint16_t netkey_index;
    uint8_t phase;
    uint8_t uuid_len;
    uint8_t uuid[16];
} mesh_key_refresh_rec;

// A generic client server status: logged, copied into the output (a mesh_generic_status_rec)
// when one is given, the server marked heard.
void bgapi_wait_server_status(bgapi_step *step);

#define MESH_RSP_PROV_BEACON 51
#define MESH_RSP_GENERIC_REQUEST 61
#define MESH_RSP_KR_NODE_UPDATE 62
#define MESH_RSP_KR_PHASE_UPDATE 63
#define MESH_RSP_GENERIC_STATUS 74
#define MESH_RSP_VENDOR_MSG 97
#define MESH_RSP_NONE 105
// A reassembly entry whose final piece has not come for this long is dropped.
#define MESH_VENDOR_REASSEMBLY_MS 10000

// The response id of an event and its record in *rec: 97 (a new mesh_vendor_msg), 74 (a new
// mesh_generic_status_rec) and 61 (a new mesh_generic_request_rec) are the caller's to free with
// mesh_gw_free; 51 (mesh_unprov_beacon_rec), 62 and 63 (mesh_key_refresh_rec) point at a static
// record overwritten by the next event of its kind; 105: nothing to hand on.
uint32_t mesh_evt_to_hub_rsp(const bglib_msg *evt, void **rec);
// Test access: the number of vendor messages being reassembled, and all of them forgotten.
uint32_t mesh_evt_reassembly_count(void);
void mesh_evt_reassembly_reset(void);
