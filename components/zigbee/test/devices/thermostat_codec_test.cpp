// Kit type 6: the thermostat dispatch with its plain, standard and XM thermostat mappings and the
// sub-type 0 route of tag-length-value frames, from DP commands to the frames the host receives
// and from report frames to the DPs reported.
#include "codec_link.h"

#include "kora_zigbee_api.h"
#include "temp_ctrl.h"

using namespace cdc;

namespace {

// The last byte of each id repeats the sub-type passed to uddd_of, so 8f is sub-type 0x8F. Type
// and sub-type together select the mapping, STD the standard variant.
const char *kTc = "00124b0000060000";       // plain, sub-type 0: tag-length-value frames
const char *kStd0 = "00124b0000060100";     // standard, sub-type 0
const char *kOnOffTh = "00124b000006008f";  // plain thermostat 15 with power as On/Off
const char *kFan = "00124b0000060005";      // plain fan coil
const char *kStdFan = "00124b0000060105";   // standard fan coil
const char *kStdTh = "00124b000006010f";    // standard thermostat
const char *kXm61F = "00124b000006061f";    // XM S2100-3104
const char *kXm614 = "00124b0000060614";    // XM S2100-3105
const char *kXm61C = "00124b000006061c";    // XM S2100-3101

// The local-control hooks see what the tag-length-value uplink reports.
std::vector<std::string> &lc_log()
{
    // The hooks are plain function pointers and cannot capture, so they and the tests meet in this
    // one static list, created on first use.
    static std::vector<std::string> v;
    return v;
}

// A command and the frames it gives.
struct DownCase {
    const char *name;
    const char *dev;
    const char *xm_dev; // the device the XM model test knows, or none
    std::vector<obj_dp_data> dps;
    // The result covers the whole command: -1 can come with frames, namely those sent before the
    // DP that failed.
    int result;
    std::vector<std::string> frames;
};

// Commands go in through down and are compared as the frames the host received. Reports go in
// through up and leave by one of two ways: attribute reports through take_reports,
// tag-length-value frames of sub-type 0 through the local-control hooks into lc_log. The XM model
// and the frame sequence counter are global, so check and the tests set them before use and the
// teardown clears the model.
class Thermostat : public CodecLink {
protected:
    // The frames without the read-backs of written attributes (Read Attributes, global 0x00).
    static std::vector<std::string> commands(const std::vector<std::string> &all)
    {
        // The cluster takes the first four characters, so offset 4 holds the command type and
        // command. "0201/1/00 ep 1>1 : 12 00" is dropped as a read, while "0006/2/00 ep 1>1 : "
        // stays because type 2 makes it the Off command.
        std::vector<std::string> v;
        for (const std::string &f : all)
            if (f.compare(4, 6, "/1/00 ") != 0)
                v.push_back(f);
        return v;
    }
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kTc, uddd_of(6, 0));
        add_dev(kStd0, uddd_of(6, 0, STD));
        add_dev(kOnOffTh, uddd_of(6, 0x8F));
        add_dev(kFan, uddd_of(6, 0x05));
        add_dev(kStdFan, uddd_of(6, 0x05, STD));
        add_dev(kStdTh, uddd_of(6, 0x0F, STD));
        add_dev(kXm61F, uddd_of(6, 0x1F));
        add_dev(kXm614, uddd_of(6, 0x14));
        add_dev(kXm61C, uddd_of(6, 0x1C));
        // Zeroed first, so that the hooks not set below are null.
        kora_zigbee_lc_cbs cbs = {};
        // Logs one entry per DP, unlike take_reports, which joins the DPs of a report into one
        // string.
        cbs.dp_report = [](const char *, const void *dps, uint32_t cnt) {
            for (uint32_t i = 0; i < cnt; i++)
                lc_log().push_back(dp_text(((const obj_dp_data *)dps)[i]));
        };
        // Raw DPs arrive by this hook as bytes with a length; the "raw" prefix keeps them apart
        // from the object DPs in the log.
        cbs.dp_report_sync = [](const char *, uint8_t dpid, const void *d, uint32_t n) {
            lc_log().push_back("raw " + std::to_string(dpid) + " : " + tohex((const uint8_t *)d, n));
        };
        ASSERT_EQ(0, kora_zigbee_lc_mgr_reg_cbs(&cbs));
    }
    static void TearDownTestSuite()
    {
        // Unregisters the hooks, so that later suites do not write to this suite's log.
        kora_zigbee_lc_mgr_reset();
        kora_z3_xm_model_set_for_test(0);
        CodecLink::TearDownTestSuite();
    }
    void SetUp() override
    {
        CodecLink::SetUp();
        lc_log().clear();
        // The first payload byte of a tag-length-value frame comes from this counter, so a known
        // start is needed to compare whole frames.
        temp_ctrl_seq_set(0);
    }
    // The command's result and frames; without reads, the read-backs are left out of the frames.
    void check(const DownCase &c, bool reads)
    {
        SCOPED_TRACE(c.name);
        // Set for each case, also to none, since the model chosen by the case before would
        // otherwise stay in force.
        xm(c.xm_dev);
        // Restarts the numbering for each case: its first tag-length-value frame begins with 00,
        // the second with 01.
        temp_ctrl_seq_set(0);
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1));
        // Both branches take the frames, so nothing is left over for the next case.
        EXPECT_EQ(c.frames, reads ? frames() : commands(frames()));
    }
    // The XM model test knows one device at a time.
    static void xm(const char *id)
    {
        // A null or unknown id ends in 0, which means no XM model.
        const subdev_dev_if *d = id ? kora_iot_get_dev_if(id) : nullptr;
        kora_z3_xm_model_set_for_test(d ? d->uddd : 0);
    }
};

