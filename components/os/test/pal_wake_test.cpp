// Loop waits on the driven clock: a signal ends a wait with the clock standing (also one given
// before the wait), a readable descriptor ends it, moving the clock to the time-out ends it, a
// pause ends only with the clock, a wait without an event ends by itself at its fallback, and setting
// the wall clock wakes every event.
#include "pal_wake.h"

#include "driven_clock.h"
#include "uni_time.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

class PalWake : public ::testing::Test {
protected:
    void SetUp() override
    {
        driven_clock::install();
        ASSERT_EQ(0, pal_wake_create(&w));
    }
    void TearDown() override { pal_wake_release(w); }

    std::future<int> wait_async(uint32_t timeout_ms, int fd = -1)
    {
        return std::async(std::launch::async, [this, timeout_ms, fd] { return pal_wake_wait(w, timeout_ms, &fd, 1); });
    }
    // Whether the wait is still running after a moment of real time (it must not end by itself).
    static bool still_waiting(std::future<int> &f)
    {
        return f.wait_for(std::chrono::milliseconds(30)) == std::future_status::timeout;
    }
    static int result(std::future<int> &f)
    {
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return -1;
        return f.get();
    }
    PAL_WAKE_S *w = nullptr;
};

TEST_F(PalWake, SignalEndsTheWaitWithTheClockStandingAndIsConsumed)
{
    uint64_t before = uni_time_get_uptime_ms();
    pal_wake_signal(w); // before the wait: kept for it
    pal_wake_signal(w); // signals before one wait count as one
    EXPECT_EQ(PAL_WAKE_SIGNALLED, pal_wake_wait(w, PAL_WAKE_FOREVER, nullptr, 0));
    // A look (time-out 0) takes a signal given before it, and answers 0 without one.
    pal_wake_signal(w);
    EXPECT_EQ(PAL_WAKE_SIGNALLED, pal_wake_wait(w, 0, nullptr, 0));
    EXPECT_EQ(0, pal_wake_wait(w, 0, nullptr, 0));
    auto f = wait_async(60000);
    EXPECT_TRUE(still_waiting(f)) << "the signals were consumed by the first wait";
    std::thread([this] { pal_wake_signal(w); }).join();
    EXPECT_EQ(PAL_WAKE_SIGNALLED, result(f));
    EXPECT_EQ(before, uni_time_get_uptime_ms());
}

TEST_F(PalWake, TimeOutEndsWhenTheClockReachesIt)
{
    auto f = wait_async(1000);
    EXPECT_TRUE(still_waiting(f));
    driven_clock::now_ms() += 999;
    EXPECT_TRUE(still_waiting(f));
    driven_clock::now_ms() += 1;
    EXPECT_EQ(0, result(f));
}

TEST_F(PalWake, ReadableDescriptorEndsTheWait)
{
    int p[2];
    ASSERT_EQ(0, pipe(p));
    auto f = wait_async(PAL_WAKE_FOREVER, p[0]);
    EXPECT_TRUE(still_waiting(f));
    ASSERT_EQ(1, write(p[1], "x", 1));
    EXPECT_EQ(PAL_WAKE_FD_READY, result(f));
    close(p[0]);
    close(p[1]);
}

// Its stop, which cannot signal it, is looked at again with the clock standing too.
TEST_F(PalWake, WithoutAnEventALoopWaitsAtMostItsFallback)
{
    uint64_t before = uni_time_get_uptime_ms();
    EXPECT_EQ(0, pal_wake_wait(nullptr, PAL_WAKE_FOREVER, nullptr, 0));
    int none = -1;
    EXPECT_EQ(0, pal_wake_wait(nullptr, 60000, &none, 1));
    EXPECT_EQ(before, uni_time_get_uptime_ms());
}

TEST_F(PalWake, PauseEndsOnlyWithTheClockAndMsUntilCountsToADueTime)
{
    uint64_t due = uni_time_get_uptime_ms() + 250;
    EXPECT_EQ(250u, pal_wake_ms_until(due));
    auto f = std::async(std::launch::async, [] { pal_clock_sleep_ms(250); });
    pal_wake_signal(w);
    pal_wake_all();
    EXPECT_EQ(std::future_status::timeout, f.wait_for(std::chrono::milliseconds(30)));
    driven_clock::now_ms() += 250;
    EXPECT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0u, pal_wake_ms_until(due));
}

