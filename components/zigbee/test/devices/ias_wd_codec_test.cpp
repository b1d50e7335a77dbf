// Warning devices: DP commands to the exact frames the host receives (plain sirens and the siren
// with a light, sub-type 0x91), attribute reports and zone statuses to the exact DPs.
#include "codec_link.h"

using namespace cdc;

namespace {

// The siren and the light share type 15, but sub-type 0x91 has its own DP set and volume steps.
// Sub-type 0 is there to show that an unlisted sub-type reports nothing.
const char *kSiren = "00124b00000f0001", *kSiren0 = "00124b00000f0000", *kLight = "00124b00000f0091";

class IasWd : public CodecLink {
protected:
    // The base setup is hidden by this static function and has to be called before the devices are
    // added.
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kSiren, uddd_of(15, 1, STD));
        add_dev(kSiren0, uddd_of(15, 0, STD));
        add_dev(kLight, uddd_of(15, 0x91, STD));
    }
};

// The same DP gives other values on each kind: DP 5 = 2 writes volume 30 on the siren and 50 on
// the light. In the first byte of the warning command (0502/2/00) the high half is the warning
// mode, so 0x20 starts mode 2 and 0x00 stops.
TEST_F(IasWd, CommandsToFrames)
{
    struct Case {
        const char *name;
        const char *dev;
        // The order of the DPs matters. A valid DP 101 ends the command, so the DP 4 after it
        // gives no frame; a DP 101 with value 5 or of bool type is passed over and the DP 4 is
        // written.
        std::vector<obj_dp_data> dps;
        // The codes differ: -1 for an unknown DP or a value out of range, -4 for DP 4 with the
        // wrong type. In both tests of a refused DP 4 or DP 22 the result is the codec's own, and
        // frames sent before the refusal are not taken back.
        int result;
        // DP 24 holds hue, saturation and value as three 16-bit numbers, high byte first in the
        // text and low byte first in the frame: 00a0 03e8 0064 becomes A0 00 E8 03 64 00. DP 25
        // instead sends its characters as they are.
        std::vector<std::string> frames;
    } cases[] = {
        {"siren: DP 5 = 2 writes volume 30", kSiren, {dp(5, 3, 2)}, 0, {"0502/1/02 ep 1>1 : 02 00 20 1E"}},
        {"light: DP 5 = 2 writes volume 50", kLight, {dp(5, 3, 2)}, 0, {"0502/1/02 ep 1>1 : 02 00 20 32"}},
        {"siren: DP 5 = 4 is out of range", kSiren, {dp(5, 3, 4)}, -1, {}},
        {"siren: DP 7 = 30 writes the duration", kSiren, {dp(7, 1, 30)}, 0, {"0502/1/02 ep 1>1 : 00 00 21 1E 00"}},
        {"light: DP 7 = 30 is under 60", kLight, {dp(7, 1, 30)}, -1, {}},
        {"light: DP 7 = 3600", kLight, {dp(7, 1, 3600)}, 0, {"0502/1/02 ep 1>1 : 00 00 21 10 0E"}},
        {"siren: DP 18 = 3601 is out of range", kSiren, {dp(18, 1, 3601)}, -1, {}},
        {"siren: DP 101 = 2 ends the command", kSiren, {dp(101, 3, 2), dp(4, 0, 1)}, 0,
         {"0502/2/00 ep 1>1 : 15 00 00 32 00"}},
        {"siren: DP 101 = 0", kSiren, {dp(101, 3, 0)}, 0, {"0502/2/00 ep 1>1 : 11 00 00 32 00"}},
        {"siren: DP 101 = 5 and DP 101 as bool are skipped", kSiren, {dp(101, 3, 5), dp(101, 0, 1), dp(4, 0, 1)}, 0,
         {"0502/1/02 ep 1>1 : 03 00 10 01"}},
        {"siren: DP 13 true starts warning mode 2", kSiren, {dp(13, 0, 1)}, 0, {"0502/2/00 ep 1>1 : 20 00 00 00 00"}},
        {"siren: DP 13 false stops", kSiren, {dp(13, 0, 0)}, 0, {"0502/2/00 ep 1>1 : 00 00 00 00 00"}},
        {"siren: DP 16 and DP 17 = 3", kSiren, {dp(16, 0, 1), dp(17, 3, 3)}, 0,
         {"0502/1/02 ep 1>1 : 00 E0 20 01", "0502/1/02 ep 1>1 : 01 00 20 64"}},
        {"siren: DP 4 as a value is refused after the frames before it", kSiren, {dp(16, 0, 0), dp(4, 1, 1)}, -4,
         {"0502/1/02 ep 1>1 : 00 E0 20 00"}},
        {"siren: DP 22 is not a siren DP", kSiren, {dp(22, 0, 1)}, -1, {}},
        {"light: DP 1 = 1", kLight, {dp(1, 3, 1)}, 0, {"0502/2/00 ep 1>1 : 20 00 00 00 00"}},
        {"light: DP 1 = 7 and DP 1 as bool", kLight, {dp(1, 3, 7), dp(1, 0, 1)}, 0,
         {"0502/2/00 ep 1>1 : 00 00 00 00 00"}},
        {"light: DP 8, 21, 26", kLight, {dp(8, 0, 1), dp(21, 3, 2), dp(26, 3, 0)}, 0,
         {"0502/1/02 ep 1>1 : 04 00 20 01", "0502/1/02 ep 1>1 : 05 00 30 02", "0502/1/02 ep 1>1 : 06 00 20 32"}},
        {"light: DP 22 on and off", kLight, {dp(22, 0, 1), dp(22, 0, 0)}, 0,
         {"0006/2/01 ep 1>1 : ", "0006/2/00 ep 1>1 : "}},
        {"light: DP 24 hue, saturation, value", kLight, {dps(24, "00a003e80064")}, 0,
         {"0300/2/E1 ep 1>1 : A0 00 E8 03 64 00"}},
        {"light: DP 24 of 11 characters", kLight, {dps(24, "00a003e8006")}, -1, {}},
        {"light: DP 24 not hexadecimal", kLight, {dps(24, "00a003e8006z")}, -1, {}},
        {"light: DP 24 as a value", kLight, {dp(24, 1, 5)}, -1, {}},
        {"light: DP 25 control text", kLight, {dps(25, "ABCDEFGHIJKLMNOPQRSTU")}, 0,
         {"0300/2/F2 ep 1>1 : 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 55"}},
        {"light: DP 25 of 22 characters", kLight, {dps(25, "ABCDEFGHIJKLMNOPQRSTUV")}, -1, {}},
        {"light: DP 4 is not a light DP", kLight, {dp(4, 0, 1)}, -1, {}},
    };
    for (const auto &c : cases) {
        Cmd cmd;
        // The 1 marks an object command.
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
    // Cleared so that the count below covers this scene command alone.
    kora_z3_sce_list_clear();
    Cmd scene;
    EXPECT_EQ(0, down(kSiren, scene.obj(kSiren, {dp(13, 0, 1)}, DTT_SCT_SCENE), 1));
    uint8_t eps[8];
    EXPECT_EQ(1u, kora_z3_sce_list_get(kSiren, eps)) << "a scene command records endpoint 1";
    EXPECT_EQ(1, eps[0]);
    // Recording the endpoint does not replace sending: the warning frame still goes out, once.
    EXPECT_EQ(1u, frames().size());
}

// The way up is not the command table reversed. The siren reports volume 20 as DP 5 = 2 although
// that DP value writes 30. A value with no mapping can cost the whole frame: warning mode 7 also
// drops the valid volume in front of it.
TEST_F(IasWd, ReportsToDps)
{
    struct Case {
        const char *name;
        const char *dev;
        uint16_t cluster;
        // Type 1 is a general command such as an attribute report, type 2 a cluster command. Zone
        // statuses come as type 2, command 0x00; the enroll request (0x01) and the same command
        // number on another cluster must give nothing.
        uint8_t cmd_type, cmd;
        const char *payload;
        // One attribute may fill two DPs: the siren's duration 0x012C = 300 is reported as DP 18
        // and DP 7. The light answers a zone status with two reports, DP 1 alone and then DP 1
        // again together with DP 20, so the vector has two strings.
        std::vector<std::string> reports;
    } cases[] = {
        {"siren: volume 20 is DP 5 = 2", kSiren, 0x0502, 1, 0x0A, "0200 20 14", {"5 e2"}},
        {"light: volume 20 is DP 5 = 1", kLight, 0x0502, 1, 0x0A, "0200 20 14", {"5 e1"}},
        {"light: volume 0 is DP 5 = 3", kLight, 0x0502, 1, 0x0A, "0200 20 00", {"5 e3"}},
        {"siren: duration, light, tamper, 0xE000", kSiren, 0x0502, 1, 0x0A,
         "0000 21 2c01 0100 20 2d 0300 10 01 00e0 20 01", {"18 v300, 7 v300, 17 e2, 4 b1, 16 b1"}},
        {"siren: alarm light 61 and volume 31", kSiren, 0x0502, 1, 0x0A, "0100 20 3d 0200 20 1f", {"17 e3, 5 e3"}},
        {"siren: warning mode 2 is DP 1 = 1", kSiren, 0x0502, 1, 0x0A, "00f0 30 02", {"1 e1"}},
        {"siren: warning mode 0 is DP 1 = 3", kSiren, 0x0502, 1, 0x0A, "00f0 30 00", {"1 e3"}},
        {"siren: warning mode 7 drops the frame", kSiren, 0x0502, 1, 0x0A, "0200 20 14 00f0 30 07", {}},
        {"siren: mains power", kSiren, 0x0000, 1, 0x0A, "0700 30 01", {"6 b1"}},
        {"siren: power source 6", kSiren, 0x0000, 1, 0x0A, "0700 30 06", {"6 b0"}},
        {"siren sub-type 0 maps nothing", kSiren0, 0x0502, 1, 0x0A, "0200 20 14", {}},
        {"light: duration, strobe, 0xE000, 0x0005, 0x0006", kLight, 0x0502, 1, 0x0A,
         "0000 21 3c00 0400 20 01 00e0 20 00 0500 30 02 0600 20 0a", {"7 v60, 8 b1, 16 b0, 21 e2, 26 e2"}},
        {"light: power source 0x83", kLight, 0x0000, 1, 0x0A, "0700 30 83", {"6 b0"}},
        {"light: switch on", kLight, 0x0006, 1, 0x0A, "0000 10 01", {"22 b1"}},
        {"light: colour", kLight, 0x0300, 1, 0x0A, "00e1 41 06 a000e8036400", {"24 s'00a003e80064'"}},
        {"light: colour too short", kLight, 0x0300, 1, 0x0A, "00e1 41 04 a000e803", {}},
        {"siren: zone status 0x0005", kSiren, 0x0500, 2, 0x00, "0500 00", {"13 b1, 20 b1"}},
        {"siren: zone status clear", kSiren, 0x0500, 2, 0x00, "0000 00", {"13 b0, 20 b0"}},
        {"light: zone status 0x0006", kLight, 0x0500, 2, 0x00, "0600 00", {"1 e1", "1 e1, 20 b1"}},
        {"light: zone status 0x0000", kLight, 0x0500, 2, 0x00, "0000 00", {"1 e3", "1 e3, 20 b0"}},
        {"siren: a one-byte zone status is dropped", kSiren, 0x0500, 2, 0x00, "05", {}},
        {"siren: zone enroll request", kSiren, 0x0500, 2, 0x01, "1500 0000", {}},
        {"siren: another cluster's command", kSiren, 0x0006, 2, 0x00, "0500", {}},
    };
    for (const auto &c : cases) {
        // The payload is given low byte first, so "0500" is status 0x0005. Colour goes the other
        // way from the command: a000 e803 6400 returns as the text 00a003e80064, and four bytes
        // instead of six give no report.
        up(c.dev, c.cluster, c.cmd_type, c.cmd, 1, c.payload);
        EXPECT_EQ(c.reports, take_reports()) << c.name;
    }
}

} // namespace
