// A Zigbee device image from the local cloud to a simulated device: the upgrade service downloads
// it (its HMAC checked), it lands byte for byte in ota-files/ZigbeeDevUpgrade.ota, the host's
// message 9 follows, and the simulator's OTA client ("ota") fetches it from the real host's OTA
// server block by block and ends the upgrade, which ends the gateway's update. Timers run on the
// driven clock; the host runs on the simulated NCP.
#include "host_sim_fixture.h"

#include "../../../cloud_http/test/http_test_util.h"

#include "dns_cache.h"
#include "framework/device-table.h"
#include "framework/ota-server.h"
#include "framework/ota-storage.h"
#include "framework/zcl-core.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "kora_app_config.h"
#include "kora_cloud_cfg.h"
#include "kora_svc_upgrade.h"
#include "kora_tls.h"
#include "kora_ws_db_kv.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_core.h"
#include "kora_z3_ota.h"
#include "kora_z3_upgrade.h"
#include "pal_workq_service.h"
#include "pkl_root.h"
#include "subdev_local_fixture.h"
#include "subdev_sdk_api.h"
#include "uni_utilities.h"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

namespace {

using zsim::wait_until;

const char *UUID = "uuidzbugsim001";
const char *AUTHKEY = "AuthKeyZbUgSim0123456789abcdef01";
const char *PSK = "pskkeyzbsim";
const zsim::Placed kOta = {"ota", "00158d0000000019", 0x1019};
const uint16_t kMfg = 0x1002, kImageType = 0x5401;
const uint32_t kNewVersion = 0x00000108;

std::string hex(const std::string &b) { return fx::hex_of(b); }
using fx::slurp;
void put16(std::string &v, uint16_t x) { v += (char)x, v += (char)(x >> 8); }
void put32(std::string &v, uint32_t x) { put16(v, (uint16_t)x), put16(v, (uint16_t)(x >> 16)); }

// A Zigbee OTA upgrade file: the 56-byte header, then one upgrade-image element of n bytes.
std::string ota_file(size_t n)
{
    std::string body;
    put16(body, OTA_TAG_UPGRADE_IMAGE);
    put32(body, (uint32_t)n);
    for (size_t i = 0; i < n; i++)
        body += (char)((i * 13 + (i >> 8) + 1) & 0xFF);
    std::string h;
    put32(h, OTA_FILE_MAGIC);
    put16(h, 0x0100);
    put16(h, OTA_HEADER_MIN);
    put16(h, 0);
    put16(h, kMfg);
    put16(h, kImageType);
    put32(h, kNewVersion);
    put16(h, 2);
    h.append(32, 'd');
    put32(h, (uint32_t)(OTA_HEADER_MIN + body.size()));
    return h + body;
}

class UpgradeOnSim : public ::testing::Test {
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
        std::string dev_id, sec_key;
        ASSERT_TRUE(cloud->register_gw(UUID, AUTHKEY, PSK, &dev_id, &sec_key));
        gw_id = dev_id;
        mkdir(root->at("/data").c_str(), 0755);
        // The cache, where both sides meet, in a short path: the host's fields hold 32 characters.
        char tmpl[] = "/tmp/zbus.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        short_dir = tmpl;
        mkdir((short_dir + "/cache").c_str(), 0755);
        std::string cfg = "{\"tls_root_ca\":\"" + cloud->str("ca") + "\",\"dns_static\":{\"" + cloud->host("api") +
                          "\":\"127.0.0.1\",\"" + cloud->host("dns") + "\":\"127.0.0.1\"}}";
        ASSERT_TRUE(fx::write_file(pkl_path_s(KORA_CLOUD_CFG_FILE), cfg));
        kora_cloud_cfg_reset();
        init_dns_cache();
        ASSERT_EQ(0, kora_tls_init(nullptr));
        ASSERT_EQ(0, kora_cloud_cfg_load()); // read under the root, then real paths throughout
        pkl_root_set("");
        ASSERT_EQ(0, ws_db_init((root->at("/data") + "/").c_str(), nullptr));
        cJSON *app = cJSON_CreateObject();
        cJSON_AddStringToObject(app, "cache_path", (short_dir + "/cache/").c_str());
        ASSERT_EQ(0, kora_set_config(app));
        cJSON_Delete(app);
        fx::GatewayIdentity ident;
        ident.api_url = cloud->str("base_url");
        ident.sec_key = sec_key;
        ident.dev_id = dev_id;
        ident.tls_mode = 0;
        fx::set_gateway_identity(ident);
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        ASSERT_TRUE(fx::subdev_add_local(3, kOta.id));
        kora_iot_get_dev_if(kOta.id)->uddd = 0x0200;

