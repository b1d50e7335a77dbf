// IR control data points: DP 201 commands of versions 0, 3 and 4 and RF commands reaching the
// registered callbacks with the time codes built from them, refused commands reaching none, and
// the learnt-code reports on DP 202.
#include "kora_ir_control.h"

#include "kora_ir_code.h"
#include "kora_z3_svc.h"
#include "pal_log.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using codes = std::vector<uint16_t>;

// What the callbacks received, one line each; time codes as their fields and durations.
std::vector<std::string> g_calls;
std::vector<std::vector<uint8_t>> g_raw; // DP 202 reports

// Gives send count, carrier, delay and durations on one line, so a whole time code can be compared
// as text: one sending of 9000 and 4500 at 38000 Hz with delay 40 is "n1 f38000 d40 [9000 4500]".
std::string tc_text(const ir_timecode &t)
{
    std::string s = "n" + std::to_string(t.send_count) + " f" + std::to_string(t.feq) + " d" + std::to_string(t.delay) + " [";
    for (uint16_t i = 0; i < t.code_len; i++)
        s += (i ? " " : "") + std::to_string(t.codes[i]);
    return s + "]";
}
void ir_study(int mode) { g_calls.push_back("ir study " + std::to_string(mode)); }
// The callback owns the array it is given. The text is taken first and the array is then freed
// with its count, so nothing in g_calls points into it.
void ir_send(ir_timecode *t, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        g_calls.push_back("ir send " + tc_text(t[i]));
    kora_ir_control_free(t, n);
}
void ir_lib(const char *js, uint32_t) { g_calls.push_back(std::string("ir lib ") + js); }
// Owns its time codes as ir_send does. The different prefix lets a test tell a version 4 command
// from a version 0 one.
void ir_rule(ir_timecode *t, uint32_t n, const char *, uint32_t)
{
    for (uint32_t i = 0; i < n; i++)
        g_calls.push_back("rule send " + tc_text(t[i]));
    kora_ir_control_free(t, n);
}
void rf_study(int mode) { g_calls.push_back("rf study " + std::to_string(mode)); }
void rf_send(const char *js, uint32_t, int kind) { g_calls.push_back("rf send " + std::to_string(kind) + " " + js); }
std::string id_or(const char *s) { return s ? s : "-"; }
// A null ids pointer and null members inside it give different texts: "no ids" against "- -".
void srv_study(int mode, const ir_dev_ids *ids)
{
    g_calls.push_back("srv study " + std::to_string(mode) + " " + (ids ? id_or(ids->devid) + " " + id_or(ids->vir_devid) : "no ids"));
}
// The kind decides which part of second is read: the body text of a library key, or the length and
// carrier of a compressed one. A key of another kind prints just its kind and id, as in "k255/2".
// The keys belong to this callback and are freed after the text is built.
void srv_send(ir_send_key *k, uint32_t n, const ir_dev_ids *ids)
{
    std::string s = "srv send " + std::to_string(n) + " " + id_or(ids->devid) + " " + id_or(ids->vir_devid) + ":";
    for (uint32_t i = 0; i < n; i++) {
        s += " k" + std::to_string(k[i].kind) + "/" + std::to_string(k[i].key_id);
        if (k[i].kind == IR_KEY_LIB)
            s += "/" + std::string(k[i].second.body);
        if (k[i].kind == IR_KEY_FASTLZ)
            s += "/" + std::to_string(k[i].second.fz.len) + "b@" + std::to_string(k[i].second.fz.feq) + "x" +
                 std::to_string(k[i].send_count);
    }
    g_calls.push_back(s);
    kora_ir_control_free_keys(k, n);
}
void srv_lib(const char *js, uint32_t) { g_calls.push_back(std::string("srv lib ") + js); }

// Copies the bytes, so the tests can look at them after the report call has returned. Reports on
// other data points are ignored.
void raw_hook(const char *, uint8_t dpid, const uint8_t *d, uint32_t len)
{
    if (dpid == KORA_IR_STUDY_DP)
        g_raw.emplace_back(d, d + len);
}

