// BGAPI step machine of the mesh gateway core and the NCP operations its steps send.
#include "core/bgapi_step.h"

#include "ncp_bytes.h"
#include "utility/mesh_gw_nodes.h"
#include "utility/mesh_gw_timer.h"
#include "utility/mesh_gw_util.h"

#include <string.h>

// Carries one NCP operation at a time through start, send, wait, retry and end, moving at most one
// state per bgapi_step_run call. A send handler reads its input record from the step's argument,
// packs it little-endian with Pay, passes it to bgapi_cmd and picks the next state: wait when the
// NCP accepts, retry when it refuses, fault when the input is unusable, end when nothing is left
// to confirm. A step has to go through bgapi_step_init first. The scan count, the network state,
// the key records and the library's response buffer are shared between steps.
#define LOG_ERR MESH_GW_LOG_ERR
#define LOG_INFO MESH_GW_LOG_DUMP
#define LOG_DEBUG MESH_GW_LOG_TRACE

namespace {

// Number of steps that currently want beacon scanning. The NCP runs one scan for all of them, so
// the start command goes out on the change from 0 to 1 and the stop command on the change from 1
// to 0.
uint8_t s_scan_ref;

void trace(const char *name, uint32_t state)
{
    mesh_gw_state_trace(LOG_DEBUG, name, state);
}

// Little-endian payload builder.
struct Pay {
    // The room beyond the largest payload takes small overruns; anything past the array is dropped
    // by u8, which still counts it in n.
    uint8_t b[BGLIB_MAX_PAYLOAD + 32];
    uint32_t n = 0;
    Pay &u8(uint32_t v)
    {
        // n grows even when the byte no longer fits. bgapi_cmd then sees a length above
        // BGLIB_MAX_PAYLOAD and refuses the command, so a cut payload is never sent as if it were
        // complete.
        if (n < sizeof b)
            b[n] = (uint8_t)v;
        n++;
        return *this;
    }
    // Low byte first: 0x2001 goes out as 01 20. Bits above the field's width are dropped.
    Pay &u16(uint32_t v) { return u8(v).u8(v >> 8); }
    Pay &u32(uint32_t v) { return u16(v).u16(v >> 16); }
    // Writes a byte array as one length byte followed by the data. The length byte keeps the low 8
    // bits of len, so callers must stay at 255 or below: 256 would announce an empty array.
    Pay &arr(const uint8_t *p, uint32_t len)
    {
        u8(len);
        for (uint32_t i = 0; i < len; i++)
            u8(p[i]);
        return *this;
    }
};

// The step's input record seen as T, or null when the step has no argument or no input; the send
// handlers turn null into a fault where they need the record. The cast is unchecked, so whoever
// builds the step must supply the record type its handlers expect.
template <class T> T *in_of(bgapi_step *s)
{
    return s->arg ? (T *)s->arg->in : nullptr;
}

// Result of a configuration-client request; stores its request handle on success.
uint16_t cfg_client_cmd(bgapi_step *s, uint8_t id, const Pay &p)
{
    uint8_t h[4];
    // The response carries a 4-byte handle after the result. The wait handler compares it with the
    // handle in the status event, which keeps a late answer to an earlier request from ending this
    // step. After a refusal the previous handle stays in place.
    uint16_t r = bgapi_cmd(0x27, id, p.b, p.n, h, sizeof h);
    if (r == 0)
        s->req_handle = ncp_le32(h);
    return r;
}

} // namespace

// Fills in a step before it is run. The state and the retry count are not touched here, so the
// caller has to set them itself. The argument and the event are kept as pointers and must outlive
// the step's use of them.
void bgapi_step_init(bgapi_step_fn start, bgapi_step_fn send, bgapi_step_fn wait, uint32_t send_delay_ms,
                     uint32_t wait_timeout_ms, bgapi_step_arg *arg, int32_t fired_timer_id, const bglib_msg *evt,
                     bgapi_step *step)
{
    step->timer_id = MESH_GW_TIMER_NONE;
    step->send_delay_ms = send_delay_ms;
    step->wait_timeout_ms = wait_timeout_ms;
    step->fired_timer_id = fired_timer_id;
    // No request is outstanding yet; cfg_client_cmd replaces this once the NCP has accepted one.
    step->req_handle = -1;
    step->start = start;
    step->send = send;
    step->wait = wait;
    step->evt = evt;
    step->arg = arg;
    step->scratch = nullptr;
}

// Gives the step's timer back. Setting the id to MESH_GW_TIMER_NONE makes a second call do nothing
// and keeps fired() from matching a timer the step no longer owns.
void bgapi_step_timer_release(bgapi_step *step)
{
    if (step->timer_id != MESH_GW_TIMER_NONE) {
        mesh_gw_timer_deregister((uint32_t)step->timer_id);
        step->timer_id = MESH_GW_TIMER_NONE;
    }
}

// Arms the step's one timer. The same timer serves first as the send delay and then as the wait
// timeout, so arming it for one use replaces the other.
void bgapi_step_timer_start(bgapi_step *step, uint32_t interval_ms)
{
    mesh_gw_timer_restart_once(&step->timer_id, interval_ms, mesh_gw_timer_fired);
}

// Drops what a wait handler has gathered so far, so a retry begins with no leftover pieces of the
// previous answer.
static void scratch_free(bgapi_step *s)
{
    mesh_gw_free(s->scratch);
    s->scratch = nullptr;
}

// True when the timer event being handled belongs to this step. The first test matters because a
// step without a timer must not match an event that carries MESH_GW_TIMER_NONE as its id.
static bool fired(const bgapi_step *s)
{
    return s->timer_id != MESH_GW_TIMER_NONE && s->fired_timer_id == s->timer_id;
}

// Runs the handler of the current state and returns 0 while the step is in progress or done, 1
// when the retries are used up and 2 on a fault. Success is told from progress by the state
// reaching _B_BGAPI_DONE, not by the return value.
int bgapi_step_run(bgapi_step *s)
{
    switch (s->state) {
    case _B_BGAPI_START:
        trace("_B_BGAPI_START!", s->state);
        if (s->start) {
            s->start(s);
            // The delay is armed only if the start handler chose to send. One that ends the step
            // at once, such as bgapi_start_ddb_lookup on a hit, needs no timer.
            if (s->state == _B_BGAPI_SEND)
                bgapi_step_timer_start(s, s->send_delay_ms);
            return 0;
        }
        s->state = _B_BGAPI_SEND;
        if (s->send)
            bgapi_step_timer_start(s, s->send_delay_ms);
        return 0;
    case _B_BGAPI_SEND:
        trace("_B_BGAPI_SEND!", s->state);
        // Without a send handler there is no delay to sit out: the step moves to waiting on this
        // call, whatever event caused it.
        if (!s->send) {
            s->state = _B_BGAPI_WAIT;
            // The timer is left alone when there is no wait handler either, since the next run
            // goes straight to the end.
            if (s->wait)
                bgapi_step_timer_start(s, s->wait_timeout_ms);
        } else if (fired(s)) {
            // Reached only on the step's own timer event; other events that run the step during
            // the delay leave it in this state.
            s->send(s);
            // The wait timeout starts after the command was accepted. A handler that chose retry,
            // fault or end gets no timeout.
            if (s->state == _B_BGAPI_WAIT)
                bgapi_step_timer_start(s, s->wait_timeout_ms);
        }
        return 0;
    case _B_BGAPI_WAIT:
        trace("_B_BGAPI_WAIT!", s->state);
        // An operation confirmed by its command response alone has no wait handler and is complete
        // here.
        if (!s->wait) {
            s->state = _B_BGAPI_END;
            return 0;
        }
        // The handler runs before the timeout test, so an event that completes the step wins. It
        // also lets bgapi_wait_timer take the firing of the step's timer as its success instead of
        // a timeout.
        s->wait(s);
        if (s->state == _B_BGAPI_WAIT && fired(s)) {
            mesh_gw_debug_printf(LOG_ERR, "operation timeout!, will retry\r\n");
            s->state = _B_BGAPI_RETRY;
        }
        return 0;
    case _B_BGAPI_RETRY:
        trace("_B_BGAPI_RETRY!", s->state);
        // Timer and scratch buffer go before the restart, because the next attempt arms its own
        // timer and gathers its data anew.
        bgapi_step_timer_release(s);
        scratch_free(s);
        s->retry++;
        // With a limit of 3 and a count starting at 0, failures one to three restart the step and
        // the fourth returns 1. The state stays at retry in that case, so the caller has to stop
        // running the step.
        if (s->retry > BGAPI_STEP_RETRY_MAX) {
            mesh_gw_debug_printf(LOG_ERR, "BGAPI failure, max retries reached\r\n");
            return 1;
        }
        s->state = _B_BGAPI_START;
        return 0;
    // A fault is not retried, since the same unusable input would fail again. The state is kept
    // and the caller learns of it by the return value 2.
    case _B_BGAPI_FAULT:
        trace("_B_BGAPI_END!", s->state);
        bgapi_step_timer_release(s);
        scratch_free(s);
        mesh_gw_debug_printf(LOG_ERR, "BGAPI system fault!\r\n");
        return 2;
    case _B_BGAPI_END:
        trace("_B_BGAPI_END!", s->state);
        // The timeout may still be pending when the answer came early; without the release it
        // would fire after the step is done.
        bgapi_step_timer_release(s);
        scratch_free(s);
        s->state = _B_BGAPI_DONE;
        return 0;
    default:
        return 0;
    }
}

