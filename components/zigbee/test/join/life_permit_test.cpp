// Permit-join windows against the Python fake host on a driven clock: the host's windows of an
// ordinary and a long window, the join counter, the close with its event, the whitelist join and
// the install-code join with its 40-byte record (and a code that never reaches a log line).
#include "zb_fake_host.h"

#include "base_event.h"
#include "kora_base_utilities.h"
#include "kora_gw_base_event.h"
#include "kora_z3_nwk_services.h"
#include "kora_z3_msg.h"
#include "kora_z3_permit.h"
#include "pal_sw_timer.h"
#include "sched_test_util.h"
#include "test_fixtures.h"
#include "uni_time.h"
#include "zb_link_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using sched_test::LogCapture;

namespace {

// Milliseconds of the driven clock. It is atomic because the timer thread reads it while the test
// moves it. It stands still unless a test advances it, which is why the remaining times below can
// be compared exactly.
std::atomic<uint64_t> g_now{0};
uint64_t fake_clock() { return g_now.load(); }

// Guards g_events and g_pausers, which are written on other threads than the test's.
std::mutex g_mu;
std::vector<std::string> g_events;

// Writes the event's two numbers into one line, so a test compares type, values and order in a
// single string.
int on_dev_add(void *d)
{
    const uint32_t *r = (const uint32_t *)d;
    std::lock_guard<std::mutex> g(g_mu);
    g_events.push_back("dev-add " + std::to_string(r[0]) + " " + std::to_string(r[1]));
    return 0;
}
int on_permit(void *d)
{
    const permit_msg *m = (const permit_msg *)d;
    std::lock_guard<std::mutex> g(g_mu);
    g_events.push_back("permit " + std::to_string(m->tp) + " " + std::to_string(m->permit) + " " +
                       std::to_string(m->timeout));
    return 0;
}
// Hands over what was gathered and leaves the list empty, so a call returns just the events since
// the one before. SetUp calls it for that effect alone.
std::vector<std::string> events()
{
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<std::string> v;
    v.swap(g_events);
    return v;
}

// The clock, the timers, the event subscriptions and the host link are made once for the suite. A
// test starts by resetting the window and emptying both queues.
class Permit : public ::testing::Test {
protected:
    static ZbFakeHost *host;
    // A timer whose callback does nothing. Triggering it wakes the timer thread, which then looks
    // at the moved clock.
    static TIMER_ID waker;

    static void SetUpTestSuite()
    {
        LogCapture::get();
        // The driven clock starts at the real time and is installed before the timer module
        // starts, so the timers measure by it from the beginning and see no jump backwards.
        g_now = pal_system_get_millisecond();
        uni_time_set_ms_clock(fake_clock);
        kora_base_utilities_init();
        ASSERT_EQ(0, uni_time_set(1767000000, UNI_TIME_SRC_SYNC));
        ASSERT_EQ(0, pal_sw_timer_init());
        ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker));
        // The event module has to run before the two subscriptions below.
        qx_event_init();
        ASSERT_EQ(0, gw_event_subscribe(GW_EVT_CTL_DEVADD, "permit test", on_dev_add, SUBSCRIBE_TYPE_NORMAL));
        ASSERT_EQ(0, gw_event_subscribe(GW_EVT_ADD_PERMIT_STAT, "permit test", on_permit, SUBSCRIBE_TYPE_NORMAL));
        host = new ZbFakeHost();
        ASSERT_TRUE(host->start());
        uint16_t gw = zbl::start_link(host->port());
        ASSERT_NE(0, gw);
        ASSERT_TRUE(host->peer(gw));
    }
    static void TearDownTestSuite() { delete host; }
    void SetUp() override
    {
        // The reset comes first, so that messages or events left from the test before are dropped
        // by the two calls after it.
        kora_z3_permit_reset();
        host->drain();
        events();
    }
    // Moves the clock and wakes the timer thread.
    static void advance_s(uint32_t s)
    {
        // The clock moves before the wake-up. In the other order the timer thread could look at
        // the old time and go back to sleep. The cast keeps the product from overflowing 32 bits.
        g_now += (uint64_t)s * 1000;
        pal_sw_timer_trigger(waker);
    }
    // The next message at the host: its id and its first payload bytes.
    static std::string next(size_t n = 2)
    {
        // The text for a permit message reads "0200 aa00": id 0x0002, then the window's seconds,
        // here 0xaa or 170. Bytes 2 and 3 of the id are not shown.
        std::vector<uint8_t> d = host->recv(5000);
        if (d.size() != HOST_MSG_LEN)
            return "none";
        return zb_hex(std::vector<uint8_t>(d.begin(), d.begin() + 2)) + " " +
               zb_hex(std::vector<uint8_t>(d.begin() + 4, d.begin() + 4 + n));
    }
    // Proves that nothing else was sent: the next message is the marker 0x17.
    static void expect_nothing_sent()
    {
        ASSERT_EQ(0, kora_z3_whitelist_expan_info_req());
        EXPECT_EQ("1700 0000", next());
    }
    // The permit timer's time left once the worker's refresh in flight has ended.
    static uint32_t remain_ms()
    {
        // The worker may still be setting the timer when its message reaches the host. Without
        // this wait the old time left could be read.
        kora_z3_permit_sync();
        uint32_t r = 0;
        // A stopped timer counts as 0, so a closed window can be checked with the same helper.
        if (!pal_sw_timer_is_running(kora_z3_permit_timer()))
            return 0;
        pal_sw_timer_get_remain(kora_z3_permit_timer(), &r);
        return r;
    }
};
ZbFakeHost *Permit::host;
TIMER_ID Permit::waker;

