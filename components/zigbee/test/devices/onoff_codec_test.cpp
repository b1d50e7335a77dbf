// On/off lights, switches and ZLL on/off lights: DP commands to the exact frames the host receives,
// and report frames to the exact DPs. The endpoint layout of the devices comes from the Lua layout
// hook: DPs 1-6 on endpoints 1-6, DPs 7-12 on endpoints 1-6, every other DP on endpoint 1.
#include "codec_link.h"

#include "kora_z3_core.h"
#include "kora_z3_dp_report.h"
#include "uni_time.h"

using namespace cdc;

namespace {

// The ids only name the devices in the tables below. The type, subtype and STD flag that the cases
// differ by come with the uddd registered for each id in SetUpTestSuite.
const char *kPlain = "00124b0000020101";
const char *kSp81 = "00124b0000020181";
const char *kSp82 = "00124b0000020182";
const char *kSp83 = "00124b0000020183";
const char *kStd = "00124b0000020201";
const char *kStd12 = "00124b0000020212";
const char *kStd11 = "00124b0000020211";
const char *kCard = "00124b0000020230";
const char *kStdBind = "00124b0000020202"; // uddd2 bit 27: private scene cluster
const char *kXm = "00124b0000020305";
const char *kSw = "00124b00000d0101";
const char *kSwStd = "00124b00000d0201";
const char *kSwStd12 = "00124b00000d0212";
const char *kSwA = "00124b00000d0213"; // typeA scene switch
const char *kSwBind = "00124b00000d0102"; // uddd2 bit 27: private scene cluster
const char *kZll4 = "00124b0000110401";
const char *kZll5 = "00124b0000110501";
// Kept as one constant because the same value must be given both to the device and to the XM model
// setting.
const uint32_t kXmUddd = uddd_of(2, 0x05);

// The devices and the layout hook are set up once and shared by all the tests here, so a test that
// installs anything else has to remove it before it ends.
class OnOff : public CodecLink {
protected:
    // Hides the static method of the same name in the base class, so the base setup has to be
    // called explicitly, and it runs before the devices are added.
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kPlain, uddd_of(2, 0x01));
        add_dev(kSp81, uddd_of(2, 0x81));
        add_dev(kSp82, uddd_of(2, 0x82));
        add_dev(kSp83, uddd_of(2, 0x83));
        add_dev(kStd, uddd_of(2, 0x01, STD));
        add_dev(kStd12, uddd_of(2, 0x12, STD));
        add_dev(kStd11, uddd_of(2, 0x11, STD));
        add_dev(kCard, uddd_of(2, 0x30, STD));
        add_dev(kStdBind, uddd_of(2, 0x02, STD), 1u << 27);
        add_dev(kXm, kXmUddd);
        // This setting is global and names the uddd that is treated as the XM model. The teardown
        // puts it back to 0 so that later suites do not inherit it.
        kora_z3_xm_model_set_for_test(kXmUddd);
        add_dev(kSw, uddd_of(13, 0x01));
        add_dev(kSwStd, uddd_of(13, 0x01, STD));
        add_dev(kSwStd12, uddd_of(13, 0x12, STD));
        add_dev(kSwA, uddd_of(13, 0x13));
        // Has the same uddd as kSw and differs only in bit 27 of uddd2, so a different result for
        // the same frame comes from that bit alone.
        add_dev(kSwBind, uddd_of(13, 0x01), 1u << 27);
        add_dev(kZll4, uddd_of(4, 0x01, 1u << 16));
        add_dev(kZll5, uddd_of(5, 0x01, 1u << 16));
        // The lambda captures nothing and can serve as a plain function pointer. It explains the
        // destinations in the tables: DP 8 goes to endpoint 2 (8 - 6), and DP 101 falls through to
        // endpoint 1.
        lua_ops_set([](const char *, uint8_t dpid, uint8_t *ep) {
            *ep = dpid >= 1 && dpid <= 6 ? dpid : dpid >= 7 && dpid <= 12 ? (uint8_t)(dpid - 6) : 1;
            return 0;
        });
    }
    // Undoes the setup in reverse, with the base class last. The Lua hook and the XM setting are
    // process-wide and would otherwise reach the suites that follow.
    static void TearDownTestSuite()
    {
        lua_ops_clear();
        kora_z3_xm_model_set_for_test(0);
        CodecLink::TearDownTestSuite();
    }
};

