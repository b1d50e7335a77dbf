// The last component of the panel application, and the tick thread that drives the scheduler.
#pragma once

#include "nubra_md.h"

#include <stdint.h>

#include <atomic>

namespace app {

// Collects the four central components by name ("xipc", "dc", "dc_cfg", "cloud"); borrowed, null
// for a name not registered. Registered as "application".
class Main_app : public nubra::MD {
public:
    Main_app();
    ~Main_app() override;

    nubra::MD *xipc;
    nubra::MD *dc;
    nubra::MD *dc_cfg;
    nubra::MD *cloud;
};

// Beat of the tick thread: every tick advances the scheduler by exactly this much.
constexpr uint32_t TICK_MS = 10;

// The ticks keep a 10 ms grid: each tick is planned 10 ms after the planned start of the one before.
// A tick that overruns its 10 ms makes the next one start at once, and the grid starts again from
// there: the scheduler then falls behind real time instead of catching up.

// The microseconds to sleep before the next tick, given the planned start of the previous tick
// (last) and now: what is left of the 10 ms after last; 0 when that time has passed, or when now
// lies before last (the clock went backwards: the next tick starts at once).
int64_t tick_sleep_us(int64_t last, int64_t now);

// Sleeps us microseconds in a select() with no descriptors.
void tick_sleep_select_us(int64_t us);

// One pass of the tick thread: reads now, sleeps as tick_sleep_us says (not at all on the first
// pass, *last 0), runs the scheduler with TICK_MS and sets *last to the planned start of this tick:
// the end of the planned sleep, or now when it did not sleep.
void tick_step(int64_t *last, int64_t (*now_us)(void), void (*sleep_us)(int64_t));

// tick_step with the wall clock and the select() sleep until *stop is set (never when stop is
// null).
void tick_thread_run(const std::atomic<bool> *stop);

// The tick thread's body: tick_thread_run for ever.
[[noreturn]] void tick_thread_loop();

} // namespace app
