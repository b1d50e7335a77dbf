// The trust centre's security: install codes into link keys (checked against an AES-MMO of
// python3-cryptography), openings and their permit-join schedule on a driven clock, per-device
// keys and forming, against the simulated NCP.
#include "framework/af-event.h"
#include "framework/af-main-host.h"
#include "framework/ash-serial-fd.h"
#include "framework/call-command-handler.h"
#include "framework/network-creator-security.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs.h"
#include "pal_zigbee_host_slabs/slabs_host_long_permit_join.h"

#include "ncp_sim_process.h"
#include "zb_host_fixture.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Two digits make one byte, in either case of letters. The bound i + 1 < size drops an odd last
// digit, and an empty string gives an empty vector.
std::vector<uint8_t> hex(const std::string &h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
    return v;
}

// Lower-case digits, the form the simulator commands and the expected keys below use. "%02x" keeps
// a leading zero, so 0x0A gives "0a" and n bytes give 2n digits.
std::string to_hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// Zigbee AES-MMO of the hex input by python3-cryptography (an independent implementation).
std::string python_aes_mmo(const std::string &input_hex)
{
    // The padding is 0x80, zeros up to 14 bytes modulo 16, then the bit length in 2 bytes. An
    // 18-byte code is padded to 30 bytes and ends with 144 = 0x0090, so two blocks are hashed.
    // Lengths from 2^16 bits do not fit this form. Four backslashes here become two for the shell
    // and one for Python, which then reads a byte escape.
    std::string cmd =
        "python3 -c \"import sys\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
        "m = bytes.fromhex(sys.argv[1]); n = len(m) * 8\n"
        "p = m + b'\\\\x80'\n"
        "while len(p) % 16 != 14: p += b'\\\\x00'\n"
        "p += n.to_bytes(2, 'big')\n"
        "h = bytes(16)\n"
        "for i in range(0, len(p), 16):\n"
        "    b = p[i:i+16]; e = Cipher(algorithms.AES(h), modes.ECB()).encryptor()\n"
        "    h = bytes(x ^ y for x, y in zip(e.update(b) + e.finalize(), b))\n"
        "print(h.hex())\" " + input_hex;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return "";
    char buf[128] = {0};
    // When Python fails before printing, there is nothing to read and the result is empty. That
    // equals no 32-digit key, so the comparison in the test fails instead of passing unnoticed.
    if (!fgets(buf, sizeof(buf), f))
        buf[0] = 0;
    pclose(f);
    std::string s(buf);
    // print() ends its line with a newline, which would make the string differ from to_hex's.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// A code of n bytes followed by its CRC, low byte first.
std::vector<uint8_t> with_crc(std::vector<uint8_t> code)
{
    // The CRC covers the code alone. In the public vector below it is 0xB5C3, so C3 is appended
    // before B5.
    uint16_t crc = ncs_crc16_x25(code.data(), code.size());
    code.push_back((uint8_t)crc);
    code.push_back((uint8_t)(crc >> 8));
    return code;
}

// Anchors the CRC to the published check value of CRC-16/X-25. The codes built by with_crc use the
// same function, so an error in it would not show in their own cases.
TEST(InstallCode, CrcCheckValue)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(ncs_crc16_x25(check, sizeof(check)), 0x906E);
}

