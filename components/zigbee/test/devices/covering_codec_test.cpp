// Window coverings and curtain motors: DP commands to the exact frames the host receives, report
// frames to the exact DPs. Endpoint layout from the Lua hook: the second channel's DPs (4, 5, 6, 9,
// 11, 13) on endpoint 2, every other DP on endpoint 1.
#include "codec_link.h"

#include "kora_z3_core.h"

using namespace cdc;

namespace {

const char *kPlain0 = "00124b0000070000", *kPlain1 = "00124b0000070001", *kPlain5 = "00124b0000070005";
const char *kStd0 = "00124b0000070100", *kStd1 = "00124b0000070101", *kMotor = "00124b0000070104";
const char *kStd2 = "00124b0000070102";

class Covering : public CodecLink {
protected:
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kPlain0, uddd_of(7, 0));
        add_dev(kPlain1, uddd_of(7, 1));
        add_dev(kPlain5, uddd_of(7, 5));
        add_dev(kStd0, uddd_of(7, 0, STD));
        add_dev(kStd1, uddd_of(7, 1, STD));
        add_dev(kStd2, uddd_of(7, 2, STD));
        add_dev(kMotor, uddd_of(7, 4, STD));
        lua_ops_set([](const char *, uint8_t dpid, uint8_t *ep) {
            *ep = dpid == 4 || dpid == 5 || dpid == 6 || dpid == 9 || dpid == 11 || dpid == 13 ? 2 : 1;
            return 0;
        });
    }
    static void TearDownTestSuite()
    {
        lua_ops_clear();
        CodecLink::TearDownTestSuite();
    }
};

