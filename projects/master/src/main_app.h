// The last component of the panel application, and the tick thread that drives the scheduler.
#pragma once

#include "nubra_md.h"

#include <stdint.h>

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

// The microseconds to sleep before the next tick, given the start of the previous tick (last) and
// now: the rest of the 10 ms when less than 10 ms passed, else 0 (a long tick, or a clock that went
// backwards, starts the next tick at once; missed time is not made up).
int64_t tick_sleep_us(int64_t last, int64_t now);

// One pass of the tick thread: reads now, sleeps as tick_sleep_us says, runs the scheduler with
// TICK_MS and sets *last to the now read before the sleep.
void tick_step(int64_t *last, int64_t (*now_us)(void), void (*sleep_us)(int64_t));

// The tick thread's body: tick_step for ever with the wall clock and a select() sleep.
[[noreturn]] void tick_thread_loop();

} // namespace app
