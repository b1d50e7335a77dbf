// Waits of the gateway layer's loop threads: on their inputs, with a time-out on the gateway's
// monotonic clock (uni_time_get_uptime_ms, the clock a test drives).
//
// A wake-up event is signalled by any thread that gives a loop work (a queued command, a state
// change); the loop's wait ends at a signal, at a readable descriptor of its own (a serial line, a
// socket) or at its time-out. A signal given while nobody waits is kept for the next wait, so a
// loop that looks for work and then waits never misses one; the wait that ends with it consumes it.
//
// On the port's own clock a wait is one poll and a pause one sleep. While a test drives the clock
// they look at the clock every few milliseconds of real time, so moving the clock ends them
// without real waiting.
#pragma once

#include <stdint.h>

typedef struct pal_wake PAL_WAKE_S;

#define PAL_WAKE_FOREVER 0xFFFFFFFFu

// 0 and the event; -1 when the system has none to give, -3 without memory.
int pal_wake_create(PAL_WAKE_S **out);
// The event of a loop that runs without one when none can be made: null then (its waits end
// after at most PAL_WAKE_FALLBACK_MS, the loop's former fixed pass).
PAL_WAKE_S *pal_wake_make(void);
// Tests and shutdown: nobody may wait on it or signal it any more.
void pal_wake_release(PAL_WAKE_S *w);
// Safe from any thread, cheap when the event is already signalled; null does nothing.
void pal_wake_signal(PAL_WAKE_S *w);
// What ended a wait (a mask; 0: the time-out).
#define PAL_WAKE_SIGNALLED 1 // the event was signalled (the signal is consumed)
#define PAL_WAKE_FD_READY 2  // a descriptor is readable, hung up or in error

#define PAL_WAKE_FALLBACK_MS 10

// Waits until a signal, a ready descriptor among fds (n of them, -1 entries skipped) or
// timeout_ms (PAL_WAKE_FOREVER: none) on the gateway's clock; a time-out of 0 looks once (and
// consumes a signal given before). A null event waits on the descriptors and at most
// PAL_WAKE_FALLBACK_MS (also of real time while a test drives the clock), since no signal could
// end the wait early.
int pal_wake_wait(PAL_WAKE_S *w, uint32_t timeout_ms, const int *fds, int n);
// The wait of a loop that keeps a pace between its passes: as pal_wake_wait on the event alone
// (PAL_WAKE_SIGNALLED or 0),
// but it never returns before not_before_ms on the gateway's clock (a signal before then ends the
// wait at not_before_ms, no earlier), unless stop (when given) answers non-zero after a signal.
int pal_wake_wait_paced(PAL_WAKE_S *w, uint64_t not_before_ms, uint32_t timeout_ms, int (*stop)(void));
// A pause of ms on the gateway's clock: a signal of w ends it early only when stop answers
// non-zero then (a stale signal does not); without an event, a pause no signal ends.
void pal_wake_sleep_ms(PAL_WAKE_S *w, uint32_t ms, int (*stop)(void));
// Milliseconds from now to due_ms on the gateway's clock (0 when due).
uint32_t pal_wake_ms_until(uint64_t due_ms);
// A pause of ms on the gateway's clock that no signal ends.
void pal_clock_sleep_ms(uint32_t ms);
// Signals every event: the wall clock was set, so loops look again at due times they derived
// from it.
void pal_wake_all(void);

// Holds a sender keeps after a message (the thread may not go on for ms): a thread that folds its
// holds (pal_hold_fold) owes a hold instead of sleeping it at once, and pays it in its next pause
// (one sleep of both, not two back to back) or before its next send. The debt runs on the
// gateway's clock from the moment it is owed. Threads that do not fold sleep each hold at once.
void pal_hold_fold(bool on);      // the calling thread's choice; switching off forgets no debt
bool pal_hold_folding(void);
void pal_hold_owe(uint32_t ms);   // the calling thread owes until ms from now (the later end wins)
uint32_t pal_hold_take(void);     // ms the calling thread still owes (0: none); the debt is cleared
