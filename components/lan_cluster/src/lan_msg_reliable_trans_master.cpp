// Reliable LAN messaging: the peer table with one queue per peer, the sender thread, the answer
// handling and the silence check.
//
// A pending bit per slot says that the slot's peer has a message ready to go now; a clear bit
// with a non-empty queue means that the head is in flight. The bit is set when a queue gets its
// first message and by every answer (or failed send) that leaves messages queued; the sender
// clears it when the head goes out.
//
// Messages for a gateway that is not a peer yet (lan_msg_reli_send_or_wait) wait in a held queue
// of their own, outside the slot table, under the hold's bounds; the peer's add takes that queue
// over, still held, and the queue is forgotten once its last message is dropped.
//
// A peer whose hold was released by a failed key exchange, with none ended well since its add or
// rejoin, may not take this gateway's calls yet (a member just started that does not follow this
// master): a message whose last try fails then goes back to the hold instead of being given up,
// and goes again when the next exchange ends; its wait counts from its queueing.
#include "lan_msg_reliable_trans_priv.h"

#include "lan_dev_module_base.h"
#include "lan_msg_seqno.h"
#include "lan_rpc.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#define RELI_SEM_MAX 10
#define RELI_BATCH_MS 100 // lets a burst of sends be served, and merged, in one round
#define RELI_RETRY_KICK_MS 1000
#define RELI_SILENCE_BASE_S 4500
#define RELI_SILENCE_RAND_S 1200

