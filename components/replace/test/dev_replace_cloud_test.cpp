// A Zigbee device moved across gateways through the local cloud: gateway B uploads the joined
// device's information (encrypted, to an object-store upload URL, registered under the new
// device's id) and reports the step; gateway A pulls it, enters the device into its device tables,
// takes B's IAS zone table, binds the device and reports the step from the bind's event. Both
// gateways are this process, one after the other, on one root.
#include "base_event.h"
#include "cloud_gateway_fixture.h"
#include "dev_replace.h"
#include "dev_replace_http.h"
#include "encrypt_pic.h"
#include "fault_replace.h"
#include "qx_tar.h"
#include "dev_replace_test_util.h"
#include "gw_cntl.h"
#include "gw_rpl_ext_cbs.h"
#include "kora_app_config.h"
#include "kora_gw_host.h"
#include "kora_tls.h"
#include "kora_ws_db_kv.h"
#include "kora_zigbee_replace.h"
#include "local_cloud_fixture.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "thread_pool.h"
#include "uni_network.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

namespace {

using drt::job;
using drt::stat_get;
using drt::stat_put;

std::atomic<uint64_t> g_clock{5000000};
uint64_t read_clock() { return g_clock.load(); }
int nw_status() { return 2; }

std::atomic<int> g_exits{0};
std::vector<std::string> g_groups;
std::mutex g_groups_mu;
int grp_add(const char *dev, const char *gid)
{
    std::lock_guard<std::mutex> g(g_groups_mu);
    g_groups.push_back(std::string("add ") + dev + " " + gid);
    return 0;
}

std::string g_bound;
gw_rpl_subdev_rcd g_bound_rcd;

int subdev_get(const char *id, gw_rpl_subdev_rcd *out)
{
    if (strcmp(id, "00124b0001020304") != 0)
        return -6;
    *out = {};
    out->uddd = 0x48000203;
    out->uddd2 = 0x11;
    out->oem = 1;
    snprintf(out->pk, sizeof out->pk, "%s", "lightpk000000001");
    snprintf(out->sw_ver, sizeof out->sw_ver, "%s", "1.0.7");
    return 0;
}

// As the registry does: the bind publishes "dev.bind" with the address of a pointer to the
// device's record, which begins with the device id.
int subdev_bind(const char *id, const gw_rpl_subdev_rcd *rcd)
{
    g_bound = id;
    g_bound_rcd = *rcd;
    static char rec[64];
    snprintf(rec, 26, "%s", id);
    const char *p = rec;
    qx_publish_event("dev.bind", &p);
    return 0;
}

std::string line(const char *head, const char *eui, int last)
{
    std::string l = std::string(head) + " " + eui + " 0 6 8 ";
    for (int i = 3; i < 11; i++)
        l += "ffff ";
    return l + std::to_string(last) + " ";
}

class DevReplaceCloud : public ::testing::Test {
protected:
    static fx::LocalCloud *cloud;
    static fx::TempRoot *root;
    static std::thread *pump;
    static std::atomic<bool> pump_on;
    static TIMER_ID waker;

