// The NCP link against the simulated NCP: probe, command and response, events, the counters, the
// faults of a sick NCP, the frame reassembly, the start-up sequences, the update and its images.
#include "ble_test_env.h"

#include "bglib.h"
#include "kora_base_utilities.h"
#include "kora_ble_host.h"
#include "pkl_host_ble.h"
#include "mesh_gw_uart.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pkl_root.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <pty.h>
#include <string.h>
#include <time.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The link stays unopened here, because the probe opens the port itself and must leave none open
// when it returns. The eleven bytes are two command packets, one of six (20 02 FF 00 01 A0) and
// one of five (20 01 01 01 00). Joining everything received into one string makes an extra,
// missing or reordered packet fail the comparison too.
TEST_F(Link, ProbeSendsTheElevenBytesAndFindsTheNcp)
{
    EXPECT_EQ(kora_ble_host_ncp_probe("/dev/ttyS2"), 1);
    EXPECT_EQ(mesh_gw_uart_port_get(), -1);
    std::string all;
    for (const std::string &p : sim_.received())
        all += (all.empty() ? "" : " ") + p;
    EXPECT_EQ(all, "20 02 FF 00 01 A0 20 01 01 01 00");
}

// A pty whose master end writes nothing plays the silent line, and ttyS9 has no entry under the
// temporary root. Each case must return 0 and leave no port open. This is a plain TEST with no
// fixture to restore the clock, so the speed goes back to 1 by hand.
TEST(Probe, SilentLineOrNoDeviceIsNoNcp)
{
    fx::TempRoot root;
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(symlink(ttyname(slave), root.at("/dev/ttyS3").c_str()), 0);
    set_speed(20); // the probe's waits run on the gateway clock
    EXPECT_EQ(kora_ble_host_ncp_probe("/dev/ttyS3"), 0);
    set_speed(1);
    EXPECT_EQ(mesh_gw_uart_port_get(), -1);
    EXPECT_EQ(kora_ble_host_ncp_probe("/dev/ttyS9"), 0);
    EXPECT_EQ(kora_ble_host_ncp_probe("/dev/ttyAMA0"), 0);
    EXPECT_EQ(kora_ble_host_ncp_probe(nullptr), 0);
    EXPECT_EQ(mesh_gw_uart_port_get(), -1);
    close(master);
    close(slave);
}

TEST_F(Link, CommandGetsItsResponseAndEventsArrive)
{
    open_link();
    char ver[KORA_BLE_VERSION_LEN] = "";
    ASSERT_EQ(kora_ble_host_ncp_version_read(ver), 0);
    EXPECT_STREQ(ver, "3.21.8");
    char copy[8];
    EXPECT_EQ(kora_ble_host_ncp_version_copy(copy, sizeof(copy)), 0);
    EXPECT_STREQ(copy, "3.21.8");
    // Four bytes hold three characters and the terminator, so a short buffer gets a truncated
    // string and the call still returns 0.
    EXPECT_EQ(kora_ble_host_ncp_version_copy(copy, 4), 0);
    EXPECT_STREQ(copy, "3.2");
    ASSERT_TRUE(sim_.command("boot"));
    const bglib_msg *m = bglib_event_wait(2000);
    ASSERT_NE(m, nullptr);
    // The header word keeps the low byte of the payload length in bits 8 to 15, with class and id
    // above it. The mask drops that byte, so the comparison sees type, class and id; the length is
    // checked by itself below.
    EXPECT_EQ(m->header & 0xFFFF00FFu, BGLIB_EVT_ID(0x01, 0x00));
    EXPECT_EQ(BGLIB_HDR_LEN(m->header), 18u);
    // The version fields are 16 bits wide, low byte first, so their low bytes sit at offsets 0, 2
    // and 4: 3, 21 and 8.
    EXPECT_EQ(m->payload[0] | m->payload[2] << 8 | m->payload[4] << 16, 3 | 21 << 8 | 8 << 16);
    EXPECT_EQ(bglib_event_peek(), nullptr);
    EXPECT_EQ(bglib_fail_count(), 0u);
}

TEST_F(Link, EventsDuringACommandWaitInTheRingInOrder)
{
    open_link();
    // The connect's response is followed by the opened and PHY events; a scan report comes first.
    ASSERT_TRUE(sim_.command("scan 11:22:33:44:55:66 0 -60 02 01 06"));
    // The address goes on the wire lowest byte first, so 11:22:33:44:55:66 is written backwards.
    // It must be the address of the scan report above.
    uint8_t p[8] = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 1};
    EXPECT_EQ(kora_ble_host_cmd(0x03, 0x1A, p, sizeof(p)), 0);
    // Bytes 0 and 1 of a response hold the result, which puts the first returned field at offset
    // 2.
    EXPECT_EQ(bglib_rsp_buf()->payload[2], 1); // connection handle
    std::vector<uint32_t> ids;
    // The size is tested before the wait, so the loop does not spend another second once it has
    // three events. A null from the wait ends it early and the size assertion reports the
    // shortfall. The mask ends in F8 because the low three bits of the first header byte are the
    // high bits of the length.
    for (const bglib_msg *m; ids.size() < 3 && (m = bglib_event_wait(1000));)
        ids.push_back(m->header & 0xFFFF00F8u);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], BGLIB_EVT_ID(0x03, 0x00));
    EXPECT_EQ(ids[1], BGLIB_EVT_ID(0x08, 0x00));
    EXPECT_EQ(ids[2], BGLIB_EVT_ID(0x08, 0x04));
}

