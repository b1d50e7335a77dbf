// Rule synchronisation against the local cloud (tools/cloud): a real MQTT session brings the
// change notices, the signed HTTPS API answers the rule list and details and keeps every takeover
// and ability report; the rules land in the real rule storage. The executor is a recorder filled
// into the synchronisation's executor table. Timers run on the driven monotonic clock.
#include "scene_linkage_rule_sync.h"

#include "scene_linkage_http_intf.h"
#include "scene_linkage_storage.h"

#include "../../cloud_http/test/gw_svc_test_util.h"
#include "../../cloud_http/test/http_test_util.h"

#include "com_mmod.h"
#include "dns_cache.h"
#include "gw_cntl.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_tls.h"
#include "kora_ws_db_kv.h"
#include "mqc_app.h"
#include "pal_workq_service.h"
#include "rcd_db.h"
#include "uni_utilities.h"

#include <sys/stat.h>

#include <map>
#include <set>

namespace {

const std::string UUID = "uuidrulesync0001", AUTHKEY = "AuthKeyRuleSync0123456789abcdefg";
const std::string ACT = R"("actions":[{"actionExecutor":"dpIssue","nodeId":"light1","executorProperty":{"1":true}}])";
const std::string DOOR = R"("conditions":[{"condType":1,"entityType":1,"trigger":1,"nodeId":"door1","expr":[["$dp1","==",true]]}])";

std::string rule(const std::string &id, long long gmt, const std::string &extra = "")
{
    return "{\"id\":\"" + id + "\",\"gmtModified\":" + std::to_string(gmt) + ",\"name\":\"r " + id +
           "\",\"matchType\":1," + DOOR + "," + ACT + extra + "}";
}

// The executor as the synchronisation sees it: the rules it holds per type.
struct Exe {
    std::mutex mu;
    std::map<std::string, int64_t> held[2];
    static Exe &get()
    {
        static Exe e;
        return e;
    }
    static int update_single(scene_linkage *r, uint8_t t)
    {
        std::lock_guard<std::mutex> g(get().mu);
        get().held[t][r->rule_id] = r->gmt_modified;
        scene_linkage_rule_free(r);
        return 0;
    }
    static int delete_single(const char *id, uint8_t t)
    {
        std::lock_guard<std::mutex> g(get().mu);
        get().held[t].erase(id);
        return 0;
    }
    static int update_all(scene_linkage **rs, uint32_t n, uint8_t t)
    {
        std::lock_guard<std::mutex> g(get().mu);
        get().held[t].clear();
        for (uint32_t i = 0; i < n; i++) {
            get().held[t][rs[i]->rule_id] = rs[i]->gmt_modified;
            scene_linkage_rule_free(rs[i]);
        }
        return 0;
    }
    static int delete_all(uint8_t t)
    {
        std::lock_guard<std::mutex> g(get().mu);
        get().held[t].clear();
        return 0;
    }
    std::set<std::string> ids(uint8_t t)
    {
        std::lock_guard<std::mutex> g(mu);
        std::set<std::string> out;
        for (auto &e : held[t])
            out.insert(e.first);
        return out;
    }
};

std::set<std::string> stored_ids(uint8_t type)
{
    std::set<std::string> out;
    scene_linkage_storage_rule_walk(
        type,
        [](const char *id, const char *, void *u) {
            ((std::set<std::string> *)u)->insert(id);
            return 0;
        },
        &out);
    return out;
}

class RuleSyncCloud : public ::testing::Test {
protected:
    static gst::AgentCloud *cloud;
    static fx::TempRoot *root;
    static std::atomic<bool> pump_on;
    static std::thread *pump;
    static bool up;

