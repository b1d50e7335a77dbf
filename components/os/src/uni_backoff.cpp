/*
 * Spaces out retries: each delay call inside the quiet window raises the step, even with no mark
 * between, and counts from the last marked time.
 */
#include "uni_backoff.h"

uint32_t uni_backoff_delay(uni_backoff *b, uint64_t now, uint32_t min_ms, uint32_t max_ms, uint32_t quiet_ms)
{
    if (!b->any || now - b->last_ms >= quiet_ms) {
        b->step_ms = 0; // a new fault: its first try runs at once
        return 0;
    }
    // With min_ms 100 and max_ms 300 the steps run 100, 200, 300.
    b->step_ms = b->step_ms ? b->step_ms * 2 : min_ms;
    if (b->step_ms > max_ms)
        b->step_ms = max_ms;
    uint64_t due = b->last_ms + b->step_ms;
    return due > now ? (uint32_t)(due - now) : 0;
}

void uni_backoff_mark(uni_backoff *b, uint64_t now)
{
    b->any = true;
    b->last_ms = now;
}