// Sends a command, blocks until its response is in and returns the 16-bit result at the front of
// that response. What follows the result is copied to rsp, cut to rsp_len. For example, a 6-byte
// response gives the result from bytes 0 and 1 and a 4-byte request handle from bytes 2 to 5.
uint16_t bgapi_cmd(uint8_t cls, uint8_t id, const void *payload, uint32_t len, void *rsp, uint32_t rsp_len)
{
    // Cleared before anything can fail, so a refused command or a short response leaves zeros for
    // the caller to read instead of stack contents.
    if (rsp && rsp_len)
        memset(rsp, 0, rsp_len);
    // Checked before the lock is taken and before anything is sent. It is also what catches a Pay
    // that has counted past its buffer.
    if (len > BGLIB_MAX_PAYLOAD)
        return BGAPI_RESULT_TOO_LONG;
    // The lock is held until the response has been copied out, because the response buffer belongs
    // to the library and the next command overwrites it.
    bglib_lock();
    bglib_cmd_send_wait(BGLIB_HDR(BGLIB_TYPE_CMD, len, cls, id), payload);
    const bglib_msg *r = bglib_rsp_buf();
    uint32_t n = BGLIB_HDR_LEN(r->header);
    // A response too short to hold a result is reported as BGLIB_RESULT_NO_RESPONSE, so callers
    // have just one nonzero test to make.
    uint16_t result = n >= 2 ? ncp_le16(r->payload) : BGLIB_RESULT_NO_RESPONSE;
    if (rsp && rsp_len && n > 2)
        memcpy(rsp, r->payload + 2, n - 2 < rsp_len ? n - 2 : rsp_len);
    bglib_unlock();
    return result;
}

// Start handler for operations that get a single attempt. With the count already above the limit,
// the first failure makes bgapi_step_run return 1 instead of restarting the step.
void bgapi_start_no_retry(bgapi_step *step)
{
    step->retry = BGAPI_STEP_RETRY_MAX + 1;
    step->state = _B_BGAPI_SEND;
}

uint8_t bgapi_scan_ref_get(void)
{
    return s_scan_ref;
}

// Clears the count without telling the NCP, so the next bgapi_send_scan_start sends a real scan
// command again.
void bgapi_scan_ref_reset(void)
{
    s_scan_ref = 0;
}

// Joins the running scan or starts one. Each successful call must be matched by one
// bgapi_send_scan_stop, or the scan never ends: two starts leave the count at 2, the first stop
// lowers it to 1 and the second sends the stop command.
void bgapi_send_scan_start(bgapi_step *s)
{
    if (s_scan_ref != 0) {
        s_scan_ref++;
        s->state = _B_BGAPI_WAIT;
        return;
    }
    uint16_t r = bgapi_cmd(0x15, 0x01, nullptr, 0, nullptr, 0);
    if (r == 0) {
        // Counted only after the NCP accepted, so a retry finds 0 and sends the command again.
        s_scan_ref = 1;
        mesh_gw_debug_printf(LOG_DEBUG, "scan - scanning for beacons\r\n");
        s->state = _B_BGAPI_WAIT;
    } else {
        mesh_gw_debug_printf(LOG_ERR, "scan failed with code: %x\r\n", r);
        s->state = _B_BGAPI_RETRY;
    }
}

void bgapi_send_scan_stop(bgapi_step *s)
{
    // At 2 or more someone else still needs the scan, and at 0 nothing is running; both go on
    // without a command. The inner test keeps the unsigned count from wrapping below 0.
    if (s_scan_ref != 1) {
        if (s_scan_ref > 0)
            s_scan_ref--;
        s->state = _B_BGAPI_WAIT;
        return;
    }
    uint16_t r = bgapi_cmd(0x15, 0x3A, nullptr, 0, nullptr, 0);
    if (r == 0) {
        s_scan_ref = 0;
        mesh_gw_debug_printf(LOG_DEBUG, "stop scan success\r\n");
        s->state = _B_BGAPI_WAIT;
        return;
    }
    mesh_gw_debug_printf(LOG_ERR, "stop scan failed : 0x%X\r\n", r);
    // After this many failed attempts the scan is taken as stopped although the NCP refused. The
    // next start then sends its command instead of counting onto a scan nobody can end.
    if (s->retry > 9)
        s_scan_ref = 0;
    s->state = _B_BGAPI_RETRY;
}

void bgapi_send_model_pub_set(bgapi_step *s)
{
    const bgapi_model_pub_in *in = in_of<bgapi_model_pub_in>(s);
    if (!in) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    mesh_gw_debug_printf(LOG_INFO, "publish set: model %4.4x -> address %4.4x...", in->model_id, in->pub_addr);
    Pay p;
    // The element is sent as its offset from the node's primary address: element 0x0105 of node
    // 0x0102 becomes 3. The element address must therefore not be below the node address.
    p.u16(in->net_idx).u16(in->node).u8(in->element - in->node).u16(in->vendor_id).u16(in->model_id);
    p.u16(in->pub_addr).u16(in->appkey_idx).u8(in->credentials).u8(in->ttl).u32(in->period_ms);
    p.u8(in->retrans_count).u16(in->retrans_interval_ms);
    uint16_t r = cfg_client_cmd(s, 0x0C, p);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, "failed with result 0x%X\r\n", r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    mesh_gw_debug_printf(LOG_INFO, "[%d]success - waiting ack\r\n", (int)(uint32_t)s->req_handle);
    s->state = _B_BGAPI_WAIT;
}

// Asks a node for a model's subscription addresses. The response brings only the request handle;
// the addresses arrive later as events and are gathered by bgapi_wait_sub_list.
void bgapi_send_sub_list_get(bgapi_step *s)
{
    const bgapi_model_in *in = in_of<bgapi_model_in>(s);
    if (!in) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    p.u16(in->net_idx).u16(in->node).u8(in->element - in->node).u16(in->vendor_id).u16(in->model_id);
    uint16_t r = cfg_client_cmd(s, 0x15, p);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, "get sublist call failed with result 0x%X\r\n", r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    mesh_gw_debug_printf(LOG_INFO, "success - waiting get sublist event...\r\n");
    s->state = _B_BGAPI_WAIT;
}

