// "The rules of a type are current" with the real executor, rule storage and timers on the driven
// clock, the cloud offline: the last step of a load or a full update sets the state on its own
// thread, after the rules went to the executor's queue and before the rules-done callback, also
// when the worker is slow after handing the update off; loads set it only when they found rules;
// clearing the rules clears it; a fetch asked for at every report runs one full update.
#include "scene_exe_fixture.h"

#include "gw_cntl.h"
#include "kora_ws_db_kv.h"
#include "rcd_db.h"
#include "scene_linkage_rule_sync.h"
#include "scene_linkage_storage.h"
#include "test_fixtures.h"

#include <sys/stat.h>

#include <thread>

using namespace sxe;
using sched_test::LogCapture;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

const char *const FULL_1 = "__tmm___update_scene_lnkage_cb, rule_type:1";

// What each rules-done callback saw: the type, its state, whether the synchronisation counted the
// type as settled, and whether the executor held rule "lr1" when a message posted by the callback
// reached the executor's thread (-1 until it did).
struct Done {
    uint8_t type;
    int current;
    int settled;
    std::atomic<int> held{-1};
};
std::mutex g_mu;
std::vector<Done *> g_done;
uint16_t g_probe_id = 0;

void probe_cb(GW_UNI_MSG_S *msg)
{
    Done *d = (Done *)msg->data;
    d->held = __scene_linkage_rule_exe_find("lr1", d->type) ? 1 : 0;
}

void done_cb(uint8_t type)
{
    Done *d = new Done;
    d->type = type;
    d->current = scene_linkage_rule_sync_rules_current(type);
    d->settled = scene_linkage_rule_sync_settled(type);
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_done.push_back(d);
    }
    EXPECT_EQ(0, gw_thread_pool_post_msg(scene_linkage_base_get_hdl(), g_probe_id, d, 0));
}

// The calls for type 1 since the last clear.
std::vector<Done *> done_1()
{
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<Done *> out;
    for (Done *d : g_done)
        if (d->type == 1)
            out.push_back(d);
    return out;
}

// Forgets the calls once their probes ran (a record still queued to the executor is kept).
void done_clear()
{
    sched_test::wait_until(
        [] {
            std::lock_guard<std::mutex> g(g_mu);
            for (Done *d : g_done)
                if (d->held.load() == -1)
                    return false;
            return true;
        },
        20000);
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<Done *> queued;
    for (Done *d : g_done) {
        if (d->held.load() == -1)
            queued.push_back(d);
        else
            delete d;
    }
    g_done.swap(queued);
}

bool done_1_count(size_t n)
{
    return sched_test::wait_until([n] { return done_1().size() >= n; }, 20000) && done_1().size() == n;
}

// The executor's update_all, which may be held at a gate (a full update that keeps running).
sched_test::Gate *g_gate = nullptr;
std::atomic<int> g_gated{0};
int gated_update_all(scene_linkage **rules, uint16_t cnt, uint8_t type)
{
    if (g_gate) {
        g_gated++;
        g_gate->wait();
    }
    return scene_linkage_rule_update_all(rules, cnt, type);
}

std::string lan_rule(const char *id)
{
    return rule(id, dp_cond("A", 1, "==", "true"), issue("B", R"({"1":true})"));
}

class RuleSyncState : public ::testing::Test {
protected:
    static fx::TempRoot *root;

    static void SetUpTestSuite()
    {
        root = new fx::TempRoot;
        mkdir(root->at("/data").c_str(), 0755);
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        ASSERT_EQ(0, rcd_db_init("/data"));
        ASSERT_EQ(0, scene_linkage_storage_init());
        ASSERT_EQ(0, gw_thread_pool_reg_msgcb(scene_linkage_base_get_hdl(), probe_cb, &g_probe_id));
        scene_linkage_rule_sync_exe_ops ops = {scene_linkage_rule_update_single, scene_linkage_rule_delete_single,
                                               gated_update_all, scene_linkage_rule_delete_all};
        scene_linkage_rule_sync_exe_ops_set(&ops);
        scene_linkage_set_init_sync_cloud(0);
        ASSERT_EQ(0, scene_linkage_rule_sync_init());
        scene_linkage_rule_sync_reg_done_cb(done_cb);
    }
    static void TearDownTestSuite()
    {
        scene_linkage_rule_sync_reg_done_cb(nullptr);
        scene_linkage_rule_sync_deinit();
        scene_linkage_rule_sync_exe_ops_set(nullptr);
        scene_linkage_storage_deinit();
        rcd_db_uninit();
        ws_db_uninit();
        delete root;
        done_clear();
    }
    void SetUp() override
    {
        // What an earlier case scheduled has run its course.
        ASSERT_TRUE(sched_test::wait_until([] { return scene_linkage_rule_sync_settled(1) == 1; }, 20000));
        scene_linkage_rule_sync_hand_off_hook_set(nullptr);
        scene_linkage_rule_clear(1);
        scene_linkage_rule_delete_all(1);
        settle();
        done_clear();
        LogCapture::get().clear();
    }
    void TearDown() override { scene_linkage_rule_sync_hand_off_hook_set(nullptr); }
};
fx::TempRoot *RuleSyncState::root;