TEST_F(Permit, LongWindowReopensEveryTenSecondsAndClosesAfterAnHour)
{
    // Asking for more than 254 seconds makes a long window: the host is given 170 seconds at a
    // time and the timer is set to 160, so the host's window is renewed 10 seconds before it would
    // end.
    ASSERT_EQ(0, kora_z3_PermitJoin(3, 1, 600));
    EXPECT_EQ("0200 aa00", next());
    EXPECT_EQ(1, kora_z3_get_permit());
    EXPECT_EQ(1, kora_z3_get_permit_long());
    EXPECT_EQ(160000u, remain_ms());
    advance_s(160);
    EXPECT_EQ("0200 aa00", next());
    EXPECT_EQ(10000u, remain_ms());
    // 600 s were asked, yet the long window lasts until an hour has passed.
    for (uint32_t t = 170; t < 3600; t += 10) {
        advance_s(10);
        ASSERT_EQ("0200 aa00", next()) << t;
        ASSERT_EQ(10000u, remain_ms()) << t;
    }
    // This step reaches 3600 seconds, the end of the long window.
    advance_s(10);
    EXPECT_EQ("0200 0000", next()); // the host's window closes with the logical one
    kora_z3_permit_sync();
    // The whole list is compared, so the refreshes before the end must have raised no event.
    EXPECT_EQ(std::vector<std::string>{"dev-add 0 0"}, events());
    EXPECT_EQ(0, kora_z3_get_permit());
    EXPECT_EQ(0, kora_z3_get_permit_long());
    EXPECT_EQ(0u, remain_ms());
}

// Names of the threads that passed through the sending hook, under the same lock as the events.
std::vector<std::string> g_pausers;
// The hook runs on the thread that sends, so the thread name it reads is the sender's.
void record_pauser(uint32_t)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_pausers.push_back(sched_test::thread_name());
}

TEST_F(Permit, TheTimersRefreshIsSentOffTheTimerThread)
{
    ASSERT_EQ(0, kora_z3_PermitJoin(3, 1, 100));
    EXPECT_EQ("0200 6400", next());
    // Set after the opening was read, so the test's own send is not in the list.
    kora_z3_msg_set_pause_for_test(record_pauser);
    advance_s(100);
    EXPECT_EQ("0200 0000", next());
    // The worker has to be done before the hook is changed back and its record is read.
    kora_z3_permit_sync();
    // Puts back the hook the host link uses, for the tests that follow.
    kora_z3_msg_set_pause_for_test(zbl::record_pause);
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(std::vector<std::string>{"z3_permit"}, g_pausers); // the host link's pause holds the worker
}

