// The LAN event path's outbox on the master, with the real rule engine: how many times each kind
// of report runs a LAN rule (a re-send is told by its report id, never by its values; a query
// answer runs nothing; kept reports run by their own values once the rules are current), its
// bounds and its one-line-per-burst drop warnings.
#include "lan_linkage_outbox.h"

#include "scene_exe_fixture.h"
#include "sched_test_util.h"

#include "kora_ws_db_kv.h"
#include "lan_cluster_base.h"
#include "rcd_db.h"
#include "scene_linkage_rule_sync.h"
#include "scene_linkage_storage.h"
#include "test_fixtures.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using namespace sxe;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

const char *kOpen = "{\"101\":true}";
const char *kShut = "{\"101\":false}";
const char *kPress = "{\"1\":\"single_click\"}";

// A member's door (DP 101) and scene switch (DP 1, an event DP reported at every press) each turn
// this gateway's C on; both trigger at every report that meets them, so only the outbox decides
// how often a report runs.
std::string door_rule()
{
    return rule("lr1",
                R"({"condType":1,"entityType":1,"trigger":1,"nodeId":"door","parentDevId":"gwN","expr":[["$dp101","==",true]]})",
                issue("C", R"({"1":true})"));
}
std::string switch_rule()
{
    return rule("lr2",
                R"({"condType":1,"entityType":1,"trigger":1,"nodeId":"sw","parentDevId":"gwN","expr":[["$dp1","==","single_click"]]})",
                issue("C", R"({"1":true})"));
}

struct Rep {
    const char *dev;
    const char *dps;
    int query;
    const char *rid; // as the member sends it; null: a member that sends none
};

// Waits (real time) until pred holds, at most ms: the outbox's timers run on the pool's threads.
template <class F> bool poll(F pred, int ms = 5000)
{
    for (int i = 0; i < ms / 10 && !pred(); i++)
        pal_system_sleep(10);
    return pred();
}

// Runs of the rules since the last call.
int runs()
{
    int n = 0;
    for (const std::string &c : take_cmds())
        n += c == "src=3 cid=C 1:b1";
    return n;
}

void feed(const std::vector<Rep> &reps)
{
    for (const Rep &r : reps) {
        ASSERT_EQ(0, lan_outbox_to_rules("gwN", r.dev, r.dps, r.query, r.rid));
        advance(2000); // past the rule's one run a second
    }
}

class LanOutbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, lan_outbox_init(kGwId, nullptr));
        sched_test::LogCapture::get().clear();
    }
    void TearDown() override
    {
        lan_outbox_deinit();
        clear_all_rules();
    }
    bool logged(const std::string &s) { return sched_test::LogCapture::get().contains(s); }
};

