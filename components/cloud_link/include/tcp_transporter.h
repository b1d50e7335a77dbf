// TCP transporter: name resolution, socket options, an optional local bind, the connect, bounded
// reads and writes and the control commands of one IPv4 stream socket.
#pragma once

#include <stdint.h>

#include "kora_transporter.h"
#include "pal_wake.h"

// Socket options, all zero at creation, replaced as a whole by KORA_TRANS_CMD_SET_OPTS (32 bytes).
typedef struct {
    uint8_t blocking;   // 1: blocking mode after creation
    uint8_t reuse;      // 1: SO_REUSEADDR
    uint8_t no_delay;   // 1: TCP_NODELAY
    uint8_t keep_alive; // 1: TCP keep-alive with the three values below
    uint16_t bind_port; // local port; 0 with bind_addr 0: no bind
    uint32_t bind_addr; // local IPv4 address in host order; non-zero also ties to its interface
    uint32_t send_timeout_ms; // 0: none
    uint32_t recv_timeout_ms; // 0: none
    uint32_t keep_alive_idle;  // seconds before the first probe
    uint32_t keep_alive_intvl; // seconds between probes
    uint32_t keep_alive_cnt;   // probes before the connection is dropped
} tcp_transporter_opts;

// Result codes of the connect.
#define TCP_TRANS_ERR_DNS (-0x7102)        // resolution of the host failed
#define TCP_TRANS_ERR_SOCKET (-0x7103)     // creating the socket failed
#define TCP_TRANS_ERR_REUSE (-0x7104)      // setting address reuse failed
#define TCP_TRANS_ERR_NODELAY (-0x7105)    // setting no-delay failed
#define TCP_TRANS_ERR_KEEPALIVE (-0x7106)  // setting keep-alive failed
#define TCP_TRANS_ERR_BLOCK (-0x7107)      // setting blocking mode failed
#define TCP_TRANS_ERR_BIND (-0x7108)       // the bind failed
#define TCP_TRANS_ERR_CONNECT (-0x710A)    // the connect failed
// A read or write whose socket did not become ready within its time-out.
#define TCP_TRANS_ERR_TIMEOUT (-23)

typedef struct {
    kora_transporter base; // operation table
    tcp_transporter_opts opts;
    int socket_fd; // -1 when no socket is open
    PAL_WAKE_S *wake; // KORA_TRANS_CMD_SET_WAKE; null: reads wait for the socket alone
} tcp_transporter;

// A new transporter (no socket, options zero), or null ("websocket transporter malloc fail").
kora_transporter_t tcp_transporter_create(void);

// 0 connected, or a TCP_TRANS_ERR_* code (no socket is left open). The time-out is not used: the
// connect is bounded by the send time-out of the options.
int tcp_transporter_connect(kora_transporter_t t, const char *host, int port, int timeout_ms);
// Bytes received, 0 when the peer closed, -23 when not readable within timeout_ms (> 0; 0 or less
// receives at once; KORA_TRANS_WAIT_FOREVER: no limit), -2 without a socket, another negative value
// for a receive error. With a wake-up set, its signal also ends the wait with -23 (nothing is
// received then), a hung-up or failed socket is received from (its 0 or error comes back), and
// the time-out runs on the gateway's clock.
int tcp_transporter_read(kora_transporter_t t, uint8_t *buf, int len, int timeout_ms);
// Bytes sent by one send (possibly fewer than len), -23 when not writable within timeout_ms (> 0),
// -2 without a socket, another negative value for a send error.
int tcp_transporter_write(kora_transporter_t t, const uint8_t *buf, int len, int timeout_ms);
// > 0 readable, 0 time-out, < 0 error (-1 for an error condition); -2 without a socket.
int tcp_transporter_poll_read(kora_transporter_t t, int timeout_ms);
// > 0 writable, 0 time-out, < 0 error; -2 without a socket.
int tcp_transporter_poll_write(kora_transporter_t t, int timeout_ms);
// Closes the socket when open; 0 (also when already closed).
int tcp_transporter_close(kora_transporter_t t);
// Frees the record without closing the socket (callers close first); 0.
int tcp_transporter_destroy(kora_transporter_t t);
// KORA_TRANS_CMD_GET_FD: the descriptor into *(int *)arg (-2 for a null argument or no socket);
// KORA_TRANS_CMD_SET_OPTS: copies the options from arg (-2 for null); KORA_TRANS_CMD_SET_WAKE: the
// wake-up of the reads (kept over connects; the owner keeps it alive); other commands: 0.
int tcp_transporter_ctrl(kora_transporter_t t, uint32_t cmd, void *arg);
