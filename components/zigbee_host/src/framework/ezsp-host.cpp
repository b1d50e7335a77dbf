/*
 * Carries EZSP commands and callbacks over one ASH link for several threads. A command takes a
 * recursive lock, is sent, and then polls ASH until on_data, the handler ASH was given, stores the
 * matching response. Callback frames arriving meanwhile go into a ring, which ezsp_host_dispatch
 * empties outside the lock. Commands are refused until ezsp_host_start has reset the link and
 * agreed on the protocol version, and again after the link is lost. The mutex mu guards only the
 * lock's own state and the up and loss flags, so it is never held during serial traffic.
 */
#include "ezsp-host.h"

#include "af-loop-wake.h"
#include "ezsp-frames.h"
#include "pal_log.h"
#include "pal_system.h"

#include <stdio.h>
#include <string.h>

namespace {

// Debug trace of a frame; the parameters of key-carrying frames are never printed.
void trace(const char *dir, const ezsp_frame *f)
{
    const ezsp_frame_info *info = ezsp_frame_find(f->id);
    if (info && info->secret) {
        PR_DEBUG("ezsp %s %s(0x%02x) seq %u fc 0x%02x, %u parameter bytes withheld", dir, info->name,
                 f->id, f->seq, f->fc, f->len);
        return;
    }
    // Exactly large enough for the longest trace: 48 bytes at 3 characters are 144, plus "..." and
    // the terminator make 148.
    char hex[3 * 48 + 4] = "";
    size_t n = f->len < 48 ? f->len : 48;
    for (size_t i = 0; i < n; i++)
        snprintf(hex + 3 * i, 4, "%02x ", f->params[i]);
    if (f->len > n)
        strcat(hex, "...");
    PR_DEBUG("ezsp %s %s(0x%02x) seq %u fc 0x%02x [%s]", dir, ezsp_frame_name(f->id), f->id, f->seq,
             f->fc, hex);
}

// Under the lock, after the queue changed: the NCP holds its callbacks while the queue has less
// room than its window may still bring.
void update_not_ready(ezsp_host *h)
{
    // Runs after both adding and removing, so the same test sets the hold when room gets short and
    // lifts it once dispatching has freed enough.
    ash_host_set_not_ready(&h->ash, EZSP_CALLBACK_QUEUE - h->q_count < EZSP_CALLBACK_RESERVE);
}

// A full ring loses the new frame and keeps the older ones, so the order of the queued callbacks
// is preserved.
void enqueue(ezsp_host *h, const ezsp_frame *f)
{
    if (h->q_count == EZSP_CALLBACK_QUEUE) {
        h->callbacks_dropped++;
        PR_WARN("ezsp: callback queue full, %s dropped", ezsp_frame_name(f->id));
        return;
    }
    h->queue[(h->q_head + h->q_count) % EZSP_CALLBACK_QUEUE] = *f;
    // The count is published after the frame is copied, so a reader that sees the new count with
    // acquire ordering also sees a complete entry.
    __atomic_store_n(&h->q_count, h->q_count + 1, __ATOMIC_RELEASE);
    update_not_ready(h);
    af_loop_wake(); // queued by a command of another thread: the host loop dispatches it
}

// One DATA payload from ASH.
void on_data(void *arg, const uint8_t *b, size_t len)
{
    ezsp_host *h = (ezsp_host *)arg;
    ezsp_frame f;
    size_t hdr;
    // The marker in the third byte selects the long header, with the id in the fifth. A 7-byte
    // payload thus has 2 parameter bytes with the marker and 4 without it.
    if (len >= 5 && b[2] == EZSP_EXTENDED_FRAME_ID) {
        hdr = 5;
        f.id = b[4];
    } else if (len >= 3) {
        hdr = 3;
        f.id = b[2];
    } else {
        PR_DEBUG("ezsp: no frame, %u bytes", (unsigned)len);
        return;
    }
    f.seq = b[0];
    f.fc = b[1];
    f.len = (uint16_t)(len - hdr);
    memcpy(f.params, b + hdr, f.len);
    trace("rx", &f);
    if (!(f.fc & EZSP_FC_RESPONSE)) {
        PR_DEBUG("ezsp: frame 0x%02x without the response bit dropped", f.id);
        return;
    }
    if (f.fc & EZSP_FC_OVERFLOW)
        PR_WARN("ezsp: NCP lost callbacks (overflow)");
    // Callbacks are queued even while a command waits, so their handlers never run in the middle
    // of send_and_wait.
    if ((f.fc & EZSP_FC_CALLBACK_TYPE_MASK) != EZSP_FC_CALLBACK_NONE) {
        enqueue(h, &f);
        return;
    }
    // The sequence number keeps a late answer to an earlier command from being taken for this one.
    // A refusal carries its own id instead of the command's, so it is matched by sequence alone.
    if (h->waiting && f.seq == h->wait_seq && (f.id == h->wait_id || f.id == EZSP_INVALID_COMMAND)) {
        h->response = f;
        h->have_response = true;
        return;
    }
    PR_DEBUG("ezsp: unawaited response %s seq %u dropped", ezsp_frame_name(f.id), f.seq);
}

// Called with the command lock held when ASH went down: commands waiting on the lock give up at
// once. Returns true when this loss is still to be reported.
bool mark_down(ezsp_host *h)
{
    if (h->ash.connected)
        return false;
    pthread_mutex_lock(&h->mu);
    // Read before the flag is set, so only the first caller to notice a loss gets true; a
    // successful ezsp_host_start arms the report again.
    bool report = !h->loss_reported;
    h->up = false;
    h->loss_reported = true;
    pthread_cond_broadcast(&h->cv);
    pthread_mutex_unlock(&h->mu);
    return report;
}

// The error callback hears of a loss once (after the lock is released).
void report_loss(ezsp_host *h, bool report, uint8_t status)
{
    if (report) {
        PR_WARN("ezsp: NCP link lost, status 0x%02x", status);
        if (h->on_error)
            h->on_error(h->error_arg, status);
    }
}

// The caller must hold the command lock, because there is a single set of wait fields and a single
// response slot. rsp is written only on success, and a refusal by the NCP counts as success here;
// ezsp_command sorts that out.
int send_and_wait(ezsp_host *h, const ezsp_frame *cmd, ezsp_frame *rsp)
{
    uint8_t b[ASH_MAX_EZSP_LEN];
    size_t n = 0;
    b[n++] = cmd->seq;
    b[n++] = cmd->fc;
    // The version command keeps the short header, since its answer decides whether the long one
    // may be used.
    if (h->extended && cmd->id != EZSP_VERSION) {
        b[n++] = EZSP_EXTENDED_FRAME_ID;
        b[n++] = 0x00;
    }
    b[n++] = cmd->id;
    if (n + cmd->len > sizeof(b))
        return EZSP_ERROR_COMMAND_TOO_LONG;
    memcpy(b + n, cmd->params, cmd->len);
    n += cmd->len;
    trace("tx", cmd);
    // Set before sending: a leftover have_response would end the loop at once with the previous
    // command's answer.
    h->waiting = true;
    h->wait_seq = cmd->seq;
    h->wait_id = cmd->id;
    h->have_response = false;
    int st = ash_host_send(&h->ash, b, n);
    // The response time runs from the command's ACK (ASH retransmits until then).
    uint64_t start = 0;
    while (st == EZSP_SUCCESS && !h->have_response) {
        st = ash_host_poll(&h->ash, 10);
        // A start of 0 means the clock is not running. If the ACK is first seen at 5000 ms, the
        // wait fails once more than EZSP_RESPONSE_TIMEOUT_MS has passed since then.
        if (h->ash.pending)
            start = 0;
        else if (!start)
            start = ash_now_ms();
        if (st == EZSP_SUCCESS && start && ash_now_ms() - start > EZSP_RESPONSE_TIMEOUT_MS) {
            st = EZSP_ERROR_NO_RESPONSE;
            break;
        }
    }
    h->waiting = false;
    if (st != EZSP_SUCCESS && st != EZSP_ERROR_NO_RESPONSE)
        return st;
    if (st == EZSP_ERROR_NO_RESPONSE) {
        PR_WARN("ezsp: no response to %s", ezsp_frame_name(cmd->id));
        return st;
    }
    *rsp = h->response;
    return EZSP_SUCCESS;
}

} // namespace

