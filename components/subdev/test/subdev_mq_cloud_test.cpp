// Sub-device commands and online reports through the local cloud's broker and agent: the agent's
// protocols 200, 8, 102, 33 and 28 act on bound test devices, permit join is answered on 201, and a
// device that stops answering heartbeat queries reaches the agent as one protocol 25 report whose
// acknowledgement marks it reported.
#include "subdev_test_util.h"

#include "base_event.h"
#include "dns_cache.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "gw_http_report_meta_subdev.h"
#include "dev_cntl.h"
#include "gw_dp_sync.h"
#include "gw_kv_db.h"
#include "gw_reli_http_report.h"
#include "gw_async_task.h"
#include "subdev_com_topo.h"
#include "subdev_http.h"
#include "kora_cloud_cfg.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_tls.h"
#include "lan_pro_cntl.h"
#include "mqc_app.h"
#include "cloud_gateway_fixture.h"
#include "local_cloud_fixture.h"
#include "nw_status_fixture.h"
#include "pal_port.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "smart_frame.h"
#include "subdev_bind.h"
#include "subdev_hb_ol.h"
#include "subdev_mgr.h"
#include "subdev_mq.h"
#include "uni_utilities.h"

#include <chrono>
#include <functional>
#include <thread>

using namespace sdt;

namespace {

const std::string UUID = "uuidsubdevmq0001", AUTHKEY = "AuthKeySubdevMq0123456789abcdefg";

struct Cloud : fx::LocalCloud {
    bool start() { return LocalCloud::start(UUID, AUTHKEY); }
};

int lo_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    snprintf(((PAL_IP_INFO_S *)out)->ip, sizeof((PAL_IP_INFO_S *)out)->ip, "127.0.0.1");
    return 0;
}
netmgr_link g_lo = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, lo_get};

using fx::wait_for;

std::mutex g_mu;
std::vector<std::string> g_calls;
void call(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.push_back(s);
}
bool called(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    for (auto &c : g_calls)
        if (c == s)
            return true;
    return false;
}
std::atomic<int> g_permit_ret{1};
int permit(uint8_t tp, int on, int tm)
{
    call("permit " + std::to_string(tp) + " " + std::to_string(on) + " " + std::to_string(tm));
    return g_permit_ret;
}
void remove_cb(const char *id, int type) { call("remove " + std::string(id) + " " + std::to_string(type)); }
int wakeup_cb(const char *, int) { return 0; }
int app_cmd_cb(const char *text)
{
    call("app " + std::string(text));
    return 0;
}
int hb_send(const char *id)
{
    if (std::string(id) == "devA")
        gw_subdev_fresh_dev_hb(id);
    return 0;
}

class SubdevMq : public ::testing::Test {
protected:
    static Cloud *cloud;
    static fx::TempRoot *root;
    static std::thread *pump;
    static std::atomic<bool> pump_on;
    static TIMER_ID waker;