namespace {

// One queued message, or up to LAN_MSG_MERGE_MAX of one type merged into one: each part keeps its
// own data and arg, and every path that ends the node reports each part once (result, then free).
struct send_node {
    send_node *next;
    void *data; // what a try sends: the only part's data, or the merged text
    lan_msg_reli_type *type;
    void *part_data[LAN_MSG_MERGE_MAX];
    void *part_arg[LAN_MSG_MERGE_MAX];
    uint8_t parts;
    uint8_t tries;        // in this round of max_tries
    uint8_t tries_before; // in the rounds before it went back to the hold
    uint8_t merged;       // data came from a merge function: a plain heap block
    uint8_t back;         // back in the hold after its tries failed: its wait counts from its queueing
    uint32_t queued_s;    // when it was queued
};

// What the ends of the key exchanges with a peer since its add or rejoin left.
enum peer_keying : uint8_t {
    KEYING_NONE = 0,  // no exchange ended (or its hold was never released by one)
    KEYING_FAILED,    // released by failed exchanges only: both ends on the local key
    KEYING_WELL,      // an exchange ended well
};

struct peer {
    send_node *head; // oldest first
    send_node *tail;
    char id[LAN_MSG_PEER_ID_LEN + 1];
    uint32_t *send_seq;
    uint32_t *recv_seq;
    uint16_t num;
    uint16_t failed;
    uint32_t ordinal;
    uint32_t last_com;
    uint8_t mute_reported; // a message given up since the last answer was reported to the hooks
    send_node *flight;     // the head while its answer (or time-out) has not come
    uint8_t held;          // nothing goes out until the peer is keyed (lan_msg_peer_node_hold)
    uint32_t held_s;       // when the hold began
    uint8_t keying;        // peer_keying
};

// Handed to the LAN RPC with every message put in flight.
struct answer_ctx {
    uint16_t slot;
    uint32_t ordinal;
    uint32_t seq;
    char method[48]; // the request's method, for the warning should the message be given up
};

struct reli_mag {
    lan_msg_reli_cfg cfg;
    peer **slots;
    uint8_t *bitmap;
    uint16_t slot_num;
    uint16_t peer_num;
    SEM_HANDLE sem;
    SEM_HANDLE done;
    THREAD_HANDLE thread;
    std::atomic<int> run{0};
    GW_THREAD_POOL_HDL_S *pool;
    GW_TM_MSG_S *tm_silence;
    GW_TM_MSG_S *tm_retry;
    GW_TM_MSG_S *tm_hold;
    std::vector<peer *> waiting; // gateways that are not peers yet, each with its held queue
};

std::mutex s_mu; // the module mutex: table, bitmap, queues, counters
reli_mag *s_mag = nullptr;
// Tests: where the calls go instead of the LAN RPC; while set, the rounds are the caller's.
std::atomic<LAN_MSG_CALL_FN> s_call_fn{nullptr};
uint32_t s_ordinal = 0;
LAN_MSG_COM_ERR_CB s_err_cb[2] = {nullptr, nullptr};

uint32_t now_sec(void)
{
    return (uint32_t)(uni_time_get_uptime_ms() / 1000);
}

uint32_t bitmap_bytes(uint16_t slots)
{
    return (uint32_t)(slots - 1) / 8 + 1;
}

void bit_set(reli_mag *m, uint16_t slot)
{
    m->bitmap[slot / 8] |= (uint8_t)(1u << (slot % 8));
}

void bit_clear(reli_mag *m, uint16_t slot)
{
    m->bitmap[slot / 8] &= (uint8_t)~(1u << (slot % 8));
}

void post_sem(reli_mag *m)
{
    int rc = kora_hal_semaphore_post(m->sem);
    if (rc != 0)
        PR_ERR("kora_hal_semaphore_post Fails %d", rc); // a full count wakes the sender anyway
}

int find_slot(reli_mag *m, const char *id)
{
    for (uint16_t i = 0; i < m->slot_num; i++)
        if (m->slots[i] && !strcmp(m->slots[i]->id, id))
            return i;
    return -1;
}

// The sender serves the peer's queue at its next round (mutex held).
void serve_soon(reli_mag *m, const peer *p)
{
    bit_set(m, (uint16_t)find_slot(m, p->id));
    post_sem(m);
}

// Ends every part of the node: its result, then its release (mutex held).
void end_parts(const char *peer_id, send_node *n, int status)
{
    const lan_msg_type_desc *d = n->type ? &n->type->desc : nullptr;
    for (uint8_t i = 0; i < n->parts; i++)
        if (d && d->result)
            d->result(status, peer_id, n->part_data[i], n->part_arg[i]);
    for (uint8_t i = 0; i < n->parts; i++) {
        if (d && d->free_cb)
            d->free_cb(n->part_data[i], n->part_arg[i]);
        else
            pal_free(n->part_data[i]);
    }
    if (n->merged)
        pal_free(n->data);
}

// Unlinks the node after prev (the head for null) from the queue: the node, or null.
send_node *unlink_after(peer *p, send_node *prev)
{
    send_node *n = prev ? prev->next : p->head;
    if (!n)
        return nullptr;
    if (prev)
        prev->next = n->next;
    else
        p->head = n->next;
    if (p->tail == n)
        p->tail = prev;
    if (p->flight == n)
        p->flight = nullptr;
    p->num--;
    return n;
}

// Unlinks the node after prev (the head for null) and ends it with status.
void drop_after(peer *p, send_node *prev, int status)
{
    send_node *n = unlink_after(p, prev);
    if (!n)
        return;
    end_parts(p->id, n, status);
    pal_free(n);
}

void drop_head(peer *p, int status)
{
    drop_after(p, nullptr, status);
}

// Drops the count newest messages.
void drop_newest(peer *p, uint16_t count)
{
    if (count >= p->num) {
        while (p->head)
            drop_head(p, LAN_MSG_RESULT_DISCARDED);
        return;
    }
    send_node *keep = p->head;
    for (uint16_t i = 1; i < p->num - count; i++)
        keep = keep->next;
    while (keep->next)
        drop_after(p, keep, LAN_MSG_RESULT_DISCARDED);
}

void free_peer(peer *p)
{
    if (p->num)
        PR_WARN("peer [%s] removed: %d msg to it dropped", p->id, (int)p->num);
    while (p->head)
        drop_head(p, LAN_MSG_RESULT_DISCARDED);
    pal_free(p);
}

// The oldest queued message of a held peer that is not in flight, with the one before it in *prev
// (null for the head); null with none.
send_node *oldest_held(peer *p, send_node **prev)
{
    send_node *before = nullptr;
    for (send_node *n = p->head; n; before = n, n = n->next) {
        if (n != p->flight) {
            *prev = before;
            return n;
        }
    }
    return nullptr;
}

// When a held message's wait began: its queueing, or the hold when that came later (a message
// back in the hold keeps its queueing).
uint32_t held_since(const peer *p, const send_node *n)
{
    return n->back || n->queued_s > p->held_s ? n->queued_s : p->held_s;
}

// The tries of a message over all its rounds, as the try-failed function counts them.
uint8_t tries_total(const send_node *n)
{
    unsigned t = (unsigned)n->tries_before + n->tries;
    return (uint8_t)(t > 0xFF ? 0xFF : t);
}

// Drops the held message after prev, failed visibly: a warning naming the peer and the message's
// method, and the given-up result to its sender (mutex held).
void drop_held(peer *p, send_node *prev, const char *why)
{
    send_node *n = prev ? prev->next : p->head;
    std::string method = "?";
    jrpc_msg req;
    memset(&req, 0, sizeof(req));
    const char *mt = nullptr;
    if (lan_msg_reli_type_check(n->type) == 0 && n->type->desc.to_jrpc &&
        n->type->desc.to_jrpc(n->data, p->send_seq ? *p->send_seq : 0, n->type->desc.to_jrpc_user, &req) == 0 &&
        jrpc_read_method(&req, &mt) == 0 && mt)
        method = mt;
    jrpc_free(&req);
    PR_WARN("msg %s to id [%s] dropped, %s: held %u s, the node not keyed", method.c_str(), p->id, why,
            (unsigned)(now_sec() - held_since(p, n)));
    // A head may have gone out before the hold under this sequence: the next takes a new one (the
    // node takes any greater sequence). A gateway that is not a peer yet was sent nothing.
    if (!prev && p->send_seq)
        (*p->send_seq)++;
    drop_after(p, prev, LAN_MSG_RESULT_GIVEN_UP);
}

int find_waiting(const reli_mag *m, const char *id)
{
    for (size_t i = 0; i < m->waiting.size(); i++)
        if (!strcmp(m->waiting[i]->id, id))
            return (int)i;
    return -1;
}

// Drops every message waiting for gateways that are not peers yet, each failed visibly, and
// forgets those gateways (mutex held).
void drop_waiting_locked(reli_mag *m, const char *why)
{
    for (peer *w : m->waiting) {
        while (w->head)
            drop_held(w, nullptr, why);
        pal_free(w);
    }
    m->waiting.clear();
}

void start_tm(reli_mag *m, GW_TM_MSG_S *tm, uint32_t ms)
{
    int rc = gw_thread_pool_start_tm_msg(m->pool, tm, ms, 0);
    if (rc != 0)
        PR_ERR("gw_thread_pool_start_tm_msg error:%d", rc);
}

// Merges the head with up to two following messages of its type into one, before its first try.
void try_merge(peer *p)
{
    send_node *h = p->head;
    if (!h->type->desc.merge || p->num < 2 || h->tries || h->merged)
        return;
    lan_msg_merge_rec rec;
    memset(&rec, 0, sizeof(rec));
    for (send_node *n = h; n && rec.cnt < LAN_MSG_MERGE_MAX && n->type == h->type && n->parts == 1 && !n->merged;
         n = n->next) {
        rec.data[rec.cnt] = n->data;
        rec.arg[rec.cnt++] = n->part_arg[0];
    }
    if (rec.cnt < 2) {
        PR_DEBUG("not merge.");
        return;
    }
    h->type->desc.merge(&rec, h->type->desc.merge_user);
    if (!rec.merged) {
        PR_DEBUG("merge fail.");
        return;
    }
    // The head carries the followers' parts from here: they end with it, each reported once.
    h->data = rec.merged;
    h->merged = 1;
    for (uint8_t i = 1; i < rec.cnt; i++) {
        send_node *n = unlink_after(p, h);
        h->part_data[h->parts] = n->part_data[0];
        h->part_arg[h->parts++] = n->part_arg[0];
        pal_free(n);
    }
    PR_DEBUG("merge msg cnt:%d.", rec.cnt);
}

void send_async_cb(jrpc_msg *answer, void *user);

// Arms the hold check for the soonest end of a held message's wait (mutex held).
void arm_hold_check(reli_mag *m)
{
    uint32_t now = now_sec();
    uint32_t soonest = 0;
    bool any = false;
    auto soonest_of = [&](peer *p) {
        send_node *prev = nullptr;
        send_node *n = p && p->held ? oldest_held(p, &prev) : nullptr;
        if (!n)
            return;
        uint32_t age = now - held_since(p, n);
        uint32_t left = age >= LAN_MSG_HOLD_S ? 0 : LAN_MSG_HOLD_S - age;
        if (!any || left < soonest)
            soonest = left;
        any = true;
    };
    for (uint16_t i = 0; i < m->slot_num; i++)
        soonest_of(m->slots[i]);
    for (peer *w : m->waiting)
        soonest_of(w);
    if (any)
        start_tm(m, m->tm_hold, soonest ? soonest * 1000u : 1u);
}

// The head's last try failed. While the peer's hold has been released by failed exchanges only
// since its add or rejoin, the head goes back to the hold, for another round of tries when the
// next exchange ends, and 1 is returned; else 0: the caller gives it up (mutex held).
int hold_again(reli_mag *m, peer *p, const char *method, uint32_t seq)
{
    send_node *h = p->head;
    if (!h || p->keying != KEYING_FAILED)
        return 0;
    PR_WARN("msg to id [%s] method %s seq %u held again: no key exchange with the node has ended well", p->id,
            method, (unsigned)seq);
    h->tries_before = tries_total(h);
    h->tries = 0;
    h->back = 1;
    if (!p->held) {
        p->held = 1;
        p->held_s = now_sec();
    }
    p->failed = 0; // the hold's bounds keep its queue from here
    arm_hold_check(m);
    return 1;
}

// Held messages whose wait reached its bound are dropped, visibly.
void hold_check(GW_TM_MSG_S *)
{
    std::lock_guard<std::mutex> l(s_mu);
    reli_mag *m = s_mag;
    if (!m)
        return;
    uint32_t now = now_sec();
    auto expire = [now](peer *p) {
        send_node *prev = nullptr;
        for (send_node *n; p && p->held && (n = oldest_held(p, &prev));) {
            if (now - held_since(p, n) < LAN_MSG_HOLD_S)
                break;
            drop_held(p, prev, "its wait ran out");
        }
    };
    for (uint16_t i = 0; i < m->slot_num; i++)
        expire(m->slots[i]);
    for (auto it = m->waiting.begin(); it != m->waiting.end();) {
        expire(*it);
        if ((*it)->head) {
            ++it;
            continue;
        }
        PR_NOTICE("id [%s] did not become a peer: its wait is over", (*it)->id);
        pal_free(*it);
        it = m->waiting.erase(it);
    }
    arm_hold_check(m);
}

// Sends the head of one slot's queue; 1 when the slot needs another round at once.
int serve_slot(reli_mag *m, uint16_t pos)
{
    PR_DEBUG("handle pos:%d.", pos);
    peer *p = m->slots[pos];
    if (!p) {
        PR_DEBUG("handle pos:%d. is NULL", pos);
        bit_clear(m, pos);
        return 0;
    }
    if (!p->head) {
        PR_DEBUG("handle pos:%d. id:%s, list is empty", pos, p->id);
        bit_clear(m, pos);
        return 0;
    }
    if (p->held) {
        // Kept until the peer is keyed; the hold's bounds are kept by the hold check.
        PR_DEBUG("handle pos:%d. id:%s held until keyed, %d msg", pos, p->id, (int)p->num);
        bit_clear(m, pos);
        return 0;
    }
    try_merge(p);
    send_node *n = p->head;
    uint32_t seq = *p->send_seq;
    int rc = lan_msg_reli_type_check(n->type);
    if (rc != 0 || !n->type->desc.to_jrpc) {
        PR_ERR("type:%d ret:%d or func_msg2Json is null.", (int)(n->type != nullptr), rc);
        drop_head(p, LAN_MSG_RESULT_DISCARDED);
        return p->head ? 1 : 0;
    }
    jrpc_msg req;
    memset(&req, 0, sizeof(req));
    rc = n->type->desc.to_jrpc(n->data, seq, n->type->desc.to_jrpc_user, &req);
    answer_ctx *ctx = rc == 0 ? (answer_ctx *)pal_malloc(sizeof(answer_ctx)) : nullptr;
    if (!ctx) {
        if (rc == 0)
            PR_ERR("malloc %d error", (int)sizeof(answer_ctx));
        jrpc_free(&req);
        drop_head(p, LAN_MSG_RESULT_DISCARDED);
        return p->head ? 1 : 0;
    }
    ctx->slot = pos;
    ctx->ordinal = p->ordinal;
    ctx->seq = seq;
    const char *mt = nullptr;
    snprintf(ctx->method, sizeof(ctx->method), "%s", jrpc_read_method(&req, &mt) == 0 && mt ? mt : "?");
    uint16_t timeout = n->tries ? n->tries : 1;
    LAN_MSG_CALL_FN call = s_call_fn.load();
    if (!call)
        call = lan_rpc_call_async;
    rc = call(p->id, &req, send_async_cb, ctx, timeout);
    jrpc_free(&req);
    n->tries++;
    if (rc == 0) {
        p->flight = n;
        bit_clear(m, pos);
        return 0;
    }
    // Not sent (no master known, no key yet): kept for a later try, given up after the last.
    if (n->tries >= m->cfg.max_tries && !hold_again(m, p, ctx->method, seq)) {
        PR_WARN("discard msg to id [%s] method %s seq %u", p->id, ctx->method, (unsigned)seq);
        (*p->send_seq)++;
        drop_head(p, LAN_MSG_RESULT_GIVEN_UP);
    }
    if (p->held) {
        bit_clear(m, pos);
    } else if (p->head) {
        bit_set(m, pos);
        PR_DEBUG("lan_rpc_call_async. id[%s] error:%d. retry", p->id, rc);
    } else {
        bit_clear(m, pos);
    }
    pal_free(ctx);
    start_tm(m, m->tm_retry, RELI_RETRY_KICK_MS);
    return 0;
}

void serve_all(reli_mag *m)
{
    int again = 0;
    uint32_t bytes = bitmap_bytes(m->slot_num);
    for (uint32_t b = 0; b < bytes; b++) {
        if (!m->bitmap[b])
            continue;
        for (uint16_t i = 0; i < 8; i++) {
            uint16_t pos = (uint16_t)(b * 8 + i);
            if (pos >= m->slot_num)
                break;
            if (m->bitmap[b] & (1u << i))
                again |= serve_slot(m, pos);
        }
    }
    if (again)
        post_sem(m);
}

void sender_task(void *arg)
{
    reli_mag *m = (reli_mag *)arg;
    while (m->run.load()) {
        kora_hal_semaphore_wait(m->sem, PAL_SEM_WAIT_FOREVER);
        if (!m->run.load())
            break;
        pal_system_sleep(RELI_BATCH_MS);
        std::lock_guard<std::mutex> l(s_mu);
        if (!s_call_fn.load())
            serve_all(m);
    }
    kora_hal_semaphore_post(m->done);
}

// The answer (or its absence) for the message in flight, the mutex held; *mute_id gets the peer's id
// when a message given up shows it has stopped answering.
void answer_locked(const answer_ctx *ctx, jrpc_msg *answer, std::string *mute_id)
{
    reli_mag *m = s_mag;
    peer *p = m && ctx->slot < m->slot_num ? m->slots[ctx->slot] : nullptr;
    if (!m) {
        // stopped meanwhile
    } else if (!p) {
        PR_DEBUG("__send_async_cb pos：%d is alread del", ctx->slot);
    } else if (p->ordinal != ctx->ordinal) {
        PR_DEBUG("__send_async_cb peer id not match %d %d", (int)p->ordinal, (int)ctx->ordinal);
    } else if (*p->send_seq > ctx->seq) {
        PR_DEBUG("__send_async_cb send_seq not match %d %d", (int)*p->send_seq, (int)ctx->seq);
    } else if (!p->head) {
        PR_DEBUG("__send_async_cb list pos:%d is empty", ctx->slot);
    } else {
        send_node *h = p->head;
        p->flight = nullptr;
        if (answer) {
            PR_DEBUG("__send_async_cb. id[%s] seq:%d OK", p->id, (int)ctx->seq);
            (*p->send_seq)++;
            drop_head(p, 0);
            p->failed = 0;
            p->last_com = now_sec();
            p->mute_reported = 0;
        } else {
            uint8_t tries = h->tries;
            if (h->type->desc.try_failed)
                h->type->desc.try_failed(tries_total(h), p->id, h->data);
            bool last = tries >= m->cfg.max_tries;
            bool again = last && hold_again(m, p, ctx->method, ctx->seq);
            if (last && !again) {
                PR_WARN("discard msg to id [%s] method %s seq %u", p->id, ctx->method, (unsigned)ctx->seq);
                (*p->send_seq)++;
                drop_head(p, LAN_MSG_RESULT_GIVEN_UP);
            }
            // The peer has stopped answering (under the key this gateway holds for it): the hooks
            // hear it once, at once, not only at the silence check an hour on.
            if (last && !p->mute_reported) {
                p->mute_reported = 1;
                *mute_id = p->id;
            }
            if (!again)
                p->failed++;
            if (p->failed > m->cfg.retry_limit && tries > 1) {
                PR_WARN("retry cnt:%d, try to discard some msg to id [%s]", p->failed, p->id);
                for (uint16_t i = 0; i < m->cfg.drop_oldest && p->head; i++)
                    drop_head(p, LAN_MSG_RESULT_DISCARDED);
                p->failed = (uint16_t)(p->failed - 2);
                (*p->send_seq)++;
            }
            PR_DEBUG("__send_async_cb retry id:%s seq:%d", p->id, (int)*p->send_seq);
        }
        if (p->head && !p->held) {
            bit_set(m, ctx->slot);
            PR_DEBUG("__send_async_cb. kora_hal_semaphore_post. id[%s]", p->id);
            post_sem(m);
        }
    }
}

void send_async_cb(jrpc_msg *answer, void *user)
{
    answer_ctx *ctx = (answer_ctx *)user;
    if (!ctx) {
        PR_ERR("__send_async_cb param is NULL, sth error in rpc");
        return;
    }
    std::string mute_id;
    LAN_MSG_COM_ERR_CB cbs[2];
    {
        std::lock_guard<std::mutex> l(s_mu);
        answer_locked(ctx, answer, &mute_id);
        cbs[0] = s_err_cb[0];
        cbs[1] = s_err_cb[1];
    }
    pal_free(ctx);
    if (mute_id.empty())
        return;
    PR_WARN("node %s stopped answering", mute_id.c_str());
    for (LAN_MSG_COM_ERR_CB cb : cbs)
        if (cb)
            cb(mute_id.c_str(), -1);
}

void silence_check(GW_TM_MSG_S *)
{
    std::vector<std::string> quiet;
    LAN_MSG_COM_ERR_CB cbs[2];
    {
        std::lock_guard<std::mutex> l(s_mu);
        reli_mag *m = s_mag;
        if (!m)
            return;
        start_tm(m, m->tm_silence, (kora_hal_random_range(RELI_SILENCE_RAND_S) + RELI_SILENCE_BASE_S) * 1000u);
        if (!m->peer_num)
            return;
        uint32_t now = now_sec();
        // Every slot: removals leave holes, so the first peer_num slots need not hold them all.
        for (uint16_t i = 0; i < m->slot_num; i++) {
            peer *p = m->slots[i];
            if (!p || now - p->last_com <= LAN_MSG_COM_TIMEOUT_S)
                continue;
            PR_WARN("node %s com timeout. now %lu last_com_time %lu", p->id, (unsigned long)now,
                    (unsigned long)p->last_com);
            quiet.push_back(p->id);
        }
        cbs[0] = s_err_cb[0];
        cbs[1] = s_err_cb[1];
    }
    for (const std::string &id : quiet)
        for (LAN_MSG_COM_ERR_CB cb : cbs)
            if (cb)
                cb(id.c_str(), -1);
    std::lock_guard<std::mutex> l(s_mu);
    if (s_mag)
        post_sem(s_mag);
}

void retry_kick(GW_TM_MSG_S *)
{
    std::lock_guard<std::mutex> l(s_mu);
    reli_mag *m = s_mag;
    if (!m)
        return;
    if (!m->peer_num) {
        PR_WARN("send retry but no peer");
        return;
    }
    PR_DEBUG("try post sem to retry");
    post_sem(m);
}

int space_expand(reli_mag *m)
{
    uint32_t n = (uint32_t)m->slot_num * 2;
    if (n > 0xFFFF)
        return -3;
    peer **slots = (peer **)pal_calloc(n, sizeof(peer *));
    uint8_t *bits = (uint8_t *)pal_calloc(bitmap_bytes((uint16_t)n), 1);
    if (!slots || !bits) {
        pal_free(slots);
        pal_free(bits);
        return -3;
    }
    memcpy(slots, m->slots, m->slot_num * sizeof(peer *));
    memcpy(bits, m->bitmap, bitmap_bytes(m->slot_num));
    pal_free(m->slots);
    pal_free(m->bitmap);
    m->slots = slots;
    m->bitmap = bits;
    m->slot_num = (uint16_t)n;
    PR_DEBUG("__space_expand %d", (int)n);
    return 0;
}

void release_mag(reli_mag *m)
{
    if (m->tm_silence)
        gw_thread_pool_release_tm_msg(m->pool, m->tm_silence);
    if (m->tm_retry)
        gw_thread_pool_release_tm_msg(m->pool, m->tm_retry);
    if (m->tm_hold)
        gw_thread_pool_release_tm_msg(m->pool, m->tm_hold);
    for (uint16_t i = 0; m->slots && i < m->slot_num; i++)
        if (m->slots[i])
            free_peer(m->slots[i]);
    for (peer *w : m->waiting)
        free_peer(w);
    pal_free(m->slots);
    pal_free(m->bitmap);
    if (m->sem)
        pal_semaphore_release(m->sem);
    if (m->done)
        pal_semaphore_release(m->done);
    delete m;
}

int create_mag(const lan_msg_reli_cfg *cfg, reli_mag **out)
{
    reli_mag *m = new (std::nothrow) reli_mag();
    if (!m) {
        PR_ERR("malloc %d error", (int)sizeof(reli_mag));
        return -3;
    }
    m->cfg = *cfg;
    m->slot_num = cfg->max_peers ? cfg->max_peers : 1;
    m->slots = (peer **)pal_calloc(m->slot_num, sizeof(peer *));
    m->bitmap = (uint8_t *)pal_calloc(bitmap_bytes(m->slot_num), 1);
    if (!m->slots || !m->bitmap) {
        PR_ERR("malloc %d error", (int)(m->slot_num * sizeof(peer *)));
        release_mag(m);
        return -3;
    }
    int rc = kora_hal_semaphore_create_init(&m->sem, 0, RELI_SEM_MAX);
    if (rc == 0)
        rc = kora_hal_semaphore_create_init(&m->done, 0, 1);
    if (rc != 0) {
        PR_ERR("kora_hal_semaphore_create_init error:%d", rc);
        release_mag(m);
        return rc;
    }
    rc = lan_msg_reli_trans_type_init();
    if (rc != 0) {
        PR_ERR("lan_msg_reli_trans_type_init error:%d", rc);
        release_mag(m);
        return rc;
    }
    rc = lan_dev_module_base_init();
    m->pool = lan_dev_module_get_thread();
    if (rc == 0)
        rc = gw_thread_pool_cr_tm_msg_hand(m->pool, silence_check, nullptr, &m->tm_silence);
    if (rc == 0)
        rc = gw_thread_pool_cr_tm_msg_hand(m->pool, retry_kick, nullptr, &m->tm_retry);
    if (rc == 0)
        rc = gw_thread_pool_cr_tm_msg_hand(m->pool, hold_check, nullptr, &m->tm_hold);
    if (rc != 0) {
        PR_ERR("gw_thread_pool_cr_tm_msg_hand error:%d", rc);
        release_mag(m);
        return rc;
    }
    *out = m;
    return 0;
}

} // namespace

