// Firmware update steering against the Python fake host, its timers on the driven clock: the start
// requests and their give-up, the progress percentages, the transfer time-out, the device result
// and the restart check, user devices, the NCP result.
#include "z3_core_fixture.h"

#include "kora_gw_base_event.h"
#include "kora_z3_ota.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "uni_time.h"

namespace {

using namespace zcf;

// Milliseconds that stand still until advance() adds to them. Atomic, because timer code on other
// threads may read the clock while a test moves it.
std::atomic<uint64_t> g_now{2000000};
uint64_t now_clock() { return g_now.load(); }
TIMER_ID g_waker = nullptr;

// The clock moves first and the trigger follows, so the timer service already sees the new time
// when it wakes. The waker's own callback is empty. Nothing here waits for the due jobs, so
// callers poll with wait_until or block on the next host message.
void advance(uint64_t ms)
{
    g_now += ms;
    pal_sw_timer_trigger(g_waker);
}

std::mutex g_q_mu;
// Filled by the callbacks and read by the tests, so g_q_mu guards it, as it does g_user_ends.
std::vector<std::string> g_queries;
int status_query(const char *id)
{
    std::lock_guard<std::mutex> g(g_q_mu);
    g_queries.push_back(id);
    return 0;
}
// Returns a copy, so wait_until can poll it without holding the lock between looks.
std::vector<std::string> queries()
{
    std::lock_guard<std::mutex> g(g_q_mu);
    return g_queries;
}

// The one id that user_find accepts. A test sets it before the update starts, and SetUp clears it
// again.
std::string g_user_dev;
std::vector<std::string> g_user_ends;
int user_find(const char *id) { return g_user_dev == id; }
void user_end(const char *id, int status, const char *ver)
{
    std::lock_guard<std::mutex> g(g_q_mu);
    g_user_ends.push_back(std::string(id) + " " + std::to_string(status) + " " + ver);
}

const char *kDev = "00124b0001020304";

// The messages carry the EUI-64 lowest byte first, the reverse of its text: 00124b0001020304
// becomes 04 03 02 01 00 4b 12 00.
std::vector<uint8_t> eui_of(const char *id)
{
    std::vector<uint8_t> b = zb_unhex(id);
    return std::vector<uint8_t>(b.rbegin(), b.rend());
}

// Eight EUI bytes and a little-endian offset, 12 in all; offset 50000 (0xC350) ends the message as
// 50 c3 00 00.
std::vector<uint8_t> progress(uint32_t offset)
{
    std::vector<uint8_t> p = eui_of(kDev);
    for (int i = 0; i < 4; i++)
        p.push_back((uint8_t)(offset >> (8 * i)));
    return p;
}

// Eight EUI bytes, the status and a four-byte little-endian version, 13 in all; only the lowest
// version byte is ever set.
std::vector<uint8_t> result(uint8_t status, uint8_t ver)
{
    std::vector<uint8_t> p = eui_of(kDev);
    p.push_back(status);
    p.insert(p.end(), {ver, 0, 0, 0});
    return p;
}

class Ota : public CoreFixture {
protected:
    static void SetUpTestSuite()
    {
        CoreFixture::SetUpTestSuite();
        // Installed before the timer service starts, so its timers are measured on the driven
        // clock from the beginning.
        uni_time_set_ms_clock(now_clock);
        ASSERT_EQ(0, pal_sw_timer_init());
        ASSERT_EQ(0, pal_workq_init());
        ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &g_waker));
        // The start-up registers the handlers (it ends at once while an update runs).
        kora_z3_set_ota_running(1);
        kora_z3_set_status(0);
        kora_z3_init();
        // Zeroed first, so the hooks not assigned below stay null.
        z3_core_ext_ops ops = {};
        ops.dev_status_query = status_query;
        ops.user_dev_find = user_find;
        ops.user_dev_upgrade_end = user_end;
        kora_z3_core_set_ext_ops(&ops);
    }
    void SetUp() override
    {
        CoreFixture::SetUp();
        // Ends an update that an earlier test may have left running, before the records are
        // cleared for this one.
        kora_z3_dev_ota_done();
        std::lock_guard<std::mutex> g(g_q_mu);
        g_queries.clear();
        g_user_ends.clear();
        g_user_dev.clear();
    }
    // The next 0x09 of the host within the bound: its device id text.
    std::string next_start()
    {
        std::vector<uint8_t> d = host->recv(3000);
        // A timed-out read fails the length check before d[0] is touched. The empty text returned
        // then fails the caller's comparison with kDev.
        if (d.size() != HOST_MSG_LEN || d[0] != HOST_MSG_DEV_UPDATE)
            return "";
        return std::string((const char *)&d[4]);
    }
};

