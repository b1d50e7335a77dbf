// Condition sets on the driven clock: timers, the rule's time window (weekly over midnight and
// one-off), AND / OR / expression sets with executed and edge conditions, and DP expressions.
#include "condition.h"

#include "pal_log.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

std::atomic<uint64_t> g_ms{5000000};
uint64_t clock_ms() { return g_ms.load(); }

const uint32_t FRI_2024_03_01 = 1709251200; // Friday 1 March 2024, 00:00 UTC

class Detect : public ::testing::Test {
protected:
    void SetUp() override
    {
        kora_hal_log_init();
        uni_time_set_ms_clock(clock_ms);
        uni_set_time_zone_seconds(0);
    }
    void TearDown() override
    {
        scene_linkage_cond_set_free(set_);
        uni_time_set_ms_clock(nullptr);
    }
    cond_set *make(const std::string &conds, uint8_t match = COND_MATCH_ALL, const char *expr = nullptr,
                   const char *rule = nullptr)
    {
        scene_linkage_cond_set_free(set_);
        set_ = nullptr;
        cJSON *j = cJSON_Parse(conds.c_str());
        EXPECT_EQ(0, __conditions_parse(match, expr, j, &set_)) << conds;
        cJSON_Delete(j);
        if (rule && set_) {
            cJSON *r = cJSON_Parse(rule);
            EXPECT_EQ(0, scene_linkage_time_cond_parse(r, set_));
            cJSON_Delete(r);
        }
        return set_;
    }
    int detect_at(uint32_t posix, const condition *changed = nullptr)
    {
        uni_time_set(posix, UNI_TIME_SRC_SYNC);
        int res = -1;
        EXPECT_EQ(0, cond_set_detect(set_, changed, &res));
        return res;
    }
    cond_set *set_ = nullptr;
};

std::string dp(const char *dev, int dpid, int trigger = 1)
{
    return std::string(R"({"condType":1,"entityType":1,"trigger":)") + std::to_string(trigger) + R"(,"nodeId":")" + dev +
           R"(","expr":[["$dp)" + std::to_string(dpid) + R"(","==",true]]})";
}

TEST_F(Detect, OneOffTimerIsReadyOnlyInItsMinute)
{
    make(R"([{"condType":1,"entityType":6,"expr":[{"loops":"0000000","date":"20240301","time":"07:30"}]}])", COND_MATCH_ANY);
    const uint32_t at = FRI_2024_03_01 + 7 * 3600 + 30 * 60;
    struct {
        uint32_t t;
        int run;
    } cases[] = {{at - 1, 0}, {at, 1}, {at + 59, 1}, {at + 60, 0}, {at + 86400, 0}, {at - 366 * 86400, 0}};
    for (auto &k : cases)
        EXPECT_EQ(k.run, detect_at(k.t)) << k.t;
}

TEST_F(Detect, WeeklyTimer)
{
    make(R"([{"condType":1,"entityType":6,"expr":[{"loops":"0000010","time":"07:30"}]}])", COND_MATCH_ANY);
    EXPECT_EQ(1, detect_at(FRI_2024_03_01 + 7 * 3600 + 30 * 60));
    EXPECT_EQ(0, detect_at(FRI_2024_03_01 + 86400 + 7 * 3600 + 30 * 60)); // Saturday
    EXPECT_EQ(1u, set_->has_timer);
}

TEST_F(Detect, TimeWindows)
{
    const std::string one = "[" + dp("A", 1) + "]";
    struct {
        const char *rule;
        uint32_t t;
        int run;
    } cases[] = {
        // A weekly window over midnight holds late and early and not at noon.
        {R"({"timeCond":{"loops":127,"sTm":"22:00","eTm":"06:00"}})", FRI_2024_03_01 + 23 * 3600 + 1800, 1},
        {R"({"timeCond":{"loops":127,"sTm":"22:00","eTm":"06:00"}})", FRI_2024_03_01 + 5 * 3600, 1},
        {R"({"timeCond":{"loops":127,"sTm":"22:00","eTm":"06:00"}})", FRI_2024_03_01 + 12 * 3600, 0},
        {R"({"timeCond":{"loops":2,"sTm":"08:00","eTm":"09:00"}})", FRI_2024_03_01 + 8 * 3600, 1}, // Friday bit
        {R"({"timeCond":{"loops":1,"sTm":"08:00","eTm":"09:00"}})", FRI_2024_03_01 + 8 * 3600, 0},
        {R"({"timeCond":{"loops":0,"sTms":1709251200,"eTms":1709254800}})", FRI_2024_03_01 + 3600, 1},
        {R"({"timeCond":{"loops":0,"sTms":1709251200,"eTms":1709254800}})", FRI_2024_03_01 + 3601, 0},
    };
    for (auto &k : cases) {
        make(one, COND_MATCH_ANY, nullptr, k.rule);
        set_->conds[0].state = CS_READY;
        EXPECT_EQ(k.run, detect_at(k.t)) << k.rule << " at " << k.t;
    }
}

