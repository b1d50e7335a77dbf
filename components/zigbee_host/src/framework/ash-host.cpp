#include "ash-host.h"

#include "ezsp-protocol.h"
#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

namespace {

uint64_t (*s_clock)(void) = nullptr;

uint64_t now_ms() { return ash_now_ms(); }

// Real waits are cut into slices so that a driven clock is seen promptly.
const int k_wait_slice_ms = 10;

// A line that fails a write (it is closed or gone) ends the link: the NCP cannot hear the host.
bool put(ash_host *a, const uint8_t *b, size_t n)
{
    int w = a->io.write(a->io.ctx, b, n);
    if (w == (int)n)
        return true;
    PR_DEBUG("ash: write of %u bytes failed", (unsigned)n);
    if (w < 0)
        ash_host_set_down(a, EZSP_NOT_CONNECTED);
    return false;
}

// An ACK or NAK carries the host's nRdy.
void send_ack_or_nak(ash_host *a, bool nak)
{
    uint8_t w[8];
    put(a, w, nak ? ash_build_nak(a->rx_ack, a->not_ready, w) : ash_build_ack(a->rx_ack, a->not_ready, w));
    if (nak)
        a->count.tx_nak++;
    else
        a->count.tx_ack++;
    if (a->not_ready)
        a->not_ready_at = now_ms();
}

void send_ack(ash_host *a) { send_ack_or_nak(a, false); }
void send_nak(ash_host *a) { send_ack_or_nak(a, true); }

void send_pending(ash_host *a, bool retx)
{
    uint8_t w[ASH_MAX_WIRE_LEN];
    size_t n = ash_build_data(a->pending_frm, a->rx_ack, retx, a->pending_data, a->pending_len, w);
    put(a, w, n);
    a->sent_at = now_ms();
    if (retx) {
        a->pending_retx = true;
        a->count.tx_retx++;
    } else {
        a->count.tx_data++;
    }
}

uint32_t clamp_timer(uint32_t t)
{
    if (t < ASH_T_RX_ACK_MIN) return ASH_T_RX_ACK_MIN;
    if (t > ASH_T_RX_ACK_MAX) return ASH_T_RX_ACK_MAX;
    return t;
}

// An ackNum from the NCP: the pending frame is acknowledged when ackNum has moved past it.
void take_ack(ash_host *a, uint8_t ack_num)
{
    if (!a->pending || ack_num != ((a->pending_frm + 1) & 7))
        return;
    if (!a->pending_retx) {
        uint32_t measured = (uint32_t)(now_ms() - a->sent_at);
        a->t_rx_ack = clamp_timer(a->t_rx_ack * 7 / 8 + measured / 2);
    }
    a->pending = false;
    a->pending_retx = false;
    a->timeouts = 0;
}

void handle_frame(ash_host *a, const ash_frame *f)
{
    switch (f->type) {
    case ASH_FRAME_DATA:
        take_ack(a, f->ack_num);
        if (f->frm_num == a->rx_ack) {
            a->rx_ack = (a->rx_ack + 1) & 7;
            a->reject = false;
            a->count.rx_data++;
            // Delivered before its ACK goes out: a callback that fills the layer above's queue
            // sets nRdy in this very ACK.
            if (a->on_data)
                a->on_data(a->arg, f->data, f->data_len);
            send_ack(a);
        } else if (f->retx) {
            a->count.rx_dup++;
            send_ack(a);
        } else if (!a->reject) {
            a->reject = true;
            send_nak(a);
        }
        break;
    case ASH_FRAME_ACK:
        a->count.rx_ack++;
        take_ack(a, f->ack_num);
        break;
    case ASH_FRAME_NAK:
        a->count.rx_nak++;
        take_ack(a, f->ack_num);
        if (a->pending && f->ack_num == a->pending_frm)
            send_pending(a, true);
        break;
    case ASH_FRAME_RSTACK:
        PR_WARN("ash: NCP reset unasked (code 0x%02x)", f->code);
        a->ncp_code = f->code;
        ash_host_set_down(a, EZSP_ASH_ERROR_NCP_RESET);
        break;
    case ASH_FRAME_ERROR:
        PR_WARN("ash: NCP reports ERROR 0x%02x", f->code);
        a->ncp_code = f->code;
        ash_host_set_down(a, EZSP_ASH_NCP_FATAL_ERROR);
        break;
    default:
        break;
    }
}

// Bad frames from the NCP: one NAK, then Reject until an in-sequence frame.
void bad_frame(ash_host *a)
{
    a->count.rx_bad++;
    if (!a->reject) {
        a->reject = true;
        send_nak(a);
    }
}

void check_ack_timer(ash_host *a)
{
    if (!a->connected || !a->pending || now_ms() - a->sent_at < a->t_rx_ack)
        return;
    a->count.ack_timeouts++;
    a->timeouts++;
    a->t_rx_ack = clamp_timer(a->t_rx_ack * 2);
    if (a->timeouts >= ASH_ACK_TIMEOUTS) {
        PR_WARN("ash: %d ACK time-outs in a row, link down", a->timeouts);
        ash_host_set_down(a, EZSP_ASH_ERROR_TIMEOUTS);
        return;
    }
    send_pending(a, true);
}

// While nRdy is set the NCP hears it again before its hold runs out.
void check_not_ready(ash_host *a)
{
    if (a->connected && a->not_ready && now_ms() - a->not_ready_at >= ASH_T_NRDY_REFRESH)
        send_ack(a);
}

// Reads what is there (waiting up to wait_ms for the first byte); each complete frame goes to fn.
// Returns the wait's result: <0 when the line is gone.
template <typename F> int read_frames(ash_host *a, int wait_ms, F fn)
{
    int w = a->io.wait(a->io.ctx, wait_ms);
    if (w < 0)
        ash_host_set_down(a, EZSP_NOT_CONNECTED); // the line is gone
    if (w <= 0)
        return w;
    uint8_t buf[256];
    int n = a->io.read(a->io.ctx, buf, sizeof(buf));
    for (int i = 0; i < n; i++) {
        size_t len = 0;
        if (ash_deframer_push(&a->rx, buf[i], &len))
            fn(a->rx.buf, len);
    }
    return w;
}

} // namespace