// ZCL values go out low byte first and setpoints in hundredths: 25 is 2500 = 0x09C4, sent as C4
// 09. The frames of sub-type 0 are sequence number, DP, length, then the value with its high byte
// first: 215 is 00 02 02 00 D7. A skipped DP uses up no sequence number, so after DP 31 the first
// frame sent still carries 00. The read-backs are left out here and have a test of their own.
TEST_F(Thermostat, CommandsToFrames)
{
    const DownCase cases[] = {
        {"On/Off power, SystemMode dry, then Off", kOnOffTh, nullptr,
         {dp(1, PROP_BOOL, 1), dp(4, PROP_ENUM, 2), dp(1, PROP_BOOL, 0)}, 0,
         {"0006/2/01 ep 1>1 : ", "0201/1/02 ep 1>1 : 1C 00 30 08", "0006/2/00 ep 1>1 : "}},
        {"fan coil power on is FanMode on", kFan, nullptr, {dp(1, PROP_BOOL, 1)}, 0,
         {"0202/1/02 ep 1>1 : 00 00 30 04"}},
        {"fan coil power off is FanMode off", kFan, nullptr, {dp(1, PROP_BOOL, 0)}, 0,
         {"0202/1/02 ep 1>1 : 00 00 30 00"}},
        {"fan coil DP 4 = 1 is FanMode medium", kFan, nullptr, {dp(4, PROP_ENUM, 1)}, 0,
         {"0202/1/02 ep 1>1 : 00 00 30 02"}},
        {"fan coil DP 5 = 0 is FanMode low", kFan, nullptr, {dp(5, PROP_ENUM, 0)}, 0,
         {"0202/1/02 ep 1>1 : 00 00 30 01"}},
        {"standard fan coil DP 4 = 2 is FanMode high", kStdFan, nullptr, {dp(4, PROP_ENUM, 2)}, 0,
         {"0202/1/02 ep 1>1 : 00 00 30 03"}},
        {"setpoint 25 is 2500 hundredths", kOnOffTh, nullptr, {dp(2, PROP_VALUE, 25)}, 0,
         {"0201/1/02 ep 1>1 : 12 00 29 C4 09"}},
        {"setpoint -5 is -500", kStdTh, nullptr, {dp(2, PROP_VALUE, -5)}, 0, {"0201/1/02 ep 1>1 : 12 00 29 0C FE"}},
        {"thermostat modes 0, 1 and other are cool, heat, fan only", kStdTh, nullptr,
         {dp(4, PROP_ENUM, 0), dp(4, PROP_ENUM, 1), dp(4, PROP_ENUM, 9)}, 0,
         {"0201/1/02 ep 1>1 : 1C 00 30 03", "0201/1/02 ep 1>1 : 1C 00 30 04", "0201/1/02 ep 1>1 : 1C 00 30 07"}},
        {"thermostat power on is SystemMode 0x0A", kStdTh, nullptr, {dp(1, PROP_BOOL, 1)}, 0,
         {"0201/1/02 ep 1>1 : 1C 00 30 0A"}},
        {"an unknown DP ends the command after the frames before it", kOnOffTh, nullptr,
         {dp(2, PROP_VALUE, 20), dp(200, PROP_VALUE, 1), dp(108, PROP_ENUM, 1)}, -1,
         {"0201/1/02 ep 1>1 : 12 00 29 D0 07"}},
        {"standard DP 36 = 0 writes fan control 1", kStdTh, nullptr, {dp(36, PROP_BOOL, 0)}, 0,
         {"0202/1/02 ep 1>1 : 00 90 10 01"}},
        {"standard DP 57 = 3 is FanMode auto", kStdTh, nullptr, {dp(57, PROP_ENUM, 3)}, 0,
         {"0202/1/02 ep 1>1 : 00 00 30 05"}},
        {"standard DP 58 = 2 writes level 3", kStdTh, nullptr, {dp(58, PROP_ENUM, 2)}, 0,
         {"0201/1/02 ep 1>1 : 03 90 30 03"}},
        {"standard DPs 32 and 35 send nothing", kStdTh, nullptr, {dp(32, PROP_BOOL, 1), dp(35, PROP_ENUM, 1)}, 0, {}},
        {"standard sub-type 0 takes the standard mapping", kStd0, nullptr, {dp(2, PROP_VALUE, 25)}, 0,
         {"0201/1/02 ep 1>1 : 12 00 29 C4 09"}},
        {"power of a sub-type without a power row is skipped", kStd0, nullptr,
         {dp(1, PROP_BOOL, 1), dp(59, PROP_ENUM, 2)}, 0, {"0201/1/02 ep 1>1 : 04 90 30 02"}},
        {"XM 0x61F mode 2 is dry", kXm61F, kXm61F, {dp(4, PROP_ENUM, 2)}, 0, {"0201/1/02 ep 1>1 : 1C 00 30 08"}},
        {"XM 0x614 mode 2 is fan only", kXm614, kXm614, {dp(4, PROP_ENUM, 2)}, 0,
         {"0201/1/02 ep 1>1 : 1C 00 30 07"}},
        {"XM 0x61C power on is SystemMode 0x0A", kXm61C, kXm61C, {dp(1, PROP_BOOL, 1)}, 0,
         {"0201/1/02 ep 1>1 : 1C 00 30 0A"}},
        {"XM DP 103 = 3 is FanMode auto, DP 107 = 0 level 1", kXm61F, kXm61F,
         {dp(103, PROP_ENUM, 3), dp(107, PROP_ENUM, 0)}, 0,
         {"0202/1/02 ep 1>1 : 00 00 30 05", "0201/1/02 ep 1>1 : 03 90 30 01"}},
        {"sub-type 0: DP 2 = 215 as a frame of its own", kTc, nullptr, {dp(2, PROP_VALUE, 215)}, 0,
         {"0FA0/3/00 ep 0>0 : 00 02 02 00 D7"}},
        {"sub-type 0: DP 2 = -5, DP 1 true, one frame each", kTc, nullptr,
         {dp(2, PROP_VALUE, -5), dp(1, PROP_BOOL, 1)}, 0,
         {"0FA0/3/00 ep 0>0 : 00 02 02 FF FB", "0FA0/3/00 ep 0>0 : 01 01 01 01"}},
        {"sub-type 0: DP 31 is skipped, the others sent", kTc, nullptr,
         {dp(31, PROP_VALUE, 1), dp(3, PROP_ENUM, 2), dp(22, PROP_VALUE, 300)}, 0,
         {"0FA0/3/00 ep 0>0 : 00 03 01 02", "0FA0/3/00 ep 0>0 : 01 16 02 01 2C"}},
    };
    for (const DownCase &c : cases)
        check(c, false);
    // Leaves no XM model behind for the tests that follow.
    xm(nullptr);
}

