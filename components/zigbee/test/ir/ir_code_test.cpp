// IR code text: bodies of symbols and bit runs against a header table, decoded and encoded, the
// capacity and malformed bodies, and the histogram of durations.
#include "kora_ir_code.h"

#include "sched_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A test alphabet: 33 printable characters, none a hex digit.
const char *kAlpha = "GHIJKLMNOPQRSTUVWXYZghijklmnopqrs";

// Header: mode, 0ED8 (38000 Hz), ten uninterpreted characters, the table.
std::string head(int mode, const std::vector<uint16_t> &tbl)
{
    char b[32];
    snprintf(b, sizeof b, "%02X0ED80000000000%02X", mode, (unsigned)tbl.size());
    std::string h = b;
    for (uint16_t d : tbl) {
        snprintf(b, sizeof b, "%04X", d);
        h += b;
    }
    return h;
}

std::vector<uint16_t> decode(const std::string &h, const std::string &body, uint16_t cap = 1024,
                             uint8_t *cnt = nullptr, uint16_t *freq = nullptr)
{
    std::vector<uint16_t> out(cap);
    uint16_t n = kora_ir_code_decode(h.c_str(), body.c_str(), out.data(), cap, cnt, freq);
    out.resize(n);
    return out;
}

class IrCode : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, kora_ir_code_alphabet_set(kAlpha)); }
};

TEST_F(IrCode, SymbolsAndRunsDecode)
{
    const std::string h1 = head(1, {560, 1690, 9000, 4500});
    uint8_t cnt = 0;
    uint16_t freq = 0;
    // Send count 3, symbols 2 and 3 (leader), a 12-bit run A5 3x, symbol 0.
    std::vector<uint16_t> got = decode(h1, "03IJ000CA530G", 1024, &cnt, &freq);
    EXPECT_EQ(3, cnt);
    EXPECT_EQ(0x0ED8, freq);
    std::vector<uint16_t> want = {9000, 4500};
    for (int b : {1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 1}) {
        want.push_back(560);
        want.push_back(b ? 1690 : 560);
    }
    want.push_back(560);
    EXPECT_EQ(want, got) << "12 pairs from 000C and two bytes, the last 4 bits in the upper half";

    // Mode 2 orders its two spaces: (560, 1690, 560) times the same as mode 1's (560, 1690).
    EXPECT_EQ(decode(h1, "010008A5"), decode(head(2, {560, 1690, 560}), "010008A5"));
    EXPECT_EQ(decode(h1, "010008A5"), decode(head(2, {560, 560, 1690}), "010008A5"));
    // Another mode has no bits: hex digits expand to pairs of 0.
    EXPECT_EQ(std::vector<uint16_t>(16, 0), decode(head(0, {560, 1690}), "010008A5"));
    // A symbol beyond the table, lower-case hex and other characters name durations or 0.
    EXPECT_EQ((std::vector<uint16_t>{0, 0, 0, 560}), decode(h1, "01Ka~G"));
    EXPECT_TRUE(decode(h1, "05").empty()) << "only the send count";
    EXPECT_EQ(560, kora_ir_code_symbol_duration('G', h1.c_str()));
    EXPECT_EQ(0, kora_ir_code_symbol_duration('K', h1.c_str()));
    EXPECT_EQ(3, kora_ir_code_duration_index(4500, h1.c_str()));
    EXPECT_EQ(KORA_IR_CODE_SYMBOLS, kora_ir_code_duration_index(4501, h1.c_str()));
}

TEST_F(IrCode, MalformedBodiesAndCapacity)
{
    const std::string h1 = head(1, {560, 1690, 9000});
    struct Case {
        const char *name, *body;
    } bad[] = {
        {"no send count", "0"},
        {"a cut run length", "01I00"},
        {"a cut byte", "01I0010A"},
        {"a run cut by a symbol", "010010FFG"},
        {"a run cut by the end", "010010FF"},
        {"hex after a full run", "010008FF00"},
        {"a run of 0 bits", "01I0000"},
    };
    for (const auto &c : bad)
        EXPECT_TRUE(decode(h1, c.body).empty()) << c.name;
    EXPECT_EQ(0, kora_ir_code_decode(nullptr, "01", std::vector<uint16_t>(4).data(), 4, nullptr, nullptr));
    EXPECT_TRUE(decode(h1.substr(0, 25), "01G").empty()) << "a header shorter than its table";

    // Capacity 1024 holds at most 1023 durations.
    EXPECT_EQ(1023u, decode(h1, "01" + std::string(1023, 'G')).size());
    EXPECT_TRUE(decode(h1, "01" + std::string(1024, 'G')).empty());
    std::string run = "01G01FE" + std::string(63 * 2, 'F') + "FC"; // 1 + 2 x 510 = 1021
    EXPECT_EQ(1021u, decode(h1, run).size());
    EXPECT_TRUE(decode(h1, run + "G" + "0001FF" + "G").empty()) << "1021 + 1 + 2 > 1023";

    // Without an alphabet library codes fail; a bad alphabet leaves the setting.
    ASSERT_EQ(-2, kora_ir_code_alphabet_set("GHIJKLMNOPQRSTUVWXYZghijklmnopqrA")) << "a hex digit";
    ASSERT_EQ(-2, kora_ir_code_alphabet_set("GGIJKLMNOPQRSTUVWXYZghijklmnopqrs")) << "a repeated symbol";
    ASSERT_EQ(-2, kora_ir_code_alphabet_set("GHI"));
    EXPECT_EQ(1u, decode(h1, "01G").size());
    ASSERT_EQ(0, kora_ir_code_alphabet_set(nullptr));
    EXPECT_TRUE(decode(h1, "01G").empty());
    char out[16];
    const uint16_t one = 560;
    EXPECT_EQ(0, kora_ir_code_encode(1, &one, 1, h1.c_str(), out, sizeof out));
}

