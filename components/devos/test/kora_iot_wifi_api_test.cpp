// Wi-Fi gateway API: argument checks, the unactivate calls and their lazy requests, the start-mode
// switch, the network configuration by start mode and stored netcfg type, the entity init over a
// real store, the stored netcfg mode, the SoftAP settings and the Wi-Fi status callbacks.
#include "devos_test_util.h"

#include "kora_bt_gw_svc.h"
#include "kora_bt_link.h"
#include "kora_devos_reset.h"
#include "kora_gw_base_event.h"
#include "kora_iot_base_api.h"
#include "kora_iot_sdk_api.h"
#include "kora_iot_wifi_api.h"
#include "kora_svc_wired.h"
#include "kora_wifi_link.h"
#include "kora_wifi_reset.h"
#include "kora_wifi_status.h"
#include "ap_netcfg.h"
#include "netcfg_module.h"
#include "user_netcfg.h"
#include "kora_wifi_netcfg_cbs.h"
#include "kora_ws_db_kv.h"

using namespace devos_test;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

struct Req {
    char kind; // 'a' unactive, 'r' unregister
    uint32_t lazy;
    uint8_t remote;
    std::thread::id thread;
};
std::mutex g_mu;
std::vector<Req> g_reqs;

void on_unreg(const GW_RESET_S *r)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_reqs.push_back({'r', r->lazy, r->remote, std::this_thread::get_id()});
}
void on_unact(const GW_RESET_S *r)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_reqs.push_back({'a', r->lazy, r->remote, std::this_thread::get_id()});
}
std::vector<Req> reqs()
{
    drain();
    std::lock_guard<std::mutex> g(g_mu);
    return g_reqs;
}

std::vector<uint32_t> registered()
{
    uint32_t t[8] = {};
    int n = netcfg_module_types(t, 8);
    return std::vector<uint32_t>(t, t + n);
}

std::vector<int> g_stat, g_notify;
void stat_cb(uint8_t s) { g_stat.push_back(s); }
void notify_cb(uint8_t s) { g_notify.push_back(s); }
void wired_cb(int) {}

class WifiApi : public DevosFixture {
protected:
    void SetUp() override
    {
        DevosFixture::SetUp();
        netmgr_linkage_deinit();
        netcfg_module_deinit();
        user_netcfg_reset();
        wifi_ap_settings_reset();
        kora_wifi_reset_deinit();
        // As the gateway manager does at start: a factory reset of the Wi-Fi parameters runs the
        // network-configuration start again.
        kora_wifi_netcfg_cbs ncb = {};
        ncb.netcfg_start = kora_iot_wifi_netcfg_init;
        kora_wifi_netcfg_reg_cbs(&ncb);
        wd_common_delete(WF_START_MD_KEY);
        kora_wifi_status_deinit();
        kora_wifi_link_cfg_set(0, 0);
        kora_svc_devos_auto_recover_off();
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_reqs.clear();
        }
        g_stat.clear();
        g_notify.clear();
        gw_reset_reg_handlers(on_unreg, on_unact);
        cloud().net = 0; // the QR-code configuration waits for a link instead of connecting
        // One-time state handlers an earlier test left are used up by a change to 0, and a QR-code
        // configuration it started ends with its activation request.
        qx_publish_event("devos.stat.chg", (void *)(uintptr_t)0);
        qx_publish_event("link.activate", nullptr);
        drain();
        Log::get().clear();
        Events::get().clear();
    }
    void TearDown() override
    {
        gw_reset_reg_handlers(nullptr, nullptr);
        DevosFixture::TearDown();
    }
    void store_wsm(uint8_t nc_tp, uint8_t md)
    {
        GW_WORK_STAT_MAG_S w = {};
        w.nc_tp = nc_tp;
        w.md = md;
        ASSERT_EQ(wd_gw_wsm_write(&w), 0);
    }
    // The QR-code configuration, once started, takes the next activation request.
    int qrcode_started()
    {
        Log::get().clear();
        qx_publish_event("link.activate", nullptr);
        drain();
        return Log::get().count("activate evt");
    }
};

