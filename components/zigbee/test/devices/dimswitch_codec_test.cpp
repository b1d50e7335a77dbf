// Dimmable switches: DP commands to the exact frames the host receives, report frames to the exact
// DPs. Endpoint layout from the Lua layout hook: channel 2's DPs (7-12, 104-108) on endpoint 2,
// every other DP on endpoint 1.
#include "codec_link.h"

#include "kora_z3_core.h"

using namespace cdc;

namespace {

const char *k80 = "00124b0000118001";
const char *k8D = "00124b000011808d";
const char *k8E = "00124b000011808e";
const char *kXm = "00124b0000118090";
const uint32_t kXmUddd = uddd_of(11, 0x90);

class DimSwitch : public CodecLink {
protected:
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(k80, uddd_of(11, 0x80, STD));
        add_dev(k8D, uddd_of(11, 0x8D, STD));
        add_dev(k8E, uddd_of(12, 0x8E, STD));
        add_dev(kXm, kXmUddd);
        kora_z3_xm_model_set_for_test(kXmUddd);
        lua_ops_set([](const char *, uint8_t dpid, uint8_t *ep) {
            *ep = (dpid >= 7 && dpid <= 12) || (dpid >= 104 && dpid <= 108) ? 2 : 1;
            return 0;
        });
    }
    static void TearDownTestSuite()
    {
        lua_ops_clear();
        kora_z3_xm_model_set_for_test(0);
        CodecLink::TearDownTestSuite();
    }
};

TEST_F(DimSwitch, ObjectCommandsToFrames)
{
    struct Case {
        const char *name;
        const char *dev;
        std::vector<obj_dp_data> dps;
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"0x80: DP 2 = 1000 is Move to Level with On/Off", k80, {dp(2, 1, 1000)}, 0, {"0008/2/04 ep 1>1 : FF 00 00"}},
        {"0x8E: DP 2 raw brightness", k8E, {dp(2, 1, 1000)}, 0, {"0008/2/F0 ep 1>1 : E8 03"}},
        {"0x80: DP 5 sets the limit, DP 3 writes max and min", k80, {dp(5, 1, 800), dp(3, 1, 100)}, 0,
         {"0008/1/02 ep 1>1 : 00 FC 21 CC 1A"}},
        {"0x80: DP 3 = 1000 is not below the default max", k80, {dp(3, 1, 1000)}, 0, {}},
        {"0x80: DP 9 against channel 2's limit", k80, {dp(11, 1, 1000), dp(9, 1, 100)}, 0,
         {"0008/1/02 ep 1>2 : 00 FC 21 FF 1A"}},
        {"XM: DP 3 without DP 101 has max 0", kXm, {dp(3, 1, 100)}, 0, {}},
        {"XM: DP 101 then DP 3", kXm, {dp(101, 1, 800), dp(3, 1, 100)}, 0, {"0008/1/02 ep 1>1 : 00 FC 21 CC 1A"}},
        {"DP 6 = 43201 reads the times", k80, {dp(6, 1, 43201)}, 0, {"0006/1/00 ep 1>1 : 01 40 02 40"}},
        {"DP 6 = 43200 and 50000 are On With Timed Off", k80, {dp(6, 1, 43200), dp(6, 1, 50000)}, 0,
         {"0006/2/42 ep 1>1 : 00 C0 A8 C0 A8", "0006/2/42 ep 1>1 : 00 50 C3 50 C3"}},
        {"0x8D: DP 14 is skipped", k8D, {dp(14, 3, 1), dp(1, 0, 1)}, 0, {"0006/2/01 ep 1>1 : "}},
        {"0x8E: DP 14 writes the relay status", k8E, {dp(14, 3, 1)}, 0, {"0006/1/02 ep 1>1 : 02 80 30 01"}},
        {"0x80: DP 14 is skipped", k80, {dp(14, 3, 1)}, 0, {}},
        {"0x8D: min, max and countdown raw", k8D, {dp(3, 1, 300), dp(5, 1, 900), dp(6, 1, 0x01020304)}, 0,
         {"0008/1/02 ep 1>1 : 03 FC 21 2C 01", "0008/1/02 ep 1>1 : 04 FC 21 84 03", "0006/2/F0 ep 1>1 : 04 03 02 01"}},
        {"DP 4, 13 and 102", k80, {dp(4, 3, 1), dp(13, 3, 2), dp(102, 3, 1)}, 0,
         {"0008/1/02 ep 1>1 : 02 FC 20 01", "0300/2/F0 ep 1>1 : 02", "0006/1/02 ep 1>1 : 01 80 30 01"}},
        {"DP 7 toggles channel 2", k80, {dp(7, 1, 2)}, 0, {"0006/2/02 ep 1>2 : "}},
        {"XM: DP 104 switches channel 2", kXm, {dp(104, 0, 0)}, 0, {"0006/2/00 ep 1>2 : "}},
        {"unknown DP stops the command", k80, {dp(1, 0, 1), dp(50, 1, 1), dp(1, 0, 0)}, -1, {"0006/2/01 ep 1>1 : "}},
    };
    for (const Case &c : cases) {
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
    Cmd cmd;
    EXPECT_EQ(-1, down(k80, cmd.raw(k80, 1, {1}), 0));
    EXPECT_TRUE(frames().empty());
}

