// LAN RPC frame base: framing, sequence numbers, pending calls and their time-outs, checks of
// received frames and dispatch by type.
#include "rpc_base.h"

#include "lan_crypto.h"
#include "pal_log.h"
#include "uni_time.h"

#include <string.h>

namespace {

// Deadlines are kept in whole seconds by now_seconds, and this one-second period matches that
// step.
constexpr uint32_t kTickMs = 1000;

// Rounds down to whole seconds: 3999 ms gives 3. Deadlines are both built and compared with this
// clock, so the two uses must change together.
uint32_t now_seconds() { return (uint32_t)(uni_time_get_uptime_ms() / 1000); }

// Adds the bytes up and keeps the low 16 bits: 300 bytes of 0xFF make 76500, and 76500 - 65536 =
// 10964 is returned. Two swapped bytes give the same sum; the HMAC is what notices that.
uint16_t frame_sum(const uint8_t *p, uint32_t n)
{
    uint32_t s = 0;
    for (uint32_t i = 0; i < n; i++) {
        s += p[i];
    }
    return (uint16_t)s;
}

// Ends at most one expired call per run by calling its handler with a null peer, a null body and
// length 0, which is how handlers recognise a time-out.
void timeout_tick(TIMER_ID timer_id, void *arg)
{
    (void)timer_id;
    rpc_base_ctx *base = (rpc_base_ctx *)arg;
    uint32_t now = now_seconds();
    pal_mutex_lock(base->async_mutex);
    for (rpc_async_item **pp = &base->pending; *pp != nullptr; pp = &(*pp)->next) {
        rpc_async_item *it = *pp;
        // A call made at second 10 with a timeout of 3 has expiry 13: it is kept at 12 and ended
        // by the first tick that gets to it at 13 or later.
        if (it->expiry > now) {
            continue;
        }
        *pp = it->next;
        PR_TRACE("aync msg sequence %d timeout", it->seq);
        // The item is already unlinked, so an answer arriving now no longer finds it and this
        // function alone frees it. The mutex is released around the handler because a handler may
        // start a new call, which takes async_mutex.
        if (it->handler != nullptr) {
            pal_mutex_unlock(base->async_mutex);
            it->handler(nullptr, nullptr, 0, it->user, it->has_key ? it->key : nullptr);
            pal_mutex_lock(base->async_mutex);
        }
        pal_free(it);
        // The walk cannot go on: while the mutex was free another thread may have freed the item
        // that pp points into. Three calls that expire together therefore end on three successive
        // ticks.
        break; // one call per tick
    }
    // The timer fires once per start, so it is started again here as long as calls remain. With an
    // empty list it stays off until a later request starts it.
    if (base->pending != nullptr) {
        sys_start_timer(base->timer, kTickMs, TIMER_ONCE);
    }
    pal_mutex_unlock(base->async_mutex);
}

// Takes the next sequence number under the send mutex: the first frame carries 1.
uint16_t next_seq(rpc_base_ctx *base)
{
    pal_mutex_lock(base->send_mutex);
    // The counter is 16 bits wide and goes from 65535 to 0, so a number comes back after 65536
    // frames.
    uint16_t seq = ++base->seq;
    pal_mutex_unlock(base->send_mutex);
    return seq;
}

// Builds one frame in a temporary buffer and returns what the send callback returns, or -3 without
// memory. The buffer starts zeroed, so the HMAC field stays zero when the message has no key.
int send_frame(rpc_base_ctx *base, const rpc_base_msg *msg, uint16_t seq, uint8_t type)
{
    uint32_t len = msg->len;
    uint32_t total = len + RPC_FRAME_EXTRA_LEN;
    uint8_t *f = (uint8_t *)pal_calloc(1, total);
    if (f == nullptr) {
        return -3;
    }
    f[0] = 0x55;
    f[1] = 0xAA;
    f[2] = 0;
    // For a body of 10 bytes the field holds 33. rpc_base_recv adds 41 and accepts the frame only
    // if it is exactly 74 bytes long, so the constants on the two sides belong together.
    lan_put_be32(f + 3, 23 + len);
    f[7] = (uint8_t)(seq >> 8);
    f[8] = (uint8_t)seq;
    f[9] = type;
    if (len > 0) {
        memcpy(f + RPC_FRAME_HEAD_LEN, msg->body, len);
    }
    // The sum and the HMAC cover the same bytes, head and body. The sum is stored behind the HMAC
    // and does not include it, so the order of the two calculations does not matter.
    uint32_t covered = RPC_FRAME_HEAD_LEN + len;
    uint16_t sum = frame_sum(f, covered);
    f[covered + RPC_HMAC_LEN] = (uint8_t)(sum >> 8);
    f[covered + RPC_HMAC_LEN + 1] = (uint8_t)sum;
    if (msg->key != nullptr) {
        lan_hmac_sha256(msg->key, RPC_KEY_LEN, f, covered, f + covered);
    }
    pal_mutex_lock(base->send_mutex);
    int ret = base->send(msg->peer, f, total, base->user);
    pal_mutex_unlock(base->send_mutex);
    pal_free(f);
    return ret;
}

// Copies the peer text and the key, because the message and its strings may live on the sender's
// stack and be gone when the answer comes. The peer text sits behind the struct in the same block,
// so one pal_free releases both.
rpc_async_item *pending_new(const rpc_base_msg *msg, uint16_t seq, bool pipe)
{
    size_t plen = strlen(msg->peer);
    rpc_async_item *it = (rpc_async_item *)pal_calloc(1, sizeof(rpc_async_item) + plen + 1);
    if (it == nullptr) {
        return nullptr;
    }
    it->seq = seq;
    it->is_pipe = pipe ? 1 : 0;
    // The timeout is in seconds. With 0 the call is already due at the next tick.
    it->expiry = now_seconds() + msg->timeout;
    it->user = msg->user;
    it->handler = msg->handler;
    if (msg->key != nullptr) {
        memcpy(it->key, msg->key, RPC_KEY_LEN);
        it->has_key = 1;
    }
    memcpy(it->peer, msg->peer, plen + 1);
    return it;
}

// Looks for the item by its pointer and frees it only if it is still listed; otherwise the tick or
// an answer has taken it and frees it. The handler is not run here, as the sender learns of the
// failure from the return value.
void pending_drop(rpc_base_ctx *base, rpc_async_item *item)
{
    pal_mutex_lock(base->async_mutex);
    for (rpc_async_item **pp = &base->pending; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == item) {
            *pp = item->next;
            pal_free(item);
            break;
        }
    }
    pal_mutex_unlock(base->async_mutex);
}