// One command makes three tries, yet the fail count rises by one: it counts commands given up, not
// tries. A later answered command sets it back to 0, which is why the second silent command below
// leads to 1 again and not to 2.
TEST_F(Link, SilentNcpThreeTriesThenFailCountAndTheDistinctResult)
{
    open_link();
    // A count of -1 keeps the NCP silent until "fault none"; the count of 3 further down covers
    // exactly the three tries of one command, so the command after it is answered.
    ASSERT_TRUE(sim_.command("fault silence -1"));
    set_speed(20);
    uint8_t v = 1;
    int r = kora_ble_host_adv_filter_set(v);
    EXPECT_EQ(r, BGLIB_RESULT_NO_RESPONSE);
    EXPECT_EQ(bglib_fail_count(), 1u);
    EXPECT_EQ(log_count("responese timeout and retry.."), 3);
    EXPECT_EQ(log_count("ble set adv filter is error, result: 3338!"), 1);
    // The simulator logs each command it swallows. Counting those lines proves that the command
    // really went out three times, where the host's own log would only show that it meant to.
    int silent = 0;
    for (const std::string &l : sim_.log())
        silent += l.rfind("silent FF/00", 0) == 0;
    EXPECT_EQ(silent, 3);
    // The previous response never stands in for a missing one.
    ASSERT_TRUE(sim_.command("fault none"));
    EXPECT_EQ(kora_ble_host_cmd(0x15, 0x19, nullptr, 0), 0);
    ASSERT_TRUE(sim_.command("fault silence 3"));
    EXPECT_EQ(kora_ble_host_cmd(0x1E, 0x04, nullptr, 0), BGLIB_RESULT_NO_RESPONSE);
    EXPECT_EQ(bglib_fail_count(), 1u);
    EXPECT_EQ(kora_ble_host_cmd(0x1E, 0x04, nullptr, 0), 0);
    EXPECT_EQ(bglib_fail_count(), 0u);
}

// The same result, 0x0182, comes back for a command of class 03 and for one of class 1E, and only
// the second moves the counter. The count is of failures in a row: a mesh send that succeeds
// returns it to 0.
TEST_F(Link, OutOfMemoryCountsOnlyTheMeshSends)
{
    open_link();
    // A result fault names the code, how many commands get it and, optionally, the class and id it
    // applies to. The two faults stand side by side because they name different commands.
    ASSERT_TRUE(sim_.command("fault result 0x0182 2 1E 00"));
    ASSERT_TRUE(sim_.command("fault result 0x0182 1 03 16"));
    // The 16-bit values go low byte first: 1, then 100 as 64 00, then 50 as 32 00.
    uint8_t p[5] = {1, 100, 0, 50, 0};
    EXPECT_EQ(kora_ble_host_cmd(0x03, 0x16, p, 5), 0x0182);
    EXPECT_EQ(bglib_oom_count(), 0u);
    EXPECT_EQ(kora_ble_host_cmd(0x1E, 0x00, nullptr, 0), 0x0182);
    EXPECT_EQ(bglib_oom_count(), 1u);
    EXPECT_EQ(kora_ble_host_cmd(0x1E, 0x00, nullptr, 0), 0x0182);
    EXPECT_EQ(bglib_oom_count(), 2u);
    ASSERT_TRUE(sim_.command("fault result 0 1 1E 00"));
    EXPECT_EQ(kora_ble_host_cmd(0x1E, 0x00, nullptr, 0), 0);
    EXPECT_EQ(bglib_oom_count(), 0u);
}