// One command and what must come of it. In the frame text, type 1 is a general ZCL command and
// type 2 one of the cluster itself. "0006/1/02 ep 1>1 : 01 50 20 1E" is thus a Write Attributes to
// cluster 0x0006, with attribute 0x5001 low byte first, type 0x20 (uint8) and value 30. The frames
// are compared even when the result is an error, because those sent before the failing DP still
// count.
struct DownCase {
    const char *name;
    const char *dev;
    std::vector<obj_dp_data> dps;
    int result;
    std::vector<std::string> frames; // cluster/type/command ep src>dst : payload
};

// The payloads follow from the DP values. DP 31 = 30 times 10 is 300 = 0x012C, sent as 2C 01. DP 8
// = 300 fills both the on time and the off wait time of On With Timed Off. DP 2 = 500 on the 0x12
// light becomes 500 * 254 / 1000 = 127 (7F), whereas DP 102 = 500 on the special light becomes 128
// (80). A skipped DP lets the rest of the command go on with result 0, but a refused one ends in a
// negative result.
TEST_F(OnOff, ObjectCommandsToFrames)
{
    const DownCase cases[] = {
        {"plain light: one On/Off per DP, to its endpoint", kPlain, {dp(1, 0, 1), dp(2, 0, 1)}, 0,
         {"0006/2/01 ep 1>1 : ", "0006/2/01 ep 1>2 : "}},
        {"plain light: value 5 toggles", kPlain, {dp(1, 1, 5)}, 0, {"0006/2/02 ep 1>1 : "}},
        {"plain light: value 0 is Off", kPlain, {dp(3, 0, 0)}, 0, {"0006/2/00 ep 1>3 : "}},
        {"special 0x81: DP 101 is On/Off", kSp81, {dp(101, 0, 1)}, 0, {"0006/2/01 ep 1>1 : "}},
        {"special 0x82: DP 101 value writes OffTime uint8", kSp82, {dp(101, 1, 30)}, 0,
         {"0006/1/02 ep 1>1 : 01 50 20 1E"}},
        {"special 0x82: DP 101 as bool is unsupported", kSp82, {dp(101, 0, 1)}, -4, {}},
        {"special: DP 102 = 500 moves to level 128", kSp82, {dp(102, 1, 500)}, 0, {"0008/2/00 ep 1>1 : 80 00 00"}},
        {"special: DP 103 writes 0x5003 enum8, DP 104 is Off, DP 7 skipped", kSp82,
         {dp(103, 3, 2), dp(7, 0, 1), dp(104, 0, 1)}, 0, {"0006/1/02 ep 1>1 : 03 50 30 02", "0006/2/00 ep 1>1 : "}},
        {"standard 0x12: DP 2 = 500 moves to level 127 in 1", kStd12, {dp(2, 1, 500)}, 0,
         {"0008/2/00 ep 1>2 : 7F 01 00"}},
        {"standard 0x12: DP 3 writes OnLevel as a level", kStd12, {dp(3, 1, 1000)}, 0,
         {"0008/1/02 ep 1>3 : 02 00 20 FE"}},
        {"standard 0x12: DP 31 writes 0x0010 uint16 times 10", kStd12, {dp(31, 1, 30)}, 0,
         {"0008/1/02 ep 1>1 : 10 00 21 2C 01"}},
        {"standard: DP 13 = 1 to endpoint 0xFF", kStd, {dp(13, 0, 1)}, 0, {"0006/2/01 ep 1>255 : "}},
        {"standard: DP 41 = 2 writes 0xD020 to endpoint 2", kStd, {dp(41, 3, 2)}, 0,
         {"E001/1/02 ep 1>2 : 20 D0 30 02"}},
        {"standard: DP 44 is refused", kStd, {dp(44, 3, 1)}, -1, {}},
        {"standard: DP 8 = 300 is On With Timed Off", kStd, {dp(8, 1, 300)}, 0,
         {"0006/2/42 ep 1>2 : 00 2C 01 2C 01"}},
        {"standard: DP 30 writes 0xD010 enum8", kStd, {dp(30, 3, 1)}, 0, {"E001/1/02 ep 1>1 : 10 D0 30 01"}},
        {"standard: DP 49 writes 0xD083 uint16", kStd, {dp(49, 1, 0x1234)}, 0, {"E001/1/02 ep 1>1 : 83 D0 21 34 12"}},
        {"standard: DP 19 text on 0xE000 command 0xFB", kStd, {dps(19, "abc")}, 0, {"E000/2/FB ep 1>1 : 61 62 63"}},
        {"standard: DP 19 as a value is skipped", kStd, {dp(19, 1, 3), dp(1, 0, 1)}, 0, {"0006/2/01 ep 1>1 : "}},
        {"standard: frames before an unsupported DP stay sent", kStd, {dp(1, 0, 1), dp(99, 0, 1)}, -1,
         {"0006/2/01 ep 1>1 : "}},
        {"standard 0x11: DP 42 writes 0xD050 by DP", kStd11, {dp(42, 3, 1)}, 0, {"E001/1/02 ep 1>1 : 50 D0 30 01"}},
        {"standard 0x11: DP 43 writes 0xD070 boolean", kStd11, {dp(43, 0, 1)}, 0, {"E001/1/02 ep 1>1 : 70 D0 10 01"}},
        {"standard 0x01: DP 43 writes 0xD020 to endpoint 4", kStd, {dp(43, 3, 1)}, 0,
         {"E001/1/02 ep 1>4 : 20 D0 30 01"}},
        {"card switch: DP 1's value is the command", kCard, {dp(1, 1, 0x42)}, 0, {"0006/2/42 ep 1>1 : "}},
        {"card switch: DP 2 writes 0x5001 uint8, DP 3 sends nothing", kCard, {dp(2, 1, 9), dp(3, 0, 1)}, 0,
         {"0006/1/02 ep 1>1 : 01 50 20 09"}},
        {"XM: DP 7 = 43201 reads OnTime and OffWaitTime", kXm, {dp(7, 1, 43201)}, 0,
         {"0006/1/00 ep 1>1 : 01 40 02 40"}},
        {"XM: DP 7 = 300 is On With Timed Off", kXm, {dp(7, 1, 300)}, 0, {"0006/2/42 ep 1>1 : 00 2C 01 2C 01"}},
        {"XM: DP 101 writes 0x8001 enum8", kXm, {dp(101, 3, 1)}, 0, {"0006/1/02 ep 1>1 : 01 80 30 01"}},
        {"XM: DP 5 is refused", kXm, {dp(5, 0, 1)}, -1, {}},
        {"switch: DP 1 nonzero is On, direct to endpoint 1", kSw, {dp(1, 1, 3)}, 0, {"0006/2/01 ep 1>1 : "}},
        {"switch: DP 10 is command 0xFE [0A value]", kSw, {dp(10, 3, 7)}, 0, {"E001/2/FE ep 1>1 : 0A 07"}},
        {"switch: DP 11 as 32-bit big-endian", kSw, {dp(11, 1, 0x01020304)}, 0, {"E001/2/FE ep 1>1 : 0B 01 02 03 04"}},
        {"switch: DP 5 sends nothing", kSw, {dp(5, 0, 1)}, 0, {}},
        {"ZLL: DP 1 On by DP", kZll4, {dp(1, 0, 1)}, 0, {"0006/2/01 ep 1>1 : "}},
        {"ZLL: DP 4 is refused", kZll4, {dp(4, 0, 1)}, -1, {}},
    };
    // Each case is compared with its own frames only, so a frame carried over from the case before
    // would fail the next one.
    for (const DownCase &c : cases) {
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
}

TEST_F(OnOff, RawCommandsToFrames)
{
    // The record holds three 32-bit numbers, high byte first, followed by eight bytes that are not
    // sent. The frame shortens the numbers to one byte for the button, two for the group with the
    // low byte first and one for the scene: 01 34 12 05.
    std::vector<uint8_t> bind = hx("00000001 00001234 00000005 6b69746368656e00"); // button 1, group 0x1234, scene 5
    struct Case {
        const char *name;
        const char *dev;
        uint8_t dpid;
        std::vector<uint8_t> data;
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"standard raw 209 on 0xE000 command 0xF8", kStd, 209, {0xAA, 0xBB}, 0, {"E000/2/F8 ep 1>1 : AA BB"}},
        {"standard raw 210 on command 0xF7", kStd, 210, {0x01}, 0, {"E000/2/F7 ep 1>1 : 01"}},
        {"standard raw over 128 bytes", kStd, 210, std::vector<uint8_t>(129, 1), -1, {}},
        {"standard raw 39 without the private scene cluster", kStd, 39, bind, 0, {}},
        {"standard raw 39 binding record", kStdBind, 39, bind, 0, {"E000/2/E1 ep 1>1 : 01 34 12 05"}},
        {"standard unknown raw DP", kStd, 77, {1}, -1, {}},
        {"plain light refuses raw", kPlain, 1, {1}, -1, {}},
        {"XM refuses raw", kXm, 1, {1}, -1, {}},
        {"switch raw 17 on 0xE001 command 0xFC", kSw, 17, {0xAA, 0xBB}, 0, {"E001/2/FC ep 1>1 : AA BB"}},
        {"switch raw 28 on command 0xFB", kSw, 28, {0x05}, 0, {"E001/2/FB ep 1>1 : 05"}},
        {"switch raw 16 on command 0xFD", kSw, 16, {0x06}, 0, {"E001/2/FD ep 1>1 : 06"}},
        {"switch unknown raw DP", kSw, 18, {0x06}, -1, {}},
        {"ZLL refuses raw", kZll4, 1, {1}, -1, {}},
    };
    // The result alone does not tell whether anything was sent: raw DP 39 returns 0 both with and
    // without the private scene cluster. Comparing the frames is what separates the two.
    for (const Case &c : cases) {
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.raw(c.dev, c.dpid, c.data), 0)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
}