TEST_F(WifiApi, ArgumentsAreChecked)
{
    GW_ENTITY_CBS_S cbs = {};
    char name[NETCFG_SSID_MAX + 1];
    std::string long_ssid(NETCFG_SSID_MAX + 1, 's'), long_pw(NETCFG_PASSWD_MAX + 1, 'p');
    std::string long_ip(16, '1');
    struct {
        const char *what;
        std::function<int()> call;
    } cases[] = {
        {"wifi init: table", [&] { return kora_iot_wifi_api_init(0, 0, nullptr, "k", "p", "1", 0, nullptr, 0); }},
        {"wifi init: pid", [&] { return kora_iot_wifi_api_init(0, 0, &cbs, "k", nullptr, "1", 0, nullptr, 0); }},
        {"wifi init: ver", [&] { return kora_iot_wifi_api_init(0, 0, &cbs, "k", "p", nullptr, 0, nullptr, 0); }},
        {"wifi mcu: mcu ver", [&] { return kora_iot_wifi_mcu_init(0, 0, &cbs, "k", "p", "1", nullptr); }},
        {"wifi mcu: table", [&] { return kora_iot_wifi_mcu_init(0, 0, nullptr, "k", "p", "1", "2"); }},
        {"wifi soc: pid", [&] { return kora_iot_wifi_soc_init(0, 0, &cbs, "k", nullptr, "1"); }},
        {"wifi soc: ver", [&] { return kora_iot_wifi_soc_init(0, 0, &cbs, "k", "p", nullptr); }},
        {"base init: table", [&] { return kora_iot_base_api_init(nullptr, "k", "p", "1", 0, nullptr, 0); }},
        {"base mcu: mcu ver", [&] { return kora_iot_base_mcu_init(&cbs, "p", "k", "1", nullptr); }},
        {"base soc: ver", [&] { return kora_iot_base_soc_init(&cbs, "p", "k", nullptr); }},
        {"wired stat cb", [&] { return kora_iot_reg_wired_nw_stat_cb(nullptr, 1); }},
        {"wifi stat cb", [&] { return kora_iot_reg_wifi_nw_stat_cb(nullptr, 1); }},
        {"wifi notify cb", [&] { return kora_iot_reg_wifi_stat_notify_cb(nullptr); }},
        {"ap ssid: none", [&] { return kora_iot_set_ap_ssid_passwd(nullptr, "pw"); }},
        {"ap ssid: empty", [&] { return kora_iot_set_ap_ssid_passwd("", "pw"); }},
        {"ap ssid: long", [&] { return kora_iot_set_ap_ssid_passwd(long_ssid.c_str(), nullptr); }},
        {"ap passwd: long", [&] { return kora_iot_set_ap_ssid_passwd("ap", long_pw.c_str()); }},
        {"ap get: no name out", [&] { return kora_iot_get_ap_ssid_passwd(nullptr, name); }},
        {"ap ip: no mask", [&] { return kora_iot_set_ap_ip_cfg("10.0.0.1", nullptr, "10.0.0.1"); }},
        {"ap ip: long", [&] { return kora_iot_set_ap_ip_cfg(long_ip.c_str(), "255.0.0.0", "10.0.0.1"); }},
        {"netcfg mode: no out", [&] { return kora_iot_wifi_get_netcfg_mode(nullptr); }},
        {"netcfg init: no record", [&] { return kora_iot_wifi_netcfg_init(0, nullptr); }},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.call(), -2) << c.what;
    // Nothing was started or changed by a refused call.
    EXPECT_EQ(netmgr_linkage_get(NETMGR_LINK_BT), nullptr);
    EXPECT_EQ(kora_svc_devos_get_state(), 0);
    WF_AP_CFG_IF_S cfg = {};
    wifi_ap_ip_fill(&cfg);
    EXPECT_STREQ(cfg.ip, "192.168.176.1");
    EXPECT_STREQ(cfg.mask, "255.255.255.0");
    EXPECT_STREQ(cfg.gw, "192.168.176.1");
}

TEST_F(WifiApi, UnactiveAndUnregisterNeedAnInitialisedDeviceOs)
{
    kora_wifi_link_cfg_set(0, 1);
    EXPECT_EQ(kora_iot_wifi_gw_unactive(), -1);
    EXPECT_EQ(kora_iot_wifi_gw_unregister(), -1);
    EXPECT_EQ(kora_iot_wifi_gw_unactive_mode(0), -1);
    EXPECT_TRUE(reqs().empty());
}

