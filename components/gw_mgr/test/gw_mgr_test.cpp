// Gateway manager against the real store and the real services it starts: the services start once
// per process on "dev.run" (not the sub-device activation during a restore), engineering mode, the
// upgrade gate, the reset handling, and the accidental-reset guard with its recovery on the test
// clock.
#include "devos_test_util.h"
#include "gw_mgr_bt_svc.h"
#include "kora_bt_gw_svc.h"
#include "subdev_core.h"
#include "subdev_test_util.h"

#include "fault_replace.h"
#include "group_scene.h"
#include "gw_base.h"
#include "gw_engineer.h"
#include "gw_engineer_files.h"
#include "gw_netcfg_upper.h"
#include "lan_cluster_upper_cbs.h"
#include "kora_svc_upgrade.h"
#include "subdev_bind_engr.h"
#include "gw_kv_db.h"
#include "gw_mgr.h"
#include "gw_mgr_mesh_ops.h"
#include "kora_gw_bt_mesh_ops.h"
#include "rapid_prov.h"
#include "home_security.h"
#include "kora_gw_replace.h"
#include "kora_iot_com_api.h"
#include "kora_iot_gw_mgr.h"
#include "kora_svc_lan.h"
#include "lan_cluster_node.h"
#include "lan_scene_linkage.h"
#include "mqc_app.h"
#include "kora_svc_netmgr_linkage.h"
#include "rcd_db.h"
#include "scene_linkage.h"
#include "subdev_mgr.h"
#include "subdev_sto_rcd.h"

#include "app_agent_engr.h"
#include "gw_engineer_lan.h"
#include "kora_app_config.h"
#include "kora_engr_api.h"
#include "kora_iot_upgrade.h"
#include "lan_engr_cbs.h"
#include "subdev_engr.h"

#include <cjson/cJSON.h>
#include <mbedtls/md5.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace devos_test;

