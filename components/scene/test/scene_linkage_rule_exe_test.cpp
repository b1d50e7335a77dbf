// The scene executor with the real DP engine on the driven clock: reports of door A run the rule
// that commands light B, edge and repeat triggers, the detection filter, rule replacement and
// deletion, flow control and delayed runs, timers, windows, PIR delays and delay actions.
#include "scene_exe_fixture.h"

#include "lan_cluster_base.h"

#include <algorithm>
#include <random>

using namespace sxe;
using sched_test::LogCapture;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

const uint32_t FRI_2024_03_01 = 1709251200; // Friday 1 March 2024, 00:00 UTC

class Exe : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_all_rules();
        uni_time_set(FRI_2024_03_01 + 12 * 3600, UNI_TIME_SRC_SYNC);
        LogCapture::get().clear();
    }
    void TearDown() override { clear_all_rules(); }
};

const std::string B_ON = issue("B", R"({"1":true})");
const std::string C_ON = issue("C", R"({"1":true})");

TEST_F(Exe, DoorOpensLightThroughTheDpEngine)
{
    load(rule("r1", dp_cond("A", 1, "==", "true"), B_ON));
    report("A", {dp_bool(1, true)});
    EXPECT_EQ(std::vector<std::string>{"src=3 cid=B 1:b1"}, take_cmds());
    // An edge condition runs once while it stays true.
    for (int i = 0; i < 2; i++) {
        advance(2000);
        report("A", {dp_bool(1, true)});
    }
    EXPECT_TRUE(take_cmds().empty());
    // A repeat condition ("trigger":1) runs at every report that keeps it true.
    load(rule("r1", dp_cond("A", 1, "==", "true", 1), B_ON));
    for (int i = 0; i < 3; i++) {
        advance(2000);
        report("A", {dp_bool(1, true)});
    }
    EXPECT_EQ(3u, take_cmds().size());
}

TEST_F(Exe, DetectionFilter)
{
    load(rule("r1", dp_cond("A", 1, "==", "true"), B_ON));
    EXPECT_EQ(1, scene_linkage_dp_is_watched("", "A", 1, 0));
    EXPECT_EQ(0, scene_linkage_dp_is_watched("", "A", 2, 0));
    struct {
        const char *dev;
        const char *json;
        int ret;
        const char *log;
    } cases[] = {
        {"A", R"({"2":5})", 0, "no dp  match"},          // an unwatched DP posts nothing
        {"C", R"({"1":true})", 0, "no id match"},         // an unwatched device
        {"A", R"({"x":1,"2":{"a":"}"},"1":false})", 0, "dp 1 match"},
        {"A", R"({"2":[1,2)", -8, "qx_cJSON_Parse error"},
        {"A", "[1]", -8, "qx_cJSON_Parse error"},
    };
    for (auto &k : cases) {
        LogCapture::get().clear();
        EXPECT_EQ(k.ret, scene_linkage_dp_rept_detect(k.dev, k.json, nullptr, 0, 0)) << k.json;
        EXPECT_TRUE(LogCapture::get().contains(k.log)) << k.json;
        settle();
    }
    EXPECT_EQ(-2, scene_linkage_dp_rept_detect(nullptr, "{}", nullptr, 0, 0));
    EXPECT_EQ(-2, scene_linkage_dp_rept_detect("A", "{}", nullptr, 2, 0));
    // The unwatched DP of a report made no detect message.
    LogCapture::get().clear();
    report("A", {dp_value(2, 7)});
    EXPECT_TRUE(LogCapture::get().contains("no dp  match"));
    EXPECT_FALSE(LogCapture::get().contains("cond->trig_tp"));
    EXPECT_TRUE(take_cmds().empty());
}