TEST_F(Permit, RequestsUpTo254SecondsOpenAnOrdinaryWindow)
{
    // The rows sit on both sides of the limit: 254 is sent as 0xfe with a timer of the same
    // length, while 255 already becomes 170 with 160. 3600 gives the same first message as 255.
    struct {
        uint32_t asked;
        const char *sent;
        uint32_t timer_ms;
        int is_long;
    } cases[] = {
        {254, "0200 fe00", 254000, 0},
        {255, "0200 aa00", 160000, 1},
        {1, "0200 0100", 1000, 0},
        {3600, "0200 aa00", 160000, 1},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(0, kora_z3_PermitJoin(3, 1, c.asked)) << c.asked;
        EXPECT_EQ(c.sent, next()) << c.asked;
        EXPECT_EQ(c.timer_ms, remain_ms()) << c.asked;
        EXPECT_EQ(c.is_long, kora_z3_get_permit_long()) << c.asked;
        // Other enable values close the network.
        ASSERT_EQ(0, kora_z3_PermitJoin(3, 2, 100));
        // Closing here also makes the next row start from a closed window.
        EXPECT_EQ("0200 0000", next());
        EXPECT_EQ(0, kora_z3_get_permit());
        EXPECT_EQ(0u, remain_ms());
    }
}

TEST_F(Permit, TheNetworkServicesOpenAndCloseThroughThisModule)
{
    // Cleared first, so the entries read below can only come from the registration that follows.
    kora_z3_nwk_services_set_ops(nullptr);
    kora_z3_permit_services_reg();
    z3_nwk_services_ops o = kora_z3_nwk_services_get_ops();
    ASSERT_NE(nullptr, o.permit_join);
    EXPECT_EQ(o.whitelist_join, kora_z3_dev_add_with_mac_handle);
    EXPECT_EQ(o.install_code, kora_z3_install_code_handle);
    EXPECT_EQ(o.install_code_lan, kora_z3_install_code_lan_handle);
    // The entry takes a length without an enable value: 200 is sent as 0xc8 and 0 closes.
    ASSERT_EQ(0, o.permit_join(3, nullptr, 200));
    EXPECT_EQ("0200 c800", next());
    ASSERT_EQ(0, o.permit_join(3, nullptr, 0)); // the network-ready step closes joining
    EXPECT_EQ("0200 0000", next());
    EXPECT_EQ(0, kora_z3_get_permit());
    kora_z3_nwk_services_set_ops(nullptr);
}

// The window is open at the gateway before the host gets the opening: a device that joins at once
// is kept. A send that fails leaves the window as it was.
std::atomic<int> g_permit_at_send{-1};
// Notes whether the window was open at the moment a permit message was sent, then reports failure.
// The host receives nothing while this sender is set.
int permit_sender(const host_msg *m)
{
    if (m->id == HOST_MSG_PERMIT_JOIN)
        g_permit_at_send = (int)kora_z3_get_permit();
    return -1;
}

TEST_F(Permit, WindowIsOpenBeforeTheHostOpensTheNetwork)
{
    kora_z3_msg_set_sender_for_test(permit_sender);
    EXPECT_NE(0, kora_z3_PermitJoin(3, 1, 100));
    // The window was open during the send, and the next line finds it closed again, so a failed
    // send undoes the opening.
    EXPECT_EQ(1, g_permit_at_send.load());
    EXPECT_EQ(0u, kora_z3_get_permit()) << "the failed send leaves it closed";
    // Passing null brings back the real sender, and the opening after it reaches the host.
    kora_z3_msg_set_sender_for_test(nullptr);
    ASSERT_EQ(0, kora_z3_PermitJoin(3, 1, 100));
    EXPECT_EQ("0200 6400", next());
    EXPECT_EQ(1u, kora_z3_get_permit());
    kora_z3_msg_set_sender_for_test(permit_sender);
    // Put back to -1, so the 1 checked below must come from the close and not from the opening
    // before it.
    g_permit_at_send = -1;
    EXPECT_NE(0, kora_z3_PermitJoin(3, 0, 0));
    // A close works the other way round: the window is still open while its message is sent and is
    // closed once the send has succeeded.
    EXPECT_EQ(1, g_permit_at_send.load());
    EXPECT_EQ(1u, kora_z3_get_permit()) << "a close that was not sent leaves the window open";
    kora_z3_msg_set_sender_for_test(nullptr);
    ASSERT_EQ(0, kora_z3_PermitJoin(3, 0, 0));
    EXPECT_EQ("0200 0000", next());
    EXPECT_EQ(0u, kora_z3_get_permit());
}

