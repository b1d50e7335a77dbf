// Transporters: one stream connection behind a table of operations, so that a client opens, uses
// and closes it without knowing whether TLS is involved. Type 1 is plain TCP (tcp_transporter.h),
// type 2 TLS over an inner TCP transporter (tls_transporter.h).
#pragma once

#include <stdint.h>

#define KORA_TRANS_TYPE_TCP 1
#define KORA_TRANS_TYPE_TLS 2

// Control commands.
#define KORA_TRANS_CMD_SET_CA 1   // TLS: argument is a CA certificate text, trusted by this transporter's
                                  // next connects instead of the built-in CA set (null: built-in again)
#define KORA_TRANS_CMD_GET_FD 2   // argument: int *, receives the socket descriptor
#define KORA_TRANS_CMD_SET_OPTS 3 // argument: tcp_transporter_opts *, applied at the next connect
#define KORA_TRANS_CMD_SET_WAKE 4 // argument: PAL_WAKE_S * (pal_wake.h) or null: a signal of it ends a
                                  // read's wait for the socket with the time-out result (TLS: its
                                  // inner TCP transporter's reads); the read takes the signal

// A read time-out without limit (a read with a wake-up then waits until data or a signal).
#define KORA_TRANS_WAIT_FOREVER 0x7FFFFFFF

typedef struct kora_transporter kora_transporter;
typedef kora_transporter *kora_transporter_t;

typedef int (*kora_trans_connect_fn)(kora_transporter_t t, const char *host, int port, int timeout_ms);
typedef int (*kora_trans_read_fn)(kora_transporter_t t, uint8_t *buf, int len, int timeout_ms);
typedef int (*kora_trans_write_fn)(kora_transporter_t t, const uint8_t *buf, int len, int timeout_ms);
typedef int (*kora_trans_poll_fn)(kora_transporter_t t, int timeout_ms);
typedef int (*kora_trans_close_fn)(kora_transporter_t t);
typedef int (*kora_trans_destroy_fn)(kora_transporter_t t);
typedef int (*kora_trans_ctrl_fn)(kora_transporter_t t, uint32_t cmd, void *arg);

// Head of every transporter record; the kind's own fields follow it.
struct kora_transporter {
    char *name; // set only by a registry; freed by the kind's destroy when set
    kora_trans_connect_fn connect;
    kora_trans_read_fn read;
    kora_trans_write_fn write;
    kora_trans_poll_fn poll_read;
    kora_trans_poll_fn poll_write;
    kora_trans_close_fn close;
    kora_trans_destroy_fn destroy;
    kora_trans_ctrl_fn ctrl;
};

// A new transporter of the type, or null for another type or without memory.
kora_transporter_t kora_transporter_create(int type);
// Fills the operation slots (argument order is not the slot order).
void kora_transporter_set_ops(kora_transporter_t t, kora_trans_connect_fn connect, kora_trans_close_fn close,
                              kora_trans_read_fn read, kora_trans_write_fn write, kora_trans_poll_fn poll_read,
                              kora_trans_poll_fn poll_write, kora_trans_destroy_fn destroy,
                              kora_trans_ctrl_fn ctrl);

// Each calls the transporter's operation and answers its result; -2 for a missing transporter or
// operation.
int kora_transporter_connect(kora_transporter_t t, const char *host, int port, int timeout_ms);
int kora_transporter_read(kora_transporter_t t, uint8_t *buf, int len, int timeout_ms);
int kora_transporter_write(kora_transporter_t t, const uint8_t *buf, int len, int timeout_ms);
int kora_transporter_poll_read(kora_transporter_t t, int timeout_ms);
int kora_transporter_poll_write(kora_transporter_t t, int timeout_ms);
int kora_transporter_close(kora_transporter_t t);
int kora_transporter_ctrl(kora_transporter_t t, uint32_t cmd, void *arg);
// Calls destroy when present (the owner closes first); always 0.
int kora_transporter_destroy(kora_transporter_t t);

// Registry of named transporters: two slots.
#define KORA_TRANSPORT_ARRAY_MAX 2
typedef struct {
    kora_transporter_t trans[KORA_TRANSPORT_ARRAY_MAX];
    uint8_t cnt;
} kora_transport_array;

// A new empty registry ("p_trans array:0x%x"), or null without memory.
kora_transport_array *kora_transport_array_create(void);
// Enters the transporter under a copy of name: 0; -22 when two are held; -2 bad arguments;
// -3 without memory.
int kora_transport_array_add(kora_transport_array *arr, kora_transporter_t t, const char *name);
// The registered transporter of that name, or null.
kora_transporter_t kora_transport_array_find(kora_transport_array *arr, const char *name);
// Destroys every registered transporter and frees the registry.
void kora_transport_array_destroy(kora_transport_array *arr);