// The filter reads member names in place: random texts (bounded loop) give 0 or -8, never a crash,
// and whatever it posts the detect handler parses safely.
TEST_F(Exe, DetectionFilterFuzz)
{
    load(rule("r1", dp_cond("A", 1, "==", "true"), B_ON));
    const char *tokens[] = {"{", "}", "[", "]", "\"", ":", ",", "\\", "1", "2", "a", "true", " ", "\"1\"", "null", "-3"};
    std::mt19937 rng(4811);
    for (int i = 0; i < 3000; i++) {
        std::string text = i % 2 ? "{" : "";
        int n = (int)(rng() % 24);
        for (int k = 0; k < n; k++)
            text += tokens[rng() % (sizeof(tokens) / sizeof(tokens[0]))];
        int ret = scene_linkage_dp_rept_detect("A", text.c_str(), nullptr, 0, 0);
        EXPECT_TRUE(ret == 0 || ret == -8) << text << " " << ret;
        if (i % 500 == 0)
            settle();
    }
    settle();
    take_cmds();
}

TEST_F(Exe, QueryAnswerUpdatesButRunsNothing)
{
    load(rule("r1", dp_cond("A", 1, "==", "true"), B_ON));
    ASSERT_EQ(0, scene_linkage_dp_rept_detect("A", R"({"1":true})", nullptr, 0, 1));
    settle();
    EXPECT_TRUE(LogCapture::get().contains("dp is query. no exe"));
    EXPECT_TRUE(take_cmds().empty());
}

TEST_F(Exe, ReplacedAndDeletedRules)
{
    // A replacement drops the pending delay of the old entry (its seq differs).
    const std::string delayed = rule("d1", dp_cond("A", 1, "==", "true", 1),
                                     B_ON + R"(,{"actionExecutor":"delay","executorProperty":{"seconds":"10"}},)" + C_ON);
    load(delayed);
    report("A", {dp_bool(1, true)});
    EXPECT_EQ(1u, take_cmds().size());
    load(delayed);
    advance(10100);
    EXPECT_TRUE(take_cmds().empty());
    // A device watched by two rules stays watched while one of them remains.
    load(rule("d2", dp_cond("A", 1, "==", "true", 1), C_ON));
    ASSERT_EQ(0, scene_linkage_rule_delete_single("d1", 0));
    settle();
    EXPECT_EQ(1, scene_linkage_dp_is_watched("", "A", 1, 0));
    // An update of all with no rules deletes every rule of the type.
    ASSERT_EQ(0, scene_linkage_rule_update_all(nullptr, 0, 0));
    settle();
    EXPECT_EQ(0, scene_linkage_dp_is_watched("", "A", 1, 0));
    advance(5000);
    report("A", {dp_bool(1, true)});
    EXPECT_TRUE(take_cmds().empty());
    // A delete of all on an empty type keeps its tables.
    ASSERT_EQ(0, scene_linkage_rule_delete_all(0));
    settle();
    EXPECT_TRUE(LogCapture::get().contains("no record now"));
    load(rule("d3", dp_cond("A", 1, "==", "true", 1), C_ON));
    report("A", {dp_bool(1, true)});
    EXPECT_EQ(std::vector<std::string>{"src=3 cid=C 1:b1"}, take_cmds());
    // A rule id lives in one linkage type: loading it as type 0 drops its type-1 entry.
    load(rule("d4", dp_cond("D", 1, "==", "true"), C_ON), 1);
    EXPECT_NE(nullptr, __scene_linkage_rule_exe_find("d4", 1));
    load(rule("d4", dp_cond("D", 1, "==", "true"), C_ON), 0);
    EXPECT_EQ(nullptr, __scene_linkage_rule_exe_find("d4", 1));
    EXPECT_NE(nullptr, __scene_linkage_rule_exe_find("d4", 0));
}

TEST_F(Exe, UpdateAllReplacesEveryRuleOfTheType)
{
    load(rule("old", dp_cond("E", 1, "==", "true"), B_ON));
    const char *devs[] = {"A", "C", "D"};
    scene_linkage **rules = (scene_linkage **)pal_malloc(3 * sizeof(scene_linkage *));
    ASSERT_NE(nullptr, rules);
    for (int i = 0; i < 3; i++) {
        std::string id = std::string("all") + devs[i];
        ASSERT_EQ(0, __scene_linkage_parse_and_add_2_mag(rule(id.c_str(), dp_cond(devs[i], 1, "==", "true"), B_ON).c_str(),
                                                         0, 0, nullptr, &rules[i], nullptr));
    }
    ASSERT_EQ(0, scene_linkage_rule_update_all(rules, 3, 0));
    settle();
    EXPECT_EQ(0, scene_linkage_dp_is_watched("", "E", 1, 0));
    for (const char *d : devs)
        EXPECT_EQ(1, scene_linkage_dp_is_watched("", d, 1, 0)) << d;
    EXPECT_EQ(nullptr, __scene_linkage_rule_exe_find("old", 0));
    EXPECT_NE(nullptr, __scene_linkage_rule_exe_find("allC", 0));
}

