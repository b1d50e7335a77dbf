// Zigbee gateway core: the rex lock line's frames on cluster 0x0FA0 (command 0, command type 3).
// Inner frame: command, second byte, data length n, 16, sequence (16 bits BE), UTC seconds (32
// bits BE), n data bytes. Request: kind, request type, payload length, payload (the inner frame,
// AES-128-ECB with PKCS#7 padding when the kind is 17). On the air a frame counter byte precedes
// the request. The session key's 8-character constant is a setting without built-in value
// ("rex_session_const" in /appconfigs/zigbee_lock.json); unset, the exchanges needing it stay off.
#pragma once

#include "kora_z3_msg.h"
#include "pal_sw_timer.h"

#include <stdint.h>

#define REX_CLUSTER 0x0FA0
#define REX_KIND_ENCRYPT 17
#define REX_REQ_BASE_KEY 5
#define REX_REQ_RANDOM_A 1
#define REX_REQ_CMD 3
#define REX_CMD_BASE_KEY 0x56
#define REX_CMD_RANDOM_A 0x55
#define REX_DATA_MAX 128
#define REX_REQUEST_MAX (3 + REX_DATA_MAX + 10 + 16)
#define REX_SETTINGS_FILE "/appconfigs/zigbee_lock.json"
#define REX_RESULT_MAX 64 // result data a lock's answer may carry
#define REX_QUEUE_MAX 200
#define REX_SYNC_PERIOD_S 3600
#define REX_SYNC_RETRY_S 60
#define REX_CMD_TIMER_MS 3000
#define REX_ERR_SYNC_CLOUD (-2050) // the confirm-list request failed
#define REX_CMD_PWD_RECORD 0x8B     // a lock-started report the cloud acknowledges

// Node states.
#define REX_STAT_BASE_SENT 0
#define REX_STAT_RAND_A_SENT 1
#define REX_STAT_SESSION_MADE 2
#define REX_STAT_CMD 3
#define REX_STAT_RESULT 4

// Result kinds.
#define REX_RESULT_DP 0   // the answer is handed back and reported as a DP
#define REX_RESULT_ACK 1  // the answer is acknowledged to the cloud
#define REX_RESULT_NONE 2 // nothing is done with the answer

#define REX_KEY_SESSION_VALID 2

#pragma pack(push, 1)
// A command for a rex lock (160 bytes, zero-filled before use).
typedef struct {
    char dev_addr[17]; // 16 lower-case hex digits of the EUI-64
    uint8_t data[REX_DATA_MAX + 1];
    uint16_t data_len;
    uint8_t cmd;         // DP id or message id
    uint8_t second;      // the frame's second byte
    uint32_t kind;       // REX_KIND_ENCRYPT: under the session key, else plain
    uint8_t max_sends;   // 0: sent once, not queued
    uint32_t result_kind; // REX_RESULT_*
    uint8_t urgent;      // 1: sent at once and queued at the head
} rex_encrypt_cmd;
#pragma pack(pop)
static_assert(sizeof(rex_encrypt_cmd) == 160, "rex lock command record");

typedef struct rex_encrypt_node {
    uint8_t base_key[17];
    uint8_t session_key[17];
    uint8_t random_a[5];
    uint8_t random_b[5];
    uint32_t state;
    uint16_t seq; // the number of the last request sent
    uint8_t result[REX_RESULT_MAX + 1];
    uint16_t result_len;
    uint8_t result_cmd;
    uint8_t result_second;
    rex_encrypt_cmd cmd;
    uint8_t send_cnt;
    uint8_t ack_cnt;
    uint32_t last_send;
    uint32_t ack_time;
    struct rex_encrypt_node *next;
} rex_encrypt_node;

typedef struct rex_encrypt_key {
    char dev_addr[17];
    uint8_t session_key[17];
    uint8_t base_key[17];
    uint32_t key_state; // REX_KEY_SESSION_VALID once the exchange ended
    struct rex_encrypt_key *next;
} rex_encrypt_key;

struct lockq_pacer;

// The line's context (one per gateway, in the Zigbee module's state). The module's own mutex
// guards the queue, the key list and the count.
typedef struct {
    rex_encrypt_node *queue;
    rex_encrypt_key *keys; // the newest record of a device first
    TIMER_ID cmd_timer;
    TIMER_ID sync_timer;
    uint32_t sync_normal_time;
    uint32_t count;
    struct lockq_pacer *pacer; // the command timer, told when a node is queued (null: none)
} rex_encrypt_ctx;

