// One-shot notification: turns the outcomes of a request (finished, failed, no answer in time)
// into one callback with a result code. Each registration notifies exactly once, also when a
// finish meets a time-out that is already running on "sys_timer".
#pragma once

#include "pal_sw_timer.h"
#include "pal_system.h"

#include <stdint.h>

#define NOTIFY_FINISH 0
#define NOTIFY_ERROR 1
#define NOTIFY_TIMEOUT 2

typedef void (*NOTIFY_CB)(int result, void *user_data);

typedef struct {
    TIMER_ID timer; // one-shot time-out
    NOTIFY_CB cb;
    void *user_data;
    uint32_t timeout_ms;
    MUTEX_HANDLE lock; // guards armed
    uint8_t armed;     // registered and not yet notified
} NOTIFY_HANDLE_S;

typedef NOTIFY_HANDLE_S *NOTIFY_HANDLE;

int create_notify_handle(NOTIFY_HANDLE *hdl);
int register_notify_handle(NOTIFY_HANDLE hdl, NOTIFY_CB cb, void *user_data, uint32_t timeout_ms);
// 0 once notified (or when this registration was notified already); -1 without a callback.
int notify_handle_finish(NOTIFY_HANDLE hdl);
int notify_handle_error(NOTIFY_HANDLE hdl);
// Waits for a time-out callback in flight, frees the handle and clears *hdl.
int release_notify_handle(NOTIFY_HANDLE *hdl);
