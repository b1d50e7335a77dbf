// RF test mode against the simulated NCP: the burst of test frames as the radio sends them, the
// count of the pattern frames a peer sends back, the length limits; the counting rule and its
// 16-bit wrap on the receive handler itself.
#include "framework/af-main-host-ncp.h"
#include "framework/ezsp-host-io.h"
#include "framework/mfglib-cli.h"
#include "kora_gw_host.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs_radio.h"

#include "ncp_sim_process.h"
#include "zb_host_fixture.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

using namespace zbh;

namespace {

// Takes the RF test code through start, channel and power, sending, counting and end. RfTest
// brings the host up against a simulated NCP process on a pseudo-terminal, so its tests can check
// both the host's log and the simulator's. Echoed frames are counted while main-loop passes run,
// which is why count_after_passes drives the loop. RfTestCount has no NCP and feeds the receive
// handler directly; the count outlives a test, so it compares with the value it finds.
const uint8_t k_pattern[12] = {0x55, 0xAA, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39};

void no_sleep(uint32_t) {}

class RfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array.
        char t[] = "/tmp/zbrf.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        base = t;
        std::string tmp = base + "/tmp", bak = base + "/bak";
        mkdir(tmp.c_str(), 0700);
        mkdir(bak.c_str(), 0700);
        ZG_HOST_STORAGE_S st = {base.c_str(),  base.c_str(),     tmp.c_str(),          bak.c_str(),   "ota-files",
                                "NcpUpgrade.ota", "ZigbeeDevUpgrade.ota", "zb_ncp_ota1", "zb_ncp_ota2", "zb_ncp_ota3"};
        ASSERT_EQ(kora_z3_host_storage_set(&st), 0);
        ASSERT_TRUE(sim.start());
        mkdir(root.at("/dev").c_str(), 0755);
        // The simulator's terminal has a name only once it has started, and the link must exist
        // before the start-up below opens /dev/ttyS1.
        ASSERT_EQ(symlink(sim.pty().c_str(), root.at("/dev/ttyS1").c_str()), 0);
        af_ncp_ops ops = {nullptr, no_sleep, nullptr};
        af_ncp_set_ops(&ops);
        char a0[] = "Silicon_host", a1[] = "-p", a2[] = "/dev/ttyS1";
        char *argv[] = {a0, a1, a2};
        ASSERT_EQ(kora_af_main_init(3, argv), 0);
        log_clear();
    }
    void TearDown() override
    {
        af_main_host_deinit();
        ezspSerialClose();
        af_ncp_set_ops(nullptr);
        std::string cmd = "rm -rf '" + base + "'";
        // A failed removal is ignored and does not fail the test.
        if (system(cmd.c_str()) != 0) {
        }
    }
    // Main-loop passes until the count reaches want (at most about 2 s).
    uint16_t count_after_passes(uint16_t want)
    {
        uint16_t c = 0;
        // The comma expression reads the count anew before each comparison. After 200 passes of 10
        // ms the loop gives up and the caller sees the smaller count.
        for (int i = 0; i < 200 && (mfglibRfTestGetCount(&c), c) != want; i++) {
            kora_af_main_loop_pass();
            usleep(10000);
        }
        return c;
    }
    fx::TempRoot root{false};
    NcpSimProcess sim;
    std::string base;
};

TEST_F(RfTest, PatternFramesSentAndCountedFromAPeer)
{
    ASSERT_TRUE(sim.command("mfglib_echo on"));
    EXPECT_EQ(mfglibRfTestStart(1), 0);
    EXPECT_TRUE(mfglib_test_mode());
    EXPECT_EQ(mfglibRfTestSetChannel(11), 0);
    EXPECT_EQ(mfglibRfTestSetPower(3, 0), 0);
    EXPECT_EQ(mfglibRfTestSendMessage(12, k_pattern, 3), 0);
    EXPECT_EQ(sim.count("mfglib start rx callback 1"), 1);
    EXPECT_EQ(sim.count("mfglib channel 11"), 1);
    EXPECT_EQ(sim.count("mfglib power 3 mode 0"), 1);
    // 12 data bytes and 2 bytes of FCS make the length 14; the FCS is not among the data bytes
    // logged.
    EXPECT_EQ(sim.count("mfglib packet length 14 55aa30313233343536373839"), 3) << "length byte = data + FCS";
    EXPECT_EQ(count_after_passes(3), 3);
    EXPECT_EQ(mfglibRfTestEnd(), 0);
    EXPECT_FALSE(mfglib_test_mode());
    EXPECT_EQ(log_count("rx 3 packets while in mfg mode"), 1);
    uint16_t c = 0;
    EXPECT_EQ(mfglibRfTestGetCount(&c), 3) << "the end does not reset the count";
    // Another frame of length 14 from the peer is not the pattern: not counted.
    ASSERT_TRUE(sim.command("mfglib_echo off"));
    EXPECT_EQ(mfglibRfTestStart(0), 0);
    EXPECT_EQ(mfglibRfTestGetCount(&c), 0) << "a successful start resets the count";
}

