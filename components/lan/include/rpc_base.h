// LAN RPC frame base: frames a body with a 16-bit sequence, an HMAC-SHA256 under a 16-byte key and
// a 16-bit sum, keeps the calls that wait for an answer, expires them once a second and checks and
// dispatches received frames by type. It knows no sockets: finished frames go to a send function,
// received datagrams come in with the sender's "ip:port" text.
//
// Frame (big-endian): 55 AA, version 0, u32 length (23 + L), u16 sequence, u8 type, 20 zero bytes,
// L body bytes, 32 bytes HMAC over bytes 0..29+L (zero without a key), u16 sum of bytes 0..29+L.
#pragma once

#include "pal_sw_timer.h"
#include "pal_system.h"

#include <stdint.h>

#define RPC_FRAME_HEAD_LEN 30
#define RPC_FRAME_EXTRA_LEN 64 // head, HMAC and sum
#define RPC_HMAC_LEN 32
#define RPC_KEY_LEN 16
#define RPC_PEER_ADDR_MAX 22 // "255.255.255.255:65535"

#define RPC_TYPE_REQUEST 0
#define RPC_TYPE_ANSWER 1
#define RPC_TYPE_NOTIFY 2
#define RPC_TYPE_PIPE 3
#define RPC_TYPE_PIPE_ANSWER 4
#define RPC_TYPE_IGNORED 5

typedef int (*RPC_SEND_FUNC)(const char *peer, const uint8_t *frame, uint32_t len, void *user);
typedef int (*RPC_RECV_HANDLER)(const char *peer, const uint8_t *body, uint32_t len, void *user, uint16_t seq);
// On time-out: peer and body null, len 0.
typedef int (*RPC_ANSWER_HANDLER)(const char *peer, const uint8_t *body, uint32_t len, void *user,
                                  const uint8_t *key);

typedef struct rpc_async_item {
    struct rpc_async_item *next;
    uint16_t seq;
    uint8_t is_pipe;
    uint32_t expiry; // monotonic seconds
    void *user;
    RPC_ANSWER_HANDLER handler;
    uint8_t key[RPC_KEY_LEN];
    uint8_t has_key;
    char peer[]; // NUL-terminated
} rpc_async_item;

typedef struct {
    RPC_SEND_FUNC send;
    RPC_RECV_HANDLER on_request;
    RPC_RECV_HANDLER on_notify;
    void *user;
} rpc_base_ops;

typedef struct {
    MUTEX_HANDLE send_mutex;
    uint16_t seq;
    RPC_SEND_FUNC send;
    RPC_RECV_HANDLER on_request;
    RPC_RECV_HANDLER on_notify;
    RPC_RECV_HANDLER on_pipe; // none in the system
    TIMER_ID timer;
    MUTEX_HANDLE async_mutex;
    rpc_async_item *pending;
    void *user;
} rpc_base_ctx;

typedef struct {
    const uint8_t *body;
    uint32_t len;
    uint16_t timeout; // seconds to wait for the answer
    RPC_ANSWER_HANDLER handler;
    const char *peer; // "ip:port"
    void *user;
    const uint8_t *key; // 16 bytes, or null
} rpc_base_msg;

// 0, or the failing creation's code with nothing left allocated.
int rpc_base_init(rpc_base_ctx *base, const rpc_base_ops *ops);
// Deletes the timer and the mutexes; every pending call ends with its handler called as a time-out.
void rpc_base_deinit(rpc_base_ctx *base);

// Each returns the send function's result, -3 when the frame cannot be allocated; call and a
// pipe with a time-out -1 when the pending entry cannot be allocated; -2 for null arguments.
int rpc_base_call(rpc_base_ctx *base, const rpc_base_msg *msg);
int rpc_base_notify(rpc_base_ctx *base, const rpc_base_msg *msg);
int rpc_base_reply(rpc_base_ctx *base, const rpc_base_msg *msg, uint16_t seq);
int rpc_base_pipe(rpc_base_ctx *base, const rpc_base_msg *msg);
int rpc_base_pipe_reply(rpc_base_ctx *base, const rpc_base_msg *msg, uint16_t seq);

// Checks one datagram and dispatches it: the handler's result, 0 for type 5 or an unhandled pipe,
// -1 refused, -2 null arguments, -6 an answer without its pending call. key: 16 bytes or null.
int rpc_base_recv(rpc_base_ctx *base, const char *peer, const uint8_t *buf, uint32_t len, const uint8_t *key);

// 1 when the datagram is as long as its length field says and its HMAC checks under key (16
// bytes), else 0.
int rpc_base_frame_key_ok(const uint8_t *buf, uint32_t len, const uint8_t *key);

// The number of calls waiting for an answer.
int rpc_base_pending_count(rpc_base_ctx *base);