// Runs one DP 201 command text; the hook claims it whatever the outcome.
std::vector<std::string> run(const std::string &text)
{
    // Clearing first makes the result belong to this command alone. The callbacks run before the
    // hook returns, so the list can be read at once; an empty list means that the command was
    // refused.
    g_calls.clear();
    cJSON *v = cJSON_CreateString(text.c_str());
    EXPECT_EQ(KORA_IR_DP_HANDLED, kora_ir_control_dp_cb(KORA_IR_CTL_DP, v)) << text;
    cJSON_Delete(v);
    return g_calls;
}

const char *kAlpha = "GHIJKLMNOPQRSTUVWXYZghijklmnopqrs";
// Mode 1, 38000 Hz, table 20 (=526 us), 60, 5000 periods.
const char *kHead = "010ED8000000000003" "0014" "003C" "1388";

class IrControl : public ::testing::Test {
protected:
    // The tables are static so that they stay valid after this function returns, while the tests
    // are still sending commands.
    static void SetUpTestSuite()
    {
        kora_hal_log_init();
        ASSERT_EQ(0, kora_ir_code_alphabet_set(kAlpha));
        static const ir_control_cbs ic = {ir_study, ir_send, ir_lib, ir_rule};
        static const rf_control_cbs rc = {rf_study, rf_send};
        static const ir_server_cbs sc = {srv_study, srv_send, srv_lib};
        ASSERT_EQ(0, kora_ir_control_init(&ic));
        ASSERT_EQ(0, kora_rf_control_init(&rc));
        ASSERT_EQ(0, kora_ir_control_sever_init(&sc));
        // A null table is refused and does not undo the registration above: the version 0 commands
        // in the tests still reach ic.
        ASSERT_EQ(-2, kora_ir_control_init(nullptr));
        static const z3_app_report_hooks h = {nullptr, raw_hook, nullptr};
        kora_z3_app_report_hooks_set(&h);
    }
    static void TearDownTestSuite() { kora_z3_app_report_hooks_set(nullptr); }
    // Just the raw reports are cleared here; g_calls is cleared by run() or by the test itself.
    void SetUp() override { g_raw.clear(); }
};