TEST_F(Detect, MatchTypes)
{
    // AND: executed counts as passed, but all executed is false.
    make("[" + dp("A", 1) + "," + dp("B", 1) + "]");
    set_->conds[0].state = CS_EXECUTED;
    set_->conds[1].state = CS_READY;
    EXPECT_EQ(1, detect_at(FRI_2024_03_01));
    set_->conds[1].state = CS_EXECUTED;
    EXPECT_EQ(0, detect_at(FRI_2024_03_01));
    set_->conds[1].state = CS_INVALID;
    EXPECT_EQ(0, detect_at(FRI_2024_03_01)); // B has no local value: stays invalid
    // OR: the changed condition decides; without one any ready one.
    make("[" + dp("A", 1) + "," + dp("B", 1) + "]", COND_MATCH_ANY);
    set_->conds[1].state = CS_READY;
    EXPECT_EQ(1, detect_at(FRI_2024_03_01));
    EXPECT_EQ(0, detect_at(FRI_2024_03_01, &set_->conds[0]));
    // Expression: (c1&&c2)||(c3&&c4) with only c3 and c4 ready.
    make("[" + dp("A", 1) + "," + dp("B", 1) + "," + dp("C", 1) + "," + dp("D", 1) + "]", COND_MATCH_EXPR,
         "c1&&c2||c3&&c4");
    set_->conds[2].state = CS_READY;
    set_->conds[3].state = CS_READY;
    EXPECT_EQ(1, detect_at(FRI_2024_03_01));
    set_->conds[3].state = CS_EXECUTED;
    EXPECT_EQ(0, detect_at(FRI_2024_03_01));
}

TEST_F(Detect, EdgeConditionsOnOneDpTriggerTheFirstOnly)
{
    // Two edge conditions on A.1 in one AND set: the second as trigger yields false.
    make("[" + dp("A", 1, 0) + "," + dp("A", 1, 0) + "]");
    set_->conds[0].state = CS_READY;
    set_->conds[1].state = CS_READY;
    EXPECT_EQ(0, detect_at(FRI_2024_03_01, &set_->conds[1]));
    EXPECT_EQ(1, detect_at(FRI_2024_03_01, &set_->conds[0]));
}

TEST_F(Detect, DpExpressions)
{
    make(R"([{"condType":1,"entityType":1,"trigger":0,"nodeId":"A","expr":[["$dp2",">=",25]]},
             {"condType":1,"entityType":1,"trigger":1,"nodeId":"A","expr":[["$dp3","==","on"]]},
             {"condType":1,"entityType":1,"trigger":1,"nodeId":"A","expr":[["$dp4",">","x"]]}])");
    condition *c = set_->conds;
    int32_t v = 25;
    ASSERT_EQ(1, scene_linkage_dp_exp_val_set(&c[0].exp, &v));
    EXPECT_EQ(0, __dp_express_proc_cond(&c[0]));
    EXPECT_EQ(CS_READY, c[0].state);
    c[0].state = CS_EXECUTED; // an executed edge condition stays executed while it holds
    EXPECT_EQ(0, __dp_express_proc_cond(&c[0]));
    EXPECT_EQ(CS_EXECUTED, c[0].state);
    v = 24;
    scene_linkage_dp_exp_val_set(&c[0].exp, &v);
    EXPECT_EQ(0, __dp_express_proc_cond(&c[0]));
    EXPECT_EQ(CS_INVALID, c[0].state);
    ASSERT_EQ(1, scene_linkage_dp_exp_val_set(&c[1].exp, "on"));
    EXPECT_EQ(1, __dp_express_judge(&c[1].exp));
    scene_linkage_dp_exp_val_set(&c[1].exp, "onn");
    EXPECT_EQ(0, __dp_express_judge(&c[1].exp));
    // A string compared with ">" is invalid: the state is kept.
    scene_linkage_dp_exp_val_set(&c[2].exp, "y");
    c[2].state = CS_READY;
    EXPECT_EQ(-2, __dp_express_proc_cond(&c[2]));
    EXPECT_EQ(CS_READY, c[2].state);
    // No device of that id in the DP store: nothing is loaded.
    EXPECT_EQ(0, scene_linkage_dp_exp_local_get(&c[0].exp));
}

} // namespace
