// Smart plugs: DP commands to the exact frames the host receives, report frames to the exact DPs.
// Endpoint layout from the Lua layout hook: DPs 1-8 on endpoints 1-8, DPs 9-16 on endpoints 1-8,
// every other DP on endpoint 1.
#include "codec_link.h"

#include "kora_z3_core.h"
#include "uni_time.h"

using namespace cdc;

namespace {

// kStd carries the STD flag, kXm has the uddd that the suite set-up registers as the XM model, and
// kPlain and kPlain9 have neither. The two plain plugs differ only in sub-type: voltage from
// endpoint 2 becomes DP 7 for sub-type 1 and DP 104 for sub-type 9.
const char *kStd = "00124b0000030201";
const char *kXm = "00124b0000030307";
const char *kPlain = "00124b0000040101";
const char *kPlain9 = "00124b0000040109";
// Used both for the device entry and for the XM model setting. The two must carry the same value,
// or the XM rows would be run against a device that does not match the model.
const uint32_t kXmUddd = uddd_of(3, 0x07);

// Devices, layout hook and XM model are set up once for the suite, so the tests share them.
class Plug : public CodecLink {
protected:
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kStd, uddd_of(3, 0x01, STD));
        add_dev(kXm, kXmUddd);
        kora_z3_xm_model_set_for_test(kXmUddd);
        add_dev(kPlain, uddd_of(4, 0x01));
        add_dev(kPlain9, uddd_of(4, 0x09));
        // The hook ignores the device name, so all four plugs share one layout: DP 12 goes to
        // endpoint 4, DP 16 to endpoint 8 and DP 27 to endpoint 1. The destination endpoints in
        // the expected frames depend on it.
        lua_ops_set([](const char *, uint8_t dpid, uint8_t *ep) {
            *ep = dpid >= 1 && dpid <= 8 ? dpid : dpid >= 9 && dpid <= 16 ? (uint8_t)(dpid - 8) : 1;
            return 0;
        });
    }
    // The hook and the model are set through free functions, not through the fixture object, so
    // they are withdrawn here; otherwise they would outlive the suite.
    static void TearDownTestSuite()
    {
        lua_ops_clear();
        kora_z3_xm_model_set_for_test(0);
        CodecLink::TearDownTestSuite();
    }
};