TEST_F(Covering, CommandsToFrames)
{
    struct Case {
        const char *name;
        const char *dev;
        std::vector<obj_dp_data> dps;
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"plain 0: DP 101 enum 2 is Stop", kPlain0, {dp(101, 3, 2)}, 0, {"0102/2/02 ep 1>1 : "}},
        {"plain 0: DP 101 as a value is refused", kPlain0, {dp(101, 1, 2)}, -4, {}},
        {"plain 0: DP 101 enum 3 is out of range", kPlain0, {dp(101, 3, 3)}, -1, {}},
        {"plain 1: DP 101 = 35 goes to lift 35", kPlain1, {dp(101, 1, 35)}, 0, {"0102/2/05 ep 1>1 : 23"}},
        {"plain 1: DP 101 = 150 is out of range", kPlain1, {dp(101, 1, 150)}, -1, {}},
        {"plain 1: DP 101 = -1 is out of range", kPlain1, {dp(101, 1, -1)}, -1, {}},
        {"plain 1: DP 102 enum 1 is Down/Close", kPlain1, {dp(102, 3, 1)}, 0, {"0102/2/01 ep 1>1 : "}},
        {"plain 0: DP 102 true writes Mode 0", kPlain0, {dp(102, 0, 1)}, 0, {"0102/1/02 ep 1>1 : 17 00 18 00"}},
        {"plain 0: DP 103 true writes Mode 1", kPlain0, {dp(103, 0, 1)}, 0, {"0102/1/02 ep 1>1 : 17 00 18 01"}},
        {"plain 5: DP 101 is not of this sub-type", kPlain5, {dp(101, 1, 10)}, -4, {}},
        {"plain 5: DP 103 writes Mode", kPlain5, {dp(103, 0, 0)}, 0, {"0102/1/02 ep 1>1 : 17 00 18 00"}},
        {"plain 0: each DP with its own type", kPlain0, {dp(101, 3, 0), dp(103, 0, 1)}, 0,
         {"0102/2/00 ep 1>1 : ", "0102/1/02 ep 1>1 : 17 00 18 01"}},
        {"plain 0: a bad DP stops after the frames before it", kPlain0, {dp(101, 3, 1), dp(104, 0, 1), dp(103, 0, 1)},
         -1, {"0102/2/01 ep 1>1 : "}},
        {"standard: DP 1 = 0 Up/Open", kStd1, {dp(1, 3, 0)}, 0, {"0102/2/00 ep 1>1 : "}},
        {"standard: DP 4 = 1 Stop on channel 2", kStd1, {dp(4, 3, 1)}, 0, {"0102/2/02 ep 1>2 : "}},
        {"standard: DP 1 = 3 is command 3", kStd1, {dp(1, 3, 3)}, 0, {"0102/2/03 ep 1>1 : "}},
        {"standard: DP 1 = 2 is Down/Close", kStd1, {dp(1, 3, 2)}, 0, {"0102/2/01 ep 1>1 : "}},
        {"standard: DP 5 = 40 lift on channel 2", kStd1, {dp(5, 1, 40)}, 0, {"0102/2/05 ep 1>2 : 28"}},
        {"standard: DP 3 calibration", kStd1, {dp(3, 3, 1)}, 0, {"0102/1/02 ep 1>1 : 01 F0 30 01"}},
        {"standard: DP 7 on the on/off cluster", kStd1, {dp(7, 0, 1)}, 0, {"0006/1/02 ep 1>1 : 00 50 30 01"}},
        {"standard: DP 9 control back on channel 2", kStd1, {dp(9, 3, 1)}, 0, {"0102/1/02 ep 1>2 : 02 F0 30 01"}},
        {"standard: DP 11 = 30 writes travel time 300", kStd1, {dp(11, 1, 30)}, 0,
         {"0102/1/02 ep 1>2 : 03 F0 21 2C 01"}},
        {"standard: DP 12 motor mode", kStd1, {dp(12, 3, 2)}, 0, {"0102/1/02 ep 1>1 : 00 80 30 02"}},
        {"standard: DP 14", kStd1, {dp(14, 3, 1)}, 0, {"0006/1/02 ep 1>1 : 01 80 30 01"}},
        {"standard: DP 15 is refused", kStd1, {dp(2, 1, 10), dp(15, 1, 1)}, -1, {"0102/2/05 ep 1>1 : 0A"}},
        {"motor: DP 1 = 2 is Down/Close", kMotor, {dp(1, 3, 2)}, 0, {"0102/2/01 ep 1>1 : "}},
        {"motor: DP 1 = 1 is Stop", kMotor, {dp(1, 3, 1)}, 0, {"0102/2/02 ep 1>1 : "}},
        {"motor: DP 1 = 7 is command 0xF0", kMotor, {dp(1, 3, 7)}, 0, {"0102/2/F0 ep 1>1 : "}},
        {"motor: DP 2 lift", kMotor, {dp(2, 1, 80)}, 0, {"0102/2/05 ep 1>1 : 50"}},
        {"motor: DP 16 on 0xE001", kMotor, {dp(16, 3, 1)}, 0, {"E001/1/02 ep 1>1 : 01 E0 30 01"}},
        {"motor: DP 3 is refused", kMotor, {dp(3, 3, 1)}, -1, {}},
    };
    for (const auto &c : cases) {
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
    Cmd raw;
    EXPECT_EQ(-1, down(kPlain1, raw.raw(kPlain1, 101, {0x01}), 0)) << "raw commands are not taken";
    EXPECT_EQ(-1, down(kStd1, raw.raw(kStd1, 1, {0x01}), 0)) << "raw commands are not taken";
    EXPECT_TRUE(frames().empty());
}

TEST_F(Covering, SceneCommandsRecordEndpoints)
{
    struct Case {
        const char *name;
        const char *dev;
        std::vector<obj_dp_data> dps;
        std::vector<uint8_t> eps;
    } cases[] = {
        {"standard DP 4 records channel 2", kStd1, {dp(4, 3, 1)}, {2}},
        {"standard both channels", kStd1, {dp(2, 1, 10), dp(5, 1, 20)}, {1, 2}},
        {"plain records endpoint 1 first", kPlain1, {dp(101, 1, 10)}, {1}},
        {"motor: endpoint 1 once for two DPs", kMotor, {dp(1, 3, 0), dp(2, 1, 30)}, {1}},
    };
    for (const auto &c : cases) {
        kora_z3_sce_list_clear();
        Cmd cmd;
        EXPECT_EQ(0, down(c.dev, cmd.obj(c.dev, c.dps, DTT_SCT_SCENE), 1)) << c.name;
        uint8_t eps[8];
        uint32_t n = kora_z3_sce_list_get(c.dev, eps);
        EXPECT_EQ(c.eps, std::vector<uint8_t>(eps, eps + n)) << c.name;
        EXPECT_EQ(c.dps.size(), frames().size()) << c.name;
    }
}

