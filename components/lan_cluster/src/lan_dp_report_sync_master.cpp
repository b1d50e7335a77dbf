// DP report sync, master side: a member that asks ({} on "LAN_SYNC_DP_RPT_REQ") gets its list
// from the check map in chunks of 16 on "LAN_SYNC_DP_RPT", sent by a sweep (at most 8 gateways a
// sweep; once a minute, and 1 s after a request, a list change or a join). Each chunk's delivery
// is counted on the pool thread "lan_dp_rpt_sy"; a failure, or a sync that outlasts
// packets x 10 + 20 s, starts the list again under a new sequence.
#include "lan_dp_report.h"
#include "lan_dp_report_priv.h"

#include "lan_cluster_base.h"
#include "lan_cluster_master_core.h"
#include "lan_dp_report_check_master.h"
#include "lan_simple_mq.h"
#include "pal_log.h"
#include "pal_system.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <string.h>

#include <atomic>
#include <mutex>

// Keeps one record per gateway and moves it through a small state machine. req_recv creates the
// record and need_sync marks it, then sweep walks the marked records and chunk_send queues their
// chunks. Each delivery result goes from result_cb to result_msg, which counts it or marks the
// record again. The records hang off s_mag and are guarded by s_mu; s_pool and s_msg_id are
// atomics for the one path that may not lock. Init has to succeed before a request has any effect
// here, and deinit clears s_mag before it frees anything.
#define SYNC_REQ_SVC "LAN_SYNC_DP_RPT_REQ"
#define SYNC_SVC "LAN_SYNC_DP_RPT"
#define SWEEP_CYCLE_MS 60000u
#define SWEEP_SOON_MS 1000u
#define SWEEP_MAX_NODES 8

