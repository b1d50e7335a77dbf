// IAS zone sensors: DP commands to the exact frames the host receives, zone statuses and attribute
// reports to the exact DPs.
#include "codec_link.h"

#include "subdev_grp_scene.h"

using namespace cdc;

namespace {

// Except for the legacy pair, these ids end in the sub-type in hexadecimal: ...0015 is sub-type
// 21. The legacy pair repeats sub-types 1 and 3 without the STD flag, which moves their alarms to
// DPs from 101 up.
const char *kS0 = "00124b0000000000", *kS1 = "00124b0000000001", *kS2 = "00124b0000000002";
const char *kS3 = "00124b0000000003", *kS5 = "00124b0000000005", *kS6 = "00124b0000000006";
const char *kS8 = "00124b0000000008", *kS9 = "00124b0000000009", *kS10 = "00124b000000000a";
const char *kS11 = "00124b000000000b", *kS21 = "00124b0000000015", *kBosch = "00124b0000000011";
const char *kLegacy1 = "00124b0000010001", *kLegacy3 = "00124b0000010003";

class Ias : public CodecLink {
protected:
    // Hides the base class's static setup, hence the explicit call before the devices are added.
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        const struct {
            const char *id;
            uint8_t sub;
        } devs[] = {{kS0, 0}, {kS1, 1}, {kS2, 2}, {kS3, 3}, {kS5, 5}, {kS6, 6}, {kS8, 8}, {kS9, 9}, {kS10, 10},
                    {kS11, 11}, {kS21, 21}, {kBosch, 0x11}};
        for (const auto &d : devs)
            add_dev(d.id, uddd_of(0, d.sub, STD));
        add_dev(kLegacy1, uddd_of(0, 1));
        add_dev(kLegacy3, uddd_of(0, 3));
    }
};

// The sub-type, and at times the DP type, selects the frame. DP 16 true squawks on sub-types 2 and
// 10 but writes a private attribute on sub-type 1. Byte order varies as well: DP 26 = 0x0102 goes
// out as 01 02, while DP 4 = 0x0203, an attribute value, goes out as 03 02.
TEST_F(Ias, CommandsToFrames)
{
    struct Case {
        const char *name;
        const char *dev;
        // In hexadecimal text each pair of digits is a byte, in either case, and an odd last digit
        // becomes the high half of a byte: "0a0B1" gives 0A 0B 10.
        std::vector<obj_dp_data> dps;
        // Two kinds of unsupported DP are told apart. DP 40 is refused with -1, while a DP that
        // merely has no row for this sub-type or DP type (DP 13 on sub-type 2, DP 6 as an enum on
        // sub-type 3) gives 0 and no frame.
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"DP 6 value, sub-type 3: zone sensitivity uint8", kS3, {dp(6, 1, 2)}, 0, {"0500/1/02 ep 1>1 : 13 00 20 02"}},
        {"DP 6 enum, sub-type 3: no frame", kS3, {dp(6, 3, 2)}, 0, {}},
        {"DP 6 enum, sub-type 0: written", kS0, {dp(6, 3, 2)}, 0, {"0500/1/02 ep 1>1 : 13 00 20 02"}},
        {"DP 10 enum, sub-type 0: 0xF001 uint8", kS0, {dp(10, 3, 1)}, 0, {"0500/1/02 ep 1>1 : 01 F0 20 01"}},
        {"DP 11 value, sub-type 0: 0xF002 uint16", kS0, {dp(11, 1, 300)}, 0, {"0500/1/02 ep 1>1 : 02 F0 21 2C 01"}},
        {"DP 16 true, sub-type 10: squawk", kS10, {dp(16, 0, 1)}, 0, {"0502/2/01 ep 1>1 : 00"}},
        {"DP 16 false, sub-type 10: 0xE005 = 0", kS10, {dp(16, 0, 0)}, 0, {"E002/1/02 ep 1>1 : 05 E0 20 00"}},
        {"DP 16 true, sub-type 1: 0xD005 boolean, no squawk", kS1, {dp(16, 0, 1)}, 0,
         {"E002/1/02 ep 1>1 : 05 D0 10 01"}},
        {"DP 16 true, sub-type 2: squawk", kS2, {dp(16, 0, 1)}, 0, {"0502/2/01 ep 1>1 : 00"}},
        {"DP 16 false, sub-type 2: no frame", kS2, {dp(16, 0, 0)}, 0, {}},
        {"DP 104 = 0 identifies for 3 s", kS2, {dp(104, 1, 0)}, 0, {"0003/2/00 ep 1>1 : 03 00"}},
        {"DP 104 = 20", kS0, {dp(104, 1, 20)}, 0, {"0003/2/00 ep 1>1 : 14 00"}},
        {"DP 26, sub-type 9: big-endian u16 command", kS9, {dp(26, 1, 0x0102)}, 0, {"E002/2/00 ep 1>1 : 01 02"}},
        {"DP 22, sub-type 8: low byte command", kS8, {dp(22, 3, 0x0105)}, 0, {"E002/2/00 ep 1>1 : 05"}},
        {"DP 21, sub-type 8: 0xA002 uint16", kS8, {dp(21, 1, 600)}, 0, {"E002/1/02 ep 1>1 : 02 A0 21 58 02"}},
        {"DP 10, sub-type 11: On With Timed Off", kS11, {dp(10, 1, 300)}, 0, {"0006/2/42 ep 1>1 : 00 2C 01 2C 01"}},
        {"DP 7, sub-type 11: On for 1", kS11, {dp(7, 0, 1)}, 0, {"0006/2/01 ep 1>1 : "}},
        {"DP 11, sub-type 11: hex text bytes", kS11, {dps(11, "0a0B1")}, 0, {"E000/2/F8 ep 1>1 : 0A 0B 10"}},
        {"DP 4, sub-type 10: 0xE00B uint16", kS10, {dp(4, 1, 0x0203)}, 0, {"E002/1/02 ep 1>1 : 0B E0 21 03 02"}},
        {"DP 7, sub-type 21 without a stored group", kS21, {dp(7, 0, 1)}, -1, {}},
        {"DP 9, sub-type 21: 0xE201 boolean", kS21, {dp(9, 0, 1)}, 0, {"E002/1/02 ep 1>1 : 01 E2 10 01"}},
        {"DP 40 is refused", kS0, {dp(40, 1, 1)}, -1, {}},
        {"DP 13 without a row for sub-type 2: no frame", kS2, {dp(13, 1, 1)}, 0, {}},
    };
    for (const auto &c : cases) {
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
}

