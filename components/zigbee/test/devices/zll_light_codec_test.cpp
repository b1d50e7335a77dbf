// ZLL colour lights: DP commands to the exact frames the host receives (each followed by the
// read-back of the light's state), attribute reports to the exact DPs.
#include "codec_link.h"

#include "kora_z3_core.h"

using namespace cdc;

namespace {

const char *kZll = "00178801000a0b01";
// A second light, needed to show that the level remembered for the colour DP is kept for each
// light separately.
const char *kZll2 = "00178801000a0b02";
// Third argument of uddd_of(), a flag above the low 16 bits; both lights carry it, whatever their
// first argument.
constexpr uint32_t ZLL = 1u << 16;

// The read-back as four Read Attributes frames: On/Off, level, hue with saturation, and colour
// temperature (0x0007). They go to endpoint 255, unlike the commands, which go to endpoint 1.
const std::vector<std::string> kReadAll = {"0006/1/00 ep 1>255 : 00 00", "0008/1/00 ep 1>255 : 00 00",
                                           "0300/1/00 ep 1>255 : 00 00 01 00", "0300/1/00 ep 1>255 : 07 00"};
// The same list without the On/Off read. It copies from kReadAll, so it must stay defined after
// it.
const std::vector<std::string> kReadLight(kReadAll.begin() + 1, kReadAll.end());

// Joins the command frames and the read-back frames in the tables below. A braced list cannot be
// an operand of +, which is why the cases spell out the vector type on the left.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ZllLight : public CodecLink {
protected:
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kZll, uddd_of(1, 0x00, ZLL));
        add_dev(kZll2, uddd_of(2, 0x00, ZLL));
        // Answers each endpoint query with endpoint 1 and success, which gives the "ep 1>1" of the
        // expected command frames. The hook is global, so the teardown clears it.
        lua_ops_set([](const char *, uint8_t, uint8_t *ep) {
            *ep = 1;
            return 0;
        });
    }
    static void TearDownTestSuite()
    {
        lua_ops_clear();
        CodecLink::TearDownTestSuite();
    }
};