TEST_F(Permit, OrdinaryWindowClosesWhenItsLengthIsOver)
{
    ASSERT_EQ(0, kora_z3_PermitJoin(3, 1, 254));
    EXPECT_EQ("0200 fe00", next());
    // The timer runs for the full 254 seconds, with no earlier refresh as in a long window.
    advance_s(254);
    EXPECT_EQ("0200 0000", next());
    // The host can have the closing message before the event is raised, so the worker is waited
    // for first.
    kora_z3_permit_sync();
    EXPECT_EQ(std::vector<std::string>{"dev-add 0 0"}, events());
    EXPECT_EQ(0, kora_z3_get_permit());
}

TEST_F(Permit, JoinsPushTheTimerAndEveryFifthReopensAtOnce)
{
    ASSERT_EQ(0, kora_z3_PermitJoin(3, 1, 200));
    EXPECT_EQ("0200 c800", next());
    advance_s(50);
    for (int i = 1; i <= 4; i++) {
        kora_z3_join_count();
        // The timer had 150 seconds left after the first 50. A join sets it to 60 seconds, and
        // since the clock stands still the next joins give the same value.
        EXPECT_EQ(60000u, remain_ms()) << i;
    }
    kora_z3_join_count();
    // 0xa9 is 169. The next line shows that this send does not restart the timer.
    EXPECT_EQ("0200 a900", next()); // the fifth: 169 s at once, the timer left as it was
    EXPECT_EQ(60000u, remain_ms());
    // The pushed timer fires before the 200 s are over: the host's window is re-opened.
    advance_s(60);
    // 110 of the 200 seconds are over, so the window is renewed at the host instead of closed, and
    // the timer goes on at 10 seconds.
    EXPECT_EQ("0200 a900", next());
    EXPECT_EQ(10000u, remain_ms());
    // In a long window the fifth join re-sends 170.
    ASSERT_EQ(0, kora_z3_PermitJoin(3, 1, 1000));
    EXPECT_EQ("0200 aa00", next());
    for (int i = 1; i <= 5; i++)
        kora_z3_join_count();
    EXPECT_EQ("0200 aa00", next());
    // Closed, a join counts nothing.
    ASSERT_EQ(0, kora_z3_PermitJoin(3, 0, 0));
    EXPECT_EQ("0200 0000", next());
    for (int i = 1; i <= 5; i++)
        kora_z3_join_count();
    // The timer is not started by joins after the close, and the marker below shows that no
    // reopening was sent.
    EXPECT_EQ(0u, remain_ms());
    expect_nothing_sent();
}