    static void SetUpTestSuite()
    {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_NOTICE);
        drive_clock();
        pal_sw_timer_init();
        pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker);
        pal_workq_init();
        init_dns_cache();
        uni_random_init();
        ASSERT_EQ(0, kora_tls_init(nullptr));
        root = new fx::TempRoot(false);
        cloud = new Cloud();
        ASSERT_TRUE(cloud->start());
        fx::activate_on_cloud(*root, {cloud->ca(), cloud->port_tls(), cloud->port_plain(), cloud->dev_id, cloud->sec_key,
                                      cloud->local_key, ""});
        mkdir(root->at("/data").c_str(), 0755);
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        ASSERT_EQ(0, rcd_db_init("/data"));
        ASSERT_EQ(0, gw_kv_db_init());
        netmgr_linkage_register(&g_lo);
        netmgr_linkage_init(nullptr);
        netmgr_linkage_set_status(&g_lo, 1);
        ASSERT_EQ(0, mqc_app_init());
        pump_on = true;
        pump = new std::thread([] {
            while (pump_on) {
                clock_ms() += 20;
                pal_sw_timer_trigger(waker);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        ASSERT_EQ(0, mqc_app_start(nullptr));
        ASSERT_TRUE(wait_for([] { return mqc_get_conn_stat() == 1; }));
        fx::set_nw_status(GW_NW_STAT_CLOUD);
        gw_infra_cbs cbs = {};
        cbs.permit_join = permit;
        cbs.dev_remove = remove_cb;
        cbs.dev_wakeup = wakeup_cb;
        cbs.ble_cloud_data = app_cmd_cb;
        gw_base_reg_infra_cbs(&cbs);
        ASSERT_EQ(0, gw_subdev_init());
        ASSERT_EQ(0, gw_subdev_active());
        for (const char *id : {"devA", "devB", "devC"}) {
            subdev_dev_if r = rec(id);
            r.bind = 1;
            subdev_node *n = nullptr;
            ASSERT_EQ(0, subdev_core_create_bind_node(&r, nullptr, &n));
        }
    }
    static void TearDownTestSuite()
    {
        mqc_app_quit();
        wait_for([] { return mqc_get_conn_stat() == 0; }, 5000);
        gw_subdev_deinit();
        pump_on = false;
        if (pump)
            pump->join();
        delete pump;
        delete cloud;
        subdev_sto_rcd_deinit();
        rcd_db_uninit();
        ws_db_uninit();
        delete root;
    }
    void SetUp() override
    {
        ASSERT_TRUE(cloud && !cloud->dev_id.empty());
        std::lock_guard<std::mutex> g(g_mu);
        g_calls.clear();
    }
};

Cloud *SubdevMq::cloud;
fx::TempRoot *SubdevMq::root;
std::thread *SubdevMq::pump;
std::atomic<bool> SubdevMq::pump_on;
TIMER_ID SubdevMq::waker;

TEST_F(SubdevMq, PermitJoinReachesSlotZeroAndIsAnswered)
{
    size_t before = cloud->data_of(201).size();
    g_permit_ret = 1;
    ASSERT_EQ(0, cloud->send("200 '{\"type\":0,\"time\":60}'"));
    ASSERT_TRUE(wait_for([] { return called("permit 255 1 60"); }));
    ASSERT_TRUE(wait_for([&] { return cloud->data_of(201).size() > before; }));
    EXPECT_EQ("{\"type\":\"0\"}", cloud->data_of(201)[before]);
    ASSERT_EQ(0, cloud->send("200 '{\"type\":2,\"time\":0}'"));
    ASSERT_TRUE(wait_for([] { return called("permit 1 0 0"); }));
    // The application refused: no answer.
    g_permit_ret = 0;
    ASSERT_EQ(0, cloud->send("200 '{\"type\":1,\"time\":30}'"));
    ASSERT_TRUE(wait_for([] { return called("permit 3 1 30"); }));
    g_permit_ret = 1;
    // An unknown type calls nothing.
    ASSERT_EQ(0, cloud->send("200 '{\"type\":3,\"time\":30}'"));
    ASSERT_EQ(0, cloud->send("200 '{\"type\":0,\"time\":7}'"));
    ASSERT_TRUE(wait_for([] { return called("permit 255 1 7"); }));
    ASSERT_TRUE(wait_for([&] { return cloud->data_of(201).size() >= before + 3; }));
    EXPECT_EQ(before + 3, cloud->data_of(201).size()); // the open, the close and the last open
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(4u, g_calls.size());
}

TEST_F(SubdevMq, PermitJoinAtTheMaximumIsRefusedWithTheErrorAnswer)
{
    size_t before = cloud->data_of(201).size();
    subdev_limit_set_max_cnt(3);
    ASSERT_EQ(0, cloud->send("200 '{\"type\":0,\"time\":60}'"));
    ASSERT_TRUE(wait_for([&] { return cloud->data_of(201).size() > before; }));
    EXPECT_EQ("{\"type\":0,\"errorCode\":1}", cloud->data_of(201)[before]);
    EXPECT_FALSE(called("permit 255 1 60"));
    subdev_limit_set_max_cnt(SUBDEV_LIMIT_DEFAULT);
}

TEST_F(SubdevMq, RemoveWakeupAndApplicationCommands)
{
    ASSERT_EQ(0, cloud->send("102 '{\"cacheDevs\":[\"devC\",\"nodev\"]}'"));
    subdev_node *n = nullptr;
    ASSERT_EQ(0, subdev_core_find_node("devC", &n));
    ASSERT_TRUE(wait_for([&] { return n->cache_flag == 1; }));
    ASSERT_EQ(0, cloud->send("28 '{\"code\":100,\"data\":{\"k\":[1,\"x\"]}}'"));
    ASSERT_TRUE(wait_for([] { return called("app {\"k\":[1,\"x\"]}"); }));
    ASSERT_EQ(0, cloud->send("28 '{\"code\":101,\"data\":{\"k\":2}}'"));
    ASSERT_EQ(0, cloud->send("33 '{\"a\":1}'"));
    ASSERT_EQ(0, cloud->send("8 '{\"cid\":\"devC\"}'"));
    ASSERT_TRUE(wait_for([] { return called("remove devC 0"); }));
    ASSERT_TRUE(wait_for([] {
        subdev_node *x = nullptr;
        return subdev_core_find_node("devC", &x) != 0;
    }));
    EXPECT_FALSE(called("app {\"k\":2}"));
}

TEST_F(SubdevMq, TopologyAddWithAutoMakesAMatterPlaceholder)
{
    // "type" and "auto" stand beside "data" in the cloud's message.
    ASSERT_EQ(0, cloud->send("--top '{\"type\":\"add\",\"auto\":2}' 33 '{\"nodeIds\":[\"mtq01\"]}'"));
    subdev_node *n = nullptr;
    ASSERT_TRUE(wait_for([&] { return subdev_core_find_node("mtq01", &n) == 0; }));
    EXPECT_EQ(SUBDEV_TOPO_PLACEHOLDER_TP, n->rec.tp);
    subdev_topo_data d = {};
    ASSERT_EQ(0, subdev_com_topo_get_data("mtq01", &d));
    EXPECT_EQ(2, d.auto_val);
}

TEST_F(SubdevMq, LanPermitJoin)
{
    LAN_PRO_CNTL_CB cb = lan_pro_cntl_find_cb(SUBDEV_LAN_CMD_ADD);
    ASSERT_NE(nullptr, cb);
    const char *err = nullptr;
    EXPECT_EQ(0, cb("{\"type\":2,\"time\":0}", &err));
    EXPECT_EQ(nullptr, err);
    EXPECT_TRUE(called("permit 1 0 0"));
    EXPECT_EQ(-8, cb("{\"type\":9,\"time\":0}", &err));
    EXPECT_STREQ("unknown type", err);
    EXPECT_EQ(-8, cb("nope", &err));
    EXPECT_STREQ("data format error", err);
    EXPECT_EQ(-8, cb("{\"type\":1}", &err));
    g_permit_ret = 0;
    err = nullptr;
    EXPECT_EQ(-1, cb("{\"type\":1,\"time\":5}", &err));
    EXPECT_STREQ("permit join set error", err);
    g_permit_ret = 1;
}

std::atomic<int> g_meta_fail{0};
std::vector<std::string> g_meta;
int meta_post(const char *api, const char *ver, const char *json, const char *, cJSON **)
{
    if (std::string(api) != SUBDEV_API_META_SAVE)
        return -1;
    std::lock_guard<std::mutex> g(g_mu);
    g_meta.push_back(std::string(api) + " " + ver + " " + (json ? json : ""));
    return g_meta_fail-- > 0 ? -1 : 0;
}

TEST_F(SubdevMq, MetasGoThroughTheReliableQueueUntilAccepted)
{
    ASSERT_EQ(0, gw_async_task_init());
    ASSERT_EQ(0, gw_reli_http_report_init());
    subdev_http_set_gw_post(meta_post);
    const char ids[2][26] = {"devA", "devB"};
    EXPECT_EQ(-2, gw_http_report_subdev_meta(ids, 0, "{}"));
    EXPECT_EQ(-2, gw_http_report_subdev_meta(ids, 2, ""));
    char nine[9][26] = {};
    EXPECT_EQ(-2, gw_http_report_subdev_meta(nine, 9, "{}"));
    g_meta_fail = 1; // the first call fails, the queue tries again
    ASSERT_EQ(0, gw_http_report_sdk_version_meta(ids, 2, "1.2.3"));
    ASSERT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> g(g_mu);
        return g_meta.size() >= 2;
    }, 30000));
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ("kora.device.meta.sub.save 1.0 {\"metas\":\"{\\\"main_network_sdk_full_version\\\":\\\"1.2.3\\\"}\", "
              "\"nodeIds\":\"[\\\"devA\\\",\\\"devB\\\"]\"}",
              g_meta[1]);
    EXPECT_EQ(g_meta[0], g_meta[1]);
    subdev_http_set_gw_post(nullptr);
}