// A command marked as a scene also notes, per device, the endpoints it addressed, and this list is
// read back as hex. An endpoint comes from the layout, so DP 8 is noted as 02 and not 08. A DP may
// send a frame and still add no endpoint, as DP 6 does on the 0x12 light, which is why the frame
// count and the list are checked separately.
TEST_F(OnOff, SceneCommandsRecordTheirEndpoints)
{
    struct Case {
        const char *name;
        const char *dev;
        std::vector<obj_dp_data> dps;
        int result;
        size_t nframes;
        std::string eps;
    } cases[] = {
        {"standard 0x12: DP 6 adds no byte, DP 1 adds 1", kStd12, {dp(6, 1, 10), dp(1, 0, 1)}, 0, 2, "01"},
        {"standard: timed DP 8 adds 2, DP 14 adds 1", kStd, {dp(8, 1, 10), dp(14, 3, 1)}, 0, 2, "02 01"},
        {"plain: all DP ids first", kPlain, {dp(2, 0, 1), dp(3, 0, 1)}, 0, 2, "02 03"},
        {"plain: more than 8 DPs send nothing", kPlain,
         {dp(1, 0, 1), dp(2, 0, 1), dp(3, 0, 1), dp(4, 0, 1), dp(5, 0, 1), dp(6, 0, 1), dp(1, 0, 1), dp(2, 0, 1),
          dp(3, 0, 1)},
         -1, 0, ""},
        {"ZLL: endpoint 1", kZll4, {dp(2, 0, 1)}, 0, 1, "01"},
    };
    for (const Case &c : cases) {
        // The list outlives a command. The last two plain light cases use the same device, so
        // without clearing, the refused command would still show the 02 03 of the case before it.
        kora_z3_sce_list_clear();
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps, DTT_SCT_SCENE), 1)) << c.name;
        EXPECT_EQ(c.nframes, frames().size()) << c.name;
        // Has room for eight endpoints, the same number as the most DPs a plain light's scene
        // command may hold. The case with nine DPs expects no frame and no entry.
        uint8_t eps[8];
        uint32_t n = kora_z3_sce_list_get(c.dev, eps);
        EXPECT_EQ(c.eps, tohex(eps, n)) << c.name;
    }
}

