// BGLib transport: command/response buffers, the wait for a matching response, the event ring.
#include "bglib.h"

#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#include <pthread.h>
#include <string.h>

namespace {

constexpr int k_tries = 3;
constexpr int k_waits = 10;
constexpr uint32_t k_wait_ms = 100;
// Longest real sleep of one wait turn: the deadline itself is read on the gateway layer's clock,
// so a test that drives the clock ends a silent wait without sitting through it.
constexpr uint32_t k_turn_ms = 10;

pthread_mutex_t s_bgapi_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// Guards the line reads and the ring: the host task peeks while a command of another thread waits.
pthread_mutex_t s_rx_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t s_sig_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_sig_cond = PTHREAD_COND_INITIALIZER;
uint32_t s_sig_seq;

bglib_output_fn s_output;
bglib_input_fn s_input;
bglib_peek_fn s_peek;

bglib_msg s_cmd;
bglib_msg s_rsp;
bglib_msg s_evt_out; // the record handed out by peek and wait
bglib_msg s_ring[BGLIB_EVENT_RING];
uint32_t s_ring_head, s_ring_count;

uint32_t s_fail_count;
uint32_t s_oom_count;
bglib_stats s_stats;

// The fixed fields of the events this host reads, and where a length-prefixed array starts (0: none):
// an event that carries them is taken whatever follows; one the host only logs has no row.
struct evt_shape {
    uint8_t cls, id, fixed, array_at;
};
const evt_shape k_evt_shapes[] = {
    {0x00, 0x00, 4, 0},  // DFU boot: version
    {0x00, 0x01, 2, 0},  // DFU boot failure: reason
    {0x01, 0x00, 18, 0}, // system boot: versions, build, bootloader, hardware, hash
    {0x03, 0x00, 11, 11}, // scan report: rssi, packet type, address, type, bonding, data
    {0x08, 0x00, 9, 0},  // connection opened: address, type, master, connection (bonding, advertiser unread)
    {0x08, 0x01, 3, 0},  // connection closed: reason, connection
    {0x08, 0x03, 3, 0},  // RSSI
    {0x08, 0x04, 2, 0},  // PHY status
    {0x09, 0x00, 3, 0},  // MTU exchanged
    {0x09, 0x01, 6, 6},  // service: connection, service, uuid
    {0x09, 0x02, 5, 5},  // characteristic: connection, handle, properties, uuid
    {0x09, 0x03, 4, 4},  // descriptor: connection, handle, uuid
    {0x09, 0x04, 7, 7},  // characteristic value: connection, handle, opcode, offset, value
    {0x09, 0x06, 3, 0},  // procedure completed: connection, result
    {0x0A, 0x02, 7, 7},  // user write request
    {0x0A, 0x03, 3, 0},  // characteristic status: connection, characteristic (the flags when there)
    {0x0C, 0x00, 1, 0},  // soft timer: handle
    {0x14, 0x0B, 8, 0},  // IV recovery needed: two IV indices
    {0x14, 0x0C, 5, 0},  // IV update state: index, state
    {0x15, 0x00, 7, 0},  // provisioner initialised: networks, address, IV index
};

// An event shorter than its fields, or whose array runs past its end, is not handed out.
bool event_fits(const bglib_msg *m)
{
    uint8_t cls = BGLIB_HDR_CLASS(m->header), id = BGLIB_HDR_ID(m->header);
    uint32_t len = BGLIB_HDR_LEN(m->header);
    for (const evt_shape &e : k_evt_shapes) {
        if (e.cls != cls || e.id != id)
            continue;
        if (len < e.fixed)
            return false;
        return !e.array_at || (uint32_t)e.array_at + m->payload[e.array_at - 1] <= len;
    }
    return true;
}

bool is_mesh_send(uint32_t header)
{
    uint8_t cls = BGLIB_HDR_CLASS(header), id = BGLIB_HDR_ID(header);
    return (cls == 0x1E && (id == 0x00 || id == 0x01)) || (cls == 0x19 && id == 0x00);
}

// Reads one whole packet from the line into out. The serial side puts whole packets only.
bool line_read(bglib_msg *out)
{
    if (!s_input || !s_peek || s_peek() < 4)
        return false;
    uint8_t hdr[4];
    if (s_input(4, hdr) != 4)
        return false;
    uint32_t header = (uint32_t)hdr[0] | (uint32_t)hdr[1] << 8 | (uint32_t)hdr[2] << 16 | (uint32_t)hdr[3] << 24;
    uint32_t len = BGLIB_HDR_LEN(header);
    if (len > BGLIB_MAX_PAYLOAD) {
        // Never put in by the serial side; a foreign input cannot push the buffers over.
        PR_ERR("bglib packet too long:%u", len);
        return false;
    }
    if (len && s_input(len, out->payload) != (int32_t)len)
        return false;
    out->header = header;
    return true;
}

void ring_push(const bglib_msg *m)
{
    if (!event_fits(m)) {
        s_stats.short_events++;
        PR_ERR("bglib event 0x%08x shorter than its fields skipped (%u)", m->header, s_stats.short_events);
        return;
    }
    if (s_ring_count == BGLIB_EVENT_RING) {
        s_stats.ring_dropped++;
        PR_WARN("bglib event ring full, event 0x%08x dropped (%u)", m->header, s_stats.ring_dropped);
        return;
    }
    uint32_t at = (s_ring_head + s_ring_count) % BGLIB_EVENT_RING;
    s_ring[at].header = m->header;
    memcpy(s_ring[at].payload, m->payload, BGLIB_HDR_LEN(m->header));
    s_ring_count++;
}

bool ring_pop(bglib_msg *out)
{
    if (!s_ring_count)
        return false;
    const bglib_msg &m = s_ring[s_ring_head];
    out->header = m.header;
    memcpy(out->payload, m.payload, BGLIB_HDR_LEN(m.header));
    s_ring_head = (s_ring_head + 1) % BGLIB_EVENT_RING;
    s_ring_count--;
    return true;
}

// Waits until the receive side signals new bytes after seq, or ms pass (real time, at most one turn).
void wait_signal(uint32_t seq, uint32_t ms)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_nsec += (long)ms * 1000000L;
    ts.tv_sec += ts.tv_nsec / 1000000000L;
    ts.tv_nsec %= 1000000000L;
    pthread_mutex_lock(&s_sig_mutex);
    while (s_sig_seq == seq) {
        if (pthread_cond_timedwait(&s_sig_cond, &s_sig_mutex, &ts) != 0)
            break;
    }
    pthread_mutex_unlock(&s_sig_mutex);
}

