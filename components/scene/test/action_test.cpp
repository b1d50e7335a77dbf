// Actions: parse of every action kind with its parameters, the empty entry, dpProperty and the
// refusals.
#include "action.h"

#include "pal_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds JSON action arrays through cJSON into __actions_parse and checks the return code and the
// action_set that comes back. Both tests go through the same helper and keep the result in a
// Parsed, whose destructor frees the set, so a failed ASSERT that leaves early still releases it.
// One test reads an array of eleven entries back field by field, the other runs a table of
// refusals. The initial ret of -99 matches no expected code, so it cannot pass for a result.
struct Parsed {
    int ret = -99;
    action_set *set = nullptr;
    ~Parsed() { scene_linkage_action_set_free(set); }
};

// The JSON tree is deleted before the caller looks at the set, so whatever the set holds must not
// point into the tree.
void parse(const std::string &arr, Parsed *p)
{
    cJSON *j = cJSON_Parse(arr.c_str());
    p->ret = __actions_parse(j, &p->set);
    cJSON_Delete(j);
}

TEST(Action, KindsAndTheirParameters)
{
    kora_hal_log_init();
    Parsed p;
    // The position of an entry here is its index in the checks below. In the raw string, a\"b is a
    // JSON escape, so the DP value is a"b.
    parse(R"([{"actionExecutor":"dpIssue","nodeId":"B","executorProperty":{"1":true,"2":"a\"b"},"extraProperty":{"gid":"g1","sid":"s1"},"strategyProperty":{"check":true}},
              {"actionExecutor":"ruleTrigger","entityId":"ruleB"},
              {"actionExecutor":"delay","executorProperty":{"minutes":"1","seconds":"30"}},
              {"actionExecutor":"multiContrilGroup","nodeId":"mc","executorProperty":{"dpId":3}},
              {"actionExecutor":"toggle","nodeId":"lamp","executorProperty":{"20":true}},
              {"actionExecutor":"armedState","executorProperty":{"mode":2}},
              {"actionExecutor":"dpStepAdd","nodeId":"dim","executorProperty":{"dpId":4,"min":10,"max":1000,"step":50,"type":"lower"}},
              {"actionExecutor":"deviceGroupDpIssue","executorProperty":{"cid":"grp","ctype":1,"dps":{"1":true},"mbid":"m"}},
              {"nodeId":"skipped"},
              {"actionExecutor":"multiContrilGroup","nodeId":"mc2","parentDevId":"gwB","executorProperty":{"dpId":5},"dpProperty":{"type":"enum","range":["low","mid","high"]}},
              {"actionExecutor":"delay","executorProperty":{"seconds":"5"}}])",
          &p);
    // A refusal leaves the set null, and the next line dereferences it, so this has to stop the
    // test.
    ASSERT_EQ(0, p.ret);
    const action *a = p.set->acts;
    // The entry without an actionExecutor is counted too: it sits at index 8 as ACT_TP_NONE, and
    // the entries after it keep their positions.
    ASSERT_EQ(11, p.set->count);
    EXPECT_EQ(ACT_TP_DP_ISSUE, a[0].type);
    // The command is built as text from nodeId and executorProperty, so the quote inside the value
    // has to be escaped again.
    EXPECT_STREQ(R"({"cid":"B","dps":{"1":true,"2":"a\"b"}})", a[0].cmd);
    EXPECT_EQ(1u, a[0].grp_scene);
    EXPECT_STREQ("g1", a[0].gid);
    EXPECT_EQ(1u, a[0].check);
    EXPECT_EQ(ACT_TP_RULE_TRIGGER, a[1].type);
    EXPECT_STREQ("ruleB", a[1].rule_id);
    // 1 minute and 30 seconds: (60 + 30) * 1000 = 90000 ms.
    EXPECT_EQ(90000u, a[2].delay_ms);
    EXPECT_EQ(ACT_TP_MULTI_CTRL, a[3].type);
    EXPECT_EQ(3, a[3].dp_id);
    EXPECT_EQ(0u, a[3].enum_cnt);
    EXPECT_EQ(ACT_TP_TOGGLE, a[4].type);
    // A toggle takes its DP id from the property's key, "20", and not from a dpId field.
    EXPECT_EQ(20, a[4].dp_id);
    EXPECT_EQ(2, a[5].mode);
    EXPECT_EQ(ACT_TP_DP_STEP, a[6].type);
    EXPECT_EQ(4, a[6].dp_id);
    EXPECT_EQ(1000, a[6].max);
    EXPECT_EQ(0u, a[6].step_high);
    EXPECT_STREQ(R"({"cid":"grp","ctype":1,"dps":{"1":true},"mbid":"m"})", a[7].cmd);
    EXPECT_EQ(ACT_TP_NONE, a[8].type);
    EXPECT_EQ(ACT_DP_PROP_ENUM, a[9].dp_prop_tp);
    ASSERT_EQ(3u, a[9].enum_cnt);
    EXPECT_STREQ("high", a[9].enum_names[2]);
    EXPECT_STREQ("gwB", a[9].parentDevId);
    // A missing minutes field counts as zero: 5 * 1000 = 5000 ms.
    EXPECT_EQ(5000u, a[10].delay_ms);
    scene_linkage_action_set_dump(p.set);
}