TEST_F(Permit, WhitelistJoinKeepsTheDeviceUntilTheWindowCloses)
{
    // 1800 seconds is over the ordinary limit, so the host gets 170 as for any long window.
    ASSERT_EQ(0, kora_z3_dev_add_with_whitelist("0011223344556677", 1800));
    EXPECT_EQ("0200 aa00", next());
    char wl[26];
    kora_z3_whitelist_dev_get(wl);
    EXPECT_STREQ("0011223344556677", wl);
    // "device_add_with_mac" with time 0 closes joining and keeps no id.
    cJSON *req = cJSON_Parse("{\"mac\":\"0011223344556677\",\"time\":0}");
    ASSERT_EQ(0, kora_z3_dev_add_with_mac_handle(req));
    cJSON_Delete(req);
    EXPECT_EQ("0200 0000", next());
    kora_z3_whitelist_dev_get(wl);
    // Closing clears the kept id, although the request named one.
    EXPECT_STREQ("", wl);
    EXPECT_EQ(0, kora_z3_get_permit());
    // A member of the wrong type or a missing one gives -9, a missing request -2.
    struct {
        const char *json;
        int want;
    } bad[] = {{"{\"mac\":1,\"time\":60}", -9}, {"{\"mac\":\"0011223344556677\"}", -9}, {nullptr, -2}};
    for (const auto &b : bad) {
        // The last row has no text and passes a null pointer. cJSON_Delete accepts null, so the
        // row needs no branch of its own.
        cJSON *r = b.json ? cJSON_Parse(b.json) : nullptr;
        EXPECT_EQ(b.want, kora_z3_dev_add_with_mac_handle(r)) << (b.json ? b.json : "null");
        cJSON_Delete(r);
    }
    EXPECT_EQ(-2, kora_z3_dev_add_with_whitelist(nullptr, 60));
    // The whitelist service's senders.
    ASSERT_EQ(0, kora_z3_whitelist_dev_add_send("0011223344556677", 300));
    std::vector<uint8_t> d = host->recv(5000);
    ASSERT_EQ((size_t)HOST_MSG_LEN, d.size());
    // The id 0x16, then 300 seconds as 2c010000 with the low byte first, then the device id as 16
    // characters with its zero byte.
    EXPECT_EQ("16000000" "2c010000" "30303131323233333434353536363737" "00",
              zb_hex(std::vector<uint8_t>(d.begin(), d.begin() + 4 + 4 + 17)));
    expect_nothing_sent();
}

TEST_F(Permit, InstallCodeJoinSendsItsRecordAndNeverLogsTheCode)
{
    // The searches at the end must see just the lines this test causes.
    LogCapture::get().clear();
    // 36 hex digits, which make 18 bytes.
    const char *code = "83FED3407A939723A5C639B26916D505C3B5";
    std::string req = std::string("{\"mac\":\"0011223344556677\",\"installCode\":\"") + code + "\",\"time\":60}";
    cJSON *r = cJSON_Parse(req.c_str());
    ASSERT_EQ(0, kora_z3_install_code_handle(r));
    cJSON_Delete(r);
    std::vector<uint8_t> d = host->recv(5000);
    ASSERT_EQ((size_t)HOST_MSG_LEN, d.size());
    EXPECT_EQ("09200000", zb_hex(std::vector<uint8_t>(d.begin(), d.begin() + 4)));
    // The address goes out with its bytes reversed. After the 18 code bytes come two zero bytes
    // that bring the next field to a multiple of four, then the length 0x12 or 18, a zero word and
    // the time 0x3c or 60. That is 8 + 18 + 2 + 4 + 4 + 4 = 40 bytes.
    EXPECT_EQ("7766554433221100" "83fed3407a939723a5c639b26916d505c3b5" "0000" "12000000" "00000000" "3c000000",
              zb_hex(std::vector<uint8_t>(d.begin() + 4, d.begin() + 44)));
    // The rest of the message is zero, so no bytes of an earlier message are sent along.
    EXPECT_EQ(std::vector<uint8_t>(HOST_MSG_LEN - 44, 0), std::vector<uint8_t>(d.begin() + 44, d.end()));
    EXPECT_EQ(std::vector<std::string>{"permit 3 1 60"}, events());
    EXPECT_EQ(1, kora_z3_get_permit());
    EXPECT_EQ(60000u, remain_ms());
    // The same request with time 0 ends the join.
    std::string stop = std::string("{\"data\":{\"mac\":\"0011223344556677\",\"installCode\":\"") + code + "\",\"time\":0}}";
    // This entry takes the request as text, with the members inside a "data" object.
    ASSERT_EQ(0, kora_z3_install_code_lan_handle(stop.c_str()));
    d = host->recv(5000);
    ASSERT_EQ((size_t)HOST_MSG_LEN, d.size());
    // The time is the record's last word, at bytes 40 to 43 of the message.
    EXPECT_EQ("00000000", zb_hex(std::vector<uint8_t>(d.begin() + 40, d.begin() + 44)));
    EXPECT_EQ(std::vector<std::string>{"permit 3 0 0"}, events());
    EXPECT_EQ(0, kora_z3_get_permit());
    EXPECT_EQ(0u, remain_ms());
    // Besides the whole code this looks for pieces of it, one in lower case, so a partial print or
    // a hex dump of the bytes would be found too.
    for (const char *part : {code, "83fed3407a939723", "A5C639B26916D505", "83FED340"})
        EXPECT_EQ(0, LogCapture::get().count(part)) << part;
    // Shows that the request was logged with the code masked. Without this line an empty log would
    // pass the searches above.
    EXPECT_GT(LogCapture::get().count("\"installCode\":\"***\""), 0);
}