// A written attribute is read back right after its write, so that the device's value comes back
// as the DP (the thermostats report it only when asked); commands and group writes are not.
TEST_F(Thermostat, WrittenAttributesAreReadBack)
{
    // A read carries only the attribute id, so the write 12 00 29 C4 09 is followed by 12 00. In a
    // command of several DPs each read comes straight after its own write, before the next DP is
    // sent.
    const DownCase cases[] = {
        {"the setpoint", kStdTh, nullptr, {dp(2, PROP_VALUE, 25)}, 0,
         {"0201/1/02 ep 1>1 : 12 00 29 C4 09", "0201/1/00 ep 1>1 : 12 00"}},
        {"each write of a command after it; an On/Off command is not read", kOnOffTh, nullptr,
         {dp(1, PROP_BOOL, 1), dp(4, PROP_ENUM, 2), dp(5, PROP_ENUM, 0)}, 0,
         {"0006/2/01 ep 1>1 : ", "0201/1/02 ep 1>1 : 1C 00 30 08", "0201/1/00 ep 1>1 : 1C 00",
          "0202/1/02 ep 1>1 : 00 00 30 01", "0202/1/00 ep 1>1 : 00 00"}},
        {"an XM thermostat's fan control", kXm61F, kXm61F, {dp(105, PROP_BOOL, 1)}, 0,
         {"0202/1/02 ep 1>1 : 00 90 10 00", "0202/1/00 ep 1>1 : 00 90"}},
        {"a DP that sends nothing reads nothing", kStdTh, nullptr, {dp(32, PROP_BOOL, 1)}, 0, {}},
        {"sub-type 0 frames are not read", kTc, nullptr, {dp(2, PROP_VALUE, 215)}, 0,
         {"0FA0/3/00 ep 0>0 : 00 02 02 00 D7"}},
    };
    for (const DownCase &c : cases)
        check(c, true);
    xm(nullptr);
    char group[] = "7";
    Cmd cmd;
    EXPECT_EQ(0, down(kStdTh, cmd.obj(kStdTh, {dp(2, PROP_VALUE, 25)}, DTT_SCT_MNC, group), 1));
    // The group shows as g7 after the endpoints. Comparing the whole list, not the filtered one,
    // is what proves that no read follows the group write.
    EXPECT_EQ((std::vector<std::string>{"0201/1/02 ep 1>1 g7 : 12 00 29 C4 09"}), frames());
}