// The host begins in the down state, so commands return EZSP_NOT_CONNECTED until a start succeeds.
// ASH keeps h as the handler's argument, so the structure must stay at the same address.
void ezsp_host_init(ezsp_host *h, const ash_serial_ops *io, ezsp_error_cb on_error, void *arg)
{
    memset(h, 0, sizeof(*h));
    ash_host_init(&h->ash, io, on_data, h);
    pthread_mutex_init(&h->mu, nullptr);
    pthread_cond_init(&h->cv, nullptr);
    h->on_error = on_error;
    h->error_arg = arg;
    h->loss_reported = true; // nothing to report before the first start
}

void ezsp_host_destroy(ezsp_host *h)
{
    pthread_cond_destroy(&h->cv);
    pthread_mutex_destroy(&h->mu);
}

// A plain lock waits until the holder is done; a command lock also stops waiting, and fails, as
// soon as the link is down. Re-entry by the owner succeeds even then, which is why ezsp_command
// checks the up flag again.
static bool lock_impl(ezsp_host *h, bool command)
{
    pthread_t self = pthread_self();
    pthread_mutex_lock(&h->mu);
    // The owner field is meaningful only while depth is above 0, so depth is tested first.
    if (h->depth > 0 && pthread_equal(h->owner, self)) {
        h->depth++;
        pthread_mutex_unlock(&h->mu);
        return true;
    }
    while (h->depth > 0 && !(command && !h->up))
        pthread_cond_wait(&h->cv, &h->mu);
    if (command && !h->up) {
        pthread_mutex_unlock(&h->mu);
        return false;
    }
    h->owner = self;
    h->depth = 1;
    pthread_mutex_unlock(&h->mu);
    return true;
}

