// Conditions: parse of condition objects of every kind, the time window, the device-id rule and
// the refusals; a bounded fuzz loop over mutated condition arrays.
#include "condition.h"

#include "pal_log.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Checks how condition arrays, match expressions, time windows and device ids are parsed, by
// comparing return codes and the fields of the resulting cond_set. Text goes through cJSON into
// __conditions_parse, and a Parsed owns the set and frees it when the scope ends. A time window is
// parsed separately and written into a set that already exists, so those tests build a valid set
// first. The device-id rule depends on state outside the set, namely the own id and a gateway
// hook, which its test installs itself. The last test throws mutated arrays at the same calls and
// looks at no results, just survival.
struct Parsed {
    int ret = -99;
    cond_set *set = nullptr;
    ~Parsed() { scene_linkage_cond_set_free(set); }
};

// The default match type needs no expression; COND_MATCH_EXPR does, and a null one is then refused
// with -2. The tree is deleted here, so the set must stand without it.
void parse(const std::string &arr, Parsed *p, uint8_t match = COND_MATCH_ALL, const char *expr = nullptr)
{
    cJSON *j = cJSON_Parse(arr.c_str());
    p->ret = __conditions_parse(match, expr, j, &p->set);
    cJSON_Delete(j);
}

// A condition that parses without error, used as filler where a test is about something else, such
// as the count or the time window.
const char *DOOR = R"({"condType":1,"entityType":1,"trigger":1,"nodeId":"doorA","expr":[["$dp1","==",true]]})";

TEST(Condition, KindsAndTheirFields)
{
    kora_hal_log_init();
    Parsed p;
    // One entry for each kind, in the order of the indexes checked below; the last one has a JSON
    // null as its fixed value.
    parse(std::string("[") + DOOR +
              R"(,{"condType":2,"entityType":1,"nodeId":"sw1","expr":[["$dp12"]]})"
              R"(,{"condType":1,"entityType":13,"trigger":2,"nodeId":"t1","parentDevId":"gwB","extraInfo":{"timeWindow":30},"expr":[["$dp2",">=",25]]})"
              R"(,{"condType":1,"entityType":7,"trigger":2,"nodeId":"pir","extraInfo":{"delayTime":"5"},"expr":[["$dp1","==","pir"]]})"
              R"(,{"condType":1,"entityType":6,"expr":[{"loops":"0000000","date":"20240301","time":"07:30"}]})"
              R"(,{"condType":1,"entityType":12,"trigger":1,"expr":[["$mode","==","1"]]})"
              R"(,{"condType":1,"entityType":1,"trigger":2,"nodeId":"x","extraInfo":{"condStrategy":1},"expr":[["$dp3","<",null]]})"
              "]",
          &p);
    // The set is null after a refusal, so the test must not go on to read it.
    ASSERT_EQ(0, p.ret);
    cond_set *s = p.set;
    ASSERT_EQ(7, s->count);
    // Set because of the entry with entityType 6, at index 4; one timer is enough to mark the
    // whole set.
    EXPECT_EQ(1u, s->has_timer);
    const condition *c = s->conds;
    EXPECT_EQ(COND_TRIG_DP_EXP, c[0].trig_tp);
    // Trigger 1 becomes the repeat strategy; the entry at index 2 has trigger 2 and becomes edge.
    EXPECT_EQ(COND_STRATEGY_REPEAT, c[0].strategy);
    EXPECT_STREQ("doorA", c[0].exp.dev_id);
    EXPECT_EQ(1, c[0].exp.dp_id);
    EXPECT_EQ(3, c[0].exp.oper);
    EXPECT_EQ(DP_EXP_TP_BOOL, c[0].exp.tp);
    EXPECT_EQ(1, c[0].exp.fix_val.val);
    EXPECT_EQ(CS_INVALID, c[0].state);
    // A condition points back to its set, so it must not be used after the set is freed.
    EXPECT_EQ(s, c[0].set);
    EXPECT_EQ(COND_TRIG_DP_REPORT, c[1].trig_tp);
    EXPECT_EQ(12, c[1].exp.dp_id);
    // The condType 2 entry has no trigger and names a DP without a comparison, so its strategy
    // stays 0.
    EXPECT_EQ(0, c[1].strategy);
    EXPECT_EQ(COND_TRIG_TIME_WINDOW, c[2].trig_tp);
    EXPECT_EQ(COND_STRATEGY_EDGE, c[2].strategy);
    // timeWindow is a JSON number, whereas the delayTime behind the duration at index 3 is a text,
    // "5"; the refusals show that a number there is turned down.
    EXPECT_EQ(30, c[2].duration);
    EXPECT_STREQ("gwB", c[2].parentDevId);
    EXPECT_EQ(DP_EXP_TP_VALUE, c[2].exp.tp);
    EXPECT_EQ(25, c[2].exp.fix_val.val);
    EXPECT_EQ(COND_TRIG_DELAY, c[3].trig_tp);
    EXPECT_EQ(5, c[3].duration);
    EXPECT_STREQ("pir", c[3].exp.fix_val.str);
    EXPECT_EQ(COND_TRIG_TIMER, c[4].trig_tp);
    // Seven zeros for loops mean no weekday, which makes this a one-off timer, and the date
    // 20240301 is split into 2024, 3 and 1.
    EXPECT_EQ(0, c[4].timer.loops);
    EXPECT_EQ(2024, c[4].timer.year);
    EXPECT_EQ(3, c[4].timer.month);
    EXPECT_EQ(1, c[4].timer.day);
    EXPECT_EQ(7, c[4].timer.hour);
    EXPECT_EQ(30, c[4].timer.minute);
    EXPECT_EQ(COND_TRIG_SPECIAL, c[5].trig_tp);
    // This kind has no nodeId; the first element of its expression is kept as text instead of
    // being read as a DP id.
    EXPECT_STREQ("$mode", c[5].spc_str);
    // Comes from condStrategy 1 in the entry's extraInfo.
    EXPECT_EQ(1u, c[6].cond_only_judge);
    EXPECT_EQ(DP_EXP_TP_BOOL, c[6].exp.tp); // JSON null: a bool of 0
    EXPECT_EQ(0, c[6].exp.fix_val.val);
    scene_linkage_cond_set_dump(s);
}