uint32_t signal_seq(void)
{
    pthread_mutex_lock(&s_sig_mutex);
    uint32_t v = s_sig_seq;
    pthread_mutex_unlock(&s_sig_mutex);
    return v;
}

struct cond_init {
    cond_init()
    {
        pthread_condattr_t a;
        pthread_condattr_init(&a);
        pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
        pthread_cond_init(&s_sig_cond, &a);
        pthread_condattr_destroy(&a);
    }
} s_cond_init;

// Takes packets off the line until the response to key arrives (true) or the line is empty;
// events go to the ring, responses to other commands are skipped.
bool take_until_response(uint32_t key)
{
    bool got = false;
    pthread_mutex_lock(&s_rx_mutex);
    bglib_msg scratch, *m = &scratch;
    while (!got && line_read(m)) {
        if (BGLIB_HDR_TYPE(m->header) == BGLIB_TYPE_EVT) {
            ring_push(m);
        } else if (BGLIB_HDR_KEY(m->header) == key) {
            s_rsp.header = m->header;
            memcpy(s_rsp.payload, m->payload, BGLIB_HDR_LEN(m->header));
            got = true;
        } else {
            s_stats.stale_responses++;
            PR_DEBUG("bglib stale response 0x%08x skipped", m->header);
        }
    }
    pthread_mutex_unlock(&s_rx_mutex);
    return got;
}

void send_packet(uint32_t header)
{
    uint8_t pkt[4 + BGLIB_MAX_PAYLOAD];
    uint32_t len = BGLIB_HDR_LEN(header);
    pkt[0] = (uint8_t)header;
    pkt[1] = (uint8_t)(header >> 8);
    pkt[2] = (uint8_t)(header >> 16);
    pkt[3] = (uint8_t)(header >> 24);
    memcpy(pkt + 4, s_cmd.payload, len);
    s_output(4 + len, pkt);
}

bool load_command(uint32_t header, const void *payload)
{
    uint32_t len = BGLIB_HDR_LEN(header);
    if (len > BGLIB_MAX_PAYLOAD) {
        PR_ERR("bglib command 0x%08x too long", header);
        return false;
    }
    s_cmd.header = header;
    if (payload && payload != s_cmd.payload && len)
        memmove(s_cmd.payload, payload, len);
    return true;
}

void set_no_response(uint32_t header)
{
    s_rsp.header = BGLIB_HDR(BGLIB_HDR_TYPE(header), 2, BGLIB_HDR_CLASS(header), BGLIB_HDR_ID(header));
    s_rsp.payload[0] = BGLIB_RESULT_NO_RESPONSE & 0xFF;
    s_rsp.payload[1] = BGLIB_RESULT_NO_RESPONSE >> 8;
}

} // namespace

void bglib_io_hooks(bglib_output_fn output, bglib_input_fn input, bglib_peek_fn peek)
{
    pthread_mutex_lock(&s_rx_mutex);
    s_output = output;
    s_input = input;
    s_peek = peek;
    pthread_mutex_unlock(&s_rx_mutex);
}

void bglib_rx_notify(void)
{
    pthread_mutex_lock(&s_sig_mutex);
    s_sig_seq++;
    pthread_cond_broadcast(&s_sig_cond);
    pthread_mutex_unlock(&s_sig_mutex);
}

bglib_msg *bglib_cmd_buf(void) { return &s_cmd; }
bglib_msg *bglib_rsp_buf(void) { return &s_rsp; }

