// The Wi-Fi side of network configuration: status, reset modes and timers, station connection and
// reconnect policy, the configuration finish and activation, and the Wi-Fi link, over the
// scriptable Wi-Fi port, a key-value store in a temporary folder and a clock the test moves.
#include "gw_cntl.h"
#include "kora_svc_lan.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_wifi_connect.h"
#include "kora_wifi_link.h"
#include "kora_wifi_netcfg.h"
#include "kora_wifi_netcfg_cbs.h"
#include "kora_wifi_reset.h"
#include "kora_wifi_status.h"
#include "kora_ws_db_kv.h"
#include "netcfg_module.h"
#include "netcfg_test_util.h"
#include "test_fixtures.h"
#include "user_netcfg.h"
#include "ws_db_gw.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

using namespace netcfg_test;

namespace {

// The product's root folder for the whole run, with the store under "/data/".
class Store : public ::testing::Environment {
public:
    void SetUp() override
    {
        root_ = new fx::TempRoot(false);
        ASSERT_EQ(0, mkdir(root_->at("/data").c_str(), 0755));
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
    }
    void TearDown() override
    {
        ws_db_uninit();
        delete root_;
    }
    fx::TempRoot *root_ = nullptr;
};
const auto *g_rt = ::testing::AddGlobalTestEnvironment(new Runtime);
const auto *g_st = ::testing::AddGlobalTestEnvironment(new Store);

GW_WORK_STAT_MAG_S &live()
{
    return get_gw_cntl()->gw_wsm;
}

// "link.activate" requests seen (stage, token text, linkage).
struct Activations {
    std::mutex mu;
    std::vector<std::string> seen;
};
Activations g_act;
int on_activate(void *data)
{
    const netmgr_link_activate_evt *e = (const netmgr_link_activate_evt *)data;
    std::lock_guard<std::mutex> g(g_act.mu);
    g_act.seen.push_back(std::to_string(e->stage) + ":" + (e->data ? e->data : "-") + ":" + std::to_string(e->value));
    pal_free(e->data);
    return 0;
}
std::vector<std::string> activations()
{
    std::lock_guard<std::mutex> g(g_act.mu);
    return g_act.seen;
}

std::vector<int> g_errors;
int on_netcfg_error(void *data)
{
    g_errors.push_back((int)(uintptr_t)data);
    return 0;
}

class Wifi : public ::testing::Test {
protected:
    void SetUp() override
    {
        pal_wifi_script_install();
        netmgr_linkage_deinit();
        netmgr_linkage_register(kora_wifi_link_get());
        netcfg_module_reset();
        user_netcfg_reset();
        kora_wifi_netcfg_deinit();
        kora_wifi_reset_deinit();
        kora_wifi_status_deinit();
        kora_wifi_connect_deinit();
        kora_wifi_link_deinit();
        kora_wifi_link_cfg_set(0, 0);
        memset(&live(), 0, sizeof live());
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        wd_common_delete("gw_wsm");
        wd_common_delete(WF_START_MD_KEY);
        wd_common_delete(AP_INFO_V2_KEY);
        {
            std::lock_guard<std::mutex> g(g_act.mu);
            g_act.seen.clear();
        }
        g_errors.clear();
        qx_subscribe_event(EVENT_LINK_ACTIVATE, "test_act", on_activate, SUBSCRIBE_TYPE_NORMAL);
        qx_subscribe_event("netcfg.error", "test_err", on_netcfg_error, SUBSCRIBE_TYPE_NORMAL);
        LogCapture::get().clear();
    }
    void TearDown() override
    {
        drain();
        qx_unsubscribe_event(EVENT_LINK_ACTIVATE, "test_act", on_activate);
        qx_unsubscribe_event("netcfg.error", "test_err", on_netcfg_error);
        kora_wifi_connect_deinit();
        kora_wifi_reset_deinit();
        kora_wifi_link_deinit();
        netcfg_module_reset();
        pal_wifi_script_uninstall();
    }
    static void store(uint8_t nc_tp, uint8_t md, const char *ssid = "", const char *token = "")
    {
        GW_WORK_STAT_MAG_S w = {};
        w.nc_tp = nc_tp;
        w.md = md;
        snprintf(w.ssid, sizeof w.ssid, "%s", ssid);
        snprintf(w.token, sizeof w.token, "%s", token);
        ASSERT_EQ(0, wd_gw_wsm_write(&w));
    }
    static GW_WORK_STAT_MAG_S stored()
    {
        GW_WORK_STAT_MAG_S w = {};
        EXPECT_EQ(0, wd_gw_wsm_read(&w));
        return w;
    }
};

TEST_F(Wifi, StatusTable)
{
    struct {
        uint8_t ext;
        int mode;
        uint8_t nc_tp;
        int sta;
        int want; // -23: no mode yet
    } cases[] = {
        {0, 2, 4, 6, 2}, // extended state 0 wins
        {2, 2, 11, 6, 14},
        {2, 0, 4, 6, 0},  {2, 2, 0, 6, 0},   {2, 1, 1, 0, 1},  {2, 3, 2, 0, 2}, {2, 4, 2, 0, 2},
        {2, 2, 10, 0, 13}, {2, 3, 1, 0, 5},  {2, 5, 4, 0, -23}, {2, 2, 4, 6, 6}, {2, 4, 4, 6, 4},
        {2, 2, 4, 3, 5},  {2, 4, 4, 3, 3},
    };
    for (auto &c : cases) {
        set_gw_ext_stat(c.ext);
        live().nc_tp = c.nc_tp;
        if (c.mode != 5)
            pal_wifi_set_work_mode(c.mode);
        else
            pal_wifi_script_fail(PAL_WIFI_SLOT_GET_MODE, 0), pal_wifi_set_work_mode(5);
        pal_wifi_script_set_status(c.sta);
        uint8_t st = 0xEE;
        int rt = kora_wifi_status_get(&st);
        if (c.want < 0) {
            EXPECT_EQ(c.want, rt);
        } else {
            EXPECT_EQ(0, rt);
            EXPECT_EQ(c.want, st) << "mode " << c.mode << " nc_tp " << (int)c.nc_tp << " sta " << c.sta;
        }
    }
    EXPECT_EQ(-2, kora_wifi_status_get(nullptr));
}

std::vector<int> g_stats, g_errs;
void stat_cb(uint8_t s) { g_stats.push_back(s); }
void err_cb(uint8_t e) { g_errs.push_back(e); }

TEST_F(Wifi, UpdateReportsChangesOnly)
{
    g_stats.clear();
    g_errs.clear();
    kora_wifi_status_cb_register(stat_cb, err_cb);
    pal_wifi_set_work_mode(0);
    ASSERT_EQ(0, kora_wifi_status_update());
    ASSERT_EQ(0, kora_wifi_status_update());
    EXPECT_EQ(std::vector<int>({0}), g_stats); // the first update reports even 0, once
    kora_wifi_netcfg_err_set(3);
    kora_wifi_status_update();
    kora_wifi_status_update();
    EXPECT_EQ(std::vector<int>({3}), g_errs);
    kora_wifi_long_timer_set(30);
    EXPECT_EQ(60u, kora_wifi_long_timer_get());
    kora_wifi_long_timer_set(600);
    EXPECT_EQ(600u, kora_wifi_long_timer_get());
}

TEST_F(Wifi, ResetCallbacksPickTheNextMethod)
{
    struct {
        uint8_t mthd, start_mode, nc_tp, md, clear;
        uint8_t want_nc_tp, want_md;
    } cases[] = {
        // standard callback (mthd 0, 1, 3, 4): md becomes 0
        {0, 2, 4, 3, 0, 2, 0}, {0, 3, 4, 3, 0, 1, 0}, {0, 2, 1, 0, 0, 2, 0}, {0, 3, 1, 0, 0, 2, 0},
        {1, 0, 0, 0, 0, 2, 0}, {1, 1, 6, 4, 0, 1, 0}, {3, 4, 6, 4, 0, 10, 0},
        // toggling callback (mthd 2, 5)
        {2, 2, 0, 0, 0, 2, 0}, {2, 3, 0, 0, 0, 1, 0}, {2, 3, 1, 1, 0, 2, 2}, {2, 2, 4, 2, 0, 2, 1},
        {5, 4, 4, 2, 0, 10, 3}, {5, 1, 4, 2, 1, 1, 0}, {2, 0, 11, 3, 0, 2, 0},
    };
    store(0, 0);
    for (auto &c : cases) {
        kora_wifi_reset_deinit();
        ASSERT_EQ(0, kora_wifi_reset_init(c.mthd, c.md));
        uint8_t nc = c.nc_tp, md = c.md;
        ASSERT_EQ(0, kora_wifi_reset_apply(c.start_mode, c.clear, &nc, &md));
        EXPECT_EQ(c.want_nc_tp, nc) << (int)c.mthd << "/" << (int)c.start_mode << "/" << (int)c.nc_tp;
        EXPECT_EQ(c.want_md, md) << (int)c.mthd << "/" << (int)c.start_mode << "/" << (int)c.nc_tp;
    }
    // A method of 6 or more has no callback: only the clear runs.
    kora_wifi_reset_deinit();
    kora_wifi_reset_init(6, 0);
    snprintf(live().ssid, sizeof live().ssid, "home");
    uint8_t nc = 4, md = 2;
    kora_wifi_reset_apply(0, 1, &nc, &md);
    EXPECT_EQ(4, nc);
    EXPECT_EQ(2, md);
    EXPECT_STREQ("", live().ssid);
}

TEST_F(Wifi, StandardResetKeepsCredentialsDuringAutoRecovery)
{
    static int recovering = 1;
    kora_wifi_netcfg_cbs cbs = {};
    cbs.is_auto_recover = [] { return recovering; };
    kora_wifi_netcfg_reg_cbs(&cbs);
    kora_wifi_reset_init(0, 0);
    snprintf(live().ssid, sizeof live().ssid, "home");
    uint8_t nc = 4, md = 0;
    kora_wifi_reset_apply(0, 0, &nc, &md);
    EXPECT_STREQ("home", live().ssid);
    recovering = 0;
    kora_wifi_reset_apply(0, 0, &nc, &md);
    EXPECT_STREQ("", live().ssid);
}

TEST_F(Wifi, StartModeRecordAndPendingTypeRefresh)
{
    struct {
        int custom;
        uint8_t written, cur, nc_tp, want;
    } cases[] = {
        {0, 3, 3, 1, 1}, {0, 0, 3, 2, 1}, {1, 2, 3, 2, 2}, {1, 2, 4, 2, 10}, {0, 1, 0, 6, 6},
    };
    for (auto &c : cases) {
        kora_wifi_custom_mode_set(c.custom);
        ASSERT_EQ(0, kora_wifi_start_mode_write(c.written));
        kora_wifi_custom_mode_set(0);
        uint8_t back = 0;
        ASSERT_EQ(0, kora_wifi_start_mode_read(&back));
        EXPECT_EQ(c.written + (c.custom ? 128 : 0), back);
        kora_wifi_link_cfg_set(0, c.cur);
        GW_WORK_STAT_MAG_S w = {};
        w.nc_tp = c.nc_tp;
        __gw_upd_nc_type(&w);
        EXPECT_EQ(c.want, w.nc_tp) << (int)c.written << "->" << (int)c.cur;
    }
    uint8_t *raw = nullptr;
    uint32_t len = 0;
    kora_wifi_custom_mode_set(1);
    kora_wifi_start_mode_write(2);
    ASSERT_EQ(0, wd_common_read(WF_START_MD_KEY, &raw, &len));
    EXPECT_EQ(std::string("130", 4), std::string((char *)raw, len)); // text with its zero
    wd_common_free(raw);
}

TEST_F(Wifi, ShortAndLongTimersOfMethodOne)
{
    store(1, 0);
    live().nc_tp = 1;
    kora_wifi_link_cfg_set(1, 1);
    kora_wifi_long_timer_set(60);
    ASSERT_EQ(0, kora_wifi_reset_init(1, 0));
    kora_wifi_reset_timers_start();
    advance(10000 + 50);
    drain();
    EXPECT_EQ(0, stored().nc_tp); // short timer: stored, not applied
    EXPECT_EQ(1, live().nc_tp);
    pal_wifi_script_clear_record();
    advance(50000);
    drain();
    drain();
    EXPECT_TRUE(LogCapture::get().contains("long  timer timeout, mthd:1"));
    EXPECT_EQ(0, live().nc_tp); // idle
    EXPECT_EQ(PAL_WIFI_MODE_LOWPOWER, pal_wifi_script_mode());
    // After a finish has stopped the timers a new start starts nothing.
    LogCapture::get().clear();
    kora_wifi_reset_timers_stop();
    kora_wifi_reset_timers_start();
    EXPECT_TRUE(LogCapture::get().contains("timer stated, short timer:0x0, long timer:0x0"));
}

TEST_F(Wifi, ReconnectPolicy)
{
    struct {
        uint32_t fast, local, cloud;
        bool acts;
    } cases[] = {
        {0, 60, 0, true},  {0, 61, 0, false}, {0, 119, 0, false}, {0, 120, 0, true}, {0, 0, 300, true},
        {0, 150, 150, true}, {0, 0, 299, false}, {1, 10, 0, true}, {1, 20, 0, true}, {1, 15, 0, false},
    };
    snprintf(live().ssid, sizeof live().ssid, "home");
    ASSERT_EQ(0, kora_wifi_connect_init());
    for (auto &c : cases) {
        kora_wifi_fast_connect_mode_set(c.fast);
        pal_wifi_script_clear_record();
        int rt = kora_wifi_reconnect_policy(c.local, c.cloud);
        auto rec = pal_wifi_script_record();
        EXPECT_EQ(c.acts ? 0 : -2, rt) << c.local << "/" << c.cloud;
        EXPECT_EQ(c.acts ? 1u : 0u, rec.connects.size()) << c.local << "/" << c.cloud;
        if (c.acts) {
            EXPECT_EQ(0u, kora_wifi_fast_connect_mode_get());
        }
    }
    // The driver's "no router" code is returned; the counters keep running.
    pal_wifi_script_fail(PAL_WIFI_SLOT_CONNECT, -26885);
    EXPECT_EQ(-26885, kora_wifi_reconnect_policy(60, 0));
    EXPECT_TRUE(LogCapture::get().contains("no found router(home)"));
}

TEST_F(Wifi, MonitorCountsOfflineSecondsAndResetsOnSuccess)
{
    snprintf(live().ssid, sizeof live().ssid, "home");
    live().nc_tp = 4;
    pal_wifi_set_work_mode(2);
    ASSERT_EQ(0, kora_wifi_connect_init());
    pal_wifi_script_set_status(3); // not connected: status 5
    pal_wifi_script_fail(PAL_WIFI_SLOT_CONNECT, -1);
    for (int i = 0; i < 59; i++)
        kora_wifi_netlink_monitor_step();
    uint32_t l = 0, cl = 0;
    kora_wifi_offline_counters(&l, &cl);
    EXPECT_EQ(59u, l);
    pal_wifi_script_fail(PAL_WIFI_SLOT_CONNECT, 0);
    kora_wifi_netlink_monitor_step(); // 60: reconnect succeeds, counters reset
    kora_wifi_offline_counters(&l, &cl);
    EXPECT_EQ(0u, l);
    pal_wifi_script_set_status(6); // connected, no cloud, no LAN client: cloud seconds
    static int lan_in_use = 0;
    static bool hooked = false;
    if (!hooked) {
        KORA_SVC_LAN_CLOSED_CB hook = [] { return lan_in_use ? 0 : 1; };
        kora_svc_lan_cfg_set(LAN_CFG_CLOSED_CB, (const void *)hook);
        hooked = true;
    }
    lan_in_use = 1; // a LAN client in use: the cloud seconds stay 0
    kora_wifi_netlink_monitor_step();
    kora_wifi_offline_counters(&l, &cl);
    EXPECT_EQ(0u, cl);
    lan_in_use = 0;
    kora_wifi_netlink_monitor_step();
    kora_wifi_offline_counters(&l, &cl);
    EXPECT_EQ(1u, cl);
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    live().nc_tp = 11; // status 14: neither case, both counters 0
    kora_wifi_netlink_monitor_step();
    kora_wifi_offline_counters(&l, &cl);
    EXPECT_EQ(0u, l + cl);
    EXPECT_EQ(-22, [] {
        kora_wifi_offline_cb_register([](uint32_t, uint32_t) { return -1; });
        kora_wifi_offline_cb_register([](uint32_t, uint32_t) { return -1; });
        return kora_wifi_offline_cb_register([](uint32_t, uint32_t) { return -1; });
    }());
}

TEST_F(Wifi, SwitchFallsBackAfterFortyFiveSecondsWithoutTheCloud)
{
    snprintf(live().ssid, sizeof live().ssid, "old");
    snprintf(live().passwd, sizeof live().passwd, "oldpw");
    ASSERT_EQ(0, kora_wifi_connect_init());
    pal_wifi_script_set_status(6);
    EXPECT_NE(0, kora_wifi_connect_switch("old", "oldpw")); // unchanged: only the cloud's Wi-Fi enable
    EXPECT_TRUE(LogCapture::get().contains("ssid info no change"));
    pal_wifi_script_clear_record();
    ASSERT_EQ(0, kora_wifi_connect_switch("new", "newpw"));
    advance(1000 + 20);
    drain();
    auto rec = pal_wifi_script_record();
    ASSERT_EQ(1u, rec.connects.size());
    EXPECT_EQ("new", rec.connects[0].first);
    for (int i = 0; i < 48; i++) {
        advance(1000);
        drain();
    }
    rec = pal_wifi_script_record();
    ASSERT_GE(rec.connects.size(), 2u);
    EXPECT_EQ("old", rec.connects[1].first); // back to the old network
    EXPECT_STREQ("old", live().ssid);
    for (int i = 0; i < 50; i++) {
        advance(1000);
        drain();
    }
    EXPECT_EQ(2u, pal_wifi_script_record().connects.size()); // the switch ended
}

TEST_F(Wifi, FirstFinishWinsAndRecordsItsType)
{
    struct {
        uint32_t type;
        int which; // 0 sniffer/generic, 1 SoftAP, 2 user
        uint8_t nc_tp;
    } cases[] = {
        {NETCFG_TP_EZ, 0, 3},        {NETCFG_TP_EZ_CONCUR, 0, 9}, {NETCFG_TP_AP, 0, 4},
        {0x40001, 0, 5},             {NETCFG_TP_AP, 1, 4},        {NETCFG_TP_AP_CONCUR, 1, 9},
        {NETCFG_TP_USER, 2, 6},
    };
    for (auto &c : cases) {
        kora_wifi_netcfg_deinit();
        memset(&live(), 0, sizeof live());
        netcfg_result r = {};
        snprintf(r.ssid, sizeof r.ssid, "home");
        snprintf(r.passwd, sizeof r.passwd, "secretpw");
        r.passwd_len = 8;
        snprintf(r.token, sizeof r.token, "TOKEN0123456789A");
        NETCFG_FINISH_CB cb = c.which == 0   ? kora_wifi_netcfg_finish_cb
                              : c.which == 1 ? __ap_nw_cfg_proc
                                             : kora_wifi_netcfg_user_finish_cb;
        EXPECT_EQ(0, cb(&r, c.type));
        EXPECT_EQ(c.nc_tp, live().nc_tp) << std::hex << c.type;
        EXPECT_STREQ("home", live().ssid);
        EXPECT_STREQ("secretpw", live().passwd);
        EXPECT_EQ(c.type, kora_wifi_netcfg_cur_type());
        // A second finish of any method is refused and changes nothing.
        netcfg_result other = r;
        snprintf(other.ssid, sizeof other.ssid, "other");
        EXPECT_EQ(-2, kora_wifi_netcfg_finish_cb(&other, NETCFG_TP_EZ));
        EXPECT_EQ(-2, __ap_nw_cfg_proc(&other, NETCFG_TP_AP));
        EXPECT_EQ(-2, kora_wifi_netcfg_user_finish_cb(&other, NETCFG_TP_USER));
        EXPECT_STREQ("home", live().ssid);
    }
    auto acts = activations();
    ASSERT_EQ(7u, acts.size());
    EXPECT_EQ("0:TOKEN0123456789A:2", acts[0]); // stage 0, the 16-byte token, linkage 2
    EXPECT_FALSE(LogCapture::get().contains("secretpw"));
    EXPECT_EQ(-2, __gw_nw_cfg_fin_proc(10, nullptr));
    netcfg_result r = {};
    for (uint8_t n : {0, 1, 2, 10})
        EXPECT_EQ(-2, __gw_nw_cfg_fin_proc(n, &r));
}

TEST_F(Wifi, TwoMethodsFinishingAtOnceGiveOneActivation)
{
    for (int round = 0; round < 20; round++) {
        kora_wifi_netcfg_deinit();
        {
            std::lock_guard<std::mutex> g(g_act.mu);
            g_act.seen.clear();
        }
        netcfg_result r = {};
        snprintf(r.ssid, sizeof r.ssid, "home");
        snprintf(r.token, sizeof r.token, "AYAbCd1234pro");
        int a = 1, b = 1;
        std::thread t1([&] { a = __ap_nw_cfg_proc(&r, NETCFG_TP_AP); });
        std::thread t2([&] { b = kora_wifi_netcfg_finish_cb(&r, NETCFG_TP_EZ); });
        t1.join();
        t2.join();
        EXPECT_EQ(-2, std::min(a, b));
        EXPECT_EQ(0, std::max(a, b));
        EXPECT_EQ(1u, activations().size());
    }
}

TEST_F(Wifi, BluetoothFinishIgnoresTheCurrentType)
{
    netcfg_result r = {};
    snprintf(r.ssid, sizeof r.ssid, "home");
    snprintf(r.token, sizeof r.token, "AYAbCd1234pro");
    ASSERT_EQ(0, kora_wifi_netcfg_finish_cb(&r, NETCFG_TP_EZ));
    live().stat = 4;
    EXPECT_EQ(0, kora_wifi_netcfg_finish(NETCFG_TP_BT, &r));
    EXPECT_EQ(12, live().nc_tp);
    live().stat = 1;
    EXPECT_EQ(0, kora_wifi_netcfg_finish(NETCFG_TP_BT, &r));
    EXPECT_EQ(9, live().nc_tp);
}

TEST_F(Wifi, ActivationEvents)
{
    kora_wifi_link_cfg_set(0, 2);
    live().nc_tp = 2;
    store(2, 0);
    ASSERT_EQ(0, netcfg_module_init());
    ASSERT_EQ(0, kora_wifi_netcfg_init(1));
    struct {
        uint8_t stage;
        uint32_t linkage;
        uint8_t nc_tp_before;
        int code;
        uint8_t nc_tp, md;
    } cases[] = {
        {4, 2, 4, 8, 4, 0}, {2, 2, 4, 7, 4, 0}, {1, 1, 3, 9, 6, 0}, {1, 2, 4, 9, 4, 4},
        {1, 2, 9, 9, 9, 3}, {1, 3, 12, 9, 12, 3},
    };
    for (auto &c : cases) {
        g_errors.clear();
        live().nc_tp = c.nc_tp_before;
        live().md = 0;
        netmgr_link_activate_evt e = {c.stage, 0, nullptr, 0, c.linkage, 10};
        qx_publish_event(EVENT_LINK_ACTIVATE, &e);
        EXPECT_EQ(std::vector<int>({c.code}), g_errors) << (int)c.stage;
        EXPECT_EQ(c.nc_tp, live().nc_tp) << (int)c.stage << "/" << c.linkage;
        EXPECT_EQ(c.md, live().md) << (int)c.stage << "/" << c.linkage;
    }
    live().stat = 4;
    qx_publish_event("activate.post", nullptr);
    EXPECT_EQ(11, live().nc_tp);
}

TEST_F(Wifi, PendingTypeTenStartsThreeMethods)
{
    kora_wifi_link_cfg_set(0, 4);
    live().nc_tp = 10;
    live().stat = 2;
    ASSERT_EQ(0, netcfg_module_init());
    std::vector<uint32_t> started;
    static std::vector<uint32_t> *seen;
    seen = &started;
    static std::vector<NETCFG_FINISH_CB> cbs;
    cbs.clear();
    auto start = [](NETCFG_FINISH_CB cb, uintptr_t, uint32_t type) {
        seen->push_back(type);
        cbs.push_back(cb);
        return 0;
    };
    auto stop = [](uint32_t) { return 0; };
    for (uint32_t t : {NETCFG_TP_USER, NETCFG_TP_EZ_CONCUR, NETCFG_TP_AP_CONCUR})
        ASSERT_EQ(0, netcfg_module_register(t, start, stop));
    kora_wifi_netcfg_methods_start();
    drain();
    drain();
    EXPECT_EQ(std::vector<uint32_t>({NETCFG_TP_USER, NETCFG_TP_AP_CONCUR, NETCFG_TP_EZ_CONCUR}), started);
    ASSERT_EQ(3u, cbs.size());
    EXPECT_EQ(&kora_wifi_netcfg_user_finish_cb, cbs[0]);
    EXPECT_EQ(&__ap_nw_cfg_proc, cbs[1]);
    EXPECT_EQ(&kora_wifi_netcfg_finish_cb, cbs[2]);
    EXPECT_EQ(1, live().stat); // lowered in memory only
    uint8_t mode = 0;
    store(2, 3);
    ASSERT_EQ(0, kora_wifi_netcfg_mode_get(&mode));
    EXPECT_EQ(4, mode);
    store(2, 0);
    ASSERT_EQ(0, kora_wifi_netcfg_mode_get(&mode));
    EXPECT_EQ(2, mode);
}

TEST_F(Wifi, StoredParametersAreValidatedAtLinkInit)
{
    struct {
        uint8_t mthd, start_mode, nc_tp;
        const char *ssid, *token;
        int rt;
        uint8_t nc_tp_after;
    } cases[] = {
        {4, 1, 0, "", "", KORA_WIFI_LINK_PARAM_RESET, 1},
        {1, 0, 5, "", "", KORA_WIFI_LINK_PARAM_RESET, 0},
        {1, 0, 5, "", "tok1", 0, 5},
        {0, 4, 0, "", "", KORA_WIFI_LINK_PARAM_RESET, 10},
        {2, 0, 0, "", "", 0, 0},
        {0, 0, 6, "home", "", 0, 6},
    };
    for (auto &c : cases) {
        netmgr_linkage_deinit();
        kora_wifi_link_deinit();
        store(c.nc_tp, 3, c.ssid, c.token);
        EXPECT_EQ(c.rt, kora_wifi_link_init(c.mthd, c.start_mode)) << (int)c.mthd << "/" << (int)c.nc_tp;
        GW_WORK_STAT_MAG_S w = stored();
        EXPECT_EQ(c.nc_tp_after, w.nc_tp) << (int)c.mthd << "/" << (int)c.nc_tp;
        if (c.rt != 0) {
            EXPECT_EQ(0, w.md);
            EXPECT_STREQ(c.token, w.token); // the token is kept
        }
    }
    EXPECT_TRUE(LogCapture::get().contains("token invalid"));
    EXPECT_TRUE(LogCapture::get().contains("wifi config method not fit"));
}

TEST_F(Wifi, DriverEventsPublishErrorCodes)
{
    store(4, 0, "home");
    netmgr_linkage_deinit();
    kora_wifi_link_cfg_set(0, 0);
    ASSERT_EQ(0, kora_wifi_link_init(0, 0));
    ASSERT_EQ(0, kora_wifi_link_start(nullptr));
    struct {
        int event, sta, code;
    } cases[] = {{1, 2, 3}, {1, 3, 2}, {1, 0, 4}, {1, 1, 5}, {1, 7, 0}};
    for (auto &c : cases) {
        g_errors.clear();
        pal_wifi_script_set_status(c.sta);
        ASSERT_TRUE(pal_wifi_script_event(c.event));
        drain();
        EXPECT_EQ(std::vector<int>({c.code}), g_errors) << c.sta;
    }
    g_errors.clear();
    pal_wifi_script_set_status(6);
    pal_wifi_script_event(0);
    drain();
    EXPECT_TRUE(g_errors.empty()); // a connection publishes nothing
    EXPECT_NE(0u, netmgr_linkage_is_up(NETMGR_LINK_WIFI));
}

TEST_F(Wifi, NetcfgDataEvent)
{
    kora_wifi_link_cfg_set(0, 0);
    ASSERT_EQ(0, kora_wifi_link_start(nullptr));
    cJSON *o = cJSON_Parse(R"({"ssid":"home","pwd":"pw12345678","token":"AYTK123456pro"})");
    EXPECT_EQ(0, qx_publish_event("netcfg.data", o)); // no "linkage": nothing
    EXPECT_STREQ("", live().ssid);
    cJSON_AddNumberToObject(o, "linkage", 3);
    qx_publish_event("netcfg.data", o);
    cJSON_Delete(o);
    EXPECT_STREQ("home", live().ssid);
    EXPECT_EQ(9, live().nc_tp);
    EXPECT_EQ(NETCFG_TP_BT, kora_wifi_netcfg_cur_type());
    auto acts = activations();
    ASSERT_EQ(1u, acts.size());
    EXPECT_EQ("0:AYTK123456pro:2", acts[0]);
    EXPECT_EQ(-2, kora_wifi_link_netcfg_data_cb(nullptr));
}

// A token that cannot be a pairing text (fewer than region and token) is refused by every finish
// before anything changes: no activation request (whose event stops every method), the reset
// timers and the method go on, nothing is taken; the phone over Bluetooth hears a failed
// activation. A good token afterwards finishes as usual.
TEST_F(Wifi, ShortTokenIsRefusedBeforeAnythingStops)
{
    kora_wifi_link_cfg_set(0, 2);
    live().nc_tp = 2;
    store(2, 0);
    ASSERT_EQ(0, netcfg_module_init());
    ASSERT_EQ(0, kora_wifi_netcfg_init(1)); // an activation request would stop every method
    drain();
    auto finish = [](int which, const char *token) {
        netcfg_result r = {};
        snprintf(r.ssid, sizeof r.ssid, "home");
        snprintf(r.token, sizeof r.token, "%s", token);
        switch (which) {
        case 0:
            return __ap_nw_cfg_proc(&r, NETCFG_TP_AP);
        case 1:
            return kora_wifi_netcfg_finish_cb(&r, NETCFG_TP_EZ);
        case 2:
            return kora_wifi_netcfg_user_finish_cb(&r, NETCFG_TP_USER);
        case 3:
            return kora_wifi_netcfg_user_direct("home", nullptr, token);
        default: {
            cJSON *o = cJSON_CreateObject();
            cJSON_AddStringToObject(o, "token", token);
            if (which == 4)
                cJSON_AddStringToObject(o, "ssid", "home");
            cJSON_AddNumberToObject(o, "linkage", 3);
            int rt = kora_wifi_link_netcfg_data_cb(o);
            cJSON_Delete(o);
            return rt;
        }
        }
    };
    const char *names[] = {"SoftAP", "sniffer", "user", "user direct", "Bluetooth", "Bluetooth token alone"};
    for (int which = 0; which < 6; which++) {
        for (const char *token : {"", "A", "AbCd1234", "AYAbCd123"}) {
            SCOPED_TRACE(std::string(names[which]) + " with \"" + token + "\"");
            g_errors.clear();
            EXPECT_EQ(-2, finish(which, token));
            drain();
            EXPECT_TRUE(activations().empty());
            EXPECT_EQ(0u, kora_wifi_netcfg_cur_type());
            EXPECT_EQ(2, live().nc_tp);
            EXPECT_STREQ("", live().ssid);
            EXPECT_EQ(std::vector<int>(which >= 4 ? 1 : 0, KORA_NETCFG_ERR_ACTIVATE), g_errors);
        }
    }
    EXPECT_FALSE(LogCapture::get().contains("stop smt cfg"));
    EXPECT_TRUE(pal_wifi_script_record().connects.empty());
    EXPECT_FALSE(LogCapture::get().contains("AbCd"));
    // Region and token are enough; the finish takes the network and asks for the activation.
    EXPECT_EQ(0, finish(0, "AYAbCd1234"));
    EXPECT_EQ(4, live().nc_tp);
    EXPECT_STREQ("home", live().ssid);
    EXPECT_EQ(std::vector<std::string>({"0:AYAbCd1234:2"}), activations());
    drain();
    EXPECT_TRUE(LogCapture::get().contains("stop smt cfg"));
}

TEST_F(Wifi, LanCommandFifteen)
{
    ASSERT_EQ(0, kora_wifi_connect_init());
    const char *err = nullptr;
    EXPECT_EQ(-8, kora_wifi_link_lan_cfg("{bad json secretpw", &err));
    EXPECT_STREQ("data format error", err);
    err = nullptr;
    EXPECT_EQ(-9, kora_wifi_link_lan_cfg(R"({"passwd":"secretpw"})", &err));
    EXPECT_STREQ("data format error", err);
    EXPECT_EQ(0, kora_wifi_link_lan_cfg(R"({"ssid":"home"})", &err));
    EXPECT_EQ(6, live().nc_tp);
    EXPECT_STREQ("", live().passwd);
    EXPECT_EQ(0, kora_wifi_link_lan_cfg(R"({"ssid":"home2","passwd":"secretpw"})", &err));
    EXPECT_STREQ("secretpw", stored().passwd);
    drain();
    auto rec = pal_wifi_script_record();
    ASSERT_FALSE(rec.connects.empty());
    EXPECT_EQ("home2", rec.connects.back().first);
    EXPECT_FALSE(LogCapture::get().contains("secretpw"));
    EXPECT_EQ(-2, kora_wifi_netcfg_set_ap(nullptr, nullptr));
}

TEST_F(Wifi, GetIpOnlyWhenTheStationIsUp)
{
    pal_wifi_set_work_mode(3); // status 5
    live().nc_tp = 4;
    PAL_IP_INFO_S ip = {};
    pal_wifi_script_clear_record();
    EXPECT_EQ(-1, kora_wifi_link_get_ip(&ip));
    pal_wifi_set_work_mode(2);
    pal_wifi_script_set_status(6);
    pal_wifi_script_set_ip(0, "192.168.1.9", "255.255.255.0", "192.168.1.1");
    EXPECT_EQ(0, kora_wifi_link_get_ip(&ip));
    EXPECT_STREQ("192.168.1.9", ip.ip);
    EXPECT_EQ(-2, kora_wifi_link_get_ip(nullptr));
    uint8_t st = 0;
    EXPECT_EQ(0, kora_wifi_link_get_info(NETMGR_PROP_STATUS, &st));
    EXPECT_EQ(6, st);
}

} // namespace
