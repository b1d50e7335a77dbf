#include "main_app.h"

#include "stTask.h"
#include "timeUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(TickSleep, RestOfTheTenMilliseconds)
{
    struct Case {
        int64_t last, now, sleep;
    } cases[] = {
        {0, 1700000000000000LL, 0}, // first tick: at once
        {1000, 4000, 7000},
        {1000, 10999, 1},
        {1000, 11000, 0},  // a tick of 10 ms or more: the next starts at once
        {1000, 61000, 0},
        {5000, 1000, 0},   // the clock went backwards
        {1000, 1000, 10000}, // no time passed since the planned start: a whole beat
        {1000, 999, 0},    // backwards by 1 us
        {1000, 1300, 9700},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.sleep, app::tick_sleep_us(c.last, c.now)) << c.last << " " << c.now;
}

// A fake clock that the sleeps and the task handler advance.
int64_t g_clock;
std::vector<int64_t> g_sleeps;
int g_runs;

int64_t fake_now()
{
    return g_clock;
}

void fake_sleep(int64_t us)
{
    g_sleeps.push_back(us);
    g_clock += us;
}

// Works 1 ms per run, 50 ms on its second run.
uint32_t worker(void *, cJSON *msg)
{
    cJSON_Delete(msg);
    g_runs++;
    g_clock += g_runs == 2 ? 50000 : 1000;
    return 0;
}

uint32_t idle(void *, cJSON *msg)
{
    cJSON_Delete(msg);
    return 0;
}

TEST(TickLoop, LongHandlerMakesTheNextTickRunAtOnceAndAdvancesTenMilliseconds)
{
    stTask_init();
    ASSERT_EQ(0, stTask_reg("work", 10, worker, nullptr));
    ASSERT_EQ(0, stTask_reg("observer", 100, idle, nullptr));
    g_clock = 1700000000000000LL;
    g_sleeps.clear();
    g_runs = 0;
    int64_t last = 0;
    std::vector<std::vector<int64_t>> sleeps_after;
    std::vector<uint32_t> countdowns;
    for (int step = 0; step < 4; step++) {
        size_t before = g_sleeps.size();
        app::tick_step(&last, fake_now, fake_sleep);
        sleeps_after.push_back(std::vector<int64_t>(g_sleeps.begin() + before, g_sleeps.end()));
        uint32_t c = 0;
        stTask_get_state("observer", nullptr, &c);
        countdowns.push_back(c);
    }
    EXPECT_TRUE(sleeps_after[0].empty()) << "the first tick runs at once";
    EXPECT_EQ(std::vector<int64_t>{9000}, sleeps_after[1]);
    EXPECT_TRUE(sleeps_after[2].empty()) << "after the 50 ms handler the next tick does not sleep";
    EXPECT_EQ(std::vector<int64_t>{9000}, sleeps_after[3]);
    EXPECT_EQ((std::vector<uint32_t>{90, 80, 70, 60}), countdowns) << "10 ms per tick, however long it took";
    EXPECT_EQ(4, g_runs);
    stTask_deinit();
}

// Ticks with handlers that take no time: one sleep of 10 ms per tick, the starts exactly on the
// 10 ms grid. A sleep that ends late is made up on the next one, so the grid holds.
std::vector<int64_t> g_starts;
int64_t g_late;

void late_sleep(int64_t us)
{
    g_sleeps.push_back(us);
    g_clock += us + g_late;
}

uint32_t record_start(void *, cJSON *msg)
{
    cJSON_Delete(msg);
    g_starts.push_back(g_clock);
    return 0;
}

TEST(TickLoop, ZeroTimeHandlersTickOnTheTenMillisecondGrid)
{
    struct Case {
        const char *name;
        int64_t late; // how much every sleep overshoots
    } cases[] = {{"exact sleeps", 0}, {"sleeps 300 us late", 300}, {"sleeps 9.9 ms late", 9900}};
    for (const Case &c : cases) {
        stTask_init();
        ASSERT_EQ(0, stTask_reg("starts", 10, record_start, nullptr));
        const int64_t t0 = 1700000000000000LL;
        g_clock = t0;
        g_late = c.late;
        g_sleeps.clear();
        g_starts.clear();
        int64_t last = 0;
        for (int i = 0; i < 100; i++)
            app::tick_step(&last, fake_now, late_sleep);
        ASSERT_EQ(100u, g_starts.size()) << c.name;
        EXPECT_EQ(t0, g_starts[0]) << c.name << ": the first tick runs at once";
        EXPECT_EQ(99u, g_sleeps.size()) << c.name << ": one sleep per tick after the first";
        EXPECT_EQ(10000, g_sleeps[0]) << c.name;
        for (size_t i = 1; i < g_sleeps.size(); i++)
            EXPECT_EQ(10000 - c.late, g_sleeps[i]) << c.name << " sleep " << i;
        for (size_t i = 1; i < g_starts.size(); i++)
            EXPECT_EQ(t0 + (int64_t)i * 10000 + c.late, g_starts[i]) << c.name << " tick " << i;
        stTask_deinit();
    }
}

// The real tick thread, the wall clock and select(): about 100 ticks in a second (a wide bound,
// since a loaded machine may make single ticks late; a beat that skips its sleep on every second
// pass would give some 200 or more).
std::atomic<int> g_ticks;
std::atomic<int64_t> g_first_us;
std::atomic<bool> g_stop;

uint32_t count_second(void *, cJSON *msg)
{
    cJSON_Delete(msg);
    int64_t now = timeUtils_getTickUs();
    if (g_first_us == 0)
        g_first_us = now;
    if (now - g_first_us >= 1000000)
        g_stop = true;
    else
        g_ticks++;
    return 0;
}

TEST(TickLoop, RealThreadTicksAboutOneHundredTimesASecond)
{
    stTask_init();
    ASSERT_EQ(0, stTask_reg("count", 10, count_second, nullptr));
    g_ticks = 0;
    g_first_us = 0;
    g_stop = false;
    std::thread t(app::tick_thread_run, &g_stop);
    t.join();
    EXPECT_GE(g_ticks.load(), 60);
    EXPECT_LE(g_ticks.load(), 101);
    stTask_deinit();
}

struct Comp : nubra::MD {};

TEST(MainApp, CollectsTheFourComponentsOrNull)
{
    static Comp xipc, dc;
    nubra::MD::reg(&xipc, "xipc");
    nubra::MD::reg(&dc, "dc");
    app::Main_app a;
    EXPECT_EQ(&xipc, a.xipc);
    EXPECT_EQ(&dc, a.dc);
    EXPECT_EQ(nullptr, a.dc_cfg);
    EXPECT_EQ(nullptr, a.cloud);
}

} // namespace