// A call that waits for an answer: registered first so that a fast answer finds it.
int send_with_pending(rpc_base_ctx *base, const rpc_base_msg *msg, bool pipe)
{
    uint16_t seq = next_seq(base);
    rpc_async_item *it = pending_new(msg, seq, pipe);
    if (it == nullptr) {
        return -1;
    }
    pal_mutex_lock(base->async_mutex);
    it->next = base->pending;
    base->pending = it;
    if (!pipe && !pal_sw_timer_is_running(base->timer)) {
        sys_start_timer(base->timer, kTickMs, TIMER_ONCE);
    }
    pal_mutex_unlock(base->async_mutex);
    PR_TRACE(pipe ? "add pipe async msg sequence %d" : "add async msg sequence %d", seq);
    int ret = send_frame(base, msg, seq, pipe ? RPC_TYPE_PIPE : RPC_TYPE_REQUEST);
    // A pipe call stays pending only if the send returned 0, while a request also stays pending on
    // a positive result.
    if (pipe ? ret != 0 : ret < 0) {
        pending_drop(base, it);
    }
    return ret;
}

// The peer is required because pending_new measures it and the send callback needs it. A null body
// is accepted only with length 0, where send_frame skips the copy.
bool msg_ok(const rpc_base_ctx *base, const rpc_base_msg *msg)
{
    return base != nullptr && msg != nullptr && msg->peer != nullptr && (msg->body != nullptr || msg->len == 0);
}

