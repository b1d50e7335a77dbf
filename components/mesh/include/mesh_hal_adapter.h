// The mesh services' record of one model message, sent or received, and the model of an opcode.
#pragma once

#include <stdint.h>

#include "pal_ble_mesh.h"

#define MESH_MODEL_VENDOR 0x000407D0u // company 0x07D0, model 0x0004
#define MESH_MODEL_ONOFF 0x1000u
#define MESH_MODEL_LIGHTNESS 0x1300u
#define MESH_MODEL_CTL_TEMP 0x1306u
#define MESH_MODEL_HSL 0x1307u

// A vendor opcode of company 0x07D0 from its first octet, in air order.
#define MESH_VENDOR_OP(octet) (((uint32_t)(octet) << 16) | 0xD007u)

#define MESH_MSG_PAYLOAD_MAX 258

typedef struct {
    uint32_t model_id;
    uint32_t opcode;
    uint16_t src_addr;
    uint16_t dst_addr;
    uint16_t len;
    uint8_t payload[MESH_MSG_PAYLOAD_MAX];
} mesh_model_msg;

uint32_t mesh_hal_opcode_to_model(uint32_t opcode);

// Send paths: device-key (configuration) messages and application-key (model) messages.
#define MESH_HAL_PATH_CFG 0
#define MESH_HAL_PATH_MODEL 1

// Sends opcode and payload of msg to dst (node_addr is the caller's primary address, unused). A
// device with pk_type bit 11 (not 0xFFFF) gets the stronger network transmit around the send. A
// payload above 255 bytes, a null message or another path sends nothing; failures are logged.
// The port's result: 0 sent, MESH_HAL_NOT_READY while the NCP takes no commands (it restarts or
// its line is closed), another negative code for any other failure.
int mesh_hal_msg_send(uint16_t dst, uint16_t node_addr, const mesh_model_msg *msg, const uint8_t *dev_key,
                      uint16_t pk_type, uint8_t path);
int mesh_hal_cfg_msg_send(uint16_t dst, uint16_t node_addr, const mesh_model_msg *msg, const uint8_t *dev_key,
                          uint16_t pk_type);
int mesh_hal_model_msg_send(uint16_t dst, uint16_t node_addr, const mesh_model_msg *msg, const uint8_t *dev_key,
                            uint16_t pk_type);

// The Bluetooth host's answer to a send while its NCP takes no commands.
#define MESH_HAL_NOT_READY (-2000)

// Splits a raw access payload into opcode and parameters: 0, -1 for an empty input.
int mesh_hal_opcode_parse(const uint8_t *raw, uint8_t len, mesh_model_msg *out);

// ---- receive ----

// A received model message copied into a new record and posted to the Bluetooth gateway's middle
// event task, which hands it to kora_mesh_data_recv and frees it ("mesh data post err!" when the
// post fails; the record is then freed here).
void mesh_hal_msg_post(const pal_mesh_rx_msg *rx);
// A configuration status, handled at once in the caller's thread.
void mesh_hal_cfg_msg_recv(const pal_mesh_rx_msg *rx);
// The dispatcher of the middle event task, one record at a time; it never frees the record (a
// query answer's first byte is rewritten in place). 0, -2 null.
int kora_mesh_data_recv(mesh_model_msg *msg);
// Vendor status by its first byte: 0 handled, -1 not (the time request gives its handler's result).
int mesh_hal_vendor_status_dispatch(uint16_t src, mesh_model_msg *msg);

// Receivers of the mesh services that are registered apart (any may be absent: the message is
// then dropped): fast provisioning frames, group subscription status and lists, relay status,
// fittings activation answers.
typedef struct {
    void (*fp_vendor_msg)(uint16_t src, const mesh_model_msg *msg);
    void (*group_sub_status)(uint16_t src, const mesh_model_msg *msg);
    void (*group_sub_list)(uint16_t src, const mesh_model_msg *msg);
    void (*relay_status)(uint16_t src, const mesh_model_msg *msg);
    int (*fittings_answer)(uint16_t src, const mesh_model_msg *msg);
} mesh_hal_rx_handlers;
// Copies the table; null clears it.
void mesh_hal_rx_handlers_set(const mesh_hal_rx_handlers *h);
