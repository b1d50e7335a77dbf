// Queries after a group scene ran, on the driven monotonic clock: the command list and its due
// times, the serve pass that asks the silent devices, the spacing, the wrap of the 32-bit stamps,
// the re-query manager (through its real timer and temporary pool) and the per-type callbacks.
#include "group_scene_test_util.h"

#include "pal_sw_timer.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using namespace gst;

namespace {

bool wait_for(const std::function<bool()> &f, int ms = 3000)
{
    for (int i = 0; i < ms / 2; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return f();
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

class GrpSceQuery : public GrpSceEnv {
protected:
    void SetUp() override
    {
        GrpSceEnv::SetUp();
        start();
        set_gw_last_cmd_ms(0);
    }
    // Stores the scene (group, scene) on the device with the given DPs.
    static void store(const char *dev, const char *grp, const char *sce, std::vector<uint8_t> dps)
    {
        for (uint8_t dp : dps)
            ASSERT_EQ(0, group_scene_serve_query_dp_add(dev, dp));
        ASSERT_EQ(0, scene_add_store(grp, sce, dev));
    }
};

TEST_F(GrpSceQuery, SilentDpsAreQueriedOnceTheCommandIsDue)
{
    add_device("devA", {1, 2});
    add_device("devB", {1});
    add_device("devC", {1}, {1}); // read-only DP: never queried
    store("devA", "3", "2", {1, 2});
    store("devB", "3", "2", {1});
    store("devC", "3", "2", {1});
    store("devD", "3", "2", {1}); // unknown to the gateway: no DP record
    uint64_t t0 = read_clock();
    ASSERT_EQ(0, group_scene_serve_cmd_add("3", 2, "", 0));
    EXPECT_EQ(t0 + GRP_SCE_DFT_DELAY_MS, group_scene_serve_cmd_first_due());
    EXPECT_EQ(1000u, group_scene_serve_run_once()); // not due yet
    advance_ms(5000);
    report("devA", 1);
    report("devB", 1);
    advance_ms(GRP_SCE_DFT_DELAY_MS - 5000 - 1);
    EXPECT_EQ(1000u, group_scene_serve_run_once());
    EXPECT_TRUE(take_queries().empty());
    advance_ms(1);
    EXPECT_EQ(0u, group_scene_serve_run_once());
    EXPECT_EQ((std::vector<std::string>{"devA:2"}), take_queries());
    EXPECT_EQ(0u, group_scene_serve_cmd_num());
    EXPECT_EQ(3000u, group_scene_serve_run_once()); // nothing queued
}

TEST_F(GrpSceQuery, RepeatedExecutionMovesTheQuery)
{
    uint64_t t0 = read_clock();
    ASSERT_EQ(0, group_scene_serve_cmd_add("3", 2, "", 0));
    advance_ms(10000);
    ASSERT_EQ(0, group_scene_serve_cmd_add("3", 2, "", 0));
    EXPECT_EQ(1u, group_scene_serve_cmd_num());
    EXPECT_EQ(t0 + 25000, group_scene_serve_cmd_first_due());
    // Another DP of a multicast to the group is a command of its own, ordered by due time.
    advance_ms(1000);
    ASSERT_EQ(0, group_scene_serve_cmd_add("3", 0, "devA", 4));
    ASSERT_EQ(0, group_scene_serve_cmd_add("3", 0, "devA", 5));
    EXPECT_EQ(3u, group_scene_serve_cmd_num());
    EXPECT_EQ(t0 + 25000, group_scene_serve_cmd_first_due());
    // A type's own delay.
    dev_types()["devZ"] = 3;
    EXPECT_EQ(0, group_scene_serve_dev_delay_set(3, 2000));
    EXPECT_EQ(-4, group_scene_serve_dev_delay_set(GRP_SCE_DEV_TP_MAX, 2000));
    ASSERT_EQ(0, group_scene_serve_cmd_add("8", 0, "devZ", 1));
    EXPECT_EQ(read_clock() + 2000, group_scene_serve_cmd_first_due());
    group_scene_serve_dev_delay_set(3, 0);
}

TEST_F(GrpSceQuery, MulticastAsksTheOneDpOfEveryMember)
{
    add_device("devA", {1, 7});
    add_device("devB", {7});
    ASSERT_EQ(0, group_add_store("5", 0, "devA"));
    ASSERT_EQ(0, group_add_store("5", 0, "devB"));
    ASSERT_EQ(0, group_add_store("6", 0, "devA"));
    ASSERT_EQ(0, group_scene_serve_cmd_add("5", 0, "devA", 7));
    advance_ms(GRP_SCE_DFT_DELAY_MS);
    EXPECT_EQ(0u, group_scene_serve_run_once());
    EXPECT_EQ((std::vector<std::string>{"devA:7", "devB:7"}), sorted(take_queries()));
}

TEST_F(GrpSceQuery, SceneWithoutEntriesFallsBackToGroupZero)
{
    add_device("devZ", {1});
    add_device("devA", {1});
    store("devZ", "0", "0", {1});
    store("devA", "4", "1", {1});
    ASSERT_EQ(0, group_scene_serve_cmd_add("9", 1, "", 0)); // (9, 1) has no entry
    advance_ms(GRP_SCE_DFT_DELAY_MS);
    EXPECT_EQ(0u, group_scene_serve_run_once());
    EXPECT_EQ((std::vector<std::string>{"devZ:1"}), take_queries());
}

TEST_F(GrpSceQuery, NothingIsAskedWithoutTheApplicationsCallbackOrWhilePaused)
{
    add_device("devA", {1});
    store("devA", "3", "2", {1});
    group_scene_serve_pause_set(1);
    ASSERT_EQ(0, group_scene_serve_cmd_add("3", 2, "", 0));
    advance_ms(GRP_SCE_DFT_DELAY_MS);
    EXPECT_EQ(5000u, group_scene_serve_run_once());
    EXPECT_EQ(1u, group_scene_serve_cmd_num());
    group_scene_serve_pause_set(0);
    get_gw_cntl()->cbs.dev_dp_query_cb = nullptr;
    EXPECT_EQ(0u, group_scene_serve_run_once());
    EXPECT_EQ(0u, group_scene_serve_cmd_num()); // the command goes all the same
    EXPECT_EQ(0u, group_scene_query_dev_num());
    get_gw_cntl()->cbs.dev_dp_query_cb = app_query;
}

TEST_F(GrpSceQuery, QueryKeepsItsDistanceFromTheLastCommand)
{
    add_device("devA", {1});
    add_device("devB", {1});
    store("devA", "3", "2", {1});
    store("devB", "3", "2", {1});
    ASSERT_EQ(0, group_scene_serve_cmd_add("3", 2, "", 0));
    advance_ms(GRP_SCE_DFT_DELAY_MS);
    uint32_t last = (uint32_t)read_clock() + 50; // a DP command handed over 50 ms "ahead"
    set_gw_last_cmd_ms(last);
    EXPECT_EQ(0u, group_scene_serve_run_once());
    ASSERT_EQ(2u, query_times().size());
    EXPECT_GT((uint32_t)query_times()[0] - last, 199u);
    // Devices are a second apart; each query moves the stamp.
    EXPECT_GE(query_times()[1] - query_times()[0], 1000u);
    EXPECT_EQ((uint32_t)query_times()[1], get_gw_last_cmd_ms());
    take_queries();
}

TEST_F(GrpSceQuery, StampsAcrossTheWrapOfThe32BitClock)
{
    // Just before the 32-bit millisecond count wraps: the command falls due after the wrap.
    uint64_t saved = read_clock();
    clock_ms() = (1ull << 32) - 6000;
    add_device("devA", {1, 2, 3});
    store("devA", "3", "2", {1, 2, 3});
    report("devA", 1); // before the scene ran: asked
    advance_ms(1000);
    ASSERT_EQ(0, group_scene_serve_cmd_add("3", 2, "", 0));
    advance_ms(16000);
    report("devA", 2); // after the wrap, since the scene ran: not asked
    EXPECT_EQ(0u, group_scene_serve_run_once());
    EXPECT_EQ((std::vector<std::string>{"devA:1,3"}), take_queries());
    // A command made after the wrap is due 15 s later, not at once and not never.
    ASSERT_EQ(0, group_scene_serve_cmd_add("3", 2, "", 0));
    EXPECT_EQ(1000u, group_scene_serve_run_once());
    advance_ms(GRP_SCE_DFT_DELAY_MS);
    EXPECT_EQ(0u, group_scene_serve_run_once());
    EXPECT_EQ(0u, group_scene_serve_cmd_num());
    take_queries();
    clock_ms() = saved;
}

TEST_F(GrpSceQuery, SilentDpIsAskedThreeTimesTenSecondsApart)
{
    TIMER_ID waker = nullptr;
    ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker));
    add_device("devA", {1, 2});
    add_device("devB", {1});
    store("devA", "3", "2", {1, 2});
    store("devB", "3", "2", {1});
    ASSERT_EQ(0, group_scene_serve_cmd_add("3", 2, "", 0));
    advance_ms(GRP_SCE_DFT_DELAY_MS);
    uint64_t t_first = read_clock();
    ASSERT_EQ(0u, group_scene_serve_run_once());
    EXPECT_EQ((std::vector<std::string>{"devA:1,2", "devB:1"}), sorted(queries()));
    report("devB", 1); // devB answers; devA reports DP 1 after its second query
    // One-second ticks of the driven clock, each waking the timer and waiting for its step.
    std::vector<std::string> seen;
    for (int tick = 0; tick < 45; tick++) {
        uint32_t steps = group_scene_query_step_num();
        advance_ms(1000);
        pal_sw_timer_trigger(waker);
        if (group_scene_query_dev_num() == 0)
            break;
        wait_for([&] { return group_scene_query_step_num() != steps; }, 500);
        std::lock_guard<std::mutex> g(q_mu());
        if (queries().size() == 3 && seen.empty()) {
            seen = queries();
            report("devA", 1);
        }
    }
    std::vector<std::string> q;
    std::vector<uint64_t> t;
    {
        std::lock_guard<std::mutex> g(q_mu());
        q = queries();
        t = query_times();
    }
    ASSERT_EQ(4u, q.size());
    EXPECT_EQ("devA:1,2", q[2]); // devB reported: not asked again
    EXPECT_EQ("devA:2", q[3]); // DP 1 reported: forgotten
    EXPECT_GE(t[2] - t_first, 10000u);
    EXPECT_GE(t[3] - t[2], 10000u);
    EXPECT_EQ(0u, group_scene_query_dev_num());
    pal_sw_timer_delete(waker);
    take_queries();
}

std::vector<std::string> g_typed;
int typed_cb(const recv_dp_query *q)
{
    g_typed.push_back(q->cid);
    return 0;
}

TEST_F(GrpSceQuery, PerTypeCallbacksTakeTheirDevicesQueries)
{
    for (uint8_t tp : {1, 2, 4, 5})
        EXPECT_EQ(0, group_scene_base_dp_query_cb_reg(tp, typed_cb));
    EXPECT_EQ(-2, group_scene_base_dp_query_cb_reg(6, typed_cb));
    EXPECT_EQ(0, group_scene_base_dp_query_cb_reg(5, typed_cb)); // a known type is replaced
    EXPECT_EQ(-2, group_scene_base_dp_query(nullptr));
    dev_types()["bleA"] = 1;
    add_device("bleA", {1});
    add_device("zbA", {1});
    store("bleA", "3", "2", {1});
    store("zbA", "3", "2", {1});
    g_typed.clear();
    ASSERT_EQ(0, group_scene_serve_cmd_add("3", 2, "", 0));
    advance_ms(GRP_SCE_DFT_DELAY_MS);
    uint64_t t = read_clock();
    EXPECT_EQ(0u, group_scene_serve_run_once());
    EXPECT_EQ((std::vector<std::string>{"bleA"}), g_typed);
    EXPECT_EQ((std::vector<std::string>{"zbA:1"}), take_queries());
    // A Bluetooth device is followed by two seconds, another by one.
    EXPECT_GE(read_clock() - t, 3000u);
}

} // namespace