uint64_t ash_now_ms(void) { return s_clock ? s_clock() : pal_system_get_millisecond(); }
void ash_set_clock(uint64_t (*clock)(void)) { s_clock = clock; }

void ash_host_init(ash_host *a, const ash_serial_ops *io, ash_rx_cb on_data, void *arg)
{
    memset(a, 0, sizeof(*a));
    a->io = *io;
    a->on_data = on_data;
    a->arg = arg;
    a->down_status = EZSP_NOT_CONNECTED;
    a->t_rx_ack = ASH_T_RX_ACK_INIT;
    ash_deframer_reset(&a->rx);
}

void ash_host_set_down(ash_host *a, uint8_t status)
{
    if (!a->connected)
        return;
    a->connected = false;
    a->down_status = status;
    a->pending = false;
}

void ash_host_set_not_ready(ash_host *a, bool not_ready)
{
    if (a->not_ready == not_ready)
        return;
    a->not_ready = not_ready;
    if (not_ready)
        a->not_ready_at = now_ms() - ASH_T_NRDY_REFRESH; // the next ACK carries it, or the next poll sends one
    else if (a->connected)
        send_ack(a); // the NCP resumes at once
}

int ash_host_reset(ash_host *a)
{
    a->connected = false;
    a->pending = false;
    for (int attempt = 0; attempt < ASH_RESET_ATTEMPTS; attempt++) {
        uint8_t w[ASH_CANCEL_COUNT + 8];
        memset(w, ASH_CANCEL, ASH_CANCEL_COUNT);
        size_t n = ASH_CANCEL_COUNT + ash_build_rst(w + ASH_CANCEL_COUNT);
        ash_deframer_reset(&a->rx);
        bool gone = !put(a, w, n) && a->io.wait(a->io.ctx, 0) < 0;
        uint64_t start = now_ms();
        int got = -1;
        ash_frame f;
        while (!gone && got < 0 && now_ms() - start < ASH_T_RSTACK_MAX) {
            gone = read_frames(a, k_wait_slice_ms, [&](const uint8_t *raw, size_t len) {
                if (got < 0 && ash_parse(raw, len, &f) == ASH_FRAME_RSTACK)
                    got = f.version;
            }) < 0;
        }
        if (gone)
            break; // no line to reset the NCP on
        if (got < 0)
            continue;
        a->ncp_code = f.code;
        if (got != ASH_VERSION) {
            PR_ERR("ash: NCP speaks ASH version %d", got);
            a->down_status = EZSP_ASH_ERROR_VERSION;
            return EZSP_ASH_ERROR_VERSION;
        }
        PR_DEBUG("ash: RSTACK, reset code 0x%02x", f.code);
        a->tx_frm = 0;
        a->rx_ack = 0;
        a->reject = false;
        a->not_ready = false;
        a->timeouts = 0;
        a->t_rx_ack = ASH_T_RX_ACK_INIT;
        a->connected = true;
        a->down_status = EZSP_SUCCESS;
        return EZSP_SUCCESS;
    }
    PR_ERR("ash: no RSTACK after %d resets", ASH_RESET_ATTEMPTS);
    a->down_status = EZSP_ASH_ERROR_RESET_FAIL;
    return EZSP_ASH_ERROR_RESET_FAIL;
}

int ash_host_poll(ash_host *a, int timeout_ms)
{
    if (!a->connected)
        return a->down_status;
    uint64_t start = now_ms();
    bool got = false; // a frame came: the caller looks at once instead of waiting the time out
    do {
        int slice = timeout_ms <= 0 ? 0 : k_wait_slice_ms;
        read_frames(a, slice, [&](const uint8_t *raw, size_t len) {
            if (!a->connected)
                return;
            got = true;
            ash_frame f;
            if (ash_parse(raw, len, &f) == ASH_FRAME_NONE)
                bad_frame(a);
            else
                handle_frame(a, &f);
        });
        check_ack_timer(a);
        check_not_ready(a);
        if (!a->connected)
            return a->down_status;
    } while (!got && timeout_ms > 0 && now_ms() - start < (uint64_t)timeout_ms);
    return EZSP_SUCCESS;
}

int ash_host_send(ash_host *a, const uint8_t *ezsp, size_t len)
{
    if (len < ASH_MIN_DATA_LEN - 1)
        return EZSP_DATA_FRAME_TOO_SHORT;
    if (len > ASH_MAX_EZSP_LEN)
        return EZSP_DATA_FRAME_TOO_LONG;
    while (a->connected && a->pending) {
        int st = ash_host_poll(a, k_wait_slice_ms);
        if (st != EZSP_SUCCESS)
            return st;
    }
    if (!a->connected)
        return a->down_status;
    memcpy(a->pending_data, ezsp, len);
    a->pending_len = len;
    a->pending_frm = a->tx_frm;
    a->tx_frm = (a->tx_frm + 1) & 7;
    a->pending = true;
    a->pending_retx = false;
    send_pending(a, false);
    return EZSP_SUCCESS;
}
