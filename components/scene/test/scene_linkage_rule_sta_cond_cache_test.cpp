// Status conditions in the executor and the state-condition cache (own devices from the DP engine,
// other gateways' devices through the DP synchronisation), the pre-arming check, and the empty
// slots of the sub-device services table.
#include "scene_exe_fixture.h"

using namespace sxe;
using sched_test::LogCapture;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

class StaCond : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_all_rules();
        LogCapture::get().clear();
    }
    void TearDown() override
    {
        scene_linkage_subdev_svc svc = full_svc();
        scene_linkage_subdev_svc_set(&svc);
        clear_all_rules();
    }
    std::vector<std::string> pushes()
    {
        std::lock_guard<std::mutex> g(g_bench->mu);
        return g_bench->sync_pushes;
    }
};

const std::string B_ON = issue("B", R"({"1":true})");

std::string sta(const char *dev, int dp, const char *op, const char *val, const char *gw = nullptr)
{
    std::string s = R"({"condType":1,"entityType":1,"nodeId":")" + std::string(dev) + "\"";
    if (gw)
        s += R"(,"parentDevId":")" + std::string(gw) + "\"";
    return s + R"(,"expr":[["$dp)" + std::to_string(dp) + R"(",")" + op + R"(",)" + val + "]]}";
}

std::string gated(const char *id, const std::string &stas, int sub = 2)
{
    return rule(id, dp_cond("A", 1, "==", "true", 1), B_ON,
                "\"subMatchType\":" + std::to_string(sub) + ",\"statusConditions\":[" + stas + "]");
}

TEST_F(StaCond, StatusConditionOfAnOwnDeviceGatesTheRun)
{
    report("C", {dp_value(2, 10)});
    load(gated("g1", sta("C", 2, ">", "20")));
    report("A", {dp_bool(1, true)});
    EXPECT_TRUE(take_cmds().empty());
    EXPECT_TRUE(LogCapture::get().contains("sta cond is not match"));
    // C's report refreshes the status condition; the next trigger runs.
    report("C", {dp_value(2, 30)});
    advance(3000);
    report("A", {dp_bool(1, true)});
    EXPECT_EQ(std::vector<std::string>{"src=3 cid=B 1:b1"}, take_cmds());
}

TEST_F(StaCond, OwnDeviceWithoutValueAsksTheDpSync)
{
    load(gated("g2", sta("D", 2, ">", "20")));
    EXPECT_EQ(std::vector<std::string>{"/D/2"}, pushes());
}

TEST_F(StaCond, AnyOfTwoStatusConditions)
{
    report("C", {dp_value(2, 10)});
    report("D", {dp_value(2, 50)});
    load(gated("g3", sta("C", 2, ">", "20") + "," + sta("D", 2, ">", "20"), 1));
    report("A", {dp_bool(1, true)});
    EXPECT_EQ(1u, take_cmds().size());
}

// A LAN rule: Z behind gateway gwB triggers, X behind gwB gates.
std::string lan_rule(const char *id)
{
    const std::string z = R"({"condType":1,"entityType":1,"trigger":1,"nodeId":"Z","parentDevId":"gwB","expr":[["$dp1","==",true]]})";
    return rule(id, z, B_ON, R"("subMatchType":2,"statusConditions":[)" + sta("X", 2, ">", "20", "gwB") + "]");
}

