// Encrypted command queue of the reliable private protocol (cluster 0xEF00): one queue per gateway
// with resends, per-lock ordering and acknowledgements of password results to the cloud; request
// encryption with the device's keys (AES-128-ECB, PKCS#7) and report decryption; the per-device key
// records with their lock-record history; the key exchange of self-encrypting locks (base key,
// random numbers, session key, dynamic key, authorisation key) and the temporary-password sync.
#pragma once

#include "subdev_core.h"
#include "z3_host_msg.h"

#include <cjson/cJSON.h>
#include <stdint.h>

#define ENCRYPT_CMD_DATA_MAX 128
#define ENCRYPT_CMD_SEND_MAX 122   // data longer than this cannot be sent
#define ENCRYPT_RESULT_MAX 65
#define ENCRYPT_QUEUE_MAX 200
#define ENCRYPT_REQ_MAX 1198
#define ENCRYPT_HISTORY_NUM 10
#define ENCRYPT_SYNC_PERIOD_S 3600
#define ENCRYPT_ERR_SYNC_CLOUD (-2050) // the confirm-list request failed
#define ENCRYPT_NOT_CONSUMED (-2001)   // go on with the (rewritten) payload as DP data

#define ENCRYPT_KIND_PLAIN 16
#define ENCRYPT_KIND_SESSION 17

#define ENCRYPT_REQ_SESSION 3 // session key (kind 17), else plain
#define ENCRYPT_REQ_BASE 1    // the base key
#define ENCRYPT_REQ_ADDR 5    // the device address text

#define ENCRYPT_STAT_BASE_SENT 0
#define ENCRYPT_STAT_RAND_A_SENT 1
#define ENCRYPT_STAT_SESSION_MADE 2
#define ENCRYPT_STAT_CMD 3
#define ENCRYPT_STAT_RESULT 4

#define ENCRYPT_RESULT_DP 0   // the answer goes back as DP data
#define ENCRYPT_RESULT_ACK 1  // the answer is acknowledged to the cloud
#define ENCRYPT_RESULT_NONE 3

#define ENCRYPT_KEY_SESSION_VALID 2

// The settings file with the lock line's protocol constants ("session_const": 8 characters,
// "dyn_key_tail": 4 hex digits). Without them the exchanges needing them stay off.
#define ENCRYPT_CFG_FILE "/appconfigs/zigbee_lock.json"

typedef struct {
    char dev_addr[17];
    uint8_t data[ENCRYPT_CMD_DATA_MAX];
    uint16_t data_len;
    uint8_t cmd;
    uint32_t fill_seq;
    uint32_t kind;
    uint32_t urgent;
    uint8_t max_sends;
    uint32_t result_kind;
    uint32_t zcl_cmd;
    uint32_t reply;
} kora_encrypt_cmd;

typedef struct kora_encrypt_node {
    uint8_t base_key[17];
    uint8_t session_key[17];
    uint8_t random_a[5];
    uint8_t random_b[5];
    uint32_t state;
    uint16_t seq;
    uint8_t result[ENCRYPT_RESULT_MAX];
    uint16_t result_len;
    kora_encrypt_cmd cmd;
    uint8_t send_cnt;
    uint8_t ack_cnt;
    uint32_t last_send;
    uint32_t ack_time;
    struct kora_encrypt_node *next;
} kora_encrypt_node;

typedef struct {
    uint16_t record;
    uint32_t time;
} kora_encrypt_history;

typedef struct kora_encrypt_key {
    char dev_addr[17];
    uint32_t uddd;
    uint8_t session_key[17];
    uint8_t base_key[17];
    uint32_t key_state;
    cJSON *auth_answer; // the cloud's answer held between 0x40 and 0x42
    uint8_t history_idx;
    kora_encrypt_history history[ENCRYPT_HISTORY_NUM];
    struct kora_encrypt_key *next;
} kora_encrypt_key;

struct lockq_pacer;

typedef struct {
    kora_encrypt_node *queue;
    kora_encrypt_key *keys;
    uint32_t sync_normal_time;
    uint32_t count;
    struct lockq_pacer *pacer; // the command timer, told when a node is queued (null: none)
} kora_encrypt_ctx;

// The gateway's one context (zeroed by kora_encrypt_ctx_reset, which also frees its lists).
kora_encrypt_ctx *kora_encrypt_ctx_get(void);
void kora_encrypt_ctx_reset(kora_encrypt_ctx *ctx);

