// The network-up hook of the cloud connection: its steps in order, the "lanIp" and "wifiChannel"
// metas through the real meta report (bodies decoded), skipped while unchanged, and the hook's
// empty sub-device slot.
#include "devos_test_util.h"

#include "group_scene_relation.h"
#include "gw_async_task.h"
#include "gw_cloud_post.h"
#include "gw_http_report_meta.h"
#include "gw_info_report.h"
#include "gw_reli_http_report.h"
#include "home_security.h"
#include "kora_ws_db_kv.h"
#include "lan_scene_linkage.h"
#include "nw_status_fixture.h"
#include "pal_wifi.h"
#include "rcd_db.h"
#include "scene_linkage.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

using namespace devos_test;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

std::mutex g_mu;
std::vector<std::string> g_metas; // decoded "metas" objects, printed
std::vector<std::string> g_bad;   // bodies that are not the JSON they must be
std::vector<int> g_subdev;
std::string g_ip = "192.168.1.20";

int record(const gw_cloud_req *r, cJSON **result)
{
    if (result)
        *result = nullptr;
    if (strcmp(r->api, GW_META_API) != 0)
        return 0;
    std::lock_guard<std::mutex> g(g_mu);
    cJSON *root = r->body ? cJSON_Parse(r->body) : nullptr;
    cJSON *m = cJSON_GetObjectItem(root, "metas");
    cJSON *obj = cJSON_IsString(m) ? cJSON_Parse(m->valuestring) : nullptr;
    char *t = obj ? cJSON_PrintUnformatted(obj) : nullptr;
    if (t)
        g_metas.push_back(t);
    else
        g_bad.push_back(r->body ? r->body : "");
    cJSON_free(t);
    cJSON_Delete(obj);
    cJSON_Delete(root);
    return 0;
}

size_t metas_count()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_metas.size();
}

class NetUpHook : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(gw_async_task_init(), 0);
        ASSERT_EQ(gw_reli_http_report_init(), 0);
        ASSERT_EQ(gw_http_report_meta_init(), 0);
        fx::set_nw_status(GW_NW_STAT_CLOUD); // the report queue sends while the cloud link is up
        static const GW_LINK_OPS_S link = {nullptr, [](char *ip, uint32_t len) {
                                               snprintf(ip, len, "%s", g_ip.c_str());
                                               return 0;
                                           },
                                           nullptr, nullptr, nullptr};
        gw_cntl_reg_link_ops(&link);
        // The first report's post: answered here.
        KORA_DEVOS_EXT_OPS_S o = {};
        o.dev_post = [](const char *, const char *, const char *, const char *, char **) { return 0; };
        kora_devos_set_ext_ops(&o);
        gw_cloud_set_sender(record);
        // Scene linkage starts over the rule storage: the stores of a root of this test.
        static fx::TempRoot root;
        mkdir(root.at("/data").c_str(), 0755);
        ASSERT_EQ(ws_db_init("/data/", nullptr), 0);
        ASSERT_EQ(rcd_db_init("/data"), 0);
        ASSERT_EQ(scene_linkage_init(), 0);
        lan_scene_linkage_init("gw0001");
    }
    void SetUp() override
    {
        static const gw_net_up_ops ops = {[](int c) {
            std::lock_guard<std::mutex> g(g_mu);
            g_subdev.push_back(c);
            return 0;
        }};
        gw_net_up_set_ops(&ops);
        std::lock_guard<std::mutex> g(g_mu);
        g_metas.clear();
        g_bad.clear();
        g_subdev.clear();
    }
    // Lets the report queue send what it holds.
    void settle(size_t metas)
    {
        for (int i = 0; i < 40 && metas_count() < metas; i++) {
            advance(500);
            wait_for([&] { return metas_count() >= metas; }, 50);
        }
        advance(2000);
        wait_for([] { return false; }, 50);
    }
};

TEST_F(NetUpHook, StepsAndMetasAtTheFirstConnection)
{
    gw_info_meta_forget();
    int homesec = home_security_init_count();
    int posts = group_scene_serve_relation_get_post_count();
    // The PC's Wi-Fi port may hold no channel (0, the start value): then no channel meta.
    uint8_t ch = 0;
    bool wifi = pal_wifi_set_cur_channel(6) == 0 && pal_wifi_get_cur_channel(&ch) == 0 && ch == 6;
    gw_net_up_hook(1);
    settle(wifi ? 2 : 1);
    {
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_TRUE(g_bad.empty()) << g_bad[0];
        ASSERT_GE(g_metas.size(), 1u);
        EXPECT_EQ(g_metas[0], "{\"lanIp\":\"192.168.1.20\"}");
        if (wifi) {
            ASSERT_EQ(g_metas.size(), 2u);
            EXPECT_EQ(g_metas[1], "{\"wifiChannel\":6}");
        }
        EXPECT_EQ(g_subdev, std::vector<int>{1});
    }
    uint32_t delay = 0;
    ASSERT_EQ(scene_linkage_update_pending(0, &delay), 1);
    EXPECT_GE(delay, 180000u);
    EXPECT_LT(delay, 600000u);
    EXPECT_EQ(group_scene_serve_relation_get_pending(), 1);
    EXPECT_EQ(group_scene_serve_relation_get_post_count(), posts + 1);
    EXPECT_EQ(home_security_init_count(), homesec + 1);
}

TEST_F(NetUpHook, LanIpIsReportedAgainOnlyAfterAChange)
{
    gw_info_meta_forget();
    g_ip = "10.1.2.3";
    gw_net_up_hook(1);
    settle(1);
    Log::get().clear();
    gw_net_up_hook(1);
    settle(2);
    EXPECT_EQ(Log::get().count("same lan ip, skip meta report"), 1);
    g_ip = "10.1.2.4";
    gw_net_up_hook(1);
    settle(3);
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<std::string> lan;
    for (auto &m : g_metas)
        if (m.find("lanIp") != std::string::npos)
            lan.push_back(m);
    EXPECT_EQ(lan, (std::vector<std::string>{"{\"lanIp\":\"10.1.2.3\"}", "{\"lanIp\":\"10.1.2.4\"}"}));
    g_ip = "192.168.1.20";
}

TEST_F(NetUpHook, DownThenUpSchedulesTheLanRuleUpdate)
{
    scene_linkage_deinit();
    ASSERT_EQ(scene_linkage_init(), 0);
    gw_net_up_hook(0);
    uint32_t delay = 0;
    EXPECT_EQ(scene_linkage_update_pending(1, &delay), 0);
    gw_net_up_hook(1);
    ASSERT_EQ(scene_linkage_update_pending(1, &delay), 1);
    EXPECT_GE(delay, 60000u);
    EXPECT_LT(delay, 120000u);
    settle(0);
}

TEST_F(NetUpHook, AnEmptySubdevSlotIsSkipped)
{
    gw_net_up_set_ops(nullptr);
    gw_net_up_hook(1);
    settle(0);
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_TRUE(g_subdev.empty());
}

} // namespace
