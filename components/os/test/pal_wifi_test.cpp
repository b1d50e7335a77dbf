// Wi-Fi abstraction and low-power counting: what the stub port of this panel shows, and, over a
// recording port table, connection events, country codes, the disable counts, the strongest-first
// scan with its mode switching around the network-configuration session, and the beacon scan.
#include "pal_wifi.h"
#include "pal_wifi_priv.h"

#include "base_event.h"
#include "pal_sleep.h"
#include "pal_system.h"
#include "wifi_netcfg_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Events.

std::atomic<int> g_start{0}, g_ok{0}, g_fail{0};
// The comma operator counts first and then hands 0 back to the event bus.
int on_start(void *) { return ++g_start, 0; }
int on_ok(void *) { return ++g_ok, 0; }
int on_fail(void *) { return ++g_fail, 0; }

// The static initialiser runs on the first call only, so each handler is subscribed once per
// process however many tests ask for it. The counters start again from 0 on every call.
void subscribe_once()
{
    static bool done = [] {
        qx_subscribe_event(EVENT_WIFI_CON_START, "wifi_test_start", on_start, SUBSCRIBE_TYPE_NORMAL);
        qx_subscribe_event(EVENT_WIFI_CON_OK, "wifi_test_ok", on_ok, SUBSCRIBE_TYPE_NORMAL);
        qx_subscribe_event(EVENT_WIFI_CON_FAIL, "wifi_test_fail", on_fail, SUBSCRIBE_TYPE_NORMAL);
        return true;
    }();
    (void)done;
    g_start = g_ok = g_fail = 0;
}

// ---------------------------------------------------------------------------------------------
// A recording port table.

std::mutex g_mu;
// Calls in the order they were made, guarded by g_mu; read them through calls().
std::vector<std::string> g_calls;
// The callback that pal_wifi_init gave to the port; tests call it to play the driver.
PAL_WIFI_STATUS_CB g_handler = nullptr;
// What the port reports as its mode. f_set_mode only records and does not change this, so a test
// sets it by hand.
int g_mode = PAL_WIFI_MODE_STATION;
std::vector<AP_IF_S> g_scan_list;

void call(const std::string &c)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_calls.push_back(c);
}

// Hands out the list and empties it, so each expectation covers just the calls since the previous
// one. A bare calls() throws away what the set-up caused.
std::vector<std::string> calls()
{
    std::lock_guard<std::mutex> l(g_mu);
    std::vector<std::string> c;
    c.swap(g_calls);
    return c;
}

// Exists for its address: f_sniffer recognises it and so shows whether this very callback was
// passed on.
void sniffer_frame(const uint8_t *, int, int8_t) {}

int f_init(PAL_WIFI_STATUS_CB cb)
{
    g_handler = cb;
    return 0;
}
int f_scan(const char *ssid, AP_IF_S **list, uint32_t *count)
{
    call(std::string("scan ") + (ssid ? ssid : "*"));
    // The extra element keeps the size above 0, as pal_malloc(0) would give null even for a
    // successful empty scan. The block goes to the caller, who returns it through
    // pal_wifi_release_ap.
    AP_IF_S *l = (AP_IF_S *)pal_malloc(sizeof(AP_IF_S) * (g_scan_list.size() + 1));
    for (size_t i = 0; i < g_scan_list.size(); i++)
        l[i] = g_scan_list[i];
    *list = l;
    *count = (uint32_t)g_scan_list.size();
    return 0;
}
// Not recorded, so the expected call lists show no release.
int f_release(AP_IF_S *list)
{
    pal_free(list);
    return 0;
}
int f_sniffer(bool en, PAL_WIFI_SNIFFER_CB cb)
{
    // Ends in " cb" for sniffer_frame, in " ?" for another callback and in nothing for null.
    call(std::string("sniffer ") + (en ? "on" : "off") + (cb == sniffer_frame ? " cb" : cb ? " ?" : ""));
    return 0;
}
int f_set_mode(int mode)
{
    call("mode " + std::to_string(mode));
    return 0;
}
int f_get_mode(int *mode)
{
    *mode = g_mode;
    return 0;
}
int f_country(int index)
{
    call("country " + std::to_string(index));
    return 0;
}
int f_lp(bool en, uint8_t dtim)
{
    call(std::string("lp ") + (en ? "on " : "off ") + std::to_string(dtim));
    return 0;
}
int f_connect(const char *ssid, const char *)
{
    call(std::string("connect ") + ssid);
    // A value unlike the usual 0 and negative answers, to show that the port's result reaches the
    // caller unchanged.
    return 3;
}