// The pending call of (peer, seq), with the link that points at it; the caller holds async_mutex.
rpc_async_item *find_pending(rpc_base_ctx *base, const char *peer, uint16_t seq, rpc_async_item ***link)
{
    for (rpc_async_item **pp = &base->pending; *pp != nullptr; pp = &(*pp)->next) {
        // The number alone is not enough: the answer must also come from the peer the call went
        // to. The texts are compared as they are, so both sides must format an address the same
        // way.
        if ((*pp)->seq == seq && strcmp((*pp)->peer, peer) == 0) {
            if (link != nullptr) {
                *link = pp;
            }
            return *pp;
        }
    }
    return nullptr;
}

} // namespace

// Copies the callbacks out of ops, so ops may be a local variable of the caller. on_pipe is not
// taken from ops: it stays null, and received pipe frames just return 0, until it is set
// elsewhere.
int rpc_base_init(rpc_base_ctx *base, const rpc_base_ops *ops)
{
    if (base == nullptr || ops == nullptr || ops->send == nullptr) {
        return -2;
    }
    memset(base, 0, sizeof(*base));
    base->send = ops->send;
    base->on_request = ops->on_request;
    base->on_notify = ops->on_notify;
    base->user = ops->user;
    int ret = pal_mutex_create_init(&base->send_mutex);
    if (ret != 0) {
        PR_ERR("base->mutex create error:%d", ret);
        return ret;
    }
    ret = pal_mutex_create_init(&base->async_mutex);
    if (ret != 0) {
        PR_ERR("base->async_mutex create error:%d", ret);
        // A failed step releases what the earlier steps created, in reverse order, and clears the
        // pointers.
        pal_mutex_release(base->send_mutex);
        base->send_mutex = nullptr;
        return ret;
    }
    ret = pal_sw_timer_create(timeout_tick, base, &base->timer);
    if (ret != 0) {
        PR_ERR("pal_sw_timer_create err:%d", ret);
        pal_mutex_release(base->async_mutex);
        pal_mutex_release(base->send_mutex);
        base->async_mutex = nullptr;
        base->send_mutex = nullptr;
        return ret;
    }
    return 0;
}

// Does nothing when the timer is null, which makes a second call harmless. The callbacks run on
// the calling thread, before the mutexes are released.
void rpc_base_deinit(rpc_base_ctx *base)
{
    if (base == nullptr || base->timer == nullptr) {
        return;
    }
    pal_sw_timer_delete(base->timer);
    base->timer = nullptr;
    // The list is detached and walked without async_mutex, so by now no other thread may be
    // calling or receiving on this base.
    rpc_async_item *it = base->pending;
    base->pending = nullptr;
    // Each waiting call ends as a time-out, so that its owner frees what it holds for it.
    while (it != nullptr) {
        rpc_async_item *next = it->next;
        if (it->handler != nullptr) {
            it->handler(nullptr, nullptr, 0, it->user, it->key);
        }
        pal_free(it);
        it = next;
    }
    pal_mutex_release(base->async_mutex);
    pal_mutex_release(base->send_mutex);
    base->async_mutex = nullptr;
    base->send_mutex = nullptr;
}

// Returns -2 for bad arguments, -1 without memory for the pending call, otherwise the result of
// send_frame. The outcome of a started call arrives through msg->handler.
int rpc_base_call(rpc_base_ctx *base, const rpc_base_msg *msg)
{
    if (!msg_ok(base, msg)) {
        return -2;
    }
    return send_with_pending(base, msg, false);
}

