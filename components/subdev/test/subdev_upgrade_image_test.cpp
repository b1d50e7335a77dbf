// Sub-device image downloads against the local cloud: the engine's data handler gets no byte
// before the whole image passed its HMAC check, then the exact image from its first byte (with the
// unconsumed tail of each block coming again); a corrupted image never reaches it and the finish
// handler is told -6403; the staging file is gone afterwards either way. A silent scan against the
// local cloud hands the offered image to the device the same way, one download at a time.
#include "subdev_test_util.h"

#include "../../cloud_http/test/http_test_util.h"

#include "dns_cache.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "kora_app_config.h"
#include "kora_cloud_cfg.h"
#include "kora_svc_upgrade.h"
#include "kora_tls.h"
#include "nw_status_fixture.h"
#include "pal_workq_service.h"
#include "subdev_base.h"
#include "subdev_bind.h"
#include "subdev_group_upgrade.h"
#include "subdev_mgr.h"
#include "subdev_sdk_api.h"
#include "subdev_upgrade.h"
#include "uni_utilities.h"
#include "ws_db_gw.h"

#include <chrono>
#include <functional>
#include <thread>

namespace {

const char *UUID = "uuidsubug0001";
const char *AUTHKEY = "AuthKeySubUgTest0123456789abcdef";
const char *PSK = "pskkeysubug";
const uint32_t SIZE = 40000;

std::string image(uint8_t salt)
{
    std::string s(SIZE, '\0');
    for (uint32_t i = 0; i < SIZE; i++)
        s[i] = (char)((i * 7 + salt + (i >> 9)) & 0xFF);
    return s;
}

std::string hex(const std::string &b) { return fx::hex_of(b); }

int eng_finish(const ug_info *, int result, void *);
int eng_finish_fwd(const ug_info *i, int r, void *u) { return eng_finish(i, r, u); }

// What the group-OTA engine sees.
struct Engine {
    std::mutex m;
    std::string data;
    bool bad_offset = false;
    bool before_check = false; // a block came before the check's verdict was logged
    int blocks = 0;
    std::atomic<int> finished{0};
    int result = 1;
} g_eng;

std::atomic<int> g_second{1}; // what a second download asked for during the first one got

int eng_data(const ug_info *info, uint32_t total, uint32_t offset, const uint8_t *d, uint32_t len, uint32_t *left, void *)
{
    if (offset == 0)
        g_second = kora_iot_subdev_upgrade_download("other", info, eng_data, eng_finish_fwd, nullptr, 0, 0);
    std::lock_guard<std::mutex> lk(g_eng.m);
    if (!htt::LogCapture::contains("file hmac check success"))
        g_eng.before_check = true;
    if (offset != g_eng.data.size())
        g_eng.bad_offset = true;
    g_eng.blocks++;
    // Keeps back the last 50 bytes of each block but the last: they come again in front.
    uint32_t take = len > 50 && offset + len < total ? len - 50 : len;
    g_eng.data.append((const char *)d, take);
    *left = len - take;
    return 0;
}

int eng_finish(const ug_info *, int result, void *)
{
    {
        std::lock_guard<std::mutex> lk(g_eng.m);
        g_eng.result = result;
    }
    g_eng.finished++;
    return 0;
}

void reset_engine()
{
    std::lock_guard<std::mutex> lk(g_eng.m);
    g_eng.data.clear();
    g_eng.bad_offset = g_eng.before_check = false;
    g_eng.blocks = 0;
    g_eng.result = 1;
    g_eng.finished = 0;
}

using fx::wait_for;

class SubdevImage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        htt::LogCapture::install();
        htt::Clock::install();
        uni_random_init();
        pal_workq_init();
        root = new fx::TempRoot(false);
        cloud = new htt::LocalCloud;
        ASSERT_TRUE(cloud->start());
        ASSERT_TRUE(cloud->register_gw(UUID, AUTHKEY, PSK, &dev_id, &sec_key));
        mkdir(root->at("/appconfigs").c_str(), 0755);
        mkdir(root->at("/data").c_str(), 0755);
        mkdir(root->at("/cache").c_str(), 0755);
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        std::string cfg = "{\"tls_root_ca\":\"" + cloud->str("ca") + "\",\"dns_static\":{\"" + cloud->host("api") +
                          "\":\"127.0.0.1\",\"" + cloud->host("dns") + "\":\"127.0.0.1\"}}";
        ASSERT_TRUE(fx::write_file(root->at(KORA_CLOUD_CFG_FILE), cfg));
        kora_cloud_cfg_reset();
        init_dns_cache();
        ASSERT_EQ(0, kora_tls_init(nullptr));
        cJSON *app = cJSON_CreateObject();
        cJSON_AddStringToObject(app, "cache_path", "/cache/"); // a logical path, under the root
        ASSERT_EQ(0, kora_set_config(app));
        cJSON_Delete(app);
        fx::GatewayIdentity ident;
        ident.api_url = cloud->str("base_url");
        ident.sec_key = sec_key;
        ident.dev_id = dev_id;
        ident.tls_mode = 0;
        fx::set_gateway_identity(ident);
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    }
    static void TearDownTestSuite()
    {
        delete cloud;
        delete root;
    }
    // The upgrade info of a file the cloud serves as the gateway's type 0 (its HMAC is of the good
    // image).
    static ug_info offer(const std::string &file, const std::string &img)
    {
        EXPECT_TRUE(cloud->set("{\"files\":{\"" + file + "\":{\"hex\":\"" + hex(img) + "\"}},\"upgrades\":{\"" + dev_id +
                               "\":{\"0\":{\"file\":\"" + file + "\",\"version\":\"2.0.1\"}}},\"faults\":null}"));
        cJSON *res = nullptr;
        ug_info info = {};
        EXPECT_EQ(0, kora_svc_upgrade_http_info_get(nullptr, 0, &res));
        EXPECT_EQ(0, kora_svc_upgrade_parse_info(res, 0, &info));
        cJSON_Delete(res);
        return info;
    }
    static bool staged_file_gone() { return access((root->at("/cache") + "/subdev_ug_stage.bin").c_str(), F_OK) != 0; }
    static fx::TempRoot *root;
    static htt::LocalCloud *cloud;
    static std::string dev_id, sec_key;
};
fx::TempRoot *SubdevImage::root = nullptr;
htt::LocalCloud *SubdevImage::cloud = nullptr;
std::string SubdevImage::dev_id, SubdevImage::sec_key;

