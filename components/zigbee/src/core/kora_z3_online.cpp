// Online refresh of devices, paced power-on status queries and the wait-push list.
#include "kora_z3_online.h"

#include "heart_work_queue.h"
#include "kora_gw_z3_user.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_core.h"
#include "kora_z3_dev_join.h"
#include "kora_z3_dev_status.h"
#include "kora_z3_msg.h"
#include "kora_z3_nwk_services.h"
#include "kora_z3_product.h"
#include "kora_z3_uplink.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_wake.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"
#include "thread_pool_temp.h"
#include "uni_time.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

// Pacing of the power-on queries: queries ever queued, and that count when the last job ran.
std::atomic<uint32_t> s_queued{0};
// Touched only by kora_z3_power_on_query_job, so it is a plain integer, while s_queued is also
// raised by whichever thread adds a query and has to be atomic.
uint32_t s_last_seen = 0;
// Second of the last heartbeat log line. It is shared by all devices, so one device's line
// silences the others' for Z3_HB_LOG_GATE_S.
std::atomic<uint32_t> s_log_gate_s{0};

// One waiting device. Nodes come from calloc in the add and are released either by the flush or by
// lp_clear_locked. The 26 bytes of dev_id must match the row size in kora_z3_lp_push_list_ids,
// which copies the whole field.
typedef struct lp_node {
    struct lp_node *prev, *next;
    char dev_id[26];
} lp_node;

// Guards the list, the creation of the timer and the taking of s_pool.
std::mutex s_lp_mu;
lp_node *s_head = nullptr, *s_tail = nullptr;
TIMER_ID s_lp_timer = nullptr;

// Called with s_lp_mu held.
void lp_clear_locked()
{
    for (lp_node *n = s_head; n;) {
        lp_node *next = n->next;
        PR_DEBUG("del lp dev---, dev:%s", n->dev_id);
        free(n);
        n = next;
    }
    s_head = s_tail = nullptr;
}

void lp_flush_job(GW_THREAD_POOL_TEMP_HDL_S *, void *) { kora_z3_lp_push_list_flush(); }

// The list's handle of the temporary pool, taken once (flushes run one after the other on it).
GW_THREAD_POOL_TEMP_HDL_S *s_pool = nullptr;

// Runs when no new device has joined the list for Z3_LP_PUSH_DELAY_MS. It only hands the flush to
// the pool, so the publishing does not run inside the timer callback. If the handover fails the
// nodes stay listed, and the next new device arms the timer again.
void lp_timer_cb(TIMER_ID, void *)
{
    int rc = 0;
    {
        std::lock_guard<std::mutex> g(s_lp_mu);
        if (!s_pool)
            rc = gw_thread_pool_temp_get(&s_pool);
    }
    if (rc == 0)
        rc = gw_thread_pool_temp_add(s_pool, lp_flush_job, nullptr);
    if (rc != 0)
        PR_ERR("gw_thread_pool_temp_add err:%d", rc);
}

void query_job_cb(void *arg) { kora_z3_power_on_query_job((char *)arg); }

uint32_t now_s()
{
    uint32_t sec = 0, ms = 0;
    uni_get_system_time(&sec, &ms);
    return sec;
}

// The status query of one device by its record (the core's slot).
int status_query_slot(const char *dev_id)
{
    subdev_dev_if *d = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    if (!d)
        return -1;
    return kora_Z3_GetDevStatusPro_process(dev_id, d->uddd);
}

int sub_report_slot(const char *dev_id, uint8_t v) { return kora_z3_sub_report_ctr(dev_id, v); }

// Both messages take the same path; the last argument only reaches the log lines.
void online_1005(const uint8_t *p, uint32_t len) { kora_z3_dev_online_fresh_handle(p, len, 0); }
void online_1013(const uint8_t *p, uint32_t len) { kora_z3_dev_online_fresh_handle(p, len, 1); }

} // namespace

void kora_z3_app_ver_text(uint8_t v, char out[11])
{
    // Two bits, two bits and four bits: 0x52 gives "1.1.2". The longest text is "3.3.15", well
    // inside the 11 bytes.
    snprintf(out, 11, "%d.%d.%d", (v >> 6) & 3, (v >> 4) & 3, v & 15);
}

