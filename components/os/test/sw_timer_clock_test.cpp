// Software timers against a hand-driven monotonic clock: exact due times, same-due order,
// lateness of cyclic timers and the stored period.
#include "pal_sw_timer.h"

#include "pal_system.h"
#include "sched_test_util.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using namespace sched_test;

namespace {

// Drives the timer thread by hand: g_now is the time that the port reads through fake_clock, and
// it is atomic because tests move it while the timer thread reads it. The environment installs the
// clock once for all tests, and each test then arms timers, calls advance and waits in real time
// for the callbacks to reach its Recorder. Time carries over from test to test, so due times are
// relative to the start call.
std::atomic<uint64_t> g_now{0};
uint64_t fake_clock()
{
    return g_now.load();
}

// The clock only moves when a test moves it; it starts at the port's reading so the uptime
// counter never sees it go back.
class FakeClock : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_now = pal_system_get_millisecond();
        // The clock is replaced before the timer module starts, so no timer is armed against the
        // real clock. s_waker is created last and never started.
        uni_time_set_ms_clock(fake_clock);
        LogCapture::get();
        ASSERT_EQ(0, pal_sw_timer_init());
        ASSERT_EQ(0, pal_sw_timer_create(noop, nullptr, &s_waker));
    }
    static void noop(TIMER_ID, void *) {}
    static TIMER_ID s_waker;
};
TIMER_ID FakeClock::s_waker = nullptr;
const auto *g_env = ::testing::AddGlobalTestEnvironment(new FakeClock);

// Moves the clock and wakes the timer thread (a trigger of a stopped timer only wakes it).
void advance(uint64_t ms)
{
    // The time moves before the wake-up; the other way round, the thread could look at the old
    // time and go back to sleep.
    g_now += ms;
    pal_sw_timer_trigger(FakeClock::s_waker);
}

struct Tagged {
    Recorder *log;
    const char *tag;
};

void tag_cb(TIMER_ID, void *arg)
{
    Tagged *t = (Tagged *)arg;
    t->log->add(t->tag);
}

TIMER_ID make(Tagged *t)
{
    TIMER_ID id = nullptr;
    EXPECT_EQ(0, pal_sw_timer_create(tag_cb, t, &id));
    return id;
}

uint32_t remain_of(TIMER_ID id)
{
    // The start value shows up in the comparison if the call writes nothing, as happens for a
    // stopped timer, which returns its period instead of 0.
    uint32_t remain = 0xFFFFFFFF;
    EXPECT_EQ(0, pal_sw_timer_get_remain(id, &remain));
    return remain;
}

TEST(SwTimerClock, NothingFiresBeforeItsDueTime)
{
    Recorder log;
    Tagged a{&log, "a"};
    TIMER_ID id = make(&a);
    sys_start_timer(id, 500, TIMER_ONCE);
    advance(499);
    // Real time, not timer time: it gives the thread a chance to fire wrongly at 499 of 500 ms.
    sleep_ms(50);
    EXPECT_EQ(0u, log.size());
    EXPECT_EQ(1u, remain_of(id));
    advance(1);
    ASSERT_TRUE(wait_until([&] { return log.size() == 1; }));
    pal_sw_timer_delete(id);
}

TEST(SwTimerClock, TimersDueAtTheSameTimeFireInReverseOrderOfTheirStarts)
{
    Recorder log;
    Tagged a{&log, "a"}, b{&log, "b"}, c{&log, "c"};
    TIMER_ID ia = make(&a), ib = make(&b), ic = make(&c);
    sys_start_timer(ia, 100, TIMER_ONCE);
    sys_start_timer(ib, 100, TIMER_ONCE);
    sys_start_timer(ic, 50, TIMER_ONCE);
    // One step makes all three due: c at 50 comes first, then b before a, as b was started later
    // with the same due time.
    advance(100);
    ASSERT_TRUE(wait_until([&] { return log.size() == 3; }));
    EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), log.copy());
    for (TIMER_ID id : {ia, ib, ic}) {
        pal_sw_timer_delete(id);
    }
}

TEST(SwTimerClock, LateCyclicFiringDoesNotMakeUpMissedPeriods)
{
    Recorder log;
    Tagged a{&log, "tick"};
    TIMER_ID id = make(&a);
    sys_start_timer(id, 1000, TIMER_CYCLE);
    // Due at 1000 but handled at 1300, so the next firing is at 2300; keeping the original grid
    // would leave 700 ms, not 1000.
    advance(1300); // processed 300 ms late
    ASSERT_TRUE(wait_until([&] { return log.size() == 1; }));
    sleep_ms(20);
    EXPECT_EQ(1u, log.size());
    EXPECT_EQ(1000u, remain_of(id)); // due 1000 ms after the late processing
    advance(3500);                   // three periods missed: one firing
    ASSERT_TRUE(wait_until([&] { return log.size() == 2; }));
    sleep_ms(20);
    EXPECT_EQ(2u, log.size());
    pal_sw_timer_delete(id);
}

TEST(SwTimerClock, PeriodZeroKeepsTheStoredPeriodOrIsDueAtOnce)
{
    Recorder log;
    Tagged a{&log, "a"}, fresh{&log, "fresh"};
    TIMER_ID ia = make(&a), ifresh = make(&fresh);
    sys_start_timer(ia, 500, TIMER_ONCE);
    pal_sw_timer_stop(ia);
    sys_start_timer(ia, 0, TIMER_ONCE);
    // The clock has not moved, so a still has its full 500 ms and only fresh can fire below.
    EXPECT_EQ(500u, remain_of(ia));
    sys_start_timer(ifresh, 0, TIMER_ONCE); // never started: due at once
    ASSERT_TRUE(wait_until([&] { return log.size() == 1; }));
    EXPECT_EQ("fresh", log.copy()[0]);
    pal_sw_timer_delete(ia);
    pal_sw_timer_delete(ifresh);
}

TEST(SwTimerClock, RestartReArmsFromNowWithTheNewValues)
{
    Recorder log;
    Tagged a{&log, "a"};
    TIMER_ID id = make(&a);
    sys_start_timer(id, 1000, TIMER_CYCLE);
    advance(600);
    sys_start_timer(id, 300, TIMER_ONCE);
    EXPECT_EQ(300u, remain_of(id));
    // Reaches 900 ms after the first start, short of the old due time of 1000, so this firing
    // comes from the restart. The timer then being stopped shows that TIMER_ONCE replaced the
    // cycle.
    advance(300);
    ASSERT_TRUE(wait_until([&] { return log.size() == 1; }));
    EXPECT_EQ(0, pal_sw_timer_is_running(id));
    pal_sw_timer_delete(id);
}

TEST(SwTimerClock, WallClockSettingsDoNotMoveTimers)
{
    Recorder log;
    Tagged a{&log, "a"};
    TIMER_ID id = make(&a);
    sys_start_timer(id, 2000, TIMER_ONCE);
    // The wall clock jumps far ahead and then back to 1 while g_now stands still, so the remaining
    // time must stay at 2000.
    uni_time_set(0x7F000000u, UNI_TIME_SRC_SYNC);
    EXPECT_EQ(2000u, remain_of(id));
    uni_time_set(1u, UNI_TIME_SRC_LOCAL);
    EXPECT_EQ(2000u, remain_of(id));
    advance(2000);
    ASSERT_TRUE(wait_until([&] { return log.size() == 1; }));
    pal_sw_timer_delete(id);
}

} // namespace