TEST(OtaRules, PercentBaseAndVersionText)
{
    // The download fills what the base leaves of 100, rounded down and capped at 97: base 5 at
    // half gives 5 + 95/2 = 52, base 2 at a quarter gives 2 + 98/4 = 26. Base 0 gives the same 52
    // as base 5, and base 1 starts at 2.
    struct Pct {
        int base;
        uint32_t offset, size;
        int pct;
    } pcts[] = {{5, 0, 100000, 5},      {5, 50000, 100000, 52}, {5, 100000, 100000, 97}, {0, 50000, 100000, 52},
                {3, 0, 100000, 3},      {1, 0, 100000, 2},      {4, 99999, 100000, 97},  {2, 25000, 100000, 26}};
    for (const Pct &p : pcts)
        EXPECT_EQ(p.pct, kora_z3_ota_percent(p.base, p.offset, p.size)) << p.base << " " << p.offset;
    // One step of base for each full 20 percent, the sign dropped: 99 gives 4, -40 gives 2.
    struct Base {
        int percent, base;
    } bases[] = {{0, 0}, {19, 0}, {60, 3}, {99, 4}, {100, 5}, {-40, 2}};
    for (const Base &b : bases)
        EXPECT_EQ(b.base, kora_z3_ota_download_base(b.percent)) << b.percent;
    char v[12];
    // Two bits, two bits and four bits: 0x45 is 01 00 0101, hence 1.0.5.
    kora_z3_ota_ver_text(0x45, v);
    EXPECT_STREQ("1.0.5", v);
    kora_z3_ota_ver_text(0xFF, v);
    EXPECT_STREQ("3.3.15", v);
}

TEST_F(Ota, StartRequestsEveryFiveSecondsUntilTheGiveUp)
{
    ASSERT_EQ(0, kora_z3_dev_upgrade_notify(kDev, 100000));
    EXPECT_EQ(1, kora_z3_dev_ota_is_running());
    // The first request leaves at once, without the clock moving; the loop then counts the
    // repeats.
    EXPECT_EQ(kDev, next_start());
    // Ten more requests keep the update; the eleventh gives it up.
    for (int i = 1; i <= 11; i++) {
        advance(Z3_OTA_START_MS);
        EXPECT_EQ(kDev, next_start()) << i;
        // The eleventh repeat is still sent, but the update may end right after it, so the running
        // state is not checked in that round.
        if (i < 11) {
            EXPECT_EQ(1, kora_z3_dev_ota_is_running()) << i;
        }
    }
    ASSERT_TRUE(wait_until([] { return kora_z3_dev_ota_is_running() == 0; }, 5000));
    advance(Z3_OTA_START_MS);
    EXPECT_TRUE(received(nullptr, 300).empty()); // the timer stopped
}

TEST_F(Ota, ProgressThenTheTransferTimesOut)
{
    sdt::LogCapture log;
    ASSERT_EQ(0, kora_z3_dev_upgrade_notify(kDev, 100000));
    EXPECT_EQ(kDev, next_start());
    struct Step {
        uint32_t offset;
        const char *line;
    } steps[] = {{0, "percent: 5%."}, {50000, "percent: 52%."}, {100000, "percent: 97%."}};
    for (const Step &s : steps) {
        ASSERT_TRUE(host->send(HOST_MSG_DEV_OTA_PROGRESS, progress(s.offset)));
        // Waiting for each log line makes sure one offset has been handled before the next is
        // sent.
        ASSERT_TRUE(wait_until([&] { return log.has(std::string("Dev ") + kDev + " updating, offset: " +
                                                    std::to_string(s.offset) + ", " + s.line); },
                               5000))
            << s.line;
    }
    // Progress stopped the start requests; the transfer timer runs 60 s from the last progress.
    advance(Z3_OTA_START_MS);
    EXPECT_TRUE(received(nullptr, 300).empty());
    EXPECT_EQ(1, kora_z3_dev_ota_is_running());
    // The start period has already passed since the last progress, so this full step goes beyond
    // the limit.
    advance(Z3_OTA_TRANSFER_MS);
    ASSERT_TRUE(wait_until([] { return kora_z3_dev_ota_is_running() == 0; }, 5000));
    // A time-out asks for the device status once, whereas a successful result asks twice.
    ASSERT_TRUE(wait_until([] { return queries().size() == 1; }, 5000));
    EXPECT_EQ(std::vector<std::string>{kDev}, queries());
    // A short progress message is refused.
    EXPECT_EQ(-2, kora_z3_dev_ota_progress_handle(progress(1).data(), 11));
}