// An accepted raw DP is framed like the others: sequence number 00, DP 24 as 18, length 06, then
// the bytes unchanged. Any other length, DP or device gives -1 and sends nothing.
TEST_F(Thermostat, RawCommandsTakeOnlyTheSixByteDp24OfSubType0)
{
    struct Case {
        const char *name;
        const char *dev;
        uint8_t dpid;
        std::string data;
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"DP 24 of 6 bytes", kTc, 24, "01 02 03 04 05 06", 0, {"0FA0/3/00 ep 0>0 : 00 18 06 01 02 03 04 05 06"}},
        {"DP 24 of 5 bytes", kTc, 24, "01 02 03 04 05", -1, {}},
        {"another raw DP", kTc, 2, "00 D7", -1, {}},
        {"a plain thermostat takes no raw DP", kOnOffTh, 24, "01 02 03 04 05 06", -1, {}},
        {"nor a standard one", kStdTh, 24, "01 02 03 04 05 06", -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Cmd cmd;
        // Raw commands are passed with 0 as the last argument, object commands with 1.
        EXPECT_EQ(c.result, down(c.dev, cmd.raw(c.dev, c.dpid, hx(c.data)), 0));
        EXPECT_EQ(c.frames, frames());
    }
}

// The number sent is the counter modulo 127, and the counter itself is one byte. From 253 the
// counter runs 253, 254, 255, 0, 1, which gives 126 (7E), 0, 1, 0, 1. The step from 255 to 0
// therefore repeats 00 and 01 at once, so sequence numbers are not unique over a short run.
TEST_F(Thermostat, FrameSequenceNumbersWrapAt127AndTheCounterAt256)
{
    temp_ctrl_seq_set(253);
    std::vector<std::string> seqs;
    for (int i = 0; i < 5; i++) {
        Cmd cmd;
        ASSERT_EQ(0, down(kTc, cmd.obj(kTc, {dp(1, PROP_BOOL, 1)}), 1));
        std::vector<std::string> f = frames();
        // Stops the test before f[0] is read from an empty list.
        ASSERT_EQ(1u, f.size());
        // The two characters after ": " are the first payload byte, the sequence number.
        seqs.push_back(f[0].substr(f[0].find(": ") + 2, 2));
    }
    // The outer parentheses are needed: the preprocessor would split the braced list into macro
    // arguments at its commas.
    EXPECT_EQ((std::vector<std::string>{"7E", "00", "01", "00", "01"}), seqs);
}

