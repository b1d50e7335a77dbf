// Radio commands of the gateway side against the Python fake host: channel move and read-back,
// scan and its result, transmit power by country and forced, RF test and its count, the route
// requests' refusals, and the channel report's back-off on the driven clock.
#include "z3_core_fixture.h"

#include "gw_cntl.h"
#include "kora_gw_host.h"
#include "kora_z3_radio.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "uni_time.h"

namespace {

using namespace zcf;
using Radio = CoreFixture;

std::vector<uint8_t> payload_of(const std::vector<uint8_t> &d, size_t n)
{
    return std::vector<uint8_t>(d.begin() + 4, d.begin() + 4 + n);
}

TEST_F(Radio, ChannelMoveThenTheHostsAnswerIsKept)
{
    ASSERT_TRUE(host->command("answer 0x23 " + msg_hex(HOST_MSG_RADIO_CHANNEL, {15})));
    take_pauses();
    ASSERT_EQ(0, kora_z3_change_channel(15));
    std::vector<std::vector<uint8_t>> all;
    EXPECT_EQ((std::vector<uint32_t>{HOST_MSG_SET_RADIO_CHANNEL, HOST_MSG_GET_RADIO_CHANNEL}), received(&all));
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(std::vector<uint8_t>{15}, payload_of(all[0], 1));
    EXPECT_EQ((std::vector<uint32_t>{100, 500, 100}), take_pauses());
    ASSERT_TRUE(wait_until([] { return kora_z3_get_radio_channel() == 15; }, 5000));
    uint8_t ch = 0;
    EXPECT_EQ(0, kora_z3_get_channel(&ch));
    EXPECT_EQ(15, ch);
    EXPECT_EQ(-2, kora_z3_get_channel(nullptr));
    for (uint8_t bad : {0, 10, 27, 255})
        EXPECT_EQ(-2, kora_z3_change_channel(bad)) << (int)bad;
    EXPECT_TRUE(received(nullptr, 200).empty());
    // A delay word given to the channel request travels in the message.
    ASSERT_EQ(0, __z3_SetRadioChannel(20, 250));
    std::vector<uint8_t> d = host->recv();
    ASSERT_EQ((size_t)HOST_MSG_LEN, d.size());
    EXPECT_EQ(250u, d[1204] | d[1205] << 8);
    EXPECT_EQ(std::vector<uint32_t>{250}, take_pauses());
    ASSERT_TRUE(host->command("answer 0x23 -"));
    host->drain();
}

std::mutex g_scan_mu;
std::vector<std::string> g_scans;
void scan_cb(const z3_scan_active *a, uint32_t na, const z3_scan_energy *e, uint32_t ne)
{
    std::string s;
    for (uint32_t i = 0; i < na; i++)
        s += "net " + std::to_string(a[i].pan_id) + "/" + std::to_string(a[i].channel) + "/" +
             std::to_string(a[i].lqi) + "/" + std::to_string(a[i].rssi) + ";";
    for (uint32_t i = 0; i < ne; i++)
        s += "energy " + std::to_string(e[i].channel) + "/" + std::to_string(e[i].rssi) + ";";
    std::lock_guard<std::mutex> g(g_scan_mu);
    g_scans.push_back(s.empty() ? "empty" : s);
}
std::vector<std::string> scans()
{
    std::lock_guard<std::mutex> g(g_scan_mu);
    return g_scans;
}

TEST_F(Radio, ScanMasksAndResults)
{
    struct Mask {
        uint32_t mask;
        int ret;
    } masks[] = {{0x00000800, 0}, {0x07FFF800, 0}, {0x00000400, -2}, {0, -2}, {0x08000000, -2}, {0x80000800, -2}};
    for (const Mask &m : masks) {
        EXPECT_EQ(m.ret, kora_z3_network_scan(m.mask, scan_cb)) << std::hex << m.mask;
        std::vector<uint8_t> d = host->recv(m.ret == 0 ? 2000 : 200);
        if (m.ret != 0) {
            EXPECT_TRUE(d.empty());
            continue;
        }
        ASSERT_EQ((size_t)HOST_MSG_LEN, d.size());
        EXPECT_EQ(HOST_MSG_NETWORK_SCAN, d[0]);
        EXPECT_EQ(m.mask, (uint32_t)(d[4] | d[5] << 8 | d[6] << 16 | (uint32_t)d[7] << 24));
    }
    // The start-up registers the handlers of the core's messages (it ends at once during an update).
    kora_z3_set_ota_running(1);
    kora_z3_set_status(0);
    kora_z3_init();
    // A network on channel 15 between two energy readings: the records in the order received.
    std::vector<uint8_t> res = {3, 0xFF, 0xFF, 11, (uint8_t)-70, 0, 0, 0x45, 0x23, 15, (uint8_t)-40, 200, 0,
                                0xFF, 0xFF, 20, (uint8_t)-90, 0, 0};
    struct Case {
        const char *name;
        std::vector<uint8_t> payload;
        int raw_len; // bytes after the id, -1: whole message
        const char *seen;
    } cases[] = {
        {"one network, two readings", res, -1, "net 9029/15/200/-40;energy 11/-70;energy 20/-90;"},
        {"count 0", {0}, -1, "empty"},
        {"shorter than its count", {3, 0xFF, 0xFF, 11, 0, 0, 0}, 7, "empty"},
    };
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> g(g_scan_mu);
            g_scans.clear();
        }
        if (c.raw_len < 0) {
            ASSERT_TRUE(host->send(HOST_MSG_SCAN_RESULT, c.payload));
        } else {
            std::vector<uint8_t> raw = {0x15, 0x10, 0, 0};
            raw.insert(raw.end(), c.payload.begin(), c.payload.begin() + c.raw_len);
            ASSERT_TRUE(host->send_raw(raw));
        }
        ASSERT_TRUE(wait_until([] { return !scans().empty(); }, 5000)) << c.name;
        EXPECT_EQ(std::vector<std::string>{c.seen}, scans()) << c.name;
    }
}

