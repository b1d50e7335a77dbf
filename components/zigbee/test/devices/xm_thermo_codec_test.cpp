// XM temperature controllers 1 and 2, the M3 controllers and the all-in-one thermostat (kit type
// 6, XM models): DP commands to the frames the host receives, report frames to the DPs reported.
#include "codec_link.h"

using namespace cdc;

namespace {

// The low byte given to uddd_of() in SetUpTestSuite() is what sets these devices apart: all are
// kit type 6, with 0x21 and 0x22 for the two controllers, 0x23 to 0x26 for M3 C to F and 0x20 for
// the all-in-one.
const char *kCtrl1 = "00124b0000060621", *kCtrl2 = "00124b0000060622";
const char *kM3C = "00124b0000060623", *kM3D = "00124b0000060624", *kM3E = "00124b0000060625";
const char *kM3F = "00124b0000060626", *kAio = "00124b0000060620";

class XmThermo : public CodecLink {
protected:
    // The base suite is set up before the devices are added, and the teardown runs in the reverse
    // order. Devices stay for the whole suite, so the tests share them.
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kCtrl1, uddd_of(6, 0x21));
        add_dev(kCtrl2, uddd_of(6, 0x22));
        add_dev(kM3C, uddd_of(6, 0x23));
        add_dev(kM3D, uddd_of(6, 0x24));
        add_dev(kM3E, uddd_of(6, 0x25));
        add_dev(kM3F, uddd_of(6, 0x26));
        add_dev(kAio, uddd_of(6, 0x20));
    }
    static void TearDownTestSuite()
    {
        // xm() leaves the last device's uddd behind in the codec's test setting, so it is zeroed
        // here rather than left for a later suite in the same process.
        kora_z3_xm_model_set_for_test(0);
        CodecLink::TearDownTestSuite();
    }
    // The XM model test knows one device at a time.
    static void xm(const char *id) { kora_z3_xm_model_set_for_test(kora_iot_get_dev_if(id)->uddd); }
};

// One object command: all of dps travel in a single command, and frames lists what the host must
// receive, in order. An empty frames list with result 0 means that the DPs were skipped without an
// error.
struct DownCase {
    const char *name;
    const char *dev;
    std::vector<obj_dp_data> dps;
    int result;
    std::vector<std::string> frames;
};

// Expected text of a ZCL Write Attributes frame (general command 02) from endpoint 1 to endpoint
// 1. The bytes are attribute id, data type and value, with id and value little-endian: "12 00 29
// 98 08" is attribute 0x0012, type 0x29 (int16), value 0x0898 = 2200. Both arguments must be
// string literals, because the macro joins them by concatenation.
#define WR(cl, hex) cl "/1/02 ep 1>1 : " hex