// One incoming frame and the reports it must cause. The payload starts behind the ZCL header, and
// its attribute ids have the low byte first: "0140 21 1400" is attribute 0x4001, type 0x21
// (uint16), value 20. In the expected text, b, v, e and s mark a boolean, value, enum and string
// DP. DPs reported together share one string, as in "47 e2, 49 v4660", so splitting them over two
// reports would fail.
struct UpCase {
    const char *name;
    const char *dev;
    uint16_t cluster;
    uint8_t cmd_type, cmd;
    uint8_t ep;
    const char *payload;
    std::vector<std::string> reports;
};

// The scalings can be followed by hand. Level 254 is 1000, while level 1 would be about 3 and is
// raised to 10. The special light turns level 128 into 502, so the 500 that was sent as level 128
// does not come back unchanged. Inside 0xD040 the string's first byte is the DP and the rest its
// value, high byte first, unlike the ZCL fields around it: 0B 0000012C is DP 11 = 300. A Default
// Response carries the command and then a status, so "01 00" after On reports the switch as on.
TEST_F(OnOff, ReportsToDps)
{
    const UpCase cases[] = {
        {"standard 0x12 switch: On/Off of endpoint 2 is DP 7", kSwStd12, 0x0006, 1, 0x0A, 2, "0000 10 01", {"7 b1"}},
        {"standard switch: On/Off of endpoint 2 is DP 2", kSwStd, 0x0006, 1, 0x0A, 2, "0000 10 01", {"2 b1"}},
        {"standard light: level 1 floors at 10 (endpoint 1: DP 2)", kStd, 0x0008, 1, 0x0A, 1, "0000 20 01",
         {"2 v10"}},
        {"standard light: level 254 is 1000", kStd, 0x0008, 1, 0x0A, 1, "0000 20 FE", {"2 v1000"}},
        {"standard: OnTime 0 with OffWaitTime 20 reports OnTime", kStd, 0x0006, 1, 0x0A, 1,
         "0140 21 0000 0240 21 1400", {"7 v0"}},
        {"standard: OffWaitTime alone", kStd, 0x0006, 1, 0x0A, 1, "0240 21 1400", {"7 v20"}},
        {"XM: OnTime 0 with OffWaitTime 20 reports 20", kXm, 0x0006, 1, 0x0A, 1, "0140 21 0000 0240 21 1400",
         {"7 v20"}},
        {"XM: 0x8001 only from endpoint 1", kXm, 0x0006, 1, 0x0A, 2, "0180 30 01", {}},
        {"standard: Default Response after On, endpoint 3", kStd, 0x0006, 1, 0x0B, 3, "01 00", {"3 b1"}},
        {"standard: several private attributes", kStd, 0xE001, 1, 0x0A, 1, "30d0 30 02 83d0 21 3412", {"47 e2, 49 v4660"}},
        {"standard: 0xD040 names DP 11 (value, big-endian)", kStd, 0xE001, 1, 0x0A, 1, "40d0 41 05 0B0000012C",
         {"11 v300"}},
        {"standard: 0xD040 without its value byte adds nothing", kStd, 0xE001, 1, 0x0A, 1, "40d0 41 01 0B", {}},
        {"standard: 0xD040 raw DP 17", kStd, 0xE001, 1, 0x0A, 1, "40d0 41 03 11AABB", {"raw 17 : AA BB"}},
        {"standard: list attribute 0xD000 to DP 24", kStd, 0xE001, 1, 0x0A, 1, "00d0 20 05", {"24 v5"}},
        {"standard: 0xD004 of 0xE001 to DP 26", kStd, 0xE001, 1, 0x0A, 1, "04d0 23 01000000", {"26 v1"}},
        {"standard: metering 48-bit total times 10", kStd, 0x0702, 1, 0x0A, 1, "0000 25 640000000000", {"20 v1000"}},
        {"standard: power times 10", kStd, 0x0B04, 1, 0x0A, 1, "0b05 29 0a00", {"22 v100"}},
        {"standard: 0xE000 0xD001 is raw DP 210, reported alone", kStd, 0xE000, 1, 0x0A, 1, "01d0 41 02 aabb 03d0 42 01 41",
         {"raw 210 : AA BB"}},
        {"standard: 0xE000 0xD003 text", kStd, 0xE000, 1, 0x0A, 1, "03d0 42 02 6869", {"19 s'hi'"}},
        {"standard: unknown cluster", kStd, 0x0300, 1, 0x0A, 1, "0000 20 01", {}},
        {"special 0x83: On/Off is DP endpoint + 104 (enum)", kSp83, 0x0006, 1, 0x0A, 1, "0000 10 01", {"105 e1"}},
        {"special 0x83: Default Response is DP endpoint (bool)", kSp83, 0x0006, 1, 0x0B, 1, "01 00", {"1 b1"}},
        {"special 0x82: level 128 is 502", kSp82, 0x0008, 1, 0x0A, 1, "0000 20 80", {"102 v502"}},
        {"special 0x81: On/Off is DP 101", kSp81, 0x0006, 1, 0x0A, 1, "0000 10 00 0150 20 05", {"101 b0, 101 v5"}},
        {"plain light: attribute 0 of any cluster", kPlain, 0x0008, 1, 0x0A, 2, "0000 20 01", {"2 b1"}},
        {"plain light: scene button 0xFD", kPlain, 0x0006, 2, 0xFD, 2, "03", {"36 e3"}},
        {"typeA switch: button byte 1 on endpoint 3 is DP 6 = 0", kSwA, 0x0006, 2, 0xFD, 3, "01", {"6 e0"}},
        {"plain switch: button byte 1 on endpoint 3 is DP 3 = 1", kSw, 0x0006, 2, 0xFD, 3, "01", {"3 e1"}},
        {"plain switch: other command", kSw, 0x0006, 2, 0x01, 3, "01", {}},
        {"ZLL type 5: endpoint 2 is DP 1", kZll5, 0x0006, 1, 0x0A, 2, "0000 10 01", {"1 b1"}},
        {"ZLL type 4: endpoint 2 is DP 2", kZll4, 0x0006, 1, 0x0A, 2, "0000 10 01", {"2 b1"}},
        {"ZLL type 4: endpoint 5 is DP 1", kZll4, 0x0006, 1, 0x0B, 5, "00 00", {"1 b0"}},
    };
    // take_reports is called for each case, also where nothing is expected, so a stray report is
    // blamed on the frame that caused it.
    for (const UpCase &c : cases) {
        up(c.dev, c.cluster, c.cmd_type, c.cmd, c.ep, c.payload);
        EXPECT_EQ(c.reports, take_reports()) << c.name;
    }
}

