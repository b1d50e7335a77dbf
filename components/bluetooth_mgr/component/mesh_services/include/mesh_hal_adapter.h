// The mesh services' record of one model message, sent or received, and the model of an opcode.
#pragma once

#include <stdint.h>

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
