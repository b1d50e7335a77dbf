// The radio-sharing objects of network configuration (frame transporter, sniffer registry), the
// management frames, the scriptable Wi-Fi port and the heartbeat queue. Timers run on a clock the
// test moves.
#include "pal_heart_workq.h"
#include "pal_sw_timer.h"
#include "pal_wifi_mgnt.h"
#include "pal_wifi_script.h"
#include "sched_test_util.h"
#include "uni_time.h"
#include "wifi_netcfg_frame.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace sched_test;

namespace {

std::atomic<uint64_t> g_now{0};
uint64_t fake_clock()
{
    return g_now.load();
}
TIMER_ID g_waker = nullptr;
void noop_timer(TIMER_ID, void *) {}

class FakeClock : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_now = pal_system_get_millisecond();
        uni_time_set_ms_clock(fake_clock);
        LogCapture::get();
        ASSERT_EQ(0, pal_sw_timer_init());
        ASSERT_EQ(0, pal_sw_timer_create(noop_timer, nullptr, &g_waker));
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new FakeClock);

// Moves the clock in steps of at most 10 ms, letting the timer thread run each due timer.
void advance(uint64_t ms)
{
    while (ms > 0) {
        uint64_t step = ms > 10 ? 10 : ms;
        g_now += step;
        ms -= step;
        pal_sw_timer_trigger(g_waker);
        sleep_ms(2);
    }
}

TEST(NetcfgFrame, InterfacesAreNullWhileNoSessionRuns)
{
    EXPECT_EQ(nullptr, wifi_netcfg_frame_sniffer_ops_get());
    EXPECT_EQ(nullptr, wifi_netcfg_frame_transporter_ops_get());

    frame_sniffer_if sniffer = {};
    frame_transporter_if transporter = {};
    wifi_netcfg_frame_sniffer_ops_set(&sniffer);
    wifi_netcfg_frame_transporter_ops_set(&transporter);
    EXPECT_EQ(&sniffer, wifi_netcfg_frame_sniffer_ops_get());
    EXPECT_EQ(0, wifi_netcfg_frame_sniffer_ops_get()->sniffer_on);
    EXPECT_EQ(&transporter, wifi_netcfg_frame_transporter_ops_get());
    wifi_netcfg_frame_sniffer_ops_set(nullptr);
    wifi_netcfg_frame_transporter_ops_set(nullptr);
    EXPECT_EQ(nullptr, wifi_netcfg_frame_sniffer_ops_get());
    EXPECT_EQ(nullptr, wifi_netcfg_frame_transporter_ops_get());
}

std::atomic<int> g_beats{0};
std::string g_thread;
void beat(void *)
{
    char name[17] = {0};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    g_thread = name;
    g_beats++;
}

TEST(NetcfgFrame, HeartbeatJobsRunAtTheTailOfTheSystemQueue)
{
    EXPECT_EQ(-2, pal_heart_workq_add(beat, nullptr)); // no queue yet
    ASSERT_EQ(0, pal_heart_workq_init());
    ASSERT_EQ(0, pal_heart_workq_init());
    ASSERT_EQ(0, pal_heart_workq_add(beat, nullptr));
    for (int i = 0; i < 10000 && g_beats.load() == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(1, g_beats.load());
    EXPECT_EQ("wq_system", g_thread);
    EXPECT_EQ(-2, pal_heart_workq_add(nullptr, nullptr));
}

} // namespace