// A record is taken only with the type its attribute has: a record of another type, of no data or
// running past the frame is skipped, and a later record of the same attribute is used.
TEST_F(OnOff, RecordsOfAnotherTypeAreSkipped)
{
    // Skipping a record depends on knowing its length. In "0000 00 0000 10 01" the first record
    // has type 0x00 with no data and ends after three bytes, so the boolean record starts at the
    // fourth. A read response (command 0x01) has a status byte between the attribute id and the
    // type, which makes the same record four bytes long. "0140 21 00" announces a uint16 but
    // brings one byte, so it must give no report instead of a value made from whatever follows the
    // frame.
    const UpCase cases[] = {
        {"no-data record before the On/Off record (18 0e 0a 00 00 00 00 00 10 01)", kStd, 0x0006, 1, 0x0A, 1,
         "0000 00 0000 10 01", {"1 b1"}},
        {"uint8 before the boolean", kStd, 0x0006, 1, 0x0A, 1, "0000 20 00 0000 10 01", {"1 b1"}},
        {"uint8 alone", kStd, 0x0006, 1, 0x0A, 1, "0000 20 01", {}},
        {"no data alone", kStd, 0x0006, 1, 0x0A, 1, "0000 00", {}},
        {"boolean without its value byte", kStd, 0x0006, 1, 0x0A, 1, "0000 10", {}},
        {"read response: no-data record, then the boolean", kStd, 0x0006, 1, 0x01, 1, "0000 00 00 0000 00 10 01",
         {"1 b1"}},
        {"OnTime one byte short", kStd, 0x0006, 1, 0x0A, 1, "0140 21 00", {}},
        {"OnTime as uint8", kStd, 0x0006, 1, 0x0A, 1, "0140 20 05", {}},
        {"level as boolean, then as uint8", kStd, 0x0008, 1, 0x0A, 1, "0000 10 01 0000 20 FE", {"2 v1000"}},
        {"metering total as uint32", kStd, 0x0702, 1, 0x0A, 1, "0000 23 64000000", {}},
        {"maker's 16-bit attribute: one byte refused, two bytes taken", kStd, 0xE001, 1, 0x0A, 1,
         "83d0 20 05 83d0 21 3412", {"49 v4660"}},
        {"maker's text: no-data record, then the string", kStd, 0xE000, 1, 0x0A, 1, "03d0 00 03d0 42 02 6869",
         {"19 s'hi'"}},
        {"maker's text: an empty string is no data", kStd, 0xE000, 1, 0x0A, 1, "03d0 42 00", {}},
        {"gangs of six: no-data record, then the boolean", kStd12, 0x0006, 1, 0x0A, 2, "0000 00 0000 10 01",
         {"7 b1"}},
        {"XM light: no-data record, then the boolean", kXm, 0x0006, 1, 0x0A, 1, "0000 00 0000 10 01", {"1 b1"}},
        {"plain light: no-data record, then the value", kPlain, 0x0006, 1, 0x0A, 2, "0000 00 0000 10 01", {"2 b1"}},
    };
    for (const UpCase &c : cases) {
        up(c.dev, c.cluster, c.cmd_type, c.cmd, c.ep, c.payload);
        EXPECT_EQ(c.reports, take_reports()) << c.name;
    }
}