TEST_F(XmThermo, ControllerCommandsToFrames)
{
    // Setpoints go out in hundredths: 22 becomes 2200 = 0x0898, and -5 becomes -500 = 0xFE0C, sent
    // as 0C FE. For the mode DPs, 104 fills the low nibble and 105 the high one, while the nibble
    // not being set is sent as F: 3 gives F3 for DP 104 and 3F for DP 105. Two DPs in one command
    // therefore give two frames, not one merged byte.
    const DownCase cases[] = {
        {"1: setpoint 22", kCtrl1, {dp(16, PROP_VALUE, 22)}, 0, {WR("0201", "12 00 29 98 08")}},
        {"1: setpoint -5", kCtrl1, {dp(16, PROP_VALUE, -5)}, 0, {WR("0201", "12 00 29 0C FE")}},
        {"1: mode DPs share 0x9003 by nibbles", kCtrl1, {dp(104, PROP_VALUE, 3), dp(105, PROP_VALUE, 3)}, 0,
         {WR("0201", "03 90 20 F3"), WR("0201", "03 90 20 3F")}},
        {"2: the same nibbles on the fan cluster's 0x9000", kCtrl2, {dp(104, PROP_VALUE, 3), dp(105, PROP_VALUE, 3)},
         0, {WR("0202", "00 90 30 F3"), WR("0202", "00 90 30 3F")}},
        {"1: power 1 is On, 2 is Off", kCtrl1, {dp(1, PROP_BOOL, 1), dp(1, PROP_VALUE, 2)}, 0,
         {"0006/2/01 ep 1>1 : ", "0006/2/00 ep 1>1 : "}},
        {"1: factory reset true and false", kCtrl1, {dp(39, PROP_BOOL, 1), dp(39, PROP_BOOL, 0)}, 0,
         {"0000/2/01 ep 1>1 : ", "0000/2/00 ep 1>1 : "}},
        {"1: an unknown DP is skipped silently", kCtrl1, {dp(200, PROP_VALUE, 1), dp(102, PROP_ENUM, 2)}, 0,
         {WR("0202", "00 00 30 02")}},
        {"2: setpoint DP 16 is the cooling one, 120 the heating one", kCtrl2,
         {dp(16, PROP_VALUE, 26), dp(120, PROP_VALUE, 18)}, 0,
         {WR("0201", "11 00 29 28 0A"), WR("0201", "12 00 29 08 07")}},
        {"2: boolean and enum manufacturer DPs", kCtrl2, {dp(135, PROP_BOOL, 1), dp(132, PROP_ENUM, 4)}, 0,
         {WR("0201", "0F 90 10 01"), WR("0202", "06 90 30 04")}},
    };
    for (const DownCase &c : cases) {
        SCOPED_TRACE(c.name);
        xm(c.dev);
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1));
        // frames() also empties what the host has received, so a frame left over from one case
        // cannot be counted in the next.
        EXPECT_EQ(c.frames, frames());
    }
}

TEST_F(XmThermo, M3AndAllInOneCommandsToFrames)
{
    // The M3 setpoint is already in hundredths, so 2150 is written as 0x0866. The all-in-one takes
    // both units: DP 2 = 26 is multiplied by 100 and DP 120 = 2600 is not, and both end as 0x0A28.
    // Its enums go through tables, such as mode 2 to 8 and fan speed 3 to 5, but mode 5 has no
    // entry and passes unchanged. A DP that belongs to another M3 sub-type is dropped with result
    // 0, and the remaining DPs of the command still go out.
    const DownCase cases[] = {
        {"M3 D: DP 102 is not of its sub-type, the others go out", kM3D,
         {dp(102, PROP_ENUM, 1), dp(104, PROP_ENUM, 2)}, 0, {WR("0202", "01 90 30 02")}},
        {"M3 E: DP 102 writes 0x900E as uint8", kM3E, {dp(102, PROP_VALUE, 3)}, 0, {WR("0202", "0E 90 20 03")}},
        {"M3 C: DP 102 writes 0x9000 as enum", kM3C, {dp(102, PROP_ENUM, 3)}, 0, {WR("0202", "00 90 30 03")}},
        {"M3: setpoint unscaled", kM3C, {dp(2, PROP_VALUE, 2150)}, 0, {WR("0201", "12 00 29 66 08")}},
        {"M3 F: DP 119 is boolean 0x900A; E has none", kM3F, {dp(119, PROP_BOOL, 1)}, 0, {WR("0201", "0A 90 10 01")}},
        {"M3 E: DP 119 sends nothing", kM3E, {dp(119, PROP_BOOL, 1)}, 0, {}},
        {"M3 F: DP 128 writes the 16-bit 0x9011", kM3F, {dp(128, PROP_VALUE, 300)}, 0,
         {WR("0202", "11 90 21 2C 01")}},
        {"M3 C: DP 128 is not of its sub-type", kM3C, {dp(128, PROP_VALUE, 300)}, 0, {}},
        {"M3: power and an unknown DP", kM3E, {dp(1, PROP_BOOL, 1), dp(250, PROP_VALUE, 1)}, 0,
         {"0006/2/01 ep 1>1 : "}},
        {"AIO: mode dry, out of range written as is", kAio, {dp(4, PROP_ENUM, 2), dp(4, PROP_ENUM, 5)}, 0,
         {WR("0201", "1C 00 30 08"), WR("0201", "1C 00 30 05")}},
        {"AIO: setpoints in degrees and in hundredths", kAio, {dp(2, PROP_VALUE, 26), dp(120, PROP_VALUE, 2600)}, 0,
         {WR("0201", "11 00 29 28 0A"), WR("0201", "12 00 29 28 0A")}},
        {"AIO: fan speed auto and low", kAio, {dp(103, PROP_ENUM, 3), dp(103, PROP_ENUM, 0)}, 0,
         {WR("0202", "00 00 30 05"), WR("0202", "00 00 30 01")}},
        {"AIO: fan direction 0 is 0xFF, 2 is 2", kAio, {dp(107, PROP_ENUM, 0), dp(107, PROP_ENUM, 2)}, 0,
         {WR("0202", "00 90 30 FF"), WR("0202", "00 90 30 02")}},
        {"AIO: unit power, then filter alarm enable", kAio, {dp(130, PROP_BOOL, 1), dp(131, PROP_BOOL, 1)}, 0,
         {"0006/2/01 ep 1>1 : ", WR("0202", "07 90 10 01")}},
        {"AIO: an unknown DP is logged and skipped", kAio, {dp(200, PROP_VALUE, 1), dp(1, PROP_BOOL, 1)}, 0,
         {WR("0201", "02 90 10 01")}},
        {"AIO: fresh-air mode is one up", kAio, {dp(125, PROP_ENUM, 0)}, 0, {WR("0202", "03 90 30 01")}},
    };
    for (const DownCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The M3 sub-type comes from this model too: the same DP 102 goes to 0x900E on E, to
        // 0x9000 on C and nowhere on D.
        xm(c.dev);
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1));
        EXPECT_EQ(c.frames, frames());
    }
}