TEST_F(IrCode, EncodeRoundTrips)
{
    const std::string h1 = head(1, {560, 1690, 9000, 4500});
    char out[256];
    struct Case {
        const char *name;
        std::vector<uint16_t> codes;
        const char *body;
    } cases[] = {
        {"leader, 12 bits, trailing mark", {9000, 4500, 560, 1690, 560, 560, 560, 1690, 560, 560, 560, 560, 560, 1690,
                                            560, 560, 560, 1690, 560, 560, 560, 560, 560, 1690, 560, 1690, 560},
         "02IJ000CA530G"},
        {"8 bits end without a partial byte", {560, 1690, 560, 1690, 560, 1690, 560, 1690, 560, 560, 560, 560, 560,
                                               560, 560, 560, 4500},
         "020008F0J"},
        {"a last element that would start a pair is one duration", {9000, 560}, "02IG"},
        {"a duration outside the table writes nothing", {9000, 1234, 4500}, "02IJ"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(1, kora_ir_code_encode(2, c.codes.data(), (uint16_t)c.codes.size(), h1.c_str(), out, sizeof out))
            << c.name;
        EXPECT_STREQ(c.body, out) << c.name;
        if (std::string(c.name).find("outside") == std::string::npos) {
            EXPECT_EQ(c.codes, decode(h1, out)) << c.name;
        }
    }
    // Two runs around a duration outside the table would meet; a body that does not fit.
    const std::vector<uint16_t> joined = {560, 1690, 1234, 560, 560};
    EXPECT_EQ(0, kora_ir_code_encode(1, joined.data(), 5, h1.c_str(), out, sizeof out));
    const std::vector<uint16_t> leader = {9000, 4500, 9000, 4500};
    EXPECT_EQ(0, kora_ir_code_encode(1, leader.data(), 4, h1.c_str(), out, 6)) << "6 characters need 7 bytes";
    EXPECT_EQ(1, kora_ir_code_encode(1, leader.data(), 4, h1.c_str(), out, 7));
    EXPECT_EQ(0, kora_ir_code_encode(0, leader.data(), 4, h1.c_str(), out, sizeof out)) << "send count 0";
    EXPECT_EQ(0, kora_ir_code_encode(1, leader.data(), 0, h1.c_str(), out, sizeof out));
}

TEST_F(IrCode, HistogramSortsByCountThenDuration)
{
    auto &log = sched_test::LogCapture::get();
    kora_ir_code_stat_reset();
    log.clear();
    const std::vector<uint16_t> a = {560, 1690, 560, 9000, 1690, 560};
    ASSERT_EQ(1, kora_ir_code_stat_add(a.data(), (uint16_t)a.size()));
    EXPECT_TRUE(log.contains("ir_time: 3"));
    EXPECT_TRUE(log.contains("0560 0003"));
    EXPECT_TRUE(log.contains("1690 0002"));
    EXPECT_TRUE(log.contains("9000 0001"));
    EXPECT_EQ(0, kora_ir_code_stat_add(nullptr, 3));
    EXPECT_EQ(0, kora_ir_code_stat_add(a.data(), 0));

    // 40 distinct durations: 33 are counted; equal counts list the smaller first.
    kora_ir_code_stat_reset();
    std::vector<uint16_t> many;
    for (uint16_t d = 140; d > 100; d--)
        many.push_back(d);
    log.clear();
    ASSERT_EQ(1, kora_ir_code_stat_add(many.data(), (uint16_t)many.size()));
    EXPECT_TRUE(log.contains("ir_time: 33"));
    EXPECT_TRUE(log.contains("0108 0001"));
    EXPECT_FALSE(log.contains("0107 0001")) << "no slot for the 34th duration";
}

} // namespace
