// The Zigbee application frame exchanged with the Zigbee core (sent frames and ZCL reports).
#pragma once

#include <stdint.h>

#define ZB_PROFILE_HA 0x0104
#define ZCL_CLUSTER_ON_OFF 0x0006
#define ZCL_CMD_TYPE_GLOBAL 0   // profile-wide command
#define ZCL_CMD_TYPE_SPECIFIC 1 // cluster-specific command
#define ZCL_CMD_READ_ATTR 0x00
#define ZCL_CMD_READ_ATTR_RSP 0x01
#define ZCL_CMD_REPORT_ATTR 0x0A
#define ZCL_STATUS_SUCCESS 0x00

typedef struct {
    char id[33]; // device id, 16 hex digits
    uint16_t node_id;
    uint16_t profile_id;
    uint16_t cluster_id;
    uint8_t src_ep;
    uint8_t dst_ep;
    uint16_t group_id;
    uint8_t cmd_type;
    uint8_t cmd_id;
    uint8_t frame_type;
    uint16_t msg_len;
    const uint8_t *msg;
} kora_z3_app_frame;