// A switch of the private scene cluster answers a button binding with attribute 0x0001 of 0xE000:
// raw DP 15, 0 when bound, 1 otherwise, through the synchronous raw report.
TEST_F(OnOff, ButtonBindingAnswers)
{
    // The local-control hook sees the raw report as the application's hook does.
    static int lc_raw = 0;
    // The hook is a plain function pointer, so its lambda cannot capture. The counter is static to
    // let the lambda reach it.
    z3_dp_report_hooks h = {};
    h.lc_raw_dp_report = [](const char *, uint8_t, const void *, int) { lc_raw++; };
    kora_z3_dp_report_set_hooks(&h);
    const UpCase cases[] = {
        {"bound", kSwBind, 0xE000, 1, 0x0A, 1, "0100 20 01", {"raw 15 : 00"}},
        {"not bound, in a read response", kSwBind, 0xE000, 1, 0x01, 1, "0100 00 20 02", {"raw 15 : 01"}},
        {"no attribute 0x0001: on as an on/off switch's frame", kSwBind, 0xE000, 1, 0x0A, 2, "0000 10 01", {"2 b1"}},
        {"a switch without the scene cluster", kSw, 0xE000, 1, 0x0A, 1, "0100 20 01", {}},
        {"another cluster", kSwBind, 0x0006, 1, 0x0A, 1, "0100 20 01", {}},
    };
    for (const UpCase &c : cases) {
        // The counter lives on between cases and has to start from zero for each one.
        lc_raw = 0;
        up(c.dev, c.cluster, c.cmd_type, c.cmd, c.ep, c.payload);
        EXPECT_EQ(c.reports, take_reports()) << c.name;
        // The hook must run once when the case's report is a raw one and not at all otherwise. The
        // rfind call from position 0 tests for the prefix "raw ", so "2 b1" and an empty list both
        // expect 0.
        EXPECT_EQ(c.reports.size() == 1 && c.reports[0].rfind("raw ", 0) == 0 ? 1 : 0, lc_raw) << c.name;
    }
    // The hook is removed before the test ends, so that reports in later tests do not go through
    // this test's local hook table.
    kora_z3_dp_report_set_hooks(nullptr);
}