int lan_msg_reli_trans_init(const lan_msg_reli_cfg *cfg)
{
    if (!cfg)
        return -2;
    std::lock_guard<std::mutex> l(s_mu);
    if (s_mag) {
        PR_WARN("alread inited");
        return 0;
    }
    reli_mag *m = nullptr;
    int rc = create_mag(cfg, &m);
    if (rc != 0)
        return rc;
    m->run = 1;
    THREAD_CFG_T tc = {4096, 4, "lan_msg_send"};
    rc = pal_thread_create_and_start(&m->thread, nullptr, nullptr, sender_task, m, &tc);
    if (rc != 0) {
        PR_ERR("CreateAndStart error:%d", rc);
        release_mag(m);
        return rc;
    }
    s_mag = m;
    start_tm(m, m->tm_silence, (kora_hal_random_range(RELI_SILENCE_RAND_S) + RELI_SILENCE_BASE_S) * 1000u);
    return 0;
}

void lan_msg_reli_trans_deinit(void)
{
    reli_mag *m;
    {
        std::lock_guard<std::mutex> l(s_mu);
        m = s_mag;
        if (!m)
            return;
        s_mag = nullptr;
        m->run = 0;
        kora_hal_semaphore_post(m->sem);
    }
    kora_hal_semaphore_wait(m->done, PAL_SEM_WAIT_FOREVER);
    pal_thread_delete(m->thread);
    gw_thread_pool_stop_tm_msg(m->pool, m->tm_silence);
    gw_thread_pool_stop_tm_msg(m->pool, m->tm_retry);
    gw_thread_pool_stop_tm_msg(m->pool, m->tm_hold);
    // Outside the mutex: releasing a timer message waits for a callback in flight, which takes it.
    release_mag(m);
    {
        std::lock_guard<std::mutex> l(s_mu);
        s_err_cb[0] = s_err_cb[1] = nullptr;
    }
    lan_msg_seqno_reset();
}

