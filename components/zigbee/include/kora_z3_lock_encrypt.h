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
#define Z3_ENCRYPT_ERR_CLOUD (-706) // the cloud cannot be reached yet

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

// The lock security protocol (its engine is not in this build: the calls succeed and do nothing).
int gw_encrypt_init(z3_lock_encrypt_rec *rec);
int rex_lock_encrypt_init(void *ctx);
int kora_reliable_finger_init(z3_lock_encrypt_rec *rec);
void kora_encrypt_timer_cb(z3_lock_encrypt_rec *rec);
int kora_encrypt_sync_config(z3_lock_encrypt_rec *rec, void *globals);
// The seconds until the next sync: the period plus a random part of up to half of it.
uint32_t kora_encrypt_sync_time_next(z3_lock_encrypt_rec *rec, uint32_t period_s);