void kora_z3_dev_online_fresh_handle(const uint8_t *payload, uint32_t len, int need_sync)
{
    // The fixed offsets below reach up to byte 51, so Z3_ONLINE_MIN_LEN must never be set below
    // 52.
    if (!payload || len < Z3_ONLINE_MIN_LEN) {
        PR_ERR("Param is null.\n");
        return;
    }
    char id[17];
    kora_z3_eui_to_id(payload, id);
    // Byte 24 counts as a version only when byte 23 is 0xFF; otherwise the version steps below are
    // skipped or get a null text.
    bool has_ver = payload[23] == 0xFF;
    uint8_t ver_byte = payload[24];
    uint8_t lqi = payload[28];
    uint32_t refresh_flag;
    memcpy(&refresh_flag, payload + 48, 4);
    char ver[11] = {0};
    if (has_ver)
        kora_z3_app_ver_text(ver_byte, ver);
    z3_uplink_ops o = kora_z3_uplink_get_ops();
    // Called ahead of the admission check, so this hook also hears of devices that are refused,
    // unknown or handled as user devices.
    if (o.lc_dev_online_ver)
        o.lc_dev_online_ver(id, has_ver ? ver : nullptr);
    if (!kora_z3_join_permit_check(id, 0, 0)) {
        PR_WARN("Join permit status is FALSE or gw is initing, so don't handle.");
        return;
    }
    // User devices stop here: no link quality, version, heartbeat or status query is handled for
    // them below.
    if (kora_z3_user_dev_find(id)) {
        PR_DEBUG("user device: %s, need_sync: %d", id, need_sync);
        return;
    }
    subdev_dev_if *dev = kora_iot_get_dev_if(id);
    if (!dev)
        return;
    if (o.dev_activity)
        o.dev_activity(id);
    PR_TRACE("Online fresh lastHopLqi:%d,fNodeID:%d,needSync:%d", lqi, dev->fnode_id, need_sync);
    dev->lqi = lqi;
    uint32_t uddd = dev->uddd;
    if ((uddd & Z3_UDDD_OTA) && has_ver) {
        char nv[32] = {0};
        kora_z3_dev_version_build(uddd, ver_byte, nv, nullptr);
        // The version text is rebuilt from the type word and the version byte, and only a
        // difference from the stored text triggers the update, the hook and a new read of the
        // basic information. A failed update is logged and the other two still run.
        if (strcmp(nv, dev->sw_ver) != 0) {
            PR_DEBUG("dev:%s, old ver: %s, new ver:%s.", id, dev->sw_ver, nv);
            int rc = kora_iot_gw_subdev_update_versions(id, nv, dev->attr, dev->attr_num, 0);
            if (rc != 0)
                PR_DEBUG("dev:%s, ver update error: %d.", id, rc);
            if (o.dev_version)
                o.dev_version(id, nv);
            kora_z3_basic_info_read(id, uddd);
        }
    }
    uint32_t now = now_s();
    // The subtraction is unsigned, so a clock set back does not mute the line: now 100 against a
    // stored 105 gives 4294967291, which passes the gate.
    if (now - s_log_gate_s.load() > Z3_HB_LOG_GATE_S) {
        PR_DEBUG("Dev:%s fresh heatbeat.", id);
        s_log_gate_s = now;
    }
    int rc = kora_iot_fresh_dev_hb(id);
    if (rc != 0)
        PR_ERR("kora_iot_fresh_dev_hb err:%d", rc);
    if (Z3_UDDD_PROFILE_KIND(uddd) == 1 || refresh_flag == 1)
        kora_z3_power_on_query_add(id);
}

void kora_z3_basic_info_read(const char *dev_id, uint32_t uddd)
{
    if (!dev_id)
        return;
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    if (kora_z3_id_to_eui(dev_id, m.eui64) != 0)
        return;
    m.profile_id = 0x0104;
    if (uddd & Z3_UDDD_BATTERY)
        m.no_aps_retry = 1;
    // The 6 in the call below is the length of this array; change both together.
    const uint16_t attrs[] = {0x0004, 0x0000, 0x0001, 0x0005, 0x0007, 0xFFFE};
    kora_z3_zcl_read_attr(0x0000, 0xFF, attrs, 6, &m);
}

void kora_z3_power_on_query_add(const char *dev_id)
{
    if (!dev_id) {
        PR_ERR("Param is null");
        return;
    }
    PR_DEBUG("Dev:%s will heart.", dev_id);
    // The job runs later, so it needs its own copy of the id. Ownership passes to the queue and
    // kora_z3_power_on_query_job frees it; only a refused add frees it here.
    char *copy = strdup(dev_id);
    if (!copy) {
        PR_ERR("Param is null");
        return;
    }
    // Raised before the add, so a job that starts at once already finds its own request counted.
    s_queued++;
    int rc = heart_work_queue_add(query_job_cb, copy);
    if (rc != 0) {
        PR_ERR("heart_work_queue_add error,error:%d.", rc);
        free(copy);
    }
}

