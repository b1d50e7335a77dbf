// Software timers on the real monotonic clock: firing thread, order, self-control from callbacks,
// deletion against a firing in flight, and a stepped wall clock.
#include "pal_sw_timer.h"

#include "sched_test_util.h"
#include "uni_time.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using namespace sched_test;

// The process's view of the wall clock can be stepped: CLOCK_REALTIME readings get an offset, as
// after a wall-clock change, while the machine's clock stays untouched.
static std::atomic<long> g_realtime_offset_s{0};

extern "C" int clock_gettime(clockid_t id, struct timespec *ts)
{
    using real_fn = int (*)(clockid_t, struct timespec *);
    static real_fn real = (real_fn)dlsym(RTLD_NEXT, "clock_gettime");
    int ret = real(id, ts);
    if (ret == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
        ts->tv_sec += g_realtime_offset_s.load();
    }
    return ret;
}

namespace {

struct Probe {
    Probe(Recorder *r, const char *t) : rec(r), tag(t) {}
    Recorder *rec;
    std::string tag;
    std::atomic<int> fired{0};
    std::string thread;
    TIMER_ID id = nullptr;
    int stop_after = 0;    // cyclic: stops itself after this many firings
    int restart_until = 0; // once: restarts itself until this many firings
    bool delete_self = false;
};

void probe_cb(TIMER_ID id, void *arg)
{
    Probe *p = (Probe *)arg;
    p->thread = thread_name();
    int n = ++p->fired;
    if (p->rec != nullptr) {
        p->rec->add(p->tag);
    }
    if (p->stop_after != 0 && n >= p->stop_after) {
        EXPECT_EQ(0, pal_sw_timer_stop(id));
    }
    if (p->restart_until != 0 && n < p->restart_until) {
        EXPECT_EQ(0, sys_start_timer(id, 20, TIMER_ONCE));
    }
    if (p->delete_self) {
        p->id = nullptr;
        EXPECT_EQ(0, pal_sw_timer_delete(id));
    }
}

class SwTimer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        LogCapture::get();
        ASSERT_EQ(0, pal_sw_timer_init());
        ASSERT_EQ(0, pal_sw_timer_init()); // once
    }
};

TEST_F(SwTimer, RejectsNullArguments)
{
    TIMER_ID id = nullptr;
    EXPECT_EQ(-2, pal_sw_timer_create(nullptr, nullptr, &id));
    EXPECT_EQ(-2, pal_sw_timer_create(probe_cb, nullptr, nullptr));
    EXPECT_EQ(-2, sys_start_timer(nullptr, 10, TIMER_ONCE));
    EXPECT_EQ(-2, pal_sw_timer_stop(nullptr));
    EXPECT_EQ(-2, pal_sw_timer_delete(nullptr));
    EXPECT_EQ(-2, pal_sw_timer_is_running(nullptr));
    EXPECT_EQ(-2, pal_sw_timer_trigger(nullptr));
    uint32_t remain = 0;
    EXPECT_EQ(-2, pal_sw_timer_get_remain(nullptr, &remain));
}

TEST_F(SwTimer, OneShotTimersFireOnTimerThreadInDueOrder)
{
    Recorder rec;
    Probe a{&rec, "a"}, b{&rec, "b"}, c{&rec, "c"};
    for (Probe *p : {&a, &b, &c}) {
        ASSERT_EQ(0, pal_sw_timer_create(probe_cb, p, &p->id));
        EXPECT_EQ(0, pal_sw_timer_is_running(p->id));
    }
    int armed_before = pal_sw_timer_get_num();
    sys_start_timer(a.id, 300, TIMER_ONCE);
    sys_start_timer(b.id, 50, TIMER_ONCE);
    sys_start_timer(c.id, 150, TIMER_ONCE);
    EXPECT_EQ(armed_before + 3, pal_sw_timer_get_num());
    EXPECT_EQ(1, pal_sw_timer_is_running(a.id));
    uint32_t remain = 0;
    EXPECT_EQ(0, pal_sw_timer_get_remain(a.id, &remain));
    EXPECT_LE(remain, 300u);
    ASSERT_TRUE(wait_until([&] { return rec.size() == 3; }));
    EXPECT_EQ((std::vector<std::string>{"b", "c", "a"}), rec.copy());
    EXPECT_EQ("sys_timer", a.thread);
    EXPECT_EQ(0, pal_sw_timer_is_running(a.id)); // a one-shot timer stops after firing
    sleep_ms(100);
    EXPECT_EQ(1, a.fired.load());
    for (Probe *p : {&a, &b, &c}) {
        EXPECT_EQ(0, pal_sw_timer_delete(p->id));
    }
}