namespace {

// The checks of both sends: 0, or -2 logged.
int send_args_ok(lan_msg_reli_type *type, const char *peer_id, const void *data)
{
    if (!peer_id || !peer_id[0] || !data) {
        PR_ERR("param is NULL");
        return -2;
    }
    if (lan_msg_reli_type_check(type) != 0) {
        PR_ERR("type:%d is invalid", (int)(type != nullptr));
        return -2;
    }
    return 0;
}

send_node *new_send_node(lan_msg_reli_type *type, void *data, void *arg)
{
    send_node *n = (send_node *)pal_calloc(1, sizeof(send_node));
    if (!n)
        return nullptr;
    n->data = data;
    n->type = type;
    n->part_data[0] = data;
    n->part_arg[0] = arg;
    n->parts = 1;
    n->queued_s = now_sec();
    return n;
}

void append(peer *p, send_node *n)
{
    if (p->tail)
        p->tail->next = n;
    else
        p->head = n;
    p->tail = n;
    p->num++;
}

// A held queue full of waiting messages loses its oldest one, visibly (mutex held).
void make_room_held(peer *p)
{
    if (p->held && p->num - (p->flight ? 1 : 0) >= LAN_MSG_HOLD_MAX) {
        send_node *prev = nullptr;
        if (oldest_held(p, &prev))
            drop_held(p, prev, "too many held");
    }
}

// Queues data for the peer in slot pos (mutex held): 0, or -3 when it cannot be queued.
int queue_locked(reli_mag *m, uint16_t pos, lan_msg_reli_type *type, void *data, void *arg)
{
    peer *p = m->slots[pos];
    make_room_held(p);
    if (p->num >= m->cfg.queue_limit) {
        PR_ERR("msg to peer %s num %d. start fast discard msg ", p->id, p->num);
        drop_newest(p, (uint16_t)(m->cfg.queue_limit / 2));
    } else if (p->num >= m->cfg.queue_limit / 2) {
        PR_WARN("msg to peer %s LAN MSG num %d", p->id, p->num);
    }
    send_node *n = new_send_node(type, data, arg);
    if (!n) {
        PR_ERR("id %s _lan_msg_new_send_node error", p->id);
        return -3;
    }
    append(p, n);
    if (p->held) {
        PR_INFO("msg to id [%s] held until the node is keyed, %d held", p->id, (int)p->num);
        arm_hold_check(m);
    } else if (p->num == 1) {
        bit_set(m, pos);
        PR_DEBUG("lan_msg_reli_send. kora_hal_semaphore_post. id[%s]", p->id);
        post_sem(m);
    }
    return 0;
}

} // namespace