TEST_F(SubdevImage, GroupImageReachesTheEngineOnlyAfterItsCheck)
{
    const std::string img = image(3);
    ug_info info = offer("grp.bin", img);
    reset_engine();
    htt::LogCapture::clear();
    ASSERT_EQ(0, gw_subdev_grp_upgd_download(7, 9, &info, eng_data, eng_finish, nullptr));
    ASSERT_TRUE(wait_for([] { return g_eng.finished > 0 && !kora_svc_upgrade_is_running(); }));
    std::lock_guard<std::mutex> lk(g_eng.m);
    EXPECT_EQ(0, g_eng.result);
    EXPECT_FALSE(g_eng.before_check);
    EXPECT_FALSE(g_eng.bad_offset);
    EXPECT_GT(g_eng.blocks, 2); // 15360-byte blocks with their kept-back tails
    EXPECT_TRUE(g_eng.data == img) << g_eng.data.size();
    EXPECT_TRUE(staged_file_gone());
    EXPECT_EQ(GW_EXT_STAT_NORMAL, get_gw_ext_stat());
}

TEST_F(SubdevImage, CorruptedImageNeverReachesTheDevice)
{
    const std::string img = image(4);
    ug_info info = offer("dev.bin", img);
    std::string bad = img;
    bad[777] ^= 0x10;
    ASSERT_TRUE(cloud->set("{\"files\":{\"dev.bin\":{\"hex\":\"" + hex(bad) + "\"}}}"));
    reset_engine();
    htt::LogCapture::clear();
    ASSERT_EQ(0, kora_iot_subdev_upgrade_download("subug01", &info, eng_data, eng_finish, nullptr, 0, 4096));
    ASSERT_TRUE(wait_for([] { return g_eng.finished > 0 && !kora_svc_upgrade_is_running(); }));
    std::lock_guard<std::mutex> lk(g_eng.m);
    EXPECT_EQ(UG_ERR_HMAC, g_eng.result);
    EXPECT_EQ(0, g_eng.blocks);
    EXPECT_TRUE(htt::LogCapture::contains("file hmac check fail"));
    EXPECT_TRUE(staged_file_gone());
}