TEST_F(SwTimer, CyclicTimerStopsItselfFromItsCallback)
{
    Probe p{nullptr, "cyc"};
    p.stop_after = 3;
    ASSERT_EQ(0, pal_sw_timer_create(probe_cb, &p, &p.id));
    sys_start_timer(p.id, 10, TIMER_CYCLE);
    ASSERT_TRUE(wait_until([&] { return p.fired.load() >= 3; }));
    sleep_ms(100);
    EXPECT_EQ(3, p.fired.load());
    EXPECT_EQ(0, pal_sw_timer_is_running(p.id));
    EXPECT_EQ(0, pal_sw_timer_stop(p.id)); // already stopped: nothing changes
    EXPECT_EQ(0, pal_sw_timer_delete(p.id));
}

TEST_F(SwTimer, OneShotTimerRestartsItselfFromItsCallback)
{
    Probe p{nullptr, "again"};
    p.restart_until = 4;
    ASSERT_EQ(0, pal_sw_timer_create(probe_cb, &p, &p.id));
    sys_start_timer(p.id, 10, TIMER_ONCE);
    ASSERT_TRUE(wait_until([&] { return p.fired.load() >= 4; }));
    sleep_ms(100);
    EXPECT_EQ(4, p.fired.load());
    EXPECT_EQ(0, pal_sw_timer_delete(p.id));
}

TEST_F(SwTimer, CallbackDeletesItsOwnTimer)
{
    Probe p{nullptr, "del"};
    p.delete_self = true;
    ASSERT_EQ(0, pal_sw_timer_create(probe_cb, &p, &p.id));
    sys_start_timer(p.id, 5, TIMER_CYCLE);
    ASSERT_TRUE(wait_until([&] { return p.fired.load() >= 1; }));
    sleep_ms(50);
    EXPECT_EQ(1, p.fired.load());
}

TEST_F(SwTimer, TriggerRunsArmedTimerAtOnceButNotStoppedOne)
{
    Probe armed{nullptr, "armed"}, stopped{nullptr, "stopped"};
    ASSERT_EQ(0, pal_sw_timer_create(probe_cb, &armed, &armed.id));
    ASSERT_EQ(0, pal_sw_timer_create(probe_cb, &stopped, &stopped.id));
    sys_start_timer(armed.id, 600000, TIMER_CYCLE);
    EXPECT_EQ(0, pal_sw_timer_trigger(armed.id));
    EXPECT_EQ(0, pal_sw_timer_trigger(stopped.id));
    ASSERT_TRUE(wait_until([&] { return armed.fired.load() == 1; }));
    EXPECT_EQ(1, pal_sw_timer_is_running(armed.id)); // continues with its period from now
    uint32_t remain = 0;
    EXPECT_EQ(0, pal_sw_timer_get_remain(armed.id, &remain));
    EXPECT_GT(remain, 500000u);
    sleep_ms(50);
    EXPECT_EQ(0, stopped.fired.load());
    EXPECT_EQ(0, pal_sw_timer_is_running(stopped.id));
    pal_sw_timer_delete(armed.id);
    pal_sw_timer_delete(stopped.id);
}

TEST_F(SwTimer, RemainOfStoppedTimerReturnsItsPeriod)
{
    Probe p{nullptr, "r"};
    ASSERT_EQ(0, pal_sw_timer_create(probe_cb, &p, &p.id));
    sys_start_timer(p.id, 700000, TIMER_ONCE);
    pal_sw_timer_stop(p.id);
    uint32_t remain = 12345;
    EXPECT_EQ(700000, pal_sw_timer_get_remain(p.id, &remain));
    EXPECT_EQ(12345u, remain);
    pal_sw_timer_delete(p.id);
}

