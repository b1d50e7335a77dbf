// Rule synchronisation and a power cut right after the cloud is told which rules the gateway
// holds. The storage layer's power-cut model keeps what every write since a file's last sync
// replaced; at the instant the takeover request goes out (its "Post Data" line, on the sending
// thread) the record databases are copied as the disk holds them, and the copy is read with the
// independent reader rdbfile.py: every rule the cloud heard of is in it, whole. The cloud is the
// local one (tools/cloud); timers run on the driven monotonic clock.
#include "rule_sync_test_util.h"

#include "pkl_root.h"
#include "rdb_image.h"
#include "sto_cut.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace sls;

const std::string UUID = "uuidrulecut00001", AUTHKEY = "AuthKeyRuleCut00123456789abcdefg";

// The copy taken when the next request of an API goes out.
struct CutAt {
    std::mutex mu;
    std::string api, from, image;
    bool taken = false;
    static CutAt &get()
    {
        static CutAt c;
        return c;
    }
    void arm(const std::string &what, const std::string &dir, const std::string &to)
    {
        std::lock_guard<std::mutex> g(mu);
        api = "Post Data: " + what + " ";
        from = dir;
        image = to;
        taken = false;
    }
    // A log output: runs on the logging thread, before the request is sent. It must not log.
    static void on_line(const char *text)
    {
        CutAt &c = get();
        std::lock_guard<std::mutex> g(c.mu);
        if (c.taken || c.api.empty() || !strstr(text, c.api.c_str()))
            return;
        mkdir(c.image.c_str(), 0755);
        c.taken = sto_cut_copy_dir(c.from.c_str(), c.image.c_str()) == 0;
    }
    bool was_taken()
    {
        std::lock_guard<std::mutex> g(mu);
        return taken;
    }
};

class RuleSyncCut : public ::testing::Test {
protected:
    static sls::CloudRig rig;
    static gst::AgentCloud *cloud;
    static fx::TempRoot *root;
    static bool up;

    static void SetUpTestSuite()
    {
        rig.start(UUID, AUTHKEY, [] {
            pal_log_set_level(LOG_LEVEL_DEBUG);
            pal_log_add_output("cut_at", CutAt::on_line);
        });
        cloud = rig.cloud;
        root = rig.root;
        up = rig.up;
    }
    static void TearDownTestSuite()
    {
        pal_log_remove_output("cut_at");
        rig.stop();
    }
    void SetUp() override
    {
        ASSERT_TRUE(up) << "no MQTT session with the local cloud";
        ASSERT_TRUE(gst::wait_for([] { return scene_linkage_rule_sync_idle() == 1; }, 30000));
        scene_linkage_storage_rule_remove_all(0);
        unlink(mark_path(*root).c_str());
        htt::LogCapture::clear();
        sto_cut_model(1);
    }
    void TearDown() override { sto_cut_model(0); }
    // Arms the copy for the next request of the API, into a folder of its own.
    std::string arm(const std::string &api)
    {
        static int n = 0;
        std::string image = root->path() + "/cut" + std::to_string(++n);
        CutAt::get().arm(api, pkl_path_s(rcd_file_get_path()), image);
        return image;
    }
    // The copy taken now.
    std::string cut_now()
    {
        static int n = 0;
        std::string image = root->path() + "/now" + std::to_string(++n);
        EXPECT_EQ(0, sto_cut_copy_dir(pkl_path_s(rcd_file_get_path()).c_str(), image.c_str()));
        return image;
    }
    int reports(const char *kind)
    {
        std::string out;
        fx::sh(cloud->cmd("state --json"), &out);
        cJSON *s = cJSON_Parse(out.c_str());
        cJSON *d = cJSON_GetObjectItem(cJSON_GetObjectItem(s, "devices"), UUID.c_str());
        int n = cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetObjectItem(d, "linkage_reports"), kind));
        cJSON_Delete(s);
        return n;
    }
    // The live type-0 rules of the copy (id -> text).
    std::map<std::string, std::string> image_rules(const std::string &image)
    {
        std::map<std::string, std::string> rules;
        for (auto &r : fx::rdb_image_records(image + "/linkage_0.rdb"))
            if (r.first != "cnt" && r.first != "last_time")
                rules[r.first] = r.second.c_str(); // the stored text carries its NUL
        return rules;
    }
    // The stored text is the rule the cloud gave: its id, its time and its actions.
    static bool same_rule(const std::string &stored, const std::string &id, long long gmt)
    {
        cJSON *r = cJSON_Parse(stored.c_str());
        const cJSON *jid = cJSON_GetObjectItem(r, "id"), *jgmt = cJSON_GetObjectItem(r, "gmtModified");
        bool ok = cJSON_IsString(jid) && id == jid->valuestring && cJSON_IsNumber(jgmt) &&
                  (long long)jgmt->valuedouble == gmt && cJSON_GetArraySize(cJSON_GetObjectItem(r, "actions")) == 1;
        cJSON_Delete(r);
        return ok;
    }
    bool put_cloud_rules(const std::string &rules_by_id)
    {
        const std::string dev = "{\"devices\":{\"" + UUID + "\":{\"linkage_rules\":";
        return cloud->set(dev + "null}}}") && cloud->set(dev + "{\"1\":" + rules_by_id + "}}}}");
    }
};
sls::CloudRig RuleSyncCut::rig;
gst::AgentCloud *RuleSyncCut::cloud;
fx::TempRoot *RuleSyncCut::root;
bool RuleSyncCut::up;

