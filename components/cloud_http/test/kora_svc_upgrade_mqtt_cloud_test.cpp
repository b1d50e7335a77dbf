// The whole upgrade road with the local cloud's broker and agent: the agent sends protocol 15,
// the gateway asks "upgrade.get", downloads the image into a test OTA port, commits it after the
// HMAC check, publishes "ota.finished", and the agent receives the progress as protocol 16.
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include "base_event.h"
#include "dns_cache.h"
#include "gw_cntl.h"
#include "gw_svc_test_util.h"
#include "http_test_util.h"
#include "kora_cloud_cfg.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_svc_upgrade.h"
#include "kora_tls.h"
#include "mqc_app.h"
#include "pal_port.h"
#include "pal_workq_service.h"
#include "uni_utilities.h"

namespace {

// Carries one upgrade from an agent's command over MQTT to a committed image, with the broker, the
// HTTP download and the OTA port all in play. The port callbacks collect the bytes under g_m and
// count how the image was closed, and an event handler counts the finish. The order of setup
// matters: clock, work queue and TLS come first, then the activated gateway, then the link and the
// MQTT client, and the upgrade service is ready before the client starts. A pump thread moves the
// driven clock from the start of the client until its loop has ended.
const std::string UUID = "uuidupgmqtt00001", AUTHKEY = "AuthKeyUpgMqtt0123456789abcdefgh";
const uint32_t SIZE = 30000;

std::string hex(const std::string &b, bool upper = false)
{
    const char *d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string h;
    for (unsigned char c : b) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

struct Cloud : gst::AgentCloud {
    bool start() { return AgentCloud::start(UUID, AUTHKEY); }
};

netmgr_link &g_lo = gst::loopback_link();

std::mutex g_m;
std::string g_port_data;
int g_end_ok = 0, g_end_fail = 0;
int p_ability(uint32_t *max, uint32_t *kinds) { return *max = 1 << 20, *kinds = 1, 0; }
int p_start(uint32_t, int, int) { return 0; }
// Takes every block whole and does not look at offsets. A block sent twice or left out still
// shows, because the collected data would then differ from the image.
int p_data(const PAL_OTA_DATA_S *b, uint32_t *left) {
    std::lock_guard<std::mutex> lk(g_m);
    g_port_data.append((const char *)b->data, b->len);
    *left = 0;
    return 0;
}
int p_end(bool ok) {
    std::lock_guard<std::mutex> lk(g_m);
    (ok ? g_end_ok : g_end_fail)++;
    return 0;
}
const kora_svc_upgrade_ota_ops g_ops = {p_ability, p_start, p_data, p_end};

std::string g_image, g_key;

std::atomic<int> g_finished{0};
int on_fin(void *) { return g_finished++, 0; }

using gst::wait_for;

TEST(UpgradeMqtt, AgentCommandToCommittedImageWithProgress) {
    htt::LogCapture::install();
    htt::Clock::install();
    pal_workq_init();
    init_dns_cache();
    uni_random_init();
    ASSERT_EQ(0, kora_tls_init(nullptr));
    fx::TempRoot root(false);
    Cloud cloud;
    ASSERT_TRUE(cloud.start());
    fx::activate_on_cloud(root, cloud.gateway(), {"api.local-cloud.test"});
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);

    g_image.assign(SIZE, 0);
    for (uint32_t i = 0; i < SIZE; i++) g_image[i] = (char)((i * 13 + 5) & 0xFF);
    g_key = cloud.sec_key;
    // The connection is cut once after 12000 of 30000 bytes, so the image can only be complete if
    // the download goes on after a failure.
    ASSERT_TRUE(cloud.set("{\"files\":{\"gw.bin\":{\"hex\":\"" + hex(g_image) +
                          "\"}},\"upgrades\":{\"" + cloud.dev_id + "\":{\"0\":{\"file\":\"gw.bin\",\"version\":\"2.0.0\"}}},"
                          "\"faults\":{\"cut_after\":12000,\"api\":\"/files/gw.bin\",\"once\":true}}"));

    netmgr_linkage_register(&g_lo);
    netmgr_linkage_init(nullptr);
    netmgr_linkage_set_status(&g_lo, 1);
    qx_subscribe_event("ota.finished", "t.fin", on_fin, 0);
    ASSERT_EQ(0, mqc_app_init());
    kora_svc_upgrade_set_ota_ops(&g_ops);
    ASSERT_EQ(0, kora_svc_upgrade_init(nullptr, nullptr, nullptr, nullptr));
    kora_svc_upgrade_reg_pre_ug_cb(kora_svc_upgrade_ota_pre_ug);
    ASSERT_EQ(0, kora_svc_upgrade_active());
    // Set again because kora_svc_upgrade_active() installs the default pre-upgrade callback, which
    // would otherwise replace the one registered above.
    kora_svc_upgrade_reg_pre_ug_cb(kora_svc_upgrade_ota_pre_ug);

    std::atomic<bool> pump_on{true};
    std::thread pump([&] {
        while (pump_on) {
            htt::Clock::advance(20);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_EQ(0, mqc_app_start(nullptr));
    // Only noted if it fails, so that the shutdown below still runs and the pump thread is joined.
    bool up = wait_for([] { return mqc_get_conn_stat() == 1; }, 20000);
    EXPECT_TRUE(up);
    if (up) {
        EXPECT_EQ(0, cloud.send("15 '{\"firmwareType\":0}'"));
        // Waits for the event and for the service to become idle, so the port's counters are final
        // when they are read.
        EXPECT_TRUE(wait_for([] { return g_finished > 0 && !kora_svc_upgrade_is_running(); }, 30000));
        {
            std::lock_guard<std::mutex> lk(g_m);
            // Compared as a bool, so a mismatch prints only the size and not the binary data.
            EXPECT_TRUE(g_port_data == g_image) << g_port_data.size();
            EXPECT_EQ(1, g_end_ok);
            EXPECT_EQ(0, g_end_fail);
        }
        // Progress reaches the agent by its own route through the broker and may arrive after the
        // upgrade has finished, so it gets a wait of its own.
        EXPECT_TRUE(wait_for([&] { return !cloud.published(16).empty(); }, 10000));
        auto p16 = cloud.published(16);
        ASSERT_FALSE(p16.empty());
        // Protocol 16 travels as plain JSON text on the device's out topic.
        EXPECT_NE(std::string::npos, p16[0].find("progress")) << p16[0];
        EXPECT_NE(std::string::npos, p16[0].find("smart/device/out/" + cloud.dev_id)) << p16[0];
    }
    mqc_app_quit();
    wait_for([] { return htt::LogCapture::contains("quit mqtt while loop."); }, 15000);
    // The clock stops only after the MQTT loop has had its chance to end, as waits in that loop
    // may depend on driven time.
    pump_on = false;
    pump.join();
}

} // namespace
