// Temperature, humidity and air sensors (type 1) and the sensing reports of type 10: DP commands to
// the exact frames the host receives, report frames to the exact DPs.
#include "codec_link.h"

using namespace cdc;

namespace {

// The last byte of each standard type 1 id is its sub-type in hex, so 0220 is sub-type 32.
// Commands, reports and the scene list all look a device up by this id.
const char *kStd0 = "00124b0000010200";
const char *kStd3 = "00124b0000010203"; // HM_AIR
const char *kStd4 = "00124b0000010204";
const char *kStd32 = "00124b0000010220";
const char *kPlain = "00124b0000010100";
const char *kSense = "00124b00000a0100";    // type 10
const char *kSenseStd = "00124b00000a0200"; // type 10, standard

// The devices are added once for the suite, so a change a test makes to one of them outlives that
// test. Type 1 appears with and without STD because the same attribute lands on different DPs:
// temperature is DP 1 or 8 on the standard devices and DP 103 on the plain one.
class Sensor : public CodecLink {
protected:
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kStd0, uddd_of(1, 0, STD));
        add_dev(kStd3, uddd_of(1, 3, STD));
        add_dev(kStd4, uddd_of(1, 4, STD));
        add_dev(kStd32, uddd_of(1, 32, STD));
        add_dev(kPlain, uddd_of(1, 0));
        add_dev(kSense, uddd_of(10, 0));
        add_dev(kSenseStd, uddd_of(10, 0, STD));
    }
};