namespace {

// Starts recording the three events that the tests count, once for the whole process. Each test
// then clears the record through the fixture's start instead of subscribing again.
struct Watch : ::testing::Environment {
    void SetUp() override
    {
        for (const char *e : {EVENT_GW_BASE_RUN, "dev.reset", "grp.sce.sto"})
            Events::get().watch(e);
    }
};
// Registered during static initialisation, so before the tests run. googletest sets environments
// up in the order of registration, so Env is ready before Watch asks for its events; it also owns
// and deletes both objects.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);
const auto *g_watch = ::testing::AddGlobalTestEnvironment(new Watch);

// What the gateway callbacks received, in order. They are globals because the callbacks are plain
// function pointers, whose lambdas cannot capture the fixture; start empties them.
std::vector<int> g_status, g_resets;

// Gives each test an open record store and a manager that has been through its pre-init in normal
// mode. The services are process-wide, so stop also takes down those that a particular test did
// not start and puts back the shared settings that tests change.
class GwMgr : public DevosFixture {
protected:
    void SetUp() override
    {
        DevosFixture::SetUp();
        ASSERT_EQ(rcd_db_init("/data"), 0);
        start();
    }
    void TearDown() override
    {
        // The services go down while the store is still open; the record store is closed last.
        stop();
        DevosFixture::TearDown();
        rcd_db_uninit();
    }
    // A fresh manager and fresh services over the same store.
    void start()
    {
        g_status.clear();
        g_resets.clear();
        GW_ENTITY_CBS_S cbs = {};
        cbs.gw_status_cb = [](int s) { g_status.push_back(s); };
        cbs.gw_reset_cb = [](int t) { g_resets.push_back(t); };
        kora_devos_set_gw_cbs(&cbs);
        put(get_gw_cntl()->gw_if.id, "gw0001");
        // Cleared just before the pre-init, so its own log lines count in the test while those of
        // the previous run do not.
        Events::get().clear();
        Log::get().clear();
        ASSERT_EQ(gw_mgr_pre_init(), 0);
    }
    void stop()
    {
        gw_mgr_deinit();
        gw_subdev_deinit();
        group_scene_deinit();
        scene_linkage_deinit();
        lan_scene_linkage_deinit();
        home_security_deinit();
        lan_dev_base_module_deinit();
        kora_svc_lan_deinit();
        // From here on the shared switches return to their normal values. Engineering mode, for
        // one, sets the multi-gateway parameter to 0 and installs a permit hook, which would
        // otherwise carry over into the next test.
        gw_engineer_set_upgrade_allow(1);
        gw_base_set_param(GW_BASE_PARAM_LAN_MULTI_GW, 1);
        mqc_app_set_permit_hook(nullptr);
        set_gw_ext_stat(0);
        GW_ENTITY_CBS_S none = {};
        kora_devos_set_gw_cbs(&none);
        // Work still queued by the stopped services is finished here, so it cannot show up in the
        // next run's events or log.
        drain();
    }
    // Gives a table case a first start of its own. The store stays open and keeps its contents, so
    // a case must write each stored value it depends on.
    void restart()
    {
        stop();
        start();
    }
    static void set_fr_stat(const char *v)
    {
        // The state is stored as text without its terminating zero: "2" is a single byte.
        ASSERT_EQ(wd_common_write(FAULT_REPLACE_STAT_KEY, (const uint8_t *)v, (uint32_t)strlen(v)), 0);
    }
    // Tells whether the key can be read; a failed read counts as absent. The read allocates the
    // value, which is released here because just its existence matters.
    static bool kv_s_has(const char *key)
    {
        uint8_t *d = nullptr;
        uint32_t n = 0;
        if (gw_cm_kv_s_read(key, &d, &n) != 0)
            return false;
        pal_free(d);
        return true;
    }
};

TEST_F(GwMgr, PreInitSetsTheDpPairAndTheLanService)
{
    EXPECT_NE(gw_base_get_dp_cmd_ops()->send_cmd, nullptr);
    // In normal mode the command pair must not be the engineering one; the engineering test below
    // expects the opposite.
    EXPECT_NE(gw_base_get_dp_cmd_ops()->send_cmd, engr_smart_frame_send_cmd);
    EXPECT_EQ(kora_svc_lan_buf_size_get(), 4096u);
    EXPECT_EQ(kora_svc_lan_client_num_get(), 32u);
    ASSERT_EQ(kora_svc_lan_closed_cb_num(), 1);
    // The cluster does not hold the LAN, so the LAN may close.
    EXPECT_EQ(kora_svc_lan_closed_cb_get(0)(), 1);
    EXPECT_EQ(Log::get().count("set client num 32"), 1);
    EXPECT_EQ(Log::get().count("ignore SIGPIPE"), 1);
    // "lan.enable" turns the sub-devices' LAN service on.
    EXPECT_EQ(gw_subdev_lansrv_is_enabled(), 0);
    // The check before and the one after the event show that the event itself makes the change,
    // not the pre-init.
    qx_publish_event("lan.enable", nullptr);
    EXPECT_EQ(gw_subdev_lansrv_is_enabled(), 1);
}

TEST_F(GwMgr, FirstDevInitStartsTheSubdevManagerAndSetsTheAttributeBits)
{
    // A bit set beforehand shows that the init adds to the attribute word instead of replacing it:
    // 0x1 with 0x400 and 0x80 gives 0x481.
    kora_devos_set_dev_attribute(0x1);
    // Fault replacement and the stored alarm flag have to be in place before the event, since the
    // attribute word is checked right after the first init.
    kora_gw_fault_zigbee_enable();
    ASSERT_EQ(wd_common_write(HOME_SECURITY_ALARM_FLAG_KEY, (const uint8_t *)"1", 1), 0);
    qx_publish_event(EVENT_DEV_INIT, nullptr);
    EXPECT_EQ(gw_subdev_mgr_is_inited(), 1);
    EXPECT_EQ(kora_devos_get_dev_attribute(), 0x1u | 0x400u | 0x80u);
    EXPECT_EQ(std::string(gw_engineer_folder_get()), "/data/engineer/");
    qx_publish_event(EVENT_DEV_INIT, nullptr);
    EXPECT_EQ(Log::get().count("already inited"), 1);
    kora_devos_set_dev_attribute(0);
}

TEST_F(GwMgr, DevRunStartsTheServicesOnce)
{
    // Stored states "2" and "3" count as a restore in progress, "0" and "1" do not. During a
    // restore the services still start, but the sub-device activation and the scenes' first cloud
    // sync are left out.
    struct Case {
        const char *fr_stat;
        int restoring;
    } cases[] = {{"0", 0}, {"2", 1}, {"3", 1}, {"1", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fr_stat);
        restart();
        set_fr_stat(c.fr_stat);
        ASSERT_EQ(gw_subdev_init(), 0);
        qx_publish_event(EVENT_DEV_RUN, nullptr);
        // The second event must just be logged as already done; the counts of 1 below would be 2
        // if it started the services again.
        qx_publish_event(EVENT_DEV_RUN, nullptr);
        EXPECT_EQ(Log::get().count("already b_actived"), 1);
        EXPECT_EQ(Events::get().count(EVENT_GW_BASE_RUN), 1);
        EXPECT_EQ(group_scene_is_inited(), 1);
        EXPECT_EQ(lan_dev_base_module_is_inited(), 1);
        EXPECT_EQ(scene_linkage_is_inited(), 1);
        EXPECT_EQ(scene_linkage_get_init_sync_cloud(), c.restoring ? 0 : 1);
        EXPECT_EQ(lan_scene_linkage_is_inited(), 1);
        EXPECT_EQ(home_security_init_count(), 1);
        // The restoring flag doubles as the expected number of log lines: 1 during a restore, else
        // 0.
        EXPECT_EQ(Log::get().count("system in restore procedure,do not init sub-list."), c.restoring);
        EXPECT_EQ(Log::get().count("gw_subdev_active"), c.restoring ? 0 : 1);
        EXPECT_EQ(Log::get().count("Dont't Upload Sdk Version"), 1);
        Events::get().clear();
    }
}

TEST_F(GwMgr, EngineeringModeRefusesTheCloudAndTakesTheDpCommands)
{
    // The fixture has already run the pre-init in normal mode. The manager and the LAN service are
    // taken down first, because the pre-init chooses the command pair by the mode in force when it
    // runs.
    gw_mgr_deinit();
    kora_svc_lan_deinit();
    ASSERT_EQ(gw_mgr_set_engr_mode(), 0);
    EXPECT_EQ(gw_mgr_get_engr_mode(), 1);
    EXPECT_NE(kora_iot_api_pre_handle_get(), nullptr);
    EXPECT_EQ(gw_base_get_param(GW_BASE_PARAM_LAN_MULTI_GW), 0u);
    ASSERT_EQ(gw_mgr_pre_init(), 0);
    EXPECT_EQ(gw_base_get_dp_cmd_ops()->send_cmd, engr_smart_frame_send_cmd);
    EXPECT_EQ(gw_base_get_dp_cmd_ops()->gw_subdev_register_cb, engr_smart_frame_reg_dev_ops);
    qx_publish_event(EVENT_DEV_RUN, nullptr);
    MQC_PERMIT_HOOK hook = mqc_app_get_permit_hook();
    ASSERT_NE(hook, nullptr);
    // 0 refuses the cloud connection. The hook is asked twice to show that the refusal holds, and
    // the event count below shows that the repeated question does not publish the run event again.
    EXPECT_EQ(hook(), 0);
    EXPECT_EQ(hook(), 0);
    EXPECT_EQ(Events::get().count(EVENT_GW_BASE_RUN), 1);
}

// The answer that app_check gives next and how often it was asked; each test sets both before it
// calls the gate.
int g_app_answer, g_app_calls;
int app_check(const void *)
{
    g_app_calls++;
    return g_app_answer;
}

TEST_F(GwMgr, UpgradeGate)
{
    GW_ENTITY_CBS_S cbs = {};
    cbs.gw_ug_ext_cb = app_check;
    gw_mgr_init(&cbs);
    GW_UG_EXT_CB gw_gate = kora_iot_get_gw_cbs()->gw_ug_ext_cb;
    DEV_UG_EXT_CB dev_gate = kora_iot_get_gw_cbs()->dev_ug_ext_cb;
    ASSERT_NE(gw_gate, nullptr);
    // The table must hold the manager's own gate and not the application's function, or the
    // backup, restore and engineering checks would be bypassed.
    ASSERT_NE(gw_gate, app_check);
    ASSERT_NE(dev_gate, nullptr);
    // 1 allows an upgrade. The gateway gate asks the application first and returns any other
    // answer as it is: 7 stays 7. After a 1 it checks backup or restore, then the engineering
    // permission, and refuses with 40. The device gate makes the same two checks without the
    // application. In the second case both would refuse, yet just the fault-replacement line
    // appears, because that check comes first.
    struct Case {
        int app;
        uint8_t ext_stat;
        int engr_allow;
        int gw_want, dev_want;
        int fr_logs, engr_logs;
    } cases[] = {
        {1, 0, 1, 1, 1, 0, 0},
        {0, GW_EXT_STAT_BACKUP, 0, 0, 40, 1, 0}, // the application refuses: only the device gate asks
        {7, 0, 1, 7, 1, 0, 0},
        {1, GW_EXT_STAT_BACKUP, 1, 40, 40, 2, 0},
        {1, GW_EXT_STAT_RESTORE, 1, 40, 40, 2, 0},
        {1, GW_EXT_STAT_NORMAL, 0, 40, 40, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.app * 100 + c.ext_stat * 10 + c.engr_allow);
        Log::get().clear();
        g_app_answer = c.app;
        g_app_calls = 0;
        set_gw_ext_stat(c.ext_stat);
        gw_engineer_set_upgrade_allow(c.engr_allow);
        EXPECT_EQ(gw_gate(nullptr), c.gw_want);
        EXPECT_EQ(g_app_calls, 1);
        EXPECT_EQ(dev_gate("dev01", nullptr), c.dev_want); // no application check for devices
        // Both gates write to the same log, so a case that both refuse gives 2 lines and one that
        // the device gate alone refuses gives 1.
        EXPECT_EQ(Log::get().count("FAULT_REPLACE not allow upgrade"), c.fr_logs);
        EXPECT_EQ(Log::get().count("engr not allow upgrade"), c.engr_logs);
    }
}

// The device OS's entity inits reach the gateway manager through the table it registers: the
// installed table has the same gate in front of the application's check.
TEST_F(GwMgr, DevosEntityInitPutsTheGateInFront)
{
    // Must come before the entity init, which reaches the manager through this table.
    gw_mgr_reg_devos_cbs();
    GW_ENTITY_CBS_S cbs = {};
    cbs.gw_ug_ext_cb = app_check;
    kora_iot_gw_mgr_entity_init(&cbs);
    GW_UG_EXT_CB gw_gate = kora_iot_get_gw_cbs()->gw_ug_ext_cb;
    ASSERT_NE(gw_gate, nullptr);
    ASSERT_NE(gw_gate, app_check);
    g_app_answer = 7;
    g_app_calls = 0;
    EXPECT_EQ(gw_gate(nullptr), 7);
    EXPECT_EQ(g_app_calls, 1);
    // Takes the manager's table out again, so that later tests are not routed through it.
    kora_iot_reg_gw_mgr_cbs(nullptr);
}

TEST_F(GwMgr, DevResetByTypeAndActivationState)
{
    // Type 4 clears the local data in both states tried and leaves fault replacement alone. The
    // other types end the fault replacement and clear the home security data. Types 1 and 3 also
    // clear the local data while the state is 0; type 1 in state 1 removes the engineering files
    // instead, and type 2 in state 2 does neither.
    struct Case {
        int type;
        uint8_t stat;
        bool local_clear, fr_cleared, engr_reset, hs_clear;
    } cases[] = {
        {4, 2, true, false, false, false}, {4, 0, true, false, false, false}, {1, 0, true, true, false, true},
        {3, 0, true, true, false, true},   {1, 1, false, true, true, true},   {2, 2, false, true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type * 10 + c.stat);
        restart();
        // The init event sets the engineering folder's path, which the reset needs in order to
        // find the two files created below.
        qx_publish_event(EVENT_DEV_INIT, nullptr); // the engineering folder
        // The result is ignored because the folder remains from the previous case: the root
        // belongs to the test, not to the case.
        mkdir(root_.at("/data/engineer").c_str(), 0755);
        ASSERT_TRUE(fx::write_file(root_.at("/data/engineer/cloud.config"), "{}"));
        ASSERT_TRUE(fx::write_file(root_.at("/data/engineer/sub_dev.config"), "{}"));
        // Each case starts from a restore in progress and a probe value in the local store, so
        // that both clearings can be seen as changes.
        set_fr_stat("2");
        ASSERT_EQ(gw_cm_kv_s_write("probe", (const uint8_t *)"x", 2), 0);
        get_gw_cntl()->gw_wsm.stat = c.stat;
        // Drops what the restart and the init event recorded, leaving the effects of the reset
        // alone to be counted.
        Events::get().clear();
        Log::get().clear();
        qx_publish_event("dev.reset", DEVOS_EVT_INT(c.type));
        EXPECT_EQ(!kv_s_has("probe"), c.local_clear);
        EXPECT_EQ(Events::get().count("grp.sce.sto"), c.local_clear ? 1 : 0);
        EXPECT_EQ(fault_replace_stat_get(), c.fr_cleared ? 0 : 2);
        EXPECT_EQ(fault_replace_is_restoring(), c.fr_cleared ? 0 : 1);
        struct stat st;
        // A stat that fails means that the file is gone, so the comparison is true exactly when
        // the reset removed it.
        EXPECT_EQ(stat(root_.at("/data/engineer/cloud.config").c_str(), &st) != 0, c.engr_reset);
        EXPECT_EQ(stat(root_.at("/data/engineer/sub_dev.config").c_str(), &st) != 0, c.engr_reset);
        EXPECT_EQ(Log::get().count("Will clear home security save data."), c.hs_clear ? 1 : 0);
    }
}

TEST_F(GwMgr, ActivatePostClearsFaultReplacementOnACloudReset)
{
    // The replacement state is cleared just when the answer says true and the gateway's state is
    // 2. With state 0, with false or without the member it stays at 2.
    struct Case {
        const char *answer;
        uint8_t stat;
        int fr_after;
    } cases[] = {
        {"{\"resetFactory\":true}", 2, 0},
        {"{\"resetFactory\":true}", 0, 2},
        {"{\"resetFactory\":false}", 2, 2},
        {"{}", 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        // Written anew for each case, because the first one clears it.
        set_fr_stat("2");
        get_gw_cntl()->gw_wsm.stat = c.stat;
        cJSON *a = cJSON_Parse(c.answer);
        qx_publish_event(EVENT_ACTIVATE_POST, a);
        // The event carries a bare pointer to the answer; the test keeps ownership and frees the
        // tree after the publish has returned.
        cJSON_Delete(a);
        EXPECT_EQ(fault_replace_stat_get(), c.fr_after);
    }
}

// Sets the gateway's working state in memory and writes the same to the store, so that both agree
// when a test begins. The token, region and registration key are the three items that the guard
// puts aside.
void store_wsm(uint8_t stat)
{
    GW_WORK_STAT_MAG_S *w = &get_gw_cntl()->gw_wsm;
    // Clears what an earlier case left in the shared structure before the known values go in.
    memset(w, 0, sizeof *w);
    w->stat = stat;
    put(w->token, "tok12345");
    put(w->region, "EU");
    put(w->reg_key, "rk01");
    ASSERT_EQ(wd_gw_wsm_write(w), 0);
}

TEST_F(GwMgr, GuardOnAnUnactivatedGatewayDoesNothing)
{
    store_wsm(0);
    EXPECT_EQ(kora_gw_wired_unactive_prevent_false_touch(), 0);
    // The guard answers 0 here as well, so the log line and the untouched token are what tell this
    // path from the one that resets.
    EXPECT_EQ(Log::get().count("No Need Process"), 1);
    EXPECT_FALSE(kv_s_has(GW_MGR_UNACTIVE_TOKEN_KEY));
    EXPECT_EQ(Events::get().count("dev.reset"), 0);
    EXPECT_TRUE(g_status.empty());
    EXPECT_TRUE(g_resets.empty());
    EXPECT_EQ(std::string(get_gw_cntl()->gw_wsm.token), "tok12345");
}

TEST_F(GwMgr, GuardKeepsTheItemsAndResets)
{
    store_wsm(2);
    EXPECT_EQ(kora_gw_wired_unactive_prevent_false_touch(), 0);
    EXPECT_TRUE(kv_s_has(GW_MGR_UNACTIVE_REGION_KEY));
    EXPECT_TRUE(kv_s_has(GW_MGR_UNACTIVE_TOKEN_KEY));
    EXPECT_TRUE(kv_s_has(GW_MGR_UNACTIVE_REGIST_KEY));
    // Read back from the store and not from memory, since a restart would load the stored record:
    // the state went from 2 to 1 and the token is empty.
    GW_WORK_STAT_MAG_S w = {};
    ASSERT_EQ(wd_gw_wsm_read(&w), 0);
    EXPECT_EQ(w.stat, 1);
    EXPECT_EQ(w.token[0], 0);
    EXPECT_EQ(Events::get().count("dev.reset"), 1);
    // Recorded events carry their integer after a colon; the guard's reset is type 2, and it is
    // the last event published.
    EXPECT_EQ(Events::get().seen().back(), "dev.reset:2");
    EXPECT_EQ(g_status, std::vector<int>{0});
    EXPECT_EQ(g_resets, std::vector<int>{2});
    // Token and registration key stay out of the log.
    EXPECT_EQ(Log::get().count("region:EU, token:******, regist_key:******"), 1);
    EXPECT_EQ(Log::get().count("tok12345"), 0);
    EXPECT_EQ(Log::get().count("rk01"), 0);
}

std::mutex g_binds_mu;
std::vector<std::string> g_binds;
// Stands in for the subscriber of the activation event and keeps the text it carries. The recovery
// publishes from the timer thread while the test thread reads, hence the lock.
int on_link_activate(void *data)
{
    auto *e = static_cast<netmgr_link_activate_evt *>(data);
    {
        std::lock_guard<std::mutex> g(g_binds_mu);
        g_binds.emplace_back(e->data ? e->data : "");
    }
    // The subscriber owns the text and must release it; the event structure itself is left alone.
    pal_free(e->data);
    return 0;
}

TEST_F(GwMgr, RecoveryAfterThirtySeconds)
{
    // The recovery needs all three stored items and state 1. Each of the middle cases removes one
    // item, and the last has all of them but state 0.
    struct Case {
        const char *missing; // the item not stored, or null
        uint8_t stat;
        bool recovers;
    } cases[] = {
        {nullptr, 1, true},
        {GW_MGR_UNACTIVE_REGION_KEY, 1, false},
        {GW_MGR_UNACTIVE_TOKEN_KEY, 1, false},
        {GW_MGR_UNACTIVE_REGIST_KEY, 1, false},
        {nullptr, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.missing ? c.missing : "all") + " stat " + std::to_string(c.stat));
        restart();
        g_binds.clear();
        ASSERT_EQ(qx_subscribe_event(EVENT_LINK_ACTIVATE, "gw_mgr_test", on_link_activate, SUBSCRIBE_TYPE_NORMAL), 0);
        store_wsm(2);
        // The guard stores the three items and moves the saved state from 2 to 1, which is the
        // starting point of every case.
        ASSERT_EQ(kora_gw_wired_unactive_prevent_false_touch(), 0);
        if (c.missing) {
            ASSERT_EQ(gw_cm_kv_s_delete(c.missing), 0);
        }
        // Changes the state in memory alone. The stored record keeps 1, which is why the cases
        // without recovery expect 1 below, even the one that sets 0 here.
        get_gw_cntl()->gw_wsm.stat = c.stat;
        ASSERT_EQ(kora_gw_wired_unactive_recover_start(), 0);
        // Stops one second short of the delay to show that nothing runs early; the next 1000 ms
        // reach it exactly.
        advance(GW_MGR_RECOVER_DELAY_MS - 1000);
        drain();
        EXPECT_EQ(Log::get().count("__active_recover_cb"), 0);
        advance(1000);
        ASSERT_TRUE(wait_for([] { return Log::get().count("__active_recover_cb") == 1; }));
        // The recovery runs on the timer thread; removing the stored items is its last step.
        if (c.recovers) {
            ASSERT_TRUE(wait_for([] { return !kv_s_has(GW_MGR_UNACTIVE_REGIST_KEY); }));
        }
        GW_WORK_STAT_MAG_S w = {};
        ASSERT_EQ(wd_gw_wsm_read(&w), 0);
        if (c.recovers) {
            EXPECT_EQ(w.stat, 2);
            EXPECT_EQ(std::string(w.token), "tok12345");
            // The activation text is region, token and registration key joined without separators:
            // "EU", "tok12345" and "rk01".
            EXPECT_EQ(g_binds, std::vector<std::string>{"EUtok12345rk01"});
            EXPECT_FALSE(kv_s_has(GW_MGR_UNACTIVE_REGION_KEY));
            EXPECT_FALSE(kv_s_has(GW_MGR_UNACTIVE_TOKEN_KEY));
            EXPECT_FALSE(kv_s_has(GW_MGR_UNACTIVE_REGIST_KEY));
        } else {
            EXPECT_EQ(w.stat, 1);
            EXPECT_TRUE(g_binds.empty());
            for (const char *k : {GW_MGR_UNACTIVE_REGION_KEY, GW_MGR_UNACTIVE_TOKEN_KEY, GW_MGR_UNACTIVE_REGIST_KEY}) {
                // A recovery that does not take place must keep the stored items, so each key is
                // still there except the one that the case itself deleted.
                EXPECT_EQ(kv_s_has(k), !c.missing || strcmp(k, c.missing) != 0) << k;
            }
        }
        EXPECT_EQ(Log::get().count("tok12345"), 0);
        // The cases share one process and each subscribes at its start; without this a later event
        // would reach the handler more than once.
        qx_unsubscribe_event(EVENT_LINK_ACTIVATE, "gw_mgr_test", on_link_activate);
    }
}

} // namespace

