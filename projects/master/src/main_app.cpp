#include "main_app.h"

#include "stTask.h"
#include "timeUtils.h"

#include <sys/select.h>

namespace app {

Main_app::Main_app()
    : xipc(nubra::MD::get("xipc")), dc(nubra::MD::get("dc")), dc_cfg(nubra::MD::get("dc_cfg")),
      cloud(nubra::MD::get("cloud"))
{
}

Main_app::~Main_app() = default;

int64_t tick_sleep_us(int64_t last, int64_t now)
{
    if (last < now && now - last <= 9999)
        return 10000 - (now - last);
    return 0;
}

namespace {

void select_sleep_us(int64_t us)
{
    struct timeval tv;
    tv.tv_sec = (time_t)(us / 1000000);
    tv.tv_usec = (suseconds_t)(us % 1000000);
    select(0, nullptr, nullptr, nullptr, &tv);
}

} // namespace

void tick_step(int64_t *last, int64_t (*now_us)(void), void (*sleep_us)(int64_t))
{
    int64_t now = now_us();
    int64_t wait = tick_sleep_us(*last, now);
    if (wait > 0)
        sleep_us(wait);
    stTask_run(TICK_MS);
    *last = now;
}

void tick_thread_loop()
{
    int64_t last = 0;
    for (;;)
        tick_step(&last, timeUtils_getTickUs, select_sleep_us);
}

} // namespace app
