// ASH in the host role over a serial line: reset, DATA with frame numbers, ACK/NAK, retransmission
// on the adaptive ACK timer, link loss after ASH_ACK_TIMEOUTS consecutive time-outs. One frame in
// flight (TX_K 1). It knows nothing of EZSP: received DATA goes to the receive callback, and the
// layer above says through ash_host_set_not_ready when the NCP is to hold its callbacks (nRdy).
//
// Time comes from pal_system_get_millisecond (the gateway layer's monotonic clock).
#pragma once

#include "ash-codec.h"

#include <stddef.h>
#include <stdint.h>

// The serial line below ASH.
typedef struct {
    int (*write)(void *ctx, const uint8_t *data, size_t len); // bytes written, <0 on error
    int (*read)(void *ctx, uint8_t *buf, size_t cap);         // bytes read, 0 none, <0 on error
    int (*wait)(void *ctx, int timeout_ms);                   // 1 readable, 0 time-out, <0 error
    void *ctx;
} ash_serial_ops;

typedef void (*ash_rx_cb)(void *arg, const uint8_t *ezsp, size_t len);

typedef struct {
    uint32_t tx_data, tx_retx, tx_ack, tx_nak, rx_data, rx_dup, rx_ack, rx_nak, rx_bad, ack_timeouts;
} ash_counters;

typedef struct {
    ash_serial_ops io;
    ash_rx_cb on_data;
    void *arg;
    ash_deframer rx;
    bool connected;
    uint8_t down_status;  // EzspStatus of the last link loss (0 while up or never started)
    uint8_t ncp_code;     // code of the last RSTACK or ERROR
    uint8_t tx_frm;       // frame number of the next new DATA frame
    uint8_t rx_ack;       // next frame number expected from the NCP
    bool reject;
    bool not_ready;       // ACK and NAK frames carry nRdy (the NCP holds its callbacks)
    uint64_t not_ready_at; // when the last frame carrying nRdy went out
    bool pending;         // a DATA frame waits for its ACK
    uint8_t pending_frm;
    uint8_t pending_data[ASH_MAX_EZSP_LEN];
    size_t pending_len;
    bool pending_retx;    // the pending frame was resent (its ACK time is not measured)
    uint64_t sent_at;
    uint32_t t_rx_ack;
    int timeouts;
    ash_counters count;
} ash_host;

void ash_host_init(ash_host *a, const ash_serial_ops *io, ash_rx_cb on_data, void *arg);
// Sends Cancel bytes and RST and waits for RSTACK (ASH_T_RSTACK_MAX each, ASH_RESET_ATTEMPTS
// attempts); EZSP_SUCCESS with frame numbers at 0, or ASH_ERROR_RESET_FAIL / ASH_ERROR_VERSION.
int ash_host_reset(ash_host *a);
// Queues one EZSP frame (waits for the ACK of the previous one). EZSP_SUCCESS or the link's status.
int ash_host_send(ash_host *a, const uint8_t *ezsp, size_t len);
// Reads and handles what arrives within timeout_ms, runs the ACK timer. EZSP_SUCCESS while the link
// is up, else the status of its loss (ASH_ERROR_TIMEOUTS, ASH_ERROR_NCP_RESET, ASH_NCP_FATAL_ERROR,
// NOT_CONNECTED).
int ash_host_poll(ash_host *a, int timeout_ms);
// The framework's clock: pal_system_get_millisecond unless a test hook replaced it (null restores).
uint64_t ash_now_ms(void);
void ash_set_clock(uint64_t (*clock)(void));
// Sets or clears nRdy in the host's ACK and NAK frames. Once set, the next ACK carries it (ash_host_poll
// sends one if no DATA frame is acknowledged first) and ash_host_poll sends it again every
// ASH_T_NRDY_REFRESH ms; clearing it sends an ACK without it at once, so that the NCP resumes its
// callbacks without waiting out its own hold. A reset clears it.
void ash_host_set_not_ready(ash_host *a, bool not_ready);
// Marks the link down with status (first loss wins until the next reset).
void ash_host_set_down(ash_host *a, uint8_t status);