namespace {
// Counts calls of the data callback; the test expects 0, since no download gets as far as
// delivering data.
int g_ug_data_calls;
int ug_data_cb(const ug_info *, uint32_t, uint32_t, const uint8_t *, uint32_t, uint32_t *, void *)
{
    return ++g_ug_data_calls, 0;
}
int ug_finish_cb(const ug_info *, int, void *) { return 0; }
} // namespace

// Engineering mode hands the sub-device manager the agent's LAN download and version report,
// adapted to the manager's own callback types.
TEST_F(GwMgr, EngineeringSubdevHooksReachTheLanAgent)
{
    ASSERT_EQ(0, netcfg_engr_subdev_cbs_init(engr_gw_get_schema));
    const engr_subdev_cbs *e = engr_subdev_cbs_get();
    ASSERT_NE(nullptr, e->upgrade_download);
    ASSERT_NE(nullptr, e->ver_report);
    EXPECT_EQ(e->engr_gw_get_schema, engr_gw_get_schema);
    ug_info info = {};
    // The hooks take the callbacks as untyped pointers. A missing data callback or missing image
    // information is refused with -2, before the agent is asked.
    EXPECT_EQ(-2, e->upgrade_download("dev1", &info, nullptr, (void *)ug_finish_cb, nullptr));
    EXPECT_EQ(-2, e->upgrade_download("dev1", nullptr, (void *)ug_data_cb, (void *)ug_finish_cb, nullptr));
    // The agent has not started: its own answer comes back.
    EXPECT_EQ(-1, e->upgrade_download("dev1", &info, (void *)ug_data_cb, (void *)ug_finish_cb, nullptr));
    // A device the manager does not know.
    EXPECT_EQ(-6, e->ver_report("nodev", "1.0.1", nullptr, 0, 1));
    EXPECT_EQ(0, g_ug_data_calls);
}