std::string g_shadow_body;
int shadow_post(const char *api, const char *, const char *json, const char *, cJSON **result)
{
    if (std::string(api) != SUBDEV_API_SHADOW_GET)
        return -1;
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_shadow_body = json ? json : "";
    }
    if (result)
        *result = cJSON_Parse("[{\"nodeId\":\"devS\",\"property\":[{\"dpId\":1,\"value\":true},"
                              "{\"dpId\":2,\"value\":\"high\"},{\"dpId\":3,\"value\":\"x\"}]}]");
    return 0;
}

TEST_F(SubdevMq, ShadowFetchFillsTheDpCache)
{
    ASSERT_EQ(0, gw_async_task_init());
    ASSERT_EQ(0, gw_reli_http_report_init());
    const char *schema = "[{\"id\":1,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}},"
                         "{\"id\":2,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"enum\","
                         "\"range\":[\"low\",\"high\"]}},"
                         "{\"id\":3,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"value\","
                         "\"min\":0,\"max\":9}}]";
    DEV_CNTL_N_S *cntl = nullptr;
    ASSERT_EQ(0, gw_create_dev_cntl("devS", schema, &cntl));
    subdev_dev_if r = rec("devS");
    r.bind = 1;
    subdev_node *n = nullptr;
    ASSERT_EQ(0, subdev_core_create_bind_node(&r, cntl, &n));
    subdev_http_set_gw_post(shadow_post);
    int was_inited = get_gw_inited();
    set_gw_inited(1); // the device service finds sub-device DP records
    ASSERT_EQ(0, gw_dp_sync_push_dp("", "devS", 1));
    gw_dp_sync_push_dp(nullptr, "devS", 2);
    gw_dp_sync_push_dp(nullptr, "devS", 2);
    gw_dp_sync_push_dp(nullptr, "devS", 3);
    EXPECT_EQ(3u, gw_dp_sync_node_dps("devS", nullptr));
    ASSERT_TRUE(wait_for([] { return gw_dp_sync_node_num() == 0; }, 30000));
    {
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_EQ("{\"nodeIds\":\"devS\"}", g_shadow_body);
    }
    DP_CNTL_S *dp1 = sf_get_dp_cntl("devS", 1), *dp2 = sf_get_dp_cntl("devS", 2), *dp3 = sf_get_dp_cntl("devS", 3);
    ASSERT_TRUE(dp1 && dp2 && dp3);
    ASSERT_TRUE(wait_for([&] { return dp1->pv_stat != 0 && dp2->pv_stat != 0; }, 10000));
    EXPECT_EQ(1, dp1->prop.dp_bool);
    EXPECT_EQ(1, dp2->prop.prop_enum.value);
    EXPECT_EQ(0, dp3->pv_stat); // a text for a value DP is dropped
    subdev_http_set_gw_post(nullptr);
    set_gw_inited(was_inited);
}

