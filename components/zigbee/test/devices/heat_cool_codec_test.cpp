// Heating-cooling units: DP commands to the exact frames the host receives, Thermostat, Fan Control
// and On/Off reports to the exact DPs, in the standard and the plain numbering.
#include "codec_link.h"

using namespace cdc;

namespace {

// The first two devices are added with the STD flag and follow the standard DP numbering; the
// others are added without it and follow the plain one. The same function then has another DP
// number: work mode is DP 4 under STD and DP 108 without it.
const char *kStd = "00124b0000050105", *kStd90 = "00124b0000050190", *kPlain = "00124b0000050005";
// Type 5, sub-type 0x1C keeps the plain DP numbers but has rules of its own: on is system mode 10
// instead of 4, temperatures go up in tenths, and error codes 3 and 5 are mapped.
const char *k51c = "00124b000005001c";

class HeatCool : public CodecLink {
protected:
    // This static function hides the base class's one, so the base setup has to be called by hand,
    // before the devices are added.
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kStd, uddd_of(5, 0x05, STD));
        add_dev(kStd90, uddd_of(5, 0x90, STD));
        add_dev(kPlain, uddd_of(5, 0x05));
        add_dev(k51c, uddd_of(5, 0x1C));
    }
};

// A frame reads cluster/command type/command, source>destination endpoint, then the payload. DP 2
// = 22 becomes 22 x 100 = 2200 = 0x0898, written to attribute 0x0012 as int16 (0x29), low byte
// first: 98 08. For -5 the value is -500 = 0xFE0C, so 0C FE.
TEST_F(HeatCool, CommandsToFrames)
{
    struct Case {
        const char *name;
        const char *dev;
        std::vector<obj_dp_data> dps;
        // A result of -1 does not mean that nothing was sent. DPs are handled in order and frames
        // already sent stay sent: DP 2 = 20 (2000 = 0x07D0) still goes out before DP 108 is
        // refused.
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"standard: DP 2 = 22 writes the setpoint 2200", kStd, {dp(2, 1, 22)}, 0, {"0201/1/02 ep 1>1 : 12 00 29 98 08"}},
        {"plain: DP 2 = -5 writes -500", kPlain, {dp(2, 1, -5)}, 0, {"0201/1/02 ep 1>1 : 12 00 29 0C FE"}},
        {"standard: DP 1 on is heat, then On", kStd, {dp(1, 0, 1)}, 0,
         {"0201/1/02 ep 1>1 : 1C 00 30 04", "0006/2/01 ep 1>1 : "}},
        {"standard: DP 1 off is off, then Off", kStd, {dp(1, 0, 0)}, 0,
         {"0201/1/02 ep 1>1 : 1C 00 30 00", "0006/2/00 ep 1>1 : "}},
        {"0x51C: DP 1 on is mode 10", k51c, {dp(1, 0, 1)}, 0,
         {"0201/1/02 ep 1>1 : 1C 00 30 0A", "0006/2/01 ep 1>1 : "}},
        {"plain: DP 1 on is heat", kPlain, {dp(1, 0, 1)}, 0, {"0201/1/02 ep 1>1 : 1C 00 30 04", "0006/2/01 ep 1>1 : "}},
        {"sub-type 0x90: only On", kStd90, {dp(1, 0, 1)}, 0, {"0006/2/01 ep 1>1 : "}},
        {"standard: work mode, low-temperature protection, backlight", kStd,
         {dp(4, 3, 2), dp(29, 0, 1), dp(59, 3, 3)}, 0,
         {"0201/1/02 ep 1>1 : 00 90 30 02", "0201/1/02 ep 1>1 : 02 90 10 01", "0201/1/02 ep 1>1 : 04 90 30 03"}},
        {"plain: the same under 108, 109, 115", kPlain, {dp(108, 3, 2), dp(109, 0, 1), dp(115, 3, 3)}, 0,
         {"0201/1/02 ep 1>1 : 00 90 30 02", "0201/1/02 ep 1>1 : 02 90 10 01", "0201/1/02 ep 1>1 : 04 90 30 03"}},
        {"standard: DP 108 is refused after the frames before it", kStd, {dp(2, 1, 20), dp(108, 3, 1)}, -1,
         {"0201/1/02 ep 1>1 : 12 00 29 D0 07"}},
        {"plain: DP 4 is refused", kPlain, {dp(4, 3, 1)}, -1, {}},
    };
    for (const auto &c : cases) {
        Cmd cmd;
        // The last argument is 1 for object commands and 0 for raw ones, so it has to match the
        // way the command was built.
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
    Cmd raw;
    EXPECT_EQ(-1, down(kStd, raw.raw(kStd, 2, {0x01}), 0)) << "raw commands are not taken";
    EXPECT_TRUE(frames().empty());

    // Emptied first, so that the endpoint found below can come only from the scene command.
    kora_z3_sce_list_clear();
    Cmd cmd;
    EXPECT_EQ(0, down(kPlain, cmd.obj(kPlain, {dp(2, 1, 20)}, DTT_SCT_SCENE), 1));
    uint8_t eps[8];
    // An assertion that stops the test, because eps[0] is uninitialised when no endpoint was
    // recorded.
    ASSERT_EQ(1u, kora_z3_sce_list_get(kPlain, eps)) << "a scene command records endpoint 1";
    EXPECT_EQ(1, eps[0]);
    frames();
}