// Bit 0 is alarm 1, bit 1 alarm 2, bit 2 tamper and bit 6 trouble, so 0x0005 is alarm 1 with
// tamper. On sub-type 6 a set alarm is refined by the high bits, where bit 11 goes before bit 12
// and bit 12 before bit 10; with the alarm clear they are ignored, as 0x1C04 shows.
TEST_F(Ias, ZoneStatusToDps)
{
    struct Case {
        const char *name;
        const char *dev;
        uint16_t status;
        // How DPs are grouped into reports is checked too. Sub-type 0 sends alarm and tamper as
        // two reports, sub-type 1 sends both in one. The sense also differs: on sub-type 0 a set
        // alarm is DP 1 = 0.
        std::vector<std::string> reports;
    } cases[] = {
        {"sub-type 0: alarm 1 set is DP 1 = 0, tamper one report each", kS0, 0x0005, {"1 e0", "5 b1"}},
        {"sub-type 0: clear", kS0, 0x0000, {"1 e1", "5 b0"}},
        {"sub-type 2: tamper and trouble", kS2, 0x0044, {"1 e1", "4 b1", "11 m1"}},
        {"sub-type 3: alarm 2", kS3, 0x0002, {"1 e1", "6 e1", "5 b0"}},
        {"sub-type 1", kS1, 0x0005, {"1 b1, 4 b1"}},
        {"sub-type 5: remote alarm", kS5, 0x0001, {"23 b1, 24 b0"}},
        {"sub-type 8: alarm 2", kS8, 0x0002, {"23 b1"}},
        {"sub-type 9: tamper only", kS9, 0x0005, {"4 b1"}},
        {"sub-type 10", kS10, 0x0001, {"1 e1, 25 b0"}},
        {"sub-type 6: bit 11 wins", kS6, 0x1C01, {"1 e2, 5 b0"}},
        {"sub-type 6: bit 12", kS6, 0x1401, {"1 e3, 5 b0"}},
        {"sub-type 6: bit 10", kS6, 0x0401, {"1 e1, 5 b0"}},
        {"sub-type 6: trouble", kS6, 0x0041, {"1 e4, 5 b0"}},
        {"sub-type 6: alarm clear", kS6, 0x1C04, {"1 e0, 5 b1"}},
        {"legacy sub-type 1", kLegacy1, 0x0006, {"101 b1, 104 b1"}},
        {"legacy sub-type 3", kLegacy3, 0x0005, {"101 b1, 102 b1"}},
        {"Bosch 0x11", kBosch, 0x0005, {"1 b1, 4 b1"}},
    };
    for (const auto &c : cases) {
        // As a zone status change notification and as attribute 0x0002.
        char hex[8];
        // Low byte first, as on the air: 0x1C01 is written as 011c. The buffer holds these four
        // digits and the terminating zero.
        snprintf(hex, sizeof hex, "%02x%02x", c.status & 0xFF, c.status >> 8);
        // The notification carries an extended status byte after the 16-bit status.
        up(c.dev, 0x0500, 2, 0x00, 1, std::string(hex) + " 00");
        EXPECT_EQ(c.reports, take_reports()) << c.name << " (notification)";
        // Here the same status follows its attribute id and type 0x19 (16-bit bitmap), and the
        // reports must equal those of the notification.
        up(c.dev, 0x0500, 1, 0x0A, 1, std::string("0200 19 ") + hex);
        EXPECT_EQ(c.reports, take_reports()) << c.name << " (attribute)";
    }
    // The extended status is 06 here, where the loop above sends 00.
    up(kS11, 0x0500, 2, 0x00, 1, "0600 06");
    EXPECT_EQ(std::vector<std::string>{"1 e0, 12 b1"}, take_reports()) << "extended status of sub-type 11";
    // Half a status must not be completed from whatever follows the frame, so nothing is reported.
    up(kS0, 0x0500, 2, 0x00, 1, "05");
    EXPECT_TRUE(take_reports().empty()) << "a one-byte notification is too short";
}