    static void SetUpTestSuite()
    {
        htt::LogCapture::install();
        htt::Clock::install();
        pal_workq_init();
        cmmod_init();
        init_dns_cache();
        uni_random_init();
        ASSERT_EQ(0, kora_tls_init(nullptr));
        root = new fx::TempRoot(false);
        cloud = new gst::AgentCloud;
        ASSERT_TRUE(cloud->start(UUID, AUTHKEY));
        fx::activate_on_cloud(*root, cloud->gateway(), {"api.local-cloud.test"});
        set_gw_inited(1);
        mkdir(root->at("/data").c_str(), 0755);
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        ASSERT_EQ(0, rcd_db_init("/data"));
        ASSERT_EQ(0, scene_linkage_storage_init());
        static netmgr_link &lo = gst::loopback_link();
        netmgr_linkage_register(&lo);
        netmgr_linkage_init(nullptr);
        netmgr_linkage_set_status(&lo, 1);
        ASSERT_EQ(0, mqc_app_init());
        pump = new std::thread([] {
            while (pump_on) {
                htt::Clock::advance(20);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        ASSERT_EQ(0, mqc_app_start(nullptr));
        up = gst::wait_for([] { return mqc_get_conn_stat() == 1; }, 20000);
        scene_linkage_rule_sync_exe_ops ops = {Exe::update_single, Exe::delete_single, Exe::update_all,
                                               Exe::delete_all};
        scene_linkage_rule_sync_exe_ops_set(&ops);
        scene_linkage_set_init_sync_cloud(0); // the tests schedule their own updates
        ASSERT_EQ(0, scene_linkage_rule_sync_init());
        ASSERT_EQ(0, scene_linkage_mq_init());
    }
    static void TearDownTestSuite()
    {
        scene_linkage_rule_sync_deinit();
        mqc_app_quit();
        gst::wait_for([] { return htt::LogCapture::contains("quit mqtt while loop."); }, 15000);
        pump_on = false;
        if (pump)
            pump->join();
        delete pump;
        scene_linkage_storage_deinit();
        rcd_db_uninit();
        ws_db_uninit();
        delete cloud;
        delete root;
    }
    void SetUp() override
    {
        ASSERT_TRUE(up) << "no MQTT session with the local cloud";
        scene_linkage_storage_rule_remove_all(0);
        htt::LogCapture::clear();
    }
    // The device's state at the cloud (a tree the caller frees).
    cJSON *device()
    {
        std::string out;
        fx::sh(cloud->cmd("state --json"), &out);
        cJSON *s = cJSON_Parse(out.c_str());
        cJSON *d = cJSON_Duplicate(cJSON_GetObjectItem(cJSON_GetObjectItem(s, "devices"), UUID.c_str()), 1);
        cJSON_Delete(s);
        return d;
    }
    int reports(const char *kind)
    {
        cJSON *d = device();
        int n = cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetObjectItem(d, "linkage_reports"), kind));
        cJSON_Delete(d);
        return n;
    }
    // The last report of the kind, printed.
    std::string last_report(const char *kind)
    {
        cJSON *d = device();
        cJSON *arr = cJSON_GetObjectItem(cJSON_GetObjectItem(d, "linkage_reports"), kind);
        cJSON *last = cJSON_GetArrayItem(arr, cJSON_GetArraySize(arr) - 1);
        char *t = last ? cJSON_PrintUnformatted(last) : nullptr;
        std::string out = t ? t : "";
        cJSON_free(t);
        cJSON_Delete(d);
        return out;
    }
    // Bodies of the API requests of that name the cloud received.
    std::vector<std::string> requests(const std::string &api)
    {
        std::string text;
        fx::read_file(cloud->dir / "record.jsonl", &text);
        std::vector<std::string> out;
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos)
                nl = text.size();
            cJSON *r = cJSON_Parse(text.substr(at, nl - at).c_str());
            at = nl + 1;
            if (gst::AgentCloud::field(r, "kind") == "api" && gst::AgentCloud::field(r, "api") == api)
                out.push_back(gst::AgentCloud::field(r, "body"));
            cJSON_Delete(r);
        }
        return out;
    }
    bool put_cloud_rules(const std::string &rules_by_id)
    {
        return cloud->set("{\"devices\":{\"" + UUID + "\":{\"linkage_rules\":{\"1\":" + rules_by_id + "}}}}");
    }
    static void store(const std::string &id, long long gmt)
    {
        ASSERT_EQ(0, scene_linkage_storage_rule_write(0, id.c_str(), rule(id, gmt).c_str()));
    }
};
gst::AgentCloud *RuleSyncCloud::cloud;
fx::TempRoot *RuleSyncCloud::root;
std::atomic<bool> RuleSyncCloud::pump_on{true};
std::thread *RuleSyncCloud::pump;
bool RuleSyncCloud::up;