// The cluster's upward table: the scenes' node time-out and the device OS's properties report.
TEST_F(GwMgr, ClusterUpwardSlotsAreFilled)
{
    // Fetched after the fixture's pre-init, and each slot is checked for null before it is called.
    lan_cluster_upper_cbs c = lan_cluster_upper_cbs_get();
    ASSERT_NE(nullptr, c.linkage_node_timeout_get);
    EXPECT_EQ(180, c.linkage_node_timeout_get());
    ASSERT_NE(nullptr, c.props_report_async);
    // A null argument is answered with -2, which shows that the slot leads to a function that
    // checks its input, without any report being sent.
    EXPECT_EQ(-2, c.props_report_async(nullptr));
}

// The Bluetooth gateway reaches rapid provisioning through its mesh entry table.
TEST_F(GwMgr, MeshEntryTableCarriesRapidProvisioning)
{
    gw_mgr_mesh_ops_install();
    kora_gw_bt_mesh_ops o;
    kora_gw_bt_mesh_ops_get(&o);
    EXPECT_EQ(o.rapid_prov_adv_proc, &rapid_prov_rx);
    EXPECT_EQ(o.rapid_prov_vendor_msg_send, &mesh_set_dev_proxy_timed);
    EXPECT_NE(nullptr, o.start); // the mesh side's own slots stay
    ASSERT_NE(nullptr, o.rapid_prov_start);
    EXPECT_EQ(0, kora_gw_bt_mesh_rapid_prov_start(nullptr, 0)); // not set up: nothing done
}