TEST(Condition, Refusals)
{
    kora_hal_log_init();
    // A valid head of a condition, so the cases built on it can fail on their expr alone.
    const std::string d = R"("condType":1,"entityType":1,"trigger":1,"nodeId":"a")";
    // Most cases break one thing in an otherwise good condition. A DP id of 256 is too large,
    // loops needs seven characters, a date eight, and a time two-digit hours, so "7:30" fails.
    // Loops "0000000" without a date is refused, while "1000000" needs none and is accepted. An
    // empty array and an object in place of the array give -8 instead of -1.
    struct {
        std::string arr;
        int ret;
    } cases[] = {
        {"[]", -8},
        {"{}", -8},
        {R"([{"entityType":1,"trigger":1,"nodeId":"a","expr":[["$dp1","==",1]]}])", -1},
        {R"([{"condType":1,"trigger":1,"nodeId":"a","expr":[["$dp1","==",1]]}])", -1},
        {R"([{"condType":9,"entityType":1,"trigger":1,"nodeId":"a","expr":[["$dp1","==",1]]}])", -1},
        {R"([{"condType":1,"entityType":1,"nodeId":"a","expr":[["$dp1","==",1]]}])", -1}, // no trigger
        {R"([{"condType":1,"entityType":1,"trigger":1,"expr":[["$dp1","==",1]]}])", -1},  // no nodeId
        {R"([{"condType":1,"entityType":1,"trigger":1,"nodeId":"","expr":[["$dp1","==",1]]}])", -1},
        {"[{" + d + R"(,"expr":[["$dp1","=",1]]}])", -1},
        {"[{" + d + R"(,"expr":[["$dp1","==" ]]}])", -1},
        {"[{" + d + R"(,"expr":[["dp1","==",1]]}])", -1},
        {"[{" + d + R"(,"expr":[["$dp","==",1]]}])", -1},
        {"[{" + d + R"(,"expr":[["$dp256","==",1]]}])", -1},
        {"[{" + d + R"(,"expr":[["$dp1x","==",1]]}])", -1},
        {"[{" + d + R"(,"expr":["$dp1","==",1]}])", -1},
        {"[{" + d + R"(,"expr":{}}])", -1},
        {R"([{"condType":2,"entityType":1,"nodeId":"a","expr":[["$dp1","x"]]}])", -1},
        {R"([{"condType":1,"entityType":13,"trigger":1,"nodeId":"a","extraInfo":{},"expr":[["$dp1","==",1]]}])", -1},
        {R"([{"condType":1,"entityType":13,"trigger":1,"nodeId":"a","expr":[["$dp1","==",1]]}])", -1},
        {R"([{"condType":1,"entityType":7,"trigger":1,"nodeId":"a","extraInfo":{"delayTime":5},"expr":[["$dp1","==",1]]}])", -1},
        {R"([{"condType":1,"entityType":7,"trigger":1,"nodeId":"a","extraInfo":{"delayTime":"5m"},"expr":[["$dp1","==",1]]}])", -1},
        {R"([{"condType":1,"entityType":7,"trigger":1,"nodeId":"a","extraInfo":{"delayTime":"5","isNewPIR":false},"expr":[["$dp1","==",1]]}])", -1},
        {R"([{"condType":1,"entityType":6,"expr":[{"loops":"000000","time":"07:30"}]}])", -1},
        {R"([{"condType":1,"entityType":6,"expr":[{"loops":"0000000","time":"07:30"}]}])", -1},
        {R"([{"condType":1,"entityType":6,"expr":[{"loops":"0000000","date":"2024031","time":"07:30"}]}])", -1},
        {R"([{"condType":1,"entityType":6,"expr":[{"loops":"1000000","time":"7:30"}]}])", -1},
        {R"([{"condType":1,"entityType":6,"expr":[{"loops":"1000000","time":"07:3x"}]}])", -1},
        {R"([{"condType":1,"entityType":6,"expr":[{"loops":"1000000","time":"07:30"}]}])", 0},
        {R"([{"condType":1,"entityType":6,"expr":["x"]}])", -1},
    };
    for (auto &k : cases) {
        Parsed p;
        parse(k.arr, &p);
        EXPECT_EQ(k.ret, p.ret) << k.arr;
        // The set must be there exactly when the code is 0, so no partly filled set comes out of a
        // refusal.
        EXPECT_EQ(k.ret == 0, p.set != nullptr) << k.arr;
    }
    // More than 255 conditions are refused.
    std::string many = "[";
    // The closing bracket is left off, so the same text can end at 255 entries or take one more:
    // 255 parse, 256 are refused.
    for (int i = 0; i < 255; i++)
        many += std::string(i ? "," : "") + DOOR;
    Parsed p255, p256;
    parse(many + "]", &p255);
    ASSERT_EQ(0, p255.ret);
    EXPECT_EQ(255, p255.set->count);
    parse(many + "," + DOOR + "]", &p256);
    EXPECT_EQ(-1, p256.ret);
}