TEST_F(RuleSyncCloud, FullUpdateFetchesTheNewerRuleAndKeepsOnlyIdsTheListNamesExactly)
{
    // "12" is part of "123" and of gmtModified numbers, "Z" of nothing: both go.
    for (const char *id : {"X", "Y", "Z", "12", "123"})
        store(id, 1700000000100);
    ASSERT_TRUE(put_cloud_rules("{\"X\":" + rule("X", 1700000000200) + ",\"Y\":" + rule("Y", 1700000000100) +
                                ",\"123\":" + rule("123", 1700000000100) + "}"));
    size_t details = requests("kora.device.linkage.rule.detail").size();
    int takeovers = reports("takeover_all");
    scene_linkage_update_from_server(0, 100);
    ASSERT_TRUE(htt::LogCapture::wait_for("Thank God", 20000)) << htt::LogCapture::all();
    auto det = requests("kora.device.linkage.rule.detail");
    ASSERT_EQ(det.size(), details + 1);
    EXPECT_NE(det.back().find("\"ruleIds\":[\"X\"]"), std::string::npos) << det.back();
    EXPECT_EQ(stored_ids(0), (std::set<std::string>{"X", "Y", "123"}));
    EXPECT_EQ(Exe::get().ids(0).count("X"), 1u);
    EXPECT_EQ(Exe::get().ids(0).count("Z"), 0u);
    ASSERT_TRUE(gst::wait_for([&] { return reports("takeover_all") == takeovers + 1; }, 10000));
    cJSON *last = cJSON_Parse(last_report("takeover_all").c_str());
    std::map<std::string, double> got;
    cJSON *e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(last, "successList"))
    got[cJSON_GetObjectItem(e, "ruleId")->valuestring] = cJSON_GetObjectItem(e, "gmtModified")->valuedouble;
    EXPECT_EQ(cJSON_GetObjectItem(last, "linkageType")->valueint, 1);
    EXPECT_EQ(cJSON_GetObjectItem(last, "failList"), nullptr);
    cJSON_Delete(last);
    EXPECT_EQ(got, (std::map<std::string, double>{{"X", 1700000000200.0}, {"Y", 1700000000100.0}, {"123", 1700000000100.0}}));

    // Again: the stored copies are current, nothing is fetched and nothing reported.
    htt::LogCapture::clear();
    scene_linkage_update_from_server(0, 100);
    ASSERT_TRUE(htt::LogCapture::wait_for("Thank God", 20000));
    EXPECT_EQ(requests("kora.device.linkage.rule.detail").size(), details + 1);
    EXPECT_TRUE(htt::LogCapture::contains(" No Need Update Or Add"));
}

TEST_F(RuleSyncCloud, AnEmptyCloudListClearsTheTypeAndReportsAnEmptyList)
{
    store("old1", 5);
    ASSERT_TRUE(cloud->set("{\"devices\":{\"" + UUID + "\":{\"linkage_rules\":null}}}"));
    int takeovers = reports("takeover_all");
    scene_linkage_update_from_server(0, 100);
    ASSERT_TRUE(htt::LogCapture::wait_for("No Rule In Server", 20000)) << htt::LogCapture::all();
    ASSERT_TRUE(gst::wait_for([&] { return reports("takeover_all") == takeovers + 1; }, 10000));
    EXPECT_NE(last_report("takeover_all").find("\"successList\":[]"), std::string::npos) << last_report("takeover_all");
    EXPECT_TRUE(stored_ids(0).empty());
    EXPECT_TRUE(Exe::get().ids(0).empty());
}