TEST(Action, Refusals)
{
    kora_hal_log_init();
    // Near misses show the limits: an entityId of 21 characters is refused, "5s" fails for its
    // trailing letter, and 99999999 minutes would be about 6 * 10^12 ms, past 32 bits. With a
    // parentDevId the dpProperty becomes mandatory, and its errors have codes of their own, -9 and
    // -920.
    struct {
        const char *arr;
        int ret;
    } cases[] = {
        {"[]", -8},
        {"{}", -8},
        {R"([{"actionExecutor":"dpIssue","nodeId":"B"}])", -1},
        {R"([{"actionExecutor":"dpIssue","executorProperty":{"1":true}}])", -1},
        {R"([{"actionExecutor":"ruleTrigger"}])", -1},
        {R"([{"actionExecutor":"ruleTrigger","entityId":"123456789012345678901"}])", -1},
        {R"([{"actionExecutor":"delay","executorProperty":{}}])", -1},
        {R"([{"actionExecutor":"delay","executorProperty":{"x":"1"}}])", -1},
        {R"([{"actionExecutor":"delay","executorProperty":{"seconds":"5s"}}])", -1},
        {R"([{"actionExecutor":"delay","executorProperty":{"minutes":"99999999"}}])", -1},
        {R"([{"actionExecutor":"delay","executorProperty":{"minutes":2}}])", 0}, // not a text: 0
        {R"([{"actionExecutor":"multiContrilGroup","nodeId":"m","executorProperty":{}}])", -1},
        {R"([{"actionExecutor":"multiContrilGroup","nodeId":"m","parentDevId":"g","executorProperty":{"dpId":1}}])", -9},
        {R"([{"actionExecutor":"multiContrilGroup","nodeId":"m","parentDevId":"g","executorProperty":{"dpId":1},"dpProperty":{"type":"raw"}}])", -920},
        {R"([{"actionExecutor":"multiContrilGroup","nodeId":"m","parentDevId":"g","executorProperty":{"dpId":1},"dpProperty":{"type":"enum","range":[]}}])", -9},
        {R"([{"actionExecutor":"multiContrilGroup","nodeId":"m","parentDevId":"g","executorProperty":{"dpId":1},"dpProperty":{"type":"enum","range":["a",1]}}])", -9},
        {R"([{"actionExecutor":"toggle","nodeId":"l","executorProperty":{}}])", -1},
        {R"([{"actionExecutor":"toggle","nodeId":"l","executorProperty":{"x1":true}}])", -1},
        {R"([{"actionExecutor":"armedState","executorProperty":{"mode":"1"}}])", -1},
        {R"([{"actionExecutor":"dpStep","nodeId":"d","executorProperty":{"dpId":4,"min":1,"max":9,"step":1,"type":"up"}}])", -1},
        {R"([{"actionExecutor":"dpStep","nodeId":"d","executorProperty":{"dpId":4,"min":1,"max":9,"type":"high"}}])", -1},
        {R"([{"actionExecutor":"dpStep","nodeId":"d","executorProperty":{"dpId":4,"min":1,"max":9,"step":1,"type":"highest"}}])", 0},
        {R"([{"actionExecutor":"deviceGroupDpIssue","executorProperty":{"cid":"g","ctype":1,"dps":{}}}])", -1},
        {R"([{"actionExecutor":"teleport"}])", -1},
    };
    for (auto &k : cases) {
        Parsed p;
        parse(k.arr, &p);
        EXPECT_EQ(k.ret, p.ret) << k.arr;
        // A set exists exactly when the code is 0, so a refusal must not hand back a half-built
        // one.
        EXPECT_EQ(k.ret == 0, p.set != nullptr) << k.arr;
    }
}

} // namespace