namespace {

// CREATED is the zero a fresh calloc gives. NEED waits for a sweep, SYNCING waits for results,
// SYNCED has them all. STOPPED ignores need_sync until node_cb reports the gateway with state 1 or
// 3.
enum { ND_CREATED = 0, ND_NEED = 1, ND_SYNCING = 2, ND_SYNCED = 3, ND_STOPPED = 4 };

struct lan_dp_sync_node {
    lan_dp_sync_node *next;
    char gw_id[LAN_DP_REPORT_ID_LEN + 1];
    uint8_t st;
    // Entries in the whole list, not in one chunk.
    uint32_t total;
    // Chunks the list takes, set by chunk_send. It decides both when the sync is complete and how
    // long it may last.
    uint32_t packets;
    uint32_t start_time;
    // Chunks of the current sequence reported delivered; set to 0 at each start.
    uint32_t acked;
    // Tells the results of this sync from late ones of an earlier start, so it has to change
    // whenever a sync is given up or started.
    uint32_t seq;
};

// Rides with every chunk; freed with the chunk's text.
struct send_ctx {
    uint32_t seq;
    // A plain pointer into the record list. Records leave that list only in release(), and
    // result_msg checks s_mag before it follows the pointer.
    lan_dp_sync_node *node;
};

// Posted to the pool thread by the result function.
struct result_rec {
    int status;
    send_ctx ctx;
};

struct lan_dp_sync_master_mag {
    void *hdl;
    GW_THREAD_POOL_HDL_S *pool;
    GW_TM_MSG_S *tm_soon;
    GW_TM_MSG_S *tm_cycle;
    uint16_t msg_id;
    lan_dp_sync_node *nodes;
};

const GW_THREAD_POOL_REQ_S kReq = {"lan_dp_rpt_sy"};
// Guards s_mag, the records behind it and s_prev_role. It is not recursive, so a function that
// holds it must not call need_sync.
std::mutex s_mu;
lan_dp_sync_master_mag *s_mag = nullptr;
uint8_t s_prev_role = LAN_CLUSTER_ROLE_NONE;
// Read by the result function, which must not take the module mutex (lock order: sync mutex,
// check map, messaging).
std::atomic<GW_THREAD_POOL_HDL_S *> s_pool{nullptr};
std::atomic<uint16_t> s_msg_id{GW_MSG_ID_INVALID};

uint8_t role_now(void)
{
    uint8_t role = LAN_CLUSTER_ROLE_NONE;
    lan_cluster_base_master_get(&role, nullptr);
    return role;
}

uint32_t now_sec(void)
{
    // Uptime instead of the wall clock, so setting the time neither expires nor prolongs a running
    // sync.
    return (uint32_t)(uni_time_get_uptime_ms() / 1000);
}

lan_dp_sync_node *find_node(lan_dp_sync_master_mag *m, const char *id)
{
    for (lan_dp_sync_node *n = m->nodes; n; n = n->next)
        if (!strcmp(n->gw_id, id))
            return n;
    return nullptr;
}

// One chunk of a node's list, under the sync and check-map mutexes.
int chunk_send(uint32_t total, uint32_t start, uint32_t num, const char *ids, void *user)
{
    // Failures below also return 0. A chunk that was not queued gives no result, so acked stays
    // short of packets and the time-out in sweep starts the list again.
    lan_dp_sync_node *n = (lan_dp_sync_node *)user;
    lan_dp_sync_subdev_list_st st = {n->seq, total, start, num, ids};
    char *text = nullptr;
    int rc = lan_dp_sync_subdev_list_st2json(&st, &text);
    if (rc != 0) {
        PR_ERR("lan_dp_sync_subdev_list_st2json error:%d", rc);
        return 0;
    }
    send_ctx *ctx = (send_ctx *)pal_malloc(sizeof(send_ctx));
    if (!ctx) {
        PR_ERR("Malloc %d error", (int)sizeof(send_ctx));
        pal_free(text);
        return 0;
    }
    // The sequence is copied, because the record's own may have moved on by the time the result
    // arrives.
    ctx->seq = n->seq;
    ctx->node = n;
    n->total = total;
    // Rounds up without a separate remainder test: 16 entries give 15 / 16 + 1 = 1 chunk, 17 give
    // 2, 40 give 3. An empty list counts as 1, so that sync still waits for one result.
    n->packets = total == 0 ? 1 : (total - 1) / LAN_DP_SYNC_CHUNK + 1;
    PR_DEBUG("send sync subdev %s %s. %d %d %d", n->gw_id, ids, (int)total, (int)start, (int)num);
    // Once queued, text and ctx belong to the queue and chunk_free releases them; if the send
    // fails they are still owned here.
    rc = lan_simple_mq_send(s_mag->hdl, n->gw_id, text, ctx);
    if (rc != 0) {
        PR_ERR("lan_simple_mq_send error:%d", rc);
        pal_free(ctx);
        pal_free(text); // the node stays syncing until its time-out
    }
    return 0;
}

// Runs for both timers. It holds s_mu while it walks the check map and queues chunks, which fixes
// the lock order the result path has to respect.
void sweep(GW_TM_MSG_S *)
{
    if (role_now() != LAN_CLUSTER_ROLE_MASTER)
        return;
    uint32_t now = now_sec();
    std::lock_guard<std::mutex> l(s_mu);
    lan_dp_sync_master_mag *m = s_mag;
    if (!m)
        return;
    int counted = 0;
    for (lan_dp_sync_node *n = m->nodes; n; n = n->next) {
        // A list of 40 entries has 3 chunks and gets 3 * 10 + 20 = 50 s; a record whose packets is
        // still 0 gets 20 s.
        uint32_t limit = n->packets * 10 + 20;
        if (n->st == ND_SYNCING && now - n->start_time > limit) {
            PR_WARN("start sync:%s timeout,%d %d retry", n->gw_id, (int)(now - n->start_time), (int)limit);
            // Results still under way for the expired sync no longer match from here on. The start
            // below raises the sequence once more, which does no harm as results are compared for
            // equality only.
            n->seq++;
            n->st = ND_NEED;
        }
        if (n->st != ND_NEED)
            continue;
        // Records past the eighth keep ND_NEED and are taken by a later sweep.
        if (counted >= SWEEP_MAX_NODES) {
            PR_DEBUG("delay sync:%s", n->gw_id);
        } else {
            PR_DEBUG("start sync:%s", n->gw_id);
            // State, time, count and sequence are set before the walk, since chunk_send copies the
            // sequence into each chunk.
            n->st = ND_SYNCING;
            n->start_time = now;
            n->acked = 0;
            n->seq++;
            int rc = lan_dp_report_subdev_list_foreach(n->gw_id, chunk_send, n, LAN_DP_SYNC_CHUNK);
            if (rc != 0)
                PR_ERR("lan_dp_report_subdev_list_foreach %s error:%d", n->gw_id, rc);
        }
        // Delayed records are counted too, so the number logged at the end is how many needed a
        // sync, not how many started.
        counted++;
    }
    if (counted)
        PR_DEBUG("need sync num:%d", counted);
}

void start_soon(lan_dp_sync_master_mag *m)
{
    // A failed start is only logged: the record stays ND_NEED and the one-minute sweep finds it.
    int rc = gw_thread_pool_start_tm_msg(m->pool, m->tm_soon, SWEEP_SOON_MS, 0);
    if (rc != 0)
        PR_ERR("gw_thread_pool_start_tm_msg error:%d", rc);
}

// The gateway needs its list (a request, or a change in the check map).
void need_sync(const char *gw_id)
{
    uint8_t role = role_now();
    if (role != LAN_CLUSTER_ROLE_MASTER) {
        PR_DEBUG("lan st:%d", role);
        return;
    }
    if (!gw_id)
        return;
    std::lock_guard<std::mutex> l(s_mu);
    lan_dp_sync_master_mag *m = s_mag;
    lan_dp_sync_node *n = m ? find_node(m, gw_id) : nullptr;
    if (!n) {
        PR_DEBUG("%s oimt", gw_id);
        return;
    }
    PR_DEBUG("%s need sync, st:%d ", gw_id, n->st);
    if (n->st == ND_STOPPED)
        return;
    // This also interrupts a running sync. Its results are dropped by the state test until the
    // next sweep, and by the sequence test after it.
    n->st = ND_NEED;
    start_soon(m);
}

int req_recv(const char *gw_id, const char *, void *)
{
    if (!gw_id)
        return -2;
    lan_dp_report_check_master_set_sync(gw_id);
    PR_DEBUG("lan dp report sync:%s", gw_id);
    {
        // The lock covers the lookup and the insertion together, so two requests cannot add the
        // same gateway twice. It ends with this block because need_sync locks s_mu itself.
        std::lock_guard<std::mutex> l(s_mu);
        lan_dp_sync_master_mag *m = s_mag;
        if (!m)
            return 0;
        if (!find_node(m, gw_id)) {
            lan_dp_sync_node *n = (lan_dp_sync_node *)pal_calloc(1, sizeof(lan_dp_sync_node));
            if (!n) {
                PR_ERR("Malloc %d error", (int)sizeof(lan_dp_sync_node));
                return -3;
            }
            snprintf(n->gw_id, sizeof(n->gw_id), "%s", gw_id);
            // Starting from the clock instead of 0 makes a record created after a restart normally
            // begin with a sequence other than the ones used before.
            n->seq = uni_time_get_posix();
            n->next = m->nodes;
            m->nodes = n;
        }
    }
    need_sync(gw_id);
    return 0;
}

// Called by the messaging layer with its mutex held: the accounting runs on the pool thread.
void result_cb(int status, const char *, void *, void *arg)
{
    send_ctx *ctx = (send_ctx *)arg;
    GW_THREAD_POOL_HDL_S *pool = s_pool.load();
    // A chunk dropped untried (its peer removed, a full queue) leaves its node syncing until the
    // sync's time-out, which sends it again.
    if (!pool || !ctx || status == LAN_MSG_RESULT_DISCARDED)
        return;
    // Copied by value, as chunk_free releases ctx after this call, possibly before the pool thread
    // gets to the message.
    result_rec r = {status, *ctx};
    int rc = gw_thread_pool_post_msg_malloc(pool, s_msg_id.load(), &r, sizeof(r));
    if (rc != 0)
        PR_ERR("gw_thread_pool_post_msg_malloc error:%d", rc);
}

// Every chunk leaves the queue through here, after its result if any.
void chunk_free(void *data, void *arg)
{
    pal_free(data);
    pal_free(arg);
}

// Accepts a result only if its sequence is current and the record is still syncing; others change
// nothing. With 3 chunks the first two raise acked to 1 and 2, and the third makes the record
// ND_SYNCED.
void result_msg(GW_UNI_MSG_S *msg)
{
    result_rec *r = msg ? (result_rec *)msg->data : nullptr;
    {
        std::lock_guard<std::mutex> l(s_mu);
        lan_dp_sync_node *n = r ? r->ctx.node : nullptr;
        if (!n || !s_mag) {
            PR_ERR("param is NULL");
        } else if (r->ctx.seq != n->seq) {
            PR_DEBUG("sync not match :%d %d", (int)r->ctx.seq, (int)n->seq);
        } else if (n->st != ND_SYNCING) {
            PR_DEBUG("sync st :%d. omit", n->st);
        } else if (r->status != 0) {
            PR_WARN("sync %s. error. retry: %d", n->gw_id, r->status);
            n->st = ND_NEED;
            // One failed chunk voids the whole sync: the remaining results of this sequence are
            // ignored, and the next sweep sends the list from its start.
            n->seq++;
        } else if (++n->acked >= n->packets) {
            n->st = ND_SYNCED;
            PR_DEBUG("sync %s. OK", n->gw_id);
        } else {
            PR_DEBUG("sync %s. %d in %d contiue. ", n->gw_id, (int)n->acked, (int)n->packets);
        }
    }
    if (msg)
        pal_free(msg->data);
}

void role_cb(uint8_t role, const lan_cluster_node *)
{
    std::lock_guard<std::mutex> l(s_mu);
    // The records keep their state only when the role turns to master from another one; any other
    // report stops them all.
    if (s_mag && !(s_prev_role != LAN_CLUSTER_ROLE_MASTER && role == LAN_CLUSTER_ROLE_MASTER))
        for (lan_dp_sync_node *n = s_mag->nodes; n; n = n->next)
            n->st = ND_STOPPED;
    s_prev_role = role;
}

void node_cb(const char *id, int st)
{
    if (!id)
        return;
    PR_DEBUG("__lan_node_change_single_cb node %s st:%d", id, st);
    std::lock_guard<std::mutex> l(s_mu);
    lan_dp_sync_node *n = s_mag ? find_node(s_mag, id) : nullptr;
    if (!n) {
        PR_DEBUG(" node %s not found omit", id);
        return;
    }
    if (st == 1 || st == 3)
        n->st = ND_NEED;
    else if (st == 2 || st == 4)
        n->st = ND_STOPPED;
    PR_DEBUG("node %s st %d", id, n->st);
}

int init_msg(lan_dp_sync_master_mag *m)
{
    const lan_dp_svc_pair p = {SYNC_SVC, LAN_MQ_MASTER_TO_NODE, result_cb, chunk_free,
                               SYNC_REQ_SVC, LAN_MQ_NODE_TO_MASTER, req_recv};
    return lan_dp_report_add_svcs(&p, &m->hdl);
}

int init_timer(lan_dp_sync_master_mag *m)
{
    int rc = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &kReq, &m->pool);
    if (rc != 0) {
        PR_ERR("gw_thread_pool_get fail:%d", rc);
        return rc;
    }
    rc = gw_thread_pool_cr_tm_msg_hand(m->pool, sweep, nullptr, &m->tm_soon);
    if (rc == 0)
        rc = gw_thread_pool_cr_tm_msg_hand(m->pool, sweep, nullptr, &m->tm_cycle);
    if (rc != 0) {
        PR_ERR("gw_thread_pool_cr_tm_msg_hand fail:%d", rc);
        return rc;
    }
    rc = gw_thread_pool_start_tm_msg(m->pool, m->tm_cycle, SWEEP_CYCLE_MS, TIMER_CYCLE);
    if (rc != 0) {
        PR_ERR("gw_thread_pool_start_tm_msg error:%d", rc);
        return rc;
    }
    rc = gw_thread_pool_reg_msgcb(m->pool, result_msg, &m->msg_id);
    if (rc != 0) {
        PR_ERR("gw_thread_pool_reg_msgcb error:%d", rc);
        return rc;
    }
    // Stored before s_pool: result_cb tests the pool first, so once it sees a pool the message id
    // is valid too.
    s_msg_id = m->msg_id;
    s_pool = m->pool;
    return 0;
}