TEST_F(XmThermo, SceneListAndRawCommands)
{
    // One device for each of the three mappings: controller, M3 and all-in-one.
    for (const char *dev : {kCtrl1, kM3D, kAio}) {
        SCOPED_TRACE(dev);
        xm(dev);
        // The list outlives a loop pass, so it is cleared to make the count below belong to this
        // device's command alone.
        kora_z3_sce_list_clear();
        Cmd cmd;
        // Sent with the scene type, the power DP also has to put the device's endpoint on the
        // scene list, which is read back below as one entry, endpoint 1.
        EXPECT_EQ(0, down(dev, cmd.obj(dev, {dp(1, PROP_BOOL, 1)}, DTT_SCT_SCENE), 1));
        uint8_t eps[8] = {0};
        EXPECT_EQ(1u, kora_z3_sce_list_get(dev, eps));
        EXPECT_EQ(1, eps[0]);
        // Throws away the scene command's own frames, so that the emptiness check below concerns
        // the raw command.
        frames();
        Cmd raw;
        EXPECT_EQ(-1, down(dev, raw.raw(dev, 1, {0x01}), 0));
        EXPECT_TRUE(frames().empty());
    }
}

// A send the link refuses (datagrams to port 0) ends the command at that DP with -1; an On/Off
// command's refusal does too, except in the thermostat mappings that do not look at it.
TEST_F(XmThermo, RefusedSendEndsTheCommand)
{
    // Same idea as DownCase without the frames, since nothing can arrive while the port is 0.
    struct Case {
        const char *name;
        const char *dev;
        std::vector<obj_dp_data> dps;
        int result;
    } cases[] = {
        {"controller 1: power", kCtrl1, {dp(1, PROP_BOOL, 1), dp(16, PROP_VALUE, 20)}, -1},
        {"controller 1: factory reset", kCtrl1, {dp(39, PROP_BOOL, 1)}, -1},
        {"M3: setpoint", kM3F, {dp(2, PROP_VALUE, 2000)}, -1},
        {"all-in-one: unit power", kAio, {dp(130, PROP_BOOL, 1)}, -1},
        {"all-in-one: a write", kAio, {dp(1, PROP_BOOL, 1)}, -1},
    };
    // The port setter takes all three ports at once, so the gateway's own port is saved to be
    // passed back unchanged.
    const uint16_t gw = kora_z3_msg_get_gw_port();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xm(c.dev);
        kora_z3_msg_set_ports_for_test(0, gw, 0);
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1));
        // The real host port has to be back before the next case and the next test, whose frames
        // would otherwise not reach the host.
        kora_z3_msg_set_ports_for_test(host->port(), gw, host->port());
        EXPECT_TRUE(frames().empty());
    }
}

