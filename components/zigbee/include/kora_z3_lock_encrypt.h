// Zigbee gateway core: the lock-encryption service's timers. The encryption timer (3 s) drives the
// lock security protocol; the sync timer brings its configuration from the cloud once an hour and
// a half-hour's random part, every 60 s while the gateway is not connected. Both timers post their
// work to the system work queue.
#pragma once

#include "pal_system.h"
#include "pal_sw_timer.h"

#include <stdint.h>

#define Z3_ENCRYPT_TIMER_MS 3000
#define Z3_ENCRYPT_SYNC_PERIOD_S 3600
#define Z3_ENCRYPT_SYNC_RETRY_MS 60000
#define Z3_ENCRYPT_ERR_CLOUD (-2050) // the confirm-list request failed

typedef struct {
    MUTEX_HANDLE mutex;
    TIMER_ID enc_timer;
    TIMER_ID sync_timer;
    uint8_t rex_ctx[64]; // context of the rex lock-encryption line
} z3_lock_encrypt_rec;

int kora_z3_encrypt_service_start(void);
// The sync timer's work.
void kora_z3_encrypt_sync_timer_cb(void);
// While the sync timer runs: restart it once after seconds. 0.
int kora_z3_encrypt_sync_restart(int seconds);
void *kora_z3_get_rex_encrypt_ctx(void);

// The Zigbee service's network status word (1: connected), kept from the gateway's "stat.net".
int __gw_evt_cb_net_stat(void *data);
uint32_t kora_z3_get_nw_stat(void);

// The lock security protocol's start (rex line and fingerprints are started by their modules).
int rex_lock_encrypt_init(void *ctx);
int kora_reliable_finger_init(z3_lock_encrypt_rec *rec);

// ---- Rex lock-encryption line ----
int kora_z3_uddd_is_rex_lock(uint32_t uddd); // type 9, sub-type 1

#define REX_KEY_KIND_DEV 17   // encrypted with the key the line stores for the device
#define REX_CMD_QUEUE_MAX 200
#define REX_CMD_DATA_MAX 128

#pragma pack(push, 1)
// A DP command for a rex lock (160 bytes).
typedef struct {
    char cid[17];
    uint8_t data[REX_CMD_DATA_MAX + 1];
    uint16_t len;
    uint8_t dpid;
    uint8_t rsv;
    uint32_t key_kind;
    uint8_t attempts;  // attempt limit
    uint32_t ack_mode; // 1: the line acknowledges the result to the cloud
    uint8_t at_once;   // 1: sent at once (and queued for retries)
} rex_lock_cmd_s;
// The result of an answered command (279 bytes).
typedef struct {
    uint8_t dpid;
    uint8_t dp_type;
    uint8_t data[273];
    uint32_t ack_mode;
} rex_lock_result_s;
#pragma pack(pop)
static_assert(sizeof(rex_lock_cmd_s) == 160, "rex lock command record");
static_assert(sizeof(rex_lock_result_s) == 279, "rex lock command result");

// Takes a command into the line's queue: 0; -2 missing argument or data over 128 bytes; -1 an equal
// command (device, DP, length, data) already queued or a full queue. This build holds the queue
// only: the encryption engine that sends and retries the commands is not part of it.
int rex_encrypt_process_cmd(const rex_lock_cmd_s *cmd, void *ctx);
// Reads an encrypted report frame into out: -2 for a missing argument or a malformed frame. The
// decryption engine is not part of this build, so every well-formed frame gives -2 ("type" error).
int rex_encrypt_process_rept(const char *cid, const uint8_t *frame, uint32_t len, void *ctx, rex_lock_result_s *out);
// The queued command of the device and DP (0, or -1 when none); the queue emptied.
int rex_encrypt_cmd_queued(const char *cid, uint8_t dpid, rex_lock_cmd_s *out);
void rex_encrypt_cmd_queue_clear(void);
