// The panel's start-up of the gateway layer on the master's PC configuration: the device OS's
// service table holds the real services, the start-up runs through the gateway's start, and the
// panel's reset, engineering and firmware callbacks act on the root's files.
#include "cloud.h"
#include "user_engr_svc.h"
#include "user_zigbee.h"

#include "kora_devos_log_upd.h"
#include "kora_devos_utils.h"
#include "kora_gw_base_event.h"
#include "kora_gw_replace.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_svc_schema_upgrade.h"
#include "kora_svc_timer_task.h"
#include "kora_svc_upgrade.h"
#include "kora_ws_db_kv.h"
#include "pal_system.h"
#include "panel_pc_layout.h"
#include "quarn_ipc.h"
#include "scene_linkage.h"
#include "stTask.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace {

std::atomic<int> g_sub_run{0};

int on_sub_run(void *)
{
    g_sub_run++;
    return 0;
}

struct Env {
    fx::TempRoot root;
    app::Cloud *cloud = nullptr;
    Env()
    {
        EXPECT_EQ(app::panel_pc_layout(), 0);
        gw_event_subscribe(GW_EVT_SUB_RUN, "test_sub_run", on_sub_run, 0);
        stTask_init();
        quarn_ipc_msgq_init();
        cloud = new app::Cloud();
    }
};

Env &env()
{
    static Env *e = new Env();
    return *e;
}

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

} // namespace

TEST(CloudMain, TheDeviceOsReachesTheRealServices)
{
    env();
    const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
    // The device OS keeps a copy of the start-up's table.
    EXPECT_EQ(memcmp(ops, app::cloud_devos_ops(), sizeof *ops), 0);
    EXPECT_EQ(ops->net_stat, &netmgr_get_net_stat);
    EXPECT_EQ(ops->linkage_switch, &netmgr_linkage_switch);
    EXPECT_EQ(ops->linkage_reset, &netmgr_linkage_reset);
    EXPECT_EQ(ops->timer_task_clear, &svc_timer_task_clear);
    EXPECT_EQ(ops->upgrade_active, &kora_svc_upgrade_active);
    EXPECT_EQ(ops->schema_ug_cmd, &kora_svc_schema_ug_cmd);
    for (auto slot : {(void *)ops->link_is_up, (void *)ops->linkage_init, (void *)ops->mqc_start,
                      (void *)ops->mqc_disconnect, (void *)ops->mqc_quit, (void *)ops->mqc_reg_proto,
                      (void *)ops->mqc_reg_ext, (void *)ops->mqc_pro23_report, (void *)ops->timer_task_init,
                      (void *)ops->online_log_active, (void *)ops->dns_get_cloud_url, (void *)ops->active_info_get,
                      (void *)ops->dm_wifi_enable, (void *)ops->gw_reset, (void *)ops->versions_update,
                      (void *)ops->dynamic_cfg_get, (void *)ops->dynamic_cfg_ack, (void *)ops->pskkey_get,
                      (void *)ops->online_debug_log, (void *)ops->token_create, (void *)ops->gw_active})
        EXPECT_NE(slot, nullptr);
    // The device OS signs its own requests with the gateway's sender.
    EXPECT_EQ(ops->api_post, nullptr);
    EXPECT_EQ(ops->dev_post, nullptr);
    // A non-positive count starts no timer table.
    EXPECT_EQ(ops->timer_task_init(0), -2);
}

TEST(CloudMain, TheStartUpRunsThroughTheGatewayStart)
{
    env();
    EXPECT_EQ(g_sub_run.load(), 1);
    EXPECT_EQ(scene_linkage_oneclick_name_enable_get(), 1);
    EXPECT_STREQ(kora_gw_replacement_zigbee_ncp_ver(), "1.0.0");
    EXPECT_EQ(kora_devos_log_upd_get_name_cb(), &app::__log_upg_get_name_cb);
    ASSERT_NE(kora_devos_log_upd_fin_cb(), nullptr);
    EXPECT_EQ(kora_devos_log_upd_fin_cb()(0), 0);
    // Normal work mode: no engineering folders, so the configuration hooks refuse.
    EXPECT_EQ(app::__engr_cfg_sync_cb(), -1);
    EXPECT_EQ(app::__engr_cfg_remove_cb(), -1);
}