TEST_F(StaCond, DeviceOfAnotherGatewayIsAskedOnceAndCachedFromTheAnswer)
{
    load(lan_rule("l1"), 1);
    EXPECT_EQ(1, scene_linkage_rule_sta_cond_is_cached("X", "gwB", 1));
    EXPECT_EQ(1, scene_linkage_dp_is_watched("gwB", "Z", 1, 1));
    EXPECT_EQ(0, scene_linkage_dp_is_watched("gwC", "Z", 1, 1));
    // A second rule on the same key, judged before the answer, asks nothing more.
    load(lan_rule("l2"), 1);
    EXPECT_EQ(std::vector<std::string>{"gwB/X/2"}, pushes());
    ASSERT_EQ(0, scene_linkage_dp_rept_detect("Z", R"({"1":true})", "gwB", 1, 0));
    settle();
    EXPECT_TRUE(take_cmds().empty());
    // The DP synchronisation's answer (its own thread) reaches the cache through the pool thread.
    ASSERT_NE(nullptr, g_sync_cb);
    g_sync_cb("gwB", R"({"cid":"X","dps":{"2":30}})");
    settle();
    advance(3000);
    ASSERT_EQ(0, scene_linkage_dp_rept_detect("Z", R"({"1":true})", "gwB", 1, 0));
    settle();
    EXPECT_EQ(2u, take_cmds().size()); // both rules
    // A report of X from gwB itself keeps the cache current.
    ASSERT_EQ(0, scene_linkage_dp_rept_detect("X", R"({"2":3})", "gwB", 1, 0));
    settle();
    advance(3000);
    ASSERT_EQ(0, scene_linkage_dp_rept_detect("Z", R"({"1":true})", "gwB", 1, 0));
    settle();
    EXPECT_TRUE(take_cmds().empty());
    // Deleting one rule keeps the shared key; deleting both drops it.
    ASSERT_EQ(0, scene_linkage_rule_delete_single("l1", 1));
    settle();
    EXPECT_EQ(1, scene_linkage_rule_sta_cond_is_cached("X", "gwB", 1));
    EXPECT_EQ(1, scene_linkage_dp_is_watched("gwB", "X", 2, 1));
    ASSERT_EQ(0, scene_linkage_rule_delete_single("l2", 1));
    settle();
    EXPECT_EQ(0, scene_linkage_rule_sta_cond_is_cached("X", "gwB", 1));
    EXPECT_EQ(0, scene_linkage_dp_is_watched("gwB", "X", 2, 1));
    EXPECT_EQ(0, scene_linkage_dp_is_watched("gwB", "Z", 1, 1));
}

TEST_F(StaCond, CachedValueOfAnotherTypeNeverMatches)
{
    load(gated("l3", sta("Y", 3, "==", R"("on")", "gwB") + "," + sta("Y", 2, ">", "5", "gwB")), 1);
    g_sync_cb("gwB", R"({"cid":"Y","dps":{"3":7,"2":"9"}})");
    settle();
    EXPECT_TRUE(LogCapture::get().contains("sta cond dev Y dp 3 match 0"));
    EXPECT_TRUE(LogCapture::get().contains("sta cond dev Y dp 2 match 0"));
    g_sync_cb("gwB", R"({"cid":"Y","dps":{"3":"on","2":9}})");
    settle();
    EXPECT_TRUE(LogCapture::get().contains("sta cond dev Y dp 3 match 1"));
    EXPECT_TRUE(LogCapture::get().contains("sta cond dev Y dp 2 match 1"));
    // Malformed answers change nothing and do not stop the thread.
    g_sync_cb("gwB", "not json");
    g_sync_cb("gwB", R"({"cid":1,"dps":{}})");
    scene_linkage_rule_sta_cond_sync_cb(nullptr, "{}");
    settle();
    EXPECT_TRUE(LogCapture::get().contains("qx_cJSON_Parse field error"));
}

const std::string MODE1 = R"({"condType":1,"entityType":12,"trigger":2,"expr":[["$mode","==","1"]]})";