// Slots that are not filled in stay null, which marks an operation the port does not have.
PAL_WIFI_PORT_S make_port()
{
    PAL_WIFI_PORT_S p;
    memset(&p, 0, sizeof p);
    p.init = f_init;
    p.scan = f_scan;
    p.release_ap = f_release;
    p.sniffer_set = f_sniffer;
    p.set_work_mode = f_set_mode;
    p.get_work_mode = f_get_mode;
    p.set_country_code = f_country;
    p.set_lp_mode = f_lp;
    p.station_connect = f_connect;
    return p;
}
const PAL_WIFI_PORT_S g_fake = make_port();

// The tag fills the whole bssid, so one byte is enough to tell entries apart. The name must fit
// the ssid field; the zeroed record ends a shorter one.
AP_IF_S ap(int8_t rssi, uint8_t tag, const char *ssid)
{
    AP_IF_S a;
    memset(&a, 0, sizeof a);
    a.rssi = rssi;
    memset(a.bssid, tag, sizeof a.bssid);
    a.s_len = (uint8_t)strlen(ssid);
    memcpy(a.ssid, ssid, a.s_len);
    return a;
}

// A network-configuration session's interfaces.
frame_sniffer_if g_sniffer;
frame_transporter_if g_transporter;
// A copy of the caller's structure, so it can still be used in sn_start after the registration has
// returned.
sniffer_type_cb g_type_cb;
uint32_t g_type = 0;
std::vector<std::vector<uint8_t>> g_frames;
// Runs parallel to g_frames: sn_start reads the same index from both, so they must have the same
// length.
std::vector<int8_t> g_rssi;

int sn_register(uint32_t type, const sniffer_type_cb *cb)
{
    call("register " + std::to_string(type));
    g_type = type;
    g_type_cb = *cb;
    return 0;
}
// Delivers every frame before it returns, on the caller's thread. The scan has therefore heard
// them all before its waiting time matters.
int sn_start(uint32_t type)
{
    call("start " + std::to_string(type));
    for (size_t i = 0; i < g_frames.size(); i++)
        g_type_cb.frame_cb(g_type_cb.ctx, g_frames[i].data(), (uint16_t)g_frames[i].size(), g_rssi[i]);
    return 0;
}
int sn_unregister(uint32_t type)
{
    call("unregister " + std::to_string(type));
    return 0;
}
void tr_start() { call("transporter start"); }
void tr_stop() { call("transporter stop"); }

// Builds an 802.11 management frame: 24 bytes of header and 12 of fixed fields, then the SSID
// element (number 0, length, text) and an empty element. The BSSID starts at offset 16 and counts
// up from tag. cut takes bytes off the end: "home" gives 44 bytes, and with a cut of 4 the element
// still claims 4 characters while only 2 are left.
std::vector<uint8_t> beacon(uint8_t fc, const std::string &ssid, uint8_t tag, size_t cut = 0)
{
    std::vector<uint8_t> f(36, 0);
    f[0] = fc;
    for (int i = 0; i < 6; i++)
        f[16 + i] = (uint8_t)(tag + i);
    f.push_back(0);
    f.push_back((uint8_t)ssid.size());
    f.insert(f.end(), ssid.begin(), ssid.end());
    f.push_back(1); // a further element
    f.push_back(0);
    f.resize(f.size() - cut);
    return f;
}

class WifiFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        subscribe_once();
        pal_wifi_set_port(&g_fake);
        // Discards earlier records, so a test begins with an empty list.
        calls();
        g_scan_list.clear();
        g_mode = PAL_WIFI_MODE_STATION;
    }
    void TearDown() override
    {
        // Back to a count of 0 for the next test.
        while (pal_wifi_lp_disable_cnt() > 0)
            pal_wifi_lpen();
        pal_wifi_set_lp_dtim(0);
        // The frame interfaces are globals that a test filled in; a session left set would change
        // how the next test scans.
        wifi_netcfg_frame_sniffer_ops_set(nullptr);
        wifi_netcfg_frame_transporter_ops_set(nullptr);
        // The fake is removed again because WifiStubPort sets no port of its own and expects the
        // stub's answers.
        pal_wifi_set_port(nullptr);
        // Undoes the 30 ms that the beacon test sets.
        pal_wifi_set_beacon_wait_ms(9000);
    }
};

// ---------------------------------------------------------------------------------------------

TEST(WifiDeathTest, FreshProcessState)
{
    // In this style the child process runs the binary afresh, so the modules' static state is
    // untouched by tests that ran earlier. Failures of EXPECT in the child would not reach the
    // parent, so the results are gathered in ok and passed on as the exit code.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Before any mode was set the work mode reads 5 without asking the port; CPU low power is not
    // allowed until its set-up ran once.
    EXPECT_EXIT(
        {
            pal_wifi_set_port(&g_fake);
            g_mode = PAL_WIFI_MODE_SOFTAP;
            int mode = -1;
            bool ok = pal_wifi_get_work_mode(&mode) == 0 && mode == PAL_WIFI_MODE_UNKNOWN && calls().empty();
            ok = ok && pal_wifi_set_work_mode(PAL_WIFI_MODE_SOFTAP) == 0 && pal_wifi_get_work_mode(&mode) == 0 &&
                 mode == PAL_WIFI_MODE_SOFTAP;
            ok = ok && pal_cpu_get_lp_mode() == 0 && cpu_lp_enable() == -1 && kora_cpu_lp_disable() == -1;
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(WifiDeathTest, CpuLowPowerCountsOnceAllowed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The count goes 0, 1, 2, 1, 0 and then stays at 0. The port is asked on leaving 0 and on each
    // enable that ends at 0, which is where -4 shows up; the steps between 1 and 2 answer 0.
    EXPECT_EXIT(
        {
            pal_cpu_lp_mode_setup(1);
            pal_cpu_lp_mode_setup(0); // once only
            bool ok = pal_cpu_get_lp_mode() == 1;
            // The PC's system port has no low-power slot: switching answers -4, counting goes on.
            ok = ok && kora_cpu_lp_disable() == -4 && pal_cpu_lp_disable_cnt() == 1;
            ok = ok && kora_cpu_lp_disable() == 0 && pal_cpu_lp_disable_cnt() == 2;
            ok = ok && cpu_lp_enable() == 0 && pal_cpu_lp_disable_cnt() == 1;
            ok = ok && cpu_lp_enable() == -4 && pal_cpu_lp_disable_cnt() == 0;
            ok = ok && cpu_lp_enable() == -4 && pal_cpu_lp_disable_cnt() == 0;
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(WifiStubPort, WhatAWiredPanelShows)
{
    subscribe_once();
    EXPECT_EQ(pal_wifi_init(nullptr), -2);
    EXPECT_EQ(pal_wifi_station_connect(nullptr, "pw"), -2);
    // The null name is refused before the start event is published.
    EXPECT_EQ(g_start.load(), 0);
    EXPECT_EQ(pal_wifi_station_connect("home", "pw"), 0);
    EXPECT_EQ(pal_wifi_station_fast_connect(nullptr), -2);
    AP_IF_S info = ap(-50, 1, "home");
    EXPECT_EQ(pal_wifi_station_fast_connect(&info), -1);
    // One from the plain connect and one from the fast connect that answered -1; the calls with
    // null added none.
    EXPECT_EQ(g_start.load(), 2); // published whatever the port answers

    AP_IF_S *list = nullptr;
    EXPECT_EQ(pal_wifi_scan_ssid("home", &list), 0);
    // Success does not promise a list: a caller has to check the pointer as well as the result.
    EXPECT_EQ(list, nullptr);
    // An SSID has at most 32 bytes, so 33 are refused.
    EXPECT_EQ(pal_wifi_scan_ssid(std::string(33, 's').c_str(), &list), -2);
    EXPECT_EQ(pal_wifi_scan_ssid(nullptr, &list), -2);
    uint32_t n = 7;
    EXPECT_EQ(pal_wifi_all_ap_scan(&list, nullptr), -2);
    EXPECT_EQ(pal_wifi_all_ap_scan(&list, &n), 0);
    EXPECT_EQ(pal_wifi_get_connected_ap_info(&list), -1);

    // The calls run while the table is being built; the loop below only compares, and the text
    // names the entry that failed.
    struct {
        int ret;
        const char *what;
    } nulls[] = {
        {pal_wifi_release_ap(nullptr), "release"},      {pal_wifi_ap_start(nullptr), "ap_start"},
        {pal_wifi_get_cur_channel(nullptr), "channel"}, {pal_wifi_get_ip(0, nullptr), "ip"},
        {pal_wifi_set_mac(0, nullptr), "set_mac"},      {pal_wifi_get_mac(0, nullptr), "get_mac"},
        {pal_wifi_get_connected_ap_info(nullptr), "ap"}, {pal_wifi_op14(nullptr, 4), "op14"},
        {pal_wifi_station_get_conn_ap_rssi(nullptr), "rssi"}, {pal_wifi_station_get_status(nullptr), "status"},
        {pal_wifi_send_mgnt(nullptr, 4), "mgnt"},      {pal_wifi_register_recv_mgnt_cb(true, nullptr), "mgnt_cb"},
        {pal_wifi_get_work_mode(nullptr), "mode"},
    };
    for (const auto &c : nulls)
        EXPECT_EQ(c.ret, -2) << c.what;

    // Low power: the CPU part is not allowed, so enabling never answers 0; the count still works.
    EXPECT_EQ(pal_wifi_lp_dis(), 0);
    EXPECT_EQ(pal_wifi_lp_disable_cnt(), 1u);
    EXPECT_EQ(pal_wifi_lpen(), -1);
    // The count drops although enabling answered -1, so the result of pal_wifi_lpen does not tell
    // whether a disable was taken back.
    EXPECT_EQ(pal_wifi_lp_disable_cnt(), 0u);
}

TEST_F(WifiFake, StatusEventsReachTheApplicationAndTheBus)
{
    // Static because a lambda passed as a plain function pointer cannot capture and reaches only
    // static data.
    static std::vector<std::pair<int, void *>> seen;
    seen.clear();
    ASSERT_EQ(pal_wifi_init([](int e, void *a) { seen.push_back({e, a}); }), 0);
    ASSERT_NE(g_handler, nullptr);
    int tag = 0;
    g_handler(PAL_WIFI_EVT_CONNECTED, &tag);
    g_handler(PAL_WIFI_EVT_CONNECT_FAIL, nullptr);
    // The application gets this event too, but neither bus counter moves for it.
    g_handler(2, &tag);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, 0);
    // The argument arrives as the same pointer.
    EXPECT_EQ(seen[0].second, &tag);
    EXPECT_EQ(seen[2].first, 2);
    EXPECT_EQ(g_ok.load(), 1);
    EXPECT_EQ(g_fail.load(), 1);

    EXPECT_EQ(pal_wifi_station_connect("home", nullptr), 3);
    EXPECT_EQ(g_start.load(), 1);
}

TEST_F(WifiFake, CountryCodes)
{
    struct {
        const char *code;
        // Unknown, lower-case, too long, empty and null codes all end at index 0, the same as
        // "CN", and the call still answers 0. The comparison is exact: "us" is not "US".
        int index;
    } cases[] = {{"CN", 0}, {"US", 1}, {"JP", 2}, {"EU", 3}, {"DE", 0}, {nullptr, 0}, {"us", 0}, {"USA", 0}, {"", 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(pal_wifi_set_country_code(c.code), 0);
        EXPECT_EQ(calls(), std::vector<std::string>{"country " + std::to_string(c.index)}) << (c.code ? c.code : "null");
    }
}

TEST_F(WifiFake, LowPowerSwitchesOnlyWhenTheCountLeavesOrReachesZero)
{
    EXPECT_EQ(pal_wifi_lp_dis(), 0);
    EXPECT_EQ(pal_wifi_lp_dis(), 0);
    // Two disables, one call: only the step from 0 to 1 reaches the port.
    EXPECT_EQ(calls(), std::vector<std::string>{"lp off 0"});
    EXPECT_EQ(pal_wifi_lpen(), -1); // OR-ed with the CPU part, which is not allowed
    // From 2 to 1 the radio stays as it is, since one user still needs it awake.
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(pal_wifi_lp_disable_cnt(), 1u);
    pal_wifi_lpen();
    EXPECT_EQ(calls(), std::vector<std::string>{"lp on 1"}); // DTIM 0 means 1
    pal_wifi_set_lp_dtim(3);
    pal_wifi_lpen(); // already at 0: stays there, switched on again
    EXPECT_EQ(calls(), std::vector<std::string>{"lp on 3"});
    EXPECT_EQ(pal_wifi_lp_disable_cnt(), 0u);

    // Without the slot both calls answer -4, and the disable is not counted either, so no matching
    // enable is owed.
    PAL_WIFI_PORT_S no_lp = g_fake;
    no_lp.set_lp_mode = nullptr;
    pal_wifi_set_port(&no_lp);
    EXPECT_EQ(pal_wifi_lpen(), -4);
    EXPECT_EQ(pal_wifi_lp_dis(), -4);
    EXPECT_EQ(pal_wifi_lp_disable_cnt(), 0u);
}

TEST_F(WifiFake, ScanPutsTheStrongestFirst)
{
    // The strongest entry is copied over the first, not swapped with it: -70, -40, -55 becomes
    // -40, -40, -55. The list keeps its length and is not sorted, so only the first element can be
    // relied on as the best.
    g_scan_list = {ap(-70, 1, "home"), ap(-40, 2, "home"), ap(-55, 3, "home")};
    AP_IF_S *list = nullptr;
    ASSERT_EQ(pal_wifi_scan_ssid("home", &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0].rssi, -40);
    EXPECT_EQ(list[0].bssid[0], 2);
    EXPECT_EQ(list[1].rssi, -40);
    EXPECT_EQ(list[2].rssi, -55);
    pal_wifi_release_ap(list);

    // Equal strength: the first entry keeps its place.
    g_scan_list = {ap(-60, 1, "home"), ap(-60, 2, "home")};
    // Only a strictly stronger entry replaces the first, so with -60 twice the bssid stays 1.
    ASSERT_EQ(pal_wifi_scan_ssid("home", &list), 0);
    EXPECT_EQ(list[0].bssid[0], 1);
    pal_wifi_release_ap(list);
    EXPECT_EQ(calls(), (std::vector<std::string>{"scan home", "scan home"}));
}

TEST_F(WifiFake, ScanLeavesTheRadioAsItFoundIt)
{
    // The interface is filled in after it is registered, which works because it is kept by pointer
    // and not copied.
    wifi_netcfg_frame_transporter_ops_set(&g_transporter);
    g_transporter.start = tr_start;
    g_transporter.stop = tr_stop;
    AP_IF_S *list = nullptr;
    // Until a mode has been set once, the work mode reads as unknown without the port being asked,
    // and g_mode would have no effect.
    ASSERT_EQ(pal_wifi_set_work_mode(PAL_WIFI_MODE_SNIFFER), 0);
    // The callback given here is the one that must come back as "sniffer on cb" after the scan.
    ASSERT_EQ(pal_wifi_sniffer_set(true, sniffer_frame), 0);
    calls();

    g_mode = PAL_WIFI_MODE_SNIFFER;
    ASSERT_EQ(pal_wifi_scan_ssid("home", &list), 0);
    pal_wifi_release_ap(list);
    // The steps mirror each other around the scan. Frames stop first, then the sniffer, and the
    // radio goes to station mode (2); afterwards the old mode (1) returns before the sniffer is
    // switched on in it, and the transporter starts last.
    EXPECT_EQ(calls(), (std::vector<std::string>{"transporter stop", "sniffer off", "mode 2", "scan home", "mode 1",
                                                 "sniffer on cb", "transporter start"}));

    g_mode = PAL_WIFI_MODE_LOWPOWER;
    ASSERT_EQ(pal_wifi_scan_ssid("home", &list), 0);
    pal_wifi_release_ap(list);
    // Coming from low power (0) the sniffer is not touched, although a callback is still
    // remembered from above.
    EXPECT_EQ(calls(), (std::vector<std::string>{"transporter stop", "mode 2", "scan home", "mode 0",
                                                 "transporter start"}));

    // With no session and the radio already in station mode nothing has to be switched, so the
    // scan is the sole call.
    wifi_netcfg_frame_transporter_ops_set(nullptr);
    g_mode = PAL_WIFI_MODE_STATION;
    ASSERT_EQ(pal_wifi_scan_ssid("home", &list), 0);
    pal_wifi_release_ap(list);
    EXPECT_EQ(calls(), std::vector<std::string>{"scan home"});
}

TEST_F(WifiFake, BeaconScanWhileASnifferSessionRuns)
{
    pal_wifi_set_work_mode(PAL_WIFI_MODE_SOFTAP);
    g_mode = PAL_WIFI_MODE_SOFTAP;
    // The scan listens for this long; the short time keeps the test quick, as the frames are
    // delivered during the start anyway.
    pal_wifi_set_beacon_wait_ms(30);
    memset(&g_sniffer, 0, sizeof g_sniffer);
    g_sniffer.sniffer_on = 1;
    g_sniffer.register_type = sn_register;
    g_sniffer.start_type = sn_start;
    g_sniffer.unregister_type = sn_unregister;
    wifi_netcfg_frame_sniffer_ops_set(&g_sniffer);
    // Three frames count: -60 is taken first, -50 replaces it and -70 is too weak. The others are
    // another frame type (0x40), a longer name, a truncated element and a shorter name. They carry
    // the strongest signals, so accepting one by mistake would change the rssi checked below.
    g_frames = {beacon(0x40, "home", 0x10),   beacon(0x80, "homeX", 0x20), beacon(0x80, "home", 0x30),
                beacon(0x80, "home", 0x40),   beacon(0x80, "home", 0x50),  beacon(0x80, "home", 0x60, 4),
                beacon(0x80, "hom", 0x70)};
    g_rssi = {-10, -10, -60, -50, -70, -5, -5};
    calls();

    AP_IF_S *rec = nullptr;
    ASSERT_EQ(pal_wifi_scan_ssid("home", &rec), 0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->rssi, -50);
    EXPECT_EQ(rec->bssid[0], 0x40);
    EXPECT_EQ(rec->bssid[5], 0x45);
    EXPECT_EQ(rec->s_len, 4);
    EXPECT_STREQ(rec->ssid, "home");
    // The record of a beacon scan is a block of its own from the pal allocator, freed directly and
    // not through the port's release.
    pal_free(rec);
    std::string t = std::to_string(PAL_WIFI_BEACON_SCAN_TYPE);
    // Neither a radio scan nor a mode change is recorded: the running session's sniffer does the
    // listening.
    EXPECT_EQ(calls(), (std::vector<std::string>{"register " + t, "start " + t, "unregister " + t}));

    // Nothing heard: -6, and the type is unregistered all the same.
    g_frames = {beacon(0x80, "other", 0x10)};
    g_rssi = {-40};
    // Cleared because the old record has been freed; the check for null then shows that a failed
    // scan hands nothing out.
    rec = nullptr;
    EXPECT_EQ(pal_wifi_scan_ssid("home", &rec), -6);
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(calls().back(), "unregister " + t);

    // The session has its sniffer off: the radio scans instead.
    g_sniffer.sniffer_on = 0;
    ASSERT_EQ(pal_wifi_scan_ssid("home", &rec), 0);
    pal_wifi_release_ap(rec);
    EXPECT_EQ(calls(), std::vector<std::string>{"scan home"});
}

} // namespace