TEST_F(Radio, TransmitPowerByCountryAndForced)
{
    char *cc = kora_iot_get_country_code();
    char *region = kora_iot_get_gw_wsm()->region;
    struct Case {
        const char *country, *region;
        int8_t forced;
        std::vector<uint32_t> ids;
        std::vector<int8_t> powers;
    } cases[] = {
        {"CN", "EU", 0, {HOST_MSG_SET_RADIO_POWER}, {19}},
        {"", "ay", 0, {HOST_MSG_SET_RADIO_POWER}, {19}},
        {"US", "AY", 0, {HOST_MSG_SET_RADIO_POWER}, {18}},
        {"DE", "EU", 0, {}, {}},
        {"", "EU", 0, {}, {}},
        {"CN", "AY", 5, {HOST_MSG_SET_FORCE_RADIO_POWER}, {5}},
    };
    for (const Case &c : cases) {
        snprintf(cc, 8, "%s", c.country);
        snprintf(region, 3, "%s", c.region);
        kora_gw_host_globals()->force_tx_power = c.forced;
        kora_z3_tx_power_by_country();
        std::vector<std::vector<uint8_t>> all;
        EXPECT_EQ(c.ids, received(&all, c.ids.empty() ? 200 : 2000)) << c.country << "/" << c.region;
        for (size_t i = 0; i < all.size() && i < c.powers.size(); i++)
            EXPECT_EQ(c.powers[i], (int8_t)all[i][4]) << c.country;
    }
    kora_gw_host_globals()->force_tx_power = 0;
    // A forced power of 0 gives the country's default back.
    snprintf(cc, 8, "US");
    ASSERT_EQ(0, kora_z3_set_force_tx_power(0));
    std::vector<std::vector<uint8_t>> all;
    EXPECT_EQ((std::vector<uint32_t>{HOST_MSG_SET_FORCE_RADIO_POWER, HOST_MSG_SET_RADIO_POWER}), received(&all));
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(0, all[0][4]);
    EXPECT_EQ(18, all[1][4]);
    for (int bad : {-71, 21}) {
        EXPECT_EQ(-1, kora_z3_set_tx_power(bad));
        EXPECT_EQ(-1, kora_z3_set_force_tx_power(bad));
    }
    ASSERT_EQ(0, kora_z3_set_tx_power(-70));
    std::vector<uint8_t> d = host->recv();
    ASSERT_EQ((size_t)HOST_MSG_LEN, d.size());
    EXPECT_EQ(-70, (int8_t)d[4]);
    cc[0] = 0;
    region[0] = 0;
}

std::atomic<int> g_rf_count{-1};

TEST_F(Radio, RfTestRecordAndCount)
{
    kora_z3_set_ota_running(1);
    kora_z3_set_status(0);
    kora_z3_init();
    const uint8_t pattern[17] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    ASSERT_EQ(0, kora_z3_RfTestStart([](uint16_t n) { g_rf_count = n; }, 1, 26, 500, 16, pattern, 19));
    std::vector<uint8_t> d = host->recv();
    ASSERT_EQ((size_t)HOST_MSG_LEN, d.size());
    EXPECT_EQ(HOST_MSG_RF_TEST, d[0]);
    EXPECT_EQ("011af40110130102030405060708090a0b0c0d0e0f100000", zb_hex(payload_of(d, 24)));
    struct Bad {
        uint8_t channel, length, power;
    } bad[] = {{26, 17, 19}, {26, 16, 20}, {10, 4, 10}, {27, 4, 10}};
    for (const Bad &b : bad)
        EXPECT_EQ(-2, kora_z3_RfTestStart(nullptr, 1, b.channel, 10, b.length, pattern, b.power));
    EXPECT_TRUE(received(nullptr, 200).empty());
    // The host's count reaches the kept callback.
    ASSERT_TRUE(host->send(HOST_MSG_RF_TEST_RESULT, {0x34, 0x12}));
    ASSERT_TRUE(wait_until([] { return g_rf_count.load() == 0x1234; }, 5000));
    uint16_t n = 0;
    EXPECT_EQ(0, kora_z3_rf_test_count_get(&n));
    EXPECT_EQ(0x1234, n);
    EXPECT_EQ(-2, kora_z3_rf_test_count_get(nullptr));
    kora_z3_rf_test_result_handle("\x01", 1); // too short: nothing
    EXPECT_EQ(0, kora_z3_rf_test_count_get(&n));
    EXPECT_EQ(0x1234, n);
}