// The worker sleeps after it handed the full update off, where it once did its bookkeeping: the
// update (the cloud offline: it loads the stored LAN rules) ends first, and its callback already
// sees the rules current, the type settled and, behind the load, the rule in the executor.
TEST_F(RuleSyncState, AFullUpdateSetsTheStateItselfEvenWhenTheWorkerIsSlowAfterTheHandOff)
{
    ASSERT_EQ(0, scene_linkage_storage_rule_write(1, "lr1", lan_rule("lr1").c_str()));
    EXPECT_EQ(0, scene_linkage_rule_sync_rules_current(1));
    scene_linkage_rule_sync_hand_off_hook_set([](uint8_t) { pal_system_sleep(150); });
    for (int round = 0; round < 3; round++) {
        done_clear();
        scene_linkage_rule_clear(1); // also drops the stored rule: written again
        ASSERT_EQ(0, scene_linkage_storage_rule_write(1, "lr1", lan_rule("lr1").c_str()));
        EXPECT_EQ(0, scene_linkage_rule_sync_rules_current(1));
        scene_linkage_update_from_server(1, 1000);
        advance(1100);
        ASSERT_TRUE(done_1_count(1)) << round;
        Done *d = done_1()[0];
        EXPECT_EQ(1, d->current) << round;
        EXPECT_EQ(1, d->settled) << round;
        ASSERT_TRUE(sched_test::wait_until([d] { return d->held.load() != -1; }, 20000));
        EXPECT_EQ(1, d->held.load()) << round;
    }
    EXPECT_EQ(3, LogCapture::get().count(FULL_1));
    EXPECT_EQ(3, LogCapture::get().count("Network is not good, so not try update lan scene_linkage"));
}

// With nothing stored, an update that cannot reach the cloud leaves no rules a run may use: the
// state stays as it was, and a later ask for a fetch runs one again.
TEST_F(RuleSyncState, AFullUpdateThatLeavesNoRulesLeavesTheStateAndAFetchRunsAgain)
{
    scene_linkage_update_from_server(1, 500);
    advance(600);
    ASSERT_TRUE(done_1_count(1));
    EXPECT_EQ(0, done_1()[0]->current);
    EXPECT_EQ(0, scene_linkage_rule_sync_rules_current(1));
    scene_linkage_rule_sync_fetch_soon(1);
    advance(1100);
    advance(1100);
    EXPECT_TRUE(LogCapture::get().contains("scene_linkage_rule_sync_fetch_soon"));
    EXPECT_EQ(2, LogCapture::get().count(FULL_1));
}

// A load makes the rules current when it found a stored rule that parses (disabled ones count:
// they are the rules there are), not when the storage holds nothing or nothing that parses; the
// callback comes after the state either way. Clearing the rules clears the state.
TEST_F(RuleSyncState, ALoadSetsTheStateWhenItFoundStoredRules)
{
    const std::string disabled = R"({"id":"off1","enabled":false,"matchType":1,"conditions":[)" +
                                 dp_cond("A", 1, "==", "true") + "],\"actions\":[" + issue("B", R"({"1":true})") + "]}";
    struct {
        const char *what;
        std::vector<std::pair<std::string, std::string>> stored;
        int current;
        int held;
    } cases[] = {
        {"nothing stored", {}, 0, 0},
        {"a rule that does not parse", {{"bad1", R"({"id":"bad1"})"}}, 0, 0},
        {"a disabled rule", {{"off1", disabled}}, 1, 0},
        {"a good rule beside a bad one", {{"lr1", lan_rule("lr1")}, {"bad1", R"({"id":"bad1"})"}}, 1, 1},
    };
    for (auto &k : cases) {
        scene_linkage_rule_clear(1);
        done_clear();
        for (auto &r : k.stored)
            ASSERT_EQ(0, scene_linkage_storage_rule_write(1, r.first.c_str(), r.second.c_str())) << k.what;
        scene_linkage_rule_load_async(1);
        ASSERT_TRUE(done_1_count(1)) << k.what;
        Done *d = done_1()[0];
        EXPECT_EQ(k.current, d->current) << k.what;
        EXPECT_EQ(1, d->settled) << k.what;
        ASSERT_TRUE(sched_test::wait_until([d] { return d->held.load() != -1; }, 20000)) << k.what;
        EXPECT_EQ(k.held, d->held.load()) << k.what;
        EXPECT_EQ(k.current, scene_linkage_rule_sync_rules_current(1)) << k.what;
    }
    scene_linkage_rule_clear(1);
    EXPECT_EQ(0, scene_linkage_rule_sync_rules_current(1));
    // The other type keeps its own state; bad types answer 0.
    EXPECT_EQ(0, scene_linkage_rule_sync_rules_current(2));
    EXPECT_EQ(0, scene_linkage_rule_sync_rules_current(255));
}

