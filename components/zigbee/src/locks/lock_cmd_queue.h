// The command queue both lock lines run: a singly linked list of nodes with a count, a limit,
// urgent nodes at the head, the per-lock sending order and the timer's resend / drop pass. Each
// line keeps its own node and context types and its own recursive mutex, passed in here.
// A node has seq, state, send_cnt, ack_cnt, last_send, ack_time, next and a cmd with dev_addr,
// cmd, data, data_len, urgent, max_sends and result_kind; a context has queue and count; a key
// record has dev_addr and next.
#pragma once

#include "kora_reliable.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <cjson/cJSON.h>
#include <mbedtls/base64.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

// The command timer of a line: a one-shot software timer armed only while the line's queue holds
// nodes, so that an idle line's timer never fires. Its ticks keep the times of the cyclic timer it
// stands for: the next one period after the last tick (or after the start), and a node queued on
// an idle line meets the tick that timer would have given next. The line's mutex guards armed.
struct lockq_pacer {
    TIMER_ID timer = nullptr;
    uint32_t period_ms = 0;
    std::atomic<uint64_t> last_ms{0}; // the gateway clock at the last tick or at the start
    bool armed = false;
};

inline void lockq_pacer_start(lockq_pacer *p, TIMER_ID timer, uint32_t period_ms)
{
    p->timer = timer;
    p->period_ms = period_ms ? period_ms : 1;
    p->last_ms = uni_time_get_uptime_ms();
    p->armed = false;
}

// The timer fired (its callback, on the timer thread).
inline void lockq_pacer_fired(lockq_pacer *p) { p->last_ms = uni_time_get_uptime_ms(); }

// Arms the timer for the next tick: one period after the last (at once when that has passed), or,
// on an idle line, the next tick of the period's grid from the last one.
inline void lockq_pacer_arm(lockq_pacer *p, bool after_tick)
{
    uint64_t now = uni_time_get_uptime_ms(), last = p->last_ms.load(), due = last + p->period_ms;
    if (!after_tick && due <= now)
        due = last + ((now - last) / p->period_ms + 1) * p->period_ms;
    uint32_t in = due > now ? (uint32_t)(due - now) : 1;
    p->armed = sys_start_timer(p->timer, in, TIMER_ONCE) == 0;
}

// A node was queued (under the line's mutex).
inline void lockq_pacer_queued(lockq_pacer *p)
{
    if (p && p->timer && !p->armed)
        lockq_pacer_arm(p, false);
}

// A tick's pass is over (under the line's mutex): the next tick while nodes are left.
inline void lockq_pacer_ticked(lockq_pacer *p, bool queue_empty)
{
    if (!p || !p->timer)
        return;
    if (queue_empty)
        p->armed = false;
    else
        lockq_pacer_arm(p, true);
}

// Device addresses compare on their 16 hex digits.
inline bool lockq_same_dev(const char *a, const char *b) { return strncmp(a, b, 16) == 0; }

// ---- Under the line's mutex ----

template <typename Node> Node *lockq_find(Node *head, uint16_t seq)
{
    for (Node *n = head; n; n = n->next)
        if (n->seq == seq)
            return n;
    return nullptr;
}

// The device's key record nearest the head of the list.
template <typename Key> Key *lockq_find_key(Key *head, const char *dev_id)
{
    for (Key *k = head; k; k = k->next)
        if (lockq_same_dev(k->dev_addr, dev_id))
            return k;
    return nullptr;
}

// Unlinks the node from the queue and releases it.
template <typename Ctx, typename Node> void lockq_unlink(Ctx *ctx, Node *node, void (*release)(Node *))
{
    for (Node **pp = &ctx->queue; *pp; pp = &(*pp)->next)
        if (*pp == node) {
            *pp = node->next;
            release(node);
            if (ctx->count)
                ctx->count--;
            return;
        }
}

template <typename Node> void lockq_release_all(Node *n, void (*release)(Node *))
{
    while (n) {
        Node *next = n->next;
        release(n);
        n = next;
    }
}

// Drops every queued node of the device.
template <typename Ctx, typename Node> void lockq_drop_dev(Ctx *ctx, const char *dev_id, void (*release)(Node *))
{
    for (Node *n = ctx->queue, *next = nullptr; n; n = next) {
        next = n->next;
        if (lockq_same_dev(n->cmd.dev_addr, dev_id))
            lockq_unlink(ctx, n, release);
    }
}

// Is a command of the same device, id and data queued already? (Logged.)
template <typename Ctx, typename Cmd> bool lockq_has_equal(Ctx *ctx, const Cmd *cmd)
{
    for (auto *n = ctx->queue; n; n = n->next)
        if (lockq_same_dev(n->cmd.dev_addr, cmd->dev_addr) && n->cmd.cmd == cmd->cmd &&
            n->cmd.data_len == cmd->data_len && !memcmp(n->cmd.data, cmd->data, cmd->data_len)) {
            PR_ERR("cmd:%d already exist", cmd->cmd);
            return true;
        }
    return false;
}

