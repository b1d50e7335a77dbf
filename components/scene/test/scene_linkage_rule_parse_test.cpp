// The rule parser: a table of rule texts through __scene_linkage_parse_and_add_2_mag with their
// results and the records they make, the gateway-id checks of LAN rules, and a bounded fuzz loop.
#include "scene_linkage_rule_parse.h"

#include "gateway_identity_fixture.h"
#include "lan_cluster_base.h"
#include "lan_cluster_master_core.h"
#include "lan_cluster_multi_home.h"
#include "lan_dev_base_topo.h"
#include "lan_peer_util.h"
#include "pal_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

namespace {

// Appended by rule() so that a fixture fails only for the member under test: a rule without
// actions is refused with -9 and one with an empty list with -8. The parser turns this entry into
// the command text {"cid":"B","dps":{"1":true}}.
const std::string ACT = R"("actions":[{"actionExecutor":"dpIssue","nodeId":"B","executorProperty":{"1":true}}])";
const std::string DOOR = R"({"condType":1,"entityType":1,"trigger":1,"nodeId":"A","expr":[["$dp1","==",true]]})";
// Unlike DOOR this has no trigger member, because it stands in statusConditions, which gate a run
// instead of starting it.
const std::string STA = R"({"condType":1,"entityType":1,"nodeId":"C","expr":[["$dp2",">",20]]})";

// The members text must be non-empty and must not end in a comma, since one is added before ACT:
// "id":"r1" becomes {"id":"r1","actions":[...]}. Cases without an id or without actions therefore
// spell out their JSON by hand.
std::string rule(const std::string &members) { return "{" + members + "," + ACT + "}"; }

// One row of the table: type is passed as the second argument of the parser, ret is its exact
// return value, and check looks into the record that comes back.
struct RuleCase {
    const char *what;
    std::string text;
    uint8_t type;
    int ret;
    // Kept apart from ret because success does not imply a record: a disabled rule returns 0 and
    // leaves the out pointer null.
    bool record;
    // May be nullptr, which gives an empty std::function; the loop tests for that before it calls.
    std::function<void(const scene_linkage *)> check;
};

TEST(SceneRuleParse, RuleFixtures)
{
    kora_hal_log_init();
    // Several rows pin down the order of checks. The disabled rule carries matchType 9 and still
    // returns 0, so enabled is settled before matchType is judged. Broken conditions are accepted
    // when matchType is absent, and broken statusConditions when subMatchType is 0, so those lists
    // are not read then. An explicit matchType 0 is different from an absent one and gives -9.
    const RuleCase cases[] = {
        {"door A opens: B.1 true", rule(R"("id":"r1","gmtModified":1709251200123,"matchType":2,"conditions":[)" + DOOR + "]"),
         0, 0, true,
         [](const scene_linkage *r) {
             EXPECT_STREQ("r1", r->rule_id);
             // The value does not fit in 32 bits, so a narrowing anywhere on the way into the
             // record would show here.
             EXPECT_EQ(1709251200123LL, r->gmt_modified);
             // A failing ASSERT leaves only this lambda. It protects the dereferences below, while
             // the loop still goes on to free the record.
             ASSERT_NE(nullptr, r->conds);
             // The condition set points back to the record that holds it, so both must stay
             // consistent when records are moved or freed.
             EXPECT_EQ(r, r->conds->owner);
             EXPECT_EQ(1, r->conds->count);
             // nodeId has become cid and executorProperty has become dps, in compact JSON; the
             // comparison is on the exact text, so spacing and member order count.
             EXPECT_STREQ(R"({"cid":"B","dps":{"1":true}})", r->acts->acts[0].cmd);
             EXPECT_EQ(nullptr, r->pre_cond);
             EXPECT_EQ(nullptr, r->sta_conds);
         }},
        {"tap-to-run scene", rule(R"("id":"scene1","name":"Good night")"), 0, 0, true,
         [](const scene_linkage *r) { EXPECT_EQ(nullptr, r->conds); }},
        {"conditions without matchType are not read", rule(R"("id":"s2","conditions":[{"bad":1}])"), 0, 0, true,
         [](const scene_linkage *r) { EXPECT_EQ(nullptr, r->conds); }},
        {"disabled rule", rule(R"("id":"off1","enabled":false,"matchType":9)"), 0, 0, false, nullptr},
        {"user expression", rule(R"("id":"e1","matchType":3,"expr":"c1&&c2||c3&&c4","conditions":[)" + DOOR + "," + DOOR +
                                 "," + DOOR + "," + DOOR + "]"),
         0, 0, true, [](const scene_linkage *r) { EXPECT_NE(nullptr, r->conds->expr); }},
        {"expression refers past the conditions", rule(R"("id":"e2","matchType":3,"expr":"c3","conditions":[)" + DOOR + "," + DOOR + "]"),
         0, -1, false, nullptr},
        {"matchType 3 without expr", rule(R"("id":"e3","matchType":3,"conditions":[)" + DOOR + "]"), 0, -1, false, nullptr},
        {"matchType 0", rule(R"("id":"m0","matchType":0,"conditions":[)" + DOOR + "]"), 0, -9, false, nullptr},
        {"matchType 4", rule(R"("id":"m4","matchType":4,"conditions":[)" + DOOR + "]"), 0, -9, false, nullptr},
        {"status conditions gate", rule(R"("id":"s1","matchType":1,"conditions":[)" + DOOR + R"(],"subMatchType":2,"statusConditions":[)" + STA + "]"),
         1, 0, true,
         [](const scene_linkage *r) {
             ASSERT_NE(nullptr, r->sta_conds);
             EXPECT_EQ(r, r->sta_conds->owner);
             // The linkage type comes from the type argument, which is 1 in this row, and not from
             // the JSON.
             EXPECT_EQ(1, r->linkage_type);
         }},
        {"subMatchType 0 means none", rule(R"("id":"s0","subMatchType":0,"statusConditions":[{"x":1}])"), 0, 0, true,
         [](const scene_linkage *r) { EXPECT_EQ(nullptr, r->sta_conds); }},
        {"subMatchType 3", rule(R"("id":"s3","subMatchType":3,"statusConditions":[)" + STA + "]"), 0, -9, false, nullptr},
        {"status condType 2", rule(R"("id":"s4","subMatchType":1,"statusConditions":[{"condType":2,"entityType":1,"nodeId":"C","expr":[["$dp2",">",20]]}])"),
         0, -1, false, nullptr},
        {"pre-condition", rule(R"("id":"p1","preConditions":[{"condType":"timeCheck","expr":{"timeInterval":"custom","loops":"1111111","start":"22:00","end":"06:00"}}])"),
         0, 0, true, [](const scene_linkage *r) { ASSERT_NE(nullptr, r->pre_cond); }},
        {"preConditions not an array", rule(R"("id":"p2","preConditions":{})"), 0, -2, false, nullptr},
        {"pre-condition too short", rule(R"("id":"p3","preConditions":[{"condType":"timeCheck","expr":{"timeInterval":"allDay","loops":"11"}}])"),
         0, -1, false, nullptr},
        {"ruleType copied", rule(R"("id":"t4","ruleType":4,"matchType":1,"conditions":[)" + DOOR + "]"), 0, 0, true,
         [](const scene_linkage *r) {
             // The type is stored twice, with the actions and with the conditions, and both copies
             // must agree.
             EXPECT_EQ(4u, r->acts->rule_type);
             EXPECT_EQ(4u, r->conds->rule_type);
         }},
        {"id of 20 characters", rule(R"("id":"12345678901234567890")"), 0, 0, true,
         [](const scene_linkage *r) { EXPECT_STREQ("12345678901234567890", r->rule_id); }},
        {"id of 21 characters", rule(R"("id":"123456789012345678901")"), 0, -3, false, nullptr},
        {"no id", "{" + ACT + "}", 0, -9, false, nullptr},
        {"no actions", R"({"id":"x"})", 0, -9, false, nullptr},
        {"empty actions", R"({"id":"x","actions":[]})", 0, -8, false, nullptr},
        {"empty conditions with matchType: no set", rule(R"("id":"c0","matchType":1,"conditions":[])"), 0, 0, true,
         [](const scene_linkage *r) { EXPECT_EQ(nullptr, r->conds); }},
        {"bad time window", rule(R"("id":"w1","matchType":1,"conditions":[)" + DOOR + R"(],"timeCond":{"loops":"x"})"), 0, -1, false, nullptr},
        {"weekly time window", rule(R"("id":"w2","matchType":1,"conditions":[)" + DOOR + R"(],"timeCond":{"loops":127,"sTm":"22:00","eTm":"06:00"})"),
         0, 0, true, [](const scene_linkage *r) { EXPECT_EQ(1u, r->conds->time_cond); }},
        {"not JSON", "{", 0, -8, false, nullptr},
        {"empty array", "[]", 0, -1, false, nullptr},
        {"array: the last record", "[" + rule(R"("id":"a1")") + "," + rule(R"("id":"a2")") + "]", 0, 0, true,
         [](const scene_linkage *r) { EXPECT_STREQ("a2", r->rule_id); }},
        {"array with a bad rule", "[" + rule(R"("id":"a1")") + R"(,{"id":"a2"}])", 0, -9, false, nullptr},
        {"array element not an object", "[" + rule(R"("id":"a1")") + ",3]", 0, -9, false, nullptr},
        {"linkage type 2", rule(R"("id":"t2")"), 2, -2, false, nullptr},
    };
    for (const RuleCase &k : cases) {
        SCOPED_TRACE(k.what);
        // Room for 20 characters and the terminator, which is the longest id the parser takes; the
        // row with 21 characters expects -3.
        char id[21] = "";
        // Reset for each row, so a non-null pointer after the call can only come from this row's
        // rule.
        scene_linkage *r = nullptr;
        int64_t gmt = -1;
        EXPECT_EQ(k.ret, __scene_linkage_parse_and_add_2_mag(k.text.c_str(), k.type, 0, id, &r, &gmt));
        EXPECT_EQ(k.record, r != nullptr);
        if (r && k.check)
            k.check(r);
        if (r) {
            // The id handed out must be that of the returned record. For an array of rules that is
            // the last one, "a2".
            EXPECT_STREQ(r->rule_id, id);
        }
        // Runs for refused rows as well, with r still null.
        scene_linkage_rule_free(r);
    }
    char id[21] = "";
    int64_t gmt = 0;
    scene_linkage *r = nullptr;
    // A disabled rule makes no record, yet its id and gmtModified are still handed out, so a
    // caller can tell which rule and which state of it was read.
    EXPECT_EQ(0, __scene_linkage_parse_and_add_2_mag(rule(R"("id":"off2","enabled":false,"gmtModified":77)").c_str(), 0,
                                                     0, id, &r, &gmt));
    EXPECT_STREQ("off2", id);
    EXPECT_EQ(77, gmt);
    EXPECT_EQ(nullptr, r);
    EXPECT_EQ(-2, __scene_linkage_parse_and_add_2_mag(nullptr, 0, 0, id, &r, &gmt));
    // Without out pointers the record is not kept.
    EXPECT_EQ(0, __scene_linkage_parse_and_add_2_mag(rule(R"("id":"n1")").c_str(), 0, 0, nullptr, nullptr, nullptr));
}

// Accepts gwB alone. The refusal code -6 is one the parser's own refusals in the table above do
// not use, so seeing it returned shows that the hook's result is passed on unchanged.
int known_gw(const char *id) { return strcmp(id, "gwB") == 0 ? 0 : -6; }
// Refuses whatever id it gets, so a rule that still parses cannot have asked it.
int sta_refuse(const char *) { return -4; }

TEST(SceneRuleParse, GatewayChecksOfLanRules)
{
    kora_hal_log_init();
    // Names gwX, which known_gw refuses, so the result of parsing this one text shows whether the
    // gateway check ran.
    const std::string lan = rule(R"("id":"l1","matchType":1,"conditions":[{"condType":1,"entityType":1,"trigger":1,"nodeId":"A","parentDevId":"gwX","expr":[["$dp1","==",true]]}])");
    scene_linkage *r = nullptr;
    // No hooks: the checks pass.
    scene_linkage_rule_parse_check_set(1);
    EXPECT_EQ(0, __scene_linkage_parse_and_add_2_mag(lan.c_str(), 1, 0, nullptr, &r, nullptr));
    scene_linkage_rule_free(r);
    // The pointer is stale after the free. It has to be null again, because a refused parse is
    // later recognised by r still being null.
    r = nullptr;
    scene_linkage_cond_gwid_hook_reg(known_gw);
    scene_linkage_cond_sta_hook_reg(sta_refuse);
    // Type 1, the flag on and a registered hook together make the check run; the calls after this
    // one take away the type and then the flag.
    EXPECT_EQ(-6, __scene_linkage_parse_and_add_2_mag(lan.c_str(), 1, 0, nullptr, &r, nullptr));
    EXPECT_EQ(nullptr, r);
    // Type 0, or the flag off: no check runs.
    EXPECT_EQ(0, __scene_linkage_parse_and_add_2_mag(lan.c_str(), 0, 0, nullptr, &r, nullptr));
    scene_linkage_rule_free(r);
    r = nullptr;
    scene_linkage_rule_parse_check_set(0);
    EXPECT_EQ(0, __scene_linkage_parse_and_add_2_mag(lan.c_str(), 1, 0, nullptr, &r, nullptr));
    scene_linkage_rule_free(r);
    r = nullptr;
    scene_linkage_rule_parse_check_set(1);
    const std::string act_other = R"({"id":"l2","actions":[{"actionExecutor":"dpIssue","nodeId":"B","parentDevId":"gwY","executorProperty":{"1":true}}]})";
    // The foreign gateway stands in the action here, not in a condition. The code -8 is neither
    // known_gw's -6 nor sta_refuse's -4.
    EXPECT_EQ(-8, __scene_linkage_parse_and_add_2_mag(act_other.c_str(), 1, 0, nullptr, &r, nullptr));
    // gwB gets past known_gw, so the -4 expected below can only come from the state-condition
    // hook.
    const std::string sta_other = rule(R"("id":"l3","subMatchType":1,"statusConditions":[{"condType":1,"entityType":1,"nodeId":"C","parentDevId":"gwB","expr":[["$dp2",">",20]]}])");
    EXPECT_EQ(-4, __scene_linkage_parse_and_add_2_mag(sta_other.c_str(), 1, 0, nullptr, &r, nullptr));
    // The same gwB in an ordinary condition is accepted although sta_refuse is still registered:
    // that hook is asked for status conditions only.
    const std::string ok = rule(R"("id":"l4","matchType":1,"conditions":[{"condType":1,"entityType":1,"trigger":1,"nodeId":"A","parentDevId":"gwB","expr":[["$dp1","==",true]]}])");
    EXPECT_EQ(0, __scene_linkage_parse_and_add_2_mag(ok.c_str(), 1, 0, nullptr, &r, nullptr));
    scene_linkage_rule_free(r);
    // The flag and the hooks outlive a single parse call, so they are put back for the tests that
    // follow.
    scene_linkage_rule_parse_check_set(0);
    scene_linkage_cond_gwid_hook_reg(nullptr);
    scene_linkage_cond_sta_hook_reg(nullptr);
}

// The checks the start-up registers: this gateway, the LAN cluster's nodes and their capability
// of state conditions decide which gateways a downloaded LAN rule may name.
TEST(SceneRuleParse, TheRegisteredChecksKnowThisGatewayAndTheClusterNodes)
{
    kora_hal_log_init();
    fx::GatewayIdentity ident;
    ident.dev_id = "gwSelf";
    fx::set_gateway_identity(ident);
    LAN_PEER_REQUIRE_NETNS();
    ASSERT_EQ(0, lan_peer::start_rpc("127.0.0.1"));
    // Two gateways heard by the node search, with their abilities (bit 2: state conditions).
    lan_dev_base_topo_search_recv(0x7F000002, R"({"gwId":"gwSta","active":2,"lan_cap":5035,"lan_ablilty":2})");
    // gwOld's ability value 1 does not contain bit 2 (1 & 2 is 0), so it may be named as a trigger
    // but not as a source of state conditions, which gives -4 in the sta column.
    lan_dev_base_topo_search_recv(0x7F000003, R"({"gwId":"gwOld","active":2,"lan_cap":5035,"lan_ablilty":1})");
    // Both are members of the cluster (the master's report).
    const char members[2][26] = {"gwSta", "gwOld"};
    lan_cluster_node_info_change(members, 2);
    // gw_on and gw_off are the results of the gateway check with the flag on and off; sta is the
    // state-condition check with the flag on. An empty id fails the gateway check but passes the
    // state check, while a null id gives -2 from both.
    struct {
        const char *id;
        int gw_on, gw_off, sta;
    } cases[] = {
        {"gwSelf", 0, 0, 0}, {"", -1, -1, 0},    {"gwSta", 0, 0, 0},
        {"gwOld", 0, 0, -4}, {"gwFar", -1, -1, -1}, {nullptr, -2, -2, -2},
    };
    for (const auto &c : cases) {
        // Used for the failure text only; the checks themselves receive the null.
        const char *id = c.id ? c.id : "(null)";
        scene_linkage_rule_parse_check_set(1);
        EXPECT_EQ(c.gw_on, scene_linkage_gwid_check(c.id)) << id;
        EXPECT_EQ(c.sta, scene_linkage_sta_cond_gwid_check(c.id)) << id;
        scene_linkage_rule_parse_check_set(0);
        // In this table the flag makes no difference to the gateway check. The role test below has
        // the case where it does: a master asked about another gateway of its home.
        EXPECT_EQ(c.gw_off, scene_linkage_gwid_check(c.id)) << id;
    }

    // Up to here the check functions were called directly. This registers them as the parser's
    // hooks; with no hooks the parser lets a rule pass, so the refusals below depend on it.
    ASSERT_EQ(0, scene_linkage_rule_parse_init());
    scene_linkage_rule_parse_check_set(1);
    // Builds a rule around one condition that names gw: a triggering one in conditions, or, with
    // sta set, one without trigger in statusConditions.
    auto lan_rule = [](const char *gw, bool sta) {
        std::string c = std::string(R"({"condType":1,"entityType":1,)") + (sta ? "" : R"("trigger":1,)") +
                        R"("nodeId":"A","parentDevId":")" + gw +
                        R"(","expr":[["$dp1","==",true]]})";
        return rule(sta ? R"("id":"s1","subMatchType":1,"statusConditions":[)" + c + "]"
                        : R"("id":"c1","matchType":1,"conditions":[)" + c + "]");
    };
    scene_linkage *r = nullptr;
    EXPECT_EQ(-1, __scene_linkage_parse_and_add_2_mag(lan_rule("gwFar", false).c_str(), 1, 0, nullptr, &r, nullptr));
    // gwOld is a known cluster node, so only its missing ability refuses it; in the loop below the
    // same gateway is accepted as a trigger.
    EXPECT_EQ(-4, __scene_linkage_parse_and_add_2_mag(lan_rule("gwOld", true).c_str(), 1, 0, nullptr, &r, nullptr));
    EXPECT_EQ(nullptr, r);
    for (const char *ok : {"gwOld", "gwSelf"}) {
        EXPECT_EQ(0, __scene_linkage_parse_and_add_2_mag(lan_rule(ok, false).c_str(), 1, 0, nullptr, &r, nullptr)) << ok;
        scene_linkage_rule_free(r);
        r = nullptr;
    }
    EXPECT_EQ(0, __scene_linkage_parse_and_add_2_mag(lan_rule("gwSta", true).c_str(), 1, 0, nullptr, &r, nullptr));
    scene_linkage_rule_free(r);
    // The flag, the hooks, the node search results and the member list are shared state that would
    // otherwise leak into the next test.
    scene_linkage_rule_parse_check_set(0);
    scene_linkage_cond_gwid_hook_reg(nullptr);
    scene_linkage_action_gwid_hook_reg(nullptr);
    scene_linkage_cond_sta_hook_reg(nullptr);
    lan_rpc_deinit();
    lan_dev_base_topo_reset();
    lan_cluster_node_info_reset();
}