TEST_F(Link, HeapMessageSendAsksForAResetOnTheSixthOutOfMemory)
{
    open_link();
    set_speed(20);
    ASSERT_TRUE(sim_.command("fault result 0x0182 6 1E 00"));
    // Holds the running total of reset requests after each send, so the vector shows the sixth
    // send as the one that asks, and that it asks once.
    std::vector<int> resets;
    for (int i = 0; i < 6; i++) {
        // A fresh message is needed on every pass, since the send takes ownership and m must not
        // be touched afterwards. The zeroed allocation matters because only the header is filled
        // in here.
        bglib_msg *m = (bglib_msg *)pal_calloc(1, sizeof(bglib_msg));
        m->header = BGLIB_HDR(BGLIB_TYPE_CMD, 0, 0x1E, 0x00);
        bglib_msg_send_wait(m); // frees the message
        int n = 0;
        for (const std::string &c : core_calls())
            n += c == "reset_request";
        resets.push_back(n);
    }
    set_speed(1);
    EXPECT_EQ(resets, (std::vector<int>{0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(log_count("ncp out_of_memory, reset ncp."), 1);
    bglib_msg_send_wait(nullptr);
    EXPECT_EQ(log_count("Param is null."), 1);
}

TEST_F(Link, ResultCodesOfTheNcpPassThrough)
{
    open_link();
    // With no class and id given, the fault hits the next command, whichever it is. Its count of 1
    // lets the second call succeed. The log prints the code in decimal: 0x0209 is 2 * 256 + 9 =
    // 521.
    ASSERT_TRUE(sim_.command("fault result 0x0209 1"));
    EXPECT_EQ(kora_ble_host_broadcast_filter_enable(0), 0x0209);
    EXPECT_EQ(log_count("ble set broadcast filter error: 521!"), 1);
    EXPECT_EQ(kora_ble_host_broadcast_filter_enable(0), 0);
    EXPECT_EQ(log_count("ble set broadcast filter success!"), 1);
    // An error result is still an answer, so it does not count as a failure of the link.
    EXPECT_EQ(bglib_fail_count(), 0u);
}

// A line that delivers one byte at a time, one with garbage before a frame, and an NCP that
// restarts in the middle of a command: the link stays in step.
TEST_F(Link, FaultyLinesKeepTheLinkInStep)
{
    open_link();
    ASSERT_TRUE(sim_.command("fault bytewise on"));
    char ver[KORA_BLE_VERSION_LEN];
    EXPECT_EQ(kora_ble_host_ncp_version_read(ver), 0);
    // A scan report with 32 bytes of advertising data (the most a report carries), one byte a write.
    ASSERT_TRUE(sim_.command("scan 11:22:33:44:55:66 0 -60 1F FF D0 07 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E "
                             "0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C"));
    const bglib_msg *scan = bglib_event_wait(3000);
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(scan->header & 0xFFFF00F8u, BGLIB_EVT_ID(0x03, 0x00));
    EXPECT_EQ(scan->payload[10], 32);
    ASSERT_TRUE(sim_.command("fault bytewise off"));
    ASSERT_TRUE(sim_.command("fault garbage 9"));
    EXPECT_EQ(kora_ble_host_rssi_filter_set(1), 0);
    ASSERT_TRUE(sim_.command("raw 55 AA 01 01 00 00"));   // a length of 257 discards the buffer
    ncp_rx_counters c;
    // Whatever arrives in the same read is lost with it: let the reader see the length alone.
    for (int i = 0; i < 2000; i++) {
        mesh_gw_uart_rx_stats(&c);
        if (c.bad_len)
            break;
        usleep(1000);
    }
    ASSERT_TRUE(sim_.command("raw 55 AA 00 04 20 00 01 0A 00 00")); // a bad CRC
    ASSERT_TRUE(sim_.command("frame 20 00 70 01"));       // a class BGAPI does not have
    // The response to this command travels behind the two bad frames on the same line. Once it has
    // arrived, the reader has passed both of them and the counters can be compared exactly.
    EXPECT_EQ(kora_ble_host_adv_filter_set(1), 0);
    mesh_gw_uart_rx_stats(&c);
    EXPECT_EQ(c.bad_len, 1u);
    EXPECT_EQ(c.bad_crc, 1u);
    EXPECT_EQ(c.bad_class, 1u);
    // The NCP restarts instead of answering: the next try gets the answer, the boot event waits.
    set_speed(20);
    ASSERT_TRUE(sim_.command("fault reset"));
    EXPECT_EQ(kora_ble_host_cmd(0x15, 0x19, nullptr, 0), 0);
    // The try number in the log starts at 0, so this single line stands for the first try being
    // lost and the second one answered.
    EXPECT_EQ(log_count("responese timeout and retry..0"), 1);
    EXPECT_EQ(bglib_fail_count(), 0u);
    // A peek leaves the boot event in the ring: it arrived while the command was waiting and must
    // be neither dropped nor taken for the response.
    const bglib_msg *m = bglib_event_peek();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->header & 0xFFFF00F8u, BGLIB_EVT_ID(0x01, 0x00));
    set_speed(1);
    EXPECT_EQ(kora_ble_host_ncp_version_read(ver), 0);
    EXPECT_EQ(bglib_fail_count(), 0u);
}

// Both short events are sent ahead of the whole one, so the first event the wait hands over must
// already be the whole one. The boot event has 4 payload bytes, and the scan report claims 0x20
// data bytes at offset 10 and brings 2.
TEST_F(Link, EventsShorterThanTheirFieldsAreSkipped)
{
    open_link();
    ASSERT_TRUE(sim_.command("event 01 00 03 00 15 00"));              // a boot event cut short
    ASSERT_TRUE(sim_.command("event 03 00 C4 00 66 55 44 33 22 11 00 FF 20 02 01")); // 32 data bytes claimed, 2 there
    ASSERT_TRUE(sim_.command("event 09 06 01 00 00"));                 // a whole procedure-completed event
    const bglib_msg *m = bglib_event_wait(2000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->header & 0xFFFF00F8u, BGLIB_EVT_ID(0x09, 0x06));
    bglib_stats st;
    bglib_stats_get(&st);
    EXPECT_EQ(st.short_events, 2u);
    EXPECT_EQ(log_count("shorter than its fields skipped"), 2);
}

// An event is taken when it carries the fields the host reads, whatever it leaves out after them:
// a connection-opened event of 9 bytes (without bonding and advertiser) is whole, one of 8 is not.
TEST_F(Link, EventsCarryingTheFieldsReadAreTaken)
{
    open_link();
    const struct {
        const char *what;
        uint8_t cls, id;
        const char *payload;
        bool taken;
    } rows[] = {
        {"connection opened, 11 bytes", 0x08, 0x00, "01 00 00 00 23 DC 00 01 01 FF FF", true},
        {"connection opened, 9 bytes", 0x08, 0x00, "01 00 00 00 23 DC 00 01 01", true},
        {"connection opened, 8 bytes", 0x08, 0x00, "01 00 00 00 23 DC 00 01", false},
        {"characteristic status, 6 bytes", 0x0A, 0x03, "01 15 00 01 01 00", true},
        {"characteristic status, 3 bytes", 0x0A, 0x03, "01 15 00", true},
        {"characteristic status, 2 bytes", 0x0A, 0x03, "01 15", false},
        {"attribute value, only logged", 0x0A, 0x00, "01", true},
    };
    // Each row sends its event and then a whole procedure-completed event as an end mark. A taken
    // event comes out before the mark; for a refused one the mark comes out first, so a refusal
    // shows without waiting for a timeout. The log is cleared for every row to keep the count of
    // skipped events at 0 or 1.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        log_clear();
        char line[96];
        snprintf(line, sizeof line, "event %02X %02X %s", r.cls, r.id, r.payload);
        ASSERT_TRUE(sim_.command(line));
        ASSERT_TRUE(sim_.command("event 09 06 01 00 00")); // a whole procedure-completed event after it
        const bglib_msg *m = bglib_event_wait(2000);
        ASSERT_NE(m, nullptr);
        if (r.taken) {
            EXPECT_EQ(m->header & 0xFFFF00F8u, BGLIB_EVT_ID(r.cls, r.id));
            // Every payload byte is two digits and a space, except that the last has no space: "01
            // 15 00" is 8 characters, and (8 + 1) / 3 = 3 bytes.
            EXPECT_EQ(BGLIB_HDR_LEN(m->header), (strlen(r.payload) + 1) / 3);
            m = bglib_event_wait(2000);
            ASSERT_NE(m, nullptr);
        }
        EXPECT_EQ(m->header & 0xFFFF00F8u, BGLIB_EVT_ID(0x09, 0x06));
        EXPECT_EQ(log_count("shorter than its fields skipped"), r.taken ? 0 : 1);
    }
}

// The gateway's country code as the hooks table gives it to the host.
std::string s_country;
// The hook is a plain function pointer and can carry no state, so it reads a variable the test may
// change between calls. The pointer it returns holds until s_country is next assigned.
const char *country_code(void) { return s_country.c_str(); }

// The whole list is compared from the first 01 0A onwards, so a command added, dropped or moved
// fails the test. The country picks the power, sent low byte first: DE gives B4 00, which is 180,
// and US gives BE 00, which is 190.
TEST_F(Link, BootSequenceInOrder)
{
    open_link();
    const KORA_BLE_HOST_HOOKS_S before = core_hooks_extra();
    KORA_BLE_HOST_HOOKS_S gw = before;
    gw.country_code = country_code;
    core_hooks_install(&gw);
    s_country = "DE";
    EXPECT_EQ(kora_gecko_cmd_init_app_boot(), 0);
    std::vector<std::string> want = {
        "20 02 01 0A B4 00",       "20 03 03 1B 00 B4 00", "20 03 FF 00 02 A3 01", "20 03 FF 00 02 A4 01",
        "20 00 15 00",             "20 05 03 16 01 64 00 32 00", "20 02 03 17 01 01", "20 00 03 03",
        "20 02 03 18 01 02",       "20 03 14 08 09 00 00",
    };
    EXPECT_EQ(since("01 0A"), want);
    s_country = "US";
    EXPECT_EQ(kora_ble_host_region_tx_power_set(), 0);
    EXPECT_EQ(sim_.received().back(), "20 02 01 0A BE 00");
    // The hooks table is put back so that later tests do not see this country code.
    core_hooks_install(&before);
}

// In the fourth packet 1B announces 27 payload bytes: eight leading ones, the last of them 13, and
// then the 19 bytes which that 0x13 counts, running from 00 to 13 with 0A left out. An entry added
// to that list therefore changes both lengths.
TEST_F(Link, ProvisionerSequenceInOrder)
{
    open_link();
    EXPECT_EQ(kora_gecko_cmd_init_mesh_prov(), 0);
    std::vector<std::string> want = {
        "20 02 22 01 05 01",
        "20 00 1E 04",
        "20 00 1E 10",
        "20 1B 19 04 00 00 D0 07 05 00 01 13 00 01 02 03 04 05 06 07 08 09 0B 0C 0D 0E 0F 10 11 12 13",
        "20 02 14 0F 00 00",
        "20 00 14 0D",
        "20 00 15 19",
        "20 00 01 03",
    };
    EXPECT_EQ(since("22 01"), want);
    EXPECT_EQ(core_calls(), std::vector<std::string>{"local_key_reset"});
    EXPECT_EQ(log_count("bt_mac:66:55:44:33:22:11"), 1);
    EXPECT_EQ(log_count("remain seq:16776960"), 1);
    EXPECT_EQ(log_count("current iv_index:10, state:0"), 1);
}

// Type 0 sends nothing and does not use up the one reset: the first call with type 1 still goes
// out. The second is refused with a log line, so the notification and the packet each appear once.
TEST_F(Link, ResetIsSentOncePerRunAndNeverForTypeZero)
{
    open_link();
    kora_ble_host_reset(0);
    EXPECT_EQ(log_count("ble ncp not support stack reset."), 1);
    kora_ble_host_reset(1);
    kora_ble_host_reset(1);
    EXPECT_EQ(log_count("ble ncp reset success!"), 1);
    EXPECT_EQ(log_count("ble host have reset , system must reboot."), 1);
    EXPECT_EQ(core_calls(), std::vector<std::string>{"stack_reset_notify"});
    int resets = 0;
    for (const std::string &p : sim_.received())
        resets += p == "20 02 FF 00 01 A2";
    EXPECT_EQ(resets, 1);
    EXPECT_NE(bglib_event_wait(2000), nullptr); // the NCP boots again after it
}

// The fixture's set-up asks version() when it starts the simulator, so the override decides what
// the NCP reports from the first command on.
class Update : public Link {
protected:
    std::string version() override { return "3.21.1"; }
};

TEST_F(Update, To3212SavesTheMeshStateAndResetsFirst)
{
    open_link();
    char ver[KORA_BLE_VERSION_LEN];
    // The host decides on the reset from the version it last read, so the read has to come before
    // the update. The same holds after the simulator changes its version below.
    ASSERT_EQ(kora_ble_host_ncp_version_read(ver), 0);
    kora_ble_host_ncp_update("3.21.2");
    // The order matters: the mesh state is saved before the stack is reset, and the upgrade state
    // is entered last.
    EXPECT_EQ(core_calls(), (std::vector<std::string>{"save_iv_seq", "stack_reset_notify", "upgrade_enter"}));
    EXPECT_EQ(sim_.received().back(), "20 02 FF 00 01 A2");
    core_reset();
    kora_ble_host_ncp_update("3.21.1");
    EXPECT_EQ(core_calls(), std::vector<std::string>{"upgrade_enter"});
    // 3.20.9 to 3.21.1: the upgrade state only, no reset.
    ASSERT_TRUE(sim_.command("version 3.20.9"));
    ASSERT_EQ(kora_ble_host_ncp_version_read(ver), 0);
    core_reset();
    // Remembers how many packets had gone out, to show that the update itself puts nothing on the
    // line.
    size_t sent = sim_.received().size();
    kora_ble_host_ncp_update("3.21.1");
    EXPECT_EQ(core_calls(), std::vector<std::string>{"upgrade_enter"});
    EXPECT_EQ(sim_.received().size(), sent);
}

TEST(Version, NewerComparesMajorMinorPatch)
{
    struct {
        const char *a, *b;
        int newer;
    } cases[] = {
        {"3.21.10", "3.22.0", 0}, {"3.21.8", "3.21.2", 1}, {"3.21.2", "3.21.2", 0},
        {"4", "3.99.99", 1},      {"", "0.0.1", 0},        {"3.21", "3.20.99", 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(kora_ble_host_version_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(UpdateUnknownVersion, OnlyEntersTheUpgradeState)
{
    // No version known: no reset either.
    core_reset();
    // Drops any version an earlier test in the same process has read; with one left over, the
    // update could take the reset path.
    kora_ble_host_link_reset();
    kora_ble_host_ncp_update("3.21.2");
    EXPECT_EQ(core_calls(), std::vector<std::string>{"upgrade_enter"});
}

// Builds an image of n bytes that starts with the tag the upload checks for. Below four bytes the
// tag is cut short, and n = 0 gives an empty string.
std::string gbl(size_t n)
{
    std::string s(n, '\x5A');
    const char tag[4] = {'\xEB', '\x17', '\xA6', '\x03'};
    for (size_t i = 0; i < 4 && i < n; i++)
        s[i] = tag[i];
    return s;
}

// A chunk shorter than 128 bytes ends the transfer, so 256 bytes need a closing chunk of length 0
// after the two full ones. An empty file, a wrong tag and a size one above the limit are refused
// before the first chunk goes out.
TEST_F(Link, ImageGoesInChunksOf128AndABadImageIsNeverSent)
{
    open_link();
    struct {
        size_t size;
        bool good_tag;
        std::vector<int> chunks; // empty: refused
    } cases[] = {
        {300, true, {128, 128, 44}},
        {256, true, {128, 128, 0}},
        {0, true, {}},
        {300, false, {}},
        {BLE_NCP_IMAGE_MAX + 1, true, {}},
    };
    for (auto &c : cases) {
        ASSERT_EQ(fx::sh("mkdir -p " + root_.at("/customer/cache/ble-ota-files")), 0);
        std::string img = c.good_tag ? gbl(c.size) : std::string(c.size, 'x');
        ASSERT_TRUE(fx::write_file(root_.at("/customer/cache/" BLE_NCP_IMAGE_NEW), img));
        size_t before = sim_.received().size();
        int rc = kora_ble_host_ncp_image_upload(0);
        std::vector<std::string> sent = sim_.received();
        std::vector<int> chunks;
        // Only packets of class 00, id 02 carry image data. Characters 6 to 10 of the hex text are
        // class and id, and the two at 12 are the first payload byte, which gives the chunk's
        // length: 80 is 128, 2C is 44.
        for (size_t i = before; i < sent.size(); i++)
            if (sent[i].substr(6, 5) == "00 02")
                chunks.push_back(std::stoi(sent[i].substr(12, 2), nullptr, 16));
        EXPECT_EQ(chunks, c.chunks) << c.size;
        EXPECT_EQ(rc, c.chunks.empty() ? -1 : 0) << c.size;
    }
    EXPECT_EQ(kora_ble_host_ncp_image_upload(1), -1); // no backup
}

// Index 0 is the new image and 1 the backup. Removing a file that is already gone returns -1, and
// a backup with no source must fail without leaving a file behind, since backup_exists would
// report it as a usable backup.
TEST(Images, BackupCopyRemoveUnderTheRoot)
{
    fx::TempRoot root;
    ASSERT_EQ(fx::sh("mkdir -p " + root.at("/customer/cache/ble-ota-files")), 0);
    std::string img = gbl(1000);
    ASSERT_TRUE(fx::write_file(root.at("/customer/cache/" BLE_NCP_IMAGE_NEW), img));
    EXPECT_EQ(kora_ble_host_ncp_backup_exists(), 0);
    EXPECT_EQ(kora_ble_host_ncp_image_backup(), 0);
    EXPECT_EQ(kora_ble_host_ncp_backup_exists(), 1);
    EXPECT_EQ(fx::slurp(root.at("/customer/st/" BLE_NCP_IMAGE_BAK)), img);
    EXPECT_EQ(kora_ble_host_ncp_upgrade_file_remove(0), 0);
    EXPECT_EQ(kora_ble_host_ncp_upgrade_file_remove(0), -1);
    EXPECT_EQ(kora_ble_host_ncp_upgrade_file_remove(1), 0);
    EXPECT_EQ(kora_ble_host_ncp_backup_exists(), 0);
    EXPECT_EQ(kora_ble_host_ncp_image_backup(), -1); // nothing to copy
    EXPECT_EQ(kora_ble_host_ncp_backup_exists(), 0);
}

TEST(HardReset, Gpio31GoesLowThenHigh)
{
    fx::TempRoot root;
    // The value file as a FIFO: every write the reset makes is read in order.
    std::string value = root.at("/sys/class/gpio/gpio31/value");
    // Clears the path first, because mkfifo fails if something already exists there.
    unlink(value.c_str());
    ASSERT_EQ(mkfifo(value.c_str(), 0644), 0);
    std::vector<std::string> seen;
    // Opening a FIFO blocks until the other end is opened too, so the reader must run in its own
    // thread beside the reset. A read returns 0 when the writer closes, which makes each open and
    // close of the value file one entry in seen. The vector needs no lock, as it is looked at only
    // after the join.
    std::thread reader([&] {
        for (int i = 0; i < 2; i++) {
            int fd = open(value.c_str(), O_RDONLY);
            std::string got;
            char b[8];
            ssize_t n;
            while ((n = read(fd, b, sizeof(b))) > 0)
                got.append(b, (size_t)n);
            close(fd);
            seen.push_back(got);
        }
    });
    set_speed(50);
    bglib_ncp_hard_reset();
    set_speed(1);
    reader.join();
    EXPECT_EQ(fx::slurp(root.at("/sys/class/gpio/export")), "31");
    EXPECT_EQ(fx::slurp(root.at("/sys/class/gpio/gpio31/direction")), "out");
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "1"}));
}

TEST(PortInit, StartsTheHostOnceAndSubscribesThePermitEvent)
{
    core_reset();
    kora_ble_host_port_reset();
    // The subscribe hook is a plain function pointer, so the lambda may capture nothing; a static
    // can be used without a capture. It outlives the test and is therefore cleared first.
    static std::vector<std::string> subs;
    subs.clear();
    const KORA_BLE_HOST_HOOKS_S before = core_hooks_extra();
    KORA_BLE_HOST_HOOKS_S gw = before;
    gw.event_subscribe = [](const char *name, const char *desc, int (*cb)(void *), uint8_t) {
        subs.push_back(std::string(name) + " " + desc);
        int permit = 1;
        // Runs the callback at once with a valid value and with null. The subscription succeeds
        // only if these return 0 and -2.
        return cb(&permit) == 0 && cb(nullptr) == -2 ? 0 : -1;
    };
    core_hooks_install(&gw);
    // With no port name given, the host starts on /dev/ttyS1, as the first recorded call shows.
    EXPECT_EQ(kora_ble_silabs_port_init(nullptr), 0);
    EXPECT_EQ(core_calls(), (std::vector<std::string>{"host_init /dev/ttyS1", "ble_ops_default", "mesh_host_init", "event_report_enable"}));
    EXPECT_EQ(subs, std::vector<std::string>{"stat.permit kora_ble_host"});
    EXPECT_EQ(log_count("__event_dev_add permit:1"), 1);
    // Empties the recorded calls, so the comparison below proves that the refused second init
    // started nothing.
    core_reset();
    EXPECT_EQ(kora_ble_host_port_init("/dev/ttyS2"), -1);
    EXPECT_EQ(log_count("port init is already init!"), 1);
    EXPECT_EQ(core_calls(), std::vector<std::string>{});
    core_hooks_install(&before);
    kora_ble_host_port_reset();
}

// The reassembly codec alone: a table of byte streams and the packets that come out.
struct Collect {
    std::vector<std::string> packets;
    static void cb(const uint8_t *p, uint32_t n, void *arg) { ((Collect *)arg)->packets.push_back(hex(p, n)); }
};

// Wraps a packet as it travels: 55 AA, the packet length in two bytes with the high one first, the
// packet, and its CRC, high byte first. The CRC covers the packet alone. "20 02 FF 00 00 00" is 6
// bytes, so its frame starts 55 AA 00 06 and is 12 bytes long. The input needs two digits per byte
// and one separator between them.
std::string framed(const std::string &pkt_hex)
{
    std::vector<uint8_t> p;
    for (size_t i = 0; i + 1 < pkt_hex.size(); i += 3)
        p.push_back((uint8_t)std::stoi(pkt_hex.substr(i, 2), nullptr, 16));
    uint16_t crc = ncp_crc16_modbus(p.data(), (uint32_t)p.size());
    std::string f = {'\x55', '\xAA', (char)(p.size() >> 8), (char)p.size()};
    f.append(p.begin(), p.end());
    f += (char)(crc >> 8);
    f += (char)crc;
    return f;
}

TEST(Reassembly, FramesSplitJoinedAndCorrupted)
{
    const std::string a = "20 02 FF 00 00 00", b = "A0 01 0C 00 51";
    std::string fa = framed(a), fb = framed(b);
    std::string bad_crc = fa;
    bad_crc[bad_crc.size() - 1] ^= 1;
    std::string len257 = "\x55\xAA\x01\x01";
    // framed() gives this packet and the next a correct length and CRC, so only the check of the
    // packet's own header can reject them. In no_type the first byte is 10, which lacks the bit
    // 0x20 that both 20 and A0 have.
    std::string mismatch = framed("20 05 FF 00 00 00"); // header claims 5 bytes, carries 2
    std::string no_type = framed("10 00 01 00");
    struct {
        const char *name;
        std::vector<std::string> chunks;
        std::vector<std::string> want;
    } cases[] = {
        {"two in one read", {fa + fb}, {a, b}},
        {"split over reads", {fa.substr(0, 3), fa.substr(3, 5), fa.substr(8)}, {a}},
        {"one byte at a time", {}, {a}},
        {"garbage before sync", {"\x01\x55\x13\xAA" + fa}, {a}},
        {"lone 0x55 at the end stays", {fb + "\x55", "\xAA" + fa.substr(2)}, {b, a}},
        {"length 257 discards the buffer", {fb.substr(0, 5), fb.substr(5) + len257 + fa}, {b}},
        {"the read after a length 257 is kept", {len257 + std::string(2, '\0'), fa}, {a}},
        {"bad CRC skipped", {bad_crc + fb}, {b}},
        {"length mismatch skipped", {mismatch + fb}, {b}},
        {"no command bit skipped", {no_type + fb}, {b}},
    };
    // Every row gets a fresh context, so bytes left over from one stream cannot complete a frame
    // in the next. A row without chunks is the byte-by-byte case and is cut from fa here.
    for (auto &c : cases) {
        ncp_rx_ctx *ctx = new ncp_rx_ctx;
        ncp_rx_init(ctx);
        Collect got;
        std::vector<std::string> chunks = c.chunks;
        if (chunks.empty())
            for (char ch : fa)
                chunks.push_back(std::string(1, ch));
        for (const std::string &s : chunks)
            ncp_rx_feed(ctx, (const uint8_t *)s.data(), (uint32_t)s.size(), Collect::cb, &got);
        EXPECT_EQ(got.packets, c.want) << c.name;
        delete ctx;
    }
}

TEST(Reassembly, CrcIsModbus)
{
    // CRC-16/MODBUS check value of "123456789".
    EXPECT_EQ(ncp_crc16_modbus((const uint8_t *)"123456789", 9), 0x4B37);
    // The same payloads through python3-crccheck's Crc16Modbus.
    const char *py = getenv("PANEL_PYTHON");
    std::string cmd = std::string(py ? py : "python3") +
                      " -c 'import sys; from crccheck.crc import Crc16Modbus as C; "
                      "[print(\"%04x\" % C.calc(bytes.fromhex(h))) for h in sys.argv[1:]]' "
                      "313233343536373839 00 ff 2000010a a00a01000102030405060708 2>/dev/null";
    const char *payloads[] = {"123456789", "\x00", "\xff", "\x20\x00\x01\x0a",
                              "\xa0\x0a\x01\x00\x01\x02\x03\x04\x05\x06\x07\x08"};
    // The lengths are given explicitly because several payloads contain zero bytes, where strlen
    // would stop early.
    const uint32_t lens[] = {9, 1, 1, 4, 12};
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[16];
    std::vector<std::string> want;
    while (fgets(line, sizeof(line), f))
        want.push_back(std::string(line, strcspn(line, "\n")));
    pclose(f);
    // Error output is discarded, so a missing interpreter or module shows up as no output at all
    // and skips the comparison. Some output but fewer than five lines is a failure.
    if (want.empty())
        GTEST_SKIP() << "python3-crccheck is not installed";
    ASSERT_EQ(want.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        char got[8];
        snprintf(got, sizeof(got), "%04x", ncp_crc16_modbus((const uint8_t *)payloads[i], lens[i]));
        EXPECT_EQ(got, want[i]) << i;
    }
}

TEST(Reassembly, ALongFrameOneByteAReadArrivesAndALostRestIsGivenUpByAge)
{
    ncp_rx_ctx *ctx = new ncp_rx_ctx;
    ncp_rx_init(ctx);
    Collect got;
    // 200 payload bytes, one a read, a millisecond apart: far more reads than any pass count.
    std::string pkt = "A0 C4 03 00";
    // C4 is 196 payload bytes; with the 4 header bytes the packet has 200, and with sync, length
    // and CRC the frame has 206. The clock value therefore runs from 1000 to 1205 while it
    // arrives.
    for (int i = 0; i < 0xC4; i++)
        pkt += " 5A";
    std::string f = framed(pkt);
    uint64_t t = 1000;
    for (char ch : f)
        ncp_rx_feed_at(ctx, (const uint8_t *)&ch, 1, t++, Collect::cb, &got);
    EXPECT_EQ(got.packets, std::vector<std::string>{pkt});
    // A frame that claims 255 bytes and never gets them: given up after its age, and the frame
    // that came after its head is delivered.
    got.packets.clear();
    // The size is given because the literal contains a zero byte. The head is consistent in
    // itself: FB is 251 payload bytes, plus 4 header bytes makes the 255 of the length field, so
    // nothing but time can expose it.
    const std::string head("\x55\xAA\x00\xFF\x20\xFB", 6);
    std::string fa = framed("20 02 FF 00 00 00");
    ncp_rx_feed_at(ctx, (const uint8_t *)head.data(), (uint32_t)head.size(), t, Collect::cb, &got);
    // These 12 bytes are taken as part of the unfinished 255, which is why nothing comes out yet.
    ncp_rx_feed_at(ctx, (const uint8_t *)fa.data(), (uint32_t)fa.size(), t + 10, Collect::cb, &got);
    EXPECT_TRUE(got.packets.empty());
    EXPECT_EQ(ctx->counters.stalled, 0u);
    // The age counts from the head at t and not from the last read at t + 10, as only
    // NCP_RX_STALE_MS - 9 ms have passed since then. The single byte just gives the codec a reason
    // to look at the clock.
    ncp_rx_feed_at(ctx, (const uint8_t *)"\x01", 1, t + NCP_RX_STALE_MS + 1, Collect::cb, &got);
    EXPECT_EQ(ctx->counters.stalled, 1u);
    EXPECT_EQ(got.packets, std::vector<std::string>{"20 02 FF 00 00 00"});
    delete ctx;
}

TEST(Pipe, RefusesAPacketThatWouldFillItsLastByte)
{
    mesh_gw_pipe_reset();
    std::vector<uint8_t> big(MESH_GW_PIPE_SIZE - 1, 7);
    // The vector is one byte shorter than the length passed, so the refusal must come before
    // anything is copied.
    EXPECT_EQ(mesh_gw_pipe_put(MESH_GW_PIPE_SIZE, big.data()), -1);
    EXPECT_EQ(mesh_gw_pipe_put(MESH_GW_PIPE_SIZE - 1, big.data()), 0);
    EXPECT_EQ(mesh_gw_pipe_put(1, big.data()), -1);
    uint8_t out[8];
    EXPECT_EQ(mesh_gw_pipe_read(8, out), 8);
    // One byte always stays free, so a full pipe holds MESH_GW_PIPE_SIZE - 1 bytes; after reading
    // 8, that leaves MESH_GW_PIPE_SIZE - 9.
    EXPECT_EQ(mesh_gw_pipe_peek(), MESH_GW_PIPE_SIZE - 9);
    mesh_gw_pipe_reset();
    EXPECT_EQ(mesh_gw_pipe_read(1, out), -1);
}

// The id tells the two kinds of port apart: ttyUSB0 gives 0x00010000 and ttyS3 gives 3. An
// unsupported name, or a first setting of 10 where 9 is accepted, fails the open and leaves the id
// at -1.
TEST(Uart, PortIdsByName)
{
    fx::TempRoot root;
    int m1, s1, m2, s2;
    ASSERT_EQ(openpty(&m1, &s1, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(openpty(&m2, &s2, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(symlink(ttyname(s1), root.at("/dev/ttyUSB0").c_str()), 0);
    ASSERT_EQ(symlink(ttyname(s2), root.at("/dev/ttyS3").c_str()), 0);
    EXPECT_EQ(mesh_gw_uart_open("/dev/ttyUSB0", 9, 4, 1, 1), 0);
    EXPECT_EQ(mesh_gw_uart_port_get(), 0x00010000);
    mesh_gw_uart_close();
    EXPECT_EQ(mesh_gw_uart_open("/dev/ttyS3", 9, 4, 1, 1), 0);
    EXPECT_EQ(mesh_gw_uart_port_get(), 3);
    mesh_gw_uart_close();
    EXPECT_EQ(mesh_gw_uart_port_get(), -1);
    EXPECT_EQ(mesh_gw_uart_open("/dev/ttyAMA0", 9, 4, 1, 1), -1);
    EXPECT_EQ(mesh_gw_uart_open("/dev/ttyS3", 10, 4, 1, 1), -1);
    EXPECT_EQ(mesh_gw_uart_port_get(), -1);
    close(m1);
    close(s1);
    close(m2);
    close(s2);
}

} // namespace