// With the link refusing every datagram (port 0): a refused write ends the command with -1, the
// On/Off command of power goes unnoticed.
TEST_F(Thermostat, RefusedSends)
{
    struct Case {
        const char *name;
        const char *dev;
        std::vector<obj_dp_data> dps;
        // The first two cases belong together: a refused On/Off command alone still returns 0, so
        // the -1 of the second comes from its setpoint write.
        int result;
    } cases[] = {
        {"On/Off power is not looked at", kOnOffTh, {dp(1, PROP_BOOL, 1)}, 0},
        {"a refused write", kOnOffTh, {dp(1, PROP_BOOL, 1), dp(2, PROP_VALUE, 20)}, -1},
        {"a refused standard write", kStdTh, {dp(59, PROP_ENUM, 1)}, -1},
        {"a refused tag-length-value frame", kTc, {dp(2, PROP_VALUE, 20)}, -1},
    };
    // Kept so that the gateway port can be passed back unchanged each time the other two ports are
    // switched.
    const uint16_t gw = kora_z3_msg_get_gw_port();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kora_z3_msg_set_ports_for_test(0, gw, 0);
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1));
        // Restored within the loop, before the next case or the final check, so that the link is
        // closed only around the command under test.
        kora_z3_msg_set_ports_for_test(host->port(), gw, host->port());
    }
    Cmd raw;
    kora_z3_msg_set_ports_for_test(0, gw, 0);
    // Raw commands are sent on a path of their own, so their refusal is checked separately.
    EXPECT_EQ(-1, down(kTc, raw.raw(kTc, 24, hx("01 02 03 04 05 06")), 0));
    kora_z3_msg_set_ports_for_test(host->port(), gw, host->port());
    // Confirms that the ports really were closed; otherwise the result codes would prove nothing
    // about refused sends.
    EXPECT_TRUE(frames().empty());
}

// The list gets endpoint 1 for both kinds of device, even for sub-type 0, whose frames themselves
// travel from endpoint 0 to 0.
TEST_F(Thermostat, SceneCommandUpdatesTheSceneListBeforeTheFrames)
{
    for (const char *dev : {kTc, kOnOffTh}) {
        SCOPED_TRACE(dev);
        // Emptied for each device, so that the count of 1 comes from this command alone.
        kora_z3_sce_list_clear();
        Cmd cmd;
        EXPECT_EQ(0, down(dev, cmd.obj(dev, {dp(2, PROP_VALUE, 21)}, DTT_SCT_SCENE), 1));
        uint8_t eps[8] = {0};
        EXPECT_EQ(1u, kora_z3_sce_list_get(dev, eps));
        EXPECT_EQ(1, eps[0]);
        // The thermostat's setpoint write is followed by a read-back, which is filtered out to
        // leave one frame for both devices.
        EXPECT_EQ(1u, commands(frames()).size());
    }
    kora_z3_sce_list_clear(); // a raw scene command of sub-type 0 too
    Cmd raw;
    EXPECT_EQ(0, down(kTc, raw.raw(kTc, 24, hx("01 02 03 04 05 06"), DTT_SCT_SCENE), 0));
    uint8_t eps[8] = {0};
    EXPECT_EQ(1u, kora_z3_sce_list_get(kTc, eps));
    // No filter is needed, because sub-type 0 frames are not read back.
    EXPECT_EQ(1u, frames().size());
}

