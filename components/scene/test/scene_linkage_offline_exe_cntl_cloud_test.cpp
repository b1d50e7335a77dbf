// Offline execution control against the local cloud (tools/cloud): the cloud's agent sends
// "linkageOfflineCntlSet" on protocol 64, the gateway echoes it on 65 and reports the stopped state
// on 65 once per change; the allowance runs out on the driven clock.
#include "scene_linkage_offline_exe_cntl.h"

#include "base_event.h"
#include "gw_kv_db.h"
#include "kora_svc_netmgr_linkage.h"
#include "mqc_app.h"
#include "rcd_db.h"
#include "scene_pool_test_util.h"
#include "../../cloud_link/test/agent_cloud_util.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

const std::string UUID = "koraeoc0123456789ab", AUTHKEY = "AkEyEoc0123456789abcdefghijklmno";

struct Cloud : clt::AgentCloud {
    bool start() { return AgentCloud::start(UUID, AUTHKEY); }
    // Body texts of the gateway's protocol-65 publishes, oldest first.
    std::vector<std::string> answers() const
    {
        std::vector<std::string> out;
        for (cJSON *r : records_in()) {
            if (field(r, "protocol") == "65")
                out.push_back(field(r, "body"));
            cJSON_Delete(r);
        }
        return out;
    }
};

// The "data" member of a body, printed compact.
std::string data_of(const std::string &body)
{
    cJSON *b = cJSON_Parse(body.c_str());
    char *d = cJSON_PrintUnformatted(cJSON_GetObjectItem(b, "data"));
    std::string s = d ? d : "";
    cJSON_free(d);
    cJSON_Delete(b);
    return s;
}

int lo_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    snprintf(((PAL_IP_INFO_S *)out)->ip, 16, "127.0.0.1");
    return 0;
}
netmgr_link g_lo = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, lo_get};

const char *kStopRep = "{\"reqType\":\"linkageOfflineCntlStatusRep\",\"isStop\":true}";
const char *kRunRep = "{\"reqType\":\"linkageOfflineCntlStatusRep\",\"isStop\":false}";

class OfflineCntlCloud : public ::testing::Test {
protected:
    static Cloud *cloud;
    static fx::TempRoot *root;
    static mqt::ClockPump *pump;
    static void SetUpTestSuite()
    {
        mqt::init_services();
        root = new fx::TempRoot();
        cloud = new Cloud();
        if (!cloud->start())
            return;
        cloud->activate_gateway(*root);
        mkdir(root->at("/data").c_str(), 0755);
        ASSERT_EQ(0, rcd_db_init("/data"));
        ASSERT_EQ(0, gw_kv_db_init());
        ASSERT_EQ(0, gw_thread_pool_init());
        netmgr_linkage_register(&g_lo);
        netmgr_linkage_init(nullptr);
        netmgr_linkage_set_status(&g_lo, 1);
        ASSERT_EQ(0, mqc_app_init());
        ASSERT_EQ(0, scene_linkage_offline_exe_cntl_init());
        pump = new mqt::ClockPump(3);
        ASSERT_EQ(0, mqc_app_start(nullptr));
    }
    static void TearDownTestSuite()
    {
        scene_linkage_offline_exe_cntl_deinit();
        int before = mqt::Log::count("quit mqtt while loop.");
        mqc_app_quit();
        mqt::wait_until([&] { return mqt::Log::count("quit mqtt while loop.") > before; }, 15000);
        delete pump;
        if (cloud)
            cloud->stop();
        delete cloud;
        delete root;
    }
    void SetUp() override
    {
        ASSERT_TRUE(cloud && cloud->ok) << "the local cloud did not start";
        ASSERT_TRUE(mqt::wait_until([] { return mqc_get_conn_stat() == 1 && netmgr_get_net_stat() == 2; }, 20000));
        // The first connection reports the state once.
        ASSERT_TRUE(mqt::wait_until([] { return !cloud->answers().empty(); }));
    }
    // Waits until the gateway has answered n times on 65; the answers' data members.
    std::vector<std::string> wait_answers(size_t n, int ms = 10000)
    {
        std::vector<std::string> a;
        mqt::wait_until([&] { return (a = cloud->answers()).size() >= n; }, ms);
        std::vector<std::string> out;
        for (auto &b : a)
            out.push_back(data_of(b));
        return out;
    }
};
Cloud *OfflineCntlCloud::cloud;
fx::TempRoot *OfflineCntlCloud::root;
mqt::ClockPump *OfflineCntlCloud::pump;