// Report payloads are attribute id (low byte first), data type, value. 0x0866 = 2150 hundredths
// goes up as 215 tenths. 0xFF06 = -250 gives -25 in tenths, but -2 in whole degrees, because the
// division drops the fraction towards zero.
TEST_F(HeatCool, ReportsToDps)
{
    struct Case {
        const char *name;
        const char *dev;
        uint16_t cluster;
        uint8_t cmd;
        const char *payload;
        // One string is one report, its DPs separated by commas in payload order. The letter
        // before the value is the DP type: b bool, v value, e enum.
        std::vector<std::string> reports;
    } cases[] = {
        {"standard: temperature, mode and setpoint in one report", kStd, 0x0201, 0x0A,
         "0000 29 6608 1c00 30 04 1200 29 9808", {"3 v215, 1 b1, 2 v22"}},
        {"standard: LocalTemperature -250", kStd, 0x0201, 0x0A, "0000 29 06ff", {"3 v-25"}},
        {"plain: LocalTemperature -250 in hundredths", kPlain, 0x0201, 0x0A, "0000 29 06ff", {"3 v-2"}},
        {"0x51C: LocalTemperature -250 in tenths", k51c, 0x0201, 0x0A, "0000 29 06ff", {"3 v-25"}},
        {"standard: manufacturer attributes", kStd, 0x0201, 0x0A, "0090 30 01 0190 10 01 0290 10 00 0490 30 02",
         {"4 e1, 20 b1, 29 b0, 59 e2"}},
        {"plain: manufacturer attributes", kPlain, 0x0201, 0x0A, "0090 30 01 0190 10 01 0290 10 00 0490 30 02",
         {"108 e1, 101 b1, 109 b0, 115 e2"}},
        {"standard: nothing listed", kStd, 0x0201, 0x0A, "0500 30 01", {}},
        {"standard: FanMode 3", kStd, 0x0202, 0x0A, "0000 30 03", {"57 e2"}},
        {"plain: FanMode 3", kPlain, 0x0202, 0x0A, "0000 30 03", {"5 e2"}},
        {"standard: FanMode 4 is on", kStd, 0x0202, 0x0A, "0000 30 04", {"1 b1"}},
        {"plain: FanMode 0 is off", kPlain, 0x0202, 0x0A, "0000 30 00", {"1 b0"}},
        {"FanMode 5 reports nothing", kStd, 0x0202, 0x0A, "0000 30 05", {}},
        {"standard: error code 7", kStd, 0x0000, 0x0A, "0080 30 07", {"13 m1"}},
        {"standard: error code 4", kStd, 0x0000, 0x0A, "0080 30 04", {"13 m2"}},
        {"standard: error code 0", kStd, 0x0000, 0x0A, "0080 30 00", {"13 m0"}},
        {"plain: error code 7", kPlain, 0x0000, 0x0A, "0080 30 07", {"12 m0"}},
        {"plain: error code 3", kPlain, 0x0000, 0x0A, "0080 30 03", {"12 m0"}},
        {"0x51C: error code 3", k51c, 0x0000, 0x0A, "0080 30 03", {"12 m1"}},
        {"0x51C: error code 5", k51c, 0x0000, 0x0A, "0080 30 05", {"12 m2"}},
        {"0x51C: error code 7", k51c, 0x0000, 0x0A, "0080 30 07", {"12 m0"}},
        {"On/Off Default Response", kStd, 0x0006, 0x0B, "01 00", {"1 b1"}},
        {"On/Off attribute", kPlain, 0x0006, 0x0A, "0000 10 00", {"1 b0"}},
        {"On/Off without the attribute", kPlain, 0x0006, 0x0A, "0040 21 0000", {}},
        {"standard: temperature cluster in tenths", kStd, 0x0402, 0x0A, "0000 29 e803", {"3 v100"}},
        {"plain: temperature cluster in hundredths", kPlain, 0x0402, 0x0A, "0000 29 e803", {"3 v10"}},
        {"plain: humidity unchanged", kPlain, 0x0405, 0x0A, "0000 21 3930", {"101 v12345"}},
        {"standard: humidity is not taken", kStd, 0x0405, 0x0A, "0000 21 3930", {}},
        {"another cluster", kStd, 0x0008, 0x0A, "0000 20 01", {}},
        {"read response", kStd, 0x0201, 0x01, "1200 00 29 9808", {"2 v22"}},
    };
    for (const auto &c : cases) {
        // Command type 1 is a general ZCL command. A read response (0x01) has a status byte
        // between attribute id and type, which a report (0x0A) lacks; a Default Response (0x0B)
        // holds the answered command and its status, so 01 00 means On succeeded.
        up(c.dev, c.cluster, 1, c.cmd, 1, c.payload);
        EXPECT_EQ(c.reports, take_reports()) << c.name;
    }
    // Command type 2 marks a cluster-specific command, which must not be parsed as a list of
    // attributes.
    up(kStd, 0x0201, 2, 0x00, 1, "00");
    EXPECT_TRUE(take_reports().empty()) << "cluster commands from the device are not taken";
}

} // namespace