TEST_F(RuleSyncCloud, ANoticeFetchesTheOneRuleAndAnswersItsTakeover)
{
    int singles = reports("takeover_single");
    size_t details = requests("kora.device.linkage.rule.detail").size();
    std::string out;
    ASSERT_EQ(0, fx::sh(cloud->cmd("rule put '" + rule("door2light", 1700000000300) + "'"), &out)) << out;
    ASSERT_TRUE(htt::LogCapture::wait_for("Scene linkage update signgle rule_type:0 ruleId:door2light nt_type:2", 10000));
    ASSERT_TRUE(htt::LogCapture::wait_for("__msg_update_single OK", 20000)) << htt::LogCapture::all();
    auto det = requests("kora.device.linkage.rule.detail");
    ASSERT_EQ(det.size(), details + 1);
    EXPECT_NE(det.back().find("\"linkageType\":1,\"ruleIds\":[\"door2light\"]"), std::string::npos) << det.back();
    EXPECT_EQ(stored_ids(0).count("door2light"), 1u);
    EXPECT_EQ(Exe::get().ids(0).count("door2light"), 1u);
    ASSERT_TRUE(gst::wait_for([&] { return reports("takeover_single") == singles + 1; }, 10000));
    EXPECT_EQ(last_report("takeover_single"),
              "{\"devId\":\"" + cloud->dev_id +
                  "\",\"linkageType\":1,\"result\":{\"ruleId\":\"door2light\",\"gmtModified\":1700000000300,"
                  "\"success\":true,\"code\":\"200\"}}");

    // A rule that does not parse (no actions) is answered F2003, removed, and a full update follows.
    htt::LogCapture::clear();
    ASSERT_EQ(0, fx::sh(cloud->cmd("rule put '{\"id\":\"broken\",\"gmtModified\":1700000000400," + DOOR + "}'"), &out));
    ASSERT_TRUE(gst::wait_for([&] { return reports("takeover_single") == singles + 2; }, 20000));
    EXPECT_NE(last_report("takeover_single").find("\"success\":false,\"code\":\"F2003\""), std::string::npos)
        << last_report("takeover_single");
    EXPECT_EQ(stored_ids(0).count("broken"), 0u);
    ASSERT_TRUE(htt::LogCapture::wait_for("__msg_update_single, restart timer 50ms, rule_type:0", 10000));
    ASSERT_TRUE(htt::LogCapture::wait_for("__tmm___update_scene_lnkage_cb, rule_type:0", 10000));

    // A delete notice removes the rule at once, without a request.
    details = requests("kora.device.linkage.rule.detail").size();
    ASSERT_TRUE(htt::LogCapture::wait_for("scene linkage update info", 20000));
    ASSERT_EQ(0, fx::sh(cloud->cmd("rule del door2light"), &out));
    ASSERT_TRUE(htt::LogCapture::wait_for("remove rule,ruleId:door2light", 10000));
    EXPECT_EQ(stored_ids(0).count("door2light"), 0u);
    fx::sh(cloud->cmd("rule --quiet del broken"), &out);
}

TEST_F(RuleSyncCloud, AbilityReportCarriesItsMembersInOrderOnce)
{
    // A scheduling call starts the ability timer at 1 s while the report has not gone through (the
    // other cases' calls may have sent it already: one report in the whole run).
    ASSERT_TRUE(put_cloud_rules("{}"));
    scene_linkage_update_from_server(0, 100);
    ASSERT_TRUE(gst::wait_for([] { return scene_linkage_ability_reported() == 1; }, 20000));
    scene_linkage_update_from_server(0, 100);
    ASSERT_TRUE(htt::LogCapture::wait_for("__tmm___update_scene_lnkage_cb", 10000));
    gst::step(3000);
    EXPECT_EQ(reports("ability"), 1);
    EXPECT_EQ(last_report("ability"),
              "{\"gwId\":\"" + cloud->dev_id +
                  "\",\"abilityProperty\":{\"condType\":[7,13],\"actionType\":[\"dpStep\",\"deviceGroupDpIssue\"],"
                  "\"unSupportActionType\":[\"irIssue\",\"irIssueVii\"],\"preConditionSupport\":[\"allDay\",\"custom\"],"
                  "\"offlineDelayTime\":180,\"allDpIssueForSimpleType\":true,\"statusCondType\":3,"
                  "\"condStrategyType\":[1],\"mqttAck\":true,\"supportMonthScope\":true}}");
}

TEST_F(RuleSyncCloud, RuleInfoListReadsNameConditionsAndEnabled)
{
    ASSERT_EQ(0, scene_linkage_storage_rule_write(0, "a", rule("a", 1).c_str()));
    ASSERT_EQ(0, scene_linkage_storage_rule_write(0, "b", ("{\"id\":\"b\",\"enabled\":false," + ACT + "}").c_str()));
    all_rule_info list;
    ASSERT_EQ(0, scene_linkage_rule_info_get_all(0, &list));
    ASSERT_EQ(list.rule_num, 2u);
    std::map<std::string, std::string> got;
    for (uint32_t i = 0; i < list.rule_num; i++)
        got[list.items[i]->rule_id] = std::string(list.items[i]->rule_name) + "|" +
                                      std::to_string(list.items[i]->has_conditions) + "|" +
                                      std::to_string(list.items[i]->enabled);
    scene_linkage_rule_info_free(&list);
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "r a|1|1"}, {"b", "|0|0"}}));
    EXPECT_EQ(-2, scene_linkage_rule_info_get_all(0, nullptr));
}

} // namespace