// Base key: MD5 of the PAN id as 4 upper-case hex digits (low byte first), the last 8 bytes of the
// network key and the last 4 characters of the device address. 0, -2.
int rex_encrypt_gen_base_key(uint16_t pan_id, const uint8_t nwk_key[16], const char *addr, uint8_t out[16]);
// The line's sequence number: 2 first, 1 after 65000.
uint16_t rex_encrypt_next_seq(void);
// The air byte of a frame counter value (the counter wraps at 256, the byte is taken modulo 127).
uint8_t rex_encrypt_frame_byte(uint8_t counter);
// The next frame counter value.
uint8_t rex_encrypt_frame_counter_next(void);
// The request (kind, type, length, payload) into out (REX_REQUEST_MAX bytes): its length, or -2
// (bad argument or over 128 data bytes), -1 (encryption error). key: 16 bytes, used for kind 17.
int rex_encrypt_get_request(uint8_t kind, uint8_t type, uint8_t cmd, uint8_t second, const uint8_t *data, int n,
                            const uint8_t *key, uint16_t seq, uint32_t utc, uint8_t *out);
// The base-key request of a lock (type 5, encrypted with the upper-case address).
int rex_encrypt_base_key_request(const char *addr, const uint8_t base_key[16], uint16_t seq, uint32_t utc,
                                 uint8_t *out);
// Decrypts a payload with key (PKCS#7 checked): the plain length, or -1.
int rex_encrypt_decode(const uint8_t *in, int n, const uint8_t key[16], uint8_t *out);
// Session key = random A, random B, the 8-character constant: 0, or -1 while the setting is unset.
int rex_encrypt_session_key(const uint8_t ra[4], const uint8_t rb[4], uint8_t out[16]);
// 1 when the session constant is set, else 0.
int rex_encrypt_session_const_set(void);
// Reads the setting file (logical path): 0 when the constant is set, -1 otherwise (logged).
int rex_encrypt_settings_load(const char *path);
// Sets the sequence and frame counters' current values (the next ones issued follow them).
void rex_encrypt_counters_set(uint16_t seq, uint8_t frame);

// ---- The line: queue, exchange, reports, acknowledgements, sync ----

// Zeroes the context, creates and starts its timers (command timer 3 s cyclic, sync timer once at
// the next sync time), reads the settings and loads the key list. 0 or the first failure.
int rex_lock_encrypt_init(rex_encrypt_ctx *ctx);
// Frees the queue and the key list (the timers stay).
void rex_encrypt_ctx_reset(rex_encrypt_ctx *ctx);
// Key records of the bound rex locks whose session key is stored.
int rex_gw_encrypt_init(rex_encrypt_ctx *ctx);
// Starts the exchange of a newly bound lock: base key, key record, the base-key request queued for
// the next tick. -1 while the session constant is unset.
int rex_gw_encrypt_add_dev(rex_encrypt_ctx *ctx, const char *dev_id, const QXZ3_GLOBALS_S *nw);
// Queues or sends a command: 0; -2 bad argument or over 128 data bytes; -1 an equal command queued,
// no session key for kind 17, or a full queue; -3 no memory; the send result for max sends 0.
int rex_encrypt_process_cmd(const rex_encrypt_cmd *cmd, rex_encrypt_ctx *ctx);
// A frame from the lock (after its frame counter). 0 with out->cmd.result_kind REX_RESULT_DP: the
// caller reports the result (DP id out->result_cmd, type out->result_second).
int rex_encrypt_process_rept(const char *dev_id, const uint8_t *frame, uint32_t len, rex_encrypt_ctx *ctx,
                             rex_encrypt_node *out);
// Drops the device's queued commands, key records and stored key: the stored-key deletion's result.
int rex_gw_encrypt_del_dev(rex_encrypt_ctx *ctx, const char *dev_id);
// One pass of the command timer: sends, resends, acknowledges and drops.
void rex_encrypt_cmd_timer_cb(rex_encrypt_ctx *ctx);
// The request of the node's state (5, 1 or 3), with a new sequence number, on the air. 0 or error.
int rex_encrypt_send_cmd(rex_encrypt_node *node, int type);
// Acknowledges the node's result to the cloud; success deletes the node. 0 or error.
int rex_gw_lock_pwd_ack(rex_encrypt_ctx *ctx, rex_encrypt_node *node);
// Queues the cloud's temporary-password commands for this line's locks. 0, -2050, -9.
int rex_gw_encrypt_sync_config(rex_encrypt_ctx *ctx);
// Seconds to the next sync (period plus a random part of up to half of it).
uint32_t rex_gw_encrypt_sync_time_next(rex_encrypt_ctx *ctx, uint32_t period_s);
// The sync timer's work: runs the sync when the cloud is reachable; the seconds to the next run
// (the timer, when created, is armed with them).
uint32_t rex_gw_encrypt_sync_timer_cb(rex_encrypt_ctx *ctx);
// While the sync timer runs: restarts it to fire after seconds. 0.
int rex_gw_encrypt_sync_restart(int seconds);

// Copies for the codecs and the tests: 0, or -1 when not found.
int rex_encrypt_node_get(rex_encrypt_ctx *ctx, uint16_t seq, rex_encrypt_node *out);
int rex_encrypt_key_get(rex_encrypt_ctx *ctx, const char *dev_id, rex_encrypt_key *out);
int rex_encrypt_cmd_queued(rex_encrypt_ctx *ctx, const char *dev_id, uint8_t cmd, rex_encrypt_node *out);
uint32_t rex_encrypt_queue_count(rex_encrypt_ctx *ctx);