void ezsp_lock(ezsp_host *h) { lock_impl(h, false); }
bool ezsp_lock_command(ezsp_host *h) { return lock_impl(h, true); }

void ezsp_unlock(ezsp_host *h)
{
    pthread_mutex_lock(&h->mu);
    // All waiters are woken because plain and command waiters share the condition, and each checks
    // its own again.
    if (h->depth > 0 && --h->depth == 0)
        pthread_cond_broadcast(&h->cv);
    pthread_mutex_unlock(&h->mu);
}

bool ezsp_host_is_up(ezsp_host *h)
{
    pthread_mutex_lock(&h->mu);
    bool up = h->up;
    pthread_mutex_unlock(&h->mu);
    return up;
}

// Takes the plain lock, as a command lock would fail while the host is down. The version exchange
// calls send_and_wait directly for the same reason. protocol must not be null: the header form is
// chosen from it.
int ezsp_host_start(ezsp_host *h, uint8_t desired, uint8_t *protocol, uint8_t *stack_type,
                    uint16_t *stack_version)
{
    ezsp_lock(h);
    pthread_mutex_lock(&h->mu);
    h->up = false;
    h->extended = false;
    // Callbacks left from before the reset are discarded.
    h->q_count = 0;
    pthread_cond_broadcast(&h->cv); // commands waiting on the lock give up while the NCP restarts
    pthread_mutex_unlock(&h->mu);
    int st = ash_host_reset(&h->ash);
    if (st == EZSP_SUCCESS) {
        ezsp_frame cmd = {}, rsp = {};
        cmd.seq = h->seq++;
        cmd.id = EZSP_VERSION;
        cmd.len = (uint16_t)ezsp_encode_command(EZSP_VERSION, cmd.params, sizeof(cmd.params), (unsigned)desired);
        st = send_and_wait(h, &cmd, &rsp);
        if (st == EZSP_SUCCESS && ezsp_decode_response(EZSP_VERSION, rsp.params, rsp.len, protocol,
                                                       stack_type, stack_version) < 0)
            st = EZSP_ERROR_TRUNCATED;
        if (st == EZSP_SUCCESS) {
            pthread_mutex_lock(&h->mu);
            // Protocol 4 keeps the 3-byte header; 5 and above switch later commands to the 5-byte
            // one.
            h->extended = *protocol >= 5;
            h->up = true;
            h->loss_reported = false;
            pthread_mutex_unlock(&h->mu);
        }
    }
    ezsp_unlock(h);
    return st;
}