TEST_F(Radio, RouteRequestsOnlyForAnActivatedGatewayOutsideJoining)
{
    struct Case {
        const char *name;
        uint8_t active;
        uint32_t permit;
        const char *dev;
        uint16_t flag;
        int ret;
        std::string payload; // hex of the first 18 bytes, "" when nothing is sent
    } cases[] = {
        {"not activated", 1, 0, "00124b0001020304", 1, -4, ""},
        {"joining", 2, 1, "00124b0001020304", 1, -4, ""},
        {"one device", 2, 0, "00124b0001020304", 1, 0, "0100" + zb_hex(std::vector<uint8_t>({'0', '0', '1', '2', '4', 'b', '0', '0', '0', '1', '0', '2', '0', '3', '0', '4'}))},
        {"whole table", 2, 0, nullptr, 2, 0, "0200" + std::string(32, '0')},
        {"no device", 2, 0, nullptr, 1, -2, ""},
    };
    for (const Case &c : cases) {
        set_gw_active_stat(c.active);
        kora_z3_set_permit(c.permit);
        EXPECT_EQ(c.ret, kora_z3_route_table_request(c.dev, c.flag)) << c.name;
        std::vector<uint8_t> d = host->recv(c.ret == 0 ? 2000 : 200);
        if (c.payload.empty()) {
            EXPECT_TRUE(d.empty()) << c.name;
            continue;
        }
        ASSERT_EQ((size_t)HOST_MSG_LEN, d.size()) << c.name;
        EXPECT_EQ(0x20F3, d[0] | d[1] << 8);
        EXPECT_EQ(c.payload, zb_hex(payload_of(d, 18))) << c.name;
    }
    kora_z3_set_permit(1);
    EXPECT_EQ(-4, kora_z3_route_table_eui64_request());
    kora_z3_set_permit(0);
    EXPECT_EQ(0, kora_z3_route_table_eui64_request());
    EXPECT_EQ(0, kora_z3_net_info_debug_request(nullptr));
    EXPECT_EQ((std::vector<uint32_t>{HOST_MSG_ROUTE_TABLE_EUI64, HOST_MSG_NETWORK_INFO_DEBUG}), received());
    set_gw_active_stat(0);
}

TEST(ChannelReport, BackOffRule)
{
    struct Case {
        uint32_t cur;
        int result;
        uint32_t next;
    } cases[] = {{1, 0, 1}, {64, 0, 1}, {1, -607, 3}, {8, -1, 3}, {1, -5, 2}, {2, -5, 4}, {128, -5, 256}, {256, -5, 300}, {300, -5, 300}};
    for (const Case &c : cases)
        EXPECT_EQ(c.next, kora_z3_channel_report_backoff(c.cur, c.result)) << c.cur << " " << c.result;
    EXPECT_EQ(-1, kora_z3_channel_report(10));
    EXPECT_EQ(-1, kora_z3_channel_report(27));
}

std::atomic<uint64_t> g_now{1000000};
uint64_t now_clock() { return g_now.load(); }

TEST(ChannelReport, RetriedEveryThreeSecondsWithoutWanOnTheDrivenClock)
{
    kora_hal_log_init();
    uni_time_set_ms_clock(now_clock);
    ASSERT_EQ(0, pal_sw_timer_init());
    ASSERT_EQ(0, pal_workq_init());
    TIMER_ID waker = nullptr;
    ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker));
    auto advance = [waker](uint64_t ms) {
        g_now += ms;
        pal_sw_timer_trigger(waker);
    };
    kora_z3_set_radio_channel(15);
    sdt::LogCapture log;
    auto count = [&log](const char *what) {
        std::string a = log.all();
        int n = 0;
        for (size_t p = a.find(what); p != std::string::npos; p = a.find(what, p + 1))
            n++;
        return n;
    };
    auto attempts = [&count] { return count("channel report result:-607, back-off 3 s"); };
    // Not activated: nothing is started.
    set_gw_active_stat(0);
    kora_z3_gw_info_post_start();
    advance(5000);
    EXPECT_TRUE(log.has("Gateway not active, so don't post gateway information"));
    set_gw_active_stat(2);
    kora_z3_gw_info_post_start();
    kora_z3_gw_info_post_start(); // once
    advance(1000); // 1 s: the first report
    ASSERT_TRUE(wait_until([&] { return attempts() == 1; }, 5000));
    for (int i = 2; i <= 4; i++) {
        advance(3000); // each failure: once more 3 s later
        ASSERT_TRUE(wait_until([&] { return attempts() == i; }, 5000)) << i;
    }
    EXPECT_EQ(4, attempts());
    // The missing network is logged three times in a row, not more.
    EXPECT_EQ(3, count("Not have WAN internet, so don't post channel"));
    set_gw_active_stat(0);
}

} // namespace