TEST_F(Ota, DeviceResults)
{
    sdt::LogCapture log;
    // Success: 98 %, then the restart check 30 s later (two status queries 500 ms apart).
    ASSERT_EQ(0, kora_z3_dev_upgrade_notify(kDev, 1000));
    EXPECT_EQ(kDev, next_start());
    ASSERT_TRUE(host->send(HOST_MSG_DEV_OTA_RESULT, result(0, 0x45)));
    ASSERT_TRUE(wait_until([] { return kora_z3_dev_ota_is_running() == 0; }, 5000));
    EXPECT_TRUE(log.has(std::string("update success, dev:") + kDev + ", ver:1.0.5."));
    EXPECT_TRUE(log.has(std::string("Dev ") + kDev + " updating, offset: 1000, percent: 98%, waiting dev restart."));
    // Drops the pauses recorded so far, so the 500 found below belongs to the restart check.
    take_pauses();
    // The two steps add up to exactly Z3_OTA_RESTART_MS, so the check has to fall due at the limit
    // itself.
    advance(Z3_OTA_RESTART_MS - 1);
    advance(1);
    ASSERT_TRUE(wait_until([] { return queries().size() == 2; }, 5000));
    EXPECT_EQ((std::vector<std::string>{kDev, kDev}), queries());
    std::vector<uint32_t> p = take_pauses();
    EXPECT_NE(p.end(), std::find(p.begin(), p.end(), 500u));

    // Failure: no restart check.
    ASSERT_EQ(0, kora_z3_dev_upgrade_notify(kDev, 1000));
    EXPECT_EQ(kDev, next_start());
    ASSERT_TRUE(host->send(HOST_MSG_DEV_OTA_RESULT, result(2, 0x45)));
    ASSERT_TRUE(wait_until([] { return kora_z3_dev_ota_is_running() == 0; }, 5000));
    EXPECT_TRUE(log.has(std::string("update fail, dev:") + kDev + ", status:0x2."));

    // A user-registered device: its own upgrade end, nothing to the cloud, no restart check.
    g_user_dev = kDev;
    ASSERT_EQ(0, kora_z3_dev_upgrade_notify(kDev, 1000));
    EXPECT_EQ(kDev, next_start());
    ASSERT_TRUE(host->send(HOST_MSG_DEV_OTA_RESULT, result(0, 0x45)));
    ASSERT_TRUE(wait_until([] { return kora_z3_dev_ota_is_running() == 0; }, 5000));
    {
        std::lock_guard<std::mutex> g(g_q_mu);
        EXPECT_EQ(std::vector<std::string>{std::string(kDev) + " 0 1.0.5"}, g_user_ends);
        // The success case left two queries here; without this the final emptiness check would
        // fail.
        g_queries.clear();
    }
    // Moves past both delays, so a restart check or transfer timer still pending would show up as
    // a query.
    advance(Z3_OTA_RESTART_MS);
    advance(Z3_OTA_TRANSFER_MS);
    // One byte short of the 13-byte result.
    EXPECT_EQ(-2, kora_z3_dev_ota_result_handle(result(0, 1).data(), 12));
    EXPECT_TRUE(queries().empty());
}

// Counted in the event handler and polled by the test, hence atomic.
std::atomic<int> g_reboots{0};
std::vector<int> g_ncp;

TEST_F(Ota, NcpResult)
{
    ASSERT_EQ(0, gw_event_subscribe(GW_EVT_CTL_REBOOT, "z3_ota_test", [](void *) {
        g_reboots++;
        return 0;
    }, 0));
    ASSERT_EQ(0, kora_z3_ncp_upgrade_start([](int r) { g_ncp.push_back(r); }));
    EXPECT_EQ(std::vector<uint32_t>{HOST_MSG_COO_UPDATE}, received());
    std::string img = root->at("/data/ota-files/NcpUpgrade.ota");
    mkdir(root->at("/data/ota-files").c_str(), 0755);
    KORA_APP_CONFIG_S *cfg = kora_app_config_get();
    char *saved = cfg->cache_path;
    // Static, so cache_path still points at valid memory if a failed ASSERT leaves the test before
    // the old value is restored.
    static char cache[] = "/data/";
    cfg->cache_path = cache;
    ASSERT_TRUE(fx::write_file(img, "IMAGE"));
    // Result 2: no reboot, the image stays, the callback hears 0.
    EXPECT_EQ(0, kora_z3_ncp_upgrade_result_handle((const uint8_t *)"\x02", 1));
    EXPECT_EQ(std::vector<int>{0}, g_ncp);
    EXPECT_EQ(0, g_reboots.load());
    EXPECT_EQ(0, access(img.c_str(), F_OK));
    // Result 1: the callback hears 1, the image is removed and "ctl.reboot" is published.
    ASSERT_TRUE(host->send(HOST_MSG_COO_UPDATE_RESULT, {1}));
    // The reboot count is the only thing waited for; the checks after it rely on the callback and
    // the image removal coming before the event.
    ASSERT_TRUE(wait_until([] { return g_reboots.load() == 1; }, 5000));
    EXPECT_EQ((std::vector<int>{0, 1}), g_ncp);
    EXPECT_NE(0, access(img.c_str(), F_OK));
    // A null message and a zero length are each refused, even when the other argument is valid.
    EXPECT_EQ(-2, kora_z3_ncp_upgrade_result_handle(nullptr, 1));
    EXPECT_EQ(-2, kora_z3_ncp_upgrade_result_handle((const uint8_t *)"\x01", 0));
    cfg->cache_path = saved;
}

} // namespace
