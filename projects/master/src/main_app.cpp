#include "main_app.h"

#include "stTask.h"
#include "timeUtils.h"

#include <sys/select.h>
#include <unistd.h>

namespace app {

Main_app::Main_app()
    : xipc(nubra::MD::get("xipc")), dc(nubra::MD::get("dc")), dc_cfg(nubra::MD::get("dc_cfg")),
      cloud(nubra::MD::get("cloud"))
{
}

Main_app::~Main_app() = default;

int64_t tick_sleep_us(int64_t last, int64_t now)
{
    int64_t wait = last + (int64_t)TICK_MS * 1000 - now;
    // Past the planned start (a long tick, or the wall clock was set forward), or more than a whole
    // beat ahead (the clock went backwards): no sleep, and the grid starts again from now.
    if (wait <= 0 || wait > (int64_t)TICK_MS * 1000)
        return 0;
    return wait;
}

void tick_sleep_select_us(int64_t us)
{
    struct timeval tv;
    tv.tv_sec = (time_t)(us / 1000000);
    tv.tv_usec = (suseconds_t)(us % 1000000);
    select(0, nullptr, nullptr, nullptr, &tv);
}

void tick_step(int64_t *last, int64_t (*now_us)(void), void (*sleep_us)(int64_t))
{
    int64_t now = now_us();
    int64_t wait = *last ? tick_sleep_us(*last, now) : 0;
    int64_t start = now;
    if (wait > 0) {
        sleep_us(wait);
        // The tick keeps its place on the grid, however late the sleep ended: the lateness is
        // taken off the next sleep.
        start = now + wait;
    }
    stTask_run(TICK_MS);
    *last = start;
}

void tick_thread_run(const std::atomic<bool> *stop)
{
    int64_t last = 0;
    while (!stop || !stop->load(std::memory_order_relaxed))
        tick_step(&last, timeUtils_getTickUs, tick_sleep_select_us);
}

void tick_thread_loop()
{
    tick_thread_run(nullptr);
    for (;;)
        pause();
}

} // namespace app