// The configuration-client requests whose payload is the network key index and the node.
static void node_request(bgapi_step *s, uint8_t id, const char *fail, const char *ok, Pay *extra, uint8_t fail_level)
{
    const bgapi_node_in *in = in_of<bgapi_node_in>(s);
    if (!in) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    p.u16(in->net_idx).u16(in->node);
    // Extra bytes follow the common part unchanged, without a length byte in front.
    if (extra)
        for (uint32_t i = 0; i < extra->n; i++)
            p.u8(extra->b[i]);
    uint16_t r = cfg_client_cmd(s, id, p);
    if (r != 0) {
        // Both values are passed whatever the format uses: most callers print only the result, the
        // composition data request also prints the node. Surplus arguments to a format are
        // ignored, so a new format must keep the order result, node.
        mesh_gw_debug_printf(fail_level, fail, r, in->node);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    mesh_gw_debug_printf(LOG_INFO, "%s", ok);
    s->state = _B_BGAPI_WAIT;
}

void bgapi_send_node_reset(bgapi_step *s)
{
    node_request(s, 0x2D, "reset node call failed with result 0x%X\r\n", "success - waiting node reset\r\n", nullptr,
                 LOG_ERR);
}

void bgapi_send_relay_get(bgapi_step *s)
{
    node_request(s, 0x21, "get relay failed with result 0x%X\r\n", "success - waiting get relay to get ack\r\n",
                 nullptr, LOG_ERR);
}

void bgapi_send_friend_get(bgapi_step *s)
{
    node_request(s, 0x27, "get friend failed with result 0x%X\r\n", "success - waiting get friend to get ack\r\n",
                 nullptr, LOG_ERR);
}

// Requests composition data page 0, the page bgapi_dcd_parse understands. Its failure is logged at
// information level, unlike the other node requests.
void bgapi_send_dcd_get(bgapi_step *s)
{
    Pay page;
    page.u8(0);
    node_request(s, 0x2C, "get dcd call failure 0x%X, addr %x will retry\r\n", "requesting DCD from the node...\r\n",
                 &page, LOG_INFO);
}

// Sends a vendor message to one address in pieces of at most 16 bytes, all within this one call,
// and ends the step without waiting for an event. A 40-byte message goes out as 16, 16 and 8 bytes
// with the final flag 0, 0 and 1.
void bgapi_send_vendor_message(bgapi_step *s)
{
    const mesh_vendor_msg *m = in_of<mesh_vendor_msg>(s);
    // The length is checked before any piece is sent, so an oversized record cannot lead to reads
    // beyond its payload.
    if (!m || m->len > MESH_VENDOR_MSG_MAX) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    uint32_t off = 0;
    // A do loop, so a message without payload still goes out as one empty piece marked final.
    do {
        uint32_t n = m->len - off > 16 ? 16 : m->len - off;
        uint8_t final = off + n >= m->len;
        Pay p;
        p.u16(0).u16(m->vendor_id).u16(m->model_id).u16(m->addr).u8(0).u16(m->index).u8(1).u8(m->opcode);
        p.u8(final).arr(m->payload + off, n);
        // The payload may carry a device's secrets: the trace names the command and its length only.
        mesh_gw_debug_printf(LOG_INFO, "[mesh_host]: vendor model to be sent: 0x19/0x00 len %u\r\n", p.n);
        uint16_t r = bgapi_cmd(0x19, 0x00, p.b, p.n, nullptr, 0);
        if (r != 0) {
            mesh_gw_debug_printf(LOG_ERR, "vendor model send error!:%x\r\n", r);
            // The offset is local, so a retry sends the message again from its first piece, not
            // from the one that was refused.
            s->state = _B_BGAPI_RETRY;
            return;
        }
        off += n;
    } while (off < m->len);
    s->state = _B_BGAPI_END;
}

// Resets the NCP without waiting for a command response; the boot event is what confirms it.
// bgapi_cmd cannot be used here because it blocks for a response, hence the lock taken by hand.
void bgapi_send_system_reset(bgapi_step *s)
{
    uint8_t mode = 0;
    bglib_lock();
    bglib_cmd_send_nowait(BGLIB_HDR(BGLIB_TYPE_CMD, 1, 0x01, 0x01), &mode);
    bglib_unlock();
    s->state = _B_BGAPI_WAIT;
}

// Shared by the subscription and binding requests to a node. The two differ in layout: the
// application key index goes before the vendor id, while the subscription address goes after the
// model id. Each caller sets exactly one of with_addr and with_key.
static void model_request(bgapi_step *s, uint8_t id, bool with_addr, bool with_key, const char *fail, const char *ok)
{
    const bgapi_model_in *in = in_of<bgapi_model_in>(s);
    if (!in) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    p.u16(in->net_idx).u16(in->node).u8(in->element - in->node);
    if (with_key)
        p.u16(in->appkey_idx);
    p.u16(in->vendor_id).u16(in->model_id);
    if (with_addr)
        p.u16(in->addr);
    uint16_t r = cfg_client_cmd(s, id, p);
    if (r != 0) {
        // The key formats print the node and then the result, the address formats the result
        // alone. A format passed with the wrong flag would print the node as the error.
        if (with_key)
            mesh_gw_debug_printf(LOG_ERR, fail, in->node, r);
        else
            mesh_gw_debug_printf(LOG_ERR, fail, r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    mesh_gw_debug_printf(LOG_INFO, ok, (int)(uint32_t)s->req_handle);
    s->state = _B_BGAPI_WAIT;
}

void bgapi_send_model_sub_add(bgapi_step *s)
{
    // The record is tested here just for the log line; model_request turns a missing one into a
    // fault.
    if (const bgapi_model_in *in = in_of<bgapi_model_in>(s))
        mesh_gw_debug_printf(LOG_INFO, "subscription add, model %4.4x -> address %4.4x...", in->model_id, in->addr);
    model_request(s, 0x0E, true, false, "failed with result 0x%X\r\n", "success[%d] - waiting ack\r\n");
}

void bgapi_send_model_sub_remove(bgapi_step *s)
{
    if (const bgapi_model_in *in = in_of<bgapi_model_in>(s))
        mesh_gw_debug_printf(LOG_INFO, "subscription del, model %4.4x from address %4.4x\r\n", in->model_id, in->addr);
    model_request(s, 0x10, true, false, "sub del failed with result 0x%X\r\n", "success[%d] - waiting ack\r\n");
}

// Binds a model on a node to an application key. The confirmation is the status event with this
// request's handle, not the command result, which only says that the request was accepted for
// sending.
void bgapi_send_model_bind(bgapi_step *s)
{
    if (const bgapi_model_in *in = in_of<bgapi_model_in>(s))
        mesh_gw_debug_printf(LOG_INFO,
                             "APP_BIND, model %4.4x to key index %x\r\naddr: 0x%4.4x\r\nelement addr: 0x%4.4x\r\n"
                             "nwkId: 0x%4.4x\r\nvendorId: 0x%4.4x\r\n",
                             in->model_id, in->appkey_idx, in->node, in->element, in->net_idx, in->vendor_id);
    model_request(s, 0x08, false, true, "Appkey bind failed. addr %x, error: %x\r\n", "success - waiting bind ack\r\n");
}

void bgapi_send_model_unbind(bgapi_step *s)
{
    if (const bgapi_model_in *in = in_of<bgapi_model_in>(s))
        mesh_gw_debug_printf(LOG_INFO, "APP_UNBIND, model %4.4x from key index %x\r\n", in->model_id, in->appkey_idx);
    model_request(s, 0x09, false, true, "Appkey unbind failed. addr %x, error: %x\r\n",
                  "success - waiting unbind ack\r\n");
}

// Commands on the gateway's own node: accepted results end as success with their note.
static void local_request(bgapi_step *s, uint8_t id, const Pay &p, uint16_t ok1, uint16_t ok2, const char *note,
                          const char *fail, const char *ok)
{
    uint16_t r = bgapi_cmd(0x22, id, p.b, p.n, nullptr, 0);
    // ok1 and ok2 are result codes that count as success. Callers without such codes pass 0, which
    // the first test keeps from matching, so their note may be null.
    if (r != 0 && (r == ok1 || r == ok2)) {
        mesh_gw_debug_printf(LOG_INFO, note, r);
        r = 0;
    } else if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, fail, r);
        s->state = _B_BGAPI_RETRY;
        return;
    } else if (ok) {
        mesh_gw_debug_printf(LOG_DEBUG, "%s", ok);
    }
    s->state = _B_BGAPI_WAIT;
}

static void local_bind(bgapi_step *s, uint8_t id, uint16_t ok1, uint16_t ok2, const char *fail)
{
    const bgapi_model_in *in = in_of<bgapi_model_in>(s);
    if (!in) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    // The first field is 0 whatever element the record names, so the record's node, element and
    // network key index have no effect on local bindings.
    p.u16(0).u16(in->appkey_idx).u16(in->vendor_id).u16(in->model_id);
    local_request(s, id, p, ok1, ok2, "[cmd_host]: Missing model in NCP or already bound. Result: 0x%x.\r\n", fail,
                  nullptr);
}

void bgapi_send_local_model_bind(bgapi_step *s)
{
    // Both accepted codes mean that a retry could not change anything, as the note logged for them
    // says. Repeating a bind that already exists therefore succeeds.
    local_bind(s, 0x0A, 0x0C01, 0x0C02, "failed to local bind app key : 0x%x, will retry.\r\n");
}

void bgapi_send_local_model_unbind(bgapi_step *s)
{
    // No codes are accepted here: with 0 and 0 each nonzero result leads to a retry, unlike in the
    // bind.
    local_bind(s, 0x0B, 0, 0, "failed to local unbind app key : 0x%x, will retry.\r\n");
}

static void local_sub(bgapi_step *s, uint8_t id, const char *fail, const char *ok)
{
    const bgapi_model_in *in = in_of<bgapi_model_in>(s);
    if (!in) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    p.u16(0).u16(in->vendor_id).u16(in->model_id).u16(in->addr);
    // The same code fills both slots because a subscription has one accepted failure; the step
    // then goes on as if the subscription had been changed.
    local_request(s, id, p, 0x0C02, 0x0C02, "[cmd_host]: Missing model in NCP.\r\n", fail, ok);
}

void bgapi_send_local_sub_add(bgapi_step *s)
{
    local_sub(s, 0x0C, "failed to local add sub : 0x%x, will retry.\r\n", "local add sub successful\r\n");
}

void bgapi_send_local_sub_remove(bgapi_step *s)
{
    local_sub(s, 0x0D, "failed to local del sub : 0x%x, will retry.\r\n", "local del sub successful\r\n");
}

static void appkey_request(bgapi_step *s, uint8_t id, const char *fail, const char *ok)
{
    const bgapi_appkey_in *in = in_of<bgapi_appkey_in>(s);
    if (!in) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    // The network key index is sent twice, first for the request itself and last as part of the
    // key's description, so both fields name the same network.
    p.u16(in->net_idx).u16(in->node).u16(in->appkey_idx).u16(in->net_idx);
    uint16_t r = cfg_client_cmd(s, id, p);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, fail, in->node, r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    mesh_gw_debug_printf(LOG_INFO, ok, in->node);
    s->state = _B_BGAPI_WAIT;
}

void bgapi_send_appkey_add(bgapi_step *s)
{
    appkey_request(s, 0x05, "Appkey deployment failed. addr %x, error: %x\r\n", "Appkey being deployed to %x\r\n");
}

void bgapi_send_appkey_remove(bgapi_step *s)
{
    appkey_request(s, 0x06, "Appkey removal failed. addr %x, error: %x\r\n", "Appkey being removed from %x\r\n");
}

// Shared by the beacon, TTL, friend and relay settings of a node. The relay alone takes a
// retransmit count and interval after the value; for the others those record fields are ignored.
static void value_request(bgapi_step *s, uint8_t id, bool relay, const char *fail, const char *ok)
{
    const bgapi_node_value_in *in = in_of<bgapi_node_value_in>(s);
    if (!in) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    p.u16(in->net_idx).u16(in->node).u8(in->value);
    if (relay)
        p.u8(in->count).u16(in->interval_ms);
    uint16_t r = cfg_client_cmd(s, id, p);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, fail, r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    mesh_gw_debug_printf(LOG_INFO, "%s", ok);
    s->state = _B_BGAPI_WAIT;
}

void bgapi_send_beacon_set(bgapi_step *s)
{
    value_request(s, 0x1C, false, "set beacon failed with result 0x%X\r\n",
                  "success - waiting set beacon to get ack\r\n");
}

void bgapi_send_ttl_set(bgapi_step *s)
{
    value_request(s, 0x1E, false, "set ttl failed with result 0x%X\r\n", "success - waiting set ttl to get ack\r\n");
}

void bgapi_send_friend_set(bgapi_step *s)
{
    value_request(s, 0x28, false, "set friend failed with result 0x%X\r\n",
                  "success - waiting set friend to get ack\r\n");
}

void bgapi_send_relay_set(bgapi_step *s)
{
    value_request(s, 0x22, true, "set relay failed: 0x%X\r\n", "success - waiting set relay to get ack\r\n");
}

// Enters a node in the NCP's device database, so that it holds the node's device key. UUID and key
// go out as bare bytes without a length in front.
void bgapi_send_ddb_add(bgapi_step *s)
{
    const mesh_node_rec *n = in_of<mesh_node_rec>(s);
    if (!n) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    // A UUID shorter than 16 bytes is padded with zeros and a longer one cut, because the
    // command's fields after it sit at fixed offsets.
    uint8_t uuid[16] = {0};
    memcpy(uuid, n->uuid, n->uuid_len < 16 ? n->uuid_len : 16);
    Pay p;
    for (uint8_t b : uuid)
        p.u8(b);
    for (uint8_t b : n->dev_key)
        p.u8(b);
    p.u16(n->netkey_index).u16(n->addr).u8(n->elem_count);
    uint16_t r = bgapi_cmd(0x15, 0x18, p.b, p.n, nullptr, 0);
    if (r == 0) {
        mesh_gw_debug_printf(LOG_DEBUG, "Successful set ddb\r\n");
        // Results 0x0C01 and 0x0C04 below lead to the same state as success, so a caller cannot
        // tell from the step whether the entry was written by this call.
        s->state = _B_BGAPI_WAIT;
    } else if (r == 0x0C01 || r == 0x0C04) {
        mesh_gw_debug_printf(LOG_ERR, "failed to set ddb : 0x%x, we will keep going!\r\n", r);
        s->state = _B_BGAPI_WAIT;
    } else {
        mesh_gw_debug_printf(LOG_ERR, "failed to set ddb : 0x%x, will retry\r\n", r);
        s->state = _B_BGAPI_RETRY;
    }
}

void bgapi_send_ddb_delete(bgapi_step *s)
{
    const mesh_node_rec *n = in_of<mesh_node_rec>(s);
    if (!n) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    // The same zero padding as in bgapi_send_ddb_add, so a short UUID names the entry that was
    // stored for it.
    for (int i = 0; i < 16; i++)
        p.u8(i < n->uuid_len ? n->uuid[i] : 0);
    uint16_t r = bgapi_cmd(0x15, 0x17, p.b, p.n, nullptr, 0);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, "failed to delete ddb : 0x%x, will retry.\r\n", r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    mesh_gw_debug_printf(LOG_INFO, "Successful delete ddb\r\n");
    s->state = _B_BGAPI_WAIT;
}

// Asks the NCP to initialise its provisioner. The result only accepts the request; the network
// state arrives with the initialised event that bgapi_wait_prov_initialized handles.
void bgapi_send_prov_init(bgapi_step *s)
{
    uint16_t r = bgapi_cmd(0x15, 0x00, nullptr, 0, nullptr, 0);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_INFO, "mesh_prov_init result 0x%X", r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    s->state = _B_BGAPI_WAIT;
}

// Writes a firmware image in blocks of at most 128 bytes, each with its length byte: 300 bytes go
// out as 128, 128 and 44. All blocks are sent within this one call, so the host task is busy until
// the image is through. bgapi_send_dfu_finish closes the upload.
void bgapi_send_dfu_upload(bgapi_step *s)
{
    const bgapi_image_in *in = in_of<bgapi_image_in>(s);
    // A null image is accepted when its length is 0; nothing is sent then and the step ends.
    if (!in || (!in->data && in->len)) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    for (uint32_t off = 0; off < in->len; off += 128) {
        uint32_t n = in->len - off > 128 ? 128 : in->len - off;
        Pay p;
        p.arr(in->data + off, n);
        uint16_t r = bgapi_cmd(0x00, 0x02, p.b, p.n, nullptr, 0);
        if (r != 0) {
            mesh_gw_debug_printf(LOG_ERR, "dfu upload error!:%x\r\n", r);
            // Makes the failure final. A restart would begin again at offset 0 while the NCP has
            // already taken the earlier blocks.
            s->retry = BGAPI_STEP_RETRY_MAX + 1;
            s->state = _B_BGAPI_RETRY;
            return;
        }
    }
    s->state = _B_BGAPI_END;
}

// The NCP's device database entry of a UUID: device key, network key index and address, written
// only when it is found (result 0).
static uint16_t ddb_get(const uint8_t *uuid, uint8_t uuid_len, uint8_t *dev_key, uint16_t *netkey, uint16_t *addr)
{
    Pay q;
    // Unlike the add and delete commands, the lookup sends the UUID with a length byte and without
    // padding.
    q.arr(uuid, uuid_len < 16 ? uuid_len : 16);
    uint8_t rsp[20];
    uint16_t r = bgapi_cmd(0x15, 0x16, q.b, q.n, rsp, sizeof rsp);
    if (r == 0) {
        // Bytes 0 to 15 are the device key, 16 and 17 the network key index, 18 and 19 the
        // address. On failure the outputs keep their old values.
        memcpy(dev_key, rsp, 16);
        *netkey = ncp_le16(rsp + 16);
        *addr = ncp_le16(rsp + 18);
    }
    return r;
}

// Start handler that spares provisioning a device the NCP already knows: a hit fills in the
// record's key, network key index and ddb_addr and ends the step with nothing sent. Each nonzero
// result counts as not found and lets the send go ahead.
void bgapi_start_ddb_lookup(bgapi_step *s)
{
    bgapi_prov_rec *p = in_of<bgapi_prov_rec>(s);
    if (!p) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    if (ddb_get(p->uuid, p->uuid_len, p->dev_key, &p->netkey_index, &p->ddb_addr) == 0) {
        mesh_gw_debug_printf(LOG_INFO, "found provisionee in the ddb!\r\n");
        s->state = _B_BGAPI_END;
        return;
    }
    s->state = _B_BGAPI_SEND;
}

// Closes a connection as far as possible. A failure is only logged, since the callers have no use
// for it: the connection may already be gone.
void bgapi_gap_close(uint8_t conn)
{
    mesh_gw_debug_printf(LOG_INFO, "gap closing 0x%x...", conn);
    uint16_t r = bgapi_cmd(0x08, 0x04, &conn, 1, nullptr, 0);
    if (r != 0)
        mesh_gw_debug_printf(LOG_INFO, "error 0x%x!\r\n", r);
    else
        mesh_gw_debug_printf(LOG_INFO, "ok\r\n");
}

void bgapi_start_gap_reconnect(bgapi_step *s)
{
    const bgapi_prov_rec *p = in_of<bgapi_prov_rec>(s);
    // The first attempt has no connection of its own to close. On a retry the handle left in the
    // record is closed first, so that failed attempts do not pile up connections. A missing record
    // is left for the send handler to report.
    if (s->retry != 0 && p)
        bgapi_gap_close(p->conn);
    s->state = _B_BGAPI_SEND;
}

void bgapi_send_gap_connect(bgapi_step *s)
{
    bgapi_prov_rec *p = in_of<bgapi_prov_rec>(s);
    if (!p) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay q;
    for (uint8_t b : p->bd_addr)
        q.u8(b);
    q.u8(p->addr_type).u8(p->phy);
    uint8_t conn = 0;
    uint16_t r = bgapi_cmd(0x03, 0x1A, q.b, q.n, &conn, 1);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_INFO, "gap connect error, will retry\r\n");
        s->state = _B_BGAPI_RETRY;
        return;
    }
    // Kept in the record for the later steps: bgapi_send_provision addresses the device by it and
    // bgapi_start_gap_reconnect closes it.
    p->conn = conn;
    mesh_gw_debug_printf(LOG_INFO, "prov: gap connect 0x%x\r\n", conn);
    s->state = _B_BGAPI_WAIT;
}

