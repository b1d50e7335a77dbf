// Scene switches: DP commands and key bindings to the exact frames the host receives, and the scene
// endpoints a scene command records. Endpoint layout from the Lua hook: DPs 1-16 on the endpoint of
// their id, every other DP on endpoint 2.
#include "codec_link.h"

#include "kora_z3_core.h"
#include "kora_z3_sce_switch.h"

using namespace cdc;

namespace {

const char *kStd = "00124b0000080001", *k86 = "00124b0000080086", *k61 = "00124b0000080061";
const char *k98 = "00124b0000080098", *k99 = "00124b0000080099", *k100 = "00124b0000080100";
const char *kCfg = "00124b0000080095", *kMc = "00124b00000800cc", *kPlain = "00124b0000080002";
const char *k12 = "00124b0000080012", *k32 = "00124b0000080032", *k18 = "00124b0000080018";
const char *kT10 = "00124b00000a0001";

class SceneSwitch : public CodecLink {
protected:
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kStd, uddd_of(8, 0x01, STD));
        add_dev(k86, uddd_of(8, 0x86, STD));
        add_dev(k61, uddd_of(8, 0x61, STD));
        add_dev(k98, uddd_of(8, 98));
        add_dev(k99, uddd_of(8, 99));
        add_dev(k100, uddd_of(8, 100));
        add_dev(kCfg, uddd_of(8, 0x95));
        add_dev(kMc, uddd_of(8, 0x12, STD), 1u << 27);
        add_dev(kPlain, uddd_of(8, 0x02));
        add_dev(k12, uddd_of(8, 0x12));
        add_dev(k32, uddd_of(8, 0x32));
        add_dev(k18, uddd_of(8, 0x18));
        add_dev(kT10, uddd_of(10, 0x01, STD));
        lua_ops_set([](const char *, uint8_t dpid, uint8_t *ep) {
            *ep = dpid <= 16 ? dpid : 2;
            return 0;
        });
    }
    static void TearDownTestSuite()
    {
        lua_ops_clear();
        CodecLink::TearDownTestSuite();
    }
};

// Key binding record: key, group, scene (32-bit big-endian), 5 name bytes.
std::vector<uint8_t> bind(uint32_t key, uint32_t gid, uint32_t sid, const char *name = "")
{
    std::vector<uint8_t> v(17, 0);
    for (int i = 0; i < 4; i++) {
        v[i] = (uint8_t)(key >> (24 - 8 * i));
        v[4 + i] = (uint8_t)(gid >> (24 - 8 * i));
        v[8 + i] = (uint8_t)(sid >> (24 - 8 * i));
    }
    memcpy(v.data() + 12, name, strnlen(name, 5));
    return v;
}

