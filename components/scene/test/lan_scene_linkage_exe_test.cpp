// LAN scene linkage with the real rule engine and DP engine: a master rule of linkage type 1 whose
// action names the node runs there with source 6, and the node's report of its device triggers a
// master rule; a stored LAN rule runs once this gateway becomes master (after a restart or a
// failover) and names the node's devices it must report; on the node side, received LAN_LINKAGE messages (toggle, DP step, plain command,
// arrays) run against the node's own DP records.
#include "lan_scene_linkage.h"

#include "lan_peer_util.h"
#include "scene_exe_fixture.h"
#include "sched_test_util.h"

#include "kora_ws_db_kv.h"
#include "lan_dp_report_check_master.h"
#include "rcd_db.h"
#include "scene_linkage.h"
#include "scene_linkage_rule_sync.h"
#include "scene_linkage_storage.h"
#include "test_fixtures.h"

#include <sys/stat.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using namespace sxe;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

// The node process: runs every command it gets (recording it to the master as "seen") and reports
// device A's DP 1 as true to the master.
int node_send_cmd(sf_dp_cmd_desc *desc)
{
    char *t = cJSON_PrintUnformatted(desc->cmd_js);
    std::string s = "src=" + std::to_string(desc->cmd_tp) + " " + (t ? t : "");
    cJSON_free(t);
    cJSON_Delete(desc->cmd_js);
    lan_peer::send(lan_peer::MASTER, "seen", s.c_str());
    scene_linkage_lan_dp_cmd_send("A", "{\"1\":true}", 0);
    return 0;
}
void node_role(uint16_t node_port, uint16_t master_port)
{
    if (lan_peer::start_node(node_port, master_port) != 0 || lan_scene_linkage_init(lan_peer::NODE) != 0)
        _exit(3);
    gw_dp_cmd_ops ops{node_send_cmd, nullptr};
    gw_base_set_dp_cmd_ops(&ops);
    lan_peer::send(lan_peer::MASTER, "hello", "up");
    lan_peer::serve(3000);
}
struct RoleReg {
    RoleReg() { lan_peer::run_child_role("exe_node", node_role); }
} g_role;

std::mutex g_mu;
std::vector<std::string> g_seen;
std::atomic<int> g_hello{0};
int seen_cb(const char *sender, uint32_t, const char *text, void *)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_seen.push_back(std::string(sender) + "|" + text);
    return 0;
}
int hello_cb(const char *, uint32_t, const char *, void *)
{
    g_hello++;
    return 0;
}

// Commands of every source at the gateway's object-command slot.
std::vector<std::string> g_cmds;
void all_cmd_slot(const void *cmd)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_cmds.push_back(cmd_text((const recv_obj_dp_cmd *)cmd));
}

class LanLinkageExe : public ::testing::Test {
protected:
    void TearDown() override
    {
        clear_all_rules();
        lan_scene_linkage_deinit();
        lan_msg_reli_trans_deinit();
        lan_rpc_deinit();
        lan_cluster_base_reset();
        gw_dp_cmd_ops ops = {send_cmd, nullptr};
        gw_base_set_dp_cmd_ops(&ops);
    }
};