// May the node be sent on this tick? An urgent node always; another waits while a node of the same
// lock went out 2 s ago or less, or while another due node of that lock is urgent or older.
// result_state: the line's state of a node holding its answer.
template <typename Ctx, typename Node> bool lockq_may_send(Ctx *ctx, const Node *node, uint32_t now, uint32_t result_state)
{
    if (node->cmd.urgent)
        return true;
    for (Node *o = ctx->queue; o; o = o->next) {
        if (o == node || !lockq_same_dev(o->cmd.dev_addr, node->cmd.dev_addr))
            continue;
        if (o->send_cnt && now - o->last_send <= 2)
            return false;
        bool due = o->state != result_state && now - o->last_send > 7 && o->send_cnt < o->cmd.max_sends;
        if (due && (o->cmd.urgent || o->last_send < node->last_send))
            return false;
    }
    return true;
}

// One pass of the command timer at now. A node holding its answer goes unless it waits for an
// acknowledgement: that is retried (ack(n) deletes it on success) 2 s after the last try, up to
// three tries, then dropped. Another node is sent again (send(n)) 8 s after its last send while
// sends remain and the lock's order allows, and dropped 16 s after its last send.
// visit(n) sees each node first. result_state, ack_kind: the line's answer state and ack kind.
template <typename Ctx, typename Node, typename Visit, typename Send, typename Ack>
void lockq_tick(Ctx *ctx, uint32_t now, uint32_t result_state, uint32_t ack_kind, void (*release)(Node *),
                Visit visit, Send send, Ack ack)
{
    for (Node *n = ctx->queue, *next = nullptr; n; n = next) {
        next = n->next;
        visit(n);
        if (n->state == result_state) {
            if (n->cmd.result_kind != ack_kind) {
                lockq_unlink(ctx, n, release);
            } else if (now - n->ack_time <= 2) {
                continue;
            } else if (n->ack_cnt <= 2) {
                ack(n);
            } else {
                lockq_unlink(ctx, n, release);
            }
            continue;
        }
        uint32_t since = now - n->last_send;
        if (since <= 7)
            continue;
        if (n->send_cnt < n->cmd.max_sends) {
            if (!lockq_may_send(ctx, n, now, result_state)) {
                PR_DEBUG("seq:%d can't send this time", n->seq);
                continue;
            }
            send(n);
            n->last_send = now;
            n->send_cnt++;
            continue;
        }
        if (since <= 15)
            continue;
        lockq_unlink(ctx, n, release);
    }
}

// ---- Taking the line's mutex ----

// Replaces the contents of the node queued under seq, keeping its place: 0 or -6.
template <typename Ctx, typename Node> int lockq_put(std::recursive_mutex &mu, Ctx *ctx, uint16_t seq, const Node *node)
{
    std::lock_guard<std::recursive_mutex> g(mu);
    Node *n = lockq_find(ctx->queue, seq);
    if (!n)
        return -6;
    Node *keep = n->next;
    *n = *node;
    n->next = keep;
    return 0;
}

// Deletes the node queued under seq: 0 or -6.
template <typename Ctx, typename Node>
int lockq_del(std::recursive_mutex &mu, Ctx *ctx, uint16_t seq, void (*release)(Node *))
{
    std::lock_guard<std::recursive_mutex> g(mu);
    Node *n = lockq_find(ctx->queue, seq);
    if (!n)
        return -6;
    lockq_unlink(ctx, n, release);
    return 0;
}

// Queues the node (urgent at the head, else at the tail): 0, or -1 with max nodes queued.
template <typename Ctx, typename Node> int lockq_add(std::recursive_mutex &mu, Ctx *ctx, Node *node, uint32_t max)
{
    std::lock_guard<std::recursive_mutex> g(mu);
    if (ctx->count >= max) {
        PR_ERR("cmd num[%d] too many", (int)ctx->count);
        return -1;
    }
    if (node->cmd.urgent || !ctx->queue) {
        node->next = ctx->queue;
        ctx->queue = node;
    } else {
        Node *t = ctx->queue;
        while (t->next)
            t = t->next;
        node->next = nullptr;
        t->next = node;
    }
    ctx->count++;
    lockq_pacer_queued(ctx->pacer);
    return 0;
}

// A copy of the node queued under seq (unlinked): 0, -1 not found, -2 bad argument.
template <typename Ctx, typename Node> int lockq_copy(std::recursive_mutex &mu, Ctx *ctx, uint16_t seq, Node *out)
{
    if (!ctx || !out)
        return -2;
    std::lock_guard<std::recursive_mutex> g(mu);
    Node *n = lockq_find(ctx->queue, seq);
    if (!n)
        return -1;
    *out = *n;
    out->next = nullptr;
    return 0;
}

template <typename Ctx> uint32_t lockq_count(std::recursive_mutex &mu, Ctx *ctx)
{
    if (!ctx)
        return 0;
    std::lock_guard<std::recursive_mutex> g(mu);
    return ctx->count;
}