int rpc_base_notify(rpc_base_ctx *base, const rpc_base_msg *msg)
{
    if (!msg_ok(base, msg)) {
        return -2;
    }
    return send_frame(base, msg, next_seq(base), RPC_TYPE_NOTIFY);
}

// seq must be the number of the request being answered, since the caller's pending call is found
// by it. No new number is drawn.
int rpc_base_reply(rpc_base_ctx *base, const rpc_base_msg *msg, uint16_t seq)
{
    if (!msg_ok(base, msg)) {
        return -2;
    }
    return send_frame(base, msg, seq, RPC_TYPE_ANSWER);
}

int rpc_base_pipe(rpc_base_ctx *base, const rpc_base_msg *msg)
{
    if (!msg_ok(base, msg)) {
        return -2;
    }
    // With timeout 0 no answer is expected, so nothing is registered and msg->handler is never
    // used.
    if (msg->timeout == 0) {
        return send_frame(base, msg, next_seq(base), RPC_TYPE_PIPE);
    }
    return send_with_pending(base, msg, true);
}

int rpc_base_pipe_reply(rpc_base_ctx *base, const rpc_base_msg *msg, uint16_t seq)
{
    if (!msg_ok(base, msg)) {
        return -2;
    }
    return send_frame(base, msg, seq, RPC_TYPE_PIPE_ANSWER);
}

namespace {

// The HMAC behind the covered bytes (head and body) checks under the key; mac gets the one computed.
bool frame_mac_ok(const uint8_t *buf, uint32_t covered, const uint8_t *key, uint8_t mac[RPC_HMAC_LEN])
{
    lan_hmac_sha256(key, RPC_KEY_LEN, buf, covered, mac);
    return lan_mem_equal(mac, buf + covered, RPC_HMAC_LEN);
}

} // namespace

// Tells whether a frame was made with the given key, without dispatching it. It looks at the
// length and the HMAC, not at the magic, version, type or sum.
int rpc_base_frame_key_ok(const uint8_t *buf, uint32_t len, const uint8_t *key)
{
    if (!buf || !key || len < RPC_FRAME_EXTRA_LEN || (uint64_t)lan_get_be32(buf + 3) + 41 != len)
        return 0;
    uint8_t mac[RPC_HMAC_LEN];
    return frame_mac_ok(buf, RPC_FRAME_HEAD_LEN + len - RPC_FRAME_EXTRA_LEN, key, mac) ? 1 : 0;
}

