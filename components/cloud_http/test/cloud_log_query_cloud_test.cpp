// The cloud's log query over MQTT with the local cloud: the agent sends "logQry", the gateway
// fetches the motion storage configuration and the store's CA, uploads its packed log to the
// object store in 100 KiB objects signed for S3, and answers with protocol 45 naming the objects.
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_storage.h"
#include "com_mmod.h"
#include "dns_cache.h"
#include "gw_cntl.h"
#include "gw_svc_test_util.h"
#include "http_test_util.h"
#include "kora_cloud_cfg.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_tls.h"
#include "mqc_app.h"
#include "pal_port.h"
#include "pal_workq_service.h"
#include "uni_utilities.h"

namespace {

const std::string UUID = "uuidlogquery0001", AUTHKEY = "AuthKeyLogQuery0123456789abcdefg";
const uint32_t SIZE = 2 * 102400 + 45200;

struct Cloud : gst::AgentCloud {
    bool start() { return AgentCloud::start(UUID, AUTHKEY); }
};

netmgr_link &g_lo = gst::loopback_link();

using gst::wait_for;


std::string g_log_file;
void log_path(char *buf, int size) { snprintf(buf, (size_t)size, "%s", g_log_file.c_str()); }

TEST(LogQuery, AgentQueryUploadsTheLogInPiecesAndGetsProtocol45) {
    ASSERT_NO_FATAL_FAILURE(gst::cloud_runtime_up());
    fx::TempRoot root(false);
    Cloud cloud;
    ASSERT_TRUE(cloud.start());
    ASSERT_TRUE(cloud.set("{\"storage\":{\"provider\":\"s3\",\"bucket\":\"logbkt\"}}"));
    fx::activate_on_cloud(root, cloud.gateway(), {"api.local-cloud.test", "logbkt.store.local-cloud.test"});

    std::string log(SIZE, 0);
    for (uint32_t i = 0; i < SIZE; i++) log[i] = (char)((i * 7 + (i >> 9)) & 0xFF);
    g_log_file = root.at("/log.tgz");
    ASSERT_TRUE(fx::write_file(g_log_file, log));

    netmgr_linkage_register(&g_lo);
    netmgr_linkage_init(nullptr);
    netmgr_linkage_set_status(&g_lo, 1);
    ASSERT_EQ(0, mqc_app_init());
    ASSERT_EQ(0, cloud_operation_init());

    std::atomic<bool> pump_on{true};
    std::thread pump([&] {
        while (pump_on) {
            htt::Clock::advance(20);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_EQ(0, mqc_app_start(nullptr));
    bool up = wait_for([] { return mqc_get_conn_stat() == 1; }, 20000);
    EXPECT_TRUE(up);
    if (up) {
        // Without the application's log path the query fetches configuration and CA, and stops.
        const std::string q1 = std::string(32, 'a');
        EXPECT_EQ(0, cloud.send("22 '{\"reqType\":\"logQry\",\"uuid\":\"" + q1 + "\"}'"));
        EXPECT_TRUE(wait_for([] { return htt::LogCapture::contains("gw_app_log_path_cb is null."); }, 15000));
        // A uuid of 33 characters is refused before any fetch.
        htt::LogCapture::clear();
        EXPECT_EQ(0, cloud.send("22 '{\"reqType\":\"logQry\",\"uuid\":\"" + std::string(33, 'b') + "\"}'"));
        EXPECT_TRUE(wait_for([] { return htt::LogCapture::contains("Param uuid length too long,length:33."); }, 15000));

        cloud_set_log_path_cb(log_path);
        EXPECT_EQ(1, cloud_log_path_cb_is_set());
        const std::string q2 = "0123456789abcdef0123456789abcdef";
        EXPECT_EQ(0, cloud.send("22 '{\"reqType\":\"logQry\",\"uuid\":\"" + q2 + "\"}'"));
        EXPECT_TRUE(wait_for([&] { return !cloud.published(45).empty(); }, 20000));
        auto p45 = cloud.published(45);
        ASSERT_EQ(1u, p45.size());
        const std::string &m = p45[0];
        EXPECT_NE(std::string::npos, m.find("\\\"logSuf\\\":\\\"1,2,3\\\"")) << m;
        EXPECT_NE(std::string::npos, m.find("\\\"uuid\\\":\\\"" + q2 + "\\\"")) << m;
        EXPECT_NE(std::string::npos, m.find("\\\"bucket\\\":\\\"logbkt\\\"")) << m;
        EXPECT_NE(std::string::npos, m.find("\\\"success\\\":true")) << m;
        size_t at = m.find("\\\"logUrl\\\":\\\"");
        ASSERT_NE(std::string::npos, at) << m;
        at += 13;
        std::string url = m.substr(at, m.find("\\\"", at) - at);
        EXPECT_NE(std::string::npos, url.find("/" + cloud.dev_id + "_")) << url;
        EXPECT_EQ(".tar.gz", url.substr(url.size() - 7)) << url;
        // The three objects hold the log's pieces.
        std::string got;
        for (int i = 1; i <= 3; i++) {
            std::string part;
            EXPECT_TRUE(fx::read_file(cloud.dir / ("objects/logbkt" + url + std::to_string(i)), &part)) << url << i;
            EXPECT_EQ(i < 3 ? 102400u : 45200u, part.size());
            got += part;
        }
        EXPECT_TRUE(got == log);
    }
    mqc_app_quit();
    wait_for([] { return htt::LogCapture::contains("quit mqtt while loop."); }, 15000);
    pump_on = false;
    pump.join();
    cloud_operation_reset();
}

} // namespace