TEST(CloudMain, AResetOfAnotherTypeOnlyRemovesThePanelLog)
{
    Env &e = env();
    std::string log = e.root.at(CLOUD_PANEL_LOG_FILE);
    std::string pro = e.root.at(std::string(CLOUD_PANEL_PRO_DIR) + "/keep.json");
    fx::write_file(log, "x\n");
    fx::write_file(pro, "{}");
    EXPECT_EQ(app::__gw_reset_cb(7), 0);
    EXPECT_FALSE(exists(log));
    EXPECT_TRUE(exists(pro));
    EXPECT_FALSE(exists(e.root.at(CLOUD_FACTORY_RESET_FLAG)));
    // A missing log is no error.
    EXPECT_EQ(app::__gw_reset_cb(7), 0);
}

TEST(CloudMain, AFirmwareNoticeWithoutADescriptorStartsNothing)
{
    Env &e = env();
    EXPECT_EQ(app::cloud_gw_upgrade_cb(nullptr), -2);
    EXPECT_FALSE(exists(e.root.at(CLOUD_OTA_PACKAGE)));
    // A chunk or an end without the download slot is refused.
    uint32_t left = 5;
    uint8_t b = 1;
    EXPECT_EQ(app::__dev_ota_data(nullptr, 1, 0, &b, 1, &left, nullptr), -2);
    EXPECT_EQ(app::__dev_ota_notify(nullptr, 0, nullptr), -2);
}

TEST(CloudMain, EngineeringFoldersAreMadeUnderTheStorageFolderAndSynced)
{
    Env &e = env();
    ASSERT_EQ(app::user_engr_path_init(nullptr), -2);
    // The storage folder must exist; its engineering folder is made inside it.
    EXPECT_EQ(app::user_engr_path_init("/customer/nofolder"), -1);
    std::filesystem::create_directories(e.root.at("/customer/engtest/sub"));
    ASSERT_EQ(app::user_engr_path_init("/customer/engtest"), 0);
    EXPECT_STREQ(app::user_engr_get_path(), "/customer/engtest/engineer/");
    EXPECT_TRUE(exists(e.root.at("/customer/engtest/engineer/")));
    fx::write_file(e.root.at("/customer/engtest/engineer/app.config"), "new");
    std::filesystem::create_directories(e.root.at("/customer/engtest/engineer/sub"));
    fx::write_file(e.root.at("/customer/engtest/engineer/sub/x.cfg"), "deep");
    fx::write_file(e.root.at("/customer/engtest/app.config"), "old");
    EXPECT_EQ(app::__engr_cfg_sync_cb(), 0);
    std::string s;
    fx::read_file(e.root.at("/customer/engtest/app.config"), &s);
    EXPECT_EQ(s, "new");
    fx::read_file(e.root.at("/customer/engtest/sub/x.cfg"), &s);
    EXPECT_EQ(s, "deep");
    EXPECT_EQ(app::__engr_cfg_remove_cb(), 0);
    EXPECT_FALSE(exists(e.root.at("/customer/engtest/engineer/app.config")));
    EXPECT_TRUE(exists(e.root.at("/customer/engtest/engineer/sub/x.cfg")));
}