TEST_F(ZllLight, ObjectCommandsToFrames)
{
    // Level is DP 3 scaled from 0-1000 to 0-255 and rounded, so 500 gives 127.5 and then 0x80.
    // Colour temperature has a knee at 500: from 500 mireds at 0 down to 250 at 500, then to 150
    // at 1000; 499 gives 250.5, cut to 250. DP 5 is three 4-digit hex numbers, here hue 180,
    // saturation 1000 and V 1000, which become 0x7F, 0xFE and level 0xFF. DP 8 has two more
    // characters in front, which are skipped.
    struct Case {
        const char *name;
        std::vector<obj_dp_data> dps;
        int result;
        std::vector<std::string> frames;
        std::vector<std::string> reports;
    } cases[] = {
        {"DP 3 = 1000 is level 255", {dp(3, 1, 1000)}, 0, std::vector<std::string>{"0008/2/00 ep 1>1 : FF 01 00"} + kReadLight, {}},
        {"DP 3 = 0 is level 0", {dp(3, 1, 0)}, 0, std::vector<std::string>{"0008/2/00 ep 1>1 : 00 01 00"} + kReadLight, {}},
        {"DP 4 = 0 is 500 mireds", {dp(4, 1, 0)}, 0, std::vector<std::string>{"0300/2/0A ep 1>1 : F4 01 01 00"} + kReadLight, {}},
        {"DP 4 = 499 and 500 are 250 mireds", {dp(4, 1, 499), dp(4, 1, 500)}, 0,
         std::vector<std::string>{"0300/2/0A ep 1>1 : FA 00 01 00", "0300/2/0A ep 1>1 : FA 00 01 00"} + kReadLight, {}},
        {"DP 4 = 1000 is 150 mireds", {dp(4, 1, 1000)}, 0, std::vector<std::string>{"0300/2/0A ep 1>1 : 96 00 01 00"} + kReadLight, {}},
        {"DP 4 = 1001 is refused", {dp(4, 1, 1001)}, -1, {}, {}},
        {"DP 5 is the level of V, then hue and saturation", {dps(5, "00b403e803e8")}, 0,
         std::vector<std::string>{"0008/2/00 ep 1>1 : FF 01 00", "0300/2/06 ep 1>1 : 7F FE 01 00"} + kReadLight, {}},
        {"DP 5 of 11 characters", {dps(5, "00b403e803e")}, -1, {}, {}},
        {"DP 1 then DP 3: the last DP's read-back skips On/Off", {dp(1, 0, 1), dp(3, 1, 500)}, 0,
         std::vector<std::string>{"0006/2/01 ep 1>1 : ", "0008/2/00 ep 1>1 : 80 01 00"} + kReadLight, {}},
        {"DP 1 alone reads On/Off back", {dp(1, 0, 1)}, 0, {"0006/2/01 ep 1>1 : ", "0006/1/00 ep 1>255 : 00 00"}, {}},
        {"DP 1 = 3 is Off", {dp(1, 1, 3)}, 0, {"0006/2/00 ep 1>1 : ", "0006/1/00 ep 1>255 : 00 00"}, {}},
        {"DP 2 = 1 alone echoes and reads everything", {dp(2, 3, 1)}, 0, kReadAll, {"2 e1"}},
        {"DP 2 = 2 is Move to Saturation 254, no read-back", {dp(2, 3, 2)}, 0, {"0300/2/03 ep 1>1 : FE 02 00"}, {"2 e2"}},
        {"DP 8 is Move to Hue, no read-back", {dps(8, "xx00b403e803e8")}, 0, {"0300/2/00 ep 1>1 : 7F 01 03 00"}, {}},
        {"DP 8 too short", {dps(8, "xx00b403e803e")}, -1, {}, {}},
        {"unknown DP", {dp(9, 1, 1)}, -1, {}, {}},
    };
    for (const Case &c : cases) {
        // Drops reports left from before, so that the comparison below sees just those of this
        // command.
        take_reports();
        Cmd cmd;
        EXPECT_EQ(c.result, down(kZll, cmd.obj(kZll, c.dps), 1)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
        EXPECT_EQ(c.reports, take_reports()) << c.name;
    }
    Cmd cmd;
    // A raw command is refused whole, and no read-back follows it either.
    EXPECT_EQ(-1, down(kZll, cmd.raw(kZll, 3, {1}), 0));
    EXPECT_TRUE(frames().empty());
}

// The same DP sent to the single light is followed by kReadLight; addressed to group 400 it must
// be the sole frame.
TEST_F(ZllLight, GroupCommandsReadNothingBack)
{
    char g[] = "400";
    Cmd cmd;
    EXPECT_EQ(0, down(kZll, cmd.obj(kZll, {dp(3, 1, 1000)}, DTT_SCT_MNC, g), 1));
    EXPECT_EQ((std::vector<std::string>{"0008/2/00 ep 1>1 g400 : FF 01 00"}), frames());
}

TEST_F(ZllLight, ReportsToDps)
{
    // The order of the cases matters, because the codec remembers the last level of each light.
    // Light 2 is asked before and after the first light reports level 255, and its V must stay
    // 0000 both times, while the first light's becomes 03e8. Mireds go back over the same knee:
    // 153 is 1000 - 3 * 5 = 985 and 370 is (500 - 370) * 2 = 260. Values outside 150 to 500 mireds
    // are clamped to the ends.
    struct Case {
        const char *name;
        const char *dev;
        uint16_t cluster;
        const char *payload;
        std::vector<std::string> reports;
    } cases[] = {
        {"on/off", kZll, 0x0006, "00 00 10 01", {"1 b1"}},
        {"light 2's colour before its own level", kZll2, 0x0300, "00 00 20 7F 01 00 20 FE", {"5 s'00b403e80000'"}},
        {"level 255", kZll, 0x0008, "00 00 20 FF", {"3 v1000"}},
        {"colour with the light's own level", kZll, 0x0300, "00 00 20 7F 01 00 20 FE", {"5 s'00b403e803e8'"}},
        {"light 2 still without a level", kZll2, 0x0300, "00 00 20 7F 01 00 20 FE", {"5 s'00b403e80000'"}},
        {"hue without saturation", kZll, 0x0300, "00 00 20 7F", {}},
        {"153 mireds", kZll, 0x0300, "07 00 21 99 00", {"4 v985"}},
        {"370 mireds", kZll, 0x0300, "07 00 21 72 01", {"4 v260"}},
        {"100 mireds clamps to 1000", kZll, 0x0300, "07 00 21 64 00", {"4 v1000"}},
        {"600 mireds clamps to 0", kZll, 0x0300, "07 00 21 58 02", {"4 v0"}},
        {"other cluster", kZll, 0x0402, "00 00 29 10 00", {}},
    };
    for (const Case &c : cases) {
        take_reports();
        up(c.dev, c.cluster, 1, 0x0A, 1, c.payload);
        EXPECT_EQ(c.reports, take_reports()) << c.name;
    }
}

} // namespace