// The frames are addressed to group 0x4001. The codec must then report nothing itself and leave
// the DP number in the message: endpoint 2 of the standard light gives DP 2, endpoint 3 of the
// plain light DP 3. The empty report list is checked too, since reporting here as well would
// deliver the same state twice.
TEST_F(OnOff, GroupFramesLeaveTheirFirstDpForTheGroupReport)
{
    z3_zcl_msg m;
    up(kStd, 0x0006, 1, 0x0A, 2, "0000 10 01", 0x4001, &m);
    EXPECT_TRUE(take_reports().empty());
    EXPECT_EQ(2, m.dp_id);
    up(kPlain, 0x0006, 1, 0x0A, 3, "0000 10 01", 0x4001, &m);
    EXPECT_TRUE(take_reports().empty());
    EXPECT_EQ(3, m.dp_id);
}

// The payload is a count, a 32-bit time and then 32-bit totals, all with the low byte first.
// 00f15365 is 0x6553F100 = 1700000000, and the first total, 0x64 = 100, is reported times ten as
// 1000. The first frame claims three items and holds two, so the count must not be what ends the
// reading. The last frame breaks off within the time field.
TEST_F(OnOff, DailyStatisticsStopAtThePayloadsEnd)
{
    // The reported time is the device's time less the zone offset. Taking the offset from the
    // system keeps the expected value right in whatever zone the test runs.
    int tz = 0;
    uni_get_time_zone_seconds(&tz);
    const uint32_t t = 1700000000;
    // No DP service runs here, so the first report fails and ends the items: one attempt, the
    // newest total with the newest time.
    up(kStd, 0xE001, 2, 0xE1, 1, "03 00f15365 64000000 07000000");
    // The subtraction is done in unsigned arithmetic, which also works for zones west of
    // Greenwich: an offset of -3600 wraps around and adds 3600.
    EXPECT_EQ(std::vector<std::string>{"stat 20 v1000 @" + std::to_string(t - (uint32_t)tz)}, take_reports());
    up(kStd, 0xE001, 2, 0xE1, 1, "03 00f15365");
    EXPECT_TRUE(take_reports().empty()) << "three items claimed, none present";
    up(kStd, 0xE001, 2, 0xE1, 1, "03 00f153");
    EXPECT_TRUE(take_reports().empty()) << "shorter than its header";
}

} // namespace