TEST_F(LanLinkageExe, MasterRuleRunsOnTheNodeAndTheNodeReportTriggersAMasterRule)
{
    LAN_PEER_REQUIRE_NETNS();
    uint16_t mport = lan_peer::free_port(50608), nport = lan_peer::free_port(mport + 1);
    lan_peer::start_master(mport, nport, lan_peer::NODE_KEY);
    ASSERT_EQ(0, lan_peer::on("seen", seen_cb));
    ASSERT_EQ(0, lan_peer::on("hello", hello_cb));
    ASSERT_EQ(0, lan_scene_linkage_init(kGwId));
    lan_peer::Child child("exe_node", nport, mport);
    lan_peer::wait_for([] { return g_hello.load() > 0; });
    ASSERT_EQ(1, g_hello);

    // Rule 1: D's DP 1 on this gateway (named by its own id) → B on gwN. Rule 2: A on gwN → C here.
    load(rule("lr1", R"({"condType":1,"entityType":1,"trigger":2,"nodeId":"D","parentDevId":"gw0000000001","expr":[["$dp1","==",true]]})",
              R"({"actionExecutor":"dpIssue","nodeId":"B","parentDevId":"gwN","executorProperty":{"1":true}})"),
         1);
    load(rule("lr2",
              R"({"condType":1,"entityType":1,"trigger":2,"nodeId":"A","parentDevId":"gwN","expr":[["$dp1","==",true]]})",
              issue("C", R"({"1":true})")),
         1);
    take_cmds();
    report("D", {dp_bool(1, true)});
    // The forwarded command runs on the node, whose report comes back.
    for (int i = 0; i < 6; i++) {
        {
            std::lock_guard<std::mutex> l(g_mu);
            if (!g_seen.empty() && !g_bench->cmds.empty())
                break;
        }
        pal_system_sleep(500);
        settle();
    }
    settle();
    {
        std::lock_guard<std::mutex> l(g_mu);
        ASSERT_EQ(1u, g_seen.size());
        EXPECT_EQ("gwN|src=6 {\"cid\":\"B\",\"dps\":{\"1\":true}}", g_seen[0]);
    }
    EXPECT_EQ((std::vector<std::string>{"src=3 cid=C 1:b1"}), take_cmds());
    EXPECT_EQ(0, child.wait_exit());
}

// A report of the master's own device that answers a read runs no LAN rule: the gateway's own status
// read ("sync", as after its start) as little as the cloud's ("query"); a plain report runs it.
TEST_F(LanLinkageExe, ReadAnswersOfTheMastersOwnDeviceRunNoLanRule)
{
    LAN_PEER_REQUIRE_NETNS();
    uint16_t mport = lan_peer::free_port(50608), nport = lan_peer::free_port(mport + 1);
    lan_peer::start_master(mport, nport, lan_peer::NODE_KEY);
    ASSERT_EQ(0, lan_scene_linkage_init(kGwId));
    // The same for the gateway's own rules (linkage type 0), which see its reports directly.
    const struct {
        uint8_t type;
        const char *cond;
    } rules[] = {
        {1, R"({"condType":1,"entityType":1,"trigger":1,"nodeId":"D","parentDevId":"gw0000000001","expr":[["$dp1","==",true]]})"},
        {0, R"({"condType":1,"entityType":1,"trigger":1,"nodeId":"D","expr":[["$dp1","==",true]]})"},
    };
    for (const auto &rl : rules) {
        clear_all_rules();
        load(rule("lr3", rl.cond, issue("C", R"({"1":true})")), rl.type);
        take_cmds();
        const struct {
            uint8_t form;
            size_t runs;
        } cases[] = {{2, 0}, {1, 0}, {0, 1}};
        for (const auto &c : cases) {
            obj_dp_data d = dp_bool(1, true);
            obj_dp_rept r = {};
            r.dev_id = "D";
            r.dps = &d;
            r.dps_cnt = 1;
            r.force_send = 1;
            r.form = c.form;
            qx_dp_report(DP_REPT_OBJ, &r);
            settle();
            advance(2000); // past the rule's one run a second
            settle();
            EXPECT_EQ(c.runs, take_cmds().size()) << "linkage type " << (int)rl.type << ", form " << (int)c.form;
        }
    }
}

// The node's ids in the master's report list for it ("" when it has none).
std::string report_list(const char *gw)
{
    std::string ids;
    lan_dp_report_check_master_set_sync(gw);
    lan_dp_report_subdev_list_foreach(
        gw,
        [](uint32_t, uint32_t, uint32_t, const char *list, void *u) {
            *(std::string *)u += list;
            return 0;
        },
        &ids, 16);
    return ids;
}

