// Gateway SDK API: argument checks of the forwarders, the capability fragment of the activation
// request, the entity init starting the device OS with the application's callbacks behind it.
#include "devos_test_util.h"

#include "cloud_storage.h"
#include "gw_cntl.h"
#include "kora_devos_reset.h"
#include "kora_iot_dispatch.h"
#include "kora_iot_sdk_api.h"

#include <functional>

using namespace devos_test;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

std::vector<int> g_active, g_resets, g_net;

class SdkApi : public DevosFixture {};

TEST_F(SdkApi, ForwardersCheckTheirArguments)
{
    char *res = nullptr;
    struct {
        const char *name;
        std::function<int()> call;
        int rt;
    } cases[] = {
        {"app cbs", [] { return kora_iot_reg_gw_app_cbs(nullptr); }, -2},
        {"active stat", [] { return kora_iot_get_active_stat(nullptr); }, -2},
        {"nw stat", [] { return kora_iot_get_nw_stat(nullptr); }, -2},
        {"post api", [&] { return kora_iot_gw_api_post(nullptr, "1.0", "{}", &res); }, -2},
        {"post data", [&] { return kora_iot_gw_api_post("a.b", "1.0", nullptr, &res); }, -2},
        {"mqc handler", [] { return kora_iot_reg_mqc_handler(5, nullptr); }, -2},
        {"init pid", [] { return kora_iot_sdk_wired_wifi_init(2, 0, 0, nullptr, "1.0.0", nullptr, 0); }, -2},
        {"kv write", [] { return kora_iot_kv_write(nullptr, (const uint8_t *)"x", 1); }, -2},
        {"kv read", [] { return kora_iot_kv_read("k", nullptr, nullptr); }, -2},
        {"kv delete", [] { return kora_iot_kv_delete(nullptr); }, -2},
        {"kv read missing", [] {
             uint8_t *d;
             uint32_t n;
             return kora_iot_kv_read("nothing", &d, &n);
         }, -6},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.call(), c.rt) << c.name;
    EXPECT_TRUE(cloud().posts.empty());
}

TEST_F(SdkApi, CapabilityFragment)
{
    EXPECT_EQ(kora_iot_capability_fragment(), nullptr);
    kora_gw_dev_protocol_attr_set(1);
    gw_sub_max m[] = {{1, 128}};
    kora_iot_set_sub_maximum(m, 1);
    char *f = kora_iot_capability_fragment();
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f, "\\\"protocolAttr\\\":1,\\\"subMaximum\\\":\\\"{\\\\\\\"ver\\\\\\\":1,\\\\\\\"zig\\\\\\\":128}\\\"");
    pal_free(f);
}

TEST_F(SdkApi, EntityInitStartsTheDeviceOsWithTheApplicationCallbacks)
{
    gw_app_cbs app = {};
    app.gw_active_stat_cb = [](uint8_t s) { g_active.push_back(s); };
    app.gw_reset_cb = [](int t) { g_resets.push_back(t); };
    app.gw_app_log_path_cb = [](char *buf, int size) { snprintf(buf, (size_t)size, "/tmp/app.tgz"); };
    cloud_set_log_path_cb(nullptr);
    ASSERT_EQ(kora_iot_reg_gw_app_cbs(&app), 0);
    EXPECT_EQ(cloud_log_path_cb_is_set(), 1); // the cloud's log query can ask for the application log
    ASSERT_EQ(kora_iot_reg_gw_net_cbs([](int s) { g_net.push_back(s); }, nullptr, nullptr), 0);
    store_activated();
    // Activated over the wire: the Wi-Fi link's stored type says so (nc_tp 6), which fits method 0.
    GW_WORK_STAT_MAG_S w = {};
    ASSERT_EQ(wd_gw_wsm_read(&w), 0);
    w.nc_tp = 6;
    ASSERT_EQ(wd_gw_wsm_write(&w), 0);
    // The product of this init has no firmware key.
    GW_DESC_IF_S d;
    ASSERT_EQ(wd_gw_desc_if_read(&d), 0);
    memset(d.firmware_key, 0, sizeof d.firmware_key);
    ASSERT_EQ(wd_gw_desc_if_write(&d), 0);
    restart_store();
    ASSERT_EQ(kora_iot_sdk_wired_wifi_init(2, 0, 0, "pid1234", "1.2.3", nullptr, 0), 0);
    drain();
    EXPECT_EQ(kora_svc_devos_get_state(), 3);
    EXPECT_EQ(g_active, std::vector<int>{3}); // running
    // The DP engine and the sub-device manager reach the devices through the dispatch.
    const GW_ENTITY_CBS_S &cbs = get_gw_cntl()->cbs;
    EXPECT_EQ(cbs.dev_obj_dp_cb, &kora_iot_dispatch_obj_dp_cmd);
    EXPECT_EQ(cbs.dev_raw_dp_cb, &kora_iot_dispatch_raw_dp_cmd);
    EXPECT_EQ(cbs.dev_dp_query_cb, &kora_iot_dispatch_dp_query);
    EXPECT_EQ(cbs.dev_ug_cb, &kora_iot_dispatch_dev_upgrade);
    EXPECT_EQ(cbs.dev_reset_cb, &kora_iot_dispatch_dev_reset);
    qx_publish_event("mqtt.con", nullptr);
    qx_publish_event("mqtt.disc", nullptr);
    EXPECT_EQ(g_net, (std::vector<int>{1, 0}));
    ASSERT_EQ(kora_iot_sdk_start(), 0);
    EXPECT_EQ(kora_iot_sdk_start(), 0);
    // A cloud reset runs the entity reset entry, which tells the application.
    GW_RESET_S r = {1, 0};
    ASSERT_EQ(gw_unactive_sync(&r), 0);
    EXPECT_EQ(g_resets, std::vector<int>{1});
}

} // namespace