TEST_F(WifiApi, RequestsAreLocalAndLazyForMethodsTwoAndFive)
{
    get_gw_cntl()->inited = 1;
    // Resets are queued at the head: each is let run before the next.
    for (uint8_t m = 0; m < 7; m++) {
        kora_wifi_link_cfg_set(m, 0);
        ASSERT_EQ(kora_iot_wifi_gw_unactive(), 0);
        drain();
        ASSERT_EQ(kora_iot_wifi_gw_unregister(), 0);
        drain();
    }
    auto r = reqs();
    ASSERT_EQ(r.size(), 14u);
    for (size_t i = 0; i < r.size(); i++) {
        uint8_t m = (uint8_t)(i / 2);
        EXPECT_EQ(r[i].kind, i % 2 ? 'r' : 'a') << i;
        EXPECT_EQ(r[i].remote, 0) << i;
        EXPECT_EQ(r[i].lazy, (m == 2 || m == 5) ? 1u : 0u) << "method " << (int)m;
    }
    // The wired API's requests are never lazy.
    kora_wifi_link_cfg_set(2, 0);
    ASSERT_EQ(kora_iot_base_gw_unactive(), 0);
    drain();
    ASSERT_EQ(kora_iot_base_gw_unregister(), 0);
    r = reqs();
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(r[14].kind, 'a');
    EXPECT_EQ(r[14].lazy, 0u);
    EXPECT_EQ(r[15].kind, 'r');
    EXPECT_EQ(r[15].lazy, 0u);
}

TEST_F(WifiApi, UnactiveWithModeSwitchesOnlyBetweenApFirstAndSmartFirst)
{
    struct {
        uint8_t link_md, given;
        int rt;
        uint8_t new_md;
        int custom;
    } cases[] = {
        {2, 4, -1, 2, 0}, {3, 0, -1, 3, 0}, {2, 1, -1, 2, 0}, // refused: nothing unactivated
        {2, 2, 0, 0, 1},  {2, 3, 0, 1, 1},  {3, 2, 0, 0, 1}, {3, 3, 0, 1, 1},
        {1, 4, 0, 1, 0},  {0, 9, 0, 0, 0}, // not a switching start mode: no check, no change
    };
    get_gw_cntl()->inited = 1;
    for (auto &c : cases) {
        kora_wifi_reset_deinit();
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_reqs.clear();
        }
        kora_wifi_link_cfg_set(1, c.link_md);
        EXPECT_EQ(kora_iot_wifi_gw_unactive_mode(c.given), c.rt) << (int)c.link_md << "/" << (int)c.given;
        auto r = reqs();
        EXPECT_EQ(r.size(), c.rt == 0 ? 1u : 0u) << (int)c.link_md << "/" << (int)c.given;
        if (!r.empty()) {
            EXPECT_EQ(r[0].kind, 'a');
        }
        EXPECT_EQ(kora_wifi_link_cfg_get().start_mode, c.new_md) << (int)c.link_md << "/" << (int)c.given;
        EXPECT_EQ(kora_wifi_link_cfg_get().mthd, 1);
        EXPECT_EQ(kora_wifi_custom_mode_get(), c.custom) << (int)c.link_md << "/" << (int)c.given;
    }
}

