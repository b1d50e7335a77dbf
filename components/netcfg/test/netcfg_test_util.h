// Shared set-up of the network-configuration tests: the runtime (event bus, work queues, timers on
// a clock the test moves), the scriptable Wi-Fi port and a log capture.
#pragma once

#include "base_event.h"
#include "pal_sw_timer.h"
#include "pal_wifi_script.h"
#include "sched_test_util.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

namespace netcfg_test {

// Runs a peer script of tools/ with Debian's Python and the given arguments: its output lines.
inline std::vector<std::string> run_tool(const std::string &script, const std::string &args)
{
    const char *py = getenv("PANEL_PYTHON");
    const char *src = getenv("PANEL_SOURCE_DIR");
    std::string cmd = std::string(py ? py : "/usr/bin/python3") + " " + (src ? src : ".") + "/tools/" + script +
                      " " + args;
    std::vector<std::string> lines;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[1024];
    while (p && fgets(buf, sizeof buf, p))
        lines.emplace_back(buf, strcspn(buf, "\n"));
    EXPECT_EQ(0, p ? pclose(p) : -1) << cmd;
    return lines;
}

using sched_test::LogCapture;
using sched_test::sleep_ms;
using sched_test::wait_until;

inline std::atomic<uint64_t> &now_ms()
{
    static std::atomic<uint64_t> now{0};
    return now;
}
inline uint64_t fake_clock()
{
    return now_ms().load();
}
inline TIMER_ID &waker()
{
    static TIMER_ID w = nullptr;
    return w;
}
inline void noop_timer(TIMER_ID, void *) {}

class Runtime : public ::testing::Environment {
public:
    void SetUp() override
    {
        now_ms() = pal_system_get_millisecond();
        uni_time_set_ms_clock(fake_clock);
        LogCapture::get();
        ASSERT_EQ(0, qx_event_init());
        ASSERT_EQ(0, pal_sw_timer_init());
        ASSERT_EQ(0, pal_sw_timer_create(noop_timer, nullptr, &waker()));
        ASSERT_EQ(0, pal_workq_init());
    }
};

// Moves the clock in steps of at most 50 ms, letting the timer thread run each due timer.
inline void advance(uint64_t ms)
{
    while (ms > 0) {
        uint64_t step = ms > 50 ? 50 : ms;
        now_ms() += step;
        ms -= step;
        pal_sw_timer_trigger(waker());
        sleep_ms(1);
    }
}

inline void post_sem(void *data)
{
    kora_hal_semaphore_post((SEM_HANDLE)data);
}

// Waits until every item queued on work queue id so far has run.
inline void drain(int id = WORKQ_HIGHTPRI)
{
    SEM_HANDLE sem = nullptr;
    ASSERT_EQ(kora_hal_semaphore_create_init(&sem, 0, 1), 0);
    ASSERT_EQ(pal_workq_schedule(id, post_sem, sem), 0);
    ASSERT_EQ(kora_hal_semaphore_wait(sem, 20000), 0);
    pal_semaphore_release(sem);
}

// Counts the publications of one event.
struct EventCount {
    explicit EventCount(const char *name) : name_(name)
    {
        static std::atomic<int> seq{0};
        snprintf(desc_, sizeof desc_, "cnt%d", seq++);
        counter() = 0;
        qx_subscribe_event(name_, desc_, cb, SUBSCRIBE_TYPE_NORMAL);
    }
    ~EventCount()
    {
        qx_unsubscribe_event(name_, desc_, cb);
    }
    int get() const
    {
        return counter().load();
    }
    static std::atomic<int> &counter()
    {
        static std::atomic<int> c{0};
        return c;
    }
    static int cb(void *)
    {
        counter()++;
        return 0;
    }
    const char *name_;
    char desc_[16];
};

} // namespace netcfg_test
