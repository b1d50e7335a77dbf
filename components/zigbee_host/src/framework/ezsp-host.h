// EZSP v7 over ASH: the host's send routine under the recursive command lock, the response wait,
// the callback queue and the report of a link loss. Responses and callbacks are told apart by
// frame-control bits 4-3, never by sequence number.
#pragma once

#include "ash-host.h"
#include "ezsp-protocol.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#define EZSP_MAX_PARAMS (ASH_MAX_EZSP_LEN - 5)
#define EZSP_CALLBACK_QUEUE 16
// With fewer free slots than this the NCP is held off its callbacks (ASH nRdy): the frames it has
// already sent within its window (up to 5) still find room.
#define EZSP_CALLBACK_RESERVE 8
#define EZSP_RESPONSE_TIMEOUT_MS 3200 // after the command's ACK

typedef struct {
    uint8_t seq;
    uint8_t fc;
    uint8_t id;
    uint8_t params[EZSP_MAX_PARAMS];
    uint16_t len;
} ezsp_frame;

// Called once per link loss (not once per failed command), with the loss's EzspStatus, and for
// framework errors such as a callback of unknown id (0x31). Runs on the thread that saw it.
typedef void (*ezsp_error_cb)(void *arg, uint8_t status);
typedef void (*ezsp_callback_cb)(void *arg, const ezsp_frame *frame);

typedef struct {
    ash_host ash;
    // Recursive command lock, with a wait that a link loss ends.
    pthread_mutex_t mu;
    pthread_cond_t cv;
    pthread_t owner;
    int depth;
    bool up;             // ASH connected and the version exchange done
    bool loss_reported;  // the current loss has gone to the error callback
    bool extended;       // frames after the version exchange use the extended header
    uint8_t seq;
    // Response wait (under the lock).
    bool waiting;
    uint8_t wait_seq, wait_id;
    bool have_response;
    ezsp_frame response;
    // Callback queue (filled under the lock, drained by ezsp_host_dispatch). Fuller than
    // EZSP_CALLBACK_QUEUE - EZSP_CALLBACK_RESERVE, the NCP is held off (ASH nRdy); a callback that
    // finds no room all the same (an NCP that ignores nRdy) is dropped and counted.
    ezsp_frame queue[EZSP_CALLBACK_QUEUE];
    int q_head, q_count;
    uint32_t callbacks_dropped;
    ezsp_error_cb on_error;
    void *error_arg;
} ezsp_host;

void ezsp_host_init(ezsp_host *h, const ash_serial_ops *io, ezsp_error_cb on_error, void *arg);
void ezsp_host_destroy(ezsp_host *h);

// The recursive command lock. ezsp_lock always waits; ezsp_lock_command gives up (false) at once
// when the link is down or goes down while it waits.
void ezsp_lock(ezsp_host *h);
bool ezsp_lock_command(ezsp_host *h);
void ezsp_unlock(ezsp_host *h);

// Resets ASH and negotiates the protocol: the version command with desired, answered with the NCP's
// protocol version, stack type and stack version. EZSP_SUCCESS when ASH came up and the NCP answered
// (the caller judges the numbers), else the failure's status.
int ezsp_host_start(ezsp_host *h, uint8_t desired, uint8_t *protocol, uint8_t *stack_type,
                    uint16_t *stack_version);
// One command: sends id with params, waits for its response (params copied to rsp, up to cap,
// length in *rsp_len). EZSP_SUCCESS, the reason of an invalidCommand answer, ERROR_NO_RESPONSE,
// or the status of a link loss (NOT_CONNECTED when the link was already down).
int ezsp_command(ezsp_host *h, uint8_t id, const uint8_t *params, size_t len, uint8_t *rsp,
                 size_t cap, size_t *rsp_len);
// Reads what the NCP sent (no waiting) and queues callbacks.
int ezsp_host_tick(ezsp_host *h);
// Runs every queued callback through fn (outside the lock); returns how many ran.
int ezsp_host_dispatch(ezsp_host *h, ezsp_callback_cb fn, void *arg);
bool ezsp_host_is_up(ezsp_host *h);
