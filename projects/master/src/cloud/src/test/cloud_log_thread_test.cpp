// The adapter's log-bounding thread on the gateway layer's clock: the master's PC start-up runs on a
// clock that only the test moves, and /tmp/kora.log above the limit is emptied once a check period
// of that clock has passed.
#include "cloud.h"

#include "panel_pc_layout.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "quarn_ipc.h"
#include "stTask.h"
#include "test_fixtures.h"
#include "uni_time.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

std::atomic<uint64_t> g_now{0};
uint64_t fake_clock()
{
    return g_now.load();
}

struct Env {
    fx::TempRoot root;
    TIMER_ID waker = nullptr;
    Env()
    {
        g_now = pal_system_get_millisecond();
        uni_time_set_ms_clock(fake_clock);
        EXPECT_EQ(app::panel_pc_layout(), 0);
        stTask_init();
        quarn_ipc_msgq_init();
        new app::Cloud();
        pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker);
    }
    // Moves the clock and wakes the timer thread.
    void advance_ms(uint64_t ms)
    {
        g_now += ms;
        pal_sw_timer_trigger(waker);
    }
};

Env &env()
{
    static Env *e = new Env();
    return *e;
}

long size_of(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

bool wait_real(const std::function<bool()> &pred, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

TEST(CloudLogThread, ALogAboveTheLimitIsEmptiedOncePerPeriodOfTheGatewayClock)
{
    Env &e = env();
    std::string log = e.root.at(CLOUD_GW_LOG_FILE);
    int fd = open(log.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 10000001), 0);
    close(fd);
    // Most of a period: the thread has not looked yet.
    e.advance_ms(59000);
    EXPECT_FALSE(wait_real([&] { return size_of(log) == 0; }, 300));
    EXPECT_EQ(size_of(log), 10000001);
    e.advance_ms(1000);
    EXPECT_TRUE(wait_real([&] { return size_of(log) == 0; }, 10000)) << size_of(log);

    // The next period's check finds a file at the limit and leaves it; the one after empties it.
    fd = open(log.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 10000000), 0);
    close(fd);
    e.advance_ms(60000);
    EXPECT_FALSE(wait_real([&] { return size_of(log) != 10000000; }, 300));
    fd = open(log.c_str(), O_RDWR);
    ASSERT_EQ(ftruncate(fd, 12000000), 0);
    close(fd);
    e.advance_ms(60000);
    EXPECT_TRUE(wait_real([&] { return size_of(log) == 0; }, 10000)) << size_of(log);
}