TEST_F(Permit, BadInstallCodeRequestsAreRefusedAndSendNothing)
{
    LogCapture::get().clear();
    struct {
        const char *name;
        std::string json;
        // Values that do not fit, such as a wrong length or a digit that is not hex, give -2. A
        // member of the wrong type or a missing one gives -9.
        int want;
    } cases[] = {
        {"35 digits", "{\"mac\":\"0011223344556677\",\"installCode\":\"83FED3407A939723A5C639B26916D505C3B\",\"time\":60}", -2},
        {"a G", "{\"mac\":\"0011223344556677\",\"installCode\":\"83FED3407A939723A5C639B26916D505C3BG\",\"time\":60}", -2},
        {"short mac", "{\"mac\":\"00112233445566\",\"installCode\":\"83FED3407A939723A5C639B26916D505C3B5\",\"time\":60}", -2},
        {"mac not hex", "{\"mac\":\"00112233445566zz\",\"installCode\":\"83FED3407A939723A5C639B26916D505C3B5\",\"time\":60}", -2},
        {"time a text", "{\"mac\":\"0011223344556677\",\"installCode\":\"83FED3407A939723A5C639B26916D505C3B5\",\"time\":\"60\"}", -9},
        {"no code", "{\"mac\":\"0011223344556677\",\"time\":60}", -9},
    };
    for (const auto &c : cases) {
        cJSON *r = cJSON_Parse(c.json.c_str());
        EXPECT_EQ(c.want, kora_z3_install_code_handle(r)) << c.name;
        cJSON_Delete(r);
    }
    EXPECT_EQ(-2, kora_z3_install_code_handle(nullptr));
    EXPECT_EQ(-2, kora_z3_install_code_lan_handle(nullptr));
    // Text that does not parse and text without a "data" object both give -8.
    EXPECT_EQ(-8, kora_z3_install_code_lan_handle("{"));
    EXPECT_EQ(-8, kora_z3_install_code_lan_handle("{\"mac\":\"0011223344556677\"}"));
    EXPECT_EQ(-2, kora_z3_install_code_send(nullptr));
    expect_nothing_sent();
    EXPECT_EQ(0, kora_z3_get_permit());
    EXPECT_TRUE(events().empty());
    // The 35 digits are shared by the codes of these requests except the one ending in G after 35
    // digits, which begins with them as well, so one search covers the rows that carry a code.
    EXPECT_EQ(0, LogCapture::get().count("83FED3407A939723A5C639B26916D505C3B"));
}

TEST(HexText, ExactlyTwoDigitsPerByte)
{
    // For 3 bytes exactly 6 digits are wanted, so 5 and 8 are both refused. An empty text is
    // refused even for 0 bytes.
    struct {
        const char *text;
        int n, want;
        const char *bytes;
    } cases[] = {
        {"00aBcD", 3, 0, "00abcd"}, {"00abc", 3, -2, ""}, {"00abcdef", 3, -2, ""},
        {"0g", 1, -2, ""},          {"", 0, -2, ""},
    };
    for (const auto &c : cases) {
        uint8_t out[8] = {0};
        EXPECT_EQ(c.want, kora_z3_hex_str_to_bytes(c.text, out, c.n)) << c.text;
        // The output is compared just after a success. After a refusal its content is left
        // unchecked.
        if (c.want == 0) {
            EXPECT_EQ(c.bytes, zb_hex(std::vector<uint8_t>(out, out + c.n)));
        }
    }
    EXPECT_EQ(-2, kora_z3_hex_str_to_bytes(nullptr, nullptr, 1));
}

} // namespace