TEST(Condition, ExpressionsAreCheckedAgainstTheCount)
{
    kora_hal_log_init();
    const std::string two = std::string("[") + DOOR + "," + DOOR + "]";
    // Conditions are numbered from 1, so with two of them c0 and c3 are both out of range. Two
    // names without an operator between them are refused as well, and a missing expression has its
    // own code, -2.
    struct {
        const char *expr;
        int ret;
    } cases[] = {{"c1&&c2", 0}, {"c3", -1}, {"c0||c1", -1}, {"c1 c2", -1}, {nullptr, -2}};
    for (auto &k : cases) {
        Parsed p;
        parse(two, &p, COND_MATCH_EXPR, k.expr);
        EXPECT_EQ(k.ret, p.ret) << (k.expr ? k.expr : "null");
        if (k.ret == 0) {
            ASSERT_NE(nullptr, p.set->expr);
        }
    }
}

TEST(Condition, TimeWindow)
{
    kora_hal_log_init();
    // A non-zero loops reads the clock texts sTm and eTm, while a zero loops reads the numbers
    // sTms and eTms. A rule without timeCond is no error: it returns 0 and leaves the window
    // absent.
    struct {
        const char *rule;
        int ret;
        uint32_t present;
    } cases[] = {
        {R"({})", 0, 0},
        {R"({"timeCond":{"loops":127,"sTm":"22:00","eTm":"06:00"}})", 0, 1},
        {R"({"timeCond":{"loops":0,"sTms":1709251200,"eTms":1709254800}})", 0, 1},
        {R"({"timeCond":{"loops":"127","sTm":"22:00","eTm":"06:00"}})", -1, 0},
        {R"({"timeCond":{"loops":127,"sTm":"22:00"}})", -1, 0},
        {R"({"timeCond":{"loops":127,"sTm":"2200","eTm":"06:00"}})", -1, 0},
        {R"({"timeCond":{"loops":0,"sTms":1709251200}})", -1, 0},
        {R"({"timeCond":{"loops":0,"sTms":"1","eTms":2}})", -1, 0},
    };
    for (auto &k : cases) {
        Parsed p;
        // The window is stored in an existing set, so each case starts with a fresh one and sees
        // no window left by the case before.
        parse(std::string("[") + DOOR + "]", &p);
        ASSERT_EQ(0, p.ret);
        cJSON *rule = cJSON_Parse(k.rule);
        EXPECT_EQ(k.ret, scene_linkage_time_cond_parse(rule, p.set)) << k.rule;
        // After a refusal the flag is still 0, so a window that was read in part does not count as
        // present.
        EXPECT_EQ(k.present, p.set->time_cond) << k.rule;
        cJSON_Delete(rule);
    }
    Parsed p;
    parse(std::string("[") + DOOR + "]", &p);
    cJSON *rule = cJSON_Parse(R"({"timeCond":{"loops":65,"sTm":"22:00","eTm":"06:15"}})");
    ASSERT_EQ(0, scene_linkage_time_cond_parse(rule, p.set));
    cJSON_Delete(rule);
    // The weekday mask is kept as the number it came as, 65 = 64 + 1.
    EXPECT_EQ(65, p.set->tc_loops);
    EXPECT_EQ(22, p.set->tc_start_hour);
    EXPECT_EQ(6, p.set->tc_end_hour);
    EXPECT_EQ(15, p.set->tc_end_min);
}

