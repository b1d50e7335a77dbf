// BGLib transport to the Bluetooth NCP: one command buffer, one response buffer, an event ring.
//
// A BGAPI packet is a 4-byte header and its payload; the buffers hold 256 payload bytes, and a
// packet whose header claims more is never taken in (the serial framing carries at most 256). The header
// word, as the bytes lie on the wire read as a little-endian u32:
//   byte 0: 0x20 command/response, 0xA0 event, plus the payload length's bits 8-10 in bits 0-2;
//   byte 1: the payload length's bits 0-7; byte 2: class id; byte 3: command or event id.
// Every command is built in the command buffer and its response read from the response buffer while
// the caller holds the BGAPI mutex (bglib_lock), so one command is in flight at a time. Events that
// arrive while a command waits go into the ring, from which the host task takes them in order.
#pragma once

#include <stdint.h>

#define BGLIB_MAX_PAYLOAD 256
#define BGLIB_TYPE_CMD 0x20
#define BGLIB_TYPE_EVT 0xA0
#define BGLIB_EVENT_RING 300

#define BGLIB_HDR(type, len, cls, id)                                                               \
    ((uint32_t)(((type) & 0xF8) | (((len) >> 8) & 7)) | ((uint32_t)((len) & 0xFF) << 8) |          \
     ((uint32_t)((cls) & 0xFF) << 16) | ((uint32_t)((id) & 0xFF) << 24))
#define BGLIB_HDR_LEN(h) ((uint32_t)((((h) & 7u) << 8) | (((h) >> 8) & 0xFFu)))
#define BGLIB_HDR_TYPE(h) ((uint8_t)((h) & 0xF8u))
#define BGLIB_HDR_CLASS(h) ((uint8_t)(((h) >> 16) & 0xFFu))
#define BGLIB_HDR_ID(h) ((uint8_t)(((h) >> 24) & 0xFFu))
// Type, class and id of a header: what a response shares with its command.
#define BGLIB_HDR_KEY(h) ((uint32_t)(h) & 0xFFFF00F8u)
// The id word of an event as the host task compares it (0x000100A0: system boot).
#define BGLIB_EVT_ID(cls, id) BGLIB_HDR(BGLIB_TYPE_EVT, 0, cls, id)

// The result the response buffer holds when a command got no matching response: a value no NCP
// sends, so that a caller never reads the previous command's response as its own.
#define BGLIB_RESULT_NO_RESPONSE 0x0D0A
// The NCP's out-of-memory result.
#define BGLIB_RESULT_OUT_OF_MEMORY 0x0182

typedef struct {
    uint32_t header;
    uint8_t payload[BGLIB_MAX_PAYLOAD];
} bglib_msg;

// The transport's byte functions: output sends a whole packet; input reads exactly len bytes
// (negative when fewer are waiting, nothing taken); peek answers how many bytes wait.
typedef void (*bglib_output_fn)(uint32_t len, const uint8_t *data);
typedef int32_t (*bglib_input_fn)(uint32_t len, uint8_t *data);
typedef int32_t (*bglib_peek_fn)(void);

void bglib_io_hooks(bglib_output_fn output, bglib_input_fn input, bglib_peek_fn peek);
// Wakes a waiter once new bytes are there to read (the serial receive side calls it).
void bglib_rx_notify(void);

// The shared buffers.
bglib_msg *bglib_cmd_buf(void);
bglib_msg *bglib_rsp_buf(void);
// The 16-bit result at the start of the response's payload.
uint16_t bglib_rsp_result(void);

// The BGAPI mutex (recursive, so that a command helper may run under a caller's lock).
void bglib_lock(void);
void bglib_unlock(void);

// Sends the command (header word; a length above BGLIB_MAX_PAYLOAD is not sent and counts as no
// response; payload copied into the command buffer unless it is already
// there) and waits for its response: three tries, each of up to ten 100 ms waits on the gateway
// layer's monotonic clock. A matched response clears the failure count; the three mesh sends
// (class 0x1E commands 0x00, 0x01; class 0x19 command 0x00) count out-of-memory results. Without
// a response the response buffer holds the command's header, length 2 and
// BGLIB_RESULT_NO_RESPONSE, and the failure count rises by one.
void bglib_cmd_send_wait(uint32_t header, const void *payload);
// Sends the command without waiting; the response buffer is left alone.
void bglib_cmd_send_nowait(uint32_t header, const void *payload);

// The next event, without blocking: from the ring first, then from the line; null when none. The
// record stays valid until the next peek or wait.
const bglib_msg *bglib_event_peek(void);
// The same, waiting up to timeout_ms for one.
const bglib_msg *bglib_event_wait(uint32_t timeout_ms);
// 1 when a peek would find a packet (in the ring or on the line), else 0.
int bglib_input_pending(void);
// Empties the event ring.
void bglib_event_ring_clear(void);
// Drops every packet waiting on the line and in the ring (a line opened again).
void bglib_input_drop(void);

// Commands without a response after all tries (cleared by any matched response), and consecutive
// out-of-memory results of the mesh sends (cleared by a 0 result of one of them).
uint32_t bglib_fail_count(void);
uint32_t bglib_oom_count(void);
// Sets both counters to 0 (after the NCP reset they asked for was requested).
void bglib_counters_clear(void);

// Transport statistics: events dropped on a full ring, stale responses skipped, events shorter than
// the fields this host reads of them (or with an array past their end) skipped.
typedef struct {
    uint32_t ring_dropped;
    uint32_t stale_responses;
    uint32_t short_events;
} bglib_stats;
void bglib_stats_get(bglib_stats *out);

// Back to the state of process start (hooks, ring, counters): tests and a host restart.
void bglib_reset(void);