// Provisions a device with two commands, the out-of-band requirements first because they govern
// the provisioning that follows. If the second command is refused, the retry repeats both.
void bgapi_send_provision(bgapi_step *s)
{
    const bgapi_prov_rec *p = in_of<bgapi_prov_rec>(s);
    if (!p) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay oob;
    // The second byte is 2 when the record carries out-of-band data and 1 when it does not; the
    // remaining fields are zero.
    oob.u8(0).u8(p->oob_len ? 2 : 1).u16(0).u16(0).u8(0).u8(0);
    if (bgapi_cmd(0x15, 0x0A, oob.b, oob.n, nullptr, 0) != 0) {
        mesh_gw_debug_printf(LOG_ERR, "failed to set oob requirements, will retry\r\n");
        s->state = _B_BGAPI_RETRY;
        return;
    }
    mesh_gw_debug_printf(LOG_INFO, "Successful call of gecko_cmd_mesh_prov_set_oob_requirements\r\n");
    // One nonzero value among address, element count and attention is enough to select the
    // commands that carry all three. With all of them zero the fields are left out and the NCP
    // chooses the address.
    bool given = p->addr || p->elem_count || p->attention;
    // Bearer 1 provisions over the open connection, so its commands take the connection handle,
    // and bgapi_send_gap_connect has to have succeeded before.
    bool gatt = p->bearer == 1;
    Pay q;
    q.u8(p->net_id);
    if (gatt)
        q.u8(p->conn);
    if (given)
        q.u16(p->addr).u8(p->elem_count).u8(p->attention);
    q.arr(p->uuid, p->uuid_len < 16 ? p->uuid_len : 16);
    // The id must agree with the fields packed above. A device on bearer 1 with address 5 gets id
    // 0x36 and the payload network, connection, 05 00, element count, attention, UUID; without the
    // three given values it would be 0x15.
    uint8_t id = gatt ? (given ? 0x36 : 0x15) : (given ? 0x35 : 0x02);
    uint16_t r = bgapi_cmd(0x15, id, q.b, q.n, nullptr, 0);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, "failed to call cmd_mesh_prov_provision_device : 0x%x, will retry.\r\n", r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    mesh_gw_debug_printf(LOG_INFO, "Successful call of cmd_mesh_prov_provision_device\r\n");
    s->state = _B_BGAPI_WAIT;
}