TEST_F(LanOutbox, EachKindOfReportRunsAsOftenAsTheHomeExpects)
{
    const std::string long_id(LAN_OUTBOX_RID_MAX, 'a'), long1 = long_id + "x1", long2 = long_id + "x2";
    struct Row {
        const char *name;
        std::vector<Rep> reps;
        int runs;
        const char *busy = nullptr; // a gateway whose 300 reports come after the first
    } rows[] = {
        {"a new report", {{"door", kOpen, 0, "a1-1"}}, 1},
        {"a re-send after a re-key", {{"door", kOpen, 0, "a1-1"}, {"door", kOpen, 0, "a1-1"}}, 1},
        // The door closed while its gateway was down; opened after its start, with ids of that start.
        {"the same values from a restarted member",
         {{"door", kOpen, 0, "a1-1"}, {"door", kShut, 0, "b2-1"}, {"door", kOpen, 0, "b2-2"}},
         2},
        {"the same values again from a member that restarted without a word",
         {{"door", kOpen, 0, "a1-1"}, {"door", kOpen, 0, "b2-1"}},
         2},
        {"an event DP repeated", {{"sw", kPress, 0, "a1-1"}, {"sw", kPress, 0, "a1-2"}, {"sw", kPress, 0, "a1-3"}}, 3},
        {"an event DP pressed before and after a re-key (its re-send between)",
         {{"sw", kPress, 0, "a1-1"}, {"sw", kPress, 0, "a1-1"}, {"sw", kPress, 0, "a1-2"}},
         2},
        {"a query answer", {{"door", kOpen, 1, "a1-1"}, {"sw", kPress, 1, "a1-2"}}, 0},
        {"reports of a member that sends no ids", {{"door", kOpen, 0, nullptr}, {"door", kOpen, 0, nullptr}}, 2},
        // Each member's ids are its own, for the whole 120 s: a busy member evicts none of another's,
        // nor of its own.
        {"300 ids of one member, then another member's re-send", {{"door", kOpen, 0, "a1-1"}, {"door", kOpen, 0, "a1-1"}},
         1, "gwB"},
        {"300 more ids of the member, then its re-send", {{"door", kOpen, 0, "a1-1"}, {"door", kOpen, 0, "a1-1"}}, 1,
         "gwN"},
        // Two ids longer than any a gateway makes, alike in their first characters: taken as none.
        {"over-long ids", {{"door", kOpen, 0, long1.c_str()}, {"door", kOpen, 0, long2.c_str()}},
         2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        lan_outbox_deinit();
        ASSERT_EQ(0, lan_outbox_init(kGwId, nullptr));
        clear_all_rules();
        load(door_rule(), 1);
        load(switch_rule(), 1);
        runs();
        feed({row.reps[0]});
        for (int i = 0; row.busy && i < 300; i++)
            ASSERT_EQ(0, lan_outbox_to_rules(row.busy, "x", kOpen, 0, ("b-" + std::to_string(i)).c_str()));
        feed(std::vector<Rep>(row.reps.begin() + 1, row.reps.end()));
        EXPECT_EQ(row.runs, runs());
    }
    EXPECT_TRUE(logged("dp report of door from gwN run already, not run again"));
    EXPECT_TRUE(logged("report id of gwN longer than 40 characters: the report runs as one without an id"));
}

// A master whose LAN rules are not current keeps what comes and fetches them at once; once they
// are current, each kept report runs with its own values and query flag, in order.
class LanOutboxKept : public LanOutbox {
protected:
    void SetUp() override
    {
        mkdir(root_.at("/data").c_str(), 0755);
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        ASSERT_EQ(0, rcd_db_init("/data"));
        ASSERT_EQ(0, scene_linkage_storage_init());
        scene_linkage_rule_sync_exe_ops ops = {scene_linkage_rule_update_single, scene_linkage_rule_delete_single,
                                               scene_linkage_rule_update_all, scene_linkage_rule_delete_all};
        scene_linkage_rule_sync_exe_ops_set(&ops);
        scene_linkage_set_init_sync_cloud(0);
        LanOutbox::SetUp();
    }
    void TearDown() override
    {
        LanOutbox::TearDown();
        scene_linkage_rule_sync_deinit();
        scene_linkage_set_init_sync_cloud(1);
        scene_linkage_storage_deinit();
        rcd_db_uninit();
        ws_db_uninit();
    }
    // Moves the driven clock until the outbox keeps nothing for the rules (at most 60 s), then past
    // the rules' one-second spacing of runs.
    bool until_run()
    {
        for (int i = 0; i < 60 && lan_outbox_count(LAN_OUTBOX_TO_RULES, 0); i++) {
            advance(1000);
            poll([] { return lan_outbox_count(LAN_OUTBOX_TO_RULES, 0) == 0; }, 100);
        }
        advance(2000);
        advance(2000);
        return lan_outbox_count(LAN_OUTBOX_TO_RULES, 0) == 0;
    }
    fx::TempRoot root_;
};

TEST_F(LanOutboxKept, KeptReportsRunByTheirOwnValuesOnceTheRulesAreCurrent)
{
    struct Row {
        const char *name;
        std::vector<Rep> reps;
        int runs;
    } rows[] = {
        {"closed, then opened", {{"door", kShut, 0, "a1-1"}, {"door", kOpen, 0, "a1-2"}}, 1},
        {"opened, then closed", {{"door", kOpen, 0, "a1-1"}, {"door", kShut, 0, "a1-2"}}, 1},
        {"opened twice", {{"door", kOpen, 0, "a1-1"}, {"door", kOpen, 0, "a1-2"}}, 2},
        {"a re-send while kept", {{"door", kOpen, 0, "a1-1"}, {"door", kOpen, 0, "a1-1"}}, 1},
        {"a query answer kept", {{"door", kOpen, 1, "a1-1"}, {"sw", kPress, 0, "a1-2"}}, 1},
    };
    ASSERT_EQ(0, scene_linkage_storage_rule_write(1, "lr1", door_rule().c_str()));
    ASSERT_EQ(0, scene_linkage_storage_rule_write(1, "lr2", switch_rule().c_str()));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        scene_linkage_rule_sync_deinit();
        clear_all_rules();
        lan_outbox_deinit();
        ASSERT_EQ(0, lan_outbox_init(kGwId, nullptr));
        ASSERT_EQ(0, scene_linkage_rule_sync_init());
        scene_linkage_rule_sync_reg_done_cb(lan_outbox_rules_done);
        ASSERT_EQ(0, scene_linkage_rule_sync_rules_current(1));
        for (const Rep &r : row.reps)
            ASSERT_EQ(0, lan_outbox_to_rules("gwN", r.dev, r.dps, r.query, r.rid));
        EXPECT_EQ(0, runs());
        // Nothing asked for an update: keeping them asked for the fetch.
        ASSERT_TRUE(until_run());
        EXPECT_EQ(row.runs, runs());
    }
    EXPECT_TRUE(logged("dp report of door from gwN kept until the LAN rules are current"));
    EXPECT_TRUE(logged("dp report of door from gwN run, the LAN rules are current"));
    scene_linkage_rule_sync_reg_done_cb(nullptr);
}