TEST_F(RuleSyncCut, FiveRulesOfAFullUpdateAreOnTheDiskWhenTheTakeoverReportGoesOut)
{
    std::string all;
    std::map<std::string, long long> want;
    for (int i = 1; i <= 5; i++) {
        std::string id = "cutall" + std::to_string(i);
        want[id] = 1700000100000 + i;
        all += (all.empty() ? "{\"" : ",\"") + id + "\":" + rule(id, want[id]);
    }
    ASSERT_TRUE(put_cloud_rules(all + "}"));
    int alls = reports("takeover_all");
    std::string image = arm("kora.device.linkage.rule.takeover.all");
    scene_linkage_update_from_server(0, 100);
    ASSERT_TRUE(gst::wait_for([&] { return reports("takeover_all") == alls + 1; }, 20000)) << htt::LogCapture::all();
    ASSERT_TRUE(CutAt::get().was_taken());
    std::map<std::string, std::string> got = image_rules(image);
    ASSERT_EQ(got.size(), want.size());
    for (auto &w : want) {
        ASSERT_EQ(got.count(w.first), 1u) << w.first;
        EXPECT_TRUE(same_rule(got[w.first], w.first, w.second)) << got[w.first];
    }
}

TEST_F(RuleSyncCut, ASingleRuleIsOnTheDiskWhenItsTakeoverAnswerGoesOut)
{
    const std::string text = rule("cutone", 1700000200000);
    int singles = reports("takeover_single");
    std::string image = arm("kora.device.linkage.rule.takeover.single");
    std::string out;
    ASSERT_EQ(0, fx::sh(cloud->cmd("rule put '" + text + "'"), &out)) << out;
    ASSERT_TRUE(gst::wait_for([&] { return reports("takeover_single") == singles + 1; }, 20000))
        << htt::LogCapture::all();
    ASSERT_TRUE(CutAt::get().was_taken());
    std::map<std::string, std::string> got = image_rules(image);
    ASSERT_EQ(got.count("cutone"), 1u);
    EXPECT_TRUE(same_rule(got["cutone"], "cutone", 1700000200000)) << got["cutone"];
}

// The installer hands rules over on the LAN and is answered when the store returns: a cut then
// finds them, with the meta it gave; a cut after the installer emptied the type finds none.
TEST_F(RuleSyncCut, RulesTheInstallerStoredOrClearedAreOnTheDiskWhenTheStoreReturns)
{
    cJSON *j = cJSON_Parse(("{\"rules\":[" + rule("eng1", 11) + "," + rule("eng2", 12) + "]}").c_str());
    ASSERT_EQ(0, scene_linkage_engr_update_0(2, 4321, j));
    cJSON_Delete(j);
    std::string image = cut_now();
    std::map<std::string, std::string> got = image_rules(image);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(same_rule(got["eng1"], "eng1", 11)) << got["eng1"];
    EXPECT_TRUE(same_rule(got["eng2"], "eng2", 12)) << got["eng2"];
    auto all = fx::rdb_image_records(image + "/linkage_0.rdb");
    EXPECT_STREQ("4321", all["last_time"].c_str());
    EXPECT_STREQ("2", all["cnt"].c_str());

    scene_linkage_engr_rule_clear_0();
    EXPECT_TRUE(image_rules(cut_now()).empty());
    EXPECT_EQ(fx::rdb_image_records(cut_now() + "/linkage_0.rdb").size(), 2u); // the two meta records
}

} // namespace
