// Linkage between the gateway and its mesh devices: a command frame in vendor 0xD0, answered by a
// device's acknowledgement in vendor 0xD0 or 0xD1 {command byte, length, status, data}. One
// command waits at a time.
#pragma once

#include <stdint.h>

#include "mesh_hal_adapter.h"

enum {
    MESH_LL_CMD_DATA = 0, // 0xA0, length (at most 128), data
    MESH_LL_CMD_A1 = 1,   // 0xA1, 0x02, value
    MESH_LL_CMD_ON = 2,   // 0xA3, 0x03, value, 0x01
    MESH_LL_CMD_OFF = 3,  // 0xA3, 0x03, value, 0x00
    MESH_LL_CMD_ALL = 4,  // 0xA3, 0x03, value, 0x02 (broadcast only)
    MESH_LL_CMD_A4 = 5,   // 0xA4, 0x02, value
};
#define MESH_LL_DATA_MAX 128
#define MESH_LL_TRIES 3
#define MESH_LL_CHECKS 10
#define MESH_LL_CHECK_MS 100
#define MESH_LL_ERR_TIMEOUT (-20)

typedef struct {
    uint16_t dst;
    uint32_t cmd;
    uint16_t value; // all but command 0 (big-endian on the wire)
    uint8_t len;    // command 0
    uint8_t data[MESH_LL_DATA_MAX];
} mesh_ll_cmd;

typedef struct {
    uint8_t status;
    uint8_t len;
    uint8_t data[257];
} mesh_ll_rsp;

// Sends the frame up to 3 times, waiting 1 s for the answer after each: 0 with the answer, -2
// null or data too long, -3 memory, -4 another command (4 goes only by broadcast), -20 no answer.
int mesh_ll_cmd_send_wait(const mesh_ll_cmd *cmd, mesh_ll_rsp *rsp);
// Commands 2, 3 and 4 once to every node without waiting: 0, -1 another command, -2 null.
int mesh_ll_cmd_broadcast(const mesh_ll_cmd *cmd);
// An acknowledgement from the middle event task.
void mesh_ll_ack_recv(uint16_t src, const mesh_model_msg *msg);
void mesh_ll_data_send(uint16_t addr, const uint8_t *frame, uint16_t len);
