// The radio-sharing objects of network configuration (frame transporter, sniffer registry), the
// management frames, the scriptable Wi-Fi port and the heartbeat queue. Timers run on a clock the
// test moves.
#include "pal_heart_workq.h"
#include "pal_sw_timer.h"
#include "pal_wifi_mgnt.h"
#include "pal_wifi_script.h"
#include "sched_test_util.h"
#include "uni_time.h"
#include "wifi_frame_peer.h"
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

// Returns once the timer thread has ended the callback it was running: a fence timer put at the
// head of the due list runs next.
void timer_fence()
{
    static std::atomic<int> passed{0};
    static TIMER_ID fence = [] {
        TIMER_ID t = nullptr;
        EXPECT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) { passed++; }, nullptr, &t));
        return t;
    }();
    int before = passed.load();
    ASSERT_EQ(0, sys_start_timer(fence, 3600000, TIMER_ONCE));
    ASSERT_EQ(0, pal_sw_timer_trigger(fence));
    ASSERT_TRUE(wait_until([before] { return passed.load() > before; }));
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
    // Moves the clock until done() holds (at most limit_ms), then gives the timer thread real time
    // to catch up: a loaded machine runs the ticks late, and a cyclic timer re-armed from the moment
    // it ran makes fewer ticks than the driven time holds. The channels set meanwhile.
    std::vector<uint8_t> hops_until(const std::function<bool()> &done, uint64_t limit_ms = 5000)
    {
        pal_wifi_script_clear_record();
        for (uint64_t t = 0; t < limit_ms && !done(); t += 10)
            advance(10);
        wait_until(done);
        return pal_wifi_script_record().channels;
    }
    std::vector<uint8_t> hops_until(size_t n)
    {
        return hops_until([n] { return pal_wifi_script_record().channels.size() >= n; });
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
        std::vector<uint8_t> got = hops_until(3);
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
    // Ticks run (each logs the type not started) and set no channel.
    EXPECT_TRUE(hops_until([] { return LogCapture::get().count("netcfg[0x2] NOT started") >= 3; }).empty());
    ASSERT_EQ(0, tr->start_type(2));
    EXPECT_FALSE(hops_until([&a] {
                     std::lock_guard<std::mutex> g(a.mu);
                     return !a.dwells.empty(); // a hop, and its dwell 60 ms later
                 }).empty());
    {
        std::lock_guard<std::mutex> g(a.mu);
        ASSERT_FALSE(a.dwells.empty());
        EXPECT_EQ(0, a.dwells.back());
    }
    tr->lock_channel(1); // returns once a hop or dwell begun before it has ended
    {
        std::lock_guard<std::mutex> g(a.mu);
        a.hops.clear();
        a.dwells.clear();
    }
    auto locked_hops = [&a] {
        std::lock_guard<std::mutex> g(a.mu);
        return a.hops.size() >= 4;
    };
    EXPECT_TRUE(hops_until(locked_hops).empty()); // no channel set while locked
    {
        std::lock_guard<std::mutex> g(a.mu);
        EXPECT_GE(a.hops.size(), 4u);
        for (int h : a.hops)
            EXPECT_EQ(0, h); // hop callbacks still run, with channel 0
        EXPECT_TRUE(a.dwells.empty());
    }
    tr->lock_channel(0);
    EXPECT_FALSE(hops_until(1).empty());
    tr->stop();
    EXPECT_FALSE(tr->is_type_started(1));
    EXPECT_TRUE(hops_after(330).empty());
    EXPECT_EQ(0, tr->del_type(2));
    EXPECT_EQ(-2, tr->del_type(2));
}

TEST_F(Transporter, ALockWaitsForTheChannelSetOfAHopUnderWay)
{
    // A hop held in its channel set while the configuration locks the channel: the lock returns
    // only once that set is done, so the channel its caller sets next stays.
    pal_wifi_script_set_scan({ap(6, 1), ap(1, 2)});
    HopLog a;
    transporter_type_cbs ca = {hop_a, nullptr, nullptr, &a};
    ASSERT_EQ(0, tr->add_type(1, &ca));
    ASSERT_EQ(0, transporter_channel_plan_init());
    ASSERT_EQ(0, tr->start_type(1));
    struct Hold {
        Gate gate;
        std::atomic<int> held{0};
    } hold;
    struct Unhook {
        ~Unhook() { pal_wifi_script_on_channel(nullptr, nullptr); }
    } unhook;
    pal_wifi_script_on_channel(
        [](uint8_t ch, void *p) {
            Hold *h = (Hold *)p;
            if (ch != 9 && h->held++ == 0)
                h->gate.wait();
        },
        &hold);
    for (int t = 0; t < 5000 && hold.held.load() == 0; t += 10)
        advance(10);
    ASSERT_TRUE(wait_until([&hold] { return hold.held.load() == 1; }));
    std::atomic<bool> opened{false}, locked{false};
    bool locked_after_open = false;
    std::thread t([&] {
        tr->lock_channel(1);
        locked_after_open = opened.load();
        locked = true;
    });
    // The lock waits for the hop: this bound only lets a lock that does not wait show itself.
    wait_until([&locked] { return locked.load(); }, 200);
    opened = true;
    hold.gate.open();
    t.join();
    EXPECT_TRUE(locked_after_open);
    ASSERT_EQ(0, pal_wifi_set_cur_channel(9)); // the configuration's own channel
    timer_fence();                             // the hop has ended
    advance(330);
    EXPECT_EQ(9, pal_wifi_script_channel());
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
    // The high-priority queue held, so that the monitor-off the stop queues cannot run before the
    // callback has looked.
    Gate gate;
    ASSERT_EQ(0, pal_workq_schedule(WORKQ_HIGHTPRI, [](void *g) { ((Gate *)g)->wait(); }, &gate));
    gate.wait_entered();
    pal_wifi_script_sniff(f, 3, -63);
    EXPECT_EQ(1u, a.frames.size());
    gate.open();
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

    std::string t = wifi_peer::tshark_read(b1);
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