TEST_F(Plug, ObjectCommandsToFrames)
{
    // A frame reads cluster/command type/command, source>destination endpoint, then the payload
    // bytes. Type 2 is a cluster command and type 1 a general ZCL command such as Write Attributes
    // (02). Multi-byte fields are little-endian: 300 is 0x012C and appears as 2C 01, and "02 80 30
    // 02" is attribute 0x8002, type 0x30 (enum8), value 2. The second argument of dp() is the DP
    // type: 0 boolean, 1 value, 3 enum.
    struct Case {
        const char *name;
        const char *dev;
        std::vector<obj_dp_data> dps;
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"standard: DP 12 = 300 is On With Timed Off to DP 12's endpoint", kStd, {dp(12, 1, 300)}, 0,
         {"0006/2/42 ep 1>4 : 00 2C 01 2C 01"}},
        {"standard: DP 2 toggles for 2", kStd, {dp(2, 1, 2)}, 0, {"0006/2/02 ep 1>2 : "}},
        {"standard: DP 27 writes relay status enum8", kStd, {dp(27, 3, 2)}, 0, {"0006/1/02 ep 1>1 : 02 80 30 02"}},
        {"standard: DP 28 writes light mode enum8", kStd, {dp(28, 3, 1)}, 0, {"0006/1/02 ep 1>1 : 01 80 30 01"}},
        {"standard: DP 29 writes child lock boolean", kStd, {dp(29, 0, 1)}, 0, {"0006/1/02 ep 1>1 : 00 80 10 01"}},
        {"standard: DP 30 true writes 0 to 0x8003", kStd, {dp(30, 0, 1)}, 0, {"0006/1/02 ep 1>1 : 03 80 10 00"}},
        {"standard: DP 30 false writes 1", kStd, {dp(30, 0, 0)}, 0, {"0006/1/02 ep 1>1 : 03 80 10 01"}},
        {"standard: DP 31 writes backlight enum8", kStd, {dp(31, 3, 1)}, 0, {"0006/1/02 ep 1>1 : 00 50 30 01"}},
        {"standard: DP 43 text", kStd, {dps(43, "hi")}, 0, {"E000/2/FB ep 1>1 : 68 69"}},
        {"standard: DP 43 as a value is skipped", kStd, {dp(43, 1, 1), dp(1, 0, 1)}, 0, {"0006/2/01 ep 1>1 : "}},
        {"standard: DP 45 one byte on 0xE001 0xE4", kStd, {dp(45, 0, 1)}, 0, {"E001/2/E4 ep 1>1 : 01"}},
        {"standard: DP 66 true is 0xE8", kStd, {dp(66, 0, 1)}, 0, {"E001/2/E8 ep 1>1 : "}},
        {"standard: DP 66 false is 0xE9", kStd, {dp(66, 0, 0)}, 0, {"E001/2/E9 ep 1>1 : "}},
        {"standard: unsupported DP stops the command", kStd, {dp(1, 0, 1), dp(50, 1, 1), dp(2, 0, 1)}, -1,
         {"0006/2/01 ep 1>1 : "}},
        {"XM: DP 11 = 43201 reads the times", kXm, {dp(11, 1, 43201)}, 0, {"0006/1/00 ep 1>3 : 01 40 02 40"}},
        {"XM: DP 11 = 5 is On With Timed Off", kXm, {dp(11, 1, 5)}, 0, {"0006/2/42 ep 1>3 : 00 05 00 05 00"}},
        {"XM: DP 1 false is Off", kXm, {dp(1, 0, 0)}, 0, {"0006/2/00 ep 1>1 : "}},
        {"XM: DP 108 true writes 0", kXm, {dp(108, 0, 1)}, 0, {"0006/1/02 ep 1>1 : 03 80 10 00"}},
        {"XM: DP 106 writes 0x8001 enum8", kXm, {dp(106, 3, 2)}, 0, {"0006/1/02 ep 1>1 : 01 80 30 02"}},
        {"XM: DP 2 is refused", kXm, {dp(2, 0, 1)}, -1, {}},
        {"plain: every DP is On/Off", kPlain, {dp(2, 0, 0), dp(40, 1, 1)}, 0,
         {"0006/2/00 ep 1>2 : ", "0006/2/01 ep 1>1 : "}},
    };
    // A DP of the wrong type is passed over and the command goes on, while an unsupported DP ends
    // it with -1. Frames sent before that point are still expected: with DPs 1, 50 and 2 only the
    // frame of DP 1 appears.
    for (const auto &c : cases) {
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1)) << c.name;
        // The exact comparison needs frames() to return just what was sent since its previous
        // call, so it has to be read once per case, even where nothing is expected.
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
}