TEST_F(LanLinkageExe, AStoredLanRuleRunsWhenThisGatewayBecomesMaster)
{
    LAN_PEER_REQUIRE_NETNS();
    fx::TempRoot root;
    mkdir(root.at("/data").c_str(), 0755);
    ASSERT_EQ(0, ws_db_init("/data/", nullptr));
    ASSERT_EQ(0, rcd_db_init("/data"));
    ASSERT_EQ(0, scene_linkage_storage_init());
    ASSERT_EQ(0, lan_dp_report_check_master_init());
    scene_linkage_rule_sync_exe_ops ops = {scene_linkage_rule_update_single, scene_linkage_rule_delete_single,
                                           scene_linkage_rule_update_all, scene_linkage_rule_delete_all};
    scene_linkage_rule_sync_exe_ops_set(&ops);
    scene_linkage_set_init_sync_cloud(0);
    ASSERT_EQ(0, scene_linkage_rule_sync_init());
    // What the cloud handed the master before it went down: the node's A turns C on here.
    const std::string lr = rule(
        "lr9", R"({"condType":1,"entityType":1,"trigger":2,"nodeId":"A","parentDevId":"gwN","expr":[["$dp1","==",true]]})",
        issue("C", R"({"1":true})"));
    ASSERT_EQ(0, scene_linkage_storage_rule_write(1, "lr9", lr.c_str()));
    uint16_t mport = lan_peer::free_port(52608), nport = lan_peer::free_port(mport + 1);
    lan_peer::start_master(mport, nport, lan_peer::NODE_KEY);
    ASSERT_EQ(0, lan_scene_linkage_init(kGwId));
    auto runs = [] {
        advance(2000); // past the rule's one run a second
        take_cmds();
        scene_linkage_dp_rept_detect("A", "{\"1\":false}", "gwN", 1, 0);
        settle();
        scene_linkage_dp_rept_detect("A", "{\"1\":true}", "gwN", 1, 0); // as the node's LAN report
        settle();
        return take_cmds() == std::vector<std::string>{"src=3 cid=C 1:b1"};
    };

    // Started again: the election first goes through master wait and normal, which load nothing.
    lan_cluster_node none = lan_peer::node_rec("", 0, 0), m = lan_peer::master_rec();
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NONE, &none));
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &m));
    pal_system_sleep(200);
    settle();
    EXPECT_EQ(0, scene_linkage_rule_is_loaded(1));
    EXPECT_FALSE(runs());
    EXPECT_EQ("", report_list("gwN"));
    // Master: the stored rule runs, and the node is asked for A's reports.
    lan_cluster_node self = lan_peer::node_rec(kGwId, 0, 1000);
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_MASTER, &self));
    ASSERT_TRUE(lan_peer::wait_for([] { return scene_linkage_rule_is_loaded(1) == 1; }));
    settle();
    EXPECT_TRUE(runs());
    EXPECT_EQ("A", report_list("gwN"));
    // Master again (every state change calls the hooks): loaded once, still running.
    sched_test::LogCapture::get().clear();
    ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_MASTER, &self));
    pal_system_sleep(200);
    EXPECT_FALSE(sched_test::LogCapture::get().contains("parse ruleID:lr9"));
    EXPECT_TRUE(runs());

    scene_linkage_rule_sync_deinit();
    lan_dp_report_check_master_deinit();
    scene_linkage_storage_deinit();
    rcd_db_uninit();
    ws_db_uninit();
}

