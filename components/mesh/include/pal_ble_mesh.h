// The abstraction layer's mesh adapter: every mesh service reaches the SIG Mesh stack on the
// Bluetooth co-processor only through these operations, and receives its events only through the
// one callback given to pal_ble_mesh_init. Each operation forwards to one operation of the mesh
// port and returns the port's result (0, negative on failure, -4 where the port has no support).
// The stack reset and the command control are the Bluetooth layer's own (pal_ble.h).
#pragma once

#include <stdint.h>

#include "kora_ble_mesh_port.h"

// Mesh roles of pal_ble_mesh_init.
#define PAL_MESH_ROLE_PROVISIONER 0x100u
#define PAL_MESH_ROLE_NODE 0x200u

// Event types.
enum {
    PAL_MESH_EVT_STACK_READY = 1,
    PAL_MESH_EVT_UNPROV_BEACON = 4,
    PAL_MESH_EVT_PROV_RESULT = 6,
    PAL_MESH_EVT_CFG_MSG = 7,   // configuration message received (device key)
    PAL_MESH_EVT_MODEL_MSG = 8, // model message received (application key)
};

// The largest access payload an event or a send carries: its length travels in 8 bits.
#define PAL_MESH_PAYLOAD_MAX 255

// The gateway's own mesh identity. The keys never reach a log.
typedef struct {
    uint16_t src_addr;
    uint8_t net_key[16];
    uint8_t app_key[16];
} mesh_local_info;

// One node: MAC, UUID, unicast address, device key.
typedef struct {
    uint8_t mac[6];
    uint8_t uuid[16];
    uint16_t addr;
    uint8_t dev_key[16];
} mesh_node_info;

// A device to provision.
typedef struct {
    uint8_t mac[6];
    uint8_t uuid[16];
    uint16_t addr;
} pal_mesh_invite;

// A message to send. The opcode is the SIG Mesh opcode value (0x8049; a vendor opcode in air
// order, 0xC9D007). The option bytes pass to the port unchanged; for a beacon they are its repeat
// count and interval steps and the opcode word its reserved word. The caller keeps data until the
// call returns.
typedef struct {
    uint32_t opcode;
    uint8_t opt_a;
    uint8_t opt_b;
    uint8_t data_len;
    const uint8_t *data;
} pal_mesh_model_msg;

// A received message (types 7 and 8). data is the port's and valid only during the callback.
typedef struct {
    uint32_t opcode;
    uint16_t src_addr;
    uint16_t dst_addr;
    uint8_t ttl;
    uint8_t data_len;
    const uint8_t *data;
} pal_mesh_rx_msg;

// An event, built on the adapter's stack for the length of the callback.
typedef struct {
    uint32_t type;
    uint32_t word; // type 6: the provisioning result, 0 for success
    union {
        struct {
            uint8_t mac[6];
            uint8_t uuid[16];
            uint16_t oob_info;
            uint32_t uri_hash;
            uint8_t rsv;
        } beacon; // type 4
        struct {
            uint8_t b[6];
            uint8_t b6;
            uint32_t w8;
            uint8_t b12;
        } t5; // type 5
        struct {
            uint16_t addr;
            uint8_t dev_key[16];
        } prov;               // type 6
        pal_mesh_rx_msg msg; // types 7 and 8
    } data;
} pal_mesh_event;

typedef void (*PAL_MESH_EVENT_CB)(const pal_mesh_event *evt);

// A null callback -2. The callback is kept (a later one replaces it) and the event handler given
// to the port; then the role: flags with 0x100 give 0x100, else with 0x200 give 0x200, else -2.
int pal_ble_mesh_init(uint32_t role_flags, PAL_MESH_EVENT_CB cb);
int pal_ble_mesh_local_info_set(mesh_local_info info);
int pal_ble_mesh_unprov_scan(uint8_t enable, uint32_t timeout_ms);
int pal_ble_mesh_prov_invite(pal_mesh_invite invite);
int pal_ble_mesh_device_config_sync(mesh_node_info node);
int pal_ble_mesh_device_delete(mesh_node_info node);
int pal_ble_mesh_local_get_nid(uint32_t *nid, uint32_t *index);
// -2 for a null out.
int pal_ble_mesh_device_get_seq(uint32_t *seq, uint32_t *iv_index);
int pal_ble_mesh_spare_op(void *p, uint32_t n);
int pal_ble_mesh_iv_index_set(uint32_t iv_index, uint8_t flag);
int pal_ble_mesh_ttl_set(uint8_t ttl);
int pal_ble_mesh_net_transmit_set(uint8_t count, uint8_t interval_steps);
// -2 for a null message, or for a null payload with a non-zero length.
int pal_ble_mesh_model_msg_send(mesh_node_info node, const pal_mesh_model_msg *msg);
int pal_ble_mesh_config_msg_send(mesh_node_info node, const pal_mesh_model_msg *msg);
int pal_ble_mesh_beacon_message_send(mesh_node_info node, const pal_mesh_model_msg *msg);

// The port's event path: converts the port's record and hands it to the callback. A null event,
// an unknown type (logged "Error Type[%d]") and a received payload the 8-bit length cannot carry
// (one log line) are not delivered.
int pal_ble_mesh_event_handle(KORA_BLE_MESH_EVENT_S *evt, uint32_t a, uint32_t b);