// Stands in for the check whether an id is a gateway of the cluster: 0 accepts it, and another
// value makes the rule go on to its next choice.
int accept_gw(const char *id) { return strncmp(id, "gw", 2) == 0 ? 0 : -6; }

TEST(Condition, DeviceIdRule)
{
    kora_hal_log_init();
    EXPECT_EQ(-2, scene_linkage_cond_vid_set(""));
    EXPECT_EQ(-2, scene_linkage_cond_vid_set(nullptr));
    // The empty and the null id were refused just before; from here on "vidSelf" is the gateway's
    // own id, which the cases below rely on.
    ASSERT_EQ(0, scene_linkage_cond_vid_set("vidSelf"));
    // An entityId that is the own id or an accepted gateway wins over nodeId. Otherwise nodeId is
    // taken, and entityId steps in if nodeId is empty but not if it is missing. The last id has 29
    // characters and is cut to 25 without an error.
    struct {
        const char *obj;
        int ret;
        const char *id;
    } cases[] = {
        {R"({"nodeId":"sub1","entityId":"ent1"})", 0, "sub1"},
        {R"({"nodeId":"","entityId":"ent1"})", 0, "ent1"},
        {R"({"nodeId":"","entityId":"vidSelf"})", 0, "vidSelf"},
        {R"({"nodeId":"sub1","entityId":"vidSelf"})", 0, "vidSelf"},
        {R"({"nodeId":"sub1","entityId":"gwOther"})", 0, "gwOther"}, // a gateway of the cluster
        {R"({"nodeId":""})", -1, ""},
        {R"({"entityId":"ent1"})", -1, ""},
        {R"({"nodeId":"12345678901234567890123456789"})", 0, "1234567890123456789012345"},
    };
    scene_linkage_cond_gwid_hook_reg(accept_gw);
    for (auto &k : cases) {
        cJSON *j = cJSON_Parse(k.obj);
        char id[COND_DEV_ID_LEN + 1] = "";
        EXPECT_EQ(k.ret, scene_linkage_cond_dev_id_get(j, id)) << k.obj;
        // On a refusal the content of id is left unchecked, so callers should not count on it.
        if (k.ret == 0) {
            EXPECT_STREQ(k.id, id) << k.obj;
        }
        cJSON_Delete(j);
    }
    // Without the hook the same kind of object yields "sub1" again, so accepting gwOther was the
    // hook's doing. Removing it also keeps it out of later tests.
    scene_linkage_cond_gwid_hook_reg(nullptr);
    cJSON *j = cJSON_Parse(R"({"nodeId":"sub1","entityId":"gwOther"})");
    char id[COND_DEV_ID_LEN + 1] = "";
    EXPECT_EQ(0, scene_linkage_cond_dev_id_get(j, id));
    EXPECT_STREQ("sub1", id);
    cJSON_Delete(j);
}