// Rebuilds the provisioner's network from stored values: initialise, set address and IV index,
// then load the keys. Refused commands are logged and skipped, and the step still ends as done, so
// its end does not prove that the keys are in place.
void bgapi_send_prov_restore(bgapi_step *s)
{
    const bgapi_prov_restore_in *in = in_of<bgapi_prov_restore_in>(s);
    if (!in) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    uint16_t r = bgapi_cmd(0x15, 0x00, nullptr, 0, nullptr, 0);
    if (r != 0)
        mesh_gw_debug_printf(LOG_ERR, "prov init error!:%x\r\n", r);
    Pay net;
    net.u16(in->addr).u32(in->iv_index);
    r = bgapi_cmd(0x15, 0x37, net.b, net.n, nullptr, 0);
    if (r != 0)
        mesh_gw_debug_printf(LOG_ERR, "prov init error!:%x\r\n", r);
    // Network keys go in the first pass and application keys in the second, because an application
    // key names the network key it belongs to and that has to exist already.
    for (int pass = 0; pass < 2; pass++) {
        const bgapi_key *keys = pass ? in->appkeys : in->netkeys;
        // A missing key list counts as empty, whatever its count field says.
        uint8_t count = keys ? (pass ? in->appkey_count : in->netkey_count) : 0;
        for (uint8_t i = 0; i < count; i++) {
            Pay k;
            k.u8(pass);
            for (uint8_t b : keys[i].key)
                k.u8(b);
            // A network key has no parent, so its last field is sent as 0.
            k.u16(keys[i].index).u16(pass ? keys[i].netkey_index : 0);
            r = bgapi_cmd(0x22, 0x1A, k.b, k.n, nullptr, 0);
            if (r != 0) {
                mesh_gw_debug_printf(LOG_ERR, pass ? "add appkey[%d] error!:%x\r\n" : "add netkey[%d] error!:%x\r\n", i,
                                     r);
                // Leaves this pass only: after a refused network key the remaining ones are
                // skipped, but the application keys are still tried.
                break;
            }
        }
    }
    s->state = _B_BGAPI_END;
}