// One incoming frame and the DPs it must produce. In a report (command 0x0A) each record is
// attribute id, type and value; a read response (0x01) has a status byte between id and type, as
// in "00 80 00 21 34 12" for 0x8000 = 0x1234.
struct UpCase {
    const char *name;
    const char *dev;
    uint16_t cluster;
    uint8_t cmd;
    std::string payload;
    // All DPs of one frame arrive as a single report, joined in this text. The letter before the
    // value gives its kind: v value, b boolean, e enum, m bitmap.
    std::string report; // "" for none
};

// xm is a protected member of the fixture, which a free function cannot name, so the tests hand it
// in as a pointer.
void run_up(const std::vector<UpCase> &cases, void (*xm)(const char *),
            void (*up)(const char *, uint16_t, uint8_t, uint8_t, uint8_t, const std::string &, uint16_t,
                       z3_zcl_msg *))
{
    for (const UpCase &c : cases) {
        SCOPED_TRACE(c.name);
        xm(c.dev);
        up(c.dev, c.cluster, 1, c.cmd, 1, c.payload, 0, nullptr);
        // An empty report text means that no report at all may come, which is not the same as one
        // report with empty text.
        std::vector<std::string> want;
        if (!c.report.empty())
            want.push_back(c.report);
        EXPECT_EQ(want, take_reports());
    }
}

TEST_F(XmThermo, ControllerReportsToDps)
{
    // Room temperature is cut to tenths, towards zero: 0x0929 = 2345 gives 234 and 0xFFC9 = -55
    // gives -5. Mode byte 0x5A splits into low nibble 10 for DP 104 and high nibble 5 for DP 105.
    // An F nibble means 255 for the modes but 0 in the swing record, where DP 107 follows from
    // both halves: 0xFF gives 0, 0xF2 gives 1 and 0x21 gives 3. In 0x9006, 0x0E holds two 2-bit
    // fields, 2 for DP 112 and 3 for DP 113.
    run_up(
        {
            {"1: mode nibbles", kCtrl1, 0x0201, 0x0A, "03 90 20 5A", "104 v10, 105 v5"},
            {"1: mode nibbles 0xF are 255", kCtrl1, 0x0201, 0x0A, "03 90 20 FF", "104 v255, 105 v255"},
            {"1: room temperature in tenths", kCtrl1, 0x0201, 0x0A, "00 00 29 29 09", "24 v234"},
            {"1: negative room temperature truncates", kCtrl1, 0x0201, 0x0A, "00 00 29 C9 FF", "24 v-5"},
            {"1: SystemMode 0xFF alone reports nothing", kCtrl1, 0x0201, 0x0A, "1C 00 30 FF", ""},
            {"1: frame order, unknown attributes skipped", kCtrl1, 0x0201, 0x0A,
             "06 90 20 0E 77 77 20 01 12 00 29 C4 09", "112 v2, 113 v3, 16 v25"},
            {"1: read response of Basic attributes", kCtrl1, 0x0000, 0x01, "00 80 00 21 34 12 02 80 00 10 01",
             "116 v4660, 39 b1"},
            {"2: swing record", kCtrl2, 0x0201, 0x0A, "0C 90 20 F2", "108 v2, 109 v0, 107 v1"},
            {"2: swing record 0x21", kCtrl2, 0x0201, 0x0A, "0C 90 20 21", "108 v1, 109 v2, 107 v3"},
            {"2: swing record 0xFF", kCtrl2, 0x0201, 0x0A, "0C 90 20 FF", "108 v0, 109 v0, 107 v0"},
            {"2: mode nibbles on the fan cluster", kCtrl2, 0x0202, 0x0A, "00 90 30 F1", "104 v1, 105 v255"},
            {"2: an unsupported cluster", kCtrl2, 0x0204, 0x0A, "00 00 30 01", ""},
            {"1: a Default Response does not split", kCtrl1, 0x0006, 0x0B, "01 00", ""},
        },
        xm, up);
}