// The host's RF test operations: the NCP's current settings read, the test started on the record's
// channel and power, the result ending it; the stop record (type 0xFF) ends a running test.
TEST_F(RfTest, HostOperationsStartSendAndEndTheTest)
{
    ASSERT_TRUE(sim.command("mfglib_echo on"));
    z3_rf_test_info rf;
    memset(&rf, 0, sizeof(rf));
    rf.type = 1;
    rf.channel = 15;
    rf.numPackets = 2;
    rf.length = 12;
    rf.power = -3;
    memcpy(rf.data, k_pattern, sizeof(k_pattern));
    z3_slabs_start_rf_test(&rf);
    EXPECT_EQ(log_count("current.channel = 11."), 1);
    EXPECT_EQ(log_count("rfInfo.power = -3."), 1);
    EXPECT_TRUE(mfglib_test_mode());
    EXPECT_EQ(sim.count("mfglib start rx callback 1"), 1);
    EXPECT_EQ(sim.count("mfglib channel 15"), 1);
    EXPECT_EQ(sim.count("mfglib power -3 mode 0"), 1);
    EXPECT_EQ(z3_slabs_send_rf_test_pack(rf.data, rf.length, 2), 0);
    EXPECT_EQ(count_after_passes(2), 2);
    EXPECT_EQ(z3_slabs_get_rf_test_result(), 2);
    EXPECT_FALSE(mfglib_test_mode()) << "the result ends the test";

    // The first run left the NCP on channel 15, so the settings read before this start show 15
    // where the first start showed 11.
    z3_slabs_start_rf_test(&rf);
    EXPECT_EQ(log_count("current.channel = 15."), 1) << "the NCP's test channel read back";
    rf.type = 0xFF;
    z3_slabs_start_rf_test(&rf);
    EXPECT_FALSE(mfglib_test_mode());
    // One end comes from fetching the result, the other from the stop record.
    EXPECT_EQ(sim.count("mfglib end"), 2);
    EXPECT_EQ(sim.count("mfglib start rx callback"), 2) << "a stop starts nothing";
}

TEST_F(RfTest, LengthsAndCountsOutsideTheLimitsAreRefusedWithoutTheRadio)
{
    ASSERT_EQ(mfglibRfTestStart(0), 0);
    // One byte more than the longest allowed message, so the length 17 case still points at real
    // data.
    uint8_t data[17];
    memset(data, 0x41, sizeof(data));
    struct {
        uint8_t len;
        uint16_t count;
        int rc;
        const char *log;
    } cases[] = {
        {2, 1, -1, "Error: Minimum length is 3 bytes."},
        {17, 1, -1, "Error: Maximum length is 16 bytes."},
        {5, 0, -1, "Error: Number of packets cannot be 0."},
        {3, 1, 0, "Mfglib send message, status 0x0"},
        {16, 1, 0, "Mfglib send message, status 0x0"},
    };
    for (const auto &c : cases) {
        log_clear();
        EXPECT_EQ(mfglibRfTestSendMessage(c.len, data, c.count), c.rc) << (int)c.len;
        EXPECT_EQ(log_count(c.log), 1) << c.log;
    }
    // The simulator's log is not emptied by log_clear, so this covers the whole table: only the
    // two accepted messages reached the NCP, with lengths 3 + 2 = 5 and 16 + 2 = 18.
    EXPECT_EQ(sim.count("mfglib packet length"), 2);
    EXPECT_EQ(sim.count("mfglib packet length 5 414141"), 1);
    EXPECT_EQ(sim.count("mfglib packet length 18 "), 1);
}

TEST(RfTestCount, OnlyThePatternWithItsChecksumCountsAndTheCountWraps)
{
    // A start resets the count; without an NCP the start fails and the count stays.
    uint16_t c = 0;
    mfglibRfTestGetCount(&c);
    uint16_t before = c;
    EXPECT_NE(mfglibRfTestStart(1), 0);
    // 12 pattern bytes, two bytes in the checksum's place and one spare byte for the call with
    // length 15.
    uint8_t f[15];
    memcpy(f, k_pattern, 12);
    f[12] = 0x12, f[13] = 0x34, f[14] = 0;
    // One pattern byte is changed per round, on a fresh copy, so a handler that skipped any of the
    // 12 positions would count a frame.
    for (int i = 0; i < 12; i++) {
        uint8_t g[14];
        memcpy(g, f, 14);
        g[i] ^= 0x01;
        mfglibRfTestRxHandler(0xFF, -40, 14, g);
    }
    mfglibRfTestRxHandler(0xFF, -40, 13, f);
    mfglibRfTestRxHandler(0xFF, -40, 15, f);
    mfglibRfTestGetCount(&c);
    EXPECT_EQ(c, before) << "changed bytes and other lengths do not count";
    // 65,536 counted frames end on the same value as none counted, so the single frame after the
    // loop is needed to show that these frames do count.
    for (uint32_t i = 0; i < 65536; i++)
        mfglibRfTestRxHandler(0xFF, -40, 14, f);
    mfglibRfTestGetCount(&c);
    EXPECT_EQ(c, before) << "65,536 frames wrap the 16-bit count";
    mfglibRfTestRxHandler(0xFF, -40, 14, f);
    mfglibRfTestGetCount(&c);
    // The sum is an int; without the cast a count of 65,535 would be compared with 65,536 instead
    // of 0.
    EXPECT_EQ(c, (uint16_t)(before + 1));
}

} // namespace