namespace {

// The gateway image as put together from the pieces delivered, compared with the sent one at the
// end.
std::string g_image;
// -1 means not finished. It is atomic because the test polls it while the download may finish on
// another thread.
std::atomic<int> g_gw_done{-1};
int gw_img_data(const ug_info *, uint32_t, uint32_t offset, const uint8_t *d, uint32_t len, uint32_t *left, void *)
{
    // Pieces must arrive without gaps or repeats: each offset has to equal the number of bytes
    // collected so far.
    if (offset != g_image.size())
        return -1;
    g_image.append((const char *)d, len);
    *left = 0;
    // With left at 0 and this result the whole piece counts as taken, so no bytes need to be
    // offered again.
    return 0;
}
int gw_img_done(const ug_info *, int status, void *)
{
    g_gw_done = status;
    return 0;
}
// The panel's gateway handler: the download of a cloud notice, in 4 KiB pieces.
int app_gw_upgrade(const ug_info *fw)
{
    return kora_iot_upgrade_gw(fw, gw_img_data, gw_img_done, nullptr, 1, 4096);
}

// The digest as 32 lowercase hex digits, the form in which the upgrade query carries it. The
// buffer has a 33rd byte for the terminator that snprintf writes after each pair.
std::string md5_hex(const std::string &d)
{
    uint8_t dg[16];
    mbedtls_md5_ret((const uint8_t *)d.data(), d.size(), dg);
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", dg[i]);
    return hex;
}

// Builds a data chunk as the tool sends it: the offset in four bytes, highest first, then the
// image bytes. An offset of 0x1000 becomes 00 00 10 00.
std::string chunk(uint32_t offset, const std::string &bytes)
{
    std::string c;
    for (int i = 3; i >= 0; i--)
        c += (char)(offset >> (8 * i));
    return c + bytes;
}

// The upgrade notice that must precede an upgrade request: version, size and digest of the image
// to be fetched.
std::string query(const char *ver, size_t size, const std::string &md5)
{
    return std::string("{\"swVer\":\"") + ver + "\",\"fileSize\":" + std::to_string(size) + ",\"fileMd5\":\"" + md5 +
           "\"}";
}

} // namespace