// Lengths count the CRC: 8, 10, 14 and 18 bytes are taken, which are codes of 6, 8, 12 and 16
// bytes. Twelve bytes in all is therefore a length error, although a 12-byte code with its CRC is
// fine.
TEST(InstallCode, ToLinkKey)
{
    const std::string code16 = "83FED3407A939723A5C639B26916D505";
    struct {
        const char *what;
        std::vector<uint8_t> code;
        uint8_t status;
        const char *key; // expected key, or null: python's AES-MMO of the code
    } cases[] = {
        {"public vector", hex(code16 + "C3B5"), NCS_IC_OK, "660944cf1d9fffc9a4206b6b861c02bb"},
        {"public vector, CRC bytes swapped", hex(code16 + "B5C3"), NCS_IC_BAD_CRC, nullptr},
        {"6-byte code", with_crc(hex("0102030405AB")), NCS_IC_OK, nullptr},
        {"8-byte code", with_crc(hex("1122334455667788")), NCS_IC_OK, nullptr},
        {"12-byte code", with_crc(hex("00112233445566778899AABB")), NCS_IC_OK, nullptr},
        {"12 bytes in all", hex("00112233445566778899AABB"), NCS_IC_BAD_LENGTH, nullptr},
        {"empty", {}, NCS_IC_BAD_LENGTH, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t key[16] = {0};
        ASSERT_EQ(emAfInstallCodeToKey(c.code.data(), (uint8_t)c.code.size(), key), c.status);
        // A refused code has no key to compare, so its status is the whole check.
        if (c.status != NCS_IC_OK)
            continue;
        std::string got = to_hex(key, sizeof(key));
        // The hash runs over the code with its CRC, not the code alone. The fixed key of the
        // public vector is compared as well, so it does not rest on Python alone.
        EXPECT_EQ(got, python_aes_mmo(to_hex(c.code.data(), c.code.size())));
        if (c.key) {
            EXPECT_EQ(got, c.key);
        }
    }
}

TEST(InstallCode, LongInputUsesTheLongLengthForm)
{
    // 8,192 bytes = 2^16 bits: the bit length takes 4 bytes and two zero bytes close the block.
    std::vector<uint8_t> m(8192, 0xA5);
    uint8_t a[16], b[16];
    ASSERT_EQ(ncs_aes_mmo_hash(m.data(), m.size(), a), 0);
    // 8,191 bytes are 65,528 bits, the largest whole-byte length that still fits the 2-byte form.
    // The two calls thus lie on either side of the switch.
    m.resize(8191);
    ASSERT_EQ(ncs_aes_mmo_hash(m.data(), m.size(), b), 0);
    EXPECT_NE(to_hex(a, 16), to_hex(b, 16));
}

// ---- Against the simulated NCP ----

uint64_t s_now = 5000000;
// The event clock in milliseconds. Tests move s_now forward and never set it back, so a later test
// in the same process goes on from where the earlier one stopped.
uint64_t driven(void) { return s_now; }

// Runs the host against a fresh simulator process for each test. The trust centre's state lives
// outside the fixture and outlasts a test, so SetUp puts back what it relies on, and a test that
// changes the keep-on-timeout flag restores it itself. Timed work moves only when a test advances
// s_now and calls af_run_events.
class NwkSecurityOnSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.start());
        // Opening the line fills ops, which af_main_host_init needs next; the NCP can be started
        // only after both.
        ASSERT_EQ(ash_serial_fd_open(&line, sim.pty().c_str(), 115200, false, &ops), 0);
        ASSERT_EQ(af_main_host_init(&ops, nullptr), 0);
        ASSERT_EQ(af_ncp_start(nullptr), 0);
        // State 2 is on a network. In state 0 the openings are refused, as NotJoinedOpensNothing
        // shows.
        ASSERT_TRUE(sim.command("network 2"));
        af_event_reset();
        af_event_set_clock(driven);
        ASSERT_GE(ncs_init(), 0);
        // The safe-mode test leaves its key settings applied, so they are replaced here before the
        // next test.
        ncs_settings_apply(nullptr);
        ncs_set_safemode(false);
        // Tests expect exact counts of host log lines, so those of the start-up are dropped. The
        // simulator's log is kept and still holds its start-up lines.
        zbh::log_clear();
    }
    void TearDown() override
    {
        // GoogleTest calls this even when SetUp stopped at a failed ASSERT. The host is shut down
        // before the line it talks over is closed.
        af_event_reset();
        af_event_set_clock(nullptr);
        af_main_host_deinit();
        ash_serial_fd_close(&line);
    }
    // Permit-join durations the NCP was asked for, in order.
    std::vector<int> permit_joins()
    {
        // Reads the simulator's log from its start, so a second opening in a test sees the first
        // one's entries too. A close shows as 0.
        std::vector<int> v;
        for (const auto &l : sim.log()) {
            if (l.find("ezsp cmd permitJoining") == std::string::npos)
                continue;
            // The last word of the line is the duration in hex: "b4" gives 180.
            v.push_back((int)std::stoul(l.substr(l.rfind(' ') + 1), nullptr, 16));
        }
        return v;
    }
    NcpSimProcess sim;
    // Has a defined value from the start, since TearDown closes it even if SetUp never got to open
    // it.
    ash_serial_fd line{-1};
    ash_serial_ops ops{};
};

