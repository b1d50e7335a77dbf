// Shades and PM2.5 sensors: DP commands to the exact frames the host receives, Level Control,
// shade, PM2.5, illuminance, temperature, humidity and zone frames to the exact DPs.
#include "codec_link.h"

using namespace cdc;

namespace {

const char *kShade = "00124b0000100001", *kOther = "00124b0000100002";
const char *kPm = "00124b0000110001", *kPmStd = "00124b0000110101", *kSens = "00124b0000130101";
const char *kSensLegacy = "00124b0000130001";
// Used both to add the device and to select the known model; the two must agree, or kShade would
// behave like kOther and map nothing.
const uint32_t kShadeUddd = uddd_of(16, 1);

// Shades depend on a model setting besides their registration, so the suite selects the model of
// kShade after adding the devices. kOther has the same type but another sub-type, and shows that
// such a shade is accepted with result 0 while nothing is sent or reported.
class Shade : public CodecLink {
protected:
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kShade, kShadeUddd);
        add_dev(kOther, uddd_of(16, 2));
        add_dev(kPm, uddd_of(17, 1));
        add_dev(kPmStd, uddd_of(17, 1, STD));
        add_dev(kSens, uddd_of(19, 1, STD));
        add_dev(kSensLegacy, uddd_of(19, 1));
        kora_z3_xm_model_set_for_test(kShadeUddd);
    }
    static void TearDownTestSuite()
    {
        // The model setting is global to the process, so it is cleared for the suites that run
        // after this one.
        kora_z3_xm_model_set_for_test(0);
        CodecLink::TearDownTestSuite();
    }
};

// DPs 1 and 2 drive endpoint 1, DPs 103 and 104 endpoint 2. Positions 0 to 100 spread over levels
// 2 to 254: 50 gives 2 + 50 * 252 / 100 = 128 = 0x80. The two bytes after the level are a
// transition time of 0. DPs 101 and 105 are written inverted, 1 as 0 and 0 as 1.
TEST_F(Shade, CommandsToFrames)
{
    struct Case {
        const char *name;
        const char *dev;
        std::vector<obj_dp_data> dps;
        // -1 stands for a value out of range or a DP that is not accepted, -4 for a DP of the
        // wrong type.
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"DP 104 = 50 moves endpoint 2 to level 128", kShade, {dp(104, 1, 50)}, 0, {"0008/2/04 ep 1>2 : 80 00 00"}},
        {"DP 2 = 0 and 100", kShade, {dp(2, 1, 0), dp(2, 1, 100)}, 0,
         {"0008/2/04 ep 1>1 : 02 00 00", "0008/2/04 ep 1>1 : FE 00 00"}},
        {"DP 1 = 1 is Stop", kShade, {dp(1, 3, 1)}, 0, {"0008/2/03 ep 1>1 : "}},
        {"DP 1 = 0 opens, DP 103 = 2 closes endpoint 2", kShade, {dp(1, 3, 0), dp(103, 3, 2)}, 0,
         {"0008/2/04 ep 1>1 : FE 00 00", "0008/2/04 ep 1>2 : 02 00 00"}},
        {"DP 1 = 3 is out of range", kShade, {dp(1, 3, 3)}, -1, {}},
        {"DP 2 = 101 is out of range", kShade, {dp(2, 1, 101)}, -1, {}},
        {"DP 2 as an enum", kShade, {dp(2, 3, 50)}, -4, {}},
        {"DP 105 = 1 writes 0 on endpoint 2", kShade, {dp(105, 3, 1)}, 0, {"0100/1/02 ep 1>2 : 11 00 30 00"}},
        {"DP 101 = 0 writes 1 on endpoint 1", kShade, {dp(101, 3, 0)}, 0, {"0100/1/02 ep 1>1 : 11 00 30 01"}},
        {"DP 101 = 2 is out of range", kShade, {dp(101, 3, 2)}, -1, {}},
        {"DP 3 stops after the frames before it", kShade, {dp(1, 3, 1), dp(3, 3, 1)}, -1, {"0008/2/03 ep 1>1 : "}},
        {"a model outside the table: nothing", kOther, {dp(1, 3, 1)}, 0, {}},
    };
    for (const auto &c : cases) {
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
}

// Only the DPs that move a shade record their endpoint: DP 101 writes to endpoint 1 but leaves it
// out of the list. Recording is all or nothing, so DP 104 = 200 also keeps the valid DP 1 before
// it from being recorded.
TEST_F(Shade, SceneCommandsRecordEndpoints)
{
    struct Case {
        const char *name;
        std::vector<obj_dp_data> dps;
        int result;
        std::vector<uint8_t> eps;
    } cases[] = {
        {"DP 101 then DP 103", {dp(101, 3, 1), dp(103, 3, 1)}, 0, {2}},
        {"DP 1 then DP 104", {dp(1, 3, 1), dp(104, 1, 10)}, 0, {1, 2}},
        {"a refused DP records nothing", {dp(1, 3, 1), dp(104, 1, 200)}, -1, {}},
    };
    for (const auto &c : cases) {
        // The list outlives a command, so without this a case would also see the endpoints of the
        // one before.
        kora_z3_sce_list_clear();
        Cmd cmd;
        EXPECT_EQ(c.result, down(kShade, cmd.obj(kShade, c.dps, DTT_SCT_SCENE), 1)) << c.name;
        uint8_t eps[8];
        uint32_t n = kora_z3_sce_list_get(kShade, eps);
        // eps is not initialised; only its first n bytes hold endpoints.
        EXPECT_EQ(c.eps, std::vector<uint8_t>(eps, eps + n)) << c.name;
        frames();
    }
}