void bgapi_send_ps_erase_all(bgapi_step *s)
{
    mesh_gw_debug_printf(LOG_INFO, "[cmd_host]: PS erasing...\r\n");
    uint16_t r = bgapi_cmd(0x0D, 0x01, nullptr, 0, nullptr, 0);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, "ps erase call failure:0x%x\r\n", r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    s->state = _B_BGAPI_WAIT;
}

// Restarts the NCP, with mode 1 into its boot loader and mode 0 into the application. No response
// is awaited, since the NCP goes down instead of answering.
static void reboot_nowait(uint8_t mode)
{
    bglib_lock();
    bglib_cmd_send_nowait(BGLIB_HDR(BGLIB_TYPE_CMD, 1, 0x00, 0x00), &mode);
    bglib_unlock();
}

// Puts the NCP into its boot loader before an upload. The step waits, because the first upload
// block must not be sent until the boot loader has reported its boot.
void bgapi_send_dfu_enter(bgapi_step *s)
{
    reboot_nowait(1);
    s->state = _B_BGAPI_WAIT;
}

void bgapi_send_dfu_finish(bgapi_step *s)
{
    uint16_t r = bgapi_cmd(0x00, 0x03, nullptr, 0, nullptr, 0);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, "dfu finish error!:%x\r\n", r);
        // Final like a refused block: finishing again cannot repair an upload that the NCP
        // rejected.
        s->retry = BGAPI_STEP_RETRY_MAX + 1;
        s->state = _B_BGAPI_RETRY;
        return;
    }
    // Restarted only after the upload was closed. The step ends at once, so catching the boot
    // event of the new firmware is left to a later step.
    reboot_nowait(0);
    s->state = _B_BGAPI_END;
}

// Reads the NCP's own address and serves as a check that the NCP answers. bgapi_cmd would take the
// first two address bytes for a result, so the response is read here directly, with the lock held
// until the copy is made. The output must have room for 6 bytes.
void bgapi_send_bt_address_get(bgapi_step *s)
{
    bglib_lock();
    bglib_cmd_send_wait(BGLIB_HDR(BGLIB_TYPE_CMD, 0, 0x01, 0x03), nullptr);
    const bglib_msg *r = bglib_rsp_buf();
    bool ok = BGLIB_HDR_LEN(r->header) >= 6; // no result field: the substitute of a silent NCP holds 2 bytes
    if (ok && s->arg && s->arg->out)
        memcpy(s->arg->out, r->payload, 6);
    bglib_unlock();
    if (!ok) {
        s->state = _B_BGAPI_RETRY;
        return;
    }
    mesh_gw_debug_printf(LOG_DEBUG, "get_bt_address is responsive.\r\n");
    s->state = _B_BGAPI_WAIT;
}