TEST(CloudSubdev, DpIdIsTakenFromTheDigitsAfterThePrefix)
{
    struct {
        const char *hmi;
        int dpid;
    } cases[] = {
        {"abcdefghijklmnopqrstuv", 0},               // 22 characters: no DP part
        {"abcdefghijklmnopqrstu99", 0},              // digits before the 24th character do not count
        {"abcdefghijklmnopqrstuvwa1b2c3", 123},      // digits in order, other characters skipped
        {"abcdefghijklmnopqrstuvw_none", 0},         // no digit
        {"abcdefghijklmnopqrstuvw99999999999999", 0}, // cannot be a DP id; no overflow
        {nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(app::cloud_dpid_from_hmiID(c.hmi), c.dpid) << (c.hmi ? c.hmi : "(null)");
}

TEST(CloudSubdev, NoBoundDeviceMatchesAnHmiId)
{
    env();
    EXPECT_EQ(app::get_nid_by_hmiID(nullptr, "prefix_vid_1"), nullptr);
    EXPECT_EQ(app::IsProDev(nullptr, ""), 0);
    EXPECT_EQ(app::IsProDev(nullptr, nullptr), 0);
}

TEST(CloudZigbee, OnOffStateIsReadWithinTheFrame)
{
    const uint8_t report_on[] = {0x00, 0x00, 0x10, 0x01};         // OnOff, boolean, 1
    const uint8_t rsp_off[] = {0x00, 0x00, 0x00, 0x10, 0x00};     // OnOff, success, boolean, 0
    const uint8_t rsp_fail[] = {0x00, 0x00, 0x86};                // unsupported attribute
    const uint8_t short_report[] = {0x00, 0x00, 0x10};            // value missing
    const uint8_t other_attr[] = {0x03, 0x40, 0x30, 0x01};        // StartUpOnOff first, enum8
    const uint8_t not_bool[] = {0x00, 0x00, 0x20, 0x01};          // OnOff with a uint8 type
    struct {
        uint8_t cmd_type, cmd;
        uint16_t cluster;
        const uint8_t *msg;
        uint16_t len;
        int want;
    } cases[] = {
        {0, 0x0A, 6, report_on, sizeof report_on, 1},
        {0, 0x01, 6, rsp_off, sizeof rsp_off, 0},
        {0, 0x01, 6, rsp_fail, sizeof rsp_fail, -1},
        {0, 0x0A, 6, short_report, sizeof short_report, -1},
        {0, 0x0A, 6, other_attr, sizeof other_attr, -1},
        {0, 0x0A, 6, not_bool, sizeof not_bool, -1},
        {0, 0x01, 6, rsp_off, 4, -1},
        {1, 0x0A, 6, report_on, sizeof report_on, -1},
        {0, 0x0A, 8, report_on, sizeof report_on, -1},
        {0, 0x0A, 6, nullptr, 4, -1},
    };
    for (const auto &c : cases) {
        z3_user_dev_report f = {};
        f.src_ep = 3;
        f.cmd_type = c.cmd_type;
        f.cmd_id = c.cmd;
        f.cluster_id = c.cluster;
        f.msg = c.msg;
        f.msg_len = c.len;
        EXPECT_EQ(app::user_zigbee_onoff_value(&f), c.want) << (int)c.cmd << " len " << c.len;
    }
}

TEST(CloudZigbee, ABooleanDpBecomesTheOnOffCommandOfItsEndpoint)
{
    kora_zigbee_frame f;
    ASSERT_EQ(app::user_zigbee_onoff_cmd("0123456789abcdef", 2, true, &f), 0);
    EXPECT_STREQ(f.dev_id, "0123456789abcdef");
    EXPECT_EQ(f.profile_id, 0x0104);
    EXPECT_EQ(f.cluster_id, 0x0006);
    EXPECT_EQ(f.src_ep, 1);
    EXPECT_EQ(f.dst_ep, 2);
    EXPECT_EQ(f.cmd_type, 1);
    EXPECT_EQ(f.cmd_id, 1);
    EXPECT_EQ(f.msg_len, 0);
    ASSERT_EQ(app::user_zigbee_onoff_cmd("0123456789abcdef", 3, false, &f), 0);
    EXPECT_EQ(f.cmd_id, 0);
    EXPECT_EQ(app::user_zigbee_onoff_cmd("0123456789abcdef", 7, true, &f), -1);
    EXPECT_EQ(app::user_zigbee_onoff_cmd(nullptr, 1, true, &f), -2);
}

// The end-of-engineering sync takes the open store with its latest changes: they stand in its
// journal until a checkpoint, and the copy carries the data file only as the checkpoint left it.
TEST(CloudMain, EngineeringSyncCarriesTheStoreWithItsRecentChanges)
{
    Env &e = env();
    char *sto = wd_get_storage_path();
    ASSERT_NE(sto, nullptr);
    std::string store = sto;
    pal_free(sto);
    if (store.back() != '/')
        store += '/';
    // The engineering folder of a fresh storage folder is the open store's own.
    std::filesystem::create_directories(e.root.at("/customer/engsync"));
    std::filesystem::create_directory_symlink(e.root.at(store), e.root.at("/customer/engsync/engineer"));
    ASSERT_EQ(app::user_engr_path_init("/customer/engsync"), 0);
    ASSERT_EQ(wd_common_write("engr_sync_probe", (const uint8_t *)"42", 3), 0);
    std::string pending, done;
    ASSERT_TRUE(fx::read_file(e.root.at(store + "kora_user.db"), &pending));
    EXPECT_EQ(app::__engr_cfg_sync_cb(), 0);
    ASSERT_TRUE(fx::read_file(e.root.at(store + "kora_user.db"), &done));
    EXPECT_NE(pending, done); // the change went from the journal into the data file
    for (const char *f : {"kora_user.db", "kora_enckey.db"}) {
        std::string from, to;
        ASSERT_TRUE(fx::read_file(e.root.at(store + f), &from)) << f;
        ASSERT_TRUE(fx::read_file(e.root.at(std::string("/customer/engsync/") + f), &to)) << f;
        EXPECT_EQ(from, to) << f;
        EXPECT_FALSE(exists(e.root.at(std::string("/customer/engsync/") + f + ".tmp"))) << f;
    }
}