// Conversions drop the fraction towards zero: 2345 hundredths gives 234 tenths, -55 gives -5, and
// 0.0625 x 1000 = 62.5 gives 62. Illuminance is logarithmic: 10001 is 10^((10001 - 1) / 10000) =
// 10 lux, and 0xFFFF, the invalid value, gives no report.
TEST_F(Ias, AttributeReportsToDps)
{
    struct Case {
        const char *name;
        const char *dev;
        uint16_t cluster;
        // The float values of sub-type 9 are sent most significant byte first (41 4C 00 00 is
        // 12.75), unlike the integers around them.
        const char *payload;
        // For the private cluster of sub-type 9 one attribute is reported per frame, and payload
        // order does not decide which: 0xB001 = 5 comes first, yet the report carries the 1 of
        // 0xB002.
        std::vector<std::string> reports;
    } cases[] = {
        {"sub-type 0 temperature in tenths", kS0, 0x0402, "0000 29 2909", {"7 v234"}},
        {"sub-type 9 temperature", kS9, 0x0402, "0000 29 c9ff", {"18 v-5"}},
        {"sub-type 10 humidity in percent", kS10, 0x0405, "0000 21 8f19", {"23 v65"}},
        {"sub-type 0 illuminance", kS0, 0x0400, "0000 21 1127", {"6 v10"}},
        {"sub-type 21 illuminance", kS21, 0x0400, "0000 21 0100", {"21 v1"}},
        {"illuminance 0xFFFF", kS0, 0x0400, "0000 21 ffff", {}},
        {"sub-type 9 PM2.5 big-endian float 12.75", kS9, 0x042A, "0000 39 414c0000", {"20 v12"}},
        {"sub-type 9 formaldehyde float 0.0625 x 1000", kS9, 0x042B, "0000 39 3d800000", {"22 v62"}},
        {"sub-type 9 CO2", kS9, 0x040D, "0000 21 9001", {"2 v400"}},
        {"sub-type 9 private: only the first present", kS9, 0xE002, "01b0 21 0500 02b0 30 01", {"1 e1"}},
        {"sub-type 1 private", kS1, 0xE002, "00d0 30 02 02d0 10 01", {"9 e2, 13 b1"}},
        {"sub-type 11 list", kS11, 0xE002, "01a0 10 01 01d0 21 2c01", {"2 b1, 5 v300"}},
        {"sub-type 10 list", kS10, 0xE002, "0be0 21 0300 0ce0 10 01", {"4 v3, 27 b1"}},
        {"sub-type 11 hex text of 0xE000 0xD002", kS11, 0xE000, "02d0 41 02 abcd", {"11 s'ABCD'"}},
        {"sub-type 11 on/off list", kS11, 0x0006, "0000 10 01 0240 21 0a00", {"7 b1, 10 v10"}},
        {"sub-type 6 sensitivity", kS6, 0x0500, "1300 20 04", {"6 v4"}},
        {"sub-type 3 private cluster", kS3, 0xE002, "00d0 30 02", {}},
        {"unknown cluster", kS0, 0x0300, "0000 20 01", {}},
    };
    for (const auto &c : cases) {
        up(c.dev, c.cluster, 1, 0x0A, 1, c.payload);
        EXPECT_EQ(c.reports, take_reports()) << c.name;
    }
    // This DP arrives as a command of the private cluster (type 2), so the payload is the bare
    // value, with no attribute id or type.
    up(kS8, 0xE002, 2, 0x07, 1, "03");
    EXPECT_EQ(std::vector<std::string>{"22 e3"}, take_reports());
}

} // namespace