// Asked at every report (from several threads), the fetch runs one full update about a second
// later, and none once the rules are current.
TEST_F(RuleSyncState, FetchSoonAtEveryReportRunsOneFullUpdate)
{
    ASSERT_EQ(0, scene_linkage_storage_rule_write(1, "lr1", lan_rule("lr1").c_str())); // what it loads
    std::vector<std::thread> askers;
    for (int t = 0; t < 4; t++)
        askers.emplace_back([] {
            for (int i = 0; i < 50; i++)
                scene_linkage_rule_sync_fetch_soon(1);
        });
    for (auto &a : askers)
        a.join();
    EXPECT_EQ(1, LogCapture::get().count("scene_linkage_rule_sync_fetch_soon linkage_type:1 delaymS:1000"));
    advance(900);
    EXPECT_EQ(0, LogCapture::get().count(FULL_1));
    advance(200);
    ASSERT_TRUE(done_1_count(1));
    EXPECT_EQ(1, done_1()[0]->current);
    for (int i = 0; i < 50; i++)
        scene_linkage_rule_sync_fetch_soon(1);
    advance(1100);
    advance(5000);
    EXPECT_EQ(1, LogCapture::get().count(FULL_1));
    EXPECT_EQ(1, LogCapture::get().count("fetch soon 1"));
}

// The routine update 60 s after the first role stays where it is: the fetch comes beside it. One
// due within the second, or one running, makes the fetch unnecessary.
TEST_F(RuleSyncState, FetchSoonLeavesTheRoutineUpdateAndSkipsWhenOneIsDueOrRunning)
{
    scene_linkage_update_from_server(1, 60000);
    scene_linkage_rule_sync_fetch_soon(1);
    advance(1100);
    ASSERT_TRUE(done_1_count(1));
    uint32_t delay = 0;
    EXPECT_EQ(1, scene_linkage_update_pending(1, &delay));
    EXPECT_EQ(60000u, delay);
    advance(58000);
    EXPECT_EQ(1, LogCapture::get().count(FULL_1));
    advance(1000);
    ASSERT_TRUE(done_1_count(2));
    EXPECT_EQ(1, LogCapture::get().count("update all 1"));
    EXPECT_EQ(2, LogCapture::get().count(FULL_1));

    // Due within the second: no fetch of its own.
    scene_linkage_rule_clear(1);
    done_clear();
    LogCapture::get().clear();
    scene_linkage_update_from_server(1, 800);
    scene_linkage_rule_sync_fetch_soon(1);
    advance(900);
    ASSERT_TRUE(done_1_count(1));
    advance(1100);
    EXPECT_FALSE(LogCapture::get().contains("scene_linkage_rule_sync_fetch_soon"));
    EXPECT_EQ(1, LogCapture::get().count(FULL_1));

    // Running (held in its load): the asks wait for its end, which makes the rules current.
    scene_linkage_rule_clear(1);
    ASSERT_EQ(0, scene_linkage_storage_rule_write(1, "lr1", lan_rule("lr1").c_str()));
    done_clear();
    LogCapture::get().clear();
    {
        sched_test::Gate gate;
        g_gated = 0;
        g_gate = &gate;
        scene_linkage_update_from_server(1, 100);
        advance(200);
        ASSERT_TRUE(sched_test::wait_until([] { return g_gated.load() == 1; }, 20000));
        for (int i = 0; i < 20; i++)
            scene_linkage_rule_sync_fetch_soon(1);
        EXPECT_EQ(0, scene_linkage_rule_sync_rules_current(1));
        g_gate = nullptr;
        gate.open();
    }
    ASSERT_TRUE(done_1_count(1));
    EXPECT_EQ(1, done_1()[0]->current);
    advance(1100);
    advance(1100);
    EXPECT_FALSE(LogCapture::get().contains("scene_linkage_rule_sync_fetch_soon"));
    EXPECT_EQ(1, LogCapture::get().count(FULL_1));
}

// While a restore runs no full update is asked for; a bad type is refused.
TEST_F(RuleSyncState, FetchSoonDoesNothingWhileARestoreRunsOrForABadType)
{
    uint8_t was = get_gw_ext_stat();
    set_gw_ext_stat(9);
    scene_linkage_rule_sync_fetch_soon(1);
    set_gw_ext_stat(was);
    scene_linkage_rule_sync_fetch_soon(2);
    EXPECT_TRUE(LogCapture::get().contains("scene_linkage_rule_sync_fetch_soon linkage_type:2 LINKAGE_RULE_NUM:2"));
    advance(1100);
    advance(1100);
    EXPECT_FALSE(LogCapture::get().contains("fetch soon"));
    EXPECT_EQ(0, LogCapture::get().count(FULL_1));
    EXPECT_EQ(0, scene_linkage_rule_sync_rules_current(1));
}

} // namespace