TEST_F(DimSwitch, SceneCommandsRecordTheirChannels)
{
    struct Case {
        const char *name;
        const char *dev;
        std::vector<obj_dp_data> dps;
        std::string eps;
    } cases[] = {
        {"channel 2's switch DP records channel 1's byte", k80, {dp(7, 0, 1)}, "01"},
        {"level DP gives its channel byte, countdown its endpoint", k80, {dp(8, 1, 500), dp(12, 1, 5)}, "01 02"},
        {"0x8E level keeps its endpoint", k8E, {dp(8, 1, 500), dp(1, 0, 1)}, "02 01"},
        {"XM channel 2 switch", kXm, {dp(104, 0, 1)}, "02"},
    };
    for (const Case &c : cases) {
        kora_z3_sce_list_clear();
        Cmd cmd;
        EXPECT_EQ(0, down(c.dev, cmd.obj(c.dev, c.dps, DTT_SCT_SCENE), 1)) << c.name;
        EXPECT_EQ(c.dps.size(), frames().size()) << c.name;
        uint8_t eps[8];
        uint32_t n = kora_z3_sce_list_get(c.dev, eps);
        EXPECT_EQ(c.eps, tohex(eps, n)) << c.name;
    }
}

TEST_F(DimSwitch, ReportsToDps)
{
    struct Case {
        const char *name;
        const char *dev;
        uint16_t cluster;
        uint8_t cmd;
        uint8_t ep;
        const char *payload;
        std::vector<std::string> reports;
    } cases[] = {
        {"channel 2 limits", k80, 0x0008, 0x0A, 2, "00 FC 21 CC 1A", {"11 v800, 9 v102"}},
        {"XM channel 1 limits", kXm, 0x0008, 0x0A, 1, "00 FC 21 CC 1A", {"101 v800, 3 v102"}},
        {"XM default response from endpoint 2", kXm, 0x0006, 0x0B, 2, "01 00", {"104 b1"}},
        {"off wait time when the on time is 0", k80, 0x0006, 0x0A, 1, "01 40 21 00 00 02 40 21 1E 00",
         {"6 v30"}},
        {"on time first", k80, 0x0006, 0x0A, 2, "01 40 21 14 00 02 40 21 1E 00", {"12 v20"}},
        {"XM countdown of channel 2", kXm, 0x0006, 0x0A, 2, "02 40 21 1E 00", {"108 v30"}},
        {"on/off and light mode", k80, 0x0006, 0x0A, 2, "00 00 10 01 01 80 30 02", {"7 b1, 102 e2"}},
        {"relay status only from 0x8E", k8E, 0x0006, 0x0A, 1, "02 80 30 01", {"14 e1"}},
        {"no relay status from 0x80", k80, 0x0006, 0x0A, 1, "02 80 30 01", {}},
        {"level of channel 2", k80, 0x0008, 0x0A, 2, "00 00 20 FF", {"8 v1000"}},
        {"XM level of channel 2", kXm, 0x0008, 0x0A, 2, "00 00 20 FF", {"105 v1000"}},
        {"raw brightness, 0xFC01, 0xFC02", k8D, 0x0008, 0x0A, 1, "00 F0 21 F4 01 01 FC 20 07 02 FC 20 01",
         {"2 v500, 109 v7, 4 e1"}},
        {"raw min and max of channel 2", k8D, 0x0008, 0x0A, 2, "03 FC 21 64 00 04 FC 21 84 03", {"9 v100, 11 v900"}},
        {"colour control 0xF000", k80, 0x0300, 0x0A, 1, "00 F0 30 03", {"13 e3"}},
    };
    for (const Case &c : cases) {
        take_reports();
        up(c.dev, c.cluster, 1, c.cmd, c.ep, c.payload);
        EXPECT_EQ(c.reports, take_reports()) << c.name;
    }
}

} // namespace