TEST_F(PalWake, PacedWaitEndsAtASignalButNotBeforeThePace)
{
    uint64_t t0 = uni_time_get_uptime_ms();
    auto f = std::async(std::launch::async, [this, t0] { return pal_wake_wait_paced(w, t0 + 20, PAL_WAKE_FOREVER, nullptr); });
    pal_wake_signal(w);
    EXPECT_TRUE(still_waiting(f)) << "signalled inside the pace";
    driven_clock::now_ms() += 20;
    EXPECT_EQ(PAL_WAKE_SIGNALLED, result(f));
    // Past its pace a signal ends it at once, and without one it ends at its time-out.
    f = std::async(std::launch::async, [this, t0] { return pal_wake_wait_paced(w, t0, 500, nullptr); });
    EXPECT_TRUE(still_waiting(f));
    pal_wake_signal(w);
    EXPECT_EQ(PAL_WAKE_SIGNALLED, result(f));
    f = std::async(std::launch::async, [this, t0] { return pal_wake_wait_paced(w, t0 + 520, 100, nullptr); });
    driven_clock::now_ms() += 100;
    EXPECT_TRUE(still_waiting(f)) << "a time-out inside the pace waits for the pace";
    driven_clock::now_ms() += 400;
    EXPECT_EQ(0, result(f));
    // A stop looked at after a signal ends the pace.
    static std::atomic<int> stop{0};
    f = std::async(std::launch::async, [this] {
        return pal_wake_wait_paced(w, uni_time_get_uptime_ms() + 1000, PAL_WAKE_FOREVER, [] { return stop.load(); });
    });
    pal_wake_signal(w);
    EXPECT_TRUE(still_waiting(f));
    stop = 1;
    pal_wake_signal(w);
    EXPECT_EQ(PAL_WAKE_SIGNALLED, result(f));
}

TEST_F(PalWake, SleepEndsWithTheClockOrAtAStopSignalled)
{
    static std::atomic<int> stop{0};
    auto f = std::async(std::launch::async, [this] { pal_wake_sleep_ms(w, 300, [] { return stop.load(); }); });
    pal_wake_signal(w);
    EXPECT_EQ(std::future_status::timeout, f.wait_for(std::chrono::milliseconds(30))) << "a signal alone";
    driven_clock::now_ms() += 300;
    EXPECT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)));
    f = std::async(std::launch::async, [this] { pal_wake_sleep_ms(w, 300, [] { return stop.load(); }); });
    stop = 1;
    pal_wake_signal(w);
    EXPECT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10))) << "a stop, the clock standing";
    f = std::async(std::launch::async, [] { pal_wake_sleep_ms(nullptr, 300, nullptr); });
    EXPECT_EQ(std::future_status::timeout, f.wait_for(std::chrono::milliseconds(30)));
    driven_clock::now_ms() += 300;
    EXPECT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)));
}

TEST_F(PalWake, SettingTheWallClockWakesEveryEvent)
{
    PAL_WAKE_S *other = nullptr;
    ASSERT_EQ(0, pal_wake_create(&other));
    auto f = wait_async(PAL_WAKE_FOREVER);
    auto g = std::async(std::launch::async, [other] { return pal_wake_wait(other, PAL_WAKE_FOREVER, nullptr, 0); });
    uni_time_set(1700000000u, UNI_TIME_SRC_LOCAL);
    EXPECT_EQ(PAL_WAKE_SIGNALLED, result(f));
    EXPECT_EQ(PAL_WAKE_SIGNALLED, result(g));
    pal_wake_release(other);
}

TEST_F(PalWake, AFoldingThreadOwesItsHoldsAndPaysTheRemainder)
{
    // Threads that do not fold owe nothing.
    EXPECT_FALSE(pal_hold_folding());
    EXPECT_EQ(0u, pal_hold_take());
    std::thread([] {
        pal_hold_fold(true);
        EXPECT_TRUE(pal_hold_folding());
        pal_hold_owe(100);
        pal_hold_owe(40); // an earlier end does not shorten the debt
        driven_clock::now_ms() += 30;
        EXPECT_EQ(70u, pal_hold_take());
        EXPECT_EQ(0u, pal_hold_take()) << "taken once";
        pal_hold_owe(50);
        pal_hold_fold(false); // switching off forgets no debt
        driven_clock::now_ms() += 80;
        EXPECT_EQ(0u, pal_hold_take()) << "a debt whose time has passed is paid";
    }).join();
    EXPECT_FALSE(pal_hold_folding()) << "the choice is the thread's own";
}

} // namespace