uint16_t bglib_rsp_result(void)
{
    if (BGLIB_HDR_LEN(s_rsp.header) < 2)
        return BGLIB_RESULT_NO_RESPONSE;
    return (uint16_t)(s_rsp.payload[0] | s_rsp.payload[1] << 8);
}

void bglib_lock(void) { pthread_mutex_lock(&s_bgapi_mutex); }
void bglib_unlock(void) { pthread_mutex_unlock(&s_bgapi_mutex); }

void bglib_cmd_send_wait(uint32_t header, const void *payload)
{
    bglib_lock();
    set_no_response(header);
    if (!load_command(header, payload) || !s_output) {
        s_fail_count++;
        bglib_unlock();
        return;
    }
    uint32_t key = BGLIB_HDR_KEY(header);
    for (int t = 0; t < k_tries; t++) {
        send_packet(header);
        for (int w = 0; w < k_waits; w++) {
            uint64_t deadline = uni_time_get_uptime_ms() + k_wait_ms;
            for (;;) {
                uint32_t seq = signal_seq();
                if (take_until_response(key)) {
                    if (is_mesh_send(header)) {
                        uint16_t r = bglib_rsp_result();
                        if (r == BGLIB_RESULT_OUT_OF_MEMORY)
                            s_oom_count++;
                        else if (r == 0)
                            s_oom_count = 0;
                    }
                    s_fail_count = 0;
                    bglib_unlock();
                    return;
                }
                uint64_t now = uni_time_get_uptime_ms();
                if (now >= deadline)
                    break;
                uint64_t left = deadline - now;
                wait_signal(seq, left < k_turn_ms ? (uint32_t)left : k_turn_ms);
            }
        }
        PR_DEBUG("responese timeout and retry..%d", t);
    }
    PR_DEBUG("responese fail!");
    PR_DEBUG("response retry failed");
    set_no_response(header);
    s_fail_count++;
    bglib_unlock();
}

void bglib_cmd_send_nowait(uint32_t header, const void *payload)
{
    bglib_lock();
    if (load_command(header, payload) && s_output)
        send_packet(header);
    bglib_unlock();
}

const bglib_msg *bglib_event_peek(void)
{
    const bglib_msg *out = nullptr;
    pthread_mutex_lock(&s_rx_mutex);
    if (ring_pop(&s_evt_out)) {
        out = &s_evt_out;
    } else {
        while (line_read(&s_evt_out)) {
            if (BGLIB_HDR_TYPE(s_evt_out.header) == BGLIB_TYPE_EVT) {
                if (!event_fits(&s_evt_out)) {
                    s_stats.short_events++;
                    PR_ERR("bglib event 0x%08x shorter than its fields skipped (%u)", s_evt_out.header,
                           s_stats.short_events);
                    continue;
                }
                out = &s_evt_out;
                break;
            }
            s_stats.stale_responses++;
            PR_DEBUG("bglib stale response 0x%08x skipped", s_evt_out.header);
        }
    }
    pthread_mutex_unlock(&s_rx_mutex);
    return out;
}

const bglib_msg *bglib_event_wait(uint32_t timeout_ms)
{
    uint64_t deadline = uni_time_get_uptime_ms() + timeout_ms;
    for (;;) {
        uint32_t seq = signal_seq();
        const bglib_msg *m = bglib_event_peek();
        if (m)
            return m;
        uint64_t now = uni_time_get_uptime_ms();
        if (now >= deadline)
            return nullptr;
        uint64_t left = deadline - now;
        wait_signal(seq, left < k_turn_ms ? (uint32_t)left : k_turn_ms);
    }
}

int bglib_input_pending(void)
{
    pthread_mutex_lock(&s_rx_mutex);
    bool any = s_ring_count > 0 || (s_peek && s_peek() >= 4);
    pthread_mutex_unlock(&s_rx_mutex);
    return any ? 1 : 0;
}

void bglib_event_ring_clear(void)
{
    pthread_mutex_lock(&s_rx_mutex);
    memset(s_ring, 0, sizeof(s_ring));
    s_ring_head = s_ring_count = 0;
    pthread_mutex_unlock(&s_rx_mutex);
}

void bglib_input_drop(void)
{
    pthread_mutex_lock(&s_rx_mutex);
    bglib_msg scratch;
    while (line_read(&scratch)) {
    }
    s_ring_head = s_ring_count = 0;
    pthread_mutex_unlock(&s_rx_mutex);
}

uint32_t bglib_fail_count(void) { return s_fail_count; }
uint32_t bglib_oom_count(void) { return s_oom_count; }

void bglib_counters_clear(void)
{
    bglib_lock();
    s_fail_count = s_oom_count = 0;
    bglib_unlock();
}

void bglib_stats_get(bglib_stats *out)
{
    if (out)
        *out = s_stats;
}

void bglib_reset(void)
{
    bglib_lock();
    bglib_io_hooks(nullptr, nullptr, nullptr);
    bglib_event_ring_clear();
    s_fail_count = s_oom_count = 0;
    s_stats = bglib_stats{};
    memset(&s_cmd, 0, sizeof(s_cmd));
    memset(&s_rsp, 0, sizeof(s_rsp));
    bglib_unlock();
}