TEST_F(OfflineCntlCloud, AllowanceFromTheCloudRunsOutAndTheStopIsReportedOnce)
{
    const char *cmd = "{\"reqType\":\"linkageOfflineCntlSet\",\"isEnable\":true,\"secFromNow\":600}";
    std::vector<std::string> a = wait_answers(1);
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ(kRunRep, a[0]); // sent at the connection
    int unchanged = mqt::Log::count("offline status is reported:0.");
    ASSERT_EQ(0, cloud->send(std::string("64 '") + cmd + "' >/dev/null"));
    // The command comes back as it was sent; the state it reports has not changed.
    a = wait_answers(2);
    ASSERT_EQ(2u, a.size());
    EXPECT_EQ(cmd, a[1]);
    EXPECT_EQ(unchanged + 1, mqt::Log::count("offline status is reported:0."));
    EXPECT_EQ(0, scene_linkage_offline_exe_cntl_is_stopped());
    uint32_t period = 0;
    scene_linkage_offline_exe_cntl_param_get(nullptr, &period);
    EXPECT_EQ(600u, period);

    // 600 s on the gateway's clock: the one-shot tick stops linkage and reports it.
    mqt::advance(600000);
    spt::settle();
    EXPECT_EQ(1, scene_linkage_offline_exe_cntl_is_stopped());
    a = wait_answers(3);
    ASSERT_EQ(3u, a.size());
    EXPECT_EQ(kStopRep, a[2]);
    // The report's own text: one blank after each colon, none after the comma.
    std::string body = cloud->answers()[2];
    EXPECT_NE(body.find("{\"reqType\": \"linkageOfflineCntlStatusRep\",\"isStop\": true}"), std::string::npos) << body;

    // A reconnect with the value unchanged sends nothing more.
    int reported = mqt::Log::count("offline status is reported:1.");
    qx_publish_event(EVENT_MQTT_CONNECTED, nullptr);
    EXPECT_EQ(reported + 1, mqt::Log::count("offline status is reported:1."));

    // Switching the control off lets linkage run again and says so.
    const char *off = "{\"reqType\":\"linkageOfflineCntlSet\",\"isEnable\":false}";
    ASSERT_EQ(0, cloud->send(std::string("64 '") + off + "' >/dev/null"));
    a = wait_answers(5);
    ASSERT_EQ(5u, a.size());
    EXPECT_EQ(off, a[3]);
    EXPECT_EQ(kRunRep, a[4]);
    EXPECT_EQ(0, scene_linkage_offline_exe_cntl_is_stopped());
    // Exactly one stop report over the whole run.
    int stops = 0;
    for (auto &x : a)
        stops += x == kStopRep;
    EXPECT_EQ(1, stops);
}

TEST_F(OfflineCntlCloud, RestartResumesFromTheStoredCountAndReportsAgain)
{
    const char *cmd = "{\"reqType\":\"linkageOfflineCntlSet\",\"isEnable\":true,\"secFromNow\":10000}";
    size_t before = cloud->answers().size();
    ASSERT_EQ(0, cloud->send(std::string("64 '") + cmd + "' >/dev/null"));
    std::vector<std::string> a = wait_answers(before + 1);
    ASSERT_GE(a.size(), before + 1);
    EXPECT_EQ(cmd, a[before]);
    mqt::advance(3600000);
    spt::settle();
    uint8_t *data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, gw_cm_kv_s_read(SL_EOC_KEY_CUR_DURA, &data, &len));
    EXPECT_EQ(std::string("3600", 5), std::string((const char *)data, len));
    pal_free(data);

    // A restart reads the store back from its files and counts what is left.
    scene_linkage_offline_exe_cntl_deinit();
    rcd_db_close(GW_CM_KV_S);
    RCD_DB_OPT_S opt = {1, 1};
    ASSERT_EQ(0, rcd_db_create_ext(GW_CM_KV_S, GW_KV_DB_MAX_LEN, &opt));
    ASSERT_EQ(0, scene_linkage_offline_exe_cntl_init());
    uint32_t period = 0;
    scene_linkage_offline_exe_cntl_param_get(nullptr, &period);
    EXPECT_EQ(6400u, period);
    // The first connection after the start reports the state again.
    size_t n = cloud->answers().size();
    qx_publish_event(EVENT_MQTT_CONNECTED, nullptr);
    a = wait_answers(n + 1);
    ASSERT_EQ(n + 1, a.size());
    EXPECT_EQ(kRunRep, a[n]);
    mqt::advance(6400000);
    spt::settle();
    EXPECT_EQ(1, scene_linkage_offline_exe_cntl_is_stopped());
    a = wait_answers(n + 2);
    ASSERT_EQ(n + 2, a.size());
    EXPECT_EQ(kStopRep, a[n + 1]);
    // The command handler is registered again: switching off answers.
    const char *off = "{\"reqType\":\"linkageOfflineCntlSet\",\"isEnable\":false}";
    ASSERT_EQ(0, cloud->send(std::string("64 '") + off + "' >/dev/null"));
    a = wait_answers(n + 4);
    ASSERT_EQ(n + 4, a.size());
    EXPECT_EQ(off, a[n + 2]);
    EXPECT_EQ(kRunRep, a[n + 3]);
}

TEST_F(OfflineCntlCloud, RefusedCommandIsNotEchoed)
{
    size_t before = cloud->answers().size();
    ASSERT_EQ(0, cloud->send("64 '{\"reqType\":\"linkageOfflineCntlSet\",\"isEnable\":true}' >/dev/null"));
    ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("json != NULL && json->type == qx_cJSON_Number") > 0; }));
    // A good command after it is answered first: nothing was sent for the refused one.
    const char *cmd = "{\"reqType\":\"linkageOfflineCntlSet\",\"isEnable\":true,\"secFromNow\":60}";
    ASSERT_EQ(0, cloud->send(std::string("64 '") + cmd + "' >/dev/null"));
    std::vector<std::string> a = wait_answers(before + 1);
    ASSERT_GE(a.size(), before + 1);
    EXPECT_EQ(cmd, a[before]);
}

} // namespace