    static void SetUpTestSuite()
    {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_NOTICE);
        uni_time_set_ms_clock(read_clock);
        pal_sw_timer_init();
        pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker);
        gw_thread_pool_init();
        init_dns_cache();
        uni_random_init();
        ASSERT_EQ(0, kora_tls_init(nullptr));
        root = new fx::TempRoot(false);
        cloud = new fx::LocalCloud();
        ASSERT_TRUE(cloud->start("uuidsubrpl000001", "AuthKeySubRpl0123456789abcdefABC"));
        fx::activate_on_cloud(*root, {cloud->ca(), cloud->port_tls(), cloud->port_plain(), cloud->dev_id,
                                      cloud->sec_key, cloud->local_key, cloud->base_url()},
                              {"api.local-cloud.test", "lcbucket.store.local-cloud.test",
                               "gwbackup.store.local-cloud.test"});
        for (const char *d : {"/data", "/bk", "/cache", "/tmp"})
            mkdir(root->at(d).c_str(), 0755);
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        GW_LINK_OPS_S ops = {};
        ops.get_nw_status = nw_status;
        gw_cntl_reg_link_ops(&ops);
        cJSON *cfg = cJSON_Parse(R"({"storage_path":"/data/","backup_path":"/bk/","cache_path":"/cache/"})");
        kora_set_config(cfg);
        cJSON_Delete(cfg);
        ZG_HOST_PATH_S hp = {};
        hp.storage_dir = "/data/";
        hp.backup_dir = "/bk/";
        ASSERT_EQ(0, kora_gw_host_set_path(&hp));
        kora_gw_host_dev_file_reset();
        gw_rpl_dev_rpl_ext_cbs ext = {};
        ext.subdev_get = subdev_get;
        ext.subdev_bind_zigbee = subdev_bind;
        ext.grp_add = grp_add;
        dev_replace_exit_fn_set([] { g_exits++; });
        gw_rpl_ext_dev_rpl_cbs_register(&ext);
        kora_zb_rpl_sleep_fn_set([](uint32_t) {});
        pump_on = true;
        pump = new std::thread([] {
            while (pump_on) {
                g_clock += 5;
                pal_sw_timer_trigger(waker);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    static void TearDownTestSuite()
    {
        pump_on = false;
        if (pump)
            pump->join();
        delete pump;
        dev_replace_deinit();
        gw_rpl_ext_dev_rpl_cbs_register(nullptr);
        ws_db_uninit();
        delete cloud;
        delete root;
    }
    static void put(const std::string &p, const std::string &d) { ASSERT_TRUE(fx::write_file(root->at(p), d)); }
    static std::string get(const std::string &p) { return fx::slurp(root->at(p)); }
    // The reports the cloud has taken, as "jobId event eventResult" lines.
    static std::string reports()
    {
        cJSON *s = cJSON_Parse(fx::slurp(cloud->dir / "state.json").c_str());
        std::string r;
        cJSON *list = cJSON_GetObjectItem(s, "rpl_reports");
        for (cJSON *e = list ? list->child : nullptr; e; e = e->next)
            r += fx::LocalCloud::field(e, "jobId") + " " + fx::LocalCloud::field(e, "event") + " " +
                 fx::LocalCloud::field(e, "eventResult") + "\n";
        cJSON_Delete(s);
        return r;
    }
};
fx::LocalCloud *DevReplaceCloud::cloud;
fx::TempRoot *DevReplaceCloud::root;
std::thread *DevReplaceCloud::pump;
std::atomic<bool> DevReplaceCloud::pump_on;
TIMER_ID DevReplaceCloud::waker;

TEST_F(DevReplaceCloud, DeviceInformationFromGatewayBToGatewayA)
{
    ASSERT_FALSE(cloud->dev_id.empty());
    const std::string dev1 = line("1a2b 1 100", "4 3 2 1 0 4b 12 0", 0);
    const std::string dev2 = line("1a2b 2 100", "4 3 2 1 0 4b 12 0", 1);
    const std::string other = line("3c4d 1 51", "9 9 9 9 0 4b 12 0", 0);
    const std::string trailer = "\r\nffffffff\r\n";

    // Gateway B, waiting for the join (state 4): the device joined; the cloud asks for its upload.
    put("/data/devices.txt", dev1 + other + dev2 + trailer);
    put("/data/iaszone.txt", "B's zones");
    stat_put(DEV_RPL_STAT_WAIT_TRANS_B);
    drt::jobid_put(21);
    ASSERT_EQ(0, kora_zigbee_replace_init(""));
    ASSERT_EQ(0, job(R"({"reqType":"zigbee_diff_gateway","event":"d_zigbee_diff_gateway_report_sub_device_config",)"
                     R"("jobId":21,"newSubDevMac":"00124b0001020304","newSubDevDevId":"vdevnew0001"})"));
    ASSERT_TRUE(fx::wait_for([] { return reports().find("report_sub_device_config") != std::string::npos; }, 30000))
        << reports();
    EXPECT_EQ("21 d_zigbee_diff_gateway_report_sub_device_config 0\n", reports());
    EXPECT_EQ(DEV_RPL_STAT_B, stat_get());
    // The pushed files are gone, the staging folder too.
    EXPECT_NE(0, access(root->at("/cache/dev_fr.tar").c_str(), F_OK));
    EXPECT_NE(0, access(root->at("/cache/dev_fr.tar.gz").c_str(), F_OK));
    EXPECT_NE(0, access(root->at("/cache/gw_new_dev_dir").c_str(), F_OK));
    dev_replace_deinit();

    // Gateway A: its own tables, its group-scene file; the cloud names the device's upload.
    put("/data/devices.txt", other + trailer);
    put("/data/devices1.txt", other + trailer);
    put("/data/iaszone.txt", "A's zones");
    put("/bk/zigbeeNetInfo.txt", "A's network");
    put("/bk/grp_sce_save_file", R"([{"grp":5,"sce":0,"dev_list":[]}])");
    stat_put(DEV_RPL_STAT_NORMAL);
    ASSERT_EQ(0, kora_zigbee_replace_init(""));
    ASSERT_EQ(0, job(R"({"reqType":"zigbee_diff_gateway","event":"d_zigbee_diff_gateway_sub_device_bind","jobId":22,)"
                     R"("gwId":"gwA","newSubDevMac":"00124b0001020304","newSubDevDevId":"vdevnew0001",)"
                     R"("message":{"action":0,"groupIds":"5"}})"));
    ASSERT_TRUE(fx::wait_for([] { return reports().find("sub_device_bind") != std::string::npos; }, 30000))
        << reports();
    EXPECT_EQ("21 d_zigbee_diff_gateway_report_sub_device_config 0\n22 d_zigbee_diff_gateway_sub_device_bind 0\n",
              reports());
    EXPECT_EQ(DEV_RPL_STAT_A, stat_get());
    EXPECT_EQ(other + dev1 + dev2 + trailer, get("/data/devices.txt"));
    EXPECT_EQ(other + dev1 + dev2 + trailer, get("/data/devices1.txt"));
    EXPECT_EQ("B's zones", get("/data/iaszone.txt"));
    EXPECT_EQ("00124b0001020304", g_bound);
    EXPECT_EQ(0x48000203u, g_bound_rcd.uddd);
    EXPECT_EQ(0x11u, g_bound_rcd.uddd2);
    EXPECT_STREQ("lightpk000000001", g_bound_rcd.pk);
    EXPECT_STREQ("1.0.7", g_bound_rcd.sw_ver);
    // The bind's event reports before the step ends: the groups are carried over right after.
    const std::string grp = R"([{"grp":5,"sce":0,"dev_list":[{"dev":"00124b0001020304","dpid":[0]}]}])";
    EXPECT_TRUE(fx::wait_for([&] { return get("/bk/grp_sce_save_file") == grp; }, 5000)) << get("/bk/grp_sce_save_file");
    // A's local backup was taken first: the roll-back would put A's own files back.
    std::string list;
    fx::sh("tar -tf '" + root->at("/bk/backup.tar") + "'", &list);
    EXPECT_NE(std::string::npos, list.find("zigbeeNetInfo.txt")) << list;

    // A pull for a device the cloud holds nothing for fails with 5 and reports it.
    ASSERT_TRUE(fx::wait_for([] { return job(R"({"reqType":"zigbee_diff_gateway","event":"d_zigbee_diff_gateway_sub_device_bind","jobId":23,"gwId":"gwA","newSubDevMac":"00124b0001020399","newSubDevDevId":"vdevnothing"})") == 0; }, 2000));
    ASSERT_TRUE(fx::wait_for([] { return reports().find("23 ") != std::string::npos; }, 30000)) << reports();
    EXPECT_NE(std::string::npos, reports().find("23 d_zigbee_diff_gateway_sub_device_bind 5\n"));
}

TEST_F(DevReplaceCloud, SameGatewayMoveAndItsRollBack)
{
    const char *const files[] = {"/data/devices.txt", "/data/devices1.txt", "/data/iaszone.txt",
                                 "/bk/zigbeeNetInfo.txt", "/bk/zigbeeNetInfo_bak.txt", "/bk/grp_sce_flag_file"};
    for (const char *f : files)
        put(f, std::string("before ") + f);
    const std::string grp = R"([{"grp":1,"sce":0,"dev_list":[]},{"grp":2,"sce":0,"dev_list":[{"dev":"x","dpid":[1]}]}])";
    put("/bk/grp_sce_save_file", grp);
    put("/bk/grp_sce_save_bak_file", grp);
    stat_put(DEV_RPL_STAT_NORMAL);
    dev_replace_deinit();
    ASSERT_EQ(0, kora_zigbee_replace_init(""));
    g_exits = 0;
    ASSERT_TRUE(fx::wait_for([] {
        return job(R"({"reqType":"zigbee_same_gateway","event":"d_zigbee_same_gateway_save_local_data","jobId":7,)"
                   R"("gwId":"gwself","newSubDevMac":"00124b00aa000007","message":{"action":0,"groupIds":"1,2"}})") == 0;
    }, 3000));
    ASSERT_TRUE(fx::wait_for([] { return reports().find("7 d_zigbee_same_gateway_save_local_data") != std::string::npos; },
                             30000)) << reports();
    EXPECT_NE(std::string::npos, reports().find("7 d_zigbee_same_gateway_save_local_data 0\n"));
    EXPECT_EQ(DEV_RPL_STAT_A, stat_get());
    {
        std::lock_guard<std::mutex> g(g_groups_mu);
        EXPECT_EQ((std::vector<std::string>{"add 00124b00aa000007 1", "add 00124b00aa000007 2"}), g_groups);
    }
    const std::string moved = R"([{"grp":1,"sce":0,"dev_list":[{"dev":"00124b00aa000007","dpid":[0]}]},)"
                              R"({"grp":2,"sce":0,"dev_list":[{"dev":"x","dpid":[1]},{"dev":"00124b00aa000007","dpid":[0]}]}])";
    EXPECT_EQ(moved, get("/bk/grp_sce_save_file"));
    EXPECT_EQ(moved, get("/bk/grp_sce_save_bak_file"));
    struct stat st;
    ASSERT_EQ(0, stat(root->at("/bk/backup.tar").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // The move failed: every file back as it was, state 0, a restart; no report.
    for (const char *f : files)
        put(f, "changed");
    ASSERT_TRUE(fx::wait_for([] {
        return job(R"({"reqType":"zigbee_same_gateway","event":"d_zigbee_same_gateway_transfer_fail","jobId":7})") == 0;
    }, 3000));
    ASSERT_TRUE(fx::wait_for([] { return g_exits.load() == 1; }, 10000));
    for (const char *f : files)
        EXPECT_EQ(std::string("before ") + f, get(f)) << f;
    EXPECT_EQ(grp, get("/bk/grp_sce_save_file"));
    EXPECT_EQ(DEV_RPL_STAT_NORMAL, stat_get());
    EXPECT_NE(0, access(root->at("/bk/backup.tar").c_str(), F_OK));
    EXPECT_EQ(std::string::npos, reports().find("transfer_fail"));
}

int coo_mac(char *mac, uint32_t size)
{
    snprintf(mac, size, "%s", "00124b00000000b0");
    return 0;
}
int coo_ver(char *ver)
{
    snprintf(ver, 11, "%s", "1.2.3");
    return 0;
}

// The Zigbee host's replacement notice: refused (not ready) for the first two tries after each
// start, as while the host's link is still coming up.
std::atomic<int> g_notice_tries{0}, g_notices{0};
int fault_replace_notice(void)
{
    if (++g_notice_tries % 3 != 0)
        return GW_RPL_EXT_NOT_READY;
    g_notices++;
    return 0;
}

TEST_F(DevReplaceCloud, GatewayBTakesGatewayANetworkAcrossTwoRestarts)
{
    // Gateway A's information as the cloud holds it: header (magic, tar type 0), then the
    // compressed archive encrypted under the key the cloud hands out.
    mkdir(root->at("/cache/a").c_str(), 0755);
    const char *const a_files[] = {"iaszone.txt", "zigbee_net_valid_flag", "zigbeeNetInfo.txt", "zigbeeNetInfo_bak.txt",
                                   "zigbeeNetInfo.key"};
    unlink(root->at("/cache/a/gw_fr.tar").c_str());
    for (const char *f : a_files) {
        put(std::string("/cache/a/") + f, std::string("A's ") + f);
        ASSERT_EQ(0, qx_tar_file_add((std::string("/cache/a/") + f).c_str(), "/cache/a/gw_fr.tar"));
    }
    ASSERT_EQ(0, qx_tar_finish("/cache/a/gw_fr.tar"));
    ASSERT_EQ(0, qx_tar_file_compress("/cache/a/gw_fr.tar", "/cache/a/gw_fr.tar.gz"));
    std::string plain = get("/cache/a/gw_fr.tar.gz");
    const std::string key = "Akey0123456789ab";
    std::vector<uint8_t> enc(plain.size() + 16);
    uint32_t enc_len = 0;
    ASSERT_EQ(0, openssl_aes_cbc_encrypt((const uint8_t *)plain.data(), (uint32_t)plain.size(), enc.data(), &enc_len,
                                         (const uint8_t *)key.data(), (const uint8_t *)fault_replace_cipher_iv_get()));
    std::string object(128, '\0');
    object[0] = '\x55', object[1] = '\xAA', object[2] = '\xAA', object[3] = '\x55', object[4] = 1;
    object += std::string((const char *)enc.data(), enc_len);
    ASSERT_EQ(0, fx::sh("mkdir -p '" + (cloud->dir / "objects/lcbucket/rpl/gwA") + "'"));
    ASSERT_TRUE(fx::write_file(cloud->dir / "objects/lcbucket/rpl/gwA/gw_fr.tar.gz", object));
    ASSERT_TRUE(cloud->set(R"({"rpl_files":{"gwAid":{"object":"/rpl/gwA/gw_fr.tar.gz","key":")" + key + R"("}}})"));

    // Gateway B's own files.
    put("/data/iaszone.txt", "B's zones");
    put("/bk/zigbeeNetInfo.txt", "B's network");
    put("/bk/zigbeeNetInfo_bak.txt", "B's network backup");
    put("/bk/zigbeeNetInfo.key", "B's storage key");
    put("/data/devices.txt", "B's devices");
    put("/data/devices1.txt", "B's devices");
    gw_rpl_ext_cbs core = {};
    core.coo_mac_get = coo_mac;
    core.zigbee_ver_get = coo_ver;
    core.fault_replace_notify = fault_replace_notice;
    gw_rpl_ext_cbs_register(&core);
    stat_put(DEV_RPL_STAT_NORMAL);
    dev_replace_deinit();
    ASSERT_EQ(0, kora_zigbee_replace_init(""));
    g_exits = 0;
    ASSERT_TRUE(fx::wait_for([] {
        return job(R"({"reqType":"zigbee_diff_gateway_pre","event":"d_zigbee_diff_gateway_save_gw_config","jobId":30,)"
                   R"("gwId":"gwB","existFaultSubDevGwId":"gwAid","newSubDevMac":"00124b00aa000030"})") == 0;
    }, 3000));
    // B backed itself up, took A's network files, and restarts with no report yet.
    ASSERT_TRUE(fx::wait_for([] { return g_exits.load() == 1; }, 20000));
    EXPECT_EQ(DEV_RPL_STAT_B_PRE, stat_get());
    EXPECT_EQ("A's iaszone.txt", get("/data/iaszone.txt"));
    EXPECT_EQ("A's zigbeeNetInfo.txt", get("/bk/zigbeeNetInfo.txt"));
    EXPECT_EQ("A's zigbeeNetInfo_bak.txt", get("/bk/zigbeeNetInfo_bak.txt"));
    EXPECT_EQ("A's zigbeeNetInfo.key", get("/bk/zigbeeNetInfo.key")); // A's key lines readable on B
    EXPECT_EQ("A's zigbee_net_valid_flag", get("/bk/zigbee_net_valid_flag"));
    EXPECT_EQ(std::string::npos, reports().find("30 "));
    char mac[DEV_RPL_NCP_MAC_LEN];
    ASSERT_EQ(0, dev_replace_ncp_mac_load(mac));
    EXPECT_STREQ("00124b00000000b0", mac);
    EXPECT_EQ(0, dev_replace_zigbee_net_allow());
    EXPECT_NE(0, access(root->at("/cache/gw_fr.tar").c_str(), F_OK));

    // The start after the restart: clone stage 2 re-forms A's network, reports the step, state 4
    // and the second restart.
    dev_replace_deinit();
    ASSERT_EQ(0, kora_zigbee_replace_init(""));
    ASSERT_TRUE(fx::wait_for([] { return g_exits.load() == 2; }, 20000));
    EXPECT_NE(std::string::npos, reports().find("30 d_zigbee_diff_gateway_save_gw_config 0\n")) << reports();
    EXPECT_EQ(DEV_RPL_STAT_WAIT_TRANS_B, stat_get());
    EXPECT_EQ(1, g_notices.load()) << "told once its link was up";
    EXPECT_EQ(3, g_notice_tries.load());

    // The new device joined B on A's network: B uploads it, lets it go (the unbind's event
    // reports), and the move's success puts B's own network back with a restart.
    dev_replace_deinit();
    put("/data/devices.txt", line("2b3c 1 100", "30 0 0 aa 0 4b 12 0", 0) + "\r\nffffffff\r\n");
    gw_rpl_dev_rpl_ext_cbs ext = {};
    ext.subdev_get = [](const char *, gw_rpl_subdev_rcd *out) {
        *out = {};
        snprintf(out->pk, sizeof out->pk, "%s", "lightpk000000030");
        return 0;
    };
    ext.subdev_unbind = [](const char *id) {
        static char ev_id[26];
        snprintf(ev_id, sizeof ev_id, "%s", id);
        const char *p = ev_id; // as the registry publishes it: the address of the id's pointer
        qx_publish_event("dev.unbind", &p);
        return 0;
    };
    gw_rpl_ext_dev_rpl_cbs_register(&ext);
    ASSERT_EQ(0, kora_zigbee_replace_init(""));
    auto step = [](const char *event) {
        std::string msg = std::string(R"({"reqType":"zigbee_diff_gateway","event":")") + event +
                          R"(","jobId":30,"gwId":"gwB","newSubDevMac":"00124b00aa000030","newSubDevDevId":"vdev30"})";
        ASSERT_TRUE(fx::wait_for([] { return dev_replace_job_get(dev_replace_ctx_get()) == nullptr; }, 5000));
        ASSERT_TRUE(fx::wait_for([&] { return job(msg) == 0; }, 3000));
    };
    step("d_zigbee_diff_gateway_report_sub_device_config");
    ASSERT_TRUE(fx::wait_for([] { return reports().find("30 d_zigbee_diff_gateway_report_sub_device_config") !=
                                         std::string::npos; }, 20000)) << reports();
    EXPECT_NE(std::string::npos, reports().find("30 d_zigbee_diff_gateway_report_sub_device_config 0\n"));
    EXPECT_EQ(DEV_RPL_STAT_B, stat_get());
    step("d_zigbee_diff_gateway_save_local_data");
    ASSERT_TRUE(fx::wait_for([] { return reports().find("30 d_zigbee_diff_gateway_save_local_data 0\n") !=
                                         std::string::npos; }, 20000)) << reports();
    EXPECT_EQ(1, dev_replace_dev_in_rpl("00124b00aa000030"));
    step("d_zigbee_diff_gateway_transfer_success");
    ASSERT_TRUE(fx::wait_for([] { return g_exits.load() == 3; }, 20000));
    EXPECT_EQ("B's zones", get("/data/iaszone.txt"));
    EXPECT_EQ("B's network", get("/bk/zigbeeNetInfo.txt"));
    EXPECT_EQ("B's network backup", get("/bk/zigbeeNetInfo_bak.txt"));
    EXPECT_EQ("B's storage key", get("/bk/zigbeeNetInfo.key"));
    EXPECT_EQ(2, g_notices.load()); // B's own network re-formed
    EXPECT_EQ(DEV_RPL_STAT_NORMAL, stat_get());
    EXPECT_EQ(std::string::npos, reports().find("transfer_success"));
    EXPECT_NE(0, access(root->at("/bk/backup.tar").c_str(), F_OK));
    // Back to the suite's registry answers.
    ext = {};
    ext.subdev_get = subdev_get;
    ext.subdev_bind_zigbee = subdev_bind;
    ext.grp_add = grp_add;
    gw_rpl_ext_dev_rpl_cbs_register(&ext);
    gw_rpl_ext_cbs_register(nullptr);
}

// AES-128-CBC of data whose length is a multiple of 16, without padding: the padded ciphertext less
// its last block.
std::string cbc_raw(const std::string &data, const std::string &key)
{
    std::vector<uint8_t> enc(data.size() + 16);
    uint32_t n = 0;
    EXPECT_EQ(0, openssl_aes_cbc_encrypt((const uint8_t *)data.data(), (uint32_t)data.size(), enc.data(), &n,
                                         (const uint8_t *)key.data(), (const uint8_t *)fault_replace_cipher_iv_get()));
    return std::string((const char *)enc.data(), n - 16);
}

TEST_F(DevReplaceCloud, PulledObjectForms)
{
    // The new device's information archive, plain and compressed.
    mkdir(root->at("/cache/p").c_str(), 0755);
    put("/cache/p/new_dev_inf_extra", "1 1a2b 1 100 4 3 2 1 0 4b 12 0 0 6 ffff ffff ffff ffff ffff ffff ffff ffff "
                                      "ffff ffff ffff ffff ffff ffff ffff ffff ffff ffff 0 48000203 11 1.0.7 1 "
                                      "lightpk000000001 \r\nffffffff\r\n");
    put("/cache/p/iaszone.txt", "pulled zones");
    unlink(root->at("/cache/p/dev_fr.tar").c_str());
    for (const char *f : {"/cache/p/iaszone.txt", "/cache/p/new_dev_inf_extra"})
        ASSERT_EQ(0, qx_tar_file_add(f, "/cache/p/dev_fr.tar"));
    ASSERT_EQ(0, qx_tar_finish("/cache/p/dev_fr.tar"));
    ASSERT_EQ(0, qx_tar_file_compress("/cache/p/dev_fr.tar", "/cache/p/dev_fr.tar.gz"));
    const std::string tar = get("/cache/p/dev_fr.tar"), gz = get("/cache/p/dev_fr.tar.gz");
    const std::string key = "Pkey0123456789ab";
    auto pkcs7 = [](std::string d, int pad) { return d + std::string(pad, (char)pad); };
    auto padded = [&](const std::string &d) { return pkcs7(d, 16 - (int)(d.size() % 16)); };
    auto header = [](int type) {
        std::string h(128, '\0');
        h[0] = '\x55', h[1] = '\xAA', h[2] = '\xAA', h[3] = '\x55', h[6] = (char)type;
        return h;
    };
    // A plaintext whose last byte is 0 keeps its whole length: the bytes after the stream are
    // ignored by the uncompress.
    std::string gz_zero_tail = gz + std::string(16 - gz.size() % 16, '\0');
    std::string gz_bad_tail = gz + std::string(15 - gz.size() % 16, '\0') + "\x11";
    struct Case {
        const char *what;
        std::string object;
        int result;
    } cases[] = {
        {"header, tar type 0", header(0) + cbc_raw(padded(gz), key), 0},
        {"header, tar type 1: the plain archive", header(1) + cbc_raw(padded(tar), key), 0},
        {"no header: compressed, decrypted whole", cbc_raw(padded(gz), key), 0},
        {"last byte 0 removes nothing", header(0) + cbc_raw(gz_zero_tail, key), 0},
        {"last byte above 16", header(0) + cbc_raw(gz_bad_tail, key), 6},
        {"not whole blocks", header(0) + cbc_raw(padded(gz), key).substr(1), 6},
        {"wrong key", header(0) + cbc_raw(padded(gz), "Wkey0123456789ab"), 6},
    };
    stat_put(DEV_RPL_STAT_NORMAL);
    dev_replace_deinit();
    ASSERT_EQ(0, kora_zigbee_replace_init(""));
    int id = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, fx::sh("mkdir -p '" + (cloud->dir / "objects/lcbucket/rpl/pull") + "'"));
        ASSERT_TRUE(fx::write_file(cloud->dir / "objects/lcbucket/rpl/pull/dev_fr.tar.gz", c.object));
        ASSERT_TRUE(cloud->set(R"({"rpl_files":{"vdevpull":{"object":"/rpl/pull/dev_fr.tar.gz","key":")" + key +
                               R"("}}})"));
        put("/data/devices.txt", "\r\nffffffff\r\n");
        put("/data/devices1.txt", "\r\nffffffff\r\n");
        put("/data/iaszone.txt", "own zones");
        g_bound.clear();
        id++;
        std::string msg = R"({"reqType":"zigbee_diff_gateway","event":"d_zigbee_diff_gateway_sub_device_bind","jobId":)" +
                          std::to_string(id) + R"(,"gwId":"gwA","newSubDevMac":"00124b0001020304","newSubDevDevId":"vdevpull"})";
        ASSERT_TRUE(fx::wait_for([&] { return job(msg) == 0; }, 3000));
        std::string want = std::to_string(id) + " d_zigbee_diff_gateway_sub_device_bind " + std::to_string(c.result) + "\n";
        ASSERT_TRUE(fx::wait_for([&] { return reports().find(std::to_string(id) + " ") != std::string::npos; }, 20000));
        EXPECT_NE(std::string::npos, reports().find(want)) << reports();
        if (c.result == 0) {
            EXPECT_EQ("00124b0001020304", g_bound);
            EXPECT_EQ("pulled zones", get("/data/iaszone.txt"));
        } else {
            EXPECT_EQ("", g_bound);
        }
        // The step's end (its bind reports first) before the next message.
        ASSERT_TRUE(fx::wait_for([] { return dev_replace_job_get(dev_replace_ctx_get()) == nullptr; }, 5000));
    }
}

} // namespace
