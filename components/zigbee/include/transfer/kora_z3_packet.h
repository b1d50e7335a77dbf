// Block transfer of payloads larger than one frame, both ways, on the private cluster 0xED00: the
// payload's sender announces it (notify), the receiver pulls it block by block and reports the
// result. All protocol work runs on the pool thread "kora_packet_trans"; three cyclic timer jobs
// there resend unanswered frames and end stalled transfers.
#pragma once

#include "z3_host_msg.h"

#include <stdint.h>
#include <stdio.h>

#define Z3_PACKET_CLUSTER 0xED00
#define Z3_PACKET_FRAME_MAX 66   // longest frame
#define Z3_PACKET_BLOCK_OUT 50   // longest block the gateway serves
#define Z3_PACKET_BLOCK_IN 58    // block length the gateway asks for
#define Z3_PACKET_MEM_MAX 2048   // longest memory payload to send
#define Z3_PACKET_LIST_MAX 200   // entries per list
#define Z3_PACKET_ID_LAST 65000  // the transfer id after it is 0

// Frame kinds (the command id of the 0xED00 frame).
#define PKT_NOTIFY 0
#define PKT_NOTIFY_RSP 1
#define PKT_BLOCK_REQ 2
#define PKT_BLOCK_RSP 3
#define PKT_RESULT 4
#define PKT_RESULT_RSP 5

#define PKT_DIR_SEND 1 // the gateway sends the payload
#define PKT_DIR_RECV 2 // the device sends it

// Check periods and time-outs.
#define Z3_PACKET_CMD_CHECK_MS 3000
#define Z3_PACKET_RECV_CHECK_MS 1000
#define Z3_PACKET_BLOCK_CHECK_MS 10000
#define Z3_PACKET_RECV_IDLE_S 60
#define Z3_PACKET_SEND_IDLE_S 180

// Source of an outgoing payload.
typedef struct {
    uint32_t type;   // 0 memory, 1 file
    char path[132];  // file: up to 128 characters
    const uint8_t *data; // memory
    uint16_t len;        // memory
} z3_packet_src;

typedef struct z3_packet_cmd_s z3_packet_cmd;

// Progress of an outgoing transfer: 0-99 before each block, 100 on success, -1 on failure (the
// file is closed before 100 and -1). The return value is only logged.
typedef int (*Z3_PACKET_PROGRESS_CB)(z3_packet_cmd *cmd, uint16_t id, int progress);

// One record for every list entry and every frame about to be sent.
struct z3_packet_cmd_s {
    char dev_id[26];
    uint16_t id;
    uint32_t dir;
    uint32_t kind;      // transfers carry PKT_BLOCK_RSP
    uint32_t done;      // send list: acknowledged; receive list: 1 while blocks arrive, 0 confirmed
    uint32_t max_send;  // 3 or 0
    uint16_t cluster;   // of the carried payload
    uint8_t frame_type; // 0 global, 1 cluster-specific
    uint8_t cmd_id;
    uint32_t is_file;
    FILE *fp;
    uint8_t *buf;   // owned
    uint32_t total; // a block frame: the block length
    uint32_t offset;
    uint8_t status;
    Z3_PACKET_PROGRESS_CB cb;
    uint8_t send_cnt;
    uint32_t last_send;
    uint32_t last_active;
    z3_packet_cmd *next;
};

// Starts the module once: pool thread, handlers, timers, mutex. 0 or the failing call's code.
int kora_z3_packet_init(void);

// Queues an outgoing transfer of the header's cluster and command to its device. id (may be null)
// receives the transfer id; cb only with a file source. 0 once queued; -2 bad arguments, -1 bad
// memory length (0 or above 2048), -3 no memory, or the pool's code.
int kora_z3_packet_send(const z3_zcl_msg *hdr, const z3_packet_src *src, uint16_t *id, Z3_PACKET_PROGRESS_CB cb);

// A received 0xED00 frame: copied and handed to the pool thread. 0, -2, -1 (empty or no memory) or
// the pool's code.
int kora_z3_packet_recv(const z3_zcl_msg *hdr, const uint8_t *data, uint32_t len);

// Cancels the outgoing transfer id of the device (callback -1) on the pool thread.
int kora_z3_packet_cancel(const char *dev_id, uint16_t id);

// The 8-bit sum of a block's bytes.
uint8_t kora_z3_packet_sum(const uint8_t *data, uint32_t len);

// Entries of a list (0 send, 1 receive, 2 outgoing transfers); read on any thread, for checks.
uint32_t kora_z3_packet_list_num(int list);

// Sets the last drawn transfer id (the next is the one after it).
void kora_z3_packet_last_id_set(uint16_t id);