// A report that comes between the moment the rules become current and the moment the executor
// holds them (the detection table does not know their devices yet) waits for them: it runs once.
std::atomic<int> g_gap_reports{0};
void report_in_the_gap(uint8_t type)
{
    if (type == 1 && !g_gap_reports.exchange(1))
        lan_outbox_to_rules("gwN", "door", kOpen, 0, "g1-1");
}

TEST_F(LanOutboxKept, AReportBetweenRulesCurrentAndTheExecutorHoldingThemRunsOnce)
{
    ASSERT_EQ(0, scene_linkage_storage_rule_write(1, "lr1", door_rule().c_str()));
    ASSERT_EQ(0, scene_linkage_storage_rule_write(1, "lr2", switch_rule().c_str()));
    ASSERT_EQ(0, scene_linkage_rule_sync_init());
    scene_linkage_rule_sync_reg_done_cb(lan_outbox_rules_done);
    scene_linkage_rule_sync_set_gap_hook(report_in_the_gap);
    runs();
    // Kept, its fetch loads the stored rules; the door's report comes in the gap.
    ASSERT_EQ(0, lan_outbox_to_rules("gwN", "sw", kPress, 0, "g1-0"));
    ASSERT_TRUE(until_run());
    ASSERT_EQ(1, g_gap_reports.load());
    ASSERT_TRUE(until_run());
    EXPECT_EQ(2, runs());
    EXPECT_FALSE(logged("no id match"));
    scene_linkage_rule_sync_set_gap_hook(nullptr);
    scene_linkage_rule_sync_reg_done_cb(nullptr);
}

