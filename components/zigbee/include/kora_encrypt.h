// Zigbee gateway core: the command queue of the reliable private protocol (cluster 0xEF00). Every
// frame to a device of the reliable transport is a kora_encrypt_cmd handed to gw_process_cmd.
#pragma once

#include <stdint.h>

#define KORA_ENCRYPT_DATA_MAX 128
#define KORA_ENCRYPT_SEND_MAX 122 // longest data a frame can carry
#define KORA_ENCRYPT_KIND_PLAIN 16
#define KORA_ENCRYPT_KIND_SESSION 17

typedef struct {
    char addr[17];                        // 16 lower-case hex digits of the EUI-64
    uint8_t data[KORA_ENCRYPT_DATA_MAX];  // begins with the 16-bit big-endian sequence number
    uint16_t len;
    uint8_t cmd;                          // DP id or message id (logs, duplicate test)
    uint32_t fill_seq;                    // 1: zero sequence bytes get the node's number
    uint32_t kind;                        // 16 plain, 17 session-key encrypted
    uint32_t urgent;
    uint8_t max_sends;                    // 0: sent once, not queued
    uint32_t result_kind;                 // 0 DP data, 1 cloud ack, 2/3 nothing
    uint32_t zcl_cmd;
    uint32_t reply;                       // 1: data carries the request's sequence number
} kora_encrypt_cmd;

// Queues or sends one command: 0 or a negative code (-2 missing argument or data over 122
// bytes, -1 refused, -3 no memory).
int gw_process_cmd(const kora_encrypt_cmd *cmd, void *ctx);
// The next command sequence number: 2 first, 1 after 65000, never 0.
uint16_t encrypt_next_seq(void);