// On failure the reported length stays 0. A response longer than cap is cut without an error: 10
// bytes with a cap of 4 give 4 bytes, length 4 and success.
int ezsp_command(ezsp_host *h, uint8_t id, const uint8_t *params, size_t len, uint8_t *rsp,
                 size_t cap, size_t *rsp_len)
{
    if (rsp_len)
        *rsp_len = 0;
    if (len > EZSP_MAX_PARAMS)
        return EZSP_ERROR_COMMAND_TOO_LONG;
    if (!ezsp_lock_command(h))
        return EZSP_NOT_CONNECTED;
    if (!h->up) { // the lock was taken recursively by the start-up itself
        ezsp_unlock(h);
        return EZSP_NOT_CONNECTED;
    }
    ezsp_frame cmd, r;
    cmd.seq = h->seq++;
    cmd.fc = 0;
    cmd.id = id;
    cmd.len = (uint16_t)len;
    if (len)
        memcpy(cmd.params, params, len);
    int st = send_and_wait(h, &cmd, &r);
    if (st == EZSP_SUCCESS && r.id == EZSP_INVALID_COMMAND) {
        // The NCP's reason is the first parameter byte; an empty refusal gets a fixed code
        // instead.
        st = r.len ? r.params[0] : EZSP_ERROR_INVALID_FRAME_ID;
        PR_WARN("ezsp: %s refused by the NCP, reason 0x%02x", ezsp_frame_name(id), st);
    } else if (st == EZSP_SUCCESS && (r.fc & EZSP_FC_TRUNCATED)) {
        st = EZSP_ERROR_TRUNCATED;
    } else if (st == EZSP_SUCCESS) {
        size_t n = r.len < cap ? r.len : cap;
        if (n)
            memcpy(rsp, r.params, n);
        if (rsp_len)
            *rsp_len = n;
    }
    // The link state is read before unlocking, since another thread may restart the link right
    // afterwards.
    bool lost = !h->ash.connected;
    bool report = mark_down(h);
    ezsp_unlock(h);
    if (lost)
        report_loss(h, report, (uint8_t)st);
    else if (st != EZSP_SUCCESS && h->on_error) // refused, truncated or unanswered commands too
        h->on_error(h->error_arg, (uint8_t)st);
    return st;
}

// Polls without waiting, so frames that arrive between commands still reach on_data. While the
// link is down it returns EZSP_NOT_CONNECTED without touching ASH.
int ezsp_host_tick(ezsp_host *h)
{
    if (!ezsp_lock_command(h))
        return EZSP_NOT_CONNECTED;
    int st = ash_host_poll(&h->ash, 0);
    bool report = mark_down(h);
    ezsp_unlock(h);
    report_loss(h, report, (uint8_t)st);
    return st;
}

// Uses the plain lock, so callbacks queued before a loss are still delivered. Callbacks added
// while fn runs are handled in the same call, and the result counts them too.
int ezsp_host_dispatch(ezsp_host *h, ezsp_callback_cb fn, void *arg)
{
    int ran = 0;
    for (;;) {
        ezsp_frame f;
        ezsp_lock(h);
        bool have = h->q_count > 0;
        if (have) {
            // Copied out because the slot can be reused once the lock is released; fn can then
            // send commands of its own.
            f = h->queue[h->q_head];
            h->q_head = (h->q_head + 1) % EZSP_CALLBACK_QUEUE;
            h->q_count--;
            update_not_ready(h);
        }
        ezsp_unlock(h);
        if (!have)
            return ran;
        fn(arg, &f);
        ran++;
    }
}