TEST_F(WifiApi, NetcfgInitRegistersMethodsByStartModeAndStoredType)
{
    struct {
        uint8_t md, nc_tp;
        std::vector<uint32_t> types;
    } cases[] = {
        // The most recent registration first; the user method is registered before the others.
        {3, 2, {NETCFG_TP_AP, NETCFG_TP_USER}},
        {3, 1, {NETCFG_TP_EZ, NETCFG_TP_USER}},
        {2, 2, {NETCFG_TP_AP, NETCFG_TP_USER}},
        {2, 10, {NETCFG_TP_EZ, NETCFG_TP_USER}},
        {0, 1, {NETCFG_TP_AP, NETCFG_TP_USER}},
        {1, 2, {NETCFG_TP_EZ, NETCFG_TP_USER}},
        {4, 10, {NETCFG_TP_AP_CONCUR, NETCFG_TP_EZ_CONCUR, NETCFG_TP_USER}},
        {5, 1, {NETCFG_TP_USER}},
        {3, 0, {}}, // no configuration runs
        {0, 3, {}},
        {4, 255, {}},
    };
    for (auto &c : cases) {
        netcfg_module_deinit();
        ASSERT_EQ(kora_wifi_start_mode_write(c.md), 0); // the start mode has not changed
        kora_wifi_link_cfg_set(0, c.md);
        GW_WORK_STAT_MAG_S w = {};
        w.nc_tp = c.nc_tp;
        w.md = c.md;
        EXPECT_EQ(kora_iot_wifi_netcfg_init(c.md, &w), 0) << (int)c.md << "/" << (int)c.nc_tp;
        EXPECT_EQ(registered(), c.types) << (int)c.md << "/" << (int)c.nc_tp;
        bool runs = c.nc_tp == 1 || c.nc_tp == 2 || c.nc_tp == 10;
        // User data is refused until the user method has been started.
        user_netcfg_reset();
        EXPECT_EQ(kora_iot_user_netcfg_set("home", "pw", "tok"), -23) << (int)c.nc_tp;
        EXPECT_EQ(netcfg_module_find(NETCFG_TP_USER) != nullptr, runs) << (int)c.nc_tp;
    }
    EXPECT_EQ(Log::get().count("pw"), 0);
}

TEST_F(WifiApi, NetcfgInitRefreshesAPendingTypeWhenTheStartModeChanged)
{
    struct {
        const char *stored; // "wf_start_md", null: none
        uint8_t start_mode, nc_tp, want;
    } cases[] = {
        {"3", 3, 2, 2},   // unchanged start mode: kept
        {"0", 3, 2, 1},   // SoftAP first -> EZ first
        {nullptr, 4, 1, 10},
        {"130", 3, 2, 2}, // custom record (start mode 2): start modes 2 and 3 keep nc_tp
        {"130", 1, 2, 1},
        {"1", 0, 4, 4},   // not pending: untouched
    };
    for (auto &c : cases) {
        netcfg_module_deinit();
        wd_common_delete(WF_START_MD_KEY);
        if (c.stored) {
            ASSERT_EQ(wd_common_write(WF_START_MD_KEY, (const uint8_t *)c.stored, strlen(c.stored) + 1), 0);
        }
        kora_wifi_link_cfg_set(0, c.start_mode);
        GW_WORK_STAT_MAG_S w = {};
        w.nc_tp = c.nc_tp;
        EXPECT_EQ(kora_iot_wifi_netcfg_init(c.start_mode, &w), 0);
        EXPECT_EQ(w.nc_tp, c.want) << (c.stored ? c.stored : "-") << " " << (int)c.start_mode;
    }
}

TEST_F(WifiApi, InitWithAutoRecoveryRefusesEveryMethodButZeroBeforeSubscribing)
{
    ASSERT_EQ(kora_svc_devos_auto_recover_set(10, 60), 0);
    GW_ENTITY_CBS_S cbs = {};
    EXPECT_EQ(kora_iot_wifi_api_init(1, 3, &cbs, "k", "pid1234", "1.2.3", 0, nullptr, 0), -4);
    EXPECT_EQ(kora_iot_wifi_soc_init(5, 3, &cbs, "k", "pid1234", "1.2.3"), -4);
    EXPECT_EQ(Log::get().count("devos auto recover only on wifi GWCM_OLD"), 2);
    EXPECT_EQ(Log::get().count("kora wifi link init"), 0);
    EXPECT_EQ(netmgr_linkage_get(NETMGR_LINK_BT), nullptr);
    qx_publish_event("devos.stat.chg", (void *)(uintptr_t)1);
    EXPECT_EQ(qrcode_started(), 0);
    kora_svc_devos_auto_recover_off();
}