TEST_F(Exe, RefusedOperations)
{
    EXPECT_EQ(-2, scene_linkage_rule_update_single(nullptr, 0));
    EXPECT_EQ(-2, scene_linkage_rule_delete_single(nullptr, 0));
    EXPECT_EQ(-2, scene_linkage_rule_delete_single("x", 2));
    EXPECT_EQ(-2, scene_linkage_rule_delete_all(2));
    scene_linkage_scene_exe_by_id(nullptr);
    EXPECT_TRUE(LogCapture::get().contains("sceneId is null."));
}

TEST_F(Exe, TwoHoldsInOneSecondRunAgainOneSecondAfterTheFirstRun)
{
    load(rule("f1", dp_cond("A", 1, "==", "true", 1), B_ON));
    report("A", {dp_bool(1, true)});
    EXPECT_EQ(1u, take_cmds().size());
    advance(300);
    report("A", {dp_bool(1, true)});
    EXPECT_TRUE(LogCapture::get().contains("need delay: 0 s 700 ms"));
    advance(699);
    EXPECT_TRUE(take_cmds().empty());
    advance(2);
    EXPECT_EQ(1u, take_cmds().size());
}

TEST_F(Exe, HoldsEveryTwoSecondsEnterShortFlowControl)
{
    load(rule("f2", dp_cond("A", 1, "==", "true", 1), B_ON));
    for (int i = 0; i < 12; i++) {
        report("A", {dp_bool(1, true)});
        advance(2000);
    }
    EXPECT_EQ(12u, take_cmds().size()); // 0 .. 22 s
    report("A", {dp_bool(1, true)});    // 24 s: more than 20 s of runs less than 3 s apart
    EXPECT_TRUE(LogCapture::get().contains("Short flow control of scene."));
    EXPECT_TRUE(take_cmds().empty());
    // One run 10, 12 or 14 s later; checks until then are held back.
    advance(2000);
    report("A", {dp_bool(1, true)});
    EXPECT_TRUE(take_cmds().empty());
    advance(7900); // 9.9 s after the hold
    EXPECT_TRUE(take_cmds().empty());
    advance(4200); // 14.1 s
    EXPECT_EQ(1u, take_cmds().size());
    // After the flow-controlled run, checks within 9 s are held back; later ones start afresh.
    advance(3000);
    report("A", {dp_bool(1, true)});
    EXPECT_TRUE(take_cmds().empty());
    EXPECT_TRUE(LogCapture::get().contains("stop exe rule after flow ctrl"));
    advance(7500);
    report("A", {dp_bool(1, true)});
    EXPECT_EQ(1u, take_cmds().size());
}

TEST_F(Exe, DrivenClockTable)
{
    const std::string pre = R"("preConditions":[{"condType":"timeCheck","expr":{"timeInterval":"custom","loops":"1111111","start":"22:00","end":"06:00"}}])";
    const std::string window = R"("timeCond":{"loops":127,"sTm":"22:00","eTm":"06:00"})";
    struct {
        const char *what;
        std::string rule;
        uint32_t at;
        int runs;
    } cases[] = {
        {"pre-condition 22:00-06:00 at 23:30", rule("p1", dp_cond("A", 1, "==", "true", 1), B_ON, pre),
         FRI_2024_03_01 + 23 * 3600 + 1800, 1},
        {"pre-condition 22:00-06:00 at 12:00", rule("p1", dp_cond("A", 1, "==", "true", 1), B_ON, pre),
         FRI_2024_03_01 + 12 * 3600, 0},
        {"weekly window over midnight at 05:00", rule("w1", dp_cond("A", 1, "==", "true", 1), B_ON, window),
         FRI_2024_03_01 + 86400 + 5 * 3600, 1},
        {"weekly window over midnight at 23:30", rule("w1", dp_cond("A", 1, "==", "true", 1), B_ON, window),
         FRI_2024_03_01 + 23 * 3600 + 1800, 1},
        {"weekly window over midnight at 12:00", rule("w1", dp_cond("A", 1, "==", "true", 1), B_ON, window),
         FRI_2024_03_01 + 12 * 3600, 0},
    };
    for (auto &k : cases) {
        clear_all_rules();
        uni_time_set(k.at, UNI_TIME_SRC_SYNC);
        load(k.rule);
        report("A", {dp_bool(1, true)});
        EXPECT_EQ((size_t)k.runs, take_cmds().size()) << k.what;
        advance(10000);
    }
}