// The application's sub-device upgrade callback: the offered image goes to the device's engine.
std::string g_offered;
int app_dev_upgrade(const char *dev_id, const ug_info *info)
{
    {
        std::lock_guard<std::mutex> lk(g_eng.m);
        g_offered = dev_id;
    }
    return kora_iot_subdev_upgrade_download(dev_id, info, eng_data, eng_finish, nullptr, 1, 0);
}

int online_get(const char *id, int *online)
{
    *online = strcmp(id, "silent_off") == 0 ? 0 : 1;
    return 0;
}

TEST_F(SubdevImage, SilentScanFindsTheOfferedImageAndStartsOneDownloadAtATime)
{
    const std::string img = image(5);
    // The cloud holds silent firmware for the online device alone.
    ASSERT_TRUE(cloud->set("{\"upgrades\":null}"));
    ASSERT_TRUE(cloud->set("{\"files\":{\"sil.bin\":{\"hex\":\"" + hex(img) +
                           "\"}},\"upgrades\":{\"silent_on\":{\"9\":{\"file\":\"sil.bin\",\"version\":\"3.0.0\"}}},"
                           "\"faults\":null}"));
    ASSERT_EQ(0, rcd_db_init("/data"));
    fx::set_nw_status(GW_NW_STAT_CLOUD);
    set_gw_active_stat(2);
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    ASSERT_EQ(0, kora_svc_upgrade_init(nullptr, app_dev_upgrade, nullptr, nullptr));
    ASSERT_EQ(0, gw_subdev_init());
    subdev_hb_ops ops = {};
    ops.online_get = online_get;
    subdev_base_reg_hb_ops(&ops);
    subdev_batch_item items[2] = {};
    snprintf(items[0].node_id, sizeof items[0].node_id, "silent_off");
    snprintf(items[1].node_id, sizeof items[1].node_id, "silent_on");
    subdev_dev_if t = {};
    snprintf(t.s_id, sizeof t.s_id, "schSil");
    t.tp = 10;
    ASSERT_EQ(0, gw_subdev_batch_bind(items, 2, &t, "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]"));
    reset_engine();
    g_second = 1;
    htt::LogCapture::clear();
    EXPECT_EQ(0u, subdev_upgrade_detect_run()); // the offline device is skipped, the online one asked
    EXPECT_STREQ("silent_on", subdev_upgrade_candidate());
    ASSERT_TRUE(wait_for([] { return g_eng.finished > 0 && !kora_svc_upgrade_is_running(); }));
    {
        std::lock_guard<std::mutex> lk(g_eng.m);
        EXPECT_EQ("silent_on", g_offered);
        EXPECT_EQ(0, g_eng.result);
        EXPECT_FALSE(g_eng.before_check);
        EXPECT_TRUE(g_eng.data == img);
    }
    EXPECT_EQ(-1, g_second.load()); // a second download while one runs is refused
    EXPECT_EQ(1, g_eng.finished.load());
    EXPECT_EQ(GW_EXT_STAT_NORMAL, get_gw_ext_stat());
    EXPECT_TRUE(staged_file_gone());
    subdev_base_reg_hb_ops(nullptr);
    gw_subdev_deinit();
    subdev_sto_rcd_deinit();
    rcd_db_uninit();
}

TEST_F(SubdevImage, ArgumentsAndABusyServiceAreRefused)
{
    ug_info info = {};
    EXPECT_EQ(-2, subdev_upgrade_checked_download("x", nullptr, eng_data, eng_finish, nullptr, 0, 0));
    EXPECT_EQ(-2, subdev_upgrade_checked_download("x", &info, nullptr, eng_finish, nullptr, 0, 0));
    EXPECT_EQ(-2, subdev_upgrade_checked_download("x", &info, eng_data, nullptr, nullptr, 0, 0));
    EXPECT_TRUE(staged_file_gone());
}

} // namespace
