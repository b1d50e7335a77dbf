// IR remotes, sensor lights and identify devices: the IR blasters' learnt codes to the IR
// service's raw DP 202, the setting and identify DPs to the exact frames the host receives.
#include "codec_link.h"

#include "gw_svc_ir_control.h"

using namespace cdc;

namespace {

// Both ids are of device type 20 and differ only in the second argument given to uddd_of, so the
// pair shows that the codec decides by sub-type and not by type alone.
const char *kIr = "00124b0000140001", *kIrPlain = "00124b0000140002";
const char *kIdent = "00124b0000110001", *kLight = "00124b0000130001";

class IrRemote : public CodecLink {
protected:
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kIr, uddd_of(20, 0x01));
        add_dev(kIrPlain, uddd_of(20, 0x02));
        add_dev(kIdent, uddd_of(17, 0x01));
        add_dev(kLight, uddd_of(19, 0x01));
    }
};

TEST_F(IrRemote, LearntCodeReachesTheServiceWhole)
{
    std::string code;
    for (int i = 0; i < 120; i++) {
        // Four bytes hold exactly two digits, the space and the terminator; i stops at 119 (0x77),
        // so two digits are enough.
        char b[4];
        snprintf(b, sizeof b, "%02x ", i);
        code += b;
    }
    // The payload is the bytes 00 to 77 hex. 120 bytes divide evenly by 3, so the base64 text has
    // 160 characters and no padding; a code cut short anywhere would change this string.
    const std::string js = "{\"ver\":\"3\",\"ir_feq\":38000,\"data\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIS"
                           "IjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFi"
                           "Y2RlZmdoaWprbG1ub3BxcnN0dXZ3\"}";
    up(kIr, 0xE004, 2, 0x04, 1, code);
    EXPECT_EQ(std::vector<std::string>{"raw 202 : " + tohex((const uint8_t *)js.data(), js.size())}, take_reports());
    up(kIrPlain, 0xE004, 2, 0x04, 1, code);
    EXPECT_TRUE(take_reports().empty()) << "a type-20 device that is no IR blaster";
    // Each frame differs from the accepted one in a single respect, command 5, command 6 or
    // cluster 0x0006, so a report here would point at the check that let it through.
    up(kIr, 0xE004, 2, 0x05, 1, "01");
    up(kIr, 0xE004, 2, 0x06, 1, "01");
    up(kIr, 0x0006, 2, 0x04, 1, code);
    EXPECT_TRUE(take_reports().empty()) << "other commands and clusters";
    EXPECT_TRUE(frames().empty());
}

TEST_F(IrRemote, CodeLengthsAndArguments)
{
    // The two lengths sit on either side of the limit: 2047 bytes still go out as a code, while
    // one more is refused with -1.
    std::vector<uint8_t> max(2047, 0x11), over(2048, 0x11);
    // Eight zero bytes are only the start of the empty result. Two rows in succession expect them
    // although the last byte changes from one empty result to the next, so the counting byte must
    // lie behind these eight.
    const std::string empty_result = "raw 202 : 00 00 00 00 00 00 00 00";
    struct Case {
        const char *name;
        const char *dev;
        const std::vector<uint8_t> *code;
        uint32_t len;
        int result;
        const char *report; // the start of the one report, or null for none
    } cases[] = {
        {"2047 bytes are reported", kIr, &max, 2047, 0, "raw 202 : 7B 22 76 65 72 22"},
        {"2048 bytes end the learning with the empty result", kIr, &over, 2048, -1, empty_result.c_str()},
        {"an empty code ends the learning", kIr, &max, 0, -1, empty_result.c_str()},
        {"no device", nullptr, &max, 10, -2, nullptr},
        {"no code", kIr, nullptr, 10, -2, nullptr},
    };
    for (const auto &c : cases) {
        // The length is passed apart from the vector, so the empty-code row keeps a valid pointer
        // with length 0 and gets -1; a null pointer is an argument error, gets -2 and reports
        // nothing.
        int r = gw_svc_ir_code_report(c.dev, c.code ? c.code->data() : nullptr, c.len);
        // The report's own result is the DP service's (no cloud here); only the refusals are fixed.
        if (c.result != 0) {
            EXPECT_EQ(c.result, r) << c.name;
        }
        std::vector<std::string> got = take_reports();
        ASSERT_EQ(c.report ? 1u : 0u, got.size()) << c.name;
        if (c.report) {
            EXPECT_EQ(0u, got[0].find(c.report)) << c.name << ": " << got[0].substr(0, 60);
        }
    }
    // The empty result's last byte counts the empty results.
    gw_svc_ir_code_report(kIr, max.data(), 0);
    gw_svc_ir_code_report(kIr, max.data(), 0);
    std::vector<std::string> two = take_reports();
    ASSERT_EQ(2u, two.size());
    EXPECT_NE(two[0].substr(two[0].size() - 2), two[1].substr(two[1].size() - 2));
}

TEST_F(IrRemote, IdentifyAndSensorLightCommands)
{
    // In dp the second argument is the value type: 0 is a bool and 1 a number. 300 is 0x012C, so
    // it leaves as 2C 01 behind attribute 0xF001 (01 F0) and type 0x21, an unsigned 16-bit value.
    struct Case {
        const char *name;
        const char *dev;
        std::vector<obj_dp_data> dps;
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"identify on", kIdent, {dp(101, 0, 1)}, 0, {"0003/2/00 ep 1>1 : FF FF"}},
        {"identify off", kIdent, {dp(101, 0, 0)}, 0, {"0003/2/00 ep 1>1 : 00 00"}},
        {"identify: another DP", kIdent, {dp(101, 0, 1), dp(102, 0, 1)}, -4, {"0003/2/00 ep 1>1 : FF FF"}},
        {"sensor light: DP 9 = 300", kLight, {dp(9, 1, 300)}, 0, {"0400/1/02 ep 1>1 : 01 F0 21 2C 01"}},
        {"sensor light: DP 9 as a bool sends nothing", kLight, {dp(9, 0, 1)}, 0, {}},
        {"sensor light: another DP", kLight, {dp(10, 1, 1)}, -1, {}},
        {"IR remote: no downlink", kIr, {dp(1, 0, 1)}, -4, {}},
    };
    for (const auto &c : cases) {
        Cmd cmd;
        // DPs are handled in order and nothing is taken back: with DP 101 followed by DP 102 the
        // call returns -4, yet the identify frame for 101 has already gone out.
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
    // The scene list is emptied first so that the count of 1 below can only come from the command
    // sent here.
    kora_z3_sce_list_clear();
    Cmd cmd;
    EXPECT_EQ(0, down(kIdent, cmd.obj(kIdent, {dp(101, 0, 1)}, DTT_SCT_SCENE), 1));
    uint8_t eps[8];
    ASSERT_EQ(1u, kora_z3_sce_list_get(kIdent, eps)) << "a scene command records endpoint 1";
    EXPECT_EQ(1, eps[0]);
    frames();
}

} // namespace