// Levels outside 2 to 254 are clamped: 0 and 1 give 0, 255 gives 100. Legacy PM2.5 passes through
// a float, whose 24-bit significand turns 16777217 into 16777216, and 0xFFFFFFFF comes out as -1.
// An invalid illuminance drops its whole frame, including the 0xF001 value that would have been DP
// 9.
TEST_F(Shade, ReportsToDps)
{
    struct Case {
        const char *name;
        const char *dev;
        uint16_t cluster;
        // Type 1 with 0x0A is an attribute report. Type 2 with 0x00 on cluster 0x0500 is a zone
        // status change, whose status is 16 bits with the low byte first: 04 00 sets bit 2,
        // tamper, and a single byte is too short to use.
        uint8_t cmd_type, cmd, ep;
        const char *payload;
        std::vector<std::string> reports;
    } cases[] = {
        {"level 128 on endpoint 2", kShade, 0x0008, 1, 0x0A, 2, "0000 20 80", {"103 e1, 104 v50"}},
        {"level 254 on endpoint 1", kShade, 0x0008, 1, 0x0A, 1, "0000 20 fe", {"1 e1, 2 v100"}},
        {"level 255", kShade, 0x0008, 1, 0x0A, 1, "0000 20 ff", {"1 e1, 2 v100"}},
        {"level 0", kShade, 0x0008, 1, 0x0A, 1, "0000 20 00", {"1 e1, 2 v0"}},
        {"level 1", kShade, 0x0008, 1, 0x0A, 1, "0000 20 01", {"1 e1, 2 v0"}},
        {"0xFC56 attribute 5 = 1", kShade, 0xFC56, 1, 0x0A, 1, "0500 20 01", {"1 e2"}},
        {"0xFC56 on endpoint 2", kShade, 0xFC56, 1, 0x0A, 2, "0500 20 02", {"103 e4"}},
        {"another cluster", kShade, 0x0006, 1, 0x0A, 1, "0000 10 01", {}},
        {"a model outside the table", kOther, 0x0008, 1, 0x0A, 1, "0000 20 80", {}},
        {"legacy PM2.5 35", kPm, 0x042A, 1, 0x0A, 1, "0000 23 23000000", {"33 v35"}},
        {"legacy PM2.5 of three attributes", kPm, 0x042A, 1, 0x0A, 1, "0000 23 01000000 0400 23 02000000 0800 23 ffffffff",
         {"33 v1, 102 v2, 103 v-1"}},
        {"legacy PM2.5 through single precision", kPm, 0x042A, 1, 0x0A, 1, "0000 23 01000001", {"33 v16777216"}},
        {"legacy: another cluster", kPm, 0x0402, 1, 0x0A, 1, "0000 29 0a00", {}},
        {"legacy type 19 reads PM2.5 too", kSensLegacy, 0x042A, 1, 0x0A, 1, "0000 23 05000000", {"33 v5"}},
        {"standard type 17 maps nothing", kPmStd, 0x0402, 1, 0x0A, 1, "0000 29 0a00", {}},
        {"humidity 4567", kSens, 0x0405, 1, 0x0A, 1, "0000 21 d711", {"7 v456"}},
        {"temperature -55", kSens, 0x0402, 1, 0x0A, 1, "0000 29 c9ff", {"6 v-5"}},
        {"illuminance 0", kSens, 0x0400, 1, 0x0A, 1, "0000 21 0000", {"2 v0"}},
        {"illuminance 10001 is 10 lux, with 0xF001", kSens, 0x0400, 1, 0x0A, 1, "0000 21 1127 01f0 21 2c01",
         {"2 v10, 9 v300"}},
        {"illuminance 20001 is 100 lux", kSens, 0x0400, 1, 0x0A, 1, "0000 21 214e", {"2 v100"}},
        {"illuminance 0xFFFF reports nothing of the frame", kSens, 0x0400, 1, 0x0A, 1, "0000 21 ffff 01f0 21 2c01", {}},
        {"another cluster", kSens, 0x0006, 1, 0x0A, 1, "0000 10 01", {}},
        {"zone status tamper", kPm, 0x0500, 2, 0x00, 1, "04 00 00 00 00 00", {"5 b1"}},
        {"zone status alarm only", kPm, 0x0500, 2, 0x00, 1, "01 00", {"5 b0"}},
        {"a short zone status", kPm, 0x0500, 2, 0x00, 1, "04", {}},
        {"another zone command", kPm, 0x0500, 2, 0x01, 1, "04 00", {}},
        {"another cluster's command", kPm, 0x0006, 2, 0x00, 1, "04 00", {}},
    };
    for (const auto &c : cases) {
        up(c.dev, c.cluster, c.cmd_type, c.cmd, c.ep, c.payload);
        // Taking the reports also empties them, so each case is compared with its own reports
        // only; an empty list asserts that nothing was reported.
        EXPECT_EQ(c.reports, take_reports()) << c.name;
    }
}

} // namespace