        // The host takes its images from the folder the gateway writes them to.
        static std::string tmp = short_dir + "/cache", base = short_dir;
        ZG_HOST_STORAGE_S st = {base.c_str(),     base.c_str(),           tmp.c_str(),   base.c_str(),  "ota-files",
                                "NcpUpgrade.ota", "ZigbeeDevUpgrade.ota", "zb_ncp_ota1", "zb_ncp_ota2", "zb_ncp_ota3"};
        ASSERT_EQ(0, kora_z3_host_storage_set(&st));
        ota_storage_clear();
        zcl_core_set_ota_server_hook(ota_server_cmd);
        // The device update's messages from the host, as the Zigbee start registers them.
        ASSERT_EQ(0, kora_z3_msg_set_handler(HOST_MSG_DEV_OTA_RESULT, [](const uint8_t *p, uint32_t n) {
            kora_z3_dev_ota_result_handle(p, n);
        }));
        ASSERT_EQ(0, kora_z3_msg_set_handler(HOST_MSG_DEV_OTA_PROGRESS, [](const uint8_t *p, uint32_t n) {
            kora_z3_dev_ota_progress_handle(p, n);
        }));
        host = new zsim::HostOnSim();
        host->start({kOta});
        if (HasFatalFailure())
            return;
        // The device as its interview left it in the host's table: the OTA client on endpoint 1.
        PAL_ZG_DEVICE_TABLE_S t;
        memset(&t, 0xFF, sizeof t);
        t.node_id = kOta.node;
        t.endpoint = 1;
        t.device_id = 0x0051;
        ASSERT_EQ(0, kora_z3_id_to_eui(kOta.id, t.eui64));
        t.state = DT_STATE_JOINED;
        t.cluster_ids[0] = 0x0000;
        t.cluster_ids[1] = 0x0006;
        t.cluster_ids[2] = OTA_CLUSTER;
        t.cluster_out_start = 2;
        kora_dt_import(&t, 1);
    }
    static void TearDownTestSuite()
    {
        if (host)
            host->stop();
        delete host;
        host = nullptr;
        zcl_core_set_ota_server_hook(nullptr);
        kora_dt_import(nullptr, 0);
        delete cloud;
        delete root;
        if (!short_dir.empty() && system(("rm -rf '" + short_dir + "'").c_str()) != 0) {
        }
    }
    // The upgrade information of a Zigbee OTA image the cloud serves (its HMAC that of img).
    static ug_info offer(const std::string &file, const std::string &img)
    {
        EXPECT_TRUE(cloud->set("{\"files\":{\"" + file + "\":{\"hex\":\"" + hex(img) + "\"}},\"upgrades\":{\"" + gw_id +
                               "\":{\"0\":{\"file\":\"" + file + "\",\"version\":\"1.0.8\"}}},\"faults\":null}"));
        cJSON *res = nullptr;
        ug_info info = {};
        EXPECT_EQ(0, kora_svc_upgrade_http_info_get(nullptr, 0, &res));
        EXPECT_EQ(0, kora_svc_upgrade_parse_info(res, 0, &info));
        cJSON_Delete(res);
        info.tp = 3; // a Zigbee OTA image
        return info;
    }
    static std::string image_path() { return short_dir + "/cache/ota-files/" + Z3_UG_DEV_FILE; }
    // The image bytes the host served the device: the data of its Image Block Responses in order.
    static std::string served()
    {
        std::string got;
        for (const zsim::HostOnSim::Frame &f : host->air(true, kOta, OTA_CLUSTER)) {
            if (f.cmd != 0x05 || f.body.size() < 28 || f.body.compare(0, 2, "00") != 0)
                continue;
            for (size_t i = 28; i + 1 < f.body.size(); i += 2)
                got += (char)std::stoi(f.body.substr(i, 2), nullptr, 16);
        }
        return got;
    }
    static inline fx::TempRoot *root = nullptr;
    static inline std::string short_dir;
    static inline std::string gw_id; // the gateway's device id at the cloud
    static inline htt::LocalCloud *cloud = nullptr;
    static inline zsim::HostOnSim *host = nullptr;
};

