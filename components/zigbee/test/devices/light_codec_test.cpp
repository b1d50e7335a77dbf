// Dimmable and colour lights: DP commands to the exact frames the host receives. Endpoint layout
// from the Lua layout hook: DP 2 (work mode) on endpoint 2, every other DP on endpoint 1.
#include "codec_link.h"

#include "kora_z3_core.h"
#include "group_scene_serve.h"
#include "subdev_grp_scene.h"

#include <random>

using namespace cdc;

namespace {

// The last two digits are the sub-type in hexadecimal, with kSub0b as the exception. Sub-types 0
// and 5 use the scaled ZCL levels, 6 and 11 the private unscaled commands.
const char *kSub0 = "a1b2c3d4e5f60700";
const char *kSub5 = "a1b2c3d4e5f60705";
const char *kSub6 = "a1b2c3d4e5f60706";
const char *kSub11 = "a1b2c3d4e5f6070b";
const char *kSub7 = "a1b2c3d4e5f60707";
const char *kSub12 = "a1b2c3d4e5f6070c";
const char *kSub16 = "a1b2c3d4e5f60710";
const char *kDimmer = "a1b2c3d4e5f60771";
// A second light of sub-type 0. It is used in one test alone, so no earlier report has stored a
// brightness for it there.
const char *kSub0b = "a1b2c3d4e5f607a0";

class Light : public CodecLink {
protected:
    // Hides the base class's setup, which therefore has to be called first.
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kSub0, uddd_of(11, 0x00, STD));
        add_dev(kSub5, uddd_of(11, 0x05, STD));
        add_dev(kSub6, uddd_of(11, 0x06, STD));
        add_dev(kSub11, uddd_of(11, 0x0B, STD));
        add_dev(kSub7, uddd_of(11, 0x07, STD));
        add_dev(kSub12, uddd_of(12, 0x0C, STD));
        add_dev(kSub16, uddd_of(12, 0x10, STD));
        add_dev(kDimmer, uddd_of(11, 0x71, STD));
        add_dev(kSub0b, uddd_of(11, 0x00, STD));
        // The endpoint given here is the one after the ">" in the expected frames, so DP 2 reads
        // "ep 1>2" and the others "ep 1>1". It goes by DP number, not by meaning: the dimmer's DP
        // 2 is its brightness and still goes to endpoint 2.
        lua_ops_set([](const char *, uint8_t dpid, uint8_t *ep) {
            *ep = dpid == 2 ? 2 : 1;
            return 0;
        });
    }
    // The hook is removed before the base class is taken down, so that this endpoint layout does
    // not outlive the suite.
    static void TearDownTestSuite()
    {
        lua_ops_clear();
        CodecLink::TearDownTestSuite();
    }
};

// 21 characters, the length DP 8 is accepted with; a text of 20 is refused for DP 9.
const char *kText21 = "0123456789abcdefghijk";

