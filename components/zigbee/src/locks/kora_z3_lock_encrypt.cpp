// Lock-encryption service: its timers and the network status word that gates the sync.
#include "kora_z3_lock_encrypt.h"
#include "rex_lock_encrypt.h"

#include "kora_encrypt.h"
#include "kora_reliable.h"
#include "kora_z3_core.h"
#include "kora_z3_msg.h"
#include "lock_cmd_queue.h"

#include "pal_log.h"
#include "pal_workq_service.h"

#include <string.h>

#include <atomic>

namespace {

z3_lock_encrypt_rec s_rec;
std::atomic<uint32_t> s_nw_stat{0};
std::atomic<bool> s_sync_armed{false};

void enc_work(void *) { encrypt_cmd_timer_cb(kora_encrypt_ctx_get()); }
void sync_work(void *) { kora_z3_encrypt_sync_timer_cb(); }

lockq_pacer s_enc_pacer; // the command timer: it runs only while the queue holds nodes

void enc_timer(TIMER_ID, void *arg)
{
    lockq_pacer_fired(&s_enc_pacer);
    pal_workq_schedule(WORKQ_SYSTEM, enc_work, arg);
}
void sync_timer(TIMER_ID, void *)
{
    s_sync_armed = false;
    pal_workq_schedule(WORKQ_SYSTEM, sync_work, nullptr);
}

void sync_start(uint32_t ms)
{
    if (sys_start_timer(s_rec.sync_timer, ms, TIMER_ONCE) == 0)
        s_sync_armed = true;
}

// The PAN id and network key the Zigbee host reported.
int nwk_info_get(uint16_t *pan_id, uint8_t key[16])
{
    QXZ3_GLOBALS_S *g = kora_z3_globals();
    if (!g)
        return -4;
    *pan_id = g->pan_id;
    memcpy(key, g->network_key, 16);
    return 0;
}

void sync_restart_s(int seconds) { kora_z3_encrypt_sync_restart(seconds); }

} // namespace

int __gw_evt_cb_net_stat(void *data)
{
    if (!data)
        return -2;
    uint32_t st = *(const uint32_t *)data;
    s_nw_stat = st;
    if (st == 1)
        rex_gw_encrypt_sync_restart(60);
    return 0;
}

uint32_t kora_z3_get_nw_stat(void) { return s_nw_stat.load(); }

rex_encrypt_ctx *kora_z3_get_rex_encrypt_ctx(void) { return &s_rec.rex_ctx; }

int kora_z3_encrypt_service_start(void)
{
    if (s_rec.sync_timer) {
        PR_NOTICE("encrypt service already started");
        return 0;
    }
    memset(&s_rec, 0, sizeof s_rec);
    int r = pal_sw_timer_create(sync_timer, nullptr, &s_rec.sync_timer);
    if (r != 0) {
        PR_ERR("sys_add_timer smart_lock error");
        return r;
    }
    r = pal_sw_timer_create(enc_timer, &s_rec, &s_rec.enc_timer);
    if (r != 0) {
        PR_ERR("sys_add_timer smart_lock error");
        return r;
    }
    r = pal_mutex_create_init(&s_rec.mutex);
    if (r != 0) {
        PR_ERR("kora_hal_mutex_create_init err:%d", r);
        return r;
    }
    pal_workq_init();
    kora_encrypt_ctx_reset(kora_encrypt_ctx_get());
    static const kora_encrypt_ops ops = {nwk_info_get, sync_restart_s};
    kora_encrypt_set_ops(&ops);
    kora_reliable_init();
    lockq_pacer_start(&s_enc_pacer, s_rec.enc_timer, Z3_ENCRYPT_TIMER_MS);
    kora_encrypt_pacer_set(kora_encrypt_ctx_get(), &s_enc_pacer);
    sync_start(kora_encrypt_sync_time_next(kora_encrypt_ctx_get(), Z3_ENCRYPT_SYNC_PERIOD_S) * 1000);
    if ((r = gw_encrypt_init(kora_encrypt_ctx_get())) != 0) {
        PR_ERR("gw_encrypt_init err:%d", r);
        return r;
    }
    if ((r = rex_lock_encrypt_init(&s_rec.rex_ctx)) != 0) {
        PR_ERR("rex_lock_encrypt_init err:%d", r);
        return r;
    }
    if ((r = kora_reliable_finger_init(&s_rec)) != 0) {
        PR_ERR("kora_reliable_finger_init err:%d", r);
        return r;
    }
    return 0;
}

void kora_z3_encrypt_sync_timer_cb(void)
{
    uint32_t st = s_nw_stat.load();
    if (st != 1) {
        PR_DEBUG("nw_stat error:%d", (int)st);
        sync_start(Z3_ENCRYPT_SYNC_RETRY_MS);
        return;
    }
    int r = encrypt_sync_config(kora_encrypt_ctx_get());
    if (r != 0) {
        PR_ERR("encrypt_sync_config err:%d", r);
        if (r == Z3_ENCRYPT_ERR_CLOUD) {
            sync_start(Z3_ENCRYPT_SYNC_RETRY_MS);
            return;
        }
    }
    sync_start(kora_encrypt_sync_time_next(kora_encrypt_ctx_get(), Z3_ENCRYPT_SYNC_PERIOD_S) * 1000);
}

int kora_z3_encrypt_sync_restart(int seconds)
{
    if (s_rec.sync_timer && s_sync_armed.load()) {
        pal_sw_timer_stop(s_rec.sync_timer);
        sync_start((uint32_t)seconds * 1000);
    }
    return 0;
}

int kora_z3_encrypt_sync_remain(uint32_t *remain_ms)
{
    uint32_t left = 0;
    // Armed as the restart sees it (the flag follows the timer's start); a timer that is not armed
    // answers its period, an armed one that is due 0 ms.
    if (!remain_ms || !s_rec.sync_timer || !s_sync_armed.load() ||
        pal_sw_timer_get_remain(s_rec.sync_timer, &left) != 0 || left == 0)
        return -1;
    *remain_ms = left;
    return 0;
}

int kora_z3_uddd_is_rex_lock(uint32_t uddd) { return ((uddd >> 8) & 0xFF) == 9 && (uddd & 0xFF) == 1; }
