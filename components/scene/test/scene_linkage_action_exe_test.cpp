// Action execution through the real DP engine: rule-trigger chains (cycles and depth), tap-to-run,
// check flags, group-scene de-duplication, toggles, DP steps, multi-control groups with
// JSON-escaped texts, and the security mode.
#include "home_security.h"
#include "scene_exe_fixture.h"

using namespace sxe;
using sched_test::LogCapture;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

class Act : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_all_rules();
        LogCapture::get().clear();
    }
    void TearDown() override { clear_all_rules(); }
    void run_scene(const char *id)
    {
        scene_linkage_scene_exe_by_id(id);
        settle();
    }
};

std::string trigger(const char *id)
{
    return std::string(R"({"actionExecutor":"ruleTrigger","entityId":")") + id + "\"}";
}

TEST_F(Act, RuleTriggerCycleRunsEachOnce)
{
    load(rule("ra", "", issue("B", R"({"1":true})") + "," + trigger("rb")));
    load(rule("rb", "", issue("C", R"({"1":true})") + "," + trigger("ra")));
    run_scene("ra");
    EXPECT_EQ((std::vector<std::string>{"src=3 cid=B 1:b1", "src=3 cid=C 1:b1"}), take_cmds());
    EXPECT_TRUE(LogCapture::get().contains("rule ra is already in the trigger chain"));
}

TEST_F(Act, RuleTriggerChainStopsAtDepthEight)
{
    // s0 -> s1 -> ... -> s9, each also commanding its own value of C.2.
    for (int i = 0; i < 10; i++) {
        std::string id = "s" + std::to_string(i);
        std::string acts = issue("C", ("{\"2\":" + std::to_string(i) + "}").c_str());
        if (i < 9)
            acts += "," + trigger(("s" + std::to_string(i + 1)).c_str());
        load(rule(id.c_str(), "", acts));
    }
    run_scene("s0");
    std::vector<std::string> cmds = take_cmds();
    ASSERT_EQ(8u, cmds.size());
    EXPECT_EQ("src=3 cid=C 2:v7", cmds.back());
    EXPECT_TRUE(LogCapture::get().contains("rule trigger chain reached depth 8, rule s8 not run"));
}

TEST_F(Act, TapToRun)
{
    load(rule("tap1", "", issue("B", R"({"1":false})")));
    run_scene("tap1");
    EXPECT_EQ(std::vector<std::string>{"src=3 cid=B 1:b0"}, take_cmds());
    // A scene whose conditions do not hold does nothing and writes no failure.
    load(rule("tap2", dp_cond("D", 1, "==", "true"), issue("B", R"({"1":true})")));
    run_scene("tap2");
    EXPECT_TRUE(take_cmds().empty());
    EXPECT_FALSE(LogCapture::get().contains("not found exe scene"));
    run_scene("nosuch");
    EXPECT_TRUE(LogCapture::get().contains("not found exe scene:nosuch."));
}

TEST_F(Act, CheckFlagSkipsACommandTheDeviceAlreadyHolds)
{
    report("D", {dp_bool(1, true)});
    const char *checked = R"({"actionExecutor":"dpIssue","nodeId":"D","executorProperty":{"1":true},"strategyProperty":{"check":true}})";
    load(rule("ck", "", checked));
    run_scene("ck");
    EXPECT_TRUE(take_cmds().empty());
    EXPECT_TRUE(LogCapture::get().contains("this cmd don't set."));
    report("D", {dp_bool(1, false)});
    run_scene("ck");
    EXPECT_EQ(std::vector<std::string>{"src=3 cid=D 1:b1"}, take_cmds());
}

TEST_F(Act, SameGroupSceneRunsOnceInOneSet)
{
    const char *grp = R"({"actionExecutor":"dpIssue","nodeId":"B","executorProperty":{"1":true},"extraProperty":{"gid":"7","sid":"3"}})";
    const char *other = R"({"actionExecutor":"dpIssue","nodeId":"B","executorProperty":{"1":true},"extraProperty":{"gid":"7","sid":"4"}})";
    load(rule("gs", "", std::string(grp) + "," + grp + "," + other));
    run_scene("gs");
    EXPECT_EQ(1, LogCapture::get().count("is scene gid:7 sid:3"));
    EXPECT_EQ(1, LogCapture::get().count("is scene gid:7 sid:4"));
    EXPECT_TRUE(LogCapture::get().contains("The same of gid and sid in one scence, don't send."));
    EXPECT_TRUE(take_cmds().empty()); // a group scene is no DP command
}

TEST_F(Act, ToggleAndDpStep)
{
    const char *toggle = R"({"actionExecutor":"toggle","nodeId":"E","executorProperty":{"1":true}})";
    const char *up = R"({"actionExecutor":"dpStep","nodeId":"E","executorProperty":{"dpId":2,"min":10,"max":1000,"step":10,"type":"high"}})";
    load(rule("tg", "", toggle));
    load(rule("st", "", up));
    // Nothing known of E: the toggle sends true and the step starts from the middle of the range.
    run_scene("tg");
    run_scene("st");
    EXPECT_EQ((std::vector<std::string>{"src=3 cid=E 1:b1", "src=3 cid=E 2:v605"}), take_cmds());
    // The toggle turns the pending value over; the step is clamped to the maximum.
    run_scene("tg");
    report("E", {dp_value(2, 995)});
    run_scene("st");
    EXPECT_EQ((std::vector<std::string>{"src=3 cid=E 1:b0", "src=3 cid=E 2:v1000"}), take_cmds());
    // A DP of another type is not stepped.
    load(rule("st2", "", R"({"actionExecutor":"dpStep","nodeId":"E","executorProperty":{"dpId":1,"min":0,"max":10,"step":1,"type":"low"}})"));
    run_scene("st2");
    EXPECT_TRUE(take_cmds().empty());
    EXPECT_TRUE(LogCapture::get().contains("don't support dpstep."));
}