TEST(Condition, FuzzedArraysNeverCrash)
{
    kora_hal_log_init();
    pal_log_remove_output(PAL_LOG_DEF_OUTPUT); // thousands of refusals are logged
    const std::string seed = std::string("[") + DOOR +
                             R"(,{"condType":1,"entityType":6,"expr":[{"loops":"0000000","date":"20240301","time":"07:30"}]})"
                             R"(,{"condType":1,"entityType":7,"trigger":2,"nodeId":"pir","extraInfo":{"delayTime":"5"},"expr":[["$dp1","==","pir"]]}])";
    // Characters that JSON and the expressions themselves use, so that many mutations stay close
    // to valid input and get past the JSON parser.
    const char bytes[] = "{}[]\",:0123456789$dp=<>c&|()tfn ";
    // The seed is fixed, so a crash shows up again when the same build is run again.
    std::mt19937 rng(4812);
    for (int n = 0; n < 20000; n++) {
        std::string s = seed;
        // One to four edits in a row, each working on the result of the one before.
        for (int k = 0, m = 1 + (int)(rng() % 4); k < m; k++) {
            // Four erasures take away at most 24 characters, far fewer than the seed has, so the
            // size is never 0 here and the position is in range.
            size_t at = rng() % s.size();
            switch (rng() % 3) {
            // The minus one leaves out the terminating zero of the array.
            case 0: s[at] = bytes[rng() % (sizeof(bytes) - 1)]; break;
            case 1: s.erase(at, 1 + rng() % 6); break;
            default: s.insert(at, 1, bytes[rng() % (sizeof(bytes) - 1)]); break;
            }
        }
        Parsed p;
        // Match types 1 to 3 are all drawn. The first expression fits the seed's three conditions,
        // while the second names a c4 that the seed lacks.
        parse(s, &p, (uint8_t)(1 + rng() % 3), (rng() % 2) ? "c1&&(c2||c3)" : "c1||c4");
        // Arrays that still parse also go through the time window, so mutated sets are written to
        // and not just built and freed.
        if (p.set) {
            cJSON *rule = cJSON_Parse(R"({"timeCond":{"loops":3,"sTm":"01:00","eTm":"02:00"}})");
            scene_linkage_time_cond_parse(rule, p.set);
            cJSON_Delete(rule);
        }
    }
}

} // namespace