// Which gateways a LAN rule may name, by this gateway's role. A fetched rule (the check on) the
// master takes only for itself and its members (what it reports as taken over it can run); any
// other gateway keeps it also for the home's gateways (those the cloud lists as of this home, the
// master it follows), so that a failover's new master has it stored. For a stored rule (the check
// off: no check runs, the hook only tells a gateway's own DPs by its id) every role accepts those.
TEST(SceneRuleParse, AMemberKeepsTheLanRulesThatNameTheHomesGateways)
{
    kora_hal_log_init();
    fx::GatewayIdentity ident;
    ident.dev_id = "gwSelf";
    fx::set_gateway_identity(ident);
    ASSERT_EQ(0, lan_cluster_multi_home_common_init());
    struct {
        const char *id;
        uint8_t st;
    } homes[] = {{"gwHome", LAN_HOME_ST_SAME}, {"gwOther", LAN_HOME_ST_NOT_SAME}, {"gwAsked", LAN_HOME_ST_UNKNOWN}};
    for (auto &h : homes) {
        ASSERT_EQ(0, lan_cluster_multi_home_update_node(h.id, 1, 1));
        // gwAsked is entered in the table but never given a state, so it stands for a gateway
        // whose home has not been confirmed. The rows below expect it to be refused just like
        // gwOther.
        if (h.st != LAN_HOME_ST_UNKNOWN) {
            ASSERT_EQ(0, lan_cluster_multi_home_set_st(h.id, h.st));
        }
    }
    const char members[1][26] = {"gwMember"};
    lan_cluster_node_info_change(members, 1);
    ASSERT_EQ(0, scene_linkage_rule_parse_init());
    // The node that goes with each role: this gateway itself as master, gwMaster as the one a
    // normal node follows, and an all-zero node with no id when there is no role.
    lan_cluster_node self = {}, master = {}, none = {};
    snprintf(self.id, sizeof self.id, "gwSelf");
    snprintf(master.id, sizeof master.id, "gwMaster");
    master.ip = 0x0A000001;
    // lan1: the door of the named gateway turns this gateway's light on.
    auto lan1 = [](const char *gw) {
        return rule(std::string(R"("id":"lan1","matchType":1,"conditions":[{"condType":1,"entityType":1,"trigger":1,)") +
                    R"("nodeId":"A","parentDevId":")" + gw + R"(","expr":[["$dp1","==",true]]}])");
    };
    // These are the plain return values 0 and -1, so the columns can be compared directly with
    // what the parser and the check return.
    const int K = 0, R = -1; // kept, refused
    // gwHome under the master role is the row where the columns differ: refused when fetched,
    // accepted when stored. gwMaster is accepted only under the normal role, where it is the
    // master being followed; it is not in the homes table, so the other roles do not know it.
    struct {
        uint8_t role;
        const char *gw;
        int fetched, stored;
    } rows[] = {
        {LAN_CLUSTER_ROLE_MASTER, "gwSelf", K, K},   {LAN_CLUSTER_ROLE_MASTER, "gwMember", K, K},
        {LAN_CLUSTER_ROLE_MASTER, "gwHome", R, K},   {LAN_CLUSTER_ROLE_MASTER, "gwMaster", R, R},
        {LAN_CLUSTER_ROLE_MASTER, "gwOther", R, R},  {LAN_CLUSTER_ROLE_MASTER, "gwAsked", R, R},
        {LAN_CLUSTER_ROLE_NORMAL, "gwSelf", K, K},   {LAN_CLUSTER_ROLE_NORMAL, "gwHome", K, K},
        {LAN_CLUSTER_ROLE_NORMAL, "gwMaster", K, K}, {LAN_CLUSTER_ROLE_NORMAL, "gwOther", R, R},
        {LAN_CLUSTER_ROLE_NORMAL, "gwAsked", R, R},  {LAN_CLUSTER_ROLE_NORMAL, "gwFar", R, R},
        {LAN_CLUSTER_ROLE_NONE, "gwHome", K, K},     {LAN_CLUSTER_ROLE_NONE, "gwMaster", R, R},
        {LAN_CLUSTER_ROLE_NONE, "gwFar", R, R},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string("role ") + std::to_string(r.role) + " names " + r.gw);
        // Set anew for each row, because the answer depends on the current role and on the node
        // stored with it, not on anything left from the previous row.
        ASSERT_EQ(0, lan_cluster_base_set_state(r.role, r.role == LAN_CLUSTER_ROLE_MASTER   ? &self
                                                        : r.role == LAN_CLUSTER_ROLE_NORMAL ? &master
                                                                                            : &none));
        scene_linkage *rec = nullptr;
        scene_linkage_rule_parse_check_set(1);
        EXPECT_EQ(r.fetched, __scene_linkage_parse_and_add_2_mag(lan1(r.gw).c_str(), 1, 0, nullptr, &rec, nullptr));
        // A refused rule must leave no record behind, and a kept one must deliver it.
        EXPECT_EQ(rec != nullptr, r.fetched == K);
        scene_linkage_rule_free(rec);
        scene_linkage_rule_parse_check_set(0);
        // The check function is asked directly, since with the flag off the parser runs no check
        // and would accept even the gateways marked refused.
        EXPECT_EQ(r.stored, scene_linkage_gwid_check(r.gw)) << "stored";
    }
    scene_linkage_rule_parse_check_set(0);
    scene_linkage_cond_gwid_hook_reg(nullptr);
    scene_linkage_action_gwid_hook_reg(nullptr);
    scene_linkage_cond_sta_hook_reg(nullptr);
    lan_cluster_base_reset();
    lan_cluster_node_info_reset();
    lan_cluster_multi_home_common_deinit();
}