// Next values of the command sequence and the suffix counter: 2 first, 1 after 65000, never 0.
uint16_t encrypt_next_seq(void);
uint16_t encrypt_next_suffix(void);
void encrypt_counters_reset(void); // both back to their start value 1

int gw_process_cmd(const kora_encrypt_cmd *cmd, kora_encrypt_ctx *ctx);
int encrypt_get_request(kora_encrypt_node *node, uint8_t *out, uint16_t *out_len, int type);
int encrypt_send_cmd(kora_encrypt_node *node, int type);
void encrypt_cmd_timer_cb(kora_encrypt_ctx *ctx);
int encrypt_decode(const z3_zcl_msg *msg, const char *dev_id, const uint8_t *data, uint32_t len,
                   kora_encrypt_ctx *ctx, uint8_t **out, uint32_t *out_len);
int encrypt_rept_process(subdev_dev_if *dev, uint8_t cmd, const uint8_t *data, uint16_t len, kora_encrypt_ctx *ctx,
                         kora_encrypt_node *out);
int gw_lock_pwd_ack(kora_encrypt_ctx *ctx, kora_encrypt_node *node, int lock);
int gw_encrypt_dev_del(kora_encrypt_ctx *ctx, const char *dev_id);
int gw_encrypt_init(kora_encrypt_ctx *ctx);

#define ENCRYPT_RECORD_CHECK 0
#define ENCRYPT_RECORD_ADD 1
int encrypt_record_op(kora_encrypt_ctx *ctx, const char *dev_id, uint16_t record, uint32_t time, int op);
void kora_encrypt_hex_dump(const uint8_t *data, uint32_t len, const char *label);

// Copies of the queue and the key list, for the sync and the tests: 0, or -1 when not found.
int encrypt_node_get(kora_encrypt_ctx *ctx, uint16_t seq, kora_encrypt_node *out);
int encrypt_key_get(kora_encrypt_ctx *ctx, const char *dev_id, kora_encrypt_key *out);
uint32_t encrypt_queue_count(kora_encrypt_ctx *ctx);

// ---- Key exchange and temporary-password sync ----
int gw_encrypt_dev_add(kora_encrypt_ctx *ctx, subdev_dev_if *dev, uint32_t uddd);
int encrypt_base_key_rept(kora_encrypt_ctx *ctx, const char *dev_id, const uint8_t *data, uint16_t len);
int encrypt_gen_key(kora_encrypt_ctx *ctx, const char *dev_id, const uint8_t *data, uint16_t len);
int gw_lock_send_dynamic_key(kora_encrypt_ctx *ctx, const kora_encrypt_key *key);
int encrypt_dev_sync_after_key(kora_encrypt_ctx *ctx, const kora_encrypt_key *key);
int encrypt_authkey_req(kora_encrypt_ctx *ctx, uint32_t uddd, subdev_dev_if *dev, const uint8_t *data, uint32_t len);
int encrypt_authkey_confirm(kora_encrypt_ctx *ctx, uint32_t uddd, subdev_dev_if *dev, const uint8_t *data,
                            uint32_t len);
int encrypt_sync_config(kora_encrypt_ctx *ctx);
uint32_t kora_encrypt_sync_time_next(kora_encrypt_ctx *ctx, uint32_t period_s);

// The base key: MD5 of the PAN id (low byte first, 4 upper-case hex digits), the network key's
// last 8 bytes and the address's last 4 characters. 0 or -2.
int encrypt_gen_base_key(const char *dev_addr, uint16_t pan_id, const uint8_t nwk_key[16], uint8_t out[16]);

// The protocol constants, read from ENCRYPT_CFG_FILE on first use; tests set their own (null
// unsets). 0, or -1 when a value has the wrong form.
int encrypt_cfg_set(const char *session_const, const char *dyn_key_tail_hex);
void encrypt_cfg_reload(void);

// The Zigbee network's PAN id and key for the base key, and the sync timer's restart; the Zigbee
// module fills them at start. Empty slots: no base key (-4), no restart.
typedef struct {
    int (*nwk_info_get)(uint16_t *pan_id, uint8_t nwk_key[16]);
    void (*sync_restart)(int seconds);
} kora_encrypt_ops;
void kora_encrypt_set_ops(const kora_encrypt_ops *ops); // null empties the table
// The line's command timer, told of every queued node (kept across a reset of the context).
void kora_encrypt_pacer_set(kora_encrypt_ctx *ctx, struct lockq_pacer *pacer);