// This process as the node; a raw peer at the master's address speaks with the node's session key.
class NodeSide : public LanLinkageExe {
protected:
    void SetUp() override
    {
        LAN_PEER_REQUIRE_NETNS();
        mport_ = lan_peer::free_port(51608);
        nport_ = lan_peer::free_port(mport_ + 1);
        ASSERT_EQ(0, lan_peer::start_node(nport_, mport_));
        ASSERT_EQ(0, lan_scene_linkage_init(lan_peer::NODE));
        GW_ENTITY_CBS_S cbs = *kora_iot_get_gw_cbs();
        saved_ = cbs;
        cbs.dev_obj_dp_cb = all_cmd_slot;
        kora_devos_set_gw_cbs(&cbs);
        std::lock_guard<std::mutex> l(g_mu);
        g_cmds.clear();
    }
    void TearDown() override
    {
        kora_devos_set_gw_cbs(&saved_);
        LanLinkageExe::TearDown();
    }
    // Sends a LAN_LINKAGE text from the "master" and lets the node handle it: the node logs the
    // message before it runs it; a frame it refuses leaves no such line.
    void linkage(const std::string &text, const uint8_t *key = lan_peer::NODE_KEY)
    {
        int seq = (int)++seq_;
        sched_test::LogCapture::get().clear();
        lan_peer::inject(lan_peer::MASTER_IP, lan_peer::NODE_IP, "LAN_LINKAGE", text, seq, key);
        lan_peer::wait_for([] { return sched_test::LogCapture::get().contains("recv rpc name=[LAN_LINKAGE]"); },
                           key == lan_peer::NODE_KEY ? 8000 : 500);
        settle();
    }
    std::vector<std::string> cmds()
    {
        std::lock_guard<std::mutex> l(g_mu);
        std::vector<std::string> out;
        out.swap(g_cmds);
        // The DP engine's own resends of unconfirmed commands are not the node's doing.
        std::vector<std::string> mine;
        for (auto &c : out)
            if (c.rfind("src=6", 0) == 0)
                mine.push_back(c);
        return mine;
    }
    uint16_t mport_ = 0, nport_ = 0;
    uint32_t seq_ = 0;
    GW_ENTITY_CBS_S saved_;
};

TEST_F(NodeSide, ReceivedMessagesRunWithSource6)
{
    struct Case {
        const char *name;
        const char *text;
        std::vector<std::string> want;
    } cases[] = {
        {"plain", R"({"dp_cmd":{"cid":"B","dps":{"1":true}}})", {"src=6 cid=B 1:b1"}},
        {"unknown act_type is a plain command", R"({"dp_cmd":{"cid":"B","dps":{"1":false}}, "act_type": "x"})",
         {"src=6 cid=B 1:b0"}},
        // Nothing valid known for E's DP 1 and no pending command: toggle sends true; then the
        // pending true is toggled to false.
        {"toggle", R"({"dp_cmd":{"cid":"E","dps":1}, "act_type": "toggle"})", {"src=6 cid=E 1:b1"}},
        {"toggle again", R"({"dp_cmd":{"cid":"E","dps":1}, "act_type": "toggle"})", {"src=6 cid=E 1:b0"}},
        {"toggle of a value DP does nothing", R"({"dp_cmd":{"cid":"C","dps":2}, "act_type": "toggle"})", {}},
        // No valid value: the middle, 50, plus 10.
        {"dpStep up", R"({"dp_cmd":{"cid":"E","dps":2,"min":0, "max":100, "step":10, "type":1}, "act_type": "dpStep"})",
         {"src=6 cid=E 2:v60"}},
        {"array of three, one bad", R"([{"dp_cmd":{"cid":"B","dps":{"1":true}}},{"act_type":"scene"},{"dp_cmd":{"cid":"C","dps":{"2":5}}}])",
         {"src=6 cid=B 1:b1", "src=6 cid=C 2:v5"}},
        {"no dp_cmd", R"({"act_type":"group"})", {}},
        {"not JSON", "{", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        linkage(c.text);
        EXPECT_EQ(c.want, cmds());
    }
    // A step from a known value stops at the maximum.
    report("D", {dp_value(2, 95)});
    linkage(R"({"dp_cmd":{"cid":"D","dps":2,"min":0, "max":100, "step":10, "type":1}, "act_type": "dpStep"})");
    EXPECT_EQ((std::vector<std::string>{"src=6 cid=D 2:v100"}), cmds());
    // Frames under any other key than the session key run nothing.
    linkage(R"({"dp_cmd":{"cid":"B","dps":{"1":true}}})", lan_peer::SESSION_KEY);
    EXPECT_TRUE(cmds().empty());
}

} // namespace
