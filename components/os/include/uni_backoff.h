// A doubling back-off for the retries of one fault (an NCP reset, a serial line opened again): the
// first try of a fault runs at once; a further try while the last one ended less than quiet_ms ago
// waits min_ms, then twice as long each time, at most max_ms, after the last. Times are
// milliseconds of the caller's clock (the gateway layer's monotonic one).
#pragma once

#include <stdint.h>

typedef struct {
    bool any;         // a try has run
    uint64_t last_ms; // when the last try ended
    uint32_t step_ms; // wait before the next one (0: the next one runs at once)
} uni_backoff;

// Milliseconds a try asked for at now must still wait; steps the back-off.
uint32_t uni_backoff_delay(uni_backoff *b, uint64_t now, uint32_t min_ms, uint32_t max_ms, uint32_t quiet_ms);
// A try ended at now.
void uni_backoff_mark(uni_backoff *b, uint64_t now);
