// Re-query manager: devices whose queried DPs have not reported, each stamped with the time of
// its last query.
#include "group_scene_query.h"

#include "dev_cntl.h"
#include "group_scene_base.h"
#include "group_scene_serve.h"
#include "gw_cntl.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "smart_frame.h"
#include "thread_pool_temp.h"
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

namespace {

#define GRP_QRY_IDLE_S 10
#define GRP_QRY_FIRST_MS 5000
#define GRP_QRY_NEXT_MS 1000

// cnt is the number of repeat queries made since the DP was last added; group_scene_query_add sets
// it back to 0.
typedef struct {
    uint8_t dpid;
    uint8_t cnt;
} grp_qry_dp_s;

// The first dp_num slots of dp are valid. Their order carries no meaning, because removal moves
// the last slot into the gap.
typedef struct grp_qry_dev_s {
    struct grp_qry_dev_s *next;
    char cid[GRP_SCE_DEV_ID_LEN + 1];
    grp_qry_dp_s dp[GRP_SCE_DP_MAX];
    uint32_t dp_num;
    uint64_t stamp_s;
} grp_qry_dev_s;

// mutex guards the device list and num. steps is read and written atomically, without the mutex.
struct {
    grp_qry_dev_s *cid_map; // newest first
    uint32_t num;
    MUTEX_HANDLE mutex;
    TIMER_ID timer_id;
    int inited;
    GW_THREAD_POOL_TEMP_HDL_S *thr_hdl;
    uint32_t steps;
} g_mgr;

uint64_t __now_s(void)
{
    uint32_t sec = 0;
    uni_get_system_time(&sec, nullptr);
    return sec;
}

void __step_job(GW_THREAD_POOL_TEMP_HDL_S *, void *)
{
    group_scene_query_step();
}

// Hands the step to the thread pool, so that its queries do not run on the timer thread.
void __delay_query_tm_cb(TIMER_ID, void *)
{
    if (g_mgr.thr_hdl)
        gw_thread_pool_temp_add(g_mgr.thr_hdl, __step_job, nullptr);
}

// Creates just the handles that are still null, so a call after a partial failure resumes where
// the last one stopped. inited is set last, once all three exist.
int __group_scene_query_init(void)
{
    if (!g_mgr.mutex) {
        int r = pal_mutex_create_init(&g_mgr.mutex);
        if (r != 0) {
            PR_ERR("call %s return %d", "kora_hal_mutex_create_init(&(g_mgr.mutex))", r);
            g_mgr.mutex = nullptr;
            return r;
        }
    }
    if (!g_mgr.timer_id) {
        int r = sys_add_timer(__delay_query_tm_cb, nullptr, &g_mgr.timer_id);
        if (r != 0) {
            PR_ERR("call %s return %d", "sys_add_timer((P_TIMER_FUNC)__delay_query_tm_cb, NULL, &(g_mgr.timer_id))", r);
            g_mgr.timer_id = nullptr;
            return r;
        }
    }
    if (!g_mgr.thr_hdl) {
        int r = gw_thread_pool_temp_get(&g_mgr.thr_hdl);
        if (r != 0) {
            PR_ERR("call %s return %d", "gw_thread_pool_temp_get(&(g_mgr.thr_hdl))", r);
            g_mgr.thr_hdl = nullptr;
            return r;
        }
    }
    g_mgr.inited = 1;
    return 0;
}

// Takes the address of the link, so the head and a middle node go the same way; afterwards that
// link names the next node. The caller holds the mutex.
void __dev_unlink(grp_qry_dev_s **pp)
{
    grp_qry_dev_s *d = *pp;
    *pp = d->next;
    g_mgr.num--;
    pal_free(d);
}

} // namespace

void group_scene_query_add(const recv_dp_query *query)
{
    if (!query || !get_gw_cntl()->cbs.dev_dp_query_cb || !query->cid)
        return;
    if (!g_mgr.inited) {
        int r = __group_scene_query_init();
        if (r != 0) {
            PR_ERR("call %s return %d", "__group_scene_query_init()", r);
            return;
        }
    }
    pal_mutex_lock(g_mgr.mutex);
    grp_qry_dev_s *d = g_mgr.cid_map;
    while (d && strcmp(d->cid, query->cid))
        d = d->next;
    if (!d) {
        d = (grp_qry_dev_s *)pal_calloc(1, sizeof(*d));
        if (!d) {
            pal_mutex_unlock(g_mgr.mutex);
            PR_ERR("map create node failed");
            return;
        }
        snprintf(d->cid, sizeof(d->cid), "%s", query->cid);
        d->next = g_mgr.cid_map;
        g_mgr.cid_map = d;
        g_mgr.num++;
    }
    // Adding a device again restarts its idle period of 10 s, also when it was already waiting for
    // a repeat.
    d->stamp_s = __now_s();
    for (uint32_t i = 0; i < query->cnt; i++) {
        uint32_t j = 0;
        while (j < d->dp_num && d->dp[j].dpid != query->dpid[i])
            j++;
        if (j == d->dp_num) {
            // A full device keeps the DPs stored so far; the rest of this query gets no repeat.
            if (d->dp_num >= GRP_SCE_DP_MAX) {
                PR_ERR("put dp node failed");
                break;
            }
            d->dp[d->dp_num++].dpid = query->dpid[i];
        }
        // Known and new DPs alike get a fresh allowance of repeats.
        d->dp[j].cnt = 0;
    }
    pal_mutex_unlock(g_mgr.mutex);
    sys_start_timer(g_mgr.timer_id, GRP_QRY_FIRST_MS, TIMER_ONCE);
}