int lan_msg_reli_send(lan_msg_reli_type *type, const char *peer_id, void *data, void *arg)
{
    int rc = send_args_ok(type, peer_id, data);
    if (rc != 0)
        return rc;
    std::lock_guard<std::mutex> l(s_mu);
    reli_mag *m = s_mag;
    int pos = m ? find_slot(m, peer_id) : -1;
    if (pos < 0) {
        PR_ERR("id %s not exist", peer_id);
        return -1;
    }
    return queue_locked(m, (uint16_t)pos, type, data, arg);
}

int lan_msg_reli_send_or_wait(lan_msg_reli_type *type, const char *peer_id, void *data, void *arg)
{
    int rc = send_args_ok(type, peer_id, data);
    if (rc != 0)
        return rc;
    if (strlen(peer_id) > LAN_MSG_PEER_ID_LEN) {
        PR_ERR("id %s is too long", peer_id);
        return -2;
    }
    std::lock_guard<std::mutex> l(s_mu);
    reli_mag *m = s_mag;
    if (!m) {
        PR_ERR("id %s not exist", peer_id);
        return -1;
    }
    int pos = find_slot(m, peer_id);
    if (pos >= 0)
        return queue_locked(m, (uint16_t)pos, type, data, arg);
    int w = find_waiting(m, peer_id);
    peer *p = w >= 0 ? m->waiting[(size_t)w] : nullptr;
    if (!p) {
        if (m->waiting.size() >= LAN_MSG_WAIT_PEERS_MAX) {
            PR_ERR("id %s: %d gateways wait to be peers already", peer_id, (int)m->waiting.size());
            return -3;
        }
        p = (peer *)pal_calloc(1, sizeof(peer));
        if (!p) {
            PR_ERR("malloc %d error", (int)sizeof(peer));
            return -3;
        }
        strcpy(p->id, peer_id);
        p->held = 1;
        p->held_s = now_sec();
        m->waiting.push_back(p);
    }
    make_room_held(p);
    send_node *n = new_send_node(type, data, arg);
    if (!n) {
        PR_ERR("id %s _lan_msg_new_send_node error", p->id);
        if (w < 0) {
            m->waiting.pop_back();
            pal_free(p);
        }
        return -3;
    }
    append(p, n);
    PR_INFO("msg to id [%s] waits until it is a peer and keyed, %d waiting", p->id, (int)p->num);
    arm_hold_check(m);
    return 0;
}