// The installer's tool upgrades the gateway and a Zigbee device over the LAN: the agent's requests
// reach the engineering table; the gateway's image goes through the application's handler and the
// public upgrade start, pre-handled onto the LAN download; a device's through the Zigbee upgrade
// and the sub-device download. Runs last: it leaves engineering mode's tables behind.
TEST_F(GwMgr, EngineeringLanUpgradeOfTheGatewayAndOfADevice)
{
    cJSON *c = cJSON_Parse("{\"storage_path\":\"/data/\",\"cache_path\":\"/data/\"}");
    ASSERT_EQ(kora_set_config(c), 0);
    cJSON_Delete(c);
    // As in the engineering mode test, the normal pre-init is undone before the mode is set and
    // the pre-init runs again.
    gw_mgr_deinit();
    kora_svc_lan_deinit();
    ASSERT_EQ(gw_mgr_set_engr_mode(), 0);
    ASSERT_EQ(gw_mgr_pre_init(), 0);
    ASSERT_EQ(kora_engr_zigbee_enable(), 0);
    // Static, so the table remains valid after this test returns. Just the gateway upgrade slot is
    // filled.
    static const ENGR_INFRA_CBS_S infra = {nullptr, nullptr, nullptr, nullptr, app_gw_upgrade, nullptr};
    ASSERT_EQ(kora_user_iot_engineer_register("pid1234", &infra, nullptr), 0);
    ASSERT_EQ(0, netcfg_engr_subdev_cbs_init(engr_gw_get_schema));
    gw_engineer_lan_cbs_register();
    ASSERT_EQ(0, engr_lan_upgrade_init());
    // A connected pair gives the agent a real descriptor to work with, without a server or a
    // network.
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));

    // 3000 bytes stay under the 4096-byte piece size, so one chunk carries the whole image. The
    // pattern runs through all 256 byte values before it repeats, so a shifted or cut copy would
    // not compare equal.
    std::string img;
    for (int i = 0; i < 3000; i++)
        img += (char)(i * 7 + 3);
    engr_lan_gw_upgrade_query(sv[0], 1, 250, query("9.9.9", img.size(), md5_hex(img)).c_str());
    // An empty cid means the gateway itself; the requests further down name a device instead.
    ASSERT_EQ(0, __lan_dev_upgrade(sv[0], 2, 230, "{\"cid\":\"\",\"firmwareType\":0}"));
    EXPECT_TRUE(engr_lan_upgrading());
    // The socket is no client of the agent (no server runs here): its requests go nowhere, so
    // the image comes as the one chunk it asked for first.
    std::string ch = chunk(0, img);
    ASSERT_EQ(0, engr_lan_upgrade_data_recv(sv[0], 3, 231, (const uint8_t *)ch.data(), (uint32_t)ch.size()));
    ASSERT_TRUE(wait_for([] { return g_gw_done.load() != -1; }));
    EXPECT_EQ(0, g_gw_done.load());
    EXPECT_EQ(img, g_image);
    // Waited for separately, because the finish callback can run before the agent has left its
    // upgrading state.
    ASSERT_TRUE(wait_for([] { return !engr_lan_upgrading(); }));

    // A device's image larger than a Zigbee device takes: the Zigbee upgrade's refusal is the tool's.
    const char *dev = "{\"cid\":\"00124b0000aa0001\",\"firmwareType\":10}";
    // 0x200000 is 2 MiB. The size in the notice alone decides here; no image data is sent.
    engr_lan_gw_upgrade_query(sv[0], 4, 250, query("1.0.1", 0x200000, md5_hex(img)).c_str());
    EXPECT_EQ(-1, __lan_dev_upgrade(sv[0], 5, 230, dev));
    // The Zigbee side's own code, -4, is found in the log, while the tool's request is answered
    // with a plain -1.
    EXPECT_EQ(1, Log::get().count("dev_lan_ug_cb ret:-4"));
    // A fitting one starts the device's download from the tool; a broken chunk ends it.
    engr_lan_gw_upgrade_query(sv[0], 6, 250, query("1.0.1", img.size(), md5_hex(img)).c_str());
    ASSERT_EQ(0, __lan_dev_upgrade(sv[0], 7, 230, dev));
    EXPECT_TRUE(engr_lan_upgrading());
    EXPECT_EQ(1, Log::get().count("zigbee 00124b0000aa0001 start upgrade... ver:1.0.1 file_size:3000"));
    // Two bytes cannot even hold the four-byte offset, so the chunk is refused and the running
    // download ends with an error.
    EXPECT_EQ(-1, engr_lan_upgrade_data_recv(sv[0], 8, 231, (const uint8_t *)"ab", 2));
    ASSERT_TRUE(wait_for([] { return Log::get().count("dev download error.download_result = 1.") == 1; }));
    EXPECT_FALSE(engr_lan_upgrading());

    // The callbacks and the mode are removed before the sockets close, so the agent has no way
    // left to reach the closed descriptors through them.
    lan_engr_cbs_register(nullptr);
    kora_engr_mode_clear();
    close(sv[0]);
    close(sv[1]);
}

