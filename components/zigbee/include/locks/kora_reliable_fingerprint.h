// Zigbee gateway core: fingerprint templates from the cloud to encrypted door locks. Tasks (lock,
// fingerprint number, validity) come from the cloud's list about once an hour and from DP 44
// commands; one task at a time: the template is fetched, the start message (0x50) announces it,
// the lock pulls it in blocks (0x51 -> 0x52) and ends with 0x53, or 45 s without a valid block
// request end the task.
#pragma once

#include "kora_encrypt.h"
#include "kora_z3_lock_encrypt.h"
#include "subdev_core.h"

#include <cjson/cJSON.h>
#include <stdint.h>

#define FINGER_TASK_MAX 50          // a task beyond 51 queued is refused
#define FINGER_TIMEOUT_MS 45000
#define FINGER_NEXT_MS 30000
#define FINGER_RUN_MS 5000
#define FINGER_RUN_RETRY_MS 15000
#define FINGER_TPL_MIN 256
#define FINGER_TPL_MAX 131070       // file_size is 16 bits
#define FINGER_BLOCK_MAX 48

typedef struct finger_task {
    char dev_id[26];
    uint8_t finger_id[2];   // big-endian, as sent to the lock
    uint8_t effective[4];   // big-endian seconds
    uint8_t invalid[4];
    struct finger_task *next;
} finger_task;

int kora_reliable_finger_init(z3_lock_encrypt_rec *rec);
// DP 44 (id, type, 16-bit length, finger_id 2, effective 4, invalid 4): 0, -2 (under 14 bytes),
// -1 (not stored: bad id or a full list).
int finger_task_add_by_dp(const char *dev_id, const uint8_t *frame, int len);
// The cloud's list into tasks (items lacking a field or with a "mac" under 16 characters are
// skipped): the number queued, or -1 for a list that is not an array.
int qx_finger_task_list_init(const cJSON *list);
int finger_task_count(void);
// Takes the newest task into the current one and starts its transfer with the template text:
// 0; -1 no task, a transfer running, or a template that is not even-length hex of 256..131070
// characters (the task is then dropped); the send error (the time-out ends the task).
int kora_reliable_finger_serve(const char *template_hex);
// The start message of a task: template text and random number given.
int kora_reliable_finger_start_build(const finger_task *task, uint32_t random, const char *template_hex,
                                     kora_encrypt_cmd *out);
// 0x51: the reply's result, or -2 (missing argument or under 12 bytes).
int kora_reliable_finger_block_data_rep(const subdev_dev_if *dev, const uint8_t *data, int len);
// The reply to a block request into out: 1 served, 0 refused (4 bytes), -2 bad request.
int kora_reliable_finger_block_reply_build(const char *dev_id, const uint8_t *data, int len, kora_encrypt_cmd *out);
// 0x53: -2 under 4 bytes, else 0.
int finger_send_done(const subdev_dev_if *dev, const uint8_t *data, int len);
// 1 while a transfer runs, with the current task's lock id.
int kora_reliable_finger_running(char dev_id[26]);
// The current transfer's random number, which the lock echoes in its block requests.
uint32_t kora_reliable_finger_cur_random(void);
// Drops every task and any transfer (tests, shutdown).
void kora_reliable_finger_reset(void);
// Timer callbacks.
void qx_finger_sync_config_cb(void);
void qx_finger_task_run_cb(void);
void kora_reliable_finger_timeout_cb(void);