int lan_msg_drop_waiting(const char *why)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (s_mag)
        drop_waiting_locked(s_mag, why ? why : "dropped");
    return 0;
}

int lan_msg_add_peer_node(const char *peer_id)
{
    if (!peer_id || !peer_id[0] || strlen(peer_id) > LAN_MSG_PEER_ID_LEN)
        return -2;
    std::lock_guard<std::mutex> l(s_mu);
    reli_mag *m = s_mag;
    if (!m)
        return -2;
    PR_INFO("lan_msg_add_peer_node id:%s ", peer_id);
    if (m->peer_num + 1 >= m->slot_num) {
        int rc = space_expand(m);
        if (rc != 0) {
            PR_ERR("__space_expand error: %d", rc);
            return rc;
        }
    }
    if (find_slot(m, peer_id) >= 0) {
        PR_DEBUG("id %s already add", peer_id);
        return 0;
    }
    uint16_t pos = 0;
    while (m->slots[pos])
        pos++;
    peer *p = (peer *)pal_calloc(1, sizeof(peer));
    if (!p) {
        PR_ERR("malloc %d error", (int)sizeof(peer));
        return -3;
    }
    strcpy(p->id, peer_id);
    int rc = lan_msg_init_seqno(peer_id);
    if (rc != 0) {
        PR_ERR("lan_msg_init_seqno Fails %d", rc);
        pal_free(p);
        return rc;
    }
    rc = lan_msg_get_seqno(peer_id, &p->send_seq, &p->recv_seq);
    if (rc != 0) {
        PR_ERR("lan_msg_get_seqno Fails %d", rc);
        pal_free(p);
        return rc;
    }
    *p->recv_seq = 0;
    p->ordinal = s_ordinal++;
    p->last_com = now_sec();
    PR_INFO("send seq:%d recv seq:%d", (int)*p->send_seq, (int)*p->recv_seq);
    m->slots[pos] = p;
    m->peer_num++;
    bit_clear(m, pos);
    int w = find_waiting(m, peer_id);
    if (w >= 0) {
        // What waited for it is its queue now, held from the wait's start until it is keyed.
        peer *q = m->waiting[(size_t)w];
        p->head = q->head;
        p->tail = q->tail;
        p->num = q->num;
        p->held = 1;
        p->held_s = q->held_s;
        pal_free(q);
        m->waiting.erase(m->waiting.begin() + w);
        PR_INFO("id [%s] is a peer now: %d msg waited for it, held until keyed", p->id, (int)p->num);
    }
    PR_DEBUG("lan_msg_add_peer_node id:%s pos:%d", peer_id, pos);
    return 0;
}