TEST_F(Covering, ReportsToDps)
{
    struct Case {
        const char *name;
        const char *dev;
        uint16_t cluster;
        uint8_t ep;
        const char *payload;
        std::vector<std::string> reports;
    } cases[] = {
        {"plain 0: position 50 is DP 101 = 2", kPlain0, 0x0102, 1, "0800 20 32", {"101 e2"}},
        {"plain 0: position 100 and Mode bit 0", kPlain0, 0x0102, 1, "0800 20 64 1700 18 03", {"101 e0, 102 b1"}},
        {"plain 0: position 0", kPlain0, 0x0102, 1, "0800 20 00", {"101 e1"}},
        {"plain 0: position 30 is no position", kPlain0, 0x0102, 1, "0800 20 1e", {}},
        {"plain 1: position and Mode", kPlain1, 0x0102, 1, "0800 20 28 1700 18 00", {"101 v40, 103 b0"}},
        {"plain 1: position 120 adds nothing", kPlain1, 0x0102, 1, "0800 20 78", {}},
        {"plain 1: another cluster", kPlain1, 0x0006, 1, "0000 10 01", {}},
        {"plain 5: nothing", kPlain5, 0x0102, 1, "0800 20 28", {}},
        {"standard 1: position 40 from endpoint 2 is DP 5", kStd1, 0x0102, 2, "0800 20 28", {"5 v40"}},
        {"standard 1: position 40 from endpoint 1 is DP 2", kStd1, 0x0102, 1, "0800 20 28", {"2 v40"}},
        {"standard 0: position 50 from endpoint 1 is DP 1 = 1", kStd0, 0x0102, 1, "0800 20 32", {"1 e1"}},
        {"standard 0: position 0 from endpoint 2 is DP 4 = 2", kStd0, 0x0102, 2, "0800 20 00", {"4 e2"}},
        {"standard 2: no position DP", kStd2, 0x0102, 1, "0800 20 28", {}},
        {"standard 1: position 120 adds nothing", kStd1, 0x0102, 1, "0800 20 78 00f0 30 01", {"1 e1"}},
        {"standard: travel time 300 from endpoint 2 is DP 11 = 30", kStd1, 0x0102, 2, "03f0 21 2c01", {"11 v30"}},
        {"standard: manufacturer attributes of endpoint 1", kStd1, 0x0102, 1,
         "00f0 30 01 01f0 30 02 02f0 30 03 0080 30 04", {"1 e1, 3 e2, 8 e3, 12 e4"}},
        {"standard: manufacturer attributes of endpoint 2", kStd1, 0x0102, 2, "00f0 30 01 01f0 30 02 0080 30 04",
         {"4 e1, 6 e2, 13 e4"}},
        {"standard: on/off cluster", kStd1, 0x0006, 1, "0050 30 01 0180 30 02", {"7 b1, 14 e2"}},
        {"standard: another cluster", kStd1, 0x0008, 1, "0000 20 01", {}},
        {"motor: control, position, back", kMotor, 0x0102, 1, "00f0 30 01 0800 20 3c 02f0 30 02",
         {"1 e1, 2 v60, 5 e2"}},
        {"motor: travel time 12 is DP 10 = 120", kMotor, 0x0102, 1, "03f0 21 0c00", {"10 v120"}},
        {"motor: travel time 6720 x 10 kept to 16 bits", kMotor, 0x0102, 1, "03f0 21 401a", {"10 v1664"}},
        {"motor: private cluster", kMotor, 0xE001, 1, "00e0 30 01 00f0 18 05 01e0 30 02", {"11 e1, 12 m5, 16 e2"}},
        {"motor: another cluster", kMotor, 0x0006, 1, "0000 10 01", {}},
    };
    for (const auto &c : cases) {
        up(c.dev, c.cluster, 1, 0x0A, c.ep, c.payload);
        EXPECT_EQ(c.reports, take_reports()) << c.name;
    }
    up(kStd1, 0x0102, 2, 0x00, 1, "00");
    EXPECT_TRUE(take_reports().empty()) << "cluster commands from the device are not taken";
    up(kStd1, 0x0102, 1, 0x01, 1, "0800 00 20 28");
    EXPECT_EQ(std::vector<std::string>{"2 v40"}, take_reports()) << "read response";
}

} // namespace