// Runs last: the heartbeat thread questions devA and devB from here on.
TEST_F(SubdevMq, ZSilentDeviceReachesTheAgentAsOneOfflineReport)
{
    subdev_hb_ol_set_start_delay(0);
    ASSERT_EQ(0, gw_subdev_sys_mag_hb_init(hb_send, 1000));
    ASSERT_EQ(0, gw_subdev_set_dev_hb_cfg("devA", 60, 2, 0));
    ASSERT_EQ(0, gw_subdev_set_dev_hb_cfg("devB", 60, 2, 0));
    const std::string off = "{\"online\":[],\"offline\":[\"devB\"]}";
    ASSERT_TRUE(wait_for(
        [&] {
            for (auto &d : cloud->data_of(SUBDEV_OL_REPT_PROTO))
                if (d == off)
                    return true;
            return false;
        },
        60000));
    auto recs = cloud->published(SUBDEV_OL_REPT_PROTO);
    int n_off = 0;
    std::string seq;
    for (cJSON *r : recs) {
        cJSON *body = cJSON_Parse(Cloud::field(r, "body").c_str());
        char *d = cJSON_PrintUnformatted(cJSON_GetObjectItem(body, "data"));
        if (d && off == d) {
            n_off++;
            seq = Cloud::field(r, "seq");
        }
        cJSON_free(d);
        cJSON_Delete(body);
        cJSON_Delete(r);
    }
    EXPECT_EQ(1, n_off);
    EXPECT_FALSE(seq.empty());
    EXPECT_GT(atol(seq.c_str()), 0);
    // The broker's acknowledgement marks the device reported.
    ASSERT_TRUE(wait_for([] {
        subdev_hb_data *d = nullptr;
        bool ok = gw_subdev_hb_data_get("devB", &d) == 0 && d->rept_stat == 3 && d->online == 0;
        pal_free(d);
        return ok;
    }));
    int o = -1;
    EXPECT_EQ(0, gw_subdev_get_online_stat("devA", &o));
    EXPECT_EQ(1, o);
}

} // namespace
