#include "main_app.h"

#include "stTask.h"

#include <gtest/gtest.h>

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
        {1000, 1000, 0},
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