namespace {

AP_IF_S ap(uint8_t chan, uint8_t last, const char *ssid = "home")
{
    AP_IF_S a = {};
    a.channel = chan;
    a.rssi = -40;
    uint8_t b[6] = {0x10, 0x20, 0x30, 0x40, 0x50, last};
    memcpy(a.bssid, b, 6);
    snprintf(a.ssid, sizeof a.ssid, "%s", ssid);
    a.s_len = (uint8_t)strlen(ssid);
    return a;
}

struct HopLog {
    std::mutex mu;
    std::vector<int> hops, dwells;
};
int hop_a(void *ctx, uint8_t ch)
{
    HopLog *l = (HopLog *)ctx;
    std::lock_guard<std::mutex> g(l->mu);
    l->hops.push_back(ch);
    return 0;
}
int dwell_cb(void *ctx, uint8_t ch)
{
    HopLog *l = (HopLog *)ctx;
    std::lock_guard<std::mutex> g(l->mu);
    l->dwells.push_back(ch);
    return 0;
}

class Transporter : public ::testing::Test {
protected:
    void SetUp() override
    {
        pal_wifi_script_install();
        ASSERT_EQ(0, wifi_netcfg_frame_transporter_create());
        tr = wifi_netcfg_frame_transporter_get();
        ASSERT_NE(nullptr, tr);
    }
    void TearDown() override
    {
        wifi_netcfg_frame_transporter_destroy();
        EXPECT_EQ(nullptr, wifi_netcfg_frame_transporter_get());
        pal_wifi_script_uninstall();
    }
    std::vector<uint8_t> hops_after(uint64_t ms)
    {
        pal_wifi_script_clear_record();
        advance(ms);
        return pal_wifi_script_record().channels;
    }
    frame_transporter_if *tr = nullptr;
};

TEST_F(Transporter, PlanKeepsDistinctUsableChannelsInScanOrder)
{
    struct Case {
        std::vector<AP_IF_S> scan;
        std::vector<uint8_t> first_hops;
    } cases[] = {
        // 6, 1, 6 -> [6, 1]: the first tick goes to the second entry.
        {{ap(6, 1), ap(1, 2), ap(6, 3)}, {1, 6, 1}},
        // Channel 0, channel 15 and an all-zero BSSID are skipped: the plan falls back to 1..14.
        {{ap(0, 1), ap(15, 2), [] { AP_IF_S a = ap(3, 0); memset(a.bssid, 0, 6); return a; }()}, {2, 3, 4}},
        {{}, {2, 3, 4}},
        {{ap(11, 9)}, {11, 11, 11}},
    };
    for (auto &c : cases) {
        wifi_netcfg_frame_transporter_destroy();
        ASSERT_EQ(0, wifi_netcfg_frame_transporter_create());
        tr = wifi_netcfg_frame_transporter_get();
        pal_wifi_script_set_scan(c.scan);
        HopLog log;
        transporter_type_cbs cbs = {hop_a, nullptr, nullptr, &log};
        ASSERT_EQ(0, tr->add_type(0x10001, &cbs));
        EXPECT_EQ(-23, tr->start_type(0x10001)); // no plan yet: "timer is not run,wait"
        ASSERT_EQ(0, transporter_channel_plan_init());
        EXPECT_EQ(PAL_WIFI_MODE_STATION, pal_wifi_script_mode());
        ASSERT_EQ(0, tr->start_type(0x10001));
        EXPECT_TRUE(tr->is_type_started(0x10001));
        std::vector<uint8_t> got = hops_after(3 * 110);
        ASSERT_GE(got.size(), 3u);
        got.resize(3);
        EXPECT_EQ(c.first_hops, got);
        AP_IF_S *list = nullptr;
        uint32_t n = 0;
        tr->get_ap_list(&list, &n);
        EXPECT_EQ(c.scan.size(), n);
    }
}

TEST_F(Transporter, AnUnstartedTypeFreezesHoppingAndALockHoldsTheChannel)
{
    pal_wifi_script_set_scan({ap(6, 1), ap(1, 2)});
    HopLog a, b;
    transporter_type_cbs ca = {hop_a, nullptr, dwell_cb, &a};
    transporter_type_cbs cb = {hop_a, nullptr, nullptr, &b};
    ASSERT_EQ(0, tr->add_type(1, &ca));
    ASSERT_EQ(-2, tr->add_type(1, &ca));
    ASSERT_EQ(0, tr->add_type(2, &cb));
    ASSERT_EQ(0, transporter_channel_plan_init());
    ASSERT_EQ(0, tr->start_type(1));
    LogCapture::get().clear();
    EXPECT_TRUE(hops_after(330).empty());
    EXPECT_TRUE(LogCapture::get().contains("netcfg[0x2] NOT started"));
    ASSERT_EQ(0, tr->start_type(2));
    EXPECT_FALSE(hops_after(330).empty());
    {
        std::lock_guard<std::mutex> g(a.mu);
        EXPECT_FALSE(a.dwells.empty());
        EXPECT_EQ(0, a.dwells.back());
        a.hops.clear();
        a.dwells.clear();
    }
    tr->lock_channel(1);
    sleep_ms(20);
    EXPECT_TRUE(hops_after(550).empty()); // no channel set while locked
    {
        std::lock_guard<std::mutex> g(a.mu);
        EXPECT_GE(a.hops.size(), 4u);
        for (int h : a.hops)
            EXPECT_EQ(0, h); // hop callbacks still run, with channel 0
        EXPECT_TRUE(a.dwells.empty());
    }
    tr->lock_channel(0);
    EXPECT_FALSE(hops_after(330).empty());
    tr->stop();
    EXPECT_FALSE(tr->is_type_started(1));
    EXPECT_TRUE(hops_after(330).empty());
    EXPECT_EQ(0, tr->del_type(2));
    EXPECT_EQ(-2, tr->del_type(2));
}

struct FrameLog {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int> rssi;
    bool stop_in_cb = false;
};
void frame_cb(void *ctx, const uint8_t *f, uint16_t len, int8_t rssi)
{
    FrameLog *l = (FrameLog *)ctx;
    l->frames.emplace_back(f, f + len);
    l->rssi.push_back(rssi);
    if (l->stop_in_cb) {
        wifi_netcfg_frame_sniffer_ops_get()->stop(1);
        // Monitor mode goes off later, from the work queue.
        EXPECT_TRUE(pal_wifi_script_sniffing());
    }
}

TEST(Sniffer, DispatchesToStartedTypesAndStopsFromInsideACallback)
{
    ASSERT_EQ(0, pal_workq_init());
    pal_wifi_script_install();
    EXPECT_EQ(-2, sniffer_init());
    ASSERT_EQ(0, wifi_netcfg_frame_sniffer_create());
    frame_sniffer_if *sn = wifi_netcfg_frame_sniffer_ops_get();
    ASSERT_NE(nullptr, sn);
    FrameLog a, b;
    sniffer_type_cb ca = {frame_cb, &a}, cbb = {frame_cb, &b};
    ASSERT_EQ(0, sn->register_type(1, &ca));
    ASSERT_EQ(-2, sn->register_type(1, &ca));
    ASSERT_EQ(0, sn->register_type(2, &cbb));
    ASSERT_EQ(0, sniffer_init());
    EXPECT_EQ(1, sn->sniffer_on);
    EXPECT_EQ(PAL_WIFI_MODE_SNIFFER, pal_wifi_script_mode());
    const uint8_t f[3] = {0x88, 0x01, 0x02};
    ASSERT_TRUE(pal_wifi_script_sniff(f, 3, -60));
    EXPECT_TRUE(a.frames.empty()); // registered, not started
    sn->start_type(1);
    sn->start_type(2);
    pal_wifi_script_sniff(f, 3, -61);
    ASSERT_EQ(1u, a.frames.size());
    EXPECT_EQ(std::vector<uint8_t>(f, f + 3), a.frames[0]);
    EXPECT_EQ(-61, a.rssi[0]);
    sn->stop_all_except(2, 0);
    pal_wifi_script_sniff(f, 3, -62);
    EXPECT_EQ(1u, a.frames.size());
    EXPECT_EQ(2u, b.frames.size());
    sn->start_all_except(2, 0);
    b.stop_in_cb = true; // newest first: b runs before a, and its stop leaves a out
    pal_wifi_script_sniff(f, 3, -63);
    EXPECT_EQ(1u, a.frames.size());
    EXPECT_TRUE(wait_until([] { return !pal_wifi_script_sniffing(); }));
    EXPECT_EQ(0, sn->sniffer_on);
    EXPECT_EQ(0, sn->unregister_type(2));
    EXPECT_EQ(0, sn->unregister_type(2));
    wifi_netcfg_frame_sniffer_destroy();
    EXPECT_EQ(nullptr, wifi_netcfg_frame_sniffer_ops_get());
    pal_wifi_script_uninstall();
}

TEST(Sniffer, ConcurrentInitTakesChannelSixAndWaitsForTheSoftApMode)
{
    pal_wifi_script_install();
    ASSERT_EQ(0, wifi_netcfg_frame_sniffer_create());
    LogCapture::get().clear();
    ASSERT_EQ(0, sniffer_concurrent_init());
    EXPECT_EQ(6, pal_wifi_script_channel());
    EXPECT_TRUE(LogCapture::get().contains("++++timeout")); // mode never became 3 or 4
    EXPECT_EQ(101, LogCapture::get().count("set sniffer cb"));
    EXPECT_TRUE(pal_wifi_script_sniffing());
    sniffer_off();
    EXPECT_FALSE(pal_wifi_script_sniffing());
    pal_wifi_set_work_mode(PAL_WIFI_MODE_SOFTAP);
    LogCapture::get().clear();
    ASSERT_EQ(0, sniffer_concurrent_init());
    EXPECT_EQ(1, LogCapture::get().count("set sniffer cb"));
    wifi_netcfg_frame_sniffer_destroy();
    pal_wifi_script_uninstall();
}

std::string hex(const std::vector<uint8_t> &v)
{
    std::string s;
    char b[4];
    for (uint8_t c : v) {
        snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

// Runs Debian's tshark over one 802.11 frame (text2pcap, link type 105); "" when absent.
std::string tshark_read(const std::vector<uint8_t> &frame)
{
    if (system("command -v tshark >/dev/null 2>&1 && command -v text2pcap >/dev/null 2>&1") != 0)
        return "";
    char dir[] = "/tmp/mgntXXXXXX";
    if (!mkdtemp(dir))
        return "";
    std::string txt = std::string(dir) + "/f.txt", pcap = std::string(dir) + "/f.pcap";
    FILE *f = fopen(txt.c_str(), "w");
    for (size_t i = 0; i < frame.size(); i += 16) {
        fprintf(f, "%06zx", i);
        for (size_t j = i; j < i + 16 && j < frame.size(); j++)
            fprintf(f, " %02x", frame[j]);
        fprintf(f, "\n");
    }
    fclose(f);
    std::string cmd = "text2pcap -q -l 105 " + txt + " " + pcap + " >/dev/null 2>&1 && tshark -n -V -r " + pcap +
                      " 2>/dev/null";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        pclose(p);
    std::string rm = std::string("rm -rf ") + dir;
    (void)system(rm.c_str());
    return out;
}

TEST(MgntFrames, BeaconLayoutAndSequence)
{
    pal_wifi_script_install();
    const uint8_t bssid[6] = {0x03, 0x00, 0x00, 0x00, 0x12, 0xAB};
    ASSERT_EQ(0, pal_wifi_mgnt_beacon_send(nullptr, 6, nullptr, nullptr, 0));
    ASSERT_EQ(0, pal_wifi_mgnt_beacon_send("Quellnest-12AB", 6, bssid, nullptr, 0));
    const uint8_t vend[3] = {1, 2, 3};
    ASSERT_EQ(0, pal_wifi_mgnt_beacon_send("x", 11, bssid, vend, 3));
    // A vendor element cannot carry 256 bytes or more: such a beacon is not sent.
    std::vector<uint8_t> big(400, 0x55);
    EXPECT_EQ(-1, pal_wifi_mgnt_beacon_send("Quellnest-12AB", 6, bssid, big.data(), 400));
    auto rec = pal_wifi_script_record();
    ASSERT_EQ(3u, rec.mgnt.size());
    const auto &b0 = rec.mgnt[0], &b1 = rec.mgnt[1], &b2 = rec.mgnt[2];
    EXPECT_EQ(168u, b0.size());
    EXPECT_EQ(168u + 14, b1.size());
    EXPECT_EQ(168u + 1 + 5, b2.size());
    // Sequence control counts the beacons: (n % 4096) << 4, little-endian.
    uint16_t s0 = b0[22] | b0[23] << 8, s1 = b1[22] | b1[23] << 8, s2 = b2[22] | b2[23] << 8;
    EXPECT_EQ(s0 + 0x10, s1);
    EXPECT_EQ(s1 + 0x10, s2);
    EXPECT_EQ("80003a01ffffffffffff" "030000" "0012ab" "030000" "0012ab", hex({b1.begin(), b1.begin() + 22}));
    EXPECT_EQ("64002100", hex({b1.begin() + 32, b1.begin() + 36}));
    // SSID, rates, DS channel, TIM, ERP, extended rates.
    EXPECT_EQ("000e" + hex({'Q', 'u', 'e', 'l', 'l', 'n', 'e', 's', 't', '-', '1', '2', 'A', 'B'}) +
                  "010882848b960c121824" "030106" "050400010000" "2a0100" "32043048606c",
              hex({b1.begin() + 36, b1.begin() + 36 + 16 + 10 + 3 + 6 + 3 + 6}));
    EXPECT_EQ("dd03010203", hex({b2.end() - 5, b2.end()}));
    EXPECT_EQ("dd0600e04c020110", hex({b1.end() - 8, b1.end()}));
    EXPECT_EQ(11, b2[36 + 3 + 10 + 2]); // DS parameter set of the "x" beacon

    std::string t = tshark_read(b1);
    if (t.empty()) {
        printf("tshark or text2pcap absent: the independent read of the beacon is skipped\n");
    } else {
        EXPECT_NE(std::string::npos, t.find("Beacon frame")) << t;
        EXPECT_NE(std::string::npos, t.find("SSID: \"Quellnest-12AB\"")) << t;
        EXPECT_NE(std::string::npos, t.find("Current Channel: 6")) << t;
        EXPECT_NE(std::string::npos, t.find("WMM")) << t;
        EXPECT_NE(std::string::npos, t.find("WPS")) << t;
        EXPECT_NE(std::string::npos, t.find("Primary Channel: 5")) << t;
    }
    pal_wifi_script_uninstall();
}

TEST(MgntFrames, ProbeFrames)
{
    pal_wifi_script_install();
    const uint8_t v[4] = {1, 2, 3, 4};
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(-2, pal_wifi_mgnt_probe_req_build(nullptr, 0, nullptr, nullptr, "abc", &buf, &len));
    std::vector<uint8_t> v256(256);
    EXPECT_EQ(-2, pal_wifi_mgnt_probe_req_build(v256.data(), 256, nullptr, nullptr, "abc", &buf, &len));
    ASSERT_EQ(0, pal_wifi_mgnt_probe_req_build(v, 4, nullptr, nullptr, "abc", &buf, &len));
    ASSERT_EQ(35u, len);
    std::vector<uint8_t> req(buf, buf + len);
    pal_free(buf);
    EXPECT_EQ("40000000ffffffffffff0200000012abffffffffffff004c" "0003616263" "dd0401020304", hex(req));
    const uint8_t dst[6] = {1, 1, 1, 1, 1, 1}, src[6] = {2, 2, 2, 2, 2, 2};
    ASSERT_EQ(0, pal_wifi_mgnt_probe_resp_build(v, 4, src, dst, nullptr, &buf, &len));
    std::vector<uint8_t> resp(buf, buf + len);
    pal_free(buf);
    EXPECT_EQ(36u + 2 + 6, resp.size());
    EXPECT_EQ("50000000" "010101010101" "020202020202" "ffffffffffff" "004c", hex({resp.begin(), resp.begin() + 24}));
    EXPECT_EQ(0, pal_wifi_mgnt_probe_req_send(v, 4, "abc", nullptr, nullptr));
    pal_wifi_script_fail(PAL_WIFI_SLOT_SEND_MGNT, -1);
    EXPECT_EQ(-1, pal_wifi_mgnt_probe_req_send(v, 4, "abc", nullptr, nullptr));
    EXPECT_EQ(-1, pal_wifi_mgnt_probe_resp_send(v, 4, "abc", nullptr, nullptr));
    pal_wifi_script_uninstall();
}

std::atomic<int> g_h1{0}, g_h2{0};
int want_beacons(const uint8_t *f, int) { return f[0] == 0x80; }
int want_all(const uint8_t *, int) { return 1; }
void h1(const uint8_t *, int) { g_h1++; }
void h2(const uint8_t *, int) { g_h2++; }
void h3(const uint8_t *, int) {}
void h4(const uint8_t *, int) {}
void h5(const uint8_t *, int) {}
void h6(const uint8_t *, int) {}

TEST(MgntFrames, ReceiveRegistryQueuesWantedFramesToEveryHandler)
{
    pal_wifi_script_install();
    ASSERT_EQ(0, pal_wifi_mgnt_workq_init());
    ASSERT_EQ(0, pal_wifi_mgnt_recv_register(want_beacons, h1));
    ASSERT_EQ(0, pal_wifi_mgnt_recv_register(want_beacons, h1));
    ASSERT_EQ(0, pal_wifi_mgnt_recv_register(want_all, h2));
    for (auto h : {h3, h4, h5, h6})
        ASSERT_EQ(0, pal_wifi_mgnt_recv_register(want_all, h));
    EXPECT_EQ(1, LogCapture::get().count("reg hal:"));
    const uint8_t beacon[2] = {0x80, 0}, probe[2] = {0x40, 0};
    ASSERT_TRUE(pal_wifi_script_mgnt_rx(beacon, 2));
    ASSERT_TRUE(pal_wifi_script_mgnt_rx(probe, 2));
    drain_system_queue();
    EXPECT_EQ(1, g_h1.load());
    EXPECT_EQ(2, g_h2.load());
    for (auto h : {h1, h2, h3, h4, h5})
        pal_wifi_mgnt_recv_unregister(h);
    // h6 was never stored (five slots): the last unregistration took the port callback away.
    EXPECT_FALSE(pal_wifi_script_mgnt_rx(beacon, 2));
    ASSERT_EQ(0, pal_wifi_mgnt_recv_register(want_all, h2));
    EXPECT_TRUE(pal_wifi_script_mgnt_rx(beacon, 2));
    drain_system_queue();
    EXPECT_EQ(3, g_h2.load());
    pal_wifi_mgnt_recv_unregister(h2);
    pal_wifi_script_uninstall();
}

} // namespace