void bgapi_send_seq_get(bgapi_step *s)
{
    uint8_t elem[2] = {0, 0};
    uint8_t seq[4];
    uint16_t r = bgapi_cmd(0x22, 0x1E, elem, sizeof elem, seq, sizeof seq);
    if (r != 0) {
        // These two codes are logged as debug output rather than as errors, yet they lead to a
        // retry like the others.
        mesh_gw_debug_printf(r == 0x0C01 || r == 0x0C02 ? LOG_DEBUG : LOG_ERR, "get seq error : 0x%4.4X\r\n", r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    // The output, when given, must be a 32-bit variable; it is written only on success.
    if (s->arg && s->arg->out)
        *(uint32_t *)s->arg->out = ncp_le32(seq);
    mesh_gw_debug_printf(LOG_DEBUG, "get seq : 0x%8.8X\r\n", (unsigned)ncp_le32(seq));
    s->state = _B_BGAPI_WAIT;
}

// Builds the generic model commands from one record type. Model id and element lead in each of
// them; the class and command id decide which of the record's other fields follow, so a field that
// a command does not list has no effect.
static void generic_cmd(bgapi_step *s, uint8_t cls, uint8_t id, const char *fail)
{
    const bgapi_generic_in *g = in_of<bgapi_generic_in>(s);
    // Null parameters are allowed with length 0 only, since the array is read up to its length.
    if (!g || (g->len && !g->params)) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    p.u16(g->model_id).u16(g->element);
    // Class and id are joined into one number: class 0x1E with id 0x01 gives 0x1E01, the client
    // set.
    switch (cls << 8 | id) {
    case 0x1E00: // client get
        p.u16(g->addr).u16(g->appkey_idx).u8(g->type);
        break;
    case 0x1E01: // client set
        p.u16(g->addr).u16(g->appkey_idx).u8(g->tid).u32(g->transition).u16(g->delay).u16(g->flags).u8(g->type);
        p.arr(g->params, g->len);
        break;
    // Publishing goes to the address configured for the model, so the destination and application
    // key of the client set are left out.
    case 0x1E02: // client publish
        p.u8(g->tid).u32(g->transition).u16(g->delay).u16(g->flags).u8(g->type).arr(g->params, g->len);
        break;
    case 0x1F00: // server response
        p.u16(g->addr).u16(g->appkey_idx).u32(g->remaining).u16(g->flags).u8(g->type).arr(g->params, g->len);
        break;
    case 0x1F01: // server update
        p.u32(g->remaining).u8(g->type).arr(g->params, g->len);
        break;
    // Reached for 0x1F02. It takes just the type, because the value published is the one given by
    // an earlier server update.
    default: // server publish
        p.u8(g->type);
        break;
    }
    uint16_t r = bgapi_cmd(cls, id, p.b, p.n, nullptr, 0);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, fail, r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    s->state = _B_BGAPI_WAIT;
}

void bgapi_send_generic_client_get(bgapi_step *s)
{
    generic_cmd(s, 0x1E, 0x00, "generic client get error 0x%X!\r\n");
}

void bgapi_send_generic_client_set(bgapi_step *s)
{
    generic_cmd(s, 0x1E, 0x01, "generic client set error 0x%X!\r\n");
}

void bgapi_send_generic_client_publish(bgapi_step *s)
{
    generic_cmd(s, 0x1E, 0x02, "generic client pub error 0x%X!\r\n");
}

void bgapi_send_generic_server_response(bgapi_step *s)
{
    generic_cmd(s, 0x1F, 0x00, "generic server response error 0x%X!\r\n");
}

void bgapi_send_generic_server_update(bgapi_step *s)
{
    generic_cmd(s, 0x1F, 0x01, "generic server update error 0x%X!\r\n");
}

void bgapi_send_generic_server_publish(bgapi_step *s)
{
    generic_cmd(s, 0x1F, 0x02, "generic server publish error 0x%X!\r\n");
}

// Publishes a vendor message in two stages: the pieces of at most 16 bytes load the publication in
// the NCP, then one more command sends it. Neither an address nor a key index is passed, as those
// come from the model's publication settings.
void bgapi_send_vendor_publish(bgapi_step *s)
{
    const mesh_vendor_msg *m = in_of<mesh_vendor_msg>(s);
    if (!m || m->len > MESH_VENDOR_MSG_MAX) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    for (uint32_t off = 0; off < m->len; off += 16) {
        uint32_t n = m->len - off > 16 ? 16 : m->len - off;
        Pay p;
        // The flag after the opcode is 1 on the last piece: 20 bytes go out as 16 with flag 0 and
        // 4 with flag 1.
        p.u16(0).u16(m->vendor_id).u16(m->model_id).u8(m->opcode).u8(off + n >= m->len).arr(m->payload + off, n);
        uint16_t r = bgapi_cmd(0x19, 0x01, p.b, p.n, nullptr, 0);
        if (r != 0) {
            mesh_gw_debug_printf(LOG_ERR, "vendor model set pub error!:%x\r\n", r);
            s->state = _B_BGAPI_RETRY;
            return;
        }
    }
    // Sent after the last piece was accepted. If it is refused, the retry loads all pieces again
    // before publishing.
    Pay p;
    p.u16(0).u16(m->vendor_id).u16(m->model_id);
    uint16_t r = bgapi_cmd(0x19, 0x03, p.b, p.n, nullptr, 0);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, "vendor model pub error!:%x\r\n", r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    s->state = _B_BGAPI_END;
}

void bgapi_send_vendor_model_init(bgapi_step *s)
{
    const mesh_vendor_msg *m = in_of<mesh_vendor_msg>(s);
    // 255 is the most that the array's length byte can express.
    if (!m || m->len > 255) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    p.u16(0).u16(m->vendor_id).u16(m->model_id).u8(1).arr(m->payload, m->len);
    uint16_t r = bgapi_cmd(0x19, 0x04, p.b, p.n, nullptr, 0);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, "vendor model init error!:%x\r\n", r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    s->state = _B_BGAPI_END;
}

// Removes a vendor model, named by vendor and model id alone; the rest of the message record is
// not read.
void bgapi_send_vendor_model_deinit(bgapi_step *s)
{
    const mesh_vendor_msg *m = in_of<mesh_vendor_msg>(s);
    if (!m) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    p.u16(0).u16(m->vendor_id).u16(m->model_id);
    uint16_t r = bgapi_cmd(0x19, 0x05, p.b, p.n, nullptr, 0);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, "vendor model deinit error!:%x\r\n", r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    s->state = _B_BGAPI_END;
}

// Creates a network on the NCP from the 16-byte key in the record and writes the index the NCP
// assigned back into that record. This response holds a one-byte index, the one for application
// keys two bytes.
void bgapi_send_network_create(bgapi_step *s)
{
    bgapi_key_create_in *k = in_of<bgapi_key_create_in>(s);
    if (!k) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    p.arr(k->key, 16);
    uint8_t id = 0;
    uint16_t r = bgapi_cmd(0x15, 0x03, p.b, p.n, &id, 1);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, "problem generating netkey 0x%X\r\n", r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    k->index = id;
    mesh_gw_debug_printf(LOG_INFO, "index of netkey is 0x%X\r\n", id);
    s->state = _B_BGAPI_WAIT;
}

// Creates an application key under the network in netkey_index, which has to be known beforehand,
// for instance from bgapi_send_network_create. The assigned index is written back into the record;
// the log names the index and not the key.
void bgapi_send_appkey_create(bgapi_step *s)
{
    bgapi_key_create_in *k = in_of<bgapi_key_create_in>(s);
    if (!k) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    p.u16(k->netkey_index).arr(k->key, 16);
    uint8_t idx[2];
    uint16_t r = bgapi_cmd(0x15, 0x07, p.b, p.n, idx, 2);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, "problem generating appkey 0x%X\r\n", r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    k->index = ncp_le16(idx);
    mesh_gw_debug_printf(LOG_INFO, "index of appkey is 0x%X\r\n", k->index);
    s->state = _B_BGAPI_WAIT;
}

void bgapi_send_hb_pub_set(bgapi_step *s)
{
    const bgapi_hb_pub_in *in = in_of<bgapi_hb_pub_in>(s);
    if (!in) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    // net_idx belongs to the request and netkey_index to the heartbeats the node is to publish;
    // the two may differ.
    p.u16(in->net_idx).u16(in->node).u16(in->dst).u16(in->netkey_index).u8(in->count_log).u8(in->period_log);
    p.u8(in->ttl).u16(in->features);
    uint16_t r = cfg_client_cmd(s, 0x17, p);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, "failed to call HB pub set : 0x%x, will retry.\r\n", r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    mesh_gw_debug_printf(LOG_DEBUG, "HB pub set successful called\r\n");
    s->state = _B_BGAPI_WAIT;
}

void bgapi_send_nettx_set(bgapi_step *s)
{
    const bgapi_nettx_in *in = in_of<bgapi_nettx_in>(s);
    if (!in) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    p.u16(in->net_idx).u16(in->node).u8(in->count).u16(in->interval_ms);
    uint16_t r = cfg_client_cmd(s, 0x24, p);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, "failed to set nettx : 0x%x, will retry.\r\n", r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    mesh_gw_debug_printf(LOG_DEBUG, "set net tx successful\r\n");
    s->state = _B_BGAPI_WAIT;
}

void bgapi_send_local_nettx_set(bgapi_step *s)
{
    const bgapi_nettx_in *in = in_of<bgapi_nettx_in>(s);
    if (!in) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    p.u8(in->count).u8(in->interval_ms);
    local_request(s, 0x01, p, 0, 0, nullptr, "failed to set nettx : 0x%x, will retry.\r\n", "set net tx successful\r\n");
}

void bgapi_send_local_hb_sub_set(bgapi_step *s)
{
    const bgapi_hb_sub_in *in = in_of<bgapi_hb_sub_in>(s);
    if (!in) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    // A local command gives no request handle, so its result is the only confirmation, and nothing
    // in the record names a node.
    Pay p;
    p.u16(in->src).u16(in->dst).u8(in->period_log);
    local_request(s, 0x14, p, 0, 0, nullptr, "failed to call GW HB sub set : 0x%x, will retry.\r\n",
                  "GW HB sub set successful called\r\n");
}

// Reads the heartbeat statistics of the gateway's subscription. The 4 output bytes are copied as
// received: the count in bytes 0 and 1, low byte first, then the smallest and the largest hop
// count.
void bgapi_send_local_hb_sub_get(bgapi_step *s)
{
    uint8_t v[4];
    uint16_t r = bgapi_cmd(0x22, 0x15, nullptr, 0, v, sizeof v);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, "failed to call GW HB get : 0x%x, will retry.\r\n", r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    if (s->arg && s->arg->out)
        memcpy(s->arg->out, v, sizeof v);
    mesh_gw_debug_printf(LOG_DEBUG, "GW HB get successful called\r\nHB count: %d\r\n   hopmin: %d\r\n   hopmax: %d\r\n",
                         ncp_le16(v), v[2], v[3]);
    s->state = _B_BGAPI_WAIT;
}

void bgapi_send_local_appkey_delete(bgapi_step *s)
{
    // The input is a bare 16-bit key index, not a record.
    const uint16_t *idx = in_of<uint16_t>(s);
    if (!idx) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    // The leading 1 marks an application key, as in the second pass of bgapi_send_prov_restore,
    // where 0 stands for a network key.
    p.u8(1).u16(*idx);
    local_request(s, 0x1B, p, 0, 0, nullptr, "failed to del local appkey : 0x%x, will retry.\r\n",
                  "local appkey delete successful\r\n");
}

namespace {
mesh_ncp_net_state s_net_state = {0, 0x2001, 0}; // the gateway's primary address until a network says otherwise
// Static storage, so the records are zero until someone fills them in through
// mesh_ncp_key_rec_get.
mesh_ncp_key_rec s_key_recs[MESH_NCP_KEY_REC_NUM];
} // namespace

// Hands out the shared state itself, not a copy: changes made through the pointer are seen by all
// users, and bgapi_send_iv_update_set updates it in place.
mesh_ncp_net_state *mesh_ncp_net_state_get(void)
{
    return &s_net_state;
}

// Null for an index at or past MESH_NCP_KEY_REC_NUM, which callers have to test for before they
// store a key.
mesh_ncp_key_rec *mesh_ncp_key_rec_get(uint8_t i)
{
    return i < MESH_NCP_KEY_REC_NUM ? &s_key_recs[i] : nullptr;
}

// A command whose failure retries and whose success waits, with its two log lines.
static void plain_request(bgapi_step *s, uint8_t cls, uint8_t id, const Pay &p, uint8_t ok_level, const char *fail,
                          const char *ok)
{
    uint16_t r = bgapi_cmd(cls, id, p.b, p.n, nullptr, 0);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, fail, r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    mesh_gw_debug_printf(ok_level, "%s", ok);
    s->state = _B_BGAPI_WAIT;
}

void bgapi_send_key_refresh_start(bgapi_step *s)
{
    const bgapi_key_refresh_in *in = in_of<bgapi_key_refresh_in>(s);
    // The count is checked before the loop reads that many entries of the record's key list.
    if (!in || in->appkey_count > BGAPI_KR_APPKEY_MAX) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    // The key list is announced twice, as a number of keys and as a number of bytes: two keys give
    // 02 04 and then four bytes of indexes.
    p.u16(in->netkey_index).u8(in->appkey_count).u8(2u * in->appkey_count);
    for (uint8_t i = 0; i < in->appkey_count; i++)
        p.u16(in->appkeys[i]);
    plain_request(s, 0x15, 0x0B, p, LOG_DEBUG, "failed to start key refresh : 0x%x, will retry.\r\n",
                  "key refresh start successful\r\n");
}

// Fills a node record from the NCP's device database. Unlike in bgapi_start_ddb_lookup, a missing
// entry is a failure here and is retried. The record's key, network key index and address are
// overwritten only when the lookup succeeds.
void bgapi_send_ddb_get(bgapi_step *s)
{
    mesh_node_rec *n = in_of<mesh_node_rec>(s);
    if (!n) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    uint16_t r = ddb_get(n->uuid, n->uuid_len, n->dev_key, &n->netkey_index, &n->addr);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, "failed to get ddb : 0x%x, will retry.\r\n", r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    mesh_gw_debug_printf(LOG_INFO, "Successful get ddb\r\n");
    s->state = _B_BGAPI_WAIT;
}

void bgapi_send_local_pub_set(bgapi_step *s)
{
    const bgapi_model_pub_in *in = in_of<bgapi_model_pub_in>(s);
    if (!in) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    p.u16(0).u16(in->appkey_idx).u16(in->vendor_id).u16(in->model_id).u16(in->pub_addr).u8(in->ttl);
    p.u8(in->period_ms).u8(in->retrans_count).u8(in->credentials);
    local_request(s, 0x11, p, 0, 0, nullptr, "failed to local set pub : 0x%x, will retry.\r\n",
                  "local set pub successful\r\n");
}

void bgapi_send_local_config_set(bgapi_step *s)
{
    const bgapi_local_cfg_in *in = in_of<bgapi_local_cfg_in>(s);
    // Rejects a length beyond the record's value array before the array is read.
    if (!in || in->len > BGAPI_LOCAL_CFG_VALUE_MAX) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    printf("local set config:%d,%d,%d,0x%x\r\n", in->state_id, in->netkey_index, in->len, in->value[0]);
    Pay p;
    p.u16(in->state_id).u16(in->netkey_index).arr(in->value, in->len);
    local_request(s, 0x18, p, 0, 0, nullptr, "failed to local set config : 0x%x, will retry.\r\n",
                  "local set config successful\r\n");
}

// Reads one local setting, named by state id and network key index, into the same record that
// asked for it. The record is thus both input and output, and its old length and value are lost on
// success.
void bgapi_send_local_config_get(bgapi_step *s)
{
    bgapi_local_cfg_in *in = in_of<bgapi_local_cfg_in>(s);
    if (!in) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    p.u16(in->state_id).u16(in->netkey_index);
    // One byte for the length and the rest for the value. bgapi_cmd cuts the response to this
    // size, so the copy below stays within the buffer.
    uint8_t v[1 + BGAPI_LOCAL_CFG_VALUE_MAX];
    uint16_t r = bgapi_cmd(0x22, 0x19, p.b, p.n, v, sizeof v);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, "failed to local get config : 0x%x, will retry.\r\n", r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    // A value longer than the request holds is cut to it.
    in->len = v[0] < BGAPI_LOCAL_CFG_VALUE_MAX ? v[0] : BGAPI_LOCAL_CFG_VALUE_MAX;
    memcpy(in->value, v + 1, in->len);
    // A separate output gets length and value only, so its state id and network key index stay as
    // the caller set them. When it is the input record itself there is nothing left to copy.
    if (s->arg->out && s->arg->out != in) {
        bgapi_local_cfg_in *out = (bgapi_local_cfg_in *)s->arg->out;
        out->len = in->len;
        memcpy(out->value, in->value, in->len);
    }
    mesh_gw_debug_printf(LOG_DEBUG, "local get config successful\r\n");
    s->state = _B_BGAPI_WAIT;
}

// Switches the IV update state by a one-byte flag and then reads back the current IV index,
// because the switch may have changed it.
void bgapi_send_iv_update_set(bgapi_step *s)
{
    const uint8_t *flag = in_of<uint8_t>(s);
    if (!flag) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    uint16_t r = bgapi_cmd(0x22, 0x08, flag, 1, nullptr, 0);
    if (r != 0) {
        printf("update[%d] error : 0x%4.4X\r\n", *flag, r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    printf("update %s success\r\n", *flag ? "on" : "off");
    uint8_t iv[5];
    r = bgapi_cmd(0x14, 0x0D, nullptr, 0, iv, sizeof iv);
    // A failed read does not fail the step: the switch itself has succeeded, and the shared state
    // keeps the index it had.
    if (r != 0)
        mesh_gw_debug_printf(LOG_ERR, "get ivi error : 0x%4.4X\r\n", r);
    else
        s_net_state.iv_index = ncp_le32(iv);
    s->state = _B_BGAPI_WAIT;
}

void bgapi_send_coex_options(bgapi_step *s)
{
    const bgapi_coex_in *in = in_of<bgapi_coex_in>(s);
    if (!in) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    p.u32(in->mask).u32(in->options);
    plain_request(s, 0x20, 0x00, p, LOG_INFO, "coex set option failed with result 0x%X\r\n",
                  "coex set option success\r\n");
}

// Passes an application-defined message to the NCP firmware. Input and output share one layout, a
// length byte followed by that many bytes, so the input must hold in[0] + 1 bytes: 02 AA BB sends
// two data bytes.
void bgapi_send_user_message(bgapi_step *s)
{
    const uint8_t *in = in_of<uint8_t>(s);
    if (!in) {
        s->state = _B_BGAPI_FAULT;
        return;
    }
    Pay p;
    p.arr(in + 1, in[0]);
    uint8_t v[1 + BGLIB_MAX_PAYLOAD];
    uint16_t r = bgapi_cmd(0xFF, 0x00, p.b, p.n, v, sizeof v);
    if (r != 0) {
        mesh_gw_debug_printf(LOG_ERR, "user msg failed with result 0x%X\r\n", r);
        s->state = _B_BGAPI_RETRY;
        return;
    }
    if (s->arg->out) {
        uint8_t *out = (uint8_t *)s->arg->out;
        // A longer reply is cut, so an output of 1 + BGAPI_USER_RSP_MAX bytes is enough, and its
        // length byte gives what was really copied.
        out[0] = v[0] < BGAPI_USER_RSP_MAX ? v[0] : BGAPI_USER_RSP_MAX;
        memcpy(out + 1, v + 1, out[0]);
    }
    mesh_gw_debug_printf(LOG_INFO, "user msg success\r\n");
    s->state = _B_BGAPI_WAIT;
}
