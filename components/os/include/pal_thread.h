// Threads of the gateway layer.
//
// A thread is never killed: pal_thread_delete requests its stop, which the thread observes through
// pal_thread_get_state. The record of a finished thread is freed by the next gateway thread that
// starts or ends (the delete manager), or by the thread itself as its very last step. So once a
// stop request has succeeded only the thread itself may use its handle: anybody else who must know
// when it has ended keeps a mark of their own that the thread sets.
#pragma once

#include "pal_port.h"

#include <stdbool.h>
#include <stdint.h>

typedef struct pal_thread_s *THREAD_HANDLE;

typedef void (*THREAD_ENTER_CB)(void);
typedef void (*THREAD_EXIT_CB)(void);
typedef void (*THREAD_FUNC_T)(void *arg);

// Thread parameters.
typedef struct {
    uint32_t stack_size; // bytes (raised to the system's minimum by the port)
    uint8_t priority;    // not used by the Linux port
    const char *name;     // at most 15 characters are kept
} THREAD_CFG_T;

// Thread states.
typedef enum {
    THREAD_STATE_EMPTY = 0,   // created, body not yet running
    THREAD_STATE_RUNNING = 1,
    THREAD_STATE_STOP = 2,    // stop requested
    THREAD_STATE_DELETE = 3,  // finished, waiting for the delete manager
} THREAD_STATE_E;

// Creates and starts a thread: enter() then entry(arg) in the new thread; after a stop request,
// exit(). Returns 0, -2 (null handle or entry), -3 (no memory) or -0x6800 (creation failed; *thread
// is then null).
int pal_thread_create_and_start(THREAD_HANDLE *thread, THREAD_ENTER_CB enter, THREAD_EXIT_CB exit,
                                THREAD_FUNC_T entry, void *arg, const THREAD_CFG_T *cfg);

// The state word (THREAD_STATE_E); -1 for a null handle.
int pal_thread_get_state(THREAD_HANDLE thread);

// Requests the stop: 0, -2 for null, -1 while the thread has not started running yet.
int pal_thread_delete(THREAD_HANDLE thread);

// Whether thread is the calling thread.
int pal_thread_is_self(THREAD_HANDLE thread, bool *is_self);

// Platform diagnostics of one thread.
int pal_thread_diagnose(THREAD_HANDLE thread, int value);

// Logs every listed thread's stack size and free stack.
void pal_thread_dump_stack(void);