// Scaled lights map 0-1000 to 0-255 with rounding: 500 gives 127.5, so 128 = 0x80. The dimmer uses
// 0-254, where 500 gives 127 = 0x7F and 100 gives 25.4, so 25 = 0x19. Colour 00b403e803e8 is hue
// 180, saturation 1000, value 1000; hue becomes 180 x 254 / 360 = 127 = 0x7F and saturation 254 =
// 0xFE.
TEST_F(Light, ObjectCommandsToFrames)
{
    struct Case {
        const char *name;
        const char *dev;
        // Countdowns have a limit: 43200 = 0xA8C0 is sent as both on time and off wait time, but
        // from 43201 on the codec reads the two attributes back instead. The dimmer packs both
        // times in one number, 0x00050003 being on time 3 (low half) and off wait time 5 (high
        // half).
        std::vector<obj_dp_data> dps;
        // An unknown DP gives -1 and ends the command there: the On before DP 99 was sent, the Off
        // after it is not.
        int result;
        // Most multi-byte values are low byte first, but the 24-bit DPs 48 and 49 go out high byte
        // first: 0x123456 is 12 34 56. Sub-type 16 adds a read of the changed attribute from
        // endpoint 64 (0x40), which does not come from the layout hook.
        std::vector<std::string> frames;
    } cases[] = {
        {"DP 1: 1 On, 0 Off, 5 Toggle", kSub0, {dp(1, 0, 1), dp(1, 0, 0), dp(1, 1, 5)}, 0,
         {"0006/2/01 ep 1>1 : ", "0006/2/00 ep 1>1 : ", "0006/2/02 ep 1>1 : "}},
        {"sub 0: DP 2 is the unscaled level of the mode endpoint", kSub0, {dp(2, 3, 3)}, 0,
         {"0008/2/00 ep 1>2 : 03 00 00"}},
        {"sub 5: DP 2 is the private work mode", kSub5, {dp(2, 3, 1)}, 0, {"0300/2/F0 ep 1>2 : 01"}},
        {"sub 5: DP 3 = 1000 is level 255", kSub5, {dp(3, 1, 1000)}, 0, {"0008/2/00 ep 1>1 : FF 00 00"}},
        {"sub 5: DP 3 = 500 rounds 127.5 up", kSub5, {dp(3, 1, 500)}, 0, {"0008/2/00 ep 1>1 : 80 00 00"}},
        {"sub 6: DP 3 = 500 unscaled on 0xF0", kSub6, {dp(3, 1, 500)}, 0, {"0008/2/F0 ep 1>1 : F4 01"}},
        {"sub 12: DP 3 unscaled on 0xF0", kSub12, {dp(3, 1, 1000)}, 0, {"0008/2/F0 ep 1>1 : E8 03"}},
        {"sub 0: DP 4 = 1000 is Move to Color Temperature 255", kSub0, {dp(4, 1, 1000)}, 0,
         {"0300/2/0A ep 1>1 : FF 00 00 00"}},
        {"sub 6: DP 4 unscaled on 0xE0", kSub6, {dp(4, 1, 1000)}, 0, {"0300/2/E0 ep 1>1 : E8 03"}},
        {"sub 0: DP 5 is Move to Level of V, then Move to Hue and Saturation", kSub0, {dps(5, "00b403e803e8")}, 0,
         {"0008/2/00 ep 1>1 : FF 00 00", "0300/2/06 ep 1>1 : 7F FE 00 00"}},
        {"sub 5: DP 5 carries the level as a fifth byte", kSub5, {dps(5, "00b403e803e8")}, 0,
         {"0300/2/06 ep 1>1 : 7F FE 00 00 FF"}},
        {"sub 6: DP 5 unscaled H, S, V", kSub6, {dps(5, "00b403e803e8")}, 0,
         {"0300/2/E1 ep 1>1 : B4 00 E8 03 E8 03"}},
        {"DP 5 of 11 characters", kSub0, {dps(5, "00b403e803e")}, -1, {}},
        {"DP 5 of 13 characters", kSub0, {dps(5, "00b403e803e8f")}, -1, {}},
        {"DP 5 as a value", kSub0, {dp(5, 1, 1)}, -1, {}},
        {"DP 7 = 43200 is On With Timed Off", kSub0, {dp(7, 1, 43200)}, 0, {"0006/2/42 ep 1>1 : 00 C0 A8 C0 A8"}},
        {"DP 7 = 43201 reads 0x4001 and 0x4002", kSub0, {dp(7, 1, 43201)}, 0, {"0006/1/00 ep 1>1 : 01 40 02 40"}},
        {"DP 7 = 90000 reads too", kSub5, {dp(7, 1, 90000)}, 0, {"0006/1/00 ep 1>1 : 01 40 02 40"}},
        {"sub 6: DP 7 countdown as 4 bytes", kSub6, {dp(7, 1, 0x01020304)}, 0, {"0006/2/F0 ep 1>1 : 04 03 02 01"}},
        {"dimmer: DP 2 = 500 on the 0-254 scale with transition 1", kDimmer, {dp(2, 1, 500)}, 0,
         {"0008/2/00 ep 1>2 : 7F 01 00"}},
        {"dimmer: DP 3 = 100 writes minimum level 25", kDimmer, {dp(3, 1, 100)}, 0,
         {"0008/1/02 ep 1>1 : 02 00 20 19"}},
        {"dimmer: DP 5 = 1000 writes maximum level 254", kDimmer, {dp(5, 1, 1000)}, 0,
         {"0008/1/02 ep 1>1 : 03 00 20 FE"}},
        {"dimmer: DP 6 on time low, off wait high", kDimmer, {dp(6, 1, 0x00050003)}, 0,
         {"0006/2/42 ep 1>1 : 00 03 00 05 00"}},
        {"DP 8 of 21 characters", kSub0, {dps(8, kText21)}, 0,
         {"0300/2/F2 ep 1>1 : 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 67 68 69 6A 6B"}},
        {"DP 9 of 20 characters", kSub0, {dps(9, "0123456789abcdefghij")}, -1, {}},
        {"DP 14 writes 0x8002 enum8", kSub0, {dp(14, 3, 1)}, 0, {"0006/1/02 ep 1>1 : 02 80 30 01"}},
        {"DP 30 writes 0xE002 enum8 on 0xE001", kSub0, {dp(30, 3, 2)}, 0, {"E001/1/02 ep 1>1 : 02 E0 30 02"}},
        {"DP 34 bool", kSub0, {dp(34, 0, 1)}, 0, {"0300/2/FA ep 1>1 : 01"}},
        {"DP 34 as a value", kSub0, {dp(34, 1, 1)}, -1, {}},
        {"DP 48 24-bit most significant first", kSub0, {dp(48, 1, 0x123456)}, 0, {"0300/2/FD ep 1>1 : 12 34 56"}},
        {"DP 49 on 0xFE", kSub0, {dp(49, 1, 0x010203)}, 0, {"0300/2/FE ep 1>1 : 01 02 03"}},
        {"DP 51 and DP 55 on occupancy", kSub0, {dp(51, 1, 7), dp(55, 1, 0x0102)}, 0,
         {"0406/2/F0 ep 1>1 : 07", "0406/2/F3 ep 1>1 : 02 01"}},
        {"DP 71 on 0xE003", kSub0, {dp(71, 1, 1)}, 0, {"E003/2/13 ep 1>1 : 01"}},
        {"DP 102 writes 0x0010 uint16", kSub0, {dp(102, 1, 300)}, 0, {"0406/1/02 ep 1>1 : 10 00 21 2C 01"}},
        {"unknown DP stops the command, earlier frames stay sent", kSub0, {dp(1, 0, 1), dp(99, 1, 1), dp(1, 0, 0)},
         -1, {"0006/2/01 ep 1>1 : "}},
        {"sub 16: DP 3 unscaled, then the level read back from 0x40", kSub16, {dp(3, 1, 200)}, 0,
         {"0008/2/00 ep 1>1 : C8 00 00", "0008/1/00 ep 1>64 : 00 00"}},
        {"sub 16: DP 1, then On/Off read back", kSub16, {dp(1, 0, 1)}, 0,
         {"0006/2/01 ep 1>1 : ", "0006/1/00 ep 1>64 : 00 00"}},
    };
    for (const Case &c : cases) {
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
}

// A raw DP number is turned into a cluster command, and the cluster can depend on the sub-type: DP
// 72 goes to 0xE003 on sub-type 12 and to colour control on sub-type 0. The bytes are passed on
// unchanged, and 129 of them are one too many.
TEST_F(Light, RawCommandsToFrames)
{
    struct Case {
        const char *name;
        const char *dev;
        uint8_t dpid;
        std::vector<uint8_t> data;
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"sub 12: raw 72 on 0xE003", kSub12, 72, {0xAA}, 0, {"E003/2/14 ep 1>1 : AA"}},
        {"sub 0: raw 72 on colour control", kSub0, 72, {0xAA}, 0, {"0300/2/14 ep 1>1 : AA"}},
        {"raw 37 always on 0xE003", kSub0, 37, {0x01, 0x02}, 0, {"E003/2/12 ep 1>1 : 01 02"}},
        {"raw 104 as 31", kSub5, 104, {0x01}, 0, {"0300/2/F4 ep 1>1 : 01"}},
        {"raw 210", kSub6, 210, {0x05}, 0, {"0300/2/F7 ep 1>1 : 05"}},
        {"unknown raw DP", kSub0, 99, {0x01}, -1, {}},
        {"raw over 128 bytes", kSub0, 30, std::vector<uint8_t>(129, 1), -1, {}},
    };
    for (const Case &c : cases) {
        Cmd cmd;
        // Raw commands are passed with 0 as the last argument.
        EXPECT_EQ(c.result, down(c.dev, cmd.raw(c.dev, c.dpid, c.data), 0)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
}

TEST_F(Light, SceneCommandsRecordTheirEndpoints)
{
    Cmd cmd;
    // DP 2 comes before DP 1 on purpose: the endpoints are recorded in the order of the DPs, here
    // 2 and then 1.
    EXPECT_EQ(0, down(kSub0, cmd.obj(kSub0, {dp(2, 3, 1), dp(1, 0, 1)}, DTT_SCT_SCENE), 1));
    EXPECT_EQ(2u, frames().size());
    uint8_t eps[8];
    uint32_t n = kora_z3_sce_list_get(kSub0, eps);
    EXPECT_EQ("02 01", tohex(eps, n));

    // Without this the two endpoints recorded above would still be returned for kSub0 at the end.
    kora_z3_sce_list_clear();
    // Nine DPs that share one endpoint, so it is the number of DPs that is refused, not the number
    // of different endpoints. The refusal comes before any sending: unlike an unknown DP in
    // mid-command, it leaves neither a frame nor a recorded endpoint.
    std::vector<obj_dp_data> nine(9, dp(1, 0, 1));
    EXPECT_EQ(-1, down(kSub0, cmd.obj(kSub0, nine, DTT_SCT_SCENE), 1));
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(0u, kora_z3_sce_list_get(kSub0, eps));
}

// A group may hold lights that need different frames for one DP, and its flags tell which kinds it
// has. With both kinds in group 300, DP 3 = 1000 goes out unscaled (0x03E8) to group 300 and
// scaled (0xFF) to group 301.
TEST_F(Light, GroupCommandsSplitByLightKind)
{
    fx::TempDir dir;
    // Closes whatever store is open, so that the init below starts on the empty temporary
    // directory. The thread is switched off before that init.
    group_scene_serve_deinit();
    group_scene_serve_thread_enable(0);
    ASSERT_EQ(0, group_scene_core_init(dir.path().c_str()));
    for (const char *g : {"300", "310", "320"})
        ASSERT_EQ(0, group_add_store(g, 0, kSub0));
    // The flags choose the case: 300 gets a kind together with the mixed flag, 310 the first kind
    // with the ZLL flag, and 320 one flag only, which must leave the command unsplit.
    ASSERT_EQ(0, kora_iot_group_flag_add(300, "LGT_TYB"));
    ASSERT_EQ(0, kora_iot_group_flag_add(300, "LGT_TYB-LGT_TYA"));
    ASSERT_EQ(0, kora_iot_group_flag_add(310, "LGT_TYA"));
    ASSERT_EQ(0, kora_iot_group_flag_add(310, "LGT_LL"));
    ASSERT_EQ(0, kora_iot_group_flag_add(320, "LGT_TYA"));
    // Arrays, because the group field is a char pointer that is not const and a string literal
    // does not convert to one.
    char g300[] = "300", g310[] = "310", g320[] = "320";
    struct Case {
        const char *name;
        char *group;
        std::vector<obj_dp_data> dps;
        // The order of the frames counts, as does the group after "g". The ZLL copy differs from
        // the first frame in its group, 310 + 9 = 319, and in its transition time of 1.
        std::vector<std::string> frames;
    } cases[] = {
        {"second kind first, then the first kind at base + 1", g300, {dp(3, 1, 1000)},
         {"0008/2/F0 ep 1>1 g300 : E8 03", "0008/2/00 ep 1>1 g301 : FF 00 00"}},
        {"DP 1 alone is not split", g300, {dp(1, 0, 1)}, {"0006/2/01 ep 1>1 g300 : "}},
        {"mask 1 takes the first kind at the base, the ZLL copy at base + 9", g310, {dp(3, 1, 1000)},
         {"0008/2/00 ep 1>1 g310 : FF 00 00", "0008/2/00 ep 1>1 g319 : FF 01 00"}},
        {"a single flag is not split", g320, {dp(3, 1, 500)}, {"0008/2/00 ep 1>1 g320 : 80 00 00"}},
    };
    for (const Case &c : cases) {
        Cmd cmd;
        EXPECT_EQ(0, down(kSub0, cmd.obj(kSub0, c.dps, DTT_SCT_MNC, c.group), 1)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }

    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    Cmd cmd;
    void *p = cmd.obj(kSub0, {dp(3, 1, 1)});
    // Called directly, with a null pointer and 0 as the last arguments, the splitting function has
    // to return -2 and send nothing.
    EXPECT_EQ(-2, kora_z3_DevDataDown_light_mixed_grp(uddd_of(11, 0), &p, 1, &m, nullptr, 0));
    EXPECT_TRUE(frames().empty());
    // Closes the store while its directory still exists; dir is removed when it goes out of scope
    // after this line.
    group_scene_serve_deinit();
}

// One received frame and the reports it must cause, shared by the three tables of the way up. The
// type cmd_type is 1 for general commands and 2 for cluster commands, and ep is the endpoint of
// the light that sends, which on sub-type 0 decides the meaning of a level.
struct UpCase {
    const char *name;
    const char *dev;
    uint16_t cluster;
    uint8_t cmd_type, cmd;
    uint8_t ep;
    std::string payload;
    std::vector<std::string> reports;
};

// Attribute reports (command 0x0A): attribute id little-endian, data type, value.
TEST_F(Light, ReportsToDps)
{
    // Scaling is the reverse of the commands, with rounding: 0x80 = 128 gives 128 x 1000 / 255 =
    // 502. In the 0xF002 record 02 7F FE FF 80 E8 03 the bytes are work mode 2, hue 180,
    // saturation 1000, value 1000, brightness 502, and the colour temperature 0x03E8 = 1000, which
    // is scaled without a ceiling to 3922.
    const UpCase cases[] = {
        {"on/off attribute", kSub0, 0x0006, 1, 0x0A, 1, "00 00 10 01", {"1 b1"}},
        {"default response of On", kSub0, 0x0006, 1, 0x0B, 1, "01 00", {"1 b1"}},
        {"off wait time when the on time is 0", kSub0, 0x0006, 1, 0x0A, 1, "01 40 21 00 00 02 40 21 1E 00",
         {"7 v30"}},
        {"on time first", kSub5, 0x0006, 1, 0x0A, 1, "01 40 21 14 00 02 40 21 1E 00", {"7 v20"}},
        {"dimmer countdown is DP 6", kDimmer, 0x0006, 1, 0x0A, 1, "02 40 21 1E 00", {"6 v30"}},
        {"0x8002 enum and 0xF000 32-bit", kSub0, 0x0006, 1, 0x0A, 1, "02 80 30 01 00 F0 23 10 27 00 00",
         {"14 e1, 7 v10000"}},
        {"sub 0 level from endpoint 1", kSub0, 0x0008, 1, 0x0A, 1, "00 00 20 FF", {"3 v1000"}},
        {"sub 0 level from endpoint 3 is the work mode", kSub0, 0x0008, 1, 0x0A, 3, "00 00 20 02", {"2 e2"}},
        {"sub 0 level from endpoint 4", kSub0, 0x0008, 1, 0x0A, 4, "00 00 20 02", {}},
        {"sub 5 level converted", kSub5, 0x0008, 1, 0x0A, 2, "00 00 20 80", {"3 v502"}},
        {"sub 16 level as it is", kSub16, 0x0008, 1, 0x0A, 1, "00 00 20 80", {"3 v128"}},
        {"sub 6 raw brightness", kSub6, 0x0008, 1, 0x0A, 1, "00 F0 21 F4 01", {"3 v500"}},
        {"sub 6 without 0xF000", kSub6, 0x0008, 1, 0x0A, 1, "00 00 20 80", {}},
        {"dimmer level 0 is the minimum 10", kDimmer, 0x0008, 1, 0x0A, 1, "00 00 20 00", {"2 v10"}},
        {"dimmer level 254 and limits", kDimmer, 0x0008, 1, 0x0A, 1, "00 00 20 FE 02 00 20 7F 03 00 20 FE",
         {"2 v1000, 3 v500, 5 v1000"}},
        {"sub 0 colour temperature from endpoint 1", kSub0, 0x0300, 1, 0x0A, 1, "07 00 21 FF 00", {"4 v1000"}},
        {"sub 0 colour without saturation", kSub0, 0x0300, 1, 0x0A, 2, "00 00 20 7F", {}},
        {"0xF002 all at once", kSub5, 0x0300, 1, 0x0A, 1, "02 F0 41 07 02 7F FE FF 80 E8 03",
         {"2 e2, 5 s'00b403e803e8', 3 v502, 4 v3922"}},
        {"0xF002 short ends the frame", kSub5, 0x0300, 1, 0x0A, 1, "00 F0 30 01 02 F0 41 06 02 7F FE FF 80 E8", {}},
        {"hue, saturation and V together", kSub6, 0x0300, 1, 0x0A, 1, "00 00 20 7F 01 00 20 FE 01 F0 20 FF",
         {"5 s'00b403e803e8'"}},
        {"0xE001 unscaled H, S, V", kSub6, 0x0300, 1, 0x0A, 1, "01 E0 41 06 B4 00 E8 03 64 00",
         {"5 s'00b403e80064'"}},
        {"0xE001 short is skipped", kSub6, 0x0300, 1, 0x0A, 1, "01 E0 41 05 B4 00 E8 03 64 00 F0 30 01", {"2 e1"}},
        {"0xE100 short ends the frame", kSub6, 0x0300, 1, 0x0A, 1, "00 F0 30 01 00 E1 41 05 B4 00 E8 03 64", {}},
        {"0xF102 all at once", kSub11, 0x0300, 1, 0x0A, 1, "02 F1 41 0C 01 02 B4 00 E8 03 64 00 F4 01 2C 01",
         {"1 b1, 2 e2, 5 s'00b403e80064', 3 v500, 4 v300"}},
        {"0xE000 temperature, 0xF013 24-bit", kSub6, 0x0300, 1, 0x0A, 1, "00 E0 21 2C 01 13 F0 41 03 12 34 56",
         {"4 v300, 48 v1193046"}},
        {"0xF005 alone is raw DP 104", kSub6, 0x0300, 1, 0x0A, 1, "05 F0 41 02 AA BB", {"raw 104 : AA BB"}},
        {"a raw item drops the entries before it", kSub6, 0x0300, 1, 0x0A, 1, "0D F0 10 01 0A F0 41 01 05",
         {"raw 210 : 05"}},
        {"sub 6 occupancy bit clear is DP 52 = 1", kSub6, 0x0406, 1, 0x0A, 1, "00 00 18 00", {"52 e1"}},
        {"other sub-types report occupancy as DP 101", kSub0, 0x0406, 1, 0x0A, 1, "00 00 18 01", {"101 b1"}},
        {"sensor-light settings at once", kSub0, 0x0406, 1, 0x0A, 1,
         "08 F0 41 0C 01 00 02 03 2C 01 01 0A 00 14 00 00",
         {"51 e1, 52 e1, 53 e2, 54 e3, 55 v300, 56 b1, 58 v10, 59 v20, 61 b0"}},
        {"0xE001 private attributes", kSub0, 0xE001, 1, 0x0A, 1, "00 D0 20 05 01 D0 1B 01 00 00 00 02 E0 30 02",
         {"63 v5, 68 m1, 30 e2"}},
        {"0xE003 sub 12 times ten", kSub12, 0xE003, 1, 0x0A, 1, "00 F0 21 05 00 14 F0 10 01", {"40 v50, 71 b1"}},
        {"0xE003 sub 12 raw 72", kSub12, 0xE003, 1, 0x0A, 1, "18 F0 41 01 09", {"raw 72 : 09"}},
        {"0xE003 other sub-types", kSub0, 0xE003, 1, 0x0A, 1, "15 F0 21 07 00", {"53 v7"}},
        {"scene button of endpoint 2", kDimmer, 0x0006, 2, 0xFD, 2, "01", {"32 e1"}},
        {"another On/Off command gives nothing", kDimmer, 0x0006, 2, 0x01, 2, "01", {}},
    };
    for (const UpCase &c : cases) {
        // Discards anything left over, so that a failing case does not spill into the next one.
        take_reports();
        up(c.dev, c.cluster, c.cmd_type, c.cmd, c.ep, c.payload);
        // Records that are too short are treated in two ways, which the table keeps apart: a short
        // 0xF002 or 0xE100 drops the whole frame with the work mode before it, a short 0xE001 is
        // skipped and the work mode after it is still reported. A raw item discards the entries
        // collected before it.
        EXPECT_EQ(c.reports, take_reports()) << c.name;
    }
}

// On sub-type 0 the colour frame has hue and saturation but no value; the value is the last level
// the same light sent from endpoint 2. It is therefore state kept per device between frames, and
// the order of the calls below is the test.
TEST_F(Light, ColourTakesTheBrightnessOfItsOwnLight)
{
    // Light B's colour before its own level report has V = 0, even after light A's.
    up(kSub0, 0x0008, 1, 0x0A, 2, "00 00 20 FF");
    // A level from endpoint 2 is stored for later and causes no report of its own.
    EXPECT_TRUE(take_reports().empty());
    // The other light has sent no level yet, so its value is 0000. Taking 03e8 here would mean
    // that one store is shared by both lights.
    up(kSub0b, 0x0300, 1, 0x0A, 2, "00 00 20 7F 01 00 20 FE");
    EXPECT_EQ((std::vector<std::string>{"5 s'00b403e80000'"}), take_reports());
    // The first light still has its 0xFF, that is 1000 = 0x03e8, after the other light's frame.
    up(kSub0, 0x0300, 1, 0x0A, 2, "00 00 20 7F 01 00 20 FE");
    EXPECT_EQ((std::vector<std::string>{"5 s'00b403e803e8'"}), take_reports());
    // Now the second light has its own level: 0x80 gives 502 = 0x01f6.
    up(kSub0b, 0x0008, 1, 0x0A, 2, "00 00 20 80");
    up(kSub0b, 0x0300, 1, 0x0A, 2, "00 00 20 7F 01 00 20 FE");
    EXPECT_EQ((std::vector<std::string>{"5 s'00b403e801f6'"}), take_reports());
}

// Random frames, some claiming more bytes than were received, through the light reports: no read
// outside the frame (run under the sanitizers).
TEST_F(Light, RandomFramesStayInsideTheirBytes)
{
    const char *devs[] = {kSub0, kSub5, kSub6, kSub11, kSub12, kSub16, kDimmer, kSub7};
    const uint16_t clusters[] = {0x0006, 0x0008, 0x0300, 0x0406, 0xE001, 0xE003};
    const uint8_t cmds[] = {0x0A, 0x01, 0x0B, 0xFD};
    // A fixed seed and plain remainders give the same frames on each run, so a failure can be
    // repeated.
    std::mt19937 gen(1112);
    for (int it = 0; it < 8000; it++) {
        size_t n = gen() % 40;
        // Never empty, so that data() is a usable pointer at n = 0; the length passed on stays 0.
        // Otherwise the buffer is exactly n long, and a read past the frame leaves the allocation
        // where the sanitizer notices it.
        std::vector<uint8_t> buf(n ? n : 1);
        for (size_t i = 0; i < n; i++)
            buf[i] = (uint8_t)gen();
        // Purely random ids would seldom match a known attribute and the parsers would hardly be
        // entered. Half of the longer frames therefore start with an id built from a low byte of
        // 0x00-0x18 and a listed high byte, plus a known type.
        if (n > 4 && gen() % 2) { // a plausible record head: a light attribute and a type
            const uint8_t hi[] = {0x00, 0x40, 0x80, 0xD0, 0xE0, 0xE1, 0xF0, 0xF1};
            buf[0] = (uint8_t)(gen() % 0x19);
            buf[1] = hi[gen() % 8];
            const uint8_t tps[] = {0x10, 0x20, 0x21, 0x23, 0x41, 0x42, 0x30};
            buf[2] = tps[gen() % 7];
        }
        z3_zcl_msg m;
        memset(&m, 0, sizeof m);
        m.profile_id = 0x0104;
        m.cluster_id = clusters[gen() % 6];
        m.cmd_type = (uint8_t)(1 + gen() % 2);
        m.cmd_id = cmds[gen() % 4];
        m.src_endpoint = (uint8_t)(gen() % 5);
        m.group_id = gen() % 4 == 0 ? 0x4001 : 0;
        // About a third of the messages claim 20 bytes more than the buffer has. The true length
        // goes in as the last argument of the call below, and the parser has to keep to that one.
        m.data_len = (uint16_t)(gen() % 3 == 0 ? n + 20 : n);
        m.data = buf.data();
        const char *id = devs[gen() % 8];
        // Called directly instead of through up(), because the claimed and the true length have to
        // differ.
        kora_z3_data_report_by_profile(&m, id, kora_iot_get_dev_if(id)->uddd, buf.data(), (uint16_t)n);
    }
    // The reports are thrown away unchecked: a case fails here through a crash or a sanitizer
    // message, not through a comparison.
    take_reports();
}

TEST_F(Light, GroupFramesLeaveTheirFirstDpForTheGroupReport)
{
    z3_zcl_msg m;
    // 300 is the group the frame was sent to, and m receives the message as the codec left it. For
    // a group frame nothing is reported for the device, and the first DP found, brightness DP 3,
    // is left in dp_id.
    up(kSub0, 0x0008, 1, 0x0A, 1, "00 00 20 FF", 300, &m);
    EXPECT_TRUE(take_reports().empty());
    EXPECT_EQ(3, m.dp_id);
}

// The light scene text 01 | 0a 0b 03 0168 03e8 03e8 03e8 03e8 (one unit, mode 3) packed: scene
// byte, the unit's high mode bit, then A | C bit 0, B | D bit 8, D low, the high bits of E-H, E-H low.
const char *kScene = "010a0b03016803e803e803e803e8";
// Worked through: mode 3 has high bit 1 (01) and low bit 1, so 0A becomes 8A. D = 0x0168 puts its
// bit 8 on 0B, giving 8B, and leaves 68. The four values 0x03E8 have the high bits 11 each,
// together FF, then E8 four times. 14 bytes of text shrink to 10.
const char *kScenePacked = "01 01 8A 8B 68 FF E8 E8 E8 E8";

// A scene text longer than the codec takes; it outlives the case table that points into it.
const std::string k_long_scene(212, '0');

// Sub-types 11 and 7 have DP tables of their own, so a DP known to sub-type 0 can be refused here,
// such as DP 14. The ceiling light takes DP 3 from the RGB rows but treats DP 53 differently: a
// bool on colour control, where the RGB light sends a 16-bit value on 0xE003.
TEST_F(Light, RgbCeilingAndSceneDpsToFrames)
{
    struct Case {
        const char *name;
        const char *dev;
        // Scene texts are checked by length before anything is sent: 27 or 212 characters are
        // refused for DP 6 and 13 for DP 103, while DP 103 may consist of its two header bytes
        // alone. DP 103 is not packed; its text bytes go out in the order they are written.
        std::vector<obj_dp_data> dps;
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"rgb: DP 1 On", kSub11, {dp(1, 0, 1)}, 0, {"0006/2/01 ep 1>1 : "}},
        {"rgb: DP 2 work mode", kSub11, {dp(2, 3, 1)}, 0, {"0300/2/F0 ep 1>2 : 01"}},
        {"rgb: DP 3 and 4 unscaled", kSub11, {dp(3, 1, 500), dp(4, 1, 1000)}, 0,
         {"0008/2/F0 ep 1>1 : F4 01", "0300/2/E0 ep 1>1 : E8 03"}},
        {"rgb: DP 5 unscaled H, S, V", kSub11, {dps(5, "00b403e803e8")}, 0, {"0300/2/E1 ep 1>1 : B4 00 E8 03 E8 03"}},
        {"rgb: DP 5 as a value", kSub11, {dp(5, 1, 7)}, -1, {}},
        {"rgb: DP 7 countdown as 4 bytes", kSub11, {dp(7, 1, 0x01020304)}, 0, {"0006/2/F0 ep 1>1 : 04 03 02 01"}},
        {"rgb: DP 8 text", kSub11, {dps(8, kText21)}, 0,
         {"0300/2/F2 ep 1>1 : 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 67 68 69 6A 6B"}},
        {"rgb: DP 53 on 0xE003", kSub11, {dp(53, 1, 300)}, 0, {"E003/2/F5 ep 1>1 : 2C 01"}},
        {"rgb: DP 6 and DP 14 are no rows of it", kSub11, {dp(14, 3, 1)}, -1, {}},
        {"rgb: no scene DP", kSub11, {dps(6, kScene)}, -1, {}},
        {"ceiling: RGB rows for DP 3", kSub7, {dp(3, 1, 500)}, 0, {"0008/2/F0 ep 1>1 : F4 01"}},
        {"ceiling: DP 53 is its own bool", kSub7, {dp(53, 0, 1)}, 0, {"0300/2/E4 ep 1>1 : 01"}},
        {"ceiling: DP 53 as a value", kSub7, {dp(53, 1, 1)}, -1, {}},
        {"ceiling: DP 34 bool", kSub7, {dp(34, 0, 1)}, 0, {"0300/2/FA ep 1>1 : 01"}},
        {"ceiling: DP 6 packed scene", kSub7, {dps(6, kScene)}, 0, {std::string("0300/2/F1 ep 1>1 : ") + kScenePacked}},
        {"ceiling: DP 6 of 27 characters", kSub7, {dps(6, "010a0b03016803e803e803e803e")}, -1, {}},
        {"ceiling: DP 6 as a value", kSub7, {dp(6, 1, 1)}, -1, {}},
        {"ceiling: DP 14 is no row of it", kSub7, {dp(14, 3, 1)}, -1, {}},
        {"sub 0: DP 6 packed scene", kSub0, {dps(6, kScene)}, 0, {std::string("0300/2/F1 ep 1>1 : ") + kScenePacked}},
        {"sub 0: DP 6 of 212 characters", kSub0, {dps(6, k_long_scene.c_str())}, -1, {}},
        {"sub 5: DP 103 single-colour scene", kSub5, {dps(103, "01020300b403e8")}, 0,
         {"0300/2/F3 ep 1>1 : 01 02 03 00 B4 03 E8"}},
        {"sub 5: DP 103 header only", kSub5, {dps(103, "0102")}, 0, {"0300/2/F3 ep 1>1 : 01 02"}},
        {"sub 5: DP 103 of 13 characters", kSub5, {dps(103, "01020300b403e")}, -1, {}},
        {"dimmer: DP 6 stays On With Timed Off", kDimmer, {dp(6, 1, 0x00050003)}, 0,
         {"0006/2/42 ep 1>1 : 00 03 00 05 00"}},
    };
    for (const Case &c : cases) {
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
}

// Raw DPs of these two lights also come from separate tables: DP 51 goes to 0xE003 on the RGB
// light and to colour control on the ceiling light, and DP 30 exists on the latter only.
TEST_F(Light, RgbAndCeilingRawCommandsToFrames)
{
    struct Case {
        const char *name;
        const char *dev;
        uint8_t dpid;
        // Hexadecimal text, two digits a byte, so 129 x 2 digits make a command one byte over the
        // limit. The mix-light command shrinks from 16 bytes to 8, its 1000 (03 E8) and 500 (01
        // F4) going out as 64 and 32, that is divided by ten. The fourth byte is the number of
        // units, and 0x10 = 16 is refused.
        std::string data;
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"rgb: raw 51, 52, 61 on 0xE003", kSub11, 51, "AA", 0, {"E003/2/F1 ep 1>1 : AA"}},
        {"rgb: raw 61", kSub11, 61, "01 02", 0, {"E003/2/F0 ep 1>1 : 01 02"}},
        {"rgb: raw 30 is no row of it", kSub11, 30, "01", -1, {}},
        {"ceiling: raw 30", kSub7, 30, "01", 0, {"0300/2/F6 ep 1>1 : 01"}},
        {"ceiling: raw 51", kSub7, 51, "01", 0, {"0300/2/E2 ep 1>1 : 01"}},
        {"ceiling: raw 72 is no row of it", kSub7, 72, "01", -1, {}},
        {"ceiling: raw over 128 bytes", kSub7, 30, std::string(129 * 2, '1'), -1, {}},
        {"ceiling: mix-light raw 36 compressed", kSub7, 36, "01 05 01 01 03 04 00 01 01 68 03 E8 01 F4 00 00", 0,
         {"0300/2/E3 ep 1>1 : 01 05 63 42 FF 64 32 00"}},
        {"ceiling: mix-light of 16 units is refused", kSub7, 36, "01 05 01 10 01 02 00 00 00 64", -1, {}},
    };
    for (const Case &c : cases) {
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.raw(c.dev, c.dpid, hx(c.data)), 0)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
}

// The ceiling light announces the mix-light scene it runs (0xF010: scene number, 1): the raw DP 36
// kept from the last command goes out again when its scene number matches, with work mode 2.
TEST_F(Light, MixLightAnswerReportsTheKeptScene)
{
    // The second byte, 05, is the scene number that the announcements below have to name.
    const std::string kept = "01 05 01 01 03 04 00 01 01 68 03 E8 01 F4 00 00";
    Cmd cmd;
    // Sending this command is what fills the store. If it failed, the cases below would have
    // nothing to match, hence the assertion that stops the test.
    ASSERT_EQ(0, down(kSub7, cmd.raw(kSub7, 36, hx(kept)), 0));
    // Takes away the frame of the command, which another test checks.
    frames();
    // A match gives two reports, the raw DP in its original uncompressed form and then work mode
    // 2. The store belongs to a device: the RGB light sends the same announcement and gets
    // nothing.
    const UpCase cases[] = {
        {"matching scene", kSub7, 0x0300, 1, 0x0A, 1, "10 F0 41 02 05 01", {"raw 36 : " + kept, "2 e2"}},
        {"other scene number", kSub7, 0x0300, 1, 0x0A, 1, "10 F0 41 02 06 01", {}},
        {"second byte not 1", kSub7, 0x0300, 1, 0x0A, 1, "10 F0 41 02 05 00", {}},
        {"one byte only", kSub7, 0x0300, 1, 0x0A, 1, "10 F0 41 01 05", {}},
        {"a light that never got one", kSub11, 0x0300, 1, 0x0A, 1, "10 F0 41 02 05 01", {}},
    };
    for (const UpCase &c : cases) {
        take_reports();
        up(c.dev, c.cluster, c.cmd_type, c.cmd, c.ep, c.payload);
        EXPECT_EQ(c.reports, take_reports()) << c.name;
    }
    // A second save replaces the first: the old scene number no longer matches.
    ASSERT_EQ(0, down(kSub7, cmd.raw(kSub7, 36, hx("01 07 00 00 00 00")), 0));
    frames();
    up(kSub7, 0x0300, 1, 0x0A, 1, "10 F0 41 02 05 01");
    // Scene number 5 was valid until the second save; now 7 has taken its place, so one scene is
    // kept per light.
    EXPECT_TRUE(take_reports().empty());
    up(kSub7, 0x0300, 1, 0x0A, 1, "10 F0 41 02 07 01");
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces.
    EXPECT_EQ((std::vector<std::string>{"raw 36 : 01 07 00 00 00 00", "2 e2"}), take_reports());
}

// Unpacking checks the values as well as the length. Changing the byte 68 to 69 makes D 0x0169 =
// 361, one over the 360 that is accepted, and the frame reports nothing. The single-colour scene
// must have the exact length: seven bytes are taken, eight are not.
TEST_F(Light, SceneAttributesToDps)
{
    const UpCase cases[] = {
        {"light scene unpacked, entries before it dropped", kSub6, 0x0300, 1, 0x0A, 1,
         std::string("00 F0 30 01 03 F0 41 0A ") + kScenePacked, {std::string("6 s'") + kScene + "'"}},
        {"light scene with D = 361", kSub6, 0x0300, 1, 0x0A, 1, "03 F0 41 0A 01 01 8A 8B 69 FF E8 E8 E8 E8", {}},
        {"light scene of 9 bytes", kSub6, 0x0300, 1, 0x0A, 1, "03 F0 41 09 01 01 0A 0B 68 00 E8 E8 E8", {}},
        {"single-colour scene", kSub5, 0x0300, 1, 0x0A, 1, "04 F0 41 07 01 02 03 00 B4 03 E8",
         {"103 s'01020300b403e8'"}},
        {"single-colour scene of 8 bytes", kSub5, 0x0300, 1, 0x0A, 1, "04 F0 41 08 01 02 03 00 B4 03 E8 00", {}},
    };
    for (const UpCase &c : cases) {
        take_reports();
        up(c.dev, c.cluster, c.cmd_type, c.cmd, c.ep, c.payload);
        EXPECT_EQ(c.reports, take_reports()) << c.name;
    }
    // To a group: the single-colour scene is left for the group report; the light scene is not.
    z3_zcl_msg m;
    // Sent to group 300: no device report, but DP 103 is left in the message.
    up(kSub5, 0x0300, 1, 0x0A, 1, "04 F0 41 07 01 02 03 00 B4 03 E8", 300, &m);
    EXPECT_TRUE(take_reports().empty());
    EXPECT_EQ(103, m.dp_id);
    // The light scene takes another path and is reported for the device even when the frame was
    // sent to a group.
    up(kSub5, 0x0300, 1, 0x0A, 1, std::string("03 F0 41 0A ") + kScenePacked, 300);
    EXPECT_EQ((std::vector<std::string>{std::string("6 s'") + kScene + "'"}), take_reports());
}

} // namespace