TEST_F(WifiApi, SocInitStartsLinksConfigurationAndTheDeviceOs)
{
    store_wsm(2, 3);
    GW_ENTITY_CBS_S cbs = {};
    ASSERT_EQ(kora_iot_wifi_soc_init(0, 3, &cbs, "keyAbc", "pid1234", "1.2.3"), 0);
    EXPECT_EQ(kora_wifi_link_cfg_get().mthd, 0);
    EXPECT_EQ(kora_wifi_link_cfg_get().start_mode, 3);
    ASSERT_NE(netmgr_linkage_get(NETMGR_LINK_BT), nullptr);
    // The fresh gateway's factory reset restarts the configuration: start mode 3 offers EZ first.
    EXPECT_EQ(registered(), std::vector<uint32_t>({NETCFG_TP_EZ, NETCFG_TP_USER}));
    drain();
    EXPECT_EQ(kora_svc_devos_get_state(), 1);
    EXPECT_EQ(kora_bt_svc_devos_get_state(), 1); // the Bluetooth service table reads it too
    // The first state change (to 1) started the QR-code configuration, and it ran once.
    EXPECT_EQ(qrcode_started(), 1);
    qx_publish_event("devos.stat.chg", (void *)(uintptr_t)1);
    EXPECT_EQ(qrcode_started(), 0);
    GW_DESC_IF_S d;
    ASSERT_EQ(wd_gw_desc_if_read(&d), 0);
    EXPECT_EQ(d.tp, 0);
    ASSERT_EQ(d.attr_num, 1);
    EXPECT_EQ(d.attr[0].tp, 9);
    EXPECT_STREQ(d.attr[0].ver, "1.2.3");
    // The Bluetooth link is taken: a second init ends there, before the device OS.
    kora_svc_devos_uninit();
    EXPECT_EQ(kora_iot_wifi_soc_init(0, 3, &cbs, "keyAbc", "pid1234", "1.2.3"), -4);
    EXPECT_EQ(kora_svc_devos_get_state(), 0);
}

TEST_F(WifiApi, OnlyAFirstStateChangeToOneStartsTheQrCodeConfiguration)
{
    ASSERT_EQ(kora_iot_api_devos_evt_subscribe(WIFI_API_SUB_DESC), 0);
    EXPECT_EQ(qx_publish_event("dev.init", (void *)0x55), 0);
    EXPECT_EQ(qx_publish_event("dev.run", nullptr), 0);
    EXPECT_EQ(qx_publish_event("devos.stat.chg", (void *)(uintptr_t)2), 0);
    EXPECT_EQ(qx_publish_event("devos.stat.chg", (void *)(uintptr_t)1), 0);
    EXPECT_EQ(qrcode_started(), 0);
}

TEST_F(WifiApi, CombinedEntityInitStartsTheWifiSideToo)
{
    store_wsm(2, 2);
    ASSERT_EQ(kora_iot_sdk_wired_wifi_init(2, 1, 2, "pid1234", "1.2.3", nullptr, 0), 0);
    EXPECT_EQ(kora_wifi_link_cfg_get().mthd, 1);
    EXPECT_EQ(kora_wifi_link_cfg_get().start_mode, 2);
    EXPECT_NE(netmgr_linkage_get(NETMGR_LINK_WIRED), nullptr);
    EXPECT_NE(netmgr_linkage_get(NETMGR_LINK_BT), nullptr);
    // The fresh gateway's factory reset leaves method 1 with nothing to offer.
    EXPECT_TRUE(registered().empty());
    drain();
    EXPECT_EQ(kora_svc_devos_get_state(), 1);
}

TEST_F(WifiApi, InitOnAnEmptyStoreOffersTheStartModesMethod)
{
    GW_ENTITY_CBS_S cbs = {};
    ASSERT_EQ(kora_iot_wifi_mcu_init(0, 3, &cbs, nullptr, "pid1234", "1.2.3", "12.345.6789"), 0);
    // No stored parameters: the factory state of method 0 with start mode 3 offers EZ first.
    EXPECT_EQ(registered(), std::vector<uint32_t>({NETCFG_TP_EZ, NETCFG_TP_USER}));
    EXPECT_EQ(kora_iot_user_netcfg_set("home", "pw", "tok"), -23);
    drain();
    EXPECT_EQ(kora_svc_devos_get_state(), 1);
    GW_DESC_IF_S d;
    ASSERT_EQ(wd_gw_desc_if_read(&d), 0);
    EXPECT_EQ(d.tp, 9);
    ASSERT_EQ(d.attr_num, 1);
    EXPECT_EQ(d.attr[0].tp, 9);
    EXPECT_STREQ(d.attr[0].ver, "12.345.678"); // at most 10 characters
}