// Also cleans up after a failed init, so each timer may still be null. The timers go before the
// records that their sweep walks.
void release(lan_dp_sync_master_mag *m)
{
    if (m->tm_soon)
        gw_thread_pool_release_tm_msg(m->pool, m->tm_soon);
    if (m->tm_cycle)
        gw_thread_pool_release_tm_msg(m->pool, m->tm_cycle);
    while (m->nodes) {
        lan_dp_sync_node *n = m->nodes;
        m->nodes = n->next;
        pal_free(n);
    }
    pal_free(m);
}

} // namespace

int lan_dp_report_sync_master_init(void)
{
    {
        std::lock_guard<std::mutex> l(s_mu);
        if (s_mag)
            return 0;
        lan_dp_sync_master_mag *m = (lan_dp_sync_master_mag *)pal_calloc(1, sizeof(lan_dp_sync_master_mag));
        if (!m) {
            PR_ERR("Malloc %d error", (int)sizeof(lan_dp_sync_master_mag));
            return -3;
        }
        int rc = lan_dp_report_start(m, init_msg, init_timer);
        if (rc != 0) {
            release(m);
            return rc;
        }
        // Published only after the start succeeded, so the callbacks never find a half-built
        // object.
        s_mag = m;
        s_prev_role = role_now();
    }
    // need_sync, role_cb and node_cb lock s_mu, so they are registered after the block above has
    // released it.
    lan_dp_report_check_master_change_cb_set(need_sync);
    lan_cluster_base_reg_state_cb(role_cb);
    lan_cluster_node_info_reg_node_cb(node_cb);
    return 0;
}

void lan_dp_report_sync_master_deinit(void)
{
    lan_dp_sync_master_mag *m;
    {
        std::lock_guard<std::mutex> l(s_mu);
        m = s_mag;
        // From here sweep, need_sync and the other callbacks find no object and return, which lets
        // the release below run without the lock.
        s_mag = nullptr;
        s_prev_role = LAN_CLUSTER_ROLE_NONE;
        s_pool = nullptr;
    }
    if (m) {
        gw_thread_pool_unreg_msgcb(m->pool, m->msg_id);
        release(m);
    }
}