// A gateway that just took the master role fetches its LAN rules once its members have joined it
// (fetched before, the rules naming them would be refused again, as they were while it was a
// member: a member does not know the other members), or once 10 s have passed when none joins; a
// report for the rules waits until they are fetched, and runs then, once.
TEST_F(LanOutboxKept, ANewMasterFetchesItsRulesOnceItsMembersJoinedAndReportsWaitForThem)
{
    struct Row {
        const char *name;
        int joined_at; // seconds after the claim; 0: none joins
        int fetch_at;  // the wait's end
    } rows[] = {
        {"the members join at the election's next tick", 5, 5},
        {"no member joins", 0, LAN_OUTBOX_MEMBERS_WAIT_S},
    };
    ASSERT_EQ(0, scene_linkage_storage_rule_write(1, "lr1", door_rule().c_str()));
    ASSERT_EQ(0, scene_linkage_rule_sync_init());
    scene_linkage_rule_sync_reg_done_cb(lan_outbox_rules_done);
    ASSERT_EQ(0, lan_outbox_to_rules("gwN", "sw", kPress, 0, "a1-0")); // its fetch makes the rules current
    ASSERT_TRUE(until_run());
    ASSERT_EQ(1, scene_linkage_rule_sync_rules_current(1));
    int rid = 0;
    auto fetches = [] { return sched_test::LogCapture::get().count("scene_linkage_rule_sync_fetch_soon linkage_type:1"); };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        runs();
        int before = fetches();
        // The claim, as the LAN linkage's role hook makes it.
        scene_linkage_rule_sync_rules_stale(1);
        lan_outbox_await_members();
        ASSERT_EQ(0, lan_outbox_to_rules("gwN", "door", kOpen, 0, ("c1-" + std::to_string(++rid)).c_str()));
        for (int t = 1; t < row.fetch_at; t++) {
            advance(1000);
            if (t == row.joined_at)
                break;
            EXPECT_EQ(1, lan_outbox_count(LAN_OUTBOX_TO_RULES, LAN_OUTBOX_KEPT)) << t;
        }
        EXPECT_EQ(before, fetches()); // nothing fetched while it waits
        EXPECT_EQ(0, runs());
        if (row.joined_at)
            lan_outbox_members_joined();
        else
            advance(1000);
        // The sweep that ends the wait runs on a pool thread: under load it may be armed only once
        // the clock has passed its second, and then a second later.
        for (int i = 0; i < 3 && !poll([&] { return fetches() == before + 1; }, 1000); i++)
            advance(1000);
        ASSERT_EQ(before + 1, fetches());
        ASSERT_TRUE(until_run());
        EXPECT_EQ(1, runs());
        EXPECT_EQ(before + 1, fetches());
    }
    EXPECT_TRUE(logged("the LAN rules are fetched once the members have joined this master (at most 10 s)"));
    EXPECT_TRUE(logged("the members joined this master: the LAN rules are fetched now"));
    EXPECT_TRUE(logged("the members did not all join this master within 10 s: the LAN rules are fetched now"));
    // A member list reported later, or while no master waits, fetches nothing.
    int before = fetches();
    lan_outbox_members_joined();
    advance(2000);
    EXPECT_EQ(before, fetches());
    scene_linkage_rule_sync_reg_done_cb(nullptr);
}

// Kept reports are bounded: 64 values, each 120 s; a flood of drops writes one line when it starts
// and one with its count, per device, not a line per value. Here a member with no master yet.
TEST_F(LanOutbox, AFloodIsBoundedAndItsDropsWriteOneLinePerBurstAndDevice)
{
    lan_cluster_base_reset();
    for (int i = 0; i < 2000; i++)
        ASSERT_EQ(0, lan_outbox_to_master(i % 2 ? "door" : "pir", i % 4 < 2 ? kOpen : kShut, 0));
    EXPECT_EQ(LAN_OUTBOX_VALUES_MAX, lan_outbox_values());
    auto lines = [](const char *text) { return sched_test::LogCapture::get().count(text); };
    EXPECT_EQ(1, lines("held dp reports: dp 101 of door dropped, the hold is full"));
    EXPECT_EQ(1, lines("held dp reports: dp 101 of pir dropped, the hold is full"));
    // The burst ended: its count, written by the outbox's sweep.
    advance(10000);
    EXPECT_TRUE(poll([&] { return lines("held dp reports: 967 more dp values of door dropped") == 1; }));
    EXPECT_EQ(1, lines("held dp reports: 967 more dp values of pir dropped"));
    // No master comes: after 120 s the rest go, again one burst per device.
    for (int i = 0; i < 13 && lan_outbox_values(); i++) {
        advance(10000);
        poll([] { return lan_outbox_values() == 0; }, 300);
    }
    EXPECT_EQ(0, lan_outbox_values());
    EXPECT_EQ(1, lines("held dp reports: dp 101 of door dropped, kept longer than 120 s"));
    advance(10000);
    EXPECT_TRUE(poll([&] { return lines("held dp reports: 31 more dp values of door dropped") == 1; }));
    EXPECT_LT(lines("held dp reports"), 10);
}

} // namespace