TEST_F(SceneSwitch, ObjectCommandsToFrames)
{
    struct Case {
        const char *name;
        const char *dev;
        std::vector<obj_dp_data> dps;
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"standard: DP 3 switches endpoint 3", kStd, {dp(3, 3, 1), dp(16, 3, 0)}, 0,
         {"0006/2/01 ep 1>3 : ", "0006/2/00 ep 1>16 : "}},
        {"standard: DP 18 direct", kStd, {dp(18, 3, 2)}, 0, {"0006/1/02 ep 1>1 : 01 80 30 02"}},
        {"0x86: DP 18 through the layout", k86, {dp(18, 3, 2)}, 0, {"0006/1/02 ep 1>2 : 01 80 30 02"}},
        {"standard: DP 19 through the layout", kStd, {dp(19, 0, 1)}, 0, {"0006/2/01 ep 1>2 : "}},
        {"standard: DP 25 = 5 On With Timed Off", kStd, {dp(25, 1, 5)}, 0, {"0006/2/42 ep 1>2 : 00 05 00 05 00"}},
        {"standard: DP 31 direct", kStd, {dp(31, 0, 1)}, 0, {"0006/1/02 ep 1>1 : 00 50 30 01"}},
        {"0x86: DP 31 through the layout", k86, {dp(31, 0, 1)}, 0, {"0006/1/02 ep 1>2 : 00 50 30 01"}},
        {"standard: DP 37 writes 0x8005", kStd, {dp(37, 3, 1)}, 0, {"0006/1/02 ep 1>1 : 05 80 30 01"}},
        {"0x61: DP 37 writes 0x8001", k61, {dp(37, 3, 1)}, 0, {"0006/1/02 ep 1>1 : 01 80 30 01"}},
        {"standard: DP 39 on 0xE001", kStd, {dp(39, 3, 1)}, 0, {"E001/1/02 ep 1>2 : 10 D0 30 01"}},
        {"standard: DP 101 = 2 is 0xFE to endpoint 3", kStd, {dp(101, 3, 2)}, 0, {"0006/2/FE ep 1>3 : "}},
        {"standard: DP 17 has no row, after the frames before it", kStd, {dp(1, 3, 1), dp(17, 3, 1)}, -4,
         {"0006/2/01 ep 1>1 : "}},
        {"without the standard mapping nothing is taken", kPlain, {dp(1, 3, 1)}, -1, {}},
        {"type 10 takes the same codec", kT10, {dp(2, 3, 1)}, 0, {"0006/2/01 ep 1>2 : "}},
        {"100: DP 1 = 1 is Stop", k100, {dp(1, 3, 1)}, 0, {"0008/2/03 ep 1>1 : "}},
        {"100: DP 1 = 0 moves to 254", k100, {dp(1, 3, 0)}, 0, {"0008/2/04 ep 1>1 : FE 00 00"}},
        {"100: DP 4 = 2 moves to 2", k100, {dp(4, 3, 2)}, 0, {"0008/2/04 ep 1>4 : 02 00 00"}},
        {"100: DP 1 = 3 is out of range", k100, {dp(1, 3, 3)}, -1, {}},
        {"100: DP 1 as a value", k100, {dp(1, 1, 1)}, -4, {}},
        {"100: DP 5 = 100 moves to 254", k100, {dp(5, 1, 100)}, 0, {"0008/2/04 ep 1>5 : FE 00 00"}},
        {"100: DP 2 = 0 moves to 2", k100, {dp(2, 1, 0)}, 0, {"0008/2/04 ep 1>2 : 02 00 00"}},
        {"100: DP 2 = 101 is out of range", k100, {dp(2, 1, 101)}, -1, {}},
        {"100: DP 102 switches", k100, {dp(102, 0, 1)}, 0, {"0006/2/01 ep 1>2 : "}},
        {"99: DP 3 = 1 writes Shade Configuration 0", k99, {dp(3, 3, 1)}, 0, {"0100/1/02 ep 1>3 : 11 00 30 00"}},
        {"99: DP 101 = 0 is 0xFE to endpoint 6", k99, {dp(101, 3, 0)}, 0, {"0006/2/FE ep 1>6 : "}},
        {"99: DP 101 = 1 is 0xFE to endpoint 5", k99, {dp(101, 3, 1)}, 0, {"0006/2/FE ep 1>5 : "}},
        {"99: DP 24 has endpoint 1", k99, {dp(24, 0, 1)}, 0, {"0006/2/01 ep 1>2 : "}},
        {"98: DP 101 = 1 is 0xFE to endpoint 5", k98, {dp(101, 3, 1)}, 0, {"0006/2/FE ep 1>5 : "}},
        {"98: DP 104 = 2 is 0xFE to endpoint 5", k98, {dp(104, 3, 2)}, 0, {"0006/2/FE ep 1>5 : "}},
        {"98: DP 30 = 10 On With Timed Off", k98, {dp(30, 1, 10)}, 0, {"0006/2/42 ep 1>2 : 00 0A 00 0A 00"}},
        {"98: DP 14", k98, {dp(14, 3, 1)}, 0, {"0006/1/02 ep 1>14 : 01 80 30 01"}},
        {"98: DP 24 has no endpoint", k98, {dp(24, 0, 1)}, -1, {}},
        {"100: DP 26 has no endpoint", k100, {dp(26, 0, 1)}, -1, {}},
        {"98: DP 102 has no mapping", k98, {dp(102, 0, 1)}, -1, {}},
        {"99: DP 102 has no mapping", k99, {dp(102, 0, 1)}, -1, {}},
        {"0x95: DP 18 on 0xE001", kCfg, {dp(18, 3, 1)}, 0, {"E001/1/02 ep 1>2 : 20 D0 30 01"}},
        {"0x95: DP 38 writes 0x8002", kCfg, {dp(38, 3, 2)}, 0, {"0006/1/02 ep 1>2 : 02 80 30 02"}},
        {"0x95: DP 30 On With Timed Off", kCfg, {dp(30, 1, 300)}, 0, {"0006/2/42 ep 1>2 : 00 2C 01 2C 01"}},
        {"0x95: DP 17 is refused", kCfg, {dp(17, 3, 1)}, -1, {}},
        {"0x95: DP 45 is refused", kCfg, {dp(45, 3, 1)}, -1, {}},
    };
    for (const auto &c : cases) {
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
}