// The same raw 0x0866 = 2150 gives 21 on the plain mapping and 215 on the standard and XM ones.
// How much an unknown value costs depends on the cluster: SystemMode 5 loses only itself and the
// setpoint beside it is still reported, while FanMode 6 drops the whole frame.
TEST_F(Thermostat, ReportsToDps)
{
    struct Case {
        const char *name;
        const char *dev;
        const char *xm_dev;
        uint16_t cluster;
        // The command decides the payload layout: 0x0A is a report of id, type and value; 0x01 is
        // a read response with a status byte after the id; 0x0B is a Default Response of command
        // and status, where 01 00 means On succeeded.
        uint8_t cmd;
        std::string payload;
        std::vector<std::string> reports;
    } cases[] = {
        {"plain room temperature in hundredths", kOnOffTh, nullptr, 0x0201, 0x0A, "00 00 29 66 08", {"3 v21"}},
        {"standard room temperature in tenths", kStdTh, nullptr, 0x0201, 0x0A, "00 00 29 66 08", {"3 v215"}},
        {"XM room temperature in tenths", kXm614, kXm614, 0x0201, 0x0A, "00 00 29 66 08", {"3 v215"}},
        {"sub-type 0 attributes take the plain mapping", kTc, nullptr, 0x0201, 0x01, "00 00 00 29 66 08",
         {"3 v21"}},
        {"an unknown SystemMode costs only itself", kOnOffTh, nullptr, 0x0201, 0x0A, "1C 00 30 05 12 00 29 C4 09",
         {"2 v25"}},
        {"SystemMode 0x0A is power on, 8 dry", kStdTh, nullptr, 0x0201, 0x0A, "1C 00 30 0A", {"1 b1"}},
        {"SystemMode dry", kStdTh, nullptr, 0x0201, 0x0A, "1C 00 30 08", {"4 e2"}},
        {"cooling setpoint when the heating one is absent", kStdTh, nullptr, 0x0201, 0x0A, "11 00 29 F6 09",
         {"2 v25"}},
        {"an unknown FanMode drops the frame", kStdTh, nullptr, 0x0202, 0x0A, "01 90 10 01 00 00 30 06", {}},
        {"fan coil speed high", kFan, nullptr, 0x0202, 0x0A, "00 00 30 03", {"4 e2"}},
        {"thermostat fan speed low", kOnOffTh, nullptr, 0x0202, 0x0A, "00 00 30 01", {"5 e0"}},
        {"FanMode on is power", kStdFan, nullptr, 0x0202, 0x0A, "00 00 30 04", {"1 b1"}},
        {"standard fan speed auto", kStdFan, nullptr, 0x0202, 0x0A, "00 00 30 05", {"57 e3"}},
        {"plain humidity unscaled", kOnOffTh, nullptr, 0x0405, 0x0A, "00 00 21 93 15", {"101 v5523"}},
        {"standard fault 7 counts as 1", kStdTh, nullptr, 0x0000, 0x0A, "00 80 20 07",
         {"13 m1"}},
        {"standard level 0xFF", kStdTh, nullptr, 0x0201, 0x0A, "03 90 30 FF", {"58 e6"}},
        {"XM 0x61F error 0 is 2", kXm61F, kXm61F, 0x0000, 0x0A, "00 80 20 00", {"12 m2"}},
        {"XM 0x61C error 3 is 0", kXm61C, kXm61C, 0x0000, 0x0A, "00 80 20 03", {"12 m0"}},
        {"XM 0x61F SystemMode 7 is mode 3", kXm61F, kXm61F, 0x0201, 0x0A, "1C 00 30 07", {"4 e3"}},
        {"XM 0x614 SystemMode 7 is mode 2", kXm614, kXm614, 0x0201, 0x0A, "1C 00 30 07", {"4 e2"}},
        {"On/Off Default Response", kOnOffTh, nullptr, 0x0006, 0x0B, "01 00", {"1 b1"}},
        {"On/Off attribute", kStdTh, nullptr, 0x0006, 0x0A, "00 00 10 00", {"1 b0"}},
        {"an unknown cluster is dropped", kOnOffTh, nullptr, 0x0204, 0x0A, "00 00 30 01", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xm(c.xm_dev);
        up(c.dev, c.cluster, 1, c.cmd, 1, c.payload);
        std::vector<std::string> want;
        // A frame yields at most one report string, so the expected DPs are joined into one. With
        // none expected, want stays empty rather than holding an empty string.
        if (!c.reports.empty()) {
            std::string s;
            for (const std::string &r : c.reports)
                s += (s.empty() ? "" : ", ") + r;
            want.push_back(s);
        }
        EXPECT_EQ(want, take_reports());
    }
    xm(nullptr);
    up(kOnOffTh, 0x0201, 2, 0x00, 1, "00 00 29 66 08"); // cluster-specific frames give nothing
    EXPECT_TRUE(take_reports().empty());
}

// The payload is sequence number, DP, length and value. For a DP in the table the table's length
// counts: 02 01 00 64 claims one byte but is read as two, 0x0064 = 100, and a value with fewer
// bytes than the table asks for is dropped. Raw DP 24 goes by the frame's length, cut to the bytes
// that are there.
TEST_F(Thermostat, TagLengthValueReports)
{
    struct Case {
        const char *name;
        const char *dev;
        uint16_t cluster;
        std::string payload;
        std::vector<std::string> reports;
    } cases[] = {
        {"DP 2 = -200", kTc, 0x0FA0, "07 02 02 FF 38", {"2 v-200"}},
        {"DP 3 enum", kTc, 0x0FA0, "07 03 01 05", {"3 e5"}},
        {"only the first DP of a frame", kTc, 0x0FA0, "07 01 01 01 03 01 05", {"1 b1"}},
        {"the table's length, not the frame's", kTc, 0x0FA0, "07 02 01 00 64", {"2 v100"}},
        {"raw DP 24 by its own length", kTc, 0x0FA0, "07 18 03 0A 0B 0C 0D", {"raw 24 : 0A 0B 0C"}},
        {"raw DP 24 cut to the frame", kTc, 0x0FA0, "07 18 09 0A 0B", {"raw 24 : 0A 0B"}},
        {"no value bytes", kTc, 0x0FA0, "07 02 02", {}},
        {"a two-byte DP with one value byte", kTc, 0x0FA0, "07 02 01 05", {}},
        {"a DP not in the table", kTc, 0x0FA0, "07 1F 01 05", {}},
        {"another cluster", kTc, 0x0006, "07 01 01 01", {}},
        {"a device of another sub-type", kOnOffTh, 0x0FA0, "07 02 02 FF 38", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp clears the log only once per test, so each case has to start from an empty one
        // itself.
        lc_log().clear();
        up(c.dev, c.cluster, TEMP_CTRL_CMD_TYPE, 0x00, 0, c.payload);
        EXPECT_EQ(c.reports, lc_log());
        EXPECT_TRUE(take_reports().empty()); // not through the ZCL report path
    }
}

// Calls the encoder and decoder directly, without the link or a device, hence TEST and not TEST_F.
TEST(TempCtrl, EncodingAndDecodingEdges)
{
    uint8_t tlv[TEMP_CTRL_TLV_BUF];
    obj_dp_data s = dps(2, "abc"); // a text takes its own length
    // The result is the number of bytes written: DP, length and three characters make 5.
    ASSERT_EQ(5, temp_ctrl_dp_to_tlv(&s, tlv));
    EXPECT_EQ("02 03 61 62 63", tohex(tlv, 5));
    std::string longer(254, 'x');
    s = dps(2, longer.c_str());
    // 0 means that nothing was encoded; a text that is too long is refused, not cut.
    EXPECT_EQ(0, temp_ctrl_dp_to_tlv(&s, tlv));
    obj_dp_data v = dp(12, PROP_VALUE, 0x1FF); // one byte: the low byte
    ASSERT_EQ(3, temp_ctrl_dp_to_tlv(&v, tlv));
    EXPECT_EQ("0C 01 FF", tohex(tlv, 3));
    // DP 24 has no row because it is raw: its length comes from the data and it takes another path
    // in both directions.
    EXPECT_EQ(nullptr, temp_ctrl_dp_lookup(24));
    const temp_ctrl_dp_row *r = temp_ctrl_dp_lookup(19);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(2, r->len);
    EXPECT_EQ(PROP_ENUM, r->type);
    obj_dp_data out;
    const uint8_t one[] = {0x02};
    // A frame too short to hold DP and length gives -1, a null buffer -2 whatever length is passed
    // with it.
    EXPECT_EQ(-1, temp_ctrl_tlv_to_dp(one, 1, &out));
    EXPECT_EQ(-2, temp_ctrl_tlv_to_dp(nullptr, 4, &out));
    const uint8_t u16[] = {0x13, 0x02, 0x80, 0x00};
    ASSERT_EQ(0, temp_ctrl_tlv_to_dp(u16, 4, &out));
    // Two value bytes are read high byte first as a signed 16-bit number, so 0x8000 is -32768,
    // although DP 19 is an enum in the table.
    EXPECT_EQ(-32768, out.value.dp_value);
}

} // namespace