TEST(SceneRuleParse, FuzzedRulesNeverCrash)
{
    kora_hal_log_init();
    pal_log_remove_output(PAL_LOG_DEF_OUTPUT); // thousands of refusals are logged
    // The seed uses the optional parts together (expression, two kinds of condition, time window,
    // status conditions, pre-condition), so mutations reach the code of each. The raw string needs
    // the J delimiter because the expression contains a closing parenthesis followed by a quote,
    // which would end a plain raw string.
    const std::string seed =
        rule(R"J("id":"f1","matchType":3,"expr":"c1&&(c2||c1)","conditions":[)J" + DOOR + "," +
             R"({"condType":1,"entityType":6,"expr":[{"loops":"0000000","date":"20240301","time":"07:30"}]}],"timeCond":{"loops":127,"sTm":"22:00","eTm":"06:00"},"subMatchType":1,"statusConditions":[)" +
             STA + R"(],"preConditions":[{"condType":"timeCheck","expr":{"timeInterval":"custom","loops":"1111111","start":"22:00","end":"06:00","dateTriggers":[{"date":"20240301","trigger":"1"}]}}])");
    // Characters that mean something to JSON or to the rule expressions, so a changed text often
    // stays close to valid. The sizeof - 1 below leaves out the terminator, as an inserted one
    // would cut the text short at c_str().
    const char bytes[] = "{}[]\",:0123456789$dpc&|()=<> ";
    // A fixed seed makes each run produce the same texts, so a failure can be repeated.
    std::mt19937 rng(1648);
    int made = 0;
    for (int n = 0; n < 20000; n++) {
        // Each round starts from the intact seed; changes do not pile up over the rounds.
        std::string s = seed;
        for (int k = 0, m = 1 + (int)(rng() % 3); k < m; k++) {
            // The modulus cannot be zero: at most three erasures of up to 8 characters take 24
            // away, far fewer than the seed has.
            size_t at = rng() % s.size();
            switch (rng() % 3) {
            case 0: s[at] = bytes[rng() % (sizeof(bytes) - 1)]; break;
            // Near the end of the text erase removes just what is left, so the length needs no
            // check.
            case 1: s.erase(at, 1 + rng() % 8); break;
            default: s.insert(at, 1, bytes[rng() % (sizeof(bytes) - 1)]); break;
            }
        }
        scene_linkage *r = nullptr;
        // Only types 0 and 1 are drawn, since type 2 is refused with -2 even for a valid rule and
        // would exercise little.
        int ret = __scene_linkage_parse_and_add_2_mag(s.c_str(), (uint8_t)(rng() % 2), 0, nullptr, &r, nullptr);
        // Results are 0 or a negative code; a positive value ends the test at once.
        ASSERT_TRUE(ret <= 0);
        if (r)
            made++;
        scene_linkage_rule_free(r);
    }
    // Shows that the loop also reaches the paths that build and free records. If nearly all 20000
    // texts were refused early, the absence of a crash would say little.
    EXPECT_GT(made, 100);
}

} // namespace