TEST_F(WifiApi, BaseMcuInitIsDeviceTypeNine)
{
    GW_ENTITY_CBS_S cbs = {};
    ASSERT_EQ(kora_iot_base_mcu_init(&cbs, "pid1234", nullptr, "1.2.3", "4.5.6"), 0);
    ASSERT_NE(netmgr_linkage_get(NETMGR_LINK_WIRED), nullptr);
    drain();
    GW_DESC_IF_S d;
    ASSERT_EQ(wd_gw_desc_if_read(&d), 0);
    EXPECT_EQ(d.tp, 9);
    EXPECT_STREQ(d.attr[0].ver, "4.5.6");
    EXPECT_EQ(Log::get().count("base mcu init. pid:pid1234 firmwarekey:NULL ver:1.2.3 mcu:4.5.6"), 1);
}

TEST_F(WifiApi, ResetWithConfigAppliesTheWifiResetAndUnactivatesAtOnce)
{
    GW_WORK_STAT_MAG_S stored = {};
    stored.nc_tp = 7;
    stored.md = 0;
    ASSERT_EQ(wd_gw_wsm_write(&stored), 0);
    ASSERT_EQ(kora_iot_wifi_gw_reset_with_cfg(2, 1), 0);
    EXPECT_EQ(get_gw_cntl()->inited, 1);
    EXPECT_EQ(kora_wifi_link_cfg_get().mthd, 2);
    EXPECT_EQ(kora_wifi_link_cfg_get().start_mode, 1);
    // The reset ran on the stored record read into the live one and wrote the start mode.
    uint8_t start = 0xFF;
    ASSERT_EQ(kora_wifi_start_mode_read(&start), 0);
    EXPECT_EQ(start, 1);
    EXPECT_NE(get_gw_cntl()->gw_wsm.nc_tp, 7);
    {
        std::lock_guard<std::mutex> g(g_mu);
        ASSERT_EQ(g_reqs.size(), 1u); // before any queue ran
        EXPECT_EQ(g_reqs[0].kind, 'a');
        EXPECT_EQ(g_reqs[0].lazy, 1u);
        EXPECT_EQ(g_reqs[0].thread, std::this_thread::get_id());
    }
    // An initialised device OS is not reset again: the stored start mode stays.
    ASSERT_EQ(kora_iot_wifi_gw_reset_with_cfg(0, 3), 0);
    ASSERT_EQ(kora_wifi_start_mode_read(&start), 0);
    EXPECT_EQ(start, 1);
    // A reset that fails (no stored record, no callback for method 6) leaves the flag at 0.
    get_gw_cntl()->inited = 0;
    ASSERT_EQ(wd_protected_delete("gw_wsm"), 0);
    ASSERT_EQ(kora_iot_wifi_gw_reset_with_cfg(6, 0), 0);
    EXPECT_EQ(get_gw_cntl()->inited, 0);
    auto r = reqs();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].lazy, 0u);
}

TEST_F(WifiApi, NetcfgModeFromTheStoredWorkingState)
{
    uint8_t mode = 77;
    EXPECT_NE(kora_iot_wifi_get_netcfg_mode(&mode), 0); // nothing stored
    EXPECT_EQ(mode, 77);
    struct {
        uint8_t nc_tp, md, mode;
    } cases[] = {{2, 0, 2}, {10, 0, 10}, {1, 3, 4}, {1, 1, 1}, {2, 2, 2}, {1, 4, 4}};
    for (auto &c : cases) {
        store_wsm(c.nc_tp, c.md);
        ASSERT_EQ(kora_iot_wifi_get_netcfg_mode(&mode), 0);
        EXPECT_EQ(mode, c.mode) << (int)c.nc_tp << "/" << (int)c.md;
    }
}

TEST_F(WifiApi, StatusCallbacksHearTheKnownStatusAtOnce)
{
    ASSERT_EQ(kora_iot_reg_wifi_nw_stat_cb(stat_cb, 1), 0);
    EXPECT_TRUE(g_stat.empty()); // nothing known yet
    kora_wifi_status_report(3);
    ASSERT_EQ(kora_iot_reg_wifi_stat_notify_cb(notify_cb), 0);
    EXPECT_TRUE(g_notify.empty()); // the second callback hears configuration errors as they change
    kora_wifi_netcfg_err_set(5);
    kora_wifi_status_report(4);
    kora_wifi_status_report(4);
    EXPECT_EQ(g_stat, std::vector<int>({3, 4}));
    EXPECT_EQ(g_notify, std::vector<int>({5}));
    g_stat.clear();
    ASSERT_EQ(kora_iot_reg_wifi_nw_stat_cb(stat_cb, 1), 0);
    EXPECT_EQ(g_stat, std::vector<int>({4}));
    EXPECT_EQ(Log::get().count("report wifi netstat[4] to callback"), 2);
    // The wired monitor takes its callback too.
    EXPECT_EQ(kora_iot_reg_wired_nw_stat_cb(wired_cb, 1), 0);
    kora_wifi_netcfg_err_set(0);
}