TEST_F(XmThermo, M3AndAllInOneReportsToDps)
{
    // Flag bytes are split by bit: 0x05 in Basic 0x8000 sets bits 0 and 2, so DPs 106 and 129 are
    // true and 124 is false. The all-in-one reports room temperature in tenths (-250 to -25) but
    // the setpoint in whole degrees (2450 to 24). Its On/Off Default Response carries the command
    // id first, so "00 00" is Off with status success and yields DP 130 false.
    run_up(
        {
            {"M3 C: room temperature unscaled as DP 24", kM3C, 0x0201, 0x0A, "00 00 29 66 08", "24 v2150"},
            {"M3 D: the same as DP 3", kM3D, 0x0201, 0x0A, "00 00 29 66 08", "3 v2150"},
            {"M3: three flags of Basic 0x8000", kM3E, 0x0000, 0x0A, "00 80 18 05", "106 b1, 124 b0, 129 b1"},
            {"M3: Basic 0x8001 0xFF is 22", kM3C, 0x0000, 0x0A, "01 80 20 FF", "101 e22"},
            {"M3: Basic 0x8001 3 is 2", kM3F, 0x0000, 0x0A, "01 80 20 03", "101 e2"},
            {"M3 C: 0x0012 is not of its sub-type", kM3C, 0x0201, 0x0A, "12 00 29 66 08 11 00 29 66 08",
             "16 v2150"},
            {"M3 F: 0x0012 is DP 120", kM3F, 0x0201, 0x0A, "12 00 29 66 08", "120 v2150"},
            {"M3: fan cluster FanMode has no row", kM3E, 0x0202, 0x0A, "00 00 30 01", ""},
            {"M3 E and F: 0x9011", kM3E, 0x0202, 0x0A, "11 90 21 2C 01", "105 v300"},
            {"M3 F: 0x9011 is DP 128", kM3F, 0x0202, 0x0A, "11 90 21 2C 01", "128 v300"},
            {"M3 C: 0x8007 bit 0, E bit 1", kM3C, 0x0000, 0x0A, "07 80 18 02", "117 b0"},
            {"M3 E: 0x8007 bit 1", kM3E, 0x0000, 0x0A, "07 80 18 02", "110 b1"},
            {"AIO: room temperature -250 is -25", kAio, 0x0201, 0x0A, "00 00 29 06 FF", "3 v-25"},
            {"AIO: cooling setpoint 2450 is 24", kAio, 0x0201, 0x0A, "11 00 29 92 09", "2 v24"},
            {"AIO: fan speed auto", kAio, 0x0202, 0x0A, "00 00 30 05", "103 e3"},
            {"AIO: fan speed 0 is reported 0", kAio, 0x0202, 0x0A, "00 00 30 00", "103 e0"},
            {"AIO: fresh-air mode 0 gives no DP", kAio, 0x0202, 0x0A, "03 90 30 00", ""},
            {"AIO: fresh-air mode 2 is 1", kAio, 0x0202, 0x0A, "03 90 30 02", "125 e1"},
            {"AIO: error code 7 is 1", kAio, 0x0201, 0x0A, "01 90 21 07 00", "12 m1"},
            {"AIO: error code 0 is 0", kAio, 0x0201, 0x0A, "01 90 21 00 00", "12 m0"},
            {"AIO: mode out of range reported as is", kAio, 0x0201, 0x0A, "1C 00 30 05", "4 e5"},
            {"AIO: On/Off Default Response", kAio, 0x0006, 0x0B, "00 00", "130 b0"},
            {"AIO: an unsupported cluster", kAio, 0x0405, 0x0A, "00 00 21 10 00", ""},
        },
        xm, up);
}

} // namespace