// Serves at most one due device per call: drops the DPs that have reported, builds a request for
// the silent ones and sends it after the mutex is released.
void group_scene_query_step(void)
{
    if (!g_mgr.inited)
        return;
    recv_dp_query *req = nullptr;
    uint64_t now = __now_s();
    pal_mutex_lock(g_mgr.mutex);
    for (grp_qry_dev_s **pp = &g_mgr.cid_map; *pp;) {
        grp_qry_dev_s *d = *pp;
        if (now - d->stamp_s < GRP_QRY_IDLE_S) {
            pp = &d->next;
            continue;
        }
        // A device whose last DP went in an earlier step is unlinked here, and
        // group_scene_query_dev_num counts it until then.
        if (d->dp_num == 0) {
            __dev_unlink(pp);
            continue;
        }
        // One block holds the request, one byte per DP and then the device id, so a single free
        // releases all of it.
        req = (recv_dp_query *)pal_calloc(1, sizeof(recv_dp_query) + d->dp_num + GRP_SCE_DEV_ID_LEN + 1);
        // The device stays listed, and the timer started below brings another try.
        if (!req)
            break;
        req->cid = (char *)req->dpid + d->dp_num;
        memcpy(req->cid, d->cid, sizeof(d->cid));
        // Cut to 32 bits to match the report stamp: 5,000,000 s is 5,000,000,000 ms, which becomes
        // 705,032,704.
        uint32_t stamp_ms = (uint32_t)(d->stamp_s * 1000u);
        for (uint32_t i = 0; i < d->dp_num;) {
            DP_CNTL_S *dc = sf_get_dp_cntl(d->cid, d->dp[i].dpid);
            // Silent since the last query: the report stamp is not later (wrap-safe difference).
            if (dc && (dc->rept_time == 0 || (int32_t)(dc->rept_time - stamp_ms) <= 0)) {
                req->dpid[req->cnt++] = d->dp[i].dpid;
                // The first repeat leaves cnt at 1 and keeps the DP; the second makes it 2 and
                // drops the DP after putting it in this request.
                if (++d->dp[i].cnt > 1) {
                    // The last slot moves into this one, so i stays put and the moved DP is
                    // examined next.
                    d->dp[i] = d->dp[--d->dp_num];
                    continue;
                }
            } else {
                // The DP has reported or has no control record, so no repeat is needed.
                d->dp[i] = d->dp[--d->dp_num];
                continue;
            }
            i++;
        }
        // With nothing to ask, every slot was dropped above. The stamp stays old, so a later step
        // finds the empty device due and unlinks it.
        if (req->cnt) {
            d->stamp_s = now;
        } else {
            PR_DEBUG("get dp list failed");
            pal_free(req);
            req = nullptr;
        }
        break;
    }
    // Read under the mutex; after the unlock another thread may change num.
    uint32_t left = g_mgr.num;
    pal_mutex_unlock(g_mgr.mutex);
    // The request has its own copy of the id and DPs, so it stays valid even if the device is
    // removed meanwhile.
    if (req) {
        group_scene_base_dp_query(req);
        pal_free(req);
    }
    // The timer is one-shot, so each step starts it again while devices remain.
    if (left)
        sys_start_timer(g_mgr.timer_id, GRP_QRY_NEXT_MS, TIMER_ONCE);
    // Counted at the end, so a changed step number means a step has finished; calls before
    // initialisation are not counted.
    __atomic_add_fetch(&g_mgr.steps, 1, __ATOMIC_SEQ_CST);
}

uint32_t group_scene_query_step_num(void)
{
    return __atomic_load_n(&g_mgr.steps, __ATOMIC_SEQ_CST);
}

uint32_t group_scene_query_dev_num(void)
{
    if (!g_mgr.inited)
        return 0;
    pal_mutex_lock(g_mgr.mutex);
    uint32_t n = g_mgr.num;
    pal_mutex_unlock(g_mgr.mutex);
    return n;
}

// Empties the list and stops the timer but keeps the mutex, timer, pool handle and inited, so a
// later add works without a new initialisation.
void group_scene_query_deinit(void)
{
    if (!g_mgr.inited)
        return;
    pal_mutex_lock(g_mgr.mutex);
    while (g_mgr.cid_map)
        __dev_unlink(&g_mgr.cid_map);
    pal_mutex_unlock(g_mgr.mutex);
    if (g_mgr.timer_id)
        pal_sw_timer_stop(g_mgr.timer_id);
}