TEST_F(Act, MultiControlGroupKeepsItsMembersInStep)
{
    const std::string conds = R"({"condType":2,"entityType":1,"nodeId":"A","expr":[["$dp3"]]},)"
                              R"({"condType":2,"entityType":1,"nodeId":"B","expr":[["$dp3"]]})";
    const std::string acts = R"({"actionExecutor":"multiContrilGroup","nodeId":"A","executorProperty":{"dpId":3}},)"
                             R"({"actionExecutor":"multiContrilGroup","nodeId":"B","executorProperty":{"dpId":3}})";
    load(rule("mc", conds, acts, "", 1));
    // A text with quotes and a backslash reaches every member whole.
    report("A", {dp_str(3, R"(say "hi" \ bye)")});
    EXPECT_EQ((std::vector<std::string>{R"(src=3 cid=A 3:ssay "hi" \ bye)", R"(src=3 cid=B 3:ssay "hi" \ bye)"}),
              take_cmds());
    // A member reporting the value the group already holds changes nothing.
    advance(5000);
    report("B", {dp_str(3, R"(say "hi" \ bye)")});
    EXPECT_TRUE(take_cmds().empty());
    EXPECT_TRUE(LogCapture::get().contains("multi is same."));
    // A text longer than any fixed buffer is not cut.
    std::string longer(60, 'x');
    advance(5000);
    report("B", {dp_str(3, longer.c_str())});
    std::vector<std::string> cmds = take_cmds();
    ASSERT_EQ(2u, cmds.size());
    EXPECT_EQ("src=3 cid=A 3:s" + longer, cmds[0]);
}

std::vector<std::string> g_observed;
void observe(const char *cd, uint8_t cdp, const char *ad, uint8_t adp)
{
    g_observed.push_back(std::string(cd) + "." + std::to_string(cdp) + ">" + ad + "." + std::to_string(adp));
}

TEST_F(Act, ObserverHookIsToldTriggerAndActionPairs)
{
    ASSERT_EQ(0, scene_linkage_cond_act_hook_register(observe));
    load(rule("ob", dp_cond("A", 1, "==", "true"), issue("B", R"({"1":true,"2":40})")));
    report("A", {dp_bool(1, true)});
    // A tap-to-run has no triggering condition: nothing to tell.
    load(rule("ob2", "", issue("C", R"({"1":true})")));
    run_scene("ob2");
    scene_linkage_cond_act_hook_register(nullptr);
    EXPECT_EQ((std::vector<std::string>{"A.1>B.1", "A.1>B.2"}), g_observed);
    EXPECT_EQ(2u, take_cmds().size());
}

TEST_F(Act, AlarmRuleDelayFollowsTheAlarmDelayStatus)
{
    const std::string acts = issue("B", R"({"1":true})") +
                             R"(,{"actionExecutor":"delay","executorProperty":{"seconds":"5"}},)" +
                             issue("C", R"({"1":true})");
    load(rule("al", "", acts, "\"ruleType\":4"));
    struct {
        int status; // before the run
        std::vector<std::string> at_once, after;
        int status_after;
    } cases[] = {
        {1, {"src=3 cid=B 1:b1"}, {}, 1},                      // a delay already runs: stop there
        {2, {"src=3 cid=B 1:b1", "src=3 cid=C 1:b1"}, {}, 2},  // the delay is over: alarm at once
        {0, {"src=3 cid=B 1:b1"}, {"src=3 cid=C 1:b1"}, 2},    // the alarm delay starts and ends
    };
    for (auto &k : cases) {
        home_security_alarm_delay_status_set(k.status);
        run_scene("al");
        EXPECT_EQ(k.at_once, take_cmds()) << k.status;
        advance(5100);
        EXPECT_EQ(k.after, take_cmds()) << k.status;
        EXPECT_EQ(k.status_after, home_security_alarm_delay_status_get()) << k.status;
    }
    home_security_alarm_delay_status_set(0);
}

TEST_F(Act, SecurityModeAction)
{
    // A rule without conditions sets the mode with an empty source.
    load(rule("m2", "", R"({"actionExecutor":"armedState","executorProperty":{"mode":2}})"));
    run_scene("m2");
    char mode[33] = {0};
    ASSERT_EQ(0, home_security_mode_get(mode, sizeof(mode)));
    EXPECT_STREQ("2", mode);
    EXPECT_TRUE(LogCapture::get().contains("set secure mode:2,node_id:"));
    load(rule("m0", dp_cond("A", 1, "==", "true"), R"({"actionExecutor":"armedState","executorProperty":{"mode":0}})"));
    report("A", {dp_bool(1, true)});
    ASSERT_EQ(0, home_security_mode_get(mode, sizeof(mode)));
    EXPECT_STREQ("0", mode);
    EXPECT_TRUE(LogCapture::get().contains("set secure mode:0,node_id:A"));
}

} // namespace