// A deletion from another thread waits for the callback in flight, so the argument may go at once.
struct Slow {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

void slow_cb(TIMER_ID, void *arg)
{
    Slow *s = (Slow *)arg;
    s->started++;
    sleep_ms(100);
    s->finished++;
}

TEST_F(SwTimer, DeleteWaitsForCallbackInFlight)
{
    for (int round = 0; round < 5; round++) {
        Slow *s = new Slow;
        TIMER_ID id = nullptr;
        ASSERT_EQ(0, pal_sw_timer_create(slow_cb, s, &id));
        sys_start_timer(id, 1, TIMER_CYCLE);
        ASSERT_TRUE(wait_until([&] { return s->started.load() > 0; }));
        EXPECT_EQ(0, pal_sw_timer_delete(id));
        EXPECT_EQ(s->started.load(), s->finished.load());
        delete s; // ASan reports a use after free if the firing still ran
    }
}

// A one-shot callback that starts its timer again while another thread deletes that timer: the
// deletion takes the timer off the list it went back to, so no freed record stays linked (ASan).
void restart_slow_cb(TIMER_ID id, void *arg)
{
    Slow *s = (Slow *)arg;
    s->started++;
    sleep_ms(50);
    sys_start_timer(id, 1000, TIMER_ONCE);
    s->finished++;
}

TEST_F(SwTimer, DeleteWhileItsCallbackStartsItAgain)
{
    Probe other(nullptr, "other");
    TIMER_ID keep = nullptr;
    ASSERT_EQ(0, pal_sw_timer_create(probe_cb, &other, &keep));
    sys_start_timer(keep, 5000, TIMER_ONCE); // a neighbour on the running list
    for (int round = 0; round < 3; round++) {
        Slow *s = new Slow;
        TIMER_ID id = nullptr;
        ASSERT_EQ(0, pal_sw_timer_create(restart_slow_cb, s, &id));
        sys_start_timer(id, 1, TIMER_ONCE);
        ASSERT_TRUE(wait_until([&] { return s->started.load() > 0; }));
        EXPECT_EQ(0, pal_sw_timer_delete(id));
        EXPECT_EQ(1, s->finished.load());
        delete s;
        // The list is whole: the neighbour stops and starts again.
        EXPECT_EQ(0, pal_sw_timer_stop(keep));
        sys_start_timer(keep, 5000, TIMER_ONCE);
    }
    pal_sw_timer_delete(keep);
}

// Many threads start, stop and delete timers of 1 ms while they fire.
std::atomic<int> g_churn_fired{0};
void churn_cb(TIMER_ID, void *arg)
{
    (*(std::atomic<int> *)arg)++;
    g_churn_fired++;
}

TEST_F(SwTimer, ConcurrentStartStopDeleteWhileFiring)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; i++) {
                auto *count = new std::atomic<int>(0);
                TIMER_ID id = nullptr;
                ASSERT_EQ(0, pal_sw_timer_create(churn_cb, count, &id));
                sys_start_timer(id, 1, i % 2 ? TIMER_CYCLE : TIMER_ONCE);
                if (i % 3 == 0) {
                    pal_sw_timer_trigger(id);
                }
                if (i % 5 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(1500));
                }
                if (i % 4 == 0) {
                    pal_sw_timer_stop(id);
                }
                pal_sw_timer_delete(id);
                delete count;
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_GT(g_churn_fired.load(), 0);
}

TEST_F(SwTimer, KeepsFiringAcrossWallClockSteps)
{
    Probe p{nullptr, "wall"};
    ASSERT_EQ(0, pal_sw_timer_create(probe_cb, &p, &p.id));
    sys_start_timer(p.id, 20, TIMER_CYCLE);
    ASSERT_TRUE(wait_until([&] { return p.fired.load() >= 2; }));

    // The process sees the wall clock jump back a day, then forward two, and the gateway's own
    // wall clock is set far ahead; the timers run on the monotonic clock and go on regardless.
    g_realtime_offset_s = -86400;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    EXPECT_LT(ts.tv_sec, time(nullptr) - 80000); // the step is in effect
    uni_time_set(0x7F000000u, UNI_TIME_SRC_LOCAL);
    int seen = p.fired.load();
    ASSERT_TRUE(wait_until([&] { return p.fired.load() >= seen + 3; }));
    g_realtime_offset_s = 2 * 86400;
    uni_time_set(1000u, UNI_TIME_SRC_LOCAL);
    seen = p.fired.load();
    ASSERT_TRUE(wait_until([&] { return p.fired.load() >= seen + 3; }));

    // A one-shot timer started after the step fires after its own delay.
    Probe once{nullptr, "once"};
    ASSERT_EQ(0, pal_sw_timer_create(probe_cb, &once, &once.id));
    sys_start_timer(once.id, 30, TIMER_ONCE);
    ASSERT_TRUE(wait_until([&] { return once.fired.load() == 1; }));
    g_realtime_offset_s = 0;
    pal_sw_timer_delete(p.id);
    pal_sw_timer_delete(once.id);
}

TEST_F(SwTimer, DumpAndCountLogTheLists)
{
    Probe p{nullptr, "dump"};
    ASSERT_EQ(0, pal_sw_timer_create(probe_cb, &p, &p.id));
    sys_start_timer(p.id, 600000, TIMER_ONCE);
    // A timer whose argument is a number, not a record: the dump never reads through it.
    TIMER_ID num = nullptr;
    ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) {}, (void *)(uintptr_t)1, &num));
    // A wrapper record shows its second word.
    struct {
        TIMER_ID timer;
        void *wrapped;
    } rec = {nullptr, (void *)(uintptr_t)0x5a5a5a};
    ASSERT_EQ(0, pal_sw_timer_create_wrapper([](TIMER_ID, void *) {}, &rec, &rec.timer));
    LogCapture::get().clear();
    pal_sw_timer_dump();
    EXPECT_TRUE(LogCapture::get().contains("---------timer queue dump begin---------"));
    EXPECT_TRUE(LogCapture::get().contains("---------timer queue dump end---------"));
    EXPECT_TRUE(LogCapture::get().contains("0x5a5a5a"));
    pal_sw_timer_delete(p.id);
    pal_sw_timer_delete(num);
    pal_sw_timer_delete(rec.timer);
}

} // namespace