TEST_F(StaCond, PreArmingCheck)
{
    report("A", {dp_bool(1, true)});
    report("C", {dp_bool(1, false)});
    // A and C both in one security rule, A twice; a type-1 rule naming D is never looked at.
    load(rule("sec", MODE1 + "," + dp_cond("A", 1, "==", "true") + "," + dp_cond("C", 1, "==", "true") + "," +
                         dp_cond("A", 1, "==", "true"),
              B_ON, "", 1));
    report("D", {dp_bool(1, true)});
    load(rule("sec1", MODE1 + "," + dp_cond("D", 1, "==", "true"), B_ON, "", 1), 1);
    char *out = nullptr;
    ASSERT_EQ(0, secne_linkage_parse_alarm("1", &out));
    ASSERT_NE(nullptr, out);
    EXPECT_STREQ(R"(["A"])", out);
    pal_free(out);
    // Another mode, or A offline: nothing qualifies and the slot stays null.
    ASSERT_EQ(0, secne_linkage_parse_alarm("2", &out));
    EXPECT_EQ(nullptr, out);
    {
        std::lock_guard<std::mutex> g(g_bench->mu);
        g_bench->offline.insert("A");
    }
    ASSERT_EQ(0, secne_linkage_parse_alarm("1", &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_TRUE(LogCapture::get().contains("Dev:A is offliine, will skip."));
    EXPECT_EQ(-2, secne_linkage_parse_alarm(nullptr, &out));
    EXPECT_EQ(-2, secne_linkage_parse_alarm("1", nullptr));
}

// A condition whose rule marks it "skipCheck" keeps its device off the ignore list, whether the
// mark stands on the condition or in its "extraInfo".
TEST_F(StaCond, PreArmingCheckLeavesOutConditionsMarkedSkipCheck)
{
    report("A", {dp_bool(1, true)});
    const struct {
        const char *mark;
        const char *want;
    } cases[] = {{"", R"(["A"])"},
                 {R"("skipCheck":1,)", nullptr},
                 {R"("skipCheck":true,)", nullptr},
                 {R"("skipCheck":0,)", R"(["A"])"},
                 {R"("skipCheck":false,)", R"(["A"])"},
                 {R"("extraInfo":{"skipCheck":2},)", nullptr},
                 {R"("skipCheck":0,"extraInfo":{"skipCheck":1},)", R"(["A"])"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.mark);
        clear_all_rules();
        LogCapture::get().clear();
        std::string cond = dp_cond("A", 1, "==", "true");
        cond.insert(1, c.mark);
        load(rule("sec", MODE1 + "," + cond, B_ON, "", 1));
        char *out = nullptr;
        ASSERT_EQ(0, secne_linkage_parse_alarm("1", &out));
        if (c.want) {
            ASSERT_NE(nullptr, out);
            EXPECT_STREQ(c.want, out);
        } else {
            EXPECT_EQ(nullptr, out);
            EXPECT_TRUE(LogCapture::get().contains("skip check is true."));
        }
        pal_free(out);
    }
}

TEST_F(StaCond, EmptyServiceSlots)
{
    scene_linkage_subdev_svc_set(nullptr);
    int online = 1;
    EXPECT_EQ(SCENE_LINKAGE_SVC_NONE, scene_linkage_svc_dev_online_get("A", &online));
    EXPECT_EQ(0, online);
    EXPECT_EQ(0, scene_linkage_svc_dev_is_bound("A"));
    EXPECT_EQ(SCENE_LINKAGE_SVC_NONE, scene_linkage_svc_dp_sync_push_dp("", "A", 1));
    EXPECT_EQ(SCENE_LINKAGE_SVC_NONE, scene_linkage_svc_dp_sync_init());
    EXPECT_EQ(SCENE_LINKAGE_SVC_NONE, scene_linkage_svc_dp_sync_cond_cb_reg(nullptr));
    EXPECT_EQ(0u, scene_linkage_svc_subdev_max_cnt());
    // Without the device lookup a sub-device's report is not taken as known; without the online
    // state no device qualifies for the pre-arming check.
    load(rule("e1", dp_cond("A", 1, "==", "true", 1), B_ON));
    report("A", {dp_bool(1, true)});
    EXPECT_TRUE(take_cmds().empty());
    EXPECT_TRUE(LogCapture::get().contains("devid:A dp desc is null"));
    load(rule("sec", MODE1 + "," + dp_cond("A", 1, "==", "true"), B_ON, "", 1));
    char *out = nullptr;
    ASSERT_EQ(0, secne_linkage_parse_alarm("1", &out));
    EXPECT_EQ(nullptr, out);
}

} // namespace
