// A notification message delivered end to end: a content upload to the local cloud's object store,
// then the version-3.0 message as the gateway's raw data point, which the cloud's broker receives
// as protocol 4 with the text in Base64.
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base_event.h"
#include "cloud_storage.h"
#include "com_mmod.h"
#include "dns_cache.h"
#include "gw_cntl.h"
#include "../../cloud_http/test/gw_svc_test_util.h"
#include "../../cloud_http/test/http_test_util.h"
#include "kora_cloud_cfg.h"
#include "dev_cntl.h"
#include "smart_frame.h"
#include "upload_notification.h"
#include <mbedtls/base64.h>
#include "kora_svc_netmgr_linkage.h"
#include "kora_tls.h"
#include "mqc_app.h"
#include "pal_port.h"
#include "pal_workq_service.h"
#include "uni_utilities.h"

namespace {

const std::string UUID = "uuidnotifymqtt01", AUTHKEY = "AuthKeyNotifyMqtt123456789abcdef";

// A reference to the shared loopback link, so the registration and the status change in the test
// act on the same object.
netmgr_link &g_lo = gst::loopback_link();

using gst::wait_for;


// The value of a member of the published (escaped) protocol 45 text.


TEST(NotifyMqtt, MessageArrivesAsARawDataPoint)
{
    // A fatal assertion inside a helper only leaves that helper; this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(gst::cloud_runtime_up());
    fx::TempRoot root(false);
    gst::AgentCloud cloud;
    ASSERT_TRUE(cloud.start(UUID, AUTHKEY));
    ASSERT_TRUE(cloud.set("{\"storage\":{\"provider\":\"s3\",\"bucket\":\"gwlogs\"}}"));
    // The bucket set above is also the first label of the store's host name, so the two must
    // change together.
    fx::activate_on_cloud(root, cloud.gateway(), {"api.local-cloud.test", "gwlogs.store.local-cloud.test"});
    set_gw_inited(1);
    DEV_CNTL_N_S *own = nullptr;
    ASSERT_EQ(0, gw_create_dev_cntl(cloud.dev_id.c_str(), "[{\"id\":101,\"mode\":\"rw\",\"type\":\"raw\"}]", &own));
    set_gw_dev_cntl(own);
    netmgr_linkage_register(&g_lo);
    netmgr_linkage_init(nullptr);
    netmgr_linkage_set_status(&g_lo, 1);
    ASSERT_EQ(0, mqc_app_init());
    ASSERT_EQ(0, smart_frame_init());
    ASSERT_EQ(0, upload_notification_init());
    // Each round moves the driven clock 20 ms for at least 2 ms of real sleep, so timers on that
    // clock keep expiring while the test thread waits.
    std::atomic<bool> pump_on{true};
    std::thread pump([&] {
        while (pump_on) {
            htt::Clock::advance(20);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_EQ(0, mqc_app_start(nullptr));
    bool up = wait_for([] { return mqc_get_conn_stat() == 1; }, 20000);
    // Not fatal, so without a connection the test still reaches the quit and the join below.
    EXPECT_TRUE(up);
    if (up) {
        notification_msg *m = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(0, kora_notification_message_malloc(1, &m, &size));
        const std::string clip(4000, 'c');
        // The 21 and "media" given here come back as "/detect/21.media" in the expected text.
        ASSERT_EQ(0, kora_notification_content_upload_from_buffer(NOTIFY_CFG_MOTION, 21, "media", (const uint8_t *)clip.data(),
                                                                  4000, 0, m));
        ASSERT_EQ(0, kora_notification_message_upload(101, m, 5));
        // Compared through its Base64 form, so member order and spacing count too. These 63 bytes
        // encode to 84 characters, which fit b64 with the terminator.
        const std::string text = "{\"v\":\"3.0\",\"bucket\":\"gwlogs\",\"files\":[[\"/detect/21.media\",\"\"]]}";
        unsigned char b64[256];
        size_t n = 0;
        ASSERT_EQ(0, mbedtls_base64_encode(b64, sizeof b64, &n, (const uint8_t *)text.data(), text.size()));
        // The data points travel as JSON inside a JSON string, so the wire holds a backslash
        // before each quote: \"101\":\"...\".
        const std::string want = std::string("\\\"101\\\":\\\"") + std::string((const char *)b64, n) + "\\\"";
        EXPECT_TRUE(wait_for([&] {
            for (auto &p : cloud.published(4))
                if (p.find(want) != std::string::npos) return true;
            return false;
        }, 10000)) << want;
        kora_notification_message_free(m);
    }
    mqc_app_quit();
    // The pump still runs here, so the client's shutdown can use timers; the result is not
    // checked.
    wait_for([] { return htt::LogCapture::contains("quit mqtt while loop."); }, 15000);
    // Cleared before the join, because the pump's loop ends only on this flag.
    pump_on = false;
    pump.join();
}

} // namespace