// Returns -2 for null arguments, -1 for a frame that fails a check, -6 for an answer without a
// pending call, otherwise the handler's result or 0. The cheap checks come first, and no handler
// runs before the HMAC has been compared.
int rpc_base_recv(rpc_base_ctx *base, const char *peer, const uint8_t *buf, uint32_t len, const uint8_t *key)
{
    if (base == nullptr || peer == nullptr || buf == nullptr) {
        return -2;
    }
    if (len < RPC_FRAME_EXTRA_LEN) {
        PR_ERR("rpc frame data too samll");
        return -1;
    }
    uint16_t magic = (uint16_t)(buf[0] << 8 | buf[1]);
    if (magic != 0x55AA) {
        PR_ERR("rpc frame error magic %04x", magic);
        return -1;
    }
    if (buf[2] != 0) {
        PR_ERR("rpc frame error version %d", buf[2]);
        return -1;
    }
    uint8_t type = buf[9];
    // A new frame type numbered above RPC_TYPE_IGNORED would be refused here until this bound is
    // raised.
    if (type > RPC_TYPE_IGNORED) {
        PR_ERR("rpc frame error command %d", type);
        return -1;
    }
    uint32_t field = lan_get_be32(buf + 3);
    // Compared in 64 bits: a length field near 2^32 must not wrap onto the datagram's length.
    if ((uint64_t)field + 41 != len) {
        PR_ERR("rpc frame error length %d, frame length %d", (int)(field + 41), (int)len);
        return -1;
    }
    uint32_t body_len = len - RPC_FRAME_EXTRA_LEN;
    uint32_t covered = RPC_FRAME_HEAD_LEN + body_len;
    uint16_t calc = frame_sum(buf, covered);
    uint16_t got = (uint16_t)(buf[covered + RPC_HMAC_LEN] << 8 | buf[covered + RPC_HMAC_LEN + 1]);
    if (calc != got) {
        PR_ERR("rpc frame error hash %04x, frame hash %04x", calc, got);
        return -1;
    }
    uint16_t seq = (uint16_t)(buf[7] << 8 | buf[8]);
    bool answer = type == RPC_TYPE_ANSWER || type == RPC_TYPE_PIPE_ANSWER;
    uint8_t call_key[RPC_KEY_LEN];
    if (answer) {
        // The call's own key checks its answer; it is copied, the tick may free the call meanwhile.
        bool found = false;
        bool has_key = false;
        pal_mutex_lock(base->async_mutex);
        rpc_async_item *it = find_pending(base, peer, seq, nullptr);
        if (it != nullptr) {
            found = true;
            has_key = it->has_key != 0;
            memcpy(call_key, it->key, RPC_KEY_LEN);
        }
        pal_mutex_unlock(base->async_mutex);
        if (!found) {
            // A second copy of an answer ends here too, because the first one has removed the
            // call.
            return -6;
        }
        PR_TRACE("delete async msg sequence %d", seq);
        // For an answer the key argument is replaced: the key that signed the request counts, and
        // a call made without a key has its answer taken without the HMAC check.
        key = has_key ? call_key : nullptr;
    }
    uint8_t mac[RPC_HMAC_LEN];
    if (key != nullptr && !frame_mac_ok(buf, covered, key, mac)) {
        // A forged answer leaves the call pending for the genuine one or its time-out.
        const uint8_t *recv = buf + covered;
        PR_ERR("hmac check error recv:%02x %02x %02x %02x. calc:%02x %02x %02x %02x", recv[0], recv[1], recv[2],
               recv[3], mac[0], mac[1], mac[2], mac[3]);
        return -1;
    }
    const uint8_t *body = buf + RPC_FRAME_HEAD_LEN;
    switch (type) {
    case RPC_TYPE_REQUEST:
        return base->on_request ? base->on_request(peer, body, body_len, base->user, seq) : 0;
    case RPC_TYPE_NOTIFY:
        return base->on_notify ? base->on_notify(peer, body, body_len, base->user, seq) : 0;
    case RPC_TYPE_PIPE:
        return base->on_pipe ? base->on_pipe(peer, body, body_len, base->user, seq) : 0;
    case RPC_TYPE_IGNORED:
        return 0;
    default:
        break;
    }
    // An answer: unlink the call now; the time-out tick may have taken it meanwhile.
    pal_mutex_lock(base->async_mutex);
    rpc_async_item **link = nullptr;
    rpc_async_item *item = find_pending(base, peer, seq, &link);
    if (item != nullptr) {
        *link = item->next;
    }
    pal_mutex_unlock(base->async_mutex);
    if (item == nullptr) {
        return -6;
    }
    // The handler runs without a mutex held, so it may start new calls. The body points into buf
    // and the key into the item, so both are valid only until the handler returns.
    int ret = item->handler ? item->handler(peer, body, body_len, item->user, item->has_key ? item->key : nullptr) : 0;
    pal_free(item);
    return ret;
}

int rpc_base_pending_count(rpc_base_ctx *base)
{
    if (base == nullptr) {
        return 0;
    }
    int n = 0;
    pal_mutex_lock(base->async_mutex);
    for (rpc_async_item *it = base->pending; it != nullptr; it = it->next) {
        n++;
    }
    pal_mutex_unlock(base->async_mutex);
    return n;
}