// A written record is the attribute id with its low byte first, the ZCL type, then the value. DP
// 10 = -3 gives 0A D0 (0xD00A), 29 (int16), FD FF; DP 23 = 12 is scaled to 120 and ends in 78 00.
TEST_F(Sensor, CommandsToFrames)
{
    struct Case {
        const char *name;
        const char *dev;
        std::vector<obj_dp_data> dps;
        // The sub-types differ on an unknown DP: sub-type 0 skips it and still returns 0, while
        // HM_AIR stops with -1 although its earlier frames have already gone out.
        int result;
        // Cluster, command type (1 global, 2 cluster-specific) and command, then source and
        // destination endpoint, then the payload bytes.
        std::vector<std::string> frames;
    } cases[] = {
        {"DPs 10 and 23: one record each, 23 times 10", kStd0, {dp(10, 1, -3), dp(23, 1, 12)}, 0,
         {"E002/1/02 ep 1>1 : 0A D0 29 FD FF", "E002/1/02 ep 1>1 : 14 D0 29 78 00"}},
        {"DP 22 = -5 as 32-bit signed -50", kStd0, {dp(22, 1, -5)}, 0, {"E002/1/02 ep 1>1 : 13 D0 2B CE FF FF FF"}},
        {"DP 6 uint8, DP 7 uint16, DP 9 enum8", kStd0, {dp(6, 1, 5), dp(7, 1, 0x0102), dp(9, 3, 1)}, 0,
         {"E002/1/02 ep 1>1 : 08 D0 20 05", "E002/1/02 ep 1>1 : 16 D0 21 02 01", "E002/1/02 ep 1>1 : 0B E0 30 01"}},
        {"DP 20 uint16 times 10", kStd0, {dp(20, 1, 30)}, 0, {"E002/1/02 ep 1>1 : 12 D0 21 2C 01"}},
        {"DP 104 = 7 identifies for 0xFFFF", kStd0, {dp(104, 1, 7)}, 0, {"0003/2/00 ep 1>1 : FF FF"}},
        {"DP 104 = 0 stops identifying", kStd0, {dp(104, 1, 0)}, 0, {"0003/2/00 ep 1>1 : 00 00"}},
        {"unknown DP is skipped, the command ends with 0", kStd0, {dp(99, 1, 1), dp(17, 1, 2)}, 0,
         {"E002/1/02 ep 1>1 : 09 D0 20 02"}},
        {"HM_AIR DP 104 true writes 0xF00A = 0x8000", kStd3, {dp(104, 0, 1)}, 0,
         {"FC81/1/02 ep 1>1 : 0A F0 21 00 80"}},
        {"HM_AIR DP 102 and 103", kStd3, {dp(102, 3, 2), dp(103, 3, 1)}, 0,
         {"FC81/2/01 ep 1>1 : 02", "FC81/2/00 ep 1>1 : 01"}},
        {"HM_AIR unknown DP stops with -1 after the earlier frames", kStd3, {dp(102, 3, 2), dp(6, 1, 1)}, -1,
         {"FC81/2/01 ep 1>1 : 02"}},
    };
    for (const auto &c : cases) {
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
    // A scene command records endpoint 1 first.
    Cmd cmd;
    EXPECT_EQ(0, down(kStd0, cmd.obj(kStd0, {dp(6, 1, 1)}, DTT_SCT_SCENE), 1));
    // Drops the frame of the scene command, which is not compared here.
    frames();
    uint8_t eps[8];
    // The call returns the number of endpoints and fills eps before tohex reads it, so "01" means
    // exactly one endpoint, number 1.
    EXPECT_EQ("01", tohex(eps, kora_z3_sce_list_get(kStd0, eps)));
}

// Scaling truncates toward zero: 2345 becomes 234 and -55 becomes -5. Illuminance is logarithmic,
// 10 to the power (n - 1) / 10000, so 10001 is 10 lux and 1 is 1 lux; 0 stays 0, and 0xFFFF, the
// ZCL invalid value, gives no DP.
TEST_F(Sensor, ReportsToDps)
{
    struct Case {
        const char *name;
        const char *dev;
        uint16_t cluster;
        uint8_t cmd_type, cmd;
        uint8_t ep;
        const char *payload;
        // One string per report, its DPs joined by commas, with v for value, b for bool and e for
        // enum. The order is the decoder's: the 0xE002 frame carries 0xD013 (DP 22) before 0xD012
        // (DP 20), yet DP 20 is listed first.
        std::vector<std::string> reports;
    } cases[] = {
        {"temperature 2345, sub-type 0: DP 1 = 234", kStd0, 0x0402, 1, 0x0A, 1, "0000 29 2909", {"1 v234"}},
        {"temperature 2345, sub-type 4: DP 8 = 234", kStd4, 0x0402, 1, 0x0A, 1, "0000 29 2909", {"8 v234"}},
        {"temperature 2345, sub-type 3: DP 8 = 2345", kStd3, 0x0402, 1, 0x0A, 1, "0000 29 2909", {"8 v2345"}},
        {"temperature -55, sub-type 0: DP 1 = -5", kStd0, 0x0402, 1, 0x0A, 1, "0000 29 c9ff", {"1 v-5"}},
        {"humidity 6543, sub-type 3: DP 9 = 65", kStd3, 0x0405, 1, 0x0A, 1, "0000 21 8f19", {"9 v65"}},
        {"humidity 6543, sub-type 4: DP 9 = 65", kStd4, 0x0405, 1, 0x0A, 1, "0000 21 8f19", {"9 v65"}},
        {"humidity 6543, sub-type 32: DP 2 = 6543", kStd32, 0x0405, 1, 0x0A, 1, "0000 21 8f19", {"2 v6543"}},
        {"humidity 6543, sub-type 0: DP 2 = 654", kStd0, 0x0405, 1, 0x0A, 1, "0000 21 8f19", {"2 v654"}},
        {"illuminance 10001 is 10 lux", kStd0, 0x0400, 1, 0x0A, 1, "0000 21 1127", {"16 v10"}},
        {"illuminance 1 is 1 lux", kStd0, 0x0400, 1, 0x0A, 1, "0000 21 0100", {"16 v1"}},
        {"illuminance 0 is 0 lux", kStd0, 0x0400, 1, 0x0A, 1, "0000 21 0000", {"16 v0"}},
        {"illuminance 0xFFFF reports nothing", kStd0, 0x0400, 1, 0x0A, 1, "0000 21 ffff", {}},
        {"power source 0x83 is false", kStd0, 0x0000, 1, 0x0A, 1, "0700 30 83", {"8 b0"}},
        {"power source 0x03 is true", kStd0, 0x0000, 1, 0x0A, 1, "0700 30 03", {"8 b1"}},
        {"PM2.5 value and alarm 1 (enum 0)", kStd0, 0x042A, 1, 0x0A, 1, "0000 21 2300 00e0 30 01", {"33 v35, 32 e0"}},
        {"HM_AIR 0xF00A = 0x8000 is DP 104 true", kStd3, 0xFC81, 1, 0x0A, 1, "0af0 21 0080", {"104 b1"}},
        {"0xE002 thresholds", kStd0, 0xE002, 1, 0x0A, 1, "0ad0 29 fdff 13d0 2b ceffffff 12d0 21 2c01",
         {"10 v-3, 20 v30, 22 v-5"}},
        {"temperature alarm flag 0 is true", kStd0, 0x0402, 1, 0x0A, 1, "0010 21 0000", {"9 b1"}},
        {"unknown cluster", kStd0, 0x0300, 1, 0x0A, 1, "0000 20 01", {}},
        {"plain sensor: temperature is DP 103 unchanged", kPlain, 0x0402, 1, 0x0A, 1, "0000 29 2909", {"103 v2345"}},
        {"plain sensor: humidity is DP 101", kPlain, 0x0405, 1, 0x0A, 1, "0000 21 8f19", {"101 v6543"}},
        {"button 0xFD of endpoint 2 is DP 32", kStd0, 0x0006, 2, 0xFD, 2, "01", {"32 e1"}},
        {"type 10: occupancy 1 is DP 101", kSense, 0x0406, 1, 0x0A, 1, "0000 18 01", {"101 e1"}},
        {"type 10: illuminance 12000 is DP 7 unconverted", kSense, 0x0400, 1, 0x0A, 1, "0000 21 e02e", {"7 v12000"}},
        {"type 10 standard: no DPs", kSenseStd, 0x0406, 1, 0x0A, 1, "0000 18 01", {}},
    };
    for (const auto &c : cases) {
        up(c.dev, c.cluster, c.cmd_type, c.cmd, c.ep, c.payload);
        EXPECT_EQ(c.reports, take_reports()) << c.name;
    }
}

TEST_F(Sensor, OlderProductReportsHundredths)
{
    subdev_dev_if *d = kora_iot_get_dev_if(kPlain);
    // Must be an ASSERT, since the next line writes through the pointer.
    ASSERT_NE(nullptr, d);
    // Only a device whose pk equals the name set below is scaled by 100, so 2345 gives 23 where
    // ReportsToDps expects 2345 from the same device.
    snprintf(d->pk, sizeof d->pk, "%s", "oldpk0123456789a");
    kora_z3_temp_sensor_old_pk_set("oldpk0123456789a");
    up(kPlain, 0x0402, 1, 0x0A, 1, "0000 29 2909");
    // The setting is global and would otherwise reach later tests. Clearing it before the reports
    // are read is fine because the value was converted during up.
    kora_z3_temp_sensor_old_pk_set(nullptr);
    EXPECT_EQ(std::vector<std::string>{"103 v23"}, take_reports());
}

} // namespace