int lan_msg_del_peer_node(const char *peer_id)
{
    if (!peer_id)
        return -2;
    std::lock_guard<std::mutex> l(s_mu);
    reli_mag *m = s_mag;
    int pos = m ? find_slot(m, peer_id) : -1;
    if (pos < 0)
        return 0;
    free_peer(m->slots[pos]);
    m->slots[pos] = nullptr;
    m->peer_num--;
    bit_clear(m, (uint16_t)pos);
    return 0;
}

int lan_msg_del_all_peer_node(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    reli_mag *m = s_mag;
    if (m)
        drop_waiting_locked(m, "every peer removed");
    for (uint16_t i = 0; m && i < m->slot_num; i++) {
        if (!m->slots[i])
            continue;
        free_peer(m->slots[i]);
        m->slots[i] = nullptr;
        bit_clear(m, i);
    }
    if (m)
        m->peer_num = 0;
    return 0;
}

namespace {

// The peer of id under the module mutex: 0 with *out, -2, -4 before start, -1 unknown.
int peer_of(const char *id, peer **out)
{
    if (!id)
        return -2;
    if (!s_mag) {
        PR_ERR("not init");
        return -4;
    }
    int pos = find_slot(s_mag, id);
    if (pos < 0)
        return -1;
    *out = s_mag->slots[pos];
    return 0;
}

} // namespace