TEST_F(Exe, TimerRunsInItsMinuteOnTheCyclicTimer)
{
    load(rule("t1", R"({"condType":1,"entityType":6,"expr":[{"loops":"0000000","date":"20240301","time":"07:30"}]})",
              B_ON, "", 1));
    uni_time_set(FRI_2024_03_01 + 7 * 3600 + 29 * 60, UNI_TIME_SRC_SYNC);
    advance(20100);
    advance(20100);
    EXPECT_TRUE(take_cmds().empty()); // 07:29:40
    for (int i = 0; i < 6; i++)
        advance(20100);
    // Three ticks fell in the minute 07:30: the rule ran once.
    EXPECT_EQ(std::vector<std::string>{"src=3 cid=B 1:b1"}, take_cmds());
}

// A LAN rule (type 1) runs once in the home: its timer fires on the gateway that is master now,
// neither on a member, which holds the same rule, nor on a gateway without a cluster role. The
// gateway's own rules (type 0) fire whatever the role.
TEST_F(Exe, ALanRulesTimerFiresOnTheMasterOnly)
{
    const std::string at_0730 = R"({"condType":1,"entityType":6,"expr":[{"loops":"1111111","time":"07:30"}]})";
    const std::string own_b_on =
        std::string(R"({"actionExecutor":"dpIssue","nodeId":"B","parentDevId":")") + kGwId + R"(","executorProperty":{"1":true}})";
    load(rule("lan_t", at_0730, own_b_on, "", 1), 1);
    load(rule("own_t", at_0730, C_ON, "", 1), 0);
    lan_cluster_node none = {}, self = {}, master = {};
    snprintf(self.id, sizeof self.id, "%s", kGwId);
    self.cap = LAN_CLUSTER_MASTER_CAP;
    snprintf(master.id, sizeof master.id, "gwM000000001");
    master.ip = 0x0a000001;
    master.cap = LAN_CLUSTER_MASTER_CAP;
    struct {
        const char *what;
        uint8_t role;
        const lan_cluster_node *rec;
        std::vector<std::string> cmds;
    } cases[] = {
        {"member", LAN_CLUSTER_ROLE_NORMAL, &master, {"src=3 cid=C 1:b1"}},
        {"no role", LAN_CLUSTER_ROLE_NONE, &none, {"src=3 cid=C 1:b1"}},
        {"master", LAN_CLUSTER_ROLE_MASTER, &self, {"src=3 cid=B 1:b1", "src=3 cid=C 1:b1"}},
        {"member again", LAN_CLUSTER_ROLE_NORMAL, &master, {"src=3 cid=C 1:b1"}},
    };
    for (auto &k : cases) {
        ASSERT_EQ(0, lan_cluster_base_set_state(k.role, k.rec));
        uni_time_set(FRI_2024_03_01 + 7 * 3600 + 29 * 60 + 30, UNI_TIME_SRC_SYNC);
        for (int i = 0; i < 6; i++) // 07:29:30 to 07:31:30: three or four ticks in 07:30
            advance(20100);
        std::vector<std::string> got = take_cmds();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(k.cmds, got) << k.what;
    }
    lan_cluster_base_reset();
}

// A claim of the master role after a failover runs each timed LAN rule whose minute passed since
// the predecessor was last heard (its catch-up's "from"), once, at most 2 minutes back; the
// minutes the cyclic timer judged as master are its own. One row a claim, its steps at wall-clock
// times of a Friday morning, then the runs of the rule until 07:36.
TEST_F(Exe, AClaimCatchesUpTheTimedLanRulesOfTheFailoverOnce)
{
    const std::string own_b_on =
        std::string(R"({"actionExecutor":"dpIssue","nodeId":"B","parentDevId":")") + kGwId + R"(","executorProperty":{"1":true}})";
    const std::string at_0730 = rule("lan_t", R"({"condType":1,"entityType":6,"expr":[{"loops":"1111111","time":"07:30"}]})",
                                     own_b_on, "", 1);
    const std::string at_0729_and_0730 =
        rule("lan_t",
             R"({"condType":1,"entityType":6,"expr":[{"loops":"1111111","time":"07:29"}]},)"
             R"({"condType":1,"entityType":6,"expr":[{"loops":"1111111","time":"07:30"}]})",
             own_b_on, "", 1);
    lan_cluster_node self = {}, master = {};
    snprintf(self.id, sizeof self.id, "%s", kGwId);
    self.cap = LAN_CLUSTER_MASTER_CAP;
    snprintf(master.id, sizeof master.id, "gwM000000001");
    master.ip = 0x0a000001;
    master.cap = LAN_CLUSTER_MASTER_CAP;
    const uint32_t T7 = FRI_2024_03_01 + 7 * 3600;
    auto hms = [&](int m, int s) { return (uint64_t)(T7 + m * 60 + s) * 1000; };
    enum Op { MEMBER, MASTER, CATCH_UP, LOAD, RELOAD };
    struct Step {
        uint64_t at_ms;
        Op op;
        uint64_t from_ms; // CATCH_UP: the first second that may be caught up
    };
    struct {
        const char *what;
        std::string rule;
        bool loaded; // before the first step
        std::vector<Step> steps;
        size_t runs;
        bool caught; // the run is the catch-up's (logged), not the cyclic timer's
    } cases[] = {
        {"07:30 fell in the gap: one run at the claim", at_0730, true,
         {{hms(29, 0), MEMBER, 0}, {hms(31, 10), MASTER, 0}, {hms(31, 10), CATCH_UP, hms(29, 50)}}, 1, true},
        {"07:30 began before the predecessor was last heard", at_0730, true,
         {{hms(29, 0), MEMBER, 0}, {hms(31, 10), MASTER, 0}, {hms(31, 10), CATCH_UP, hms(30, 5)}}, 0, false},
        {"07:30 is more than 2 minutes back", at_0730, true,
         {{hms(29, 0), MEMBER, 0}, {hms(32, 40), MASTER, 0}, {hms(32, 40), CATCH_UP, hms(29, 30)}}, 0, false},
        {"a claim with no predecessor catches nothing up", at_0730, true,
         {{hms(29, 0), MEMBER, 0}, {hms(31, 10), MASTER, 0}}, 0, false},
        {"a member catches nothing up", at_0730, true,
         {{hms(29, 0), MEMBER, 0}, {hms(31, 10), CATCH_UP, hms(29, 50)}, {hms(31, 30), MASTER, 0}}, 0, false},
        {"the claim's own minute: the cyclic timer's one run", at_0730, true,
         {{hms(28, 0), MEMBER, 0}, {hms(30, 5), MASTER, 0}, {hms(30, 5), CATCH_UP, hms(28, 40)}}, 1, false},
        {"judged as master before the catch-up came: not again", at_0730, true,
         {{hms(29, 0), MEMBER, 0}, {hms(30, 30), MASTER, 0}, {hms(31, 1), CATCH_UP, hms(29, 0)}}, 1, false},
        {"a rule that comes after the claim: caught up at the next tick", at_0730, false,
         {{hms(29, 0), MEMBER, 0}, {hms(31, 5), MASTER, 0}, {hms(31, 5), CATCH_UP, hms(29, 50)}, {hms(31, 20), LOAD, 0}},
         1, true},
        {"a rule replaced after its catch-up: not again", at_0730, true,
         {{hms(29, 0), MEMBER, 0},
          {hms(31, 10), MASTER, 0},
          {hms(31, 10), CATCH_UP, hms(29, 50)},
          {hms(31, 30), RELOAD, 0}},
         1, true},
        {"two of its minutes in the gap: one run", at_0729_and_0730, true,
         {{hms(28, 0), MEMBER, 0}, {hms(31, 10), MASTER, 0}, {hms(31, 10), CATCH_UP, hms(28, 50)}}, 1, true},
    };
    // Moves the clock to a wall-clock time in steps no longer than a tick.
    auto run_to = [](uint64_t wall_ms) {
        for (uint64_t now = uni_time_get_posix_ms(); now < wall_ms; now = uni_time_get_posix_ms())
            advance(std::min<uint64_t>(wall_ms - now, 20100));
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        clear_all_rules();
        ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &master));
        uni_time_set(T7 + 26 * 60, UNI_TIME_SRC_SYNC);
        advance(20100); // a tick as a member
        if (k.loaded)
            load(k.rule, 1);
        LogCapture::get().clear();
        size_t runs = 0;
        for (const Step &st : k.steps) {
            run_to(st.at_ms);
            switch (st.op) {
            case MEMBER:
                ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &master));
                break;
            case MASTER:
                ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_MASTER, &self));
                break;
            case CATCH_UP:
                ASSERT_EQ(0, scene_linkage_rule_exe_lan_catch_up((uint32_t)(st.from_ms / 1000)));
                settle();
                break;
            case LOAD:
            case RELOAD:
                load(k.rule, 1);
                break;
            }
            runs += take_cmds().size();
        }
        run_to(hms(36, 0));
        runs += take_cmds().size();
        EXPECT_EQ(k.runs, runs);
        EXPECT_EQ(k.caught, LogCapture::get().contains("passed without a master, run once now"));
    }
    lan_cluster_base_reset();
}

