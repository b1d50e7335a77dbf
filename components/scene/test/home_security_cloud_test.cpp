// The enable-delay table synced with the local cloud (tools/cloud): pulled at start, a local change
// pushed 3 s later, and a third failed push in a row ending in a pull that takes the cloud's copy.
#include "home_security.h"

#include "kora_svc_netmgr_linkage.h"
#include "kora_ws_db_kv.h"
#include "mqc_app.h"
#include "scene_pool_test_util.h"
#include "../../cloud_link/test/agent_cloud_util.h"

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace {

const std::string UUID = "korahsec0123456789a", AUTHKEY = "AkEyHsc0123456789abcdefghijklmno";
const char *kSave = "kora.device.security.delay.time.save";
const char *kGet = "kora.device.h.s.boot.config.get";

int lo_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    snprintf(((PAL_IP_INFO_S *)out)->ip, 16, "127.0.0.1");
    return 0;
}
netmgr_link g_lo = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, lo_get};

std::string kv_text(const char *key)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (wd_common_read(key, &d, &n) != 0)
        return "<none>";
    std::string s((const char *)d, strnlen((const char *)d, n));
    wd_common_free(d);
    return s;
}

class HsCloud : public ::testing::Test {
protected:
    static clt::AgentCloud *cloud;
    static fx::TempRoot *root;
    static mqt::ClockPump *pump;
    static void SetUpTestSuite()
    {
        mqt::init_services();
        root = new fx::TempRoot();
        cloud = new clt::AgentCloud();
        if (!cloud->start(UUID, AUTHKEY))
            return;
        // The gateway as activated there, with the API's base URL and its host name.
        std::string rt_text;
        ASSERT_TRUE(fx::read_file(cloud->dir.path() + "/cloud.json", &rt_text));
        cJSON *rt = cJSON_Parse(rt_text.c_str());
        std::string base_url = clt::AgentCloud::field(rt, "base_url");
        std::string api_host = clt::AgentCloud::field(rt, "hosts", "api");
        cJSON_Delete(rt);
        ASSERT_FALSE(base_url.empty());
        fx::activate_on_cloud(*root,
                              {cloud->ca(), cloud->port_tls(), cloud->port_plain(), cloud->dev_id, cloud->sec_key,
                               cloud->local_key, base_url},
                              {api_host.c_str()});
        mkdir(root->at("/data").c_str(), 0755);
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        ASSERT_EQ(0, gw_thread_pool_init());
        netmgr_linkage_register(&g_lo);
        netmgr_linkage_init(nullptr);
        netmgr_linkage_set_status(&g_lo, 1);
        ASSERT_EQ(0, mqc_app_init());
        ASSERT_EQ(0, fx::sh(cloud->cmd(R"(state --set '{"security_delay":{"1":{"enable":30}}}' >/dev/null)")));
        pump = new mqt::ClockPump(3);
        ASSERT_EQ(0, mqc_app_start(nullptr));
        ASSERT_TRUE(mqt::wait_until([] { return get_gw_nw_status() == 2; }, 20000));
        ASSERT_EQ(0, home_security_init());
    }
    static void TearDownTestSuite()
    {
        home_security_deinit();
        int before = mqt::Log::count("quit mqtt while loop.");
        mqc_app_quit();
        mqt::wait_until([&] { return mqt::Log::count("quit mqtt while loop.") > before; }, 15000);
        delete pump;
        if (cloud)
            cloud->stop();
        delete cloud;
        delete root;
    }
    void SetUp() override { ASSERT_TRUE(cloud && cloud->ok) << "the local cloud did not start"; }
    static void faults(const std::string &f)
    {
        ASSERT_EQ(0, fx::sh(cloud->cmd("state --set '{\"faults\":" + f + "}' >/dev/null")));
    }
};
clt::AgentCloud *HsCloud::cloud;
fx::TempRoot *HsCloud::root;
mqt::ClockPump *HsCloud::pump;

TEST_F(HsCloud, PulledAtStartAndALocalChangePushedThreeSecondsLater)
{
    // The start pulls: the cloud's table, without timestamps.
    ASSERT_TRUE(mqt::wait_until([] { return kv_text("delay_time_list") == R"({"1":{"enable":30}})"; }, 20000))
        << kv_text("delay_time_list");
    size_t gets = cloud->api_bodies(kGet).size();
    ASSERT_EQ(1u, gets);
    cJSON *g = cJSON_Parse(cloud->api_bodies(kGet)[0].c_str());
    EXPECT_EQ(cloud->dev_id, clt::AgentCloud::field(g, "devId"));
    cJSON_Delete(g);

    uint64_t t0 = mqt::clock_now();
    // The change is stamped with the time of the set; the pumped clock may pass a second boundary
    // during the call.
    uint32_t before = uni_time_get_posix();
    ASSERT_EQ(0, home_security_json_set(nullptr, "n1", R"({"1":12})"));
    uint32_t after = uni_time_get_posix();
    ASSERT_TRUE(mqt::wait_until([] { return cloud->api_bodies(kSave).size() == 1; }, 20000));
    EXPECT_GE(mqt::clock_now() - t0, 3000u);
    cJSON *b = cJSON_Parse(cloud->api_bodies(kSave)[0].c_str());
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(cloud->dev_id, clt::AgentCloud::field(b, "gwId"));
    EXPECT_EQ("1", clt::AgentCloud::field(b, "mode"));
    EXPECT_EQ("12", clt::AgentCloud::field(b, "enableDelayTime"));
    uint32_t ts = (uint32_t)strtoul(clt::AgentCloud::field(b, "reportTime").c_str(), nullptr, 10);
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    cJSON_Delete(b);
    // A push that went through needs no pull; the entry keeps its timestamp until the next pull.
    ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("isNeedPullTime:0.") == 1; }, 20000));
    EXPECT_EQ(gets, cloud->api_bodies(kGet).size());
    EXPECT_EQ("{\"1\":{\"enable\":12,\"timestamp\":" + std::to_string(ts) + "}}", kv_text("delay_time_list"));
    int delay = 0;
    home_security_enable_delay_get(&delay);
    EXPECT_EQ(60, delay); // the mode in force, "0", has no entry: the default
}

TEST_F(HsCloud, ThirdFailedPushInARowEndsInAPull)
{
    ASSERT_TRUE(mqt::wait_until([] { return cloud->api_bodies(kSave).size() >= 1; }, 20000));
    size_t saves = cloud->api_bodies(kSave).size(), gets = cloud->api_bodies(kGet).size();
    faults(std::string("{\"error\":\"SYS_ERROR\",\"api\":\"") + kSave + "\"}");
    ASSERT_EQ(0, home_security_json_set(nullptr, "n1", R"({"1":20})"));
    // The first push and its two retries (after 1 s and 2 s) fail; then the cloud's copy comes.
    ASSERT_TRUE(mqt::wait_until([&] { return cloud->api_bodies(kGet).size() == gets + 1; }, 30000));
    EXPECT_EQ(saves + 3, cloud->api_bodies(kSave).size());
    faults("{}");
    ASSERT_TRUE(mqt::wait_until([] { return kv_text("delay_time_list") == R"({"1":{"enable":12}})"; }, 10000))
        << kv_text("delay_time_list");
    // The failure counters were reset: a later change is pushed again.
    ASSERT_EQ(0, home_security_json_set(nullptr, "n1", R"({"1":25})"));
    ASSERT_TRUE(mqt::wait_until([&] { return cloud->api_bodies(kSave).size() == saves + 4; }, 20000));
}

} // namespace