namespace {

// An open store with the sub-device core on top and the Bluetooth service's calls led to it. The
// core is shut down before the store beneath it goes away.
class BtSvcRecords : public sdt::StoreFixture {
protected:
    void SetUp() override
    {
        sdt::StoreFixture::SetUp();
        ASSERT_EQ(0, subdev_core_init());
        gw_mgr_bt_svc_install();
    }
    void TearDown() override
    {
        subdev_core_deinit();
        sdt::StoreFixture::TearDown();
    }
};

// What the BLE side reads of a bound BLE device at start: a device loaded without its MAC and
// virtual id could never be found again or paired with.
TEST_F(BtSvcRecords, ABoundBleDeviceKeepsItsMacKeysAndVirtualId)
{
    subdev_dev_if r = sdt::rec("kitble0000000001", "schkit", 1);
    // A device's sub-type must survive the way through the store, as the MAC, both keys and the
    // virtual id must; it is compared below.
    r.sub_tp = 1;
    sdt::put(r.sm_mac, "DC234D000001");
    sdt::put(r.sm_dev_key, "0123456789abcdef");
    sdt::put(r.sm_sec_key, "fedcba9876543210");
    sdt::put(r.v_id, "vdev000000000000000042");
    subdev_node *n = nullptr;
    ASSERT_EQ(0, subdev_core_create_bind_node(&r, nullptr, &n));
    // The same record is read in two ways, by id and by walking all bound devices. Both results go
    // through the same checks, so a field filled in by one way alone would be noticed.
    kora_bt_subdev_info got = {};
    ASSERT_EQ(0, kora_bt_svc_subdev_get("kitble0000000001", &got));
    std::vector<kora_bt_subdev_info> walked;
    ASSERT_EQ(0, kora_bt_svc_subdev_walk(
                     [](const kora_bt_subdev_info *i, void *u) {
                         ((std::vector<kora_bt_subdev_info> *)u)->push_back(*i);
                         return 0;
                     },
                     &walked));
    ASSERT_EQ(1u, walked.size());
    for (const kora_bt_subdev_info &i : {got, walked[0]}) {
        EXPECT_STREQ("kitble0000000001", i.id);
        EXPECT_EQ(1, i.tp);
        EXPECT_EQ(1, i.sub_tp);
        EXPECT_STREQ("DC234D000001", i.sm_mac);
        EXPECT_STREQ("0123456789abcdef", i.sm_dev_key);
        EXPECT_STREQ("fedcba9876543210", i.sm_sec_key);
        EXPECT_STREQ("vdev000000000000000042", i.v_id);
    }
    // An unknown id has a code of its own, so a caller can tell a device that is not bound from a
    // failed call.
    EXPECT_EQ(KORA_BT_SVC_NONE, kora_bt_svc_subdev_get("other", &got));
    // The central's fetch of a bound device's cloud keys reaches the cloud call (no cloud here: -1),
    // not an empty slot.
    kora_bt_dev_keys keys = {};
    EXPECT_EQ(-1, kora_bt_svc_dev_keys_get("kitble0000000001", &keys));
    EXPECT_EQ(-2, kora_bt_svc_dev_keys_get(nullptr, &keys));
}

} // namespace
