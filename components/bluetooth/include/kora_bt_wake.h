// Wake-up of a Bluetooth loop thread: an event counter that other threads signal after they made
// work visible to the loop (a queued command, a packet of the NCP, a state it must act on). The
// loop waits on it, beside a descriptor of its own (its serial line), with a time-out up to its
// next due timer, instead of a fixed sleep. The wait clears the signal, so a signal given while
// the loop works ends its next wait at once: the loop looks at its work once more and waits again.
#pragma once

#include <stdint.h>

#define KORA_BT_WAIT_FOREVER 0xFFFFFFFFu

// What ended a wait (a bit mask; 0: the time-out).
#define KORA_BT_WOKEN 1 // the wake-up was signalled
#define KORA_BT_FD_READY 2 // the descriptor is readable, hung up or in error

typedef struct {
    int fd; // -1 when it could not be made: waits then end after at most KORA_BT_WAKE_FALLBACK_MS
} KORA_BT_WAKE_S;

#define KORA_BT_WAKE_FALLBACK_MS 10

// A new wake-up (its event counter is made here).
KORA_BT_WAKE_S kora_bt_wake_make(void);
// Signals it; safe from any thread and from timer callbacks, cheap when nobody waits.
void kora_bt_wake_signal(const KORA_BT_WAKE_S *w);
// Waits until the wake-up is signalled, fd (-1: none) is readable, or timeout_ms (real time;
// KORA_BT_WAIT_FOREVER: no limit) passes; clears the signal. What ended it (a mask, 0: the time-out).
int kora_bt_wake_wait(const KORA_BT_WAKE_S *w, int fd, uint32_t timeout_ms);

// Test access: while a test runs the gateway layer's clock faster than real time, the longest
// real wait of one turn (0: none, the product's setting). A loop whose turn ended looks at the
// driven clock again, so its due timers fire in the test's time.
void kora_bt_wake_turn_set(uint32_t ms);