TEST_F(UpgradeOnSim, CloudImageReachesTheDeviceThroughTheHostsOtaServer)
{
    const std::string img = ota_file(700);
    ug_info info = offer("zigbee.ota", img);
    ASSERT_EQ(img.size(), info.file_size);
    htt::LogCapture::clear();
    ASSERT_EQ(0, kora_z3_dev_upgrade(kOta.id, &info));
    // Checked, written whole, offered: the host's Image Notify to the device's OTA endpoint.
    ASSERT_TRUE(wait_until([] { return !host->air(true, kOta, OTA_CLUSTER).empty(); }, 30000))
        << htt::LogCapture::contains("file hmac check success");
    EXPECT_TRUE(htt::LogCapture::contains("file hmac check success"));
    EXPECT_TRUE(img == slurp(image_path())) << slurp(image_path()).size();
    EXPECT_EQ(1, kora_z3_dev_ota_is_running());
    EXPECT_TRUE(htt::LogCapture::contains("host dev_update_req_handle")); // message 9 reached the host
    std::vector<zsim::HostOnSim::Frame> down = host->air(true, kOta, OTA_CLUSTER);
    EXPECT_EQ(0x00, down[0].cmd);
    EXPECT_EQ("020102100154", down[0].body); // query jitter, manufacturer code and image type; jitter 1

    // The device pulls the whole file and ends its upgrade; the gateway's update ends with it.
    ASSERT_TRUE(wait_until([] {
        std::vector<int> up = zsim::HostOnSim::cmds(host->air(false, kOta, OTA_CLUSTER));
        return !up.empty() && up.back() == 0x06;
    }, 30000)) << served().size();
    EXPECT_TRUE(img == served()) << served().size();
    ASSERT_TRUE(wait_until([] { return htt::LogCapture::contains("update success, dev:00158d0000000019"); }));
    htt::Clock::advance(Z3_OTA_RESTART_MS);
    ASSERT_TRUE(wait_until([] { return htt::LogCapture::contains("upgrade complete") && !kora_svc_upgrade_is_running(); },
                           20000));
    EXPECT_EQ(0, kora_z3_dev_ota_is_running());
}

// A download that fails its check or comes short hands nothing to the host: no offer reaches the
// device, and the update is over at once.
TEST_F(UpgradeOnSim, FailedOrShortDownloadOffersTheDeviceNothing)
{
    const std::string img = ota_file(500);
    struct Case {
        const char *name;
        std::string served; // what the cloud serves for the offered image
    } cases[] = {
        {"a byte changed", img.substr(0, 100) + (char)(img[100] ^ 0x01) + img.substr(101)},
        {"cut short", img.substr(0, img.size() - 7)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ug_info info = offer("bad.ota", img);
        ASSERT_TRUE(cloud->set("{\"files\":{\"bad.ota\":{\"hex\":\"" + hex(c.served) + "\"}}}"));
        size_t notifies = host->air(true, kOta, OTA_CLUSTER).size();
        htt::LogCapture::clear();
        ASSERT_EQ(0, kora_z3_dev_upgrade(kOta.id, &info));
        ASSERT_TRUE(wait_until([] { return htt::LogCapture::contains("dev download error") && !kora_svc_upgrade_is_running(); },
                               20000));
        EXPECT_EQ(0, kora_z3_dev_ota_is_running());
        EXPECT_FALSE(htt::LogCapture::contains("host dev_update_req_handle")); // no message 9
        EXPECT_EQ(notifies, host->air(true, kOta, OTA_CLUSTER).size());
        EXPECT_FALSE(img == slurp(image_path()));
    }
}

} // namespace