void kora_z3_power_on_query_job(char *arg)
{
    if (!arg) {
        PR_ERR("Param is null");
        return;
    }
    char id[25];
    // The id moves to the stack and the argument is freed at once, so the returns below have
    // nothing to release.
    snprintf(id, sizeof id, "%s", arg);
    free(arg);
    subdev_dev_if *dev = kora_iot_get_dev_if(id);
    if (!dev) {
        PR_ERR("do not found device dev_id:%s", id);
        return;
    }
    PR_DEBUG("Dev %s power on query status.", id);
    // The last query's hold and the pause below are one sleep of the queue's thread.
    bool folding = pal_hold_folding();
    pal_hold_fold(true);
    kora_Z3_GetDevStatusPro_process(id, dev->uddd);
    // Puts back the earlier setting instead of false, so a caller that was already folding keeps
    // doing so.
    pal_hold_fold(folding);
    uint32_t count = s_queued.load();
    uint32_t pause = Z3_QUERY_PAUSE_MS;
    // The longer pause needs more than 10 queries in total and more than 5 new ones since the last
    // job. With 20 queued and 12 seen last time, 8 are new and the burst pause applies; with 20
    // and 17 the normal one does.
    if (count > 10 && count - s_last_seen > 5) {
        PR_DEBUG("Dev 3s power on query status.");
        pause = Z3_QUERY_BURST_PAUSE_MS;
    }
    s_last_seen = count;
    kora_z3_msg_pause(pause); // the queue's next job waits for it
}

// Each new device restarts the timer, so the flush comes Z3_LP_PUSH_DELAY_MS after the last one
// joined. A device already listed returns early and does not prolong the wait.
void kora_z3_lp_push_list_add(const subdev_dev_if *dev)
{
    if (!dev)
        return;
    std::lock_guard<std::mutex> g(s_lp_mu);
    for (lp_node *n = s_head; n; n = n->next) {
        if (strcmp(n->dev_id, dev->id) == 0) {
            PR_WARN("dev_id:%s, wait push list already contains", dev->id);
            return;
        }
    }
    lp_node *n = (lp_node *)calloc(1, sizeof(lp_node));
    if (!n) {
        PR_ERR("new node Malloc fail");
        return;
    }
    if (s_lp_timer)
        pal_sw_timer_stop(s_lp_timer);
    snprintf(n->dev_id, sizeof n->dev_id, "%s", dev->id);
    n->prev = s_tail;
    if (s_tail)
        s_tail->next = n;
    else
        s_head = n;
    s_tail = n;
    PR_DEBUG("add lp dev+++, subdev_id:%s", n->dev_id);
    // Before kora_z3_online_init has created the timer this yields -1. Without a running timer
    // nothing would flush the list, so all of it is dropped, the new node included.
    int rc = s_lp_timer ? sys_start_timer(s_lp_timer, Z3_LP_PUSH_DELAY_MS, TIMER_ONCE) : -1;
    if (rc != 0) {
        lp_clear_locked();
        PR_ERR("sys_start_timer err:%d, del all dev", rc);
    }
}

void kora_z3_lp_push_list_flush(void)
{
    // The lock is held across all publishes, so adds wait until the list is empty. The publish
    // call must not lead back into this list on the same thread, because std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> g(s_lp_mu);
    for (lp_node *n = s_head; n;) {
        lp_node *next = n->next;
        // The result is only logged; the node goes either way and is not retried.
        int rc = kora_iot_subdev_cache_dp_publish(n->dev_id);
        PR_DEBUG("push dev:%s finish, ret:%d, del lp dev---", n->dev_id, rc);
        free(n);
        n = next;
    }
    s_head = s_tail = nullptr;
}

int kora_z3_lp_push_list_ids(char (*ids)[26], int max)
{
    std::lock_guard<std::mutex> g(s_lp_mu);
    int k = 0;
    for (lp_node *n = s_head; n && k < max; n = n->next)
        memcpy(ids[k++], n->dev_id, 26);
    return k;
}

int kora_z3_online_init(void)
{
    {
        std::lock_guard<std::mutex> g(s_lp_mu);
        // A repeated init keeps the existing timer. A failed creation returns before any slot or
        // message handler below is installed.
        if (!s_lp_timer) {
            int rc = pal_sw_timer_create(lp_timer_cb, nullptr, &s_lp_timer);
            if (rc != 0)
                return rc;
        }
    }
    // The table is read, changed and written back, so slots filled by other modules survive. The
    // same holds for the network services table below.
    z3_core_ext_ops e = kora_z3_core_get_ext_ops();
    e.dev_status_query = status_query_slot;
    kora_z3_core_set_ext_ops(&e);
    z3_nwk_services_ops n = kora_z3_nwk_services_get_ops();
    n.filter_link_init = filterlink_disable_init;
    n.all_dev_reread = kora_z3_all_dev_reread;
    n.sub_report_ctr = sub_report_slot;
    kora_z3_nwk_services_set_ops(&n);
    kora_z3_msg_set_handler(HOST_MSG_DEV_ONLINE, online_1005);
    kora_z3_msg_set_handler(HOST_MSG_DEV_ONLINE_POWER, online_1013);
    return 0;
}