TEST_F(Plug, RawCommandsToFrames)
{
    // The 128 and 129 byte rows pin the length limit of DP 210 from both sides: the longer one is
    // refused as a whole, not cut. The same DP 46 is tried on all three kinds to show that only
    // the standard plug maps it.
    struct Case {
        const char *name;
        const char *dev;
        uint8_t dpid;
        std::vector<uint8_t> data;
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"raw 46 on 0xE001 0xE5", kStd, 46, {1, 2}, 0, {"E001/2/E5 ep 1>1 : 01 02"}},
        {"raw 48 on 0xE6", kStd, 48, {3}, 0, {"E001/2/E6 ep 1>1 : 03"}},
        {"raw 49 on 0xE7", kStd, 49, {4}, 0, {"E001/2/E7 ep 1>1 : 04"}},
        {"raw 209 on 0xE000 0xF8", kStd, 209, {5}, 0, {"E000/2/F8 ep 1>1 : 05"}},
        {"raw 210 of 128 bytes", kStd, 210, std::vector<uint8_t>(128, 0x11), 0,
         {"E000/2/F7 ep 1>1 : " + tohex(std::vector<uint8_t>(128, 0x11).data(), 128)}},
        {"raw 210 of 129 bytes", kStd, 210, std::vector<uint8_t>(129, 0x11), -1, {}},
        {"unknown raw DP", kStd, 47, {1}, -1, {}},
        {"XM has no raw mapping", kXm, 46, {1}, -1, {}},
        {"plain has no raw mapping", kPlain, 46, {1}, -1, {}},
    };
    for (const auto &c : cases) {
        Cmd cmd;
        // The last argument is 0 for a raw command and 1 for the object commands of the other
        // tests; it has to match the way the command was built.
        EXPECT_EQ(c.result, down(c.dev, cmd.raw(c.dev, c.dpid, c.data), 0)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
}

TEST_F(Plug, SceneCommands)
{
    Cmd cmd;
    // ASSERT, because the endpoint list read below means nothing if the scene command failed.
    ASSERT_EQ(0, down(kStd, cmd.obj(kStd, {dp(12, 1, 300), dp(45, 0, 1), dp(27, 3, 1)}, DTT_SCT_SCENE), 1));
    EXPECT_EQ(3u, frames().size());
    uint8_t eps[8];
    uint32_t n = kora_z3_sce_list_get(kStd, eps);
    // The list keeps the order of the DPs instead of sorting, hence 04 before 01. DP 45 does send
    // a frame, which is why three frames give only two entries.
    EXPECT_EQ("04 01", tohex(eps, n)) << "DP 12 adds 4, DP 45 nothing, DP 27 adds 1";

    std::vector<obj_dp_data> nine;
    // DP 9 shares endpoint 1 with DP 1, so the nine DPs cover eight endpoints, and the command is
    // still refused. The refusal comes before the first frame and leaves the scene list empty.
    for (uint8_t i = 1; i <= 9; i++)
        nine.push_back(dp(i, 0, 1));
    EXPECT_EQ(-1, down(kPlain, cmd.obj(kPlain, nine, DTT_SCT_SCENE), 1));
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(0u, kora_z3_sce_list_get(kPlain, eps));
}

TEST_F(Plug, ReportsToDps)
{
    // A report record is attribute id, type and value; a read response (command 0x01) has a status
    // byte before the type. All DPs of one frame are expected in a single report, in payload
    // order. A letter gives the DP type: b boolean, v value, e enum, m bitmap, s text. For
    // voltage, fd08 is 0x08FD = 2301, given as 23010 by the standard plug and unscaled as 2301 by
    // the XM one. For temperature, dafd is -550 and becomes -5, so the division rounds towards
    // zero.
    struct Case {
        const char *name;
        const char *dev;
        uint16_t cluster;
        uint8_t cmd_type, cmd;
        uint8_t ep;
        const char *payload;
        std::vector<std::string> reports;
    } cases[] = {
        {"standard: 0x8003 = 5 gives DP 30 false and DP 26 = 1", kStd, 0x0006, 1, 0x0A, 1, "0380 30 05",
         {"30 b0, 26 m1"}},
        {"standard: 0x8003 = 0 gives DP 30 true", kStd, 0x0006, 1, 0x0A, 1, "0380 30 00", {"30 b1"}},
        {"standard: MeasuredValue -550 gives DP 47 = -5", kStd, 0x0402, 1, 0x0A, 1, "0000 29 dafd", {"47 v-5"}},
        {"standard: Default Response after On from endpoint 3", kStd, 0x0006, 1, 0x0B, 3, "01 00", {"3 b1"}},
        {"standard: several on/off attributes of one report", kStd, 0x0006, 1, 0x0A, 2,
         "0000 10 01 0140 21 0a00 0080 10 01", {"2 b1, 10 v10, 29 b1"}},
        {"standard: read response of metering and power", kStd, 0x0702, 1, 0x01, 1, "0000 00 25 0a0000000000",
         {"17 v100"}},
        {"standard: voltage, current and power", kStd, 0x0B04, 1, 0x0A, 1, "0805 21 0500 0b05 29 0200 0505 21 fd08",
         {"18 v5, 19 v20, 20 v23010"}},
        {"standard: 0xE001 list", kStd, 0xE001, 1, 0x0A, 1, "00d0 20 07 01d0 1b 03000000 03d0 23 01000000",
         {"21 v7, 26 m3, 22 v1"}},
        {"standard: 0xD001 is raw DP 210", kStd, 0xE000, 1, 0x0A, 1, "01d0 41 02 aabb", {"raw 210 : AA BB"}},
        {"standard: 0xD003 text", kStd, 0xE000, 1, 0x0A, 1, "03d0 42 03 616263", {"43 s'abc'"}},
        {"standard: unknown cluster", kStd, 0x0300, 1, 0x0A, 1, "0000 20 01", {}},
        {"XM: OnTime 0 with OffWaitTime 25 gives DP 11 = 25", kXm, 0x0006, 1, 0x0A, 1, "0140 21 0000 0240 21 1900",
         {"11 v25"}},
        {"XM: 0x8001 from endpoint 2 gives nothing", kXm, 0x0006, 1, 0x0A, 2, "0180 30 01", {}},
        {"XM: voltage not scaled", kXm, 0x0B04, 1, 0x0A, 1, "0505 21 fd08", {"104 v2301"}},
        {"plain: voltage 2301 from endpoint 2 is DP 7", kPlain, 0x0B04, 1, 0x0A, 2, "0505 21 fd08", {"7 v23010"}},
        {"plain sub-type 9: voltage is DP 104", kPlain9, 0x0B04, 1, 0x0A, 2, "0505 21 fd08", {"104 v23010"}},
        {"plain: on/off then energy order", kPlain, 0x0006, 1, 0x0A, 1, "0000 10 01", {"1 b1"}},
        {"plain: unknown cluster", kPlain, 0x0402, 1, 0x0A, 1, "0000 29 dafd", {}},
        {"0xE4 is DP 45", kStd, 0xE001, 2, 0xE4, 1, "01", {"45 b1"}},
        {"0xE5 is raw DP 46", kStd, 0xE001, 2, 0xE5, 1, "aa 01", {"raw 46 : AA 01"}},
        {"0xE2 is not taken", kStd, 0xE001, 2, 0xE2, 1, "01", {}},
        {"commands of another cluster", kStd, 0x0006, 2, 0xE4, 1, "01", {}},
    };
    for (const auto &c : cases) {
        // On/off records use the source endpoint: from endpoint 2, attribute 0x0000 gives DP 2 and
        // OnTime (0x4001) gives DP 10, that is, endpoint plus 8.
        up(c.dev, c.cluster, c.cmd_type, c.cmd, c.ep, c.payload);
        EXPECT_EQ(c.reports, take_reports()) << c.name;
    }
}

TEST_F(Plug, DailyStatisticsAndGroupFrames)
{
    int tz = 0;
    // The zone is read, not assumed, so the expected times hold for whatever zone is set when the
    // test runs.
    uni_get_time_zone_seconds(&tz);
    // The same moment is in the payloads as 00f15365, the little-endian form of 0x6553F100.
    const uint32_t t = 1700000000;
    // Without a DP service the first report fails and ends the items.
    up(kStd, 0xE001, 2, 0xE1, 1, "03 00f15365 01000000 02000000 03000000");
    // The value 1 is reported as 10, and the time has the zone offset taken off. The unsigned
    // subtraction also works for zones west of UTC: with tz = -3600 it wraps to t + 3600.
    EXPECT_EQ(std::vector<std::string>{"stat 17 v10 @" + std::to_string(t - (uint32_t)tz)}, take_reports());
    // The count byte says 5 but one value follows, so decoding must be bounded by the frame's
    // length and not by the count.
    up(kStd, 0xE001, 2, 0xE1, 1, "05 00f15365 01000000");
    EXPECT_EQ(std::vector<std::string>{"stat 17 v10 @" + std::to_string(t - (uint32_t)tz)}, take_reports())
        << "five claimed, one present";

    z3_zcl_msg m;
    // A frame sent to group 0x4002 gives no device report, but the decoder still leaves the DP it
    // found in the message: attribute 0x0508 is DP 18.
    up(kStd, 0x0B04, 1, 0x0A, 1, "0805 21 0500", 0x4002, &m);
    EXPECT_TRUE(take_reports().empty());
    EXPECT_EQ(18, m.dp_id);
}

} // namespace