TEST_F(SceneSwitch, SceneCommandsRecordEndpoints)
{
    struct Case {
        const char *name;
        const char *dev;
        std::vector<obj_dp_data> dps;
        std::vector<uint8_t> eps;
    } cases[] = {
        {"98: DPs 1 and 27", k98, {dp(1, 0, 1), dp(27, 0, 1)}, {3, 1}},
        {"0x86: DP 19 is endpoint 7", k86, {dp(19, 0, 1)}, {7}},
        {"standard: DP 19 is endpoint 1", kStd, {dp(19, 0, 1)}, {1}},
        {"standard: DP 5 its id, DP 25 none", kStd, {dp(5, 3, 1), dp(25, 1, 5)}, {5}},
        {"100: DP 4 and DP 2", k100, {dp(4, 3, 1), dp(2, 1, 50)}, {2, 1}},
        {"0x95: DP 25 and DP 18", kCfg, {dp(25, 0, 1), dp(18, 3, 0)}, {2}},
        {"98: the fire-and-forget DP 104 adds none", k98, {dp(104, 3, 1)}, {}},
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
    std::vector<obj_dp_data> nine;
    for (uint8_t i = 1; i <= 9; i++)
        nine.push_back(dp(i, 3, 1));
    kora_z3_sce_list_clear();
    Cmd cmd;
    EXPECT_EQ(-1, down(kStd, cmd.obj(kStd, nine, DTT_SCT_SCENE), 1)) << "a 9-DP scene command";
    EXPECT_TRUE(frames().empty());
    uint8_t eps[8];
    EXPECT_EQ(0u, kora_z3_sce_list_get(kStd, eps));
    EXPECT_EQ(0, down(kStd, cmd.obj(kStd, nine), 1)) << "9 DPs of a plain command";
    EXPECT_EQ(9u, frames().size());
}

TEST_F(SceneSwitch, RawCommandsToFrames)
{
    std::vector<uint8_t> big(129, 0x5A);
    std::vector<uint8_t> full(128, 0xA5);
    struct Case {
        const char *name;
        const char *dev;
        uint8_t dpid;
        std::vector<uint8_t> data;
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"DP 15 forwarded whole", k98, 15, hx("01 02 03 04 05"), 0, {"E000/2/E1 ep 1>1 : 01 02 03 04 05"}},
        {"DP 15 of 129 bytes", kStd, 15, big, -1, {}},
        {"key binding of 16 bytes", kStd, 102, std::vector<uint8_t>(16, 0), -2, {}},
        {"DP 20 of 17 bytes is ignored", kStd, 20, bind(1, 2, 3), 0, {}},
        {"MC-compatible: key 3, group 0x1234, scene 7", kMc, 17, bind(3, 0x1234, 7, "ab"), 0,
         {"E000/2/E1 ep 1>1 : 03 34 12 07"}},
        {"0x95: DP 17 writes group and scene to the key's endpoint", kCfg, 17, bind(3, 0x1234, 7), 0,
         {"E000/1/02 ep 1>3 : 04 D0 21 34 12 05 D0 21 07 00"}},
        {"0x95: DP 102 sends nothing", kCfg, 102, bind(3, 0x1234, 7), 0, {}},
        {"0x95: DP 17 of 18 bytes", kCfg, 17, std::vector<uint8_t>(18, 0), -2, {}},
        {"key bit: Add Scene with the key as extension", k12, 105, bind(3, 0x12345678, 0x107, "ab"), 0,
         {"0005/2/00 ep 1>1 : 78 56 07 00 00 02 61 62 03 00"}},
        {"key bit, high nibble 3: endpoint 17", k32, 103, bind(4, 0x10, 2, "abcdefg"), 0,
         {"0005/2/00 ep 1>17 : 10 00 02 00 00 05 61 62 63 64 65 04 00"}},
        {"others: Add Scene to the key's endpoint", kStd, 17, bind(2, 0x20, 9), 0,
         {"0005/2/00 ep 1>2 : 20 00 09 00 00 00"}},
    };
    for (const auto &c : cases) {
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.raw(c.dev, c.dpid, c.data), 0)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
    Cmd cmd;
    EXPECT_EQ(0, down(kStd, cmd.raw(kStd, 15, full), 0)) << "DP 15 of 128 bytes";
    EXPECT_EQ(1u, frames().size());
    // 0x18: the key in the low byte of the extension, a random high byte (a frame that differs from
    // run to run, so it is read here and not kept for the decoders).
    EXPECT_EQ(0, down(k18, cmd.raw(k18, 17, bind(5, 1, 1)), 0));
    std::vector<host_msg> f = host->all(5);
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ("0005/2/00 ep 1>1 : 01 00 01 00 00 00 05", frame_text(f[0]).substr(0, 39));
    EXPECT_EQ(42u, frame_text(f[0]).size());
}

TEST_F(SceneSwitch, EngineeringBindingGoesThroughTheCodec)
{
    ENGR_SCE_BIND_S item;
    memset(&item, 0, sizeof item);
    item.btn_id = 2;
    snprintf(item.gid, sizeof item.gid, "%s", "4660");
    snprintf(item.sid, sizeof item.sid, "%s", "9");
    EXPECT_EQ(0, kora_z3_composite_sce_send(kCfg, &item, 1, 17));
    EXPECT_EQ(std::vector<std::string>{"E000/1/02 ep 1>2 : 04 D0 21 34 12 05 D0 21 09 00"}, frames());
}

} // namespace
