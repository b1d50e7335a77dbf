// Event controls on a clock the test drives.
#include "framework/af-event.h"
#include "framework/ash-host.h"

#include <gtest/gtest.h>

namespace {

uint64_t g_now = 5000;
uint64_t test_clock() { return g_now; }

EmberEventControl g_once, g_again, g_idle;
int g_once_runs, g_again_runs, g_idle_runs;
void on_once() { g_once_runs++; }
void on_again()
{
    g_again_runs++;
    emberEventControlSetDelayMS(&g_again, 50); // re-arms itself
}
void on_idle() { g_idle_runs++; }

const EmberEventData k_events[] = {
    {&g_once, on_once},
    {&g_again, on_again},
    {&g_idle, on_idle},
    {nullptr, nullptr},
};

TEST(AfEvent, DueOnTheDrivenClock)
{
    ash_set_clock(test_clock);
    af_event_reset();
    ASSERT_EQ(emberTaskInit(k_events), 0);
    emberEventControlSetDelayMS(&g_once, 100);
    emberEventControlSetActive(&g_again);
    emberEventControlSetInactive(&g_idle);
    const struct {
        uint64_t advance;
        int once, again;
    } steps[] = {
        {0, 0, 1},   // zero delay: the next run
        {49, 0, 1},  // re-armed for 50 ms
        {1, 0, 2},
        {49, 0, 2},  // 99 ms: not yet
        {1, 1, 3},   // 100 ms: once runs, and again
        {200, 1, 4}, // once ran once; again runs once per run however late
    };
    for (const auto &s : steps) {
        g_now += s.advance;
        af_run_events();
        EXPECT_EQ(g_once_runs, s.once) << "at +" << g_now - 5000;
        EXPECT_EQ(g_again_runs, s.again) << "at +" << g_now - 5000;
    }
    EXPECT_EQ(g_idle_runs, 0);
    EXPECT_FALSE(emberEventControlGetActive(&g_once));
    EXPECT_TRUE(emberEventControlGetActive(&g_again));
    emberEventControlSetInactive(&g_again);
    g_now += 1000;
    EXPECT_EQ(af_run_events(), 0);
    for (int i = 1; i < AF_EVENT_TASKS; i++)
        EXPECT_EQ(emberTaskInit(k_events), i);
    EXPECT_EQ(emberTaskInit(k_events), -1);
    af_event_reset();
    ash_set_clock(nullptr);
}

} // namespace