// A failed acknowledgement of the node queued under seq: its time and try count move on.
template <typename Ctx> void lockq_ack_failed(std::recursive_mutex &mu, Ctx *ctx, uint16_t seq, uint32_t now)
{
    std::lock_guard<std::recursive_mutex> g(mu);
    auto *q = lockq_find(ctx->queue, seq);
    if (q) {
        q->ack_time = now;
        q->ack_cnt++;
    }
}

// ---- Acknowledgements ----

// Reports a password result to the cloud ({"mac","dpId","result": the n bytes in Base64}, at most
// 65 bytes). Success deletes the node queued under seq; a failure (logged) moves its
// acknowledgement time (now() after the request) and try count on. 0 or the request's error.
template <typename Ctx, typename Node>
int lockq_pwd_ack_post(std::recursive_mutex &mu, Ctx *ctx, uint16_t seq, const char *mac, int dp_id,
                       const uint8_t *data, size_t n, uint32_t (*now)(void), void (*release)(Node *))
{
    char b64[4 * ((65 + 2) / 3) + 1];
    size_t olen = 0;
    mbedtls_base64_encode((unsigned char *)b64, sizeof b64, &olen, data, n);
    b64[olen] = 0;
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "mac", mac);
    cJSON_AddNumberToObject(o, "dpId", dp_id);
    cJSON_AddStringToObject(o, "result", b64);
    char *txt = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    int rc = txt ? kora_lock_pwd_ack_req(txt) : -3;
    cJSON_free(txt);
    if (rc == 0) {
        lockq_del(mu, ctx, seq, release);
        return 0;
    }
    PR_ERR("kora_lock_pwd_ack_req ret:%d", rc);
    lockq_ack_failed(mu, ctx, seq, now());
    return rc;
}

// ---- Temporary-password sync ----

// Fetches the cloud's confirm list and hands each item's operation, address and Base64-decoded
// value (up to max_len bytes; a longer one is logged with too_long, a line's own text, and passed
// over) to queue(op, mac, val, len). 0; cloud_err when the list request failed; -9 a malformed
// item (the rest are left); -3 no memory; 0 without any key record.
template <typename Ctx, typename Queue>
int lockq_sync_list(std::recursive_mutex &mu, Ctx *ctx, int cloud_err, size_t max_len, const char *too_long,
                    Queue queue)
{
    if (!ctx)
        return -2;
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        if (!ctx->keys) {
            PR_DEBUG("gw don't have encrypt dev, don't need sync");
            return 0;
        }
    }
    cJSON *list = nullptr;
    int rc = kora_lock_pwd_confirm_list_req(&list);
    if (rc != 0) {
        PR_ERR("ret:%d", rc);
        if (list)
            cJSON_Delete(list);
        return cloud_err;
    }
    int size = cJSON_IsArray(list) ? cJSON_GetArraySize(list) : 0;
    PR_DEBUG("list size:%d", size);
    rc = 0;
    for (int i = 0; i < size; i++) {
        cJSON *it = cJSON_GetArrayItem(list, i);
        cJSON *op = cJSON_GetObjectItem(it, "operate"), *mac = cJSON_GetObjectItem(it, "mac"),
              *res = cJSON_GetObjectItem(it, "result");
        if (!cJSON_IsObject(it) || !cJSON_IsNumber(op) || !cJSON_IsString(mac) || !cJSON_IsString(res)) {
            PR_ERR("get child error");
            rc = -9;
            break;
        }
        size_t tl = strlen(res->valuestring);
        uint8_t *val = (uint8_t *)malloc(tl + 1);
        if (!val) {
            rc = -3;
            break;
        }
        size_t vl = 0;
        if (mbedtls_base64_decode(val, tl + 1, &vl, (const uint8_t *)res->valuestring, tl) != 0) {
            PR_ERR("item %d: not Base64", i);
            free(val);
            continue;
        }
        if (vl > max_len) {
            PR_ERR(too_long, (int)vl);
            free(val);
            continue;
        }
        queue(op->valueint, mac->valuestring, val, vl);
        free(val);
    }
    cJSON_Delete(list);
    return rc;
}

// Seconds to the next sync at now: the next period boundary (restarted from now when the last one
// is more than a period away or ahead) plus a random part of up to half a period.
template <typename Ctx>
uint32_t lockq_sync_time_next(std::recursive_mutex &mu, Ctx *ctx, uint32_t now, uint32_t period_s, bool log_adjust)
{
    uint32_t next;
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        if (ctx->sync_normal_time > now || now - ctx->sync_normal_time > period_s) {
            if (log_adjust)
                PR_DEBUG("adjust sync_normal_time");
            ctx->sync_normal_time = now;
        }
        ctx->sync_normal_time += period_s;
        next = ctx->sync_normal_time;
    }
    uint32_t half = period_s / 2;
    uint32_t r = uni_random_u31();
    uint32_t wait = (next - now) + (half ? r % half : r);
    PR_DEBUG("now sync_normal_time:+%us time:+%us", next - now, wait);
    return wait;
}