int lan_msg_peer_node_clear_com_stat(const char *peer_id)
{
    std::lock_guard<std::mutex> l(s_mu);
    peer *p = nullptr;
    int rc = peer_of(peer_id, &p);
    if (rc != 0)
        return rc;
    p->failed = 0;
    *p->recv_seq = 0;
    p->last_com = now_sec();
    return 0;
}

int lan_msg_get_recv_seq(const char *peer_id, uint32_t *seq)
{
    if (!seq)
        return -2;
    std::lock_guard<std::mutex> l(s_mu);
    peer *p = nullptr;
    int rc = peer_of(peer_id, &p);
    if (rc == 0)
        *seq = *p->recv_seq;
    return rc;
}

int lan_msg_set_recv_seq(const char *peer_id, uint32_t seq)
{
    std::lock_guard<std::mutex> l(s_mu);
    peer *p = nullptr;
    int rc = peer_of(peer_id, &p);
    if (rc != 0)
        return rc;
    *p->recv_seq = seq;
    p->last_com = now_sec();
    return 0;
}

namespace {

// Holds the peer (hold 1) or releases it (0), mutex held.
void hold_locked(peer *p, int hold)
{
    if (hold) {
        if (!p->held) {
            p->held = 1;
            p->held_s = now_sec();
            PR_INFO("msg to id [%s] held until the node is keyed", p->id);
        }
        arm_hold_check(s_mag);
    } else if (p->held) {
        p->held = 0;
        PR_INFO("id [%s] keyed: %d msg go", p->id, (int)p->num);
        if (p->head && !p->flight) {
            serve_soon(s_mag, p);
        }
    }
}

} // namespace

int lan_msg_peer_node_hold(const char *peer_id, int hold)
{
    std::lock_guard<std::mutex> l(s_mu);
    peer *p = nullptr;
    int rc = peer_of(peer_id, &p);
    if (rc == 0)
        hold_locked(p, hold);
    return rc;
}

int lan_msg_peer_node_keyed(const char *peer_id, int well)
{
    std::lock_guard<std::mutex> l(s_mu);
    peer *p = nullptr;
    int rc = peer_of(peer_id, &p);
    if (rc != 0)
        return rc;
    if (well)
        p->keying = KEYING_WELL;
    else if (p->keying != KEYING_WELL)
        p->keying = KEYING_FAILED;
    // A try in flight went under the key before, which the node holds no more: its answer is not
    // waited for (it would only time out), the head goes again at once under the new key.
    bool again = well && p->flight;
    if (again) {
        PR_INFO("msg to id [%s] in flight as its exchange ended well: sent again under the new key", p->id);
        p->ordinal = s_ordinal++;
        p->flight = nullptr;
    }
    hold_locked(p, 0);
    if (again && p->head && !p->held)
        serve_soon(s_mag, p);
    return 0;
}

int lan_msg_peer_node_is_held(const char *peer_id)
{
    std::lock_guard<std::mutex> l(s_mu);
    peer *p = nullptr;
    if (peer_of(peer_id, &p) == 0)
        return p->held ? 1 : 0;
    return s_mag && peer_id && find_waiting(s_mag, peer_id) >= 0 ? 1 : 0;
}

int lan_msg_peer_node_is_known(const char *peer_id)
{
    std::lock_guard<std::mutex> l(s_mu);
    return s_mag && peer_id && find_slot(s_mag, peer_id) >= 0 ? 1 : 0;
}

int lan_msg_peer_node_rejoin(const char *peer_id)
{
    std::lock_guard<std::mutex> l(s_mu);
    peer *p = nullptr;
    int rc = peer_of(peer_id, &p);
    if (rc != 0)
        return rc;
    // An answer to what went before the rejoin is not taken; the queue goes to the node as it is
    // now, from its head.
    p->ordinal = s_ordinal++;
    p->flight = nullptr;
    *p->recv_seq = 0;
    p->failed = 0;
    p->mute_reported = 0;
    p->keying = KEYING_NONE; // this run of the node has had no exchange yet
    p->last_com = now_sec();
    if (p->head) {
        p->head->tries = 0;
        serve_soon(s_mag, p);
    }
    return 0;
}

void lan_msg_reli_set_call(LAN_MSG_CALL_FN fn)
{
    s_call_fn = fn;
}

void lan_msg_reli_serve_round(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (s_mag)
        serve_all(s_mag);
}

int lan_msg_reli_queued(const char *peer_id)
{
    std::lock_guard<std::mutex> l(s_mu);
    peer *p = nullptr;
    if (peer_of(peer_id, &p) == 0)
        return p->num;
    int w = s_mag && peer_id ? find_waiting(s_mag, peer_id) : -1;
    return w >= 0 ? s_mag->waiting[(size_t)w]->num : 0;
}

void lan_msg_com_err_cb_register(LAN_MSG_COM_ERR_CB cb)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (!s_err_cb[0])
        s_err_cb[0] = cb;
    else
        s_err_cb[1] = cb;
}