TEST_F(Exe, PirNoMotionForFiveMinutes)
{
    const std::string pir = R"({"condType":1,"entityType":7,"trigger":2,"nodeId":"D","extraInfo":{"delayTime":"5"},"expr":[["$dp3","==","pir"]]})";
    load(rule("pir1", pir, B_ON));
    report("D", {dp_str(3, "none")});
    advance(299900);
    EXPECT_TRUE(take_cmds().empty());
    advance(200);
    EXPECT_EQ(1u, take_cmds().size());
    // Motion before the five minutes are over cancels the wait.
    advance(5000);
    report("D", {dp_str(3, "pir")});
    report("D", {dp_str(3, "none")});
    advance(100000);
    report("D", {dp_str(3, "pir")});
    advance(300100);
    EXPECT_TRUE(take_cmds().empty());
}

TEST_F(Exe, TimeWindowConditionHoldsForItsWindow)
{
    const std::string tw = R"({"condType":1,"entityType":13,"trigger":2,"nodeId":"C","extraInfo":{"timeWindow":30},"expr":[["$dp2",">=",25]]})";
    load(rule("tw1", tw, B_ON));
    report("C", {dp_value(2, 30)});
    advance(29900);
    EXPECT_TRUE(take_cmds().empty());
    advance(200);
    EXPECT_EQ(1u, take_cmds().size());
    // A value that stops holding stops the window.
    report("C", {dp_value(2, 10)});
    report("C", {dp_value(2, 40)});
    advance(10000);
    report("C", {dp_value(2, 5)});
    advance(30100);
    EXPECT_TRUE(take_cmds().empty());
}

TEST_F(Exe, DelayActionWaitsNinetySeconds)
{
    load(rule("dl", dp_cond("A", 1, "==", "true", 1),
              B_ON + R"(,{"actionExecutor":"delay","executorProperty":{"minutes":"1","seconds":"30"}},)" + C_ON));
    report("A", {dp_bool(1, true)});
    EXPECT_EQ(std::vector<std::string>{"src=3 cid=B 1:b1"}, take_cmds());
    advance(89900);
    EXPECT_TRUE(take_cmds().empty());
    advance(200);
    EXPECT_EQ(std::vector<std::string>{"src=3 cid=C 1:b1"}, take_cmds());
}

} // namespace
