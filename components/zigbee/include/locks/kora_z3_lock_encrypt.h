// Zigbee gateway core: the lock-encryption service's timers. The encryption timer (3 s) drives the
// lock security protocol; the sync timer brings its configuration from the cloud once an hour and
// a half-hour's random part, every 60 s while the gateway is not connected. Both timers post their
// work to the system work queue.
#pragma once

#include "pal_system.h"
#include "pal_sw_timer.h"
#include "rex_lock_encrypt.h"

#include <stdint.h>

#define Z3_ENCRYPT_TIMER_MS 3000
#define Z3_ENCRYPT_SYNC_PERIOD_S 3600
#define Z3_ENCRYPT_SYNC_RETRY_MS 60000
#define Z3_ENCRYPT_ERR_CLOUD (-2050) // the confirm-list request failed

typedef struct {
    MUTEX_HANDLE mutex;
    TIMER_ID enc_timer;
    TIMER_ID sync_timer;
    rex_encrypt_ctx rex_ctx; // context of the rex lock line
} z3_lock_encrypt_rec;

int kora_z3_encrypt_service_start(void);
// The sync timer's work.
void kora_z3_encrypt_sync_timer_cb(void);
// While the sync timer runs: restart it once after seconds. 0.
int kora_z3_encrypt_sync_restart(int seconds);
// 0 and the time to the sync timer's next pass while it is armed (a restart then takes); -1 while it
// is not (its pass is due, queued or running and has not armed it again, or the service has not
// started).
int kora_z3_encrypt_sync_remain(uint32_t *remain_ms);
rex_encrypt_ctx *kora_z3_get_rex_encrypt_ctx(void);

// The Zigbee service's network status word (1: connected), kept from the gateway's "stat.net".
int __gw_evt_cb_net_stat(void *data);
uint32_t kora_z3_get_nw_stat(void);

// The fingerprint service's start (the rex line starts with rex_lock_encrypt_init).
int kora_reliable_finger_init(z3_lock_encrypt_rec *rec);

// Rex locks: kit type 9, sub-type 1.
int kora_z3_uddd_is_rex_lock(uint32_t uddd);