std::vector<int> g_app_wifi, g_evt_wifi;
TEST_F(WifiApi, ApplicationHearsTheMappedWifiStatusAndTheEventTheRawOne)
{
    ASSERT_EQ(gw_event_subscribe(GW_EVT_WIFI_STAT, "wifi_api_test",
                                 [](void *d) { return g_evt_wifi.push_back(*(uint8_t *)d), 0; }, SUBSCRIBE_TYPE_NORMAL),
              0);
    ASSERT_EQ(kora_iot_reg_gw_net_cbs(nullptr, nullptr, [](int s) { g_app_wifi.push_back(s); }), 0);
    struct {
        uint8_t in;
        int app;
    } cases[] = {{0, 0}, {1, 1}, {5, 5}, {6, 6}, {12, 6}, {13, 7}, {14, 5}, {15, 6}, {255, 6}};
    for (auto &c : cases) {
        g_app_wifi.clear();
        g_evt_wifi.clear();
        kora_wifi_status_report(c.in);
        EXPECT_EQ(g_app_wifi, std::vector<int>({c.app})) << (int)c.in;
        EXPECT_EQ(g_evt_wifi, std::vector<int>({c.in})) << (int)c.in;
    }
    kora_iot_reg_gw_net_cbs(nullptr, nullptr, nullptr);
}

TEST_F(WifiApi, SoftApSettings)
{
    char name[NETCFG_SSID_MAX + 1] = "x", pw[NETCFG_PASSWD_MAX + 1] = "x";
    ASSERT_EQ(kora_iot_get_ap_ssid_passwd(name, pw), 0);
    EXPECT_EQ(std::string(name).rfind("Quellnest-", 0), 0u) << name;
    EXPECT_EQ(strlen(name), strlen("Quellnest-") + 4);
    EXPECT_STREQ(pw, "");
    ASSERT_EQ(kora_iot_set_ap_ssid_passwd("PanelAP", "secret12"), 0);
    ASSERT_EQ(kora_iot_get_ap_ssid_passwd(name, pw), 0);
    EXPECT_STREQ(name, "PanelAP");
    EXPECT_STREQ(pw, "secret12");
    ASSERT_EQ(kora_iot_get_ap_ssid_passwd(name, nullptr), 0);
    ASSERT_EQ(kora_iot_set_ap_ssid_passwd("OpenAP", nullptr), 0);
    ASSERT_EQ(kora_iot_get_ap_ssid_passwd(name, pw), 0);
    EXPECT_STREQ(name, "OpenAP");
    EXPECT_STREQ(pw, "");
    EXPECT_EQ(Log::get().count("secret12"), 0);

    EXPECT_EQ(kora_iot_set_ap_channel(11), 0);
    EXPECT_EQ(netcfg_ap_channel_get(), 11);
    ASSERT_EQ(kora_iot_set_ap_ip_cfg("10.1.2.1", "255.255.0.0", "10.1.2.254"), 0);
    WF_AP_CFG_IF_S cfg = {};
    wifi_ap_ip_fill(&cfg);
    EXPECT_STREQ(cfg.ip, "10.1.2.1");
    EXPECT_STREQ(cfg.mask, "255.255.0.0");
    EXPECT_STREQ(cfg.gw, "10.1.2.254");

    struct {
        uint32_t in, kept;
    } to[] = {{0, 60}, {59, 60}, {60, 60}, {61, 61}, {600, 600}};
    for (auto &c : to) {
        EXPECT_EQ(kora_iot_wifi_set_reset_timeout(c.in), 0);
        EXPECT_EQ(kora_wifi_long_timer_get(), c.kept) << c.in;
    }
}

} // namespace
