// Device images from the local cloud: an MCU image offered by the cloud lands byte for byte in
// ota-files/ZigbeeDevUpgrade.ota after its HMAC check and starts the MCU update; an image whose
// HMAC fails hands nothing on. Paths are real ones here (no file-system root), as the staging of
// the download takes the cache path as it is.
#include "../../../cloud_http/test/http_test_util.h"

#include "dns_cache.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "kora_app_config.h"
#include "kora_cloud_cfg.h"
#include "kora_svc_upgrade.h"
#include "kora_tls.h"
#include "kora_z3_core.h"
#include "kora_z3_ota.h"
#include "kora_z3_upgrade.h"
#include "kora_ws_db_kv.h"
#include "pal_workq_service.h"
#include "pkl_root.h"
#include "subdev_local_fixture.h"
#include "subdev_sdk_api.h"
#include "test_fixtures.h"
#include "uni_utilities.h"

#include "kora_reliable_mcu.h"
#include "zb_fake_host.h"
#include "zb_link_peer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

const char *UUID = "uuidzbug00001";
const char *AUTHKEY = "AuthKeyZbUgTest0123456789abcdef0";
const char *PSK = "pskkeyzbug";
const char *kMcu = "00124b00ac000001";
// Bound of a wait that spans a download over TLS from the local cloud (a second or so alone; far
// longer beside a full parallel run of the sanitizer build).
const int kDownloadMs = 60000;

std::string image(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 11 + (i >> 8)) & 0xFF);
    return s;
}
std::string hex(const std::string &b) { return fx::hex_of(b); }
using fx::slurp;
using fx::wait_for;

class UpgradeCloud : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        htt::LogCapture::install();
        htt::Clock::install();
        uni_random_init();
        pal_workq_init();
        root = new fx::TempRoot(false);
        mkdir(root->at("/appconfigs").c_str(), 0755);
        cloud = new htt::LocalCloud;
        ASSERT_TRUE(cloud->start());
        ASSERT_TRUE(cloud->register_gw(UUID, AUTHKEY, PSK, &dev_id, &sec_key));
        mkdir(root->at("/data").c_str(), 0755);
        mkdir(root->at("/cache").c_str(), 0755);
        std::string cfg = "{\"tls_root_ca\":\"" + cloud->str("ca") + "\",\"dns_static\":{\"" + cloud->host("api") +
                          "\":\"127.0.0.1\",\"" + cloud->host("dns") + "\":\"127.0.0.1\"}}";
        ASSERT_TRUE(fx::write_file(pkl_path_s(KORA_CLOUD_CFG_FILE), cfg));
        kora_cloud_cfg_reset();
        init_dns_cache();
        ASSERT_EQ(0, kora_tls_init(nullptr));
        ASSERT_EQ(0, kora_cloud_cfg_load()); // read under the root, then real paths throughout
        pkl_root_set("");
        ASSERT_EQ(0, ws_db_init((root->at("/data") + "/").c_str(), nullptr));
        // A host on the link, so the MCU update's notify goes out.
        host = new ZbFakeHost();
        ASSERT_TRUE(host->start());
        uint16_t gw_port = zbl::start_link(host->port());
        ASSERT_NE(0, gw_port);
        ASSERT_TRUE(host->peer(gw_port));
        cJSON *app = cJSON_CreateObject();
        cJSON_AddStringToObject(app, "cache_path", (root->at("/cache") + "/").c_str());
        ASSERT_EQ(0, kora_set_config(app));
        cJSON_Delete(app);
        fx::GatewayIdentity ident;
        ident.api_url = cloud->str("base_url");
        ident.sec_key = sec_key;
        ident.dev_id = dev_id;
        ident.tls_mode = 0;
        fx::set_gateway_identity(ident);
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        ASSERT_TRUE(fx::subdev_add_local(3, kMcu));
        kora_iot_get_dev_if(kMcu)->uddd = 0x0200 | (1u << 23);
    }
    static void TearDownTestSuite()
    {
        delete cloud;
        delete root;
    }
    // The upgrade information of an MCU image the cloud serves (its HMAC that of img).
    static ug_info offer(const std::string &file, const std::string &img)
    {
        EXPECT_TRUE(cloud->set("{\"files\":{\"" + file + "\":{\"hex\":\"" + hex(img) + "\"}},\"upgrades\":{\"" + dev_id +
                               "\":{\"0\":{\"file\":\"" + file + "\",\"version\":\"1.1.8\"}}},\"faults\":null}"));
        cJSON *res = nullptr;
        ug_info info = {};
        EXPECT_EQ(0, kora_svc_upgrade_http_info_get(nullptr, 0, &res));
        EXPECT_EQ(0, kora_svc_upgrade_parse_info(res, 0, &info));
        cJSON_Delete(res);
        info.tp = Z3_UG_TP_MCU;
        return info;
    }
    static std::string image_path() { return root->at("/cache/ota-files/") + Z3_UG_DEV_FILE; }
    static fx::TempRoot *root;
    static htt::LocalCloud *cloud;
    static inline ZbFakeHost *host = nullptr;
    static std::string dev_id, sec_key;
};
fx::TempRoot *UpgradeCloud::root = nullptr;
htt::LocalCloud *UpgradeCloud::cloud = nullptr;
std::string UpgradeCloud::dev_id, UpgradeCloud::sec_key;

TEST_F(UpgradeCloud, CheckedMcuImageLandsWholeAndStartsTheMcuUpdate)
{
    const std::string img = image(40000);
    ug_info info = offer("mcu.bin", img);
    ASSERT_EQ(40000u, info.file_size);
    htt::LogCapture::clear();
    ASSERT_EQ(0, kora_z3_dev_upgrade(kMcu, &info));
    // The MCU update has begun once its state is set, not at its first log line: an end before
    // that would be overwritten by the start, and the download would wait for it forever.
    ASSERT_TRUE(wait_for([] { return htt::LogCapture::contains("Zigbee Dev Mcu Update.") && kora_z3_dev_ota_is_mcu(); },
                         kDownloadMs));
    EXPECT_TRUE(img == slurp(image_path())) << slurp(image_path()).size();
    EXPECT_TRUE(htt::LogCapture::contains("file hmac check success"));
    // The download's end waits for the MCU update to end.
    EXPECT_FALSE(htt::LogCapture::contains("upgrade complete"));
    kora_reliable_mcu_ota_reset(); // the MCU update ends
    ASSERT_TRUE(wait_for([] { return htt::LogCapture::contains("upgrade complete") && !kora_svc_upgrade_is_running(); },
                         kDownloadMs));
}

TEST_F(UpgradeCloud, ImageFailingItsHmacHandsNothingOn)
{
    const std::string img = image(30000);
    ug_info info = offer("bad.bin", img);
    std::string bad = img;
    bad[1234] ^= 0x01;
    ASSERT_TRUE(cloud->set("{\"files\":{\"bad.bin\":{\"hex\":\"" + hex(bad) + "\"}}}"));
    htt::LogCapture::clear();
    ASSERT_EQ(0, kora_z3_dev_upgrade(kMcu, &info));
    ASSERT_TRUE(wait_for([] { return htt::LogCapture::contains("dev download error") && !kora_svc_upgrade_is_running(); },
                         kDownloadMs));
    EXPECT_TRUE(htt::LogCapture::contains("file hmac check fail"));
    EXPECT_FALSE(htt::LogCapture::contains("mcu update of"));
    EXPECT_EQ(0, kora_z3_dev_ota_is_running());
    EXPECT_EQ(0u, slurp(image_path()).size()); // nothing of the bad image was written
}

} // namespace