// One permit-join request carries at most 254 s, and a longer opening is sent in pieces: 255 as
// 254 + 1, and 600 as 254 + 254 + 92.
TEST_F(NwkSecurityOnSim, OpeningScheduleOnTheDrivenClock)
{
    const struct {
        uint16_t seconds;
        std::vector<int> joins;
    } cases[] = {
        {180, {180}},
        {255, {254, 1}},
        {600, {254, 254, 92}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        // The cases share one simulator log, so the entries of earlier openings are counted here
        // and cut off before the comparison.
        size_t before = permit_joins().size();
        ASSERT_EQ(nwkCreatorSecurityOpenNetwork(c.seconds), 0);
        // Asked before any event runs: the shared key is on the NCP by the time the opening call
        // returns.
        EXPECT_TRUE(sim.command("transient_key ffffffffffffffff 5a6967426565416c6c69616e63653039"));
        af_run_events();
        // The first piece is already out, so the loop covers the rest: no turn for 180 s, one for
        // 255 s, two for 600 s. One millisecond before the re-arm time nothing may run; at that
        // time exactly one event does.
        for (size_t k = 1; k < c.joins.size(); k++) {
            s_now += NCS_REARM_MS - 1;
            EXPECT_EQ(af_run_events(), 0);
            s_now += 1;
            EXPECT_EQ(af_run_events(), 1);
        }
        EXPECT_EQ(ncs_remaining_s(), 0);
        EXPECT_FALSE(emberEventControlGetActive(ncs_open_event()));
        // Ten more periods would bring out an event left armed after the last piece.
        s_now += 10 * NCS_REARM_MS;
        EXPECT_EQ(af_run_events(), 0);
        std::vector<int> got = permit_joins();
        got.erase(got.begin(), got.begin() + (long)before);
        EXPECT_EQ(got, c.joins);
    }
    // Lower bounds, because the three openings write their settings to the same log. Config 0x36
    // takes the seconds of the opening, here those of the last case.
    EXPECT_GE(sim.count("config 0x36 = 600"), 1);
    EXPECT_GE(sim.count("config 0x38 = 0"), 1);
    EXPECT_GE(sim.count("policy 0x09 = 0x01"), 1);
    EXPECT_GE(sim.count("policy 0x00 = 0x01"), 1);
}

// Closing must also drop the pieces not yet sent; otherwise the next re-arm would open the network
// again after the close.
TEST_F(NwkSecurityOnSim, CloseStopsTheRestOfAnOpening)
{
    ASSERT_EQ(nwkCreatorSecurityOpenNetwork(600), 0);
    af_run_events();
    // The first piece of 254 s is out, leaving 346 s to be sent.
    EXPECT_EQ(ncs_remaining_s(), 600 - 254);
    EXPECT_EQ(nwkCreatorSecurityClose(), 0);
    EXPECT_EQ(ncs_remaining_s(), 0);
    s_now += 3 * NCS_REARM_MS;
    EXPECT_EQ(af_run_events(), 0);
    EXPECT_EQ(permit_joins(), (std::vector<int>{254, 0}));
}

// The three ways of opening check the network state themselves: each returns 1 and logs the state
// once, hence the count of 3. The event pass shows that none left a request scheduled.
TEST_F(NwkSecurityOnSim, NotJoinedOpensNothing)
{
    ASSERT_TRUE(sim.command("network 0"));
    EXPECT_EQ(nwkCreatorSecurityOpenNetwork(180), 1);
    EXPECT_EQ(nwkCreatorSecurityOpenWithInstallCodes(180), 1);
    const uint8_t eui[8] = {1, 2, 3, 4, 5, 6, 7, 8}, key[16] = {0};
    EXPECT_EQ(nwkCreatorSecurityOpenForDevice(eui, key), 1);
    af_run_events();
    EXPECT_TRUE(permit_joins().empty());
    EXPECT_EQ(zbh::log_count("emberAfNetworkState() = 0."), 3);
}

// Joining is opened for the full 120 s, but without the shared key that an ordinary opening adds.
TEST_F(NwkSecurityOnSim, InstallCodeOpeningAddsNoSharedKey)
{
    ASSERT_EQ(nwkCreatorSecurityOpenWithInstallCodes(120), 0);
    af_run_events();
    EXPECT_EQ(permit_joins(), (std::vector<int>{120}));
    EXPECT_EQ(sim.count("transient key added"), 0);
}

// In safe mode a missing key refuses the opening; it does not fall back to the shared key. Once
// settings with a key are applied, the same call succeeds and the NCP holds bytes 0x40 to 0x4F.
TEST_F(NwkSecurityOnSim, SafeModeUsesItsKeyAndRefusesWithoutOne)
{
    ncs_set_safemode(true);
    EXPECT_EQ(nwkCreatorSecurityOpenNetwork(180), 1);
    EXPECT_EQ(zbh::log_count("safe-mode join key not set"), 1);
    EXPECT_EQ(sim.count("transient key added"), 0);
    ncs_settings s;
    ncs_settings_default(&s);
    for (int i = 0; i < 16; i++)
        s.safemode_key[i] = (uint8_t)(0x40 + i);
    s.safemode_key_set = true;
    ncs_settings_apply(&s);
    EXPECT_EQ(nwkCreatorSecurityOpenNetwork(180), 0);
    EXPECT_TRUE(sim.command("transient_key ffffffffffffffff 404142434445464748494a4b4c4d4e4f"));
    ncs_set_safemode(false);
}

// The host op of message 0x2009: record in, per-device key on the NCP, network open for 180 s.
TEST_F(NwkSecurityOnSim, InstallCodeRecordsOneAfterTheOther)
{
    kora_af_main_loop_pass(); // the NCP is ready after an ordinary pass
    const std::vector<uint8_t> vec = hex("83FED3407A939723A5C639B26916D505C3B5");
    const std::vector<uint8_t> second = with_crc(hex("1122334455667788"));
    PAL_ZG_INSTALL_CODE_S a{}, b{}, bad{}, short_code{};
    // 17 bytes are the 16 digits and the terminating zero.
    memcpy(a.eui64_str, "00124b00aabbcc01", 17);
    memcpy(a.code, vec.data(), 18);
    // The length includes the CRC: 16 + 2 here, and 8 + 2 for the second record.
    a.value2 = 18;
    memcpy(b.eui64_str, "00124b00aabbcc02", 17);
    memcpy(b.code, second.data(), second.size());
    b.value2 = 10;
    bad = a;
    // Flips one bit in the CRC's high byte, 0xB5 to 0xB4, so the length stays valid and the CRC
    // check alone fails.
    bad.code[17] ^= 1;
    short_code = a;
    // Same bytes, but 12 is not one of the accepted lengths.
    short_code.value2 = 12;

    EXPECT_EQ(z3_slabs_install_code_info(&bad), 0xBD);
    EXPECT_EQ(zbh::log_count("ERR: Calculated CRC does not match"), 1);
    EXPECT_EQ(z3_slabs_install_code_info(&short_code), 2);
    EXPECT_EQ(zbh::log_count("ERR: Install Code must be 8, 10, 14, or 18 bytes in length"), 1);
    // This text also matches "transient keys cleared", so a refused record neither adds a key nor
    // removes those already there.
    EXPECT_EQ(sim.count("transient key"), 0);

    ASSERT_EQ(z3_slabs_install_code_info(&a), 0);
    EXPECT_EQ(sim.count("transient keys cleared"), 1);
    EXPECT_TRUE(sim.command("transient_key 00124b00aabbcc01 660944cf1d9fffc9a4206b6b861c02bb"));
    EXPECT_EQ(sim.count("config 0x36 = 180"), 1);
    EXPECT_EQ(zbh::log_count("Success joining dev :00124b00aabbcc01 with key 180s."), 1);
    af_run_events();
    EXPECT_EQ(permit_joins(), (std::vector<int>{180}));

    ASSERT_EQ(z3_slabs_install_code_info(&b), 0);
    // Taking the second record clears the first device's key, so one per-device key is held at a
    // time.
    EXPECT_FALSE(sim.command("transient_key 00124b00aabbcc01 660944cf1d9fffc9a4206b6b861c02bb"));
    uint8_t key_b[16];
    ASSERT_EQ(emAfInstallCodeToKey(second.data(), (uint8_t)second.size(), key_b), 0);
    EXPECT_TRUE(sim.command("transient_key 00124b00aabbcc02 " + to_hex(key_b, 16)));

    // Neither a key nor an install code reaches a log line.
    std::string all = zbh::log_all();
    // Beginnings of the secrets in both letter cases, so a log line that prints just part of a key
    // or code is found too.
    for (const std::string &secret : {std::string("660944cf1d9fffc9"), std::string("66CDB8F7895D0333"),
                                      std::string("83fed3407a93"), std::string("83FED3407A93"),
                                      to_hex(key_b, 8)}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}

// With install-code mode on, the first opening adds no shared key. Closing switches the mode off,
// so the second opening adds it again without another call to set the mode.
TEST_F(NwkSecurityOnSim, ClosingThroughTheHostOpClearsInstallCodeMode)
{
    // The host operations are refused until the NCP is ready, which this pass brings about.
    kora_af_main_loop_pass();
    z3_slabs_set_install_code_only(1);
    ASSERT_EQ(z3_slabs_enable_permit_join(600), 0);
    EXPECT_EQ(sim.count("transient key added"), 0);
    af_run_events();
    ASSERT_EQ(z3_slabs_disable_permit_join(), 0);
    // The 600 s opening still had pieces to send; two periods without an event show that the close
    // dropped them.
    s_now += 2 * NCS_REARM_MS;
    EXPECT_EQ(af_run_events(), 0);
    ASSERT_EQ(z3_slabs_enable_permit_join(60), 0);
    EXPECT_EQ(sim.count("transient key added"), 1); // the shared key again
    af_run_events();
    EXPECT_EQ(permit_joins(), (std::vector<int>{254, 0, 60}));
}

// Status 0x33 removes the node whatever the keep flag says, 0x32 does so when the flag is off, and
// 0x34 does nothing. A node the NCP cannot resolve is logged as 0xFFFF with status 0x3 and gets no
// leave; an EUI of all 0xFF is ignored without a log line.
TEST_F(NwkSecurityOnSim, KeyVerificationOutcomes)
{
    ASSERT_TRUE(sim.command("node_eui 0x3A01 00124b00aabbcc01"));
    // The EUI given to the simulator above, low byte first: 00124b00aabbcc01 starts with 01 and
    // ends with 00.
    const uint8_t known[8] = {0x01, 0xCC, 0xBB, 0xAA, 0x00, 0x4B, 0x12, 0x00};
    const uint8_t unknown[8] = {0x09, 0xCC, 0xBB, 0xAA, 0x00, 0x4B, 0x12, 0x00};
    const uint8_t all_ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const char *leave = "dest 0x3a01 profile 0x0000 cluster 0x0034 ep 0/0 options 0x0140";
    const struct {
        const char *what;
        const uint8_t *eui;
        uint8_t status;
        bool keep_on_timeout;
        int leaves;        // Mgmt_Leave requests to 0x3A01
        const char *log;   // removal line, or null when none
    } cases[] = {
        {"verification failed", known, 0x33, true, 1, "Remove node 0x3A01 for failed key verification: 0x0"},
        {"timed out, kept", known, 0x32, true, 0, nullptr},
        {"timed out, keep off", known, 0x32, false, 1, "Remove node 0x3A01 for failed key verification: 0x0"},
        {"other status", known, 0x34, true, 0, nullptr},
        {"unknown node", unknown, 0x33, true, 0, "Remove node 0xFFFF for failed key verification: 0x3"},
        {"all 0xFF", all_ff, 0x33, true, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zbh::log_clear();
        ncs_set_keep_on_timeout(c.keep_on_timeout);
        // The simulator's log runs on through the cases, unlike the host's, so the leaves are
        // taken as a difference.
        int before = sim.count(leave);
        nwkCreatorSecurityKeyVerification(c.eui, c.status);
        EXPECT_EQ(sim.count(leave) - before, c.leaves);
        // Counts removal lines for whatever node, so one naming the wrong node fails even where
        // none is expected.
        EXPECT_EQ(zbh::log_count("for failed key verification"), c.log ? 1 : 0);
        if (c.log) {
            EXPECT_EQ(zbh::log_count(c.log), 1);
        }
    }
    // SetUp does not set this flag, so it must not stay off for later tests.
    ncs_set_keep_on_timeout(true);
}

// A device waiting under a long permit join whose key verification times out is not handed over:
// it is sent one leave (by the trust centre when it does not keep such devices, else by the long
// permit join), so that it may join again.
TEST_F(NwkSecurityOnSim, ALongPermitJoinDeviceWhoseKeyTimesOutIsSentALeave)
{
    ASSERT_TRUE(sim.command("node_eui 0x3A01 00124b00aabbcc01"));
    // The long permit join must be set up before a device can be announced to it.
    ASSERT_EQ(slabs_host_LPJ_init(), 0);
    const uint8_t eui[8] = {0x01, 0xCC, 0xBB, 0xAA, 0x00, 0x4B, 0x12, 0x00};
    const char *leave = "dest 0x3a01 profile 0x0000 cluster 0x0034 ep 0/0 options 0x0140";
    const struct {
        const char *what;
        uint8_t status;
        bool keep_on_timeout;
        int leaves;
        int lpj_lines; // the long permit join's own leave line
    } cases[] = {
        {"timed out, kept by the trust centre", 0x32, true, 1, 1},
        {"timed out, removed by the trust centre", 0x32, false, 1, 0},
        {"verification failed", 0x33, true, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zbh::log_clear();
        ncs_set_keep_on_timeout(c.keep_on_timeout);
        // Makes the device wait under the long permit join again; the case before ended with none
        // waiting.
        ASSERT_EQ(slabs_host_LPJ_announce_add(0x3A01, eui, 0xC8), 0);
        int before = sim.count(leave);
        // The callback's parameters are 8 bytes of EUI and then the status. Without the ninth byte
        // the handler drops the frame as short.
        std::vector<uint8_t> p(eui, eui + 8);
        p.push_back(c.status);
        ezsp_frame f{};
        f.id = 0x9B;
        memcpy(f.params, p.data(), p.size());
        f.len = (uint16_t)p.size();
        // The table ends at an entry with a null function. The search does not stop at a match, so
        // several handlers registered for one id would each run.
        for (const af_callback_entry *e = af_command_callbacks; e->fn; e++)
            if (e->id == f.id)
                e->fn(&f);
        // One leave in total, whichever side sends it; a second would mean that both acted. The
        // log line below tells which side it was.
        EXPECT_EQ(sim.count(leave) - before, c.leaves);
        EXPECT_EQ(zbh::log_count("long permit join key verification timed out, leave sent to 00124b00aabbcc01 0x3A01: 0x0"),
                  c.lpj_lines);
        EXPECT_EQ(slabs_host_LPJ_count(), 0);
        // The task is awaited in real time, not on the driven clock: up to 1000 waits of 2 ms,
        // about 2 s, so that it does not run on into the next case.
        for (int i = 0; i < 1000 && slabs_host_LPJ_task_running(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_FALSE(slabs_host_LPJ_task_running());
    }
    ncs_set_keep_on_timeout(true);
}

// The NCP's callbacks reach the trust centre's handling through the host's callback table.
TEST_F(NwkSecurityOnSim, CallbacksThroughTheCommandTable)
{
    ASSERT_TRUE(sim.command("node_eui 0x3A01 00124b00aabbcc01"));
    // Hands a frame to the handlers registered for its id, as the table lists them. The parameters
    // are copied without a length check, so they must fit in f.params.
    auto run = [](uint8_t id, std::vector<uint8_t> params) {
        ezsp_frame f{};
        f.id = id;
        memcpy(f.params, params.data(), params.size());
        f.len = (uint16_t)params.size();
        for (const af_callback_entry *e = af_command_callbacks; e->fn; e++)
            if (e->id == id)
                e->fn(&f);
    };
    run(0x9B, {0x01, 0xCC, 0xBB, 0xAA, 0x00, 0x4B, 0x12, 0x00, 0x33});
    EXPECT_EQ(sim.count("dest 0x3a01 profile 0x0000 cluster 0x0034 ep 0/0 options 0x0140"), 1);
    run(0x9B, {0x01, 0xCC, 0xBB, 0xAA, 0x00, 0x4B, 0x12, 0x00}); // short: ignored
    EXPECT_EQ(zbh::log_count("zigbeeKeyEstablishmentHandler: short frame"), 1);
    // The same status as in NetworkUpAsTrustCentre, with the same policy write as its result.
    run(0x19, {0x90});
    EXPECT_EQ(sim.count("policy 0x05 = 0x51"), 1);
}

// Status 0x91 writes no policy, while 0x90 does. Of the two writes of value 0x0a, forming makes
// the first and network-up the second.
TEST_F(NwkSecurityOnSim, NetworkUpAsTrustCentre)
{
    nwkCreatorSecurityNetworkUp(0x91);
    EXPECT_EQ(sim.count("policy 0x05"), 0);
    ASSERT_EQ(nwkCreatorSecurityStart(true), 0);
    nwkCreatorSecurityNetworkUp(0x90);
    EXPECT_EQ(sim.count("policy 0x05 = 0x51"), 1);
    EXPECT_EQ(sim.count("value 0x0a = 1001"), 2); // the bit was already set by forming
}

// False forms a distributed network and true a centralized one, each with its own security bits.
// Both run against one log, so the random-number count is their sum: 8 for the first, 8 + 8 for
// the second.
TEST_F(NwkSecurityOnSim, FormingSecurityState)
{
    EXPECT_EQ(nwkCreatorSecurityStart(false), 0);
    EXPECT_EQ(sim.count("setInitialSecurityState 0x1b06"), 1);
    EXPECT_EQ(sim.count("value 0x0a = 1000"), 1);
    EXPECT_EQ(nwkCreatorSecurityStart(true), 0);
    EXPECT_EQ(sim.count("setInitialSecurityState 0x1b84"), 1);
    EXPECT_EQ(sim.count("value 0x0a = 1001"), 1);
    // Distributed: the network key's 8 random numbers; centralized: 8 more for the link key.
    EXPECT_EQ(sim.count("getRandomNumber"), 24);
    // The random numbers are key material: not traced.
    EXPECT_EQ(zbh::log_count("5a 5a"), 0);
}

} // namespace