TEST_F(IrControl, CommandsReachTheirCallbacks)
{
    cJSON *v = cJSON_CreateString("{}");
    EXPECT_EQ(0, kora_ir_control_dp_cb(200, v)) << "another DP goes on";
    cJSON_Delete(v);
    // The version counts only as a string: "3" leads to the server callbacks, while the number 3
    // is taken as version 0 and reaches ir_study. Entering study passes 0 and leaving it passes 1.
    // With rf_type present, "study" is looked up among the RF commands, where it matches nothing.
    struct Case {
        const char *name, *cmd;
        std::vector<std::string> calls;
    } cases[] = {
        {"not JSON", "{study", {}},
        {"no control", "{\"ver\":\"3\"}", {}},
        {"v0 study", "{\"control\":\"study\"}", {"ir study 0"}},
        {"ver as a number is version 0", "{\"ver\":3,\"control\":\"study_exit\"}", {"ir study 1"}},
        {"v3 study with both ids", "{\"ver\":\"3\",\"control\":\"study\",\"devid\":\"a1\",\"vir_devid\":\"v1\"}",
         {"srv study 0 a1 v1"}},
        {"v3 study exit without ids", "{\"ver\":\"3\",\"control\":\"study_exit\"}", {"srv study 1 - -"}},
        {"an unknown version", "{\"ver\":\"7\",\"control\":\"study\"}", {}},
        {"library download goes to the server table", "{\"ver\":\"3\",\"control\":\"irlib_download\",\"x\":1}",
         {"srv lib {\"ver\":\"3\",\"control\":\"irlib_download\",\"x\":1}"}},
        {"rf_type makes an RF command whatever control says", "{\"rf_type\":1,\"control\":\"study\"}", {}},
        {"RF study modes", "{\"rf_type\":1,\"control\":\"rfshortstudy_exit\"}", {"rf study 3"}},
        {"RF send without rf_type", "{\"rf_type\":1,\"control\":\"send_cmd\",\"k\":2}",
         {"rf send 2 {\"control\":\"send_cmd\",\"k\":2}"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.calls, run(c.cmd)) << c.name;
}

TEST_F(IrControl, Version0KeysBecomeTimeCodes)
{
    // Base64 of 16-bit microseconds 9000, 4500, 70000 does not fit: 560 then 65535 -> 65000.
    const std::string b64 = "KCOUEQ=="; // 9000 (0x2328), 4500 (0x1194)
    struct Case {
        const char *name;
        std::string cmd;
        std::vector<std::string> calls;
    } cases[] = {
        {"a microsecond key", "{\"control\":\"send_ir\",\"type\":0,\"delay\":40,\"key1\":\"1" + b64 + "\"}",
         {"ir send n1 f38000 d40 [9000 4500]"}},
        {"another kind character gives 0", "{\"control\":\"send_ir\",\"type\":0,\"delay\":40,\"key2\":\"2" + b64 + "\"}",
         {"ir send n1 f38000 d40 [0 0]"}},
        {"a library key with comments and spaces, 5000 periods cut at 65000",
         std::string("{\"control\":\"send_ir\",\"type\":0,\"delay\":7,\"head\":\"") + kHead +
             "\",\"key1\":\"0 02 /* leader */ I G\\n0004 A0\"}",
         {"ir send n2 f38000 d7 [65000 526 526 1578 526 526 526 1578 526 526]"}},
        {"two keys in slot order", "{\"control\":\"send_ir\",\"type\":0,\"key4\":\"1" + b64 + "\",\"key1\":\"1" + b64 + "\"}",
         {"ir send n1 f38000 d0 [9000 4500]", "ir send n1 f38000 d0 [9000 4500]"}},
        {"a library key without head", "{\"control\":\"send_ir\",\"type\":0,\"key1\":\"002G\"}", {}},
        {"type 1", "{\"control\":\"send_ir\",\"type\":1,\"key1\":\"1" + b64 + "\"}", {}},
        {"no key", "{\"control\":\"send_ir\",\"type\":0}", {}},
        {"Base64 over 2048 bytes", "{\"control\":\"send_ir\",\"type\":0,\"key1\":\"1" + std::string(2736, 'A') + "\"}", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.calls, run(c.cmd)) << c.name;
    // Four Base64 characters hold 3 bytes, so 2728 characters are 2046 bytes, or 1023 durations,
    // while the 2736 in the table above would be 2052 bytes.
    EXPECT_EQ(1u, run("{\"control\":\"send_ir\",\"type\":0,\"key1\":\"1" + std::string(2728, 'A') + "\"}").size())
        << "2046 bytes fit";
}

TEST_F(IrControl, Version3KeysReachTheServer)
{
    // Both the key and the body text it takes start with a comma, so the pieces can be appended
    // straight after any earlier member.
    auto key = [](int i, const std::string &body) {
        return ",\"key" + std::to_string(i) + "\":{\"key_id\":" + std::to_string(i) + body + "}";
    };
    // Twelve well-formed keys, so the limit of 10 is the one thing that can shorten the list.
    // There is no v_devid, hence the "-" expected for the second id.
    std::string twelve = "{\"ver\":\"3\",\"control\":\"send_ir\",\"key_num\":12,\"delay\":5,\"devid\":\"d1\",\"head\":\"H\"";
    for (int i = 1; i <= 12; i++)
        twelve += key(i, ",\"data_type\":0,\"data\":\"01G\"");
    twelve += "}";
    std::string ten_lib = "srv send 10 d1 -:";
    for (int i = 1; i <= 10; i++)
        ten_lib += " k0/" + std::to_string(i) + "/01G";
    // Has no head, so a library key built on it must fail. The second id is read from v_devid
    // here, whereas the study commands take it from vir_devid.
    const std::string base = "{\"ver\":\"3\",\"control\":\"send_ir\",\"delay\":5,\"devid\":\"d1\",\"v_devid\":\"v\"";
    // A key with data_type 2 arrives as kind 1 with its decoded length: "AQID" is 3 bytes. Carrier
    // and count fall back to 38000 and 1. A key with data_type 1 still counts towards key_num and
    // arrives as kind 255. The command succeeds or fails as a whole: with key_num 2 and a single
    // good key, nothing is sent.
    struct Case {
        const char *name;
        std::string cmd;
        std::vector<std::string> calls;
    } cases[] = {
        {"key_num 12 takes 10 keys", twelve, {ten_lib}},
        {"a compressed key with its carrier and count, a key of another type",
         base + ",\"key_num\":2" + key(1, ",\"data_type\":2,\"data\":\"AQID\",\"feq\":36000,\"send_cnt\":3") +
             key(2, ",\"data_type\":1,\"data\":\"x\"") + "}",
         {"srv send 2 d1 v: k1/1/3b@36000x3 k255/2"}},
        {"compressed defaults", base + ",\"key_num\":1" + key(1, ",\"data_type\":2,\"data\":\"AQID\"") + "}",
         {"srv send 1 d1 v: k1/1/3b@38000x1"}},
        {"a library key without head fails", base + ",\"key_num\":1" + key(1, ",\"data_type\":0,\"data\":\"01G\"") + "}",
         {}},
        {"fewer keys than key_num", base + ",\"key_num\":2" + key(1, ",\"data_type\":2,\"data\":\"AQID\"") + "}", {}},
        {"no delay", "{\"ver\":\"3\",\"control\":\"send_ir\",\"key_num\":1" + key(1, ",\"data_type\":2,\"data\":\"AQID\"") + "}",
         {}},
        {"no data_type", base + ",\"key_num\":1" + key(1, ",\"data\":\"AQID\"") + "}", {}},
        {"Base64 that decodes to nothing", base + ",\"key_num\":1" + key(1, ",\"data_type\":2,\"data\":\"\"") + "}", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.calls, run(c.cmd)) << c.name;
}

TEST_F(IrControl, Version4RuleBuildsTheTimeCode)
{
    // tl 10: fixed leader at 0-1 and a fixed mark-space at 4-5; 3 data bits (dl 6) 1 0 1.
    const std::string rule = "{\\\"log0\\\":[5,6],\\\"log1\\\":[7,8],\\\"tl\\\":10,\\\"dl\\\":6,"
                             "\\\"fl\\\":[{\\\"o\\\":0,\\\"v\\\":[100,50]},{\\\"o\\\":4,\\\"v\\\":[9,9]}]}";
    // The rule is JSON text inside a JSON string, which is why its quotes are escaped twice in the
    // source. key1 is inserted as it stands and has to be a complete object.
    auto cmd = [&](const std::string &r, const std::string &key1) {
        return "{\"ver\":\"4\",\"control\":\"send_ir\",\"size\":1,\"feq\":40000,\"delay\":90,\"rule\":\"" + r +
               "\",\"key1\":" + key1 + "}";
    };
    // tl is the number of durations in the result and dl the number that come from data, two for
    // each bit. A0 starts with the bits 1 0 1, giving 7 8, 5 6 and 7 8. The fixed parts take
    // positions 0-1 and 4-5, so the pairs land on 2-3, 6-7 and 8-9. In the refused cases, 6 data
    // durations do not fit a tl of 4, and a fixed pair at 3 would need position 4.
    struct Case {
        const char *name;
        std::string cmd;
        std::vector<std::string> calls;
    } cases[] = {
        {"fixed parts keep their places, bits take the next zero positions", cmd(rule, "{\"cnt\":2,\"data\":\"A0\"}"),
         {"rule send n2 f40000 d90 [100 50 7 8 9 9 5 6 7 8]"}},
        {"a learnt key ignores feq and delay", cmd(rule, "{\"stu\":true,\"data\":\"KCOUEQ==\"}"),
         {"rule send n1 f38000 d300 [9000 4500]"}},
        {"too few data bytes", cmd(rule, "{\"cnt\":2,\"data\":\"\"}"), {}},
        {"bits beyond tl", cmd("{\\\"log0\\\":[5,6],\\\"log1\\\":[7,8],\\\"tl\\\":4,\\\"dl\\\":6}", "{\"cnt\":1,\"data\":\"A0\"}"),
         {}},
        {"a fixed part beyond tl", cmd("{\\\"log0\\\":[5,6],\\\"log1\\\":[7,8],\\\"tl\\\":4,\\\"dl\\\":2,"
                                       "\\\"fl\\\":[{\\\"o\\\":3,\\\"v\\\":[1,1]}]}",
                                       "{\"cnt\":1,\"data\":\"A0\"}"),
         {}},
        {"dl 0", cmd("{\\\"log0\\\":[5,6],\\\"log1\\\":[7,8],\\\"tl\\\":4,\\\"dl\\\":0}", "{\"cnt\":1,\"data\":\"A0\"}"), {}},
        {"no cnt", cmd(rule, "{\"data\":\"A0\"}"), {}},
        {"no rule", "{\"ver\":\"4\",\"control\":\"send_ir\",\"size\":1,\"feq\":1,\"delay\":1,\"key1\":{}}", {}},
        {"no size", "{\"ver\":\"4\",\"control\":\"send_ir\"}", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.calls, run(c.cmd)) << c.name;
}

TEST_F(IrControl, LibraryKeyAndStudyReports)
{
    ir_timecode *tc = nullptr;
    ASSERT_EQ(0, kora_ir_lib2timecode(kHead, "01IG", &tc));
    EXPECT_EQ("n1 f38000 d300 [65000 526]", tc_text(*tc)) << "5000 periods at 38000 Hz are cut at 65000";
    kora_ir_control_free(tc, 1);
    EXPECT_EQ(-2, kora_ir_lib2timecode(nullptr, "01", &tc));
    // One digit is too short for the two-digit send count, which gives a different result from the
    // missing header above.
    EXPECT_EQ(-1, kora_ir_lib2timecode(kHead, "0", &tc));

    // Samples on DP 202, little-endian, cut at 65000; out-of-range counts end the learning.
    const uint16_t s[] = {560, 65001, 1690};
    // No command goes through run() in this test, so the list still holds the calls of an earlier
    // one.
    g_calls.clear();
    // (The reports' own results are the DP service's: no cloud here.)
    kora_ir_study_code_report(s, 3);
    ASSERT_EQ(1u, g_raw.size());
    // 560 is 0x0230 and goes out as 30 02; 65001 is cut to 65000, 0xFDE8, and goes out as E8 FD;
    // 1690 is 0x069A.
    EXPECT_EQ((std::vector<uint8_t>{0x30, 0x02, 0xE8, 0xFD, 0x9A, 0x06}), g_raw[0]);
    std::vector<uint16_t> big(1024, 1);
    // 1023 samples are the most one report takes. A count of 1024 or 0 returns -1, but still calls
    // ir_study with 1 and sends a 9-byte empty result, so g_raw[1] and g_raw[3] are the empty
    // results and g_raw[2] holds the 1023 samples.
    EXPECT_EQ(-1, kora_ir_study_code_report(big.data(), 1024));
    kora_ir_study_code_report(big.data(), 1023);
    EXPECT_EQ(-1, kora_ir_study_code_report(big.data(), 0));
    EXPECT_EQ((std::vector<std::string>{"ir study 1", "ir study 1"}), g_calls);
    ASSERT_EQ(4u, g_raw.size());
    EXPECT_EQ(2046u, g_raw[2].size());
    EXPECT_EQ(std::vector<uint8_t>(8, 0), std::vector<uint8_t>(g_raw[1].begin(), g_raw[1].end() - 1)) << "the empty result";
    EXPECT_EQ(9u, g_raw[3].size());
    // The ninth byte goes up by one between empty results; the cast keeps the comparison right
    // when it wraps from 255 to 0.
    EXPECT_EQ((uint8_t)(g_raw[1][8] + 1), g_raw[3][8]) << "its counter";

    // The study text; RF data below its limit.
    const uint8_t code[] = {1, 2, 3, 4};
    g_raw.clear();
    kora_ir_study_report("00124b0000140001", code, 4);
    // The limit itself is excluded: 4 bytes with limit 5 go out unchanged, while 5 bytes are
    // refused with -1. The refusal still puts a 9-byte report on the data point, which is the
    // third entry counted below.
    kora_rf_study_report(code, 4, 5);
    EXPECT_EQ(-1, kora_rf_study_report(code, 5, 5));
    ASSERT_EQ(3u, g_raw.size());
    EXPECT_EQ("{\"ver\":\"3\",\"ir_feq\":38000,\"data\":\"AQIDBA==\"}", std::string(g_raw[0].begin(), g_raw[0].end()));
    EXPECT_EQ(std::vector<uint8_t>(code, code + 4), g_raw[1]);
    EXPECT_EQ(9u, g_raw[2].size());
    // A null id and a type of 5 are both turned down as bad arguments, with the same result.
    EXPECT_EQ(-2, kora_ir_attribute_report(2, 3, nullptr, nullptr));
    EXPECT_EQ(-2, kora_ir_attribute_report(5, 3, "00124b0000140001", nullptr));
}

TEST_F(IrControl, RfKeys)
{
    rf_send_key *k = nullptr;
    uint32_t n = 0;
    // For send_cmd the code is hex in either case, so "0aFF" is 2 bytes. The rate stands once in
    // the command and is copied into the key. key3 is missing, so key4 is not looked at and the
    // count is 2.
    ASSERT_EQ(0, kora_rf_data_analysis("{\"control\":\"send_cmd\",\"feq\":3,\"rate\":9600,"
                                       "\"key1\":{\"code\":\"0aFF\",\"times\":2,\"delay\":4,\"intervals\":6},"
                                       "\"key2\":{\"code\":\"10\"},\"key4\":{\"code\":\"11\"}}",
                                       &k, &n));
    ASSERT_EQ(2u, n) << "the count stops at the first missing key";
    EXPECT_EQ(2, k[0].code_len);
    EXPECT_EQ(0x0A, k[0].code[0]);
    EXPECT_EQ(0xFF, k[0].code[1]);
    EXPECT_EQ(9600, k[0].rate);
    EXPECT_EQ(6, k[0].intervals);
    kora_rf_control_free(k, n);
    // For rfstudy_send the code is Base64 instead of hex, the key gets kind 1, and no feq is
    // needed.
    ASSERT_EQ(0, kora_rf_data_analysis("{\"control\":\"rfstudy_send\",\"key1\":{\"code\":\"AQID\",\"times\":5}}", &k, &n));
    EXPECT_EQ(1u, k[0].kind);
    EXPECT_EQ(3, k[0].code_len);
    kora_rf_control_free(k, n);
    EXPECT_EQ(-9, kora_rf_data_analysis("{\"control\":\"send_cmd\",\"key1\":{\"code\":\"10\"}}", &k, &n)) << "no feq";
    // feq is missing here as well, yet the result is -2, so the absence of keys is noticed before
    // the absence of feq.
    EXPECT_EQ(-2, kora_rf_data_analysis("{\"control\":\"send_cmd\"}", &k, &n));
    EXPECT_EQ(-8, kora_rf_data_analysis("{", &k, &n));
    // Without a control member the command is refused with -9, the same result as for a missing
    // feq; text that does not parse gives -8.
    EXPECT_EQ(-9, kora_rf_data_analysis("{\"key1\":{}}", &k, &n));
}

} // namespace
