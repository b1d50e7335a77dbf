// Zigbee service API: start-up from its configuration, ZCL frames handed to the Zigbee core with
// the EUI-64 reversed and the command type shifted, and a device upgrade by file that moves the
// image and waits for the upgrade to end.
#include "subdev_test_util.h"

#include "kora_app_config.h"
#include "kora_z3_core.h"
#include "kora_zigbee_api.h"
#include "pal_sw_timer.h"

#include <chrono>
#include <thread>

using namespace sdt;

namespace {

// The cache folder of the process's configuration.
const std::string &cache_dir()
{
    static fx::TempDir d;
    static std::string p = d.path() + "/";
    return p;
}

std::mutex g_mu;
std::vector<z3_zcl_msg> g_sent;
std::vector<uint8_t> g_payload;
int sender(const z3_zcl_msg *m)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_sent.push_back(*m);
    g_payload.assign(m->data, m->data + m->data_len);
    return 0;
}

TEST(ZigbeeApi, StartsFromItsConfigurationAndSendsFrames)
{
    kora_hal_log_init();
    EXPECT_EQ(-2, kora_zigbee_svc_init(nullptr));
    // The paths become the global configuration even when the serial port is missing.
    cJSON *bad = cJSON_Parse(("{\"cts\":0,\"cache_path\":\"" + cache_dir() + "\"}").c_str());
    EXPECT_EQ(-2, kora_zigbee_svc_init(bad));
    cJSON_Delete(bad);
    cJSON *cfg = cJSON_Parse("{\"dev_name\":\"/dev/ttyS1\",\"cts\":0,\"thread_mode\":1,\"dev_txt_sta\":0,"
                             "\"cache_path\":\"x\"}");
    ASSERT_EQ(0, kora_zigbee_svc_init(cfg));
    cJSON_Delete(cfg);
    const z3_host_cfg *hc = kora_zigbee_srv_get_host_cfg();
    ASSERT_NE(nullptr, hc);
    EXPECT_STREQ("/dev/ttyS1", hc->dev_name);
    EXPECT_EQ(0, hc->cts);
    EXPECT_EQ(0, hc->dev_txt_sta);
    EXPECT_EQ(cache_dir(), kora_app_config_get()->cache_path);
    EXPECT_EQ(0, kora_zigbee_svc_start());

    kora_zigbee_frame f = {};
    strcpy(f.dev_id, "00124b0001020304");
    f.node_id = 0x1234;
    f.profile_id = 0x0104;
    f.cluster_id = 0x0006;
    f.src_ep = 1;
    f.dst_ep = 2;
    f.cmd_type = 1;
    f.cmd_id = 0x01;
    f.no_retry = 1;
    const uint8_t pl[] = {0xAA, 0x55};
    f.msg_len = 2;
    f.message = pl;
    EXPECT_EQ(-1, kora_zigbee_send_data(&f)); // no host channel yet
    kora_z3_set_zcl_sender(sender);
    ASSERT_EQ(0, kora_zigbee_send_data(&f));
    std::lock_guard<std::mutex> g(g_mu);
    ASSERT_EQ(1u, g_sent.size());
    const uint8_t eui[8] = {0x04, 0x03, 0x02, 0x01, 0x00, 0x4b, 0x12, 0x00};
    EXPECT_EQ(0, memcmp(eui, g_sent[0].eui64, 8));
    EXPECT_EQ(2, g_sent[0].cmd_type);
    EXPECT_EQ(0x0104, g_sent[0].profile_id);
    EXPECT_EQ(1u, g_sent[0].no_retry);
    EXPECT_EQ((std::vector<uint8_t>{0xAA, 0x55}), g_payload);
    strcpy(f.dev_id, "00124b00010203zz");
    EXPECT_EQ(-2, kora_zigbee_send_data(&f));
    EXPECT_EQ(-2, kora_zigbee_send_data(nullptr));
    EXPECT_EQ(-2, kora_zigbee_set_tx_power(20));
    EXPECT_EQ(0, kora_zigbee_set_tx_power(19));
    EXPECT_EQ(-2, kora_zigbee_set_ncp_mac("0011"));
    kora_z3_set_zcl_sender(nullptr);
}

TEST(ZigbeeApi, UpgradeByFileMovesTheImageAndWaitsForTheEnd)
{
    drive_clock();
    pal_sw_timer_init();
    fx::TempDir dir;
    mkdir(kora_app_config_get()->cache_path, 0755);
    std::string img = dir.path() + "/new.ota";
    ASSERT_TRUE(fx::write_file(img, "IMAGEDATA"));
    EXPECT_EQ(-2, kora_zigbee_upgrade_dev_by_file("00124b0001020304", (dir.path() + "/none").c_str(), "1.0.1", 0));
    std::atomic<bool> done{false};
    std::thread t([&] {
        EXPECT_EQ(0, kora_zigbee_upgrade_dev_by_file("00124b0001020304", img.c_str(), "1.0.1", 0));
        done = true;
    });
    // The upgrade waits while the device OTA runs; the host's completion ends it.
    for (int i = 0; i < 500 && !kora_z3_dev_ota_is_running(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(1, kora_z3_dev_ota_is_running());
    EXPECT_EQ(-1, kora_zigbee_upgrade_dev_by_file("00124b0001020304", img.c_str(), "1.0.1", 0)); // busy
    advance_s(5);
    EXPECT_FALSE(done);
    kora_z3_dev_ota_done();
    for (int i = 0; i < 100 && !done; i++) {
        advance_s(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    t.join();
    EXPECT_TRUE(done);
    std::string moved;
    const char *cp = kora_app_config_get()->cache_path;
    ASSERT_TRUE(fx::read_file(std::string(cp) + (std::string(cp).back() == '/' ? "" : "/") + "ota-files/" +
                                  ZIGBEE_DEV_OTA_FILE,
                              &moved));
    EXPECT_EQ("IMAGEDATA", moved);
    struct stat st;
    EXPECT_NE(0, stat(img.c_str(), &st)); // moved, not copied
}

} // namespace
