// The expression evaluator and the expand rules of translation files.
#include "kora_dp_trans_expand.h"
#include "kora_mt_math_expr.h"
#include "pal_log.h"
#include "pal_system.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

// Checks the expression evaluator math_expr_eval and the two expand entry points, which turn a DP
// value into a frame payload and back. The MathExpr tests pass a text, an 8-byte result buffer and
// an optional name resolver, then decode the buffer by the returned type through result_value. The
// Expand tests build a rule with exp_node and run it on an exp_side, which holds both ends of the
// translation, and also check that a failure leaves the target as it was. Both halves end with a
// seeded random run that asks for a legal return code, not for a given value.
struct expr_case {
    const char *text;
    int type; // expected result type, or the failure code
    double value;
};

// Decodes the result buffer by the returned type and widens it to double so that one comparison
// serves all types. memcpy is used because a byte buffer promises no alignment for wider types. An
// int64 above 2^53 can lose low bits here, so large expected values should be exact in a double,
// as the powers of two in the table are.
double result_value(int type, const unsigned char *out)
{
    int32_t i32;
    int64_t i64;
    float f;
    double d;
    switch (type) {
    case MATH_EXPR_INT32:
        memcpy(&i32, out, 4);
        return i32;
    case MATH_EXPR_INT64:
        memcpy(&i64, out, 8);
        return (double)i64;
    case MATH_EXPR_FLOAT:
        memcpy(&f, out, 4);
        return f;
    default:
        memcpy(&d, out, 8);
        return d;
    }
}

TEST(MathExpr, TableOfCases)
{
    // In the type column 1 is int32, 2 int64, 3 float, 4 double and -1 failure. The type follows
    // the operands: "1.5f*2" stays float while "1.5*2" is double, and a decimal literal that does
    // not fit 32 bits becomes int64. A leading minus counts when the range is judged:
    // "-9223372036854775808" passes, the same digits without the sign fail. An exponent needs a
    // decimal point before it, so "1.e5" is a number and "1e5" is not.
    const expr_case cases[] = {
        {"1+2*3", 1, 7},
        {"(1+2)*3", 1, 9},
        {"10-4-3", 1, 3},
        {"2*-3", 1, -6},
        {"7/2", 1, 3},
        {"-7%3", 1, -1},
        {"1<<4|1", 1, 17},
        {"6&3^1", 1, 3},
        {"100>>2", 1, 25},
        {"-16>>2", 1, -4},
        {"1.5*2", 4, 3.0},
        {"1.5f*2", 3, 3.0},
        {"2147483648", 2, 2147483648.0},
        {"2147483647", 1, 2147483647.0},
        {"5L", 2, 5},
        {"5l+1", 2, 6},
        {"0x1F", 1, 31},
        {"0xFFFFFFFF", 2, 4294967295.0},
        {"1.e5", 4, 100000.0},
        {".5*4", 4, 2.0},
        {"((5))", 1, 5},
        {" \t1 +\t2 ", 1, 3},
        {"-2147483648", 2, -2147483648.0},
        {"-9223372036854775808", 2, -9223372036854775808.0},
        {"3*(4+(5-1))*2", 1, 48},
        {"-1<<2", 1, -4},
        {"1<<31", 1, -2147483648.0},
        {"7.0%2", -1, 0},
        {"1/0", -1, 0},
        {"1%0", -1, 0},
        {"1L/0", -1, 0},
        {"0X1F", -1, 0},
        {"1e5", -1, 0},
        {"0x", -1, 0},
        {"1.5g", -1, 0},
        {"1.5ff", -1, 0},
        {"1.e39f", -1, 0},
        {"1.e39", 4, 1e39},
        {"1.e38f", 3, (double)1e38f},
        {"5LL", -1, 0},
        {"(1+2", -1, 0},
        {"1+2)", -1, 0},
        {"1+", -1, 0},
        {"", -1, 0},
        {"   ", -1, 0},
        {"()", -1, 0},
        {"2(3)", -1, 0},
        {"2 3", -1, 0},
        {"1$2", -1, 0},
        {"1.5&1", -1, 0},
        {"x", -1, 0}, // a name without resolver
        {"9223372036854775808", -1, 0},
        {"99999999999999999999", -1, 0},
        // Overflow and undefined integer operations fail.
        {"2147483647+1", -1, 0},
        {"-2147483647-2", -1, 0},
        {"65536*65536", -1, 0},
        {"-2147483648/-1", 2, 2147483648.0}, // the literal is 64-bit
        {"9223372036854775807L+1", -1, 0},
        {"-9223372036854775807L-2", -1, 0},
        {"4294967296L*4294967296L", -1, 0},
        {"(-9223372036854775807L-1)/-1", -1, 0},
        {"(-9223372036854775807L-1)%-1", -1, 0},
        {"1<<32", -1, 0},
        {"1<<-1", -1, 0},
        {"1>>32", -1, 0},
        {"1L<<64", -1, 0},
        {"1L<<63", 2, -9223372036854775808.0},
    };
    for (const expr_case &c : cases) {
        unsigned char out[8] = {};
        int r = math_expr_eval(out, c.text, nullptr);
        EXPECT_EQ(r, c.type) << c.text;
        // The bytes are decoded just when the type is the expected one; after a failure or a wrong
        // type they would be read in the wrong width and add a misleading second error.
        if (r > 0 && r == c.type) {
            EXPECT_EQ(result_value(r, out), c.value) << c.text;
        }
    }
}

TEST(MathExpr, Int32MinDividedByMinusOneFails)
{
    unsigned char out[8];
    // INT32_MIN built in 32 bits (the literal 2147483648 would be 64-bit).
    EXPECT_EQ(math_expr_eval(out, "(-2147483647-1)/-1", nullptr), -1);
    // The remainder would be 0 in mathematics, but the matching division overflows, so both
    // operators refuse this pair.
    EXPECT_EQ(math_expr_eval(out, "(-2147483647-1)%-1", nullptr), -1);
    // Control case: dividing the same operand by 1 works and stays int32, so the failures above
    // come from the -1 and not from building the smallest value.
    EXPECT_EQ(math_expr_eval(out, "(-2147483647-1)/1", nullptr), MATH_EXPR_INT32);
}

// One floating operand turns the whole division into a floating one, so a zero divisor gives
// infinity or NaN with a valid type, where the integer form "1/0" fails with -1. In "0.0/0" the
// integer zero is converted first, which makes it 0.0/0.0.
TEST(MathExpr, DivisionByFloatZeroIsInfinity)
{
    unsigned char out[8];
    ASSERT_EQ(math_expr_eval(out, "1/0.0", nullptr), MATH_EXPR_DOUBLE);
    EXPECT_TRUE(std::isinf(result_value(MATH_EXPR_DOUBLE, out)));
    ASSERT_EQ(math_expr_eval(out, "0.0/0", nullptr), MATH_EXPR_DOUBLE);
    EXPECT_TRUE(std::isnan(result_value(MATH_EXPR_DOUBLE, out)));
}

TEST(MathExpr, MissingArguments)
{
    unsigned char out[8];
    // A null buffer or text has its own code, -3, so callers can tell it from a bad expression,
    // which gives -1.
    EXPECT_EQ(math_expr_eval(nullptr, "1", nullptr), -3);
    EXPECT_EQ(math_expr_eval(out, nullptr, nullptr), -3);
}

// Resolver contract as used here: write the value into the slot in the width of its type, return
// that type, or return -1 for an unknown name.
int resolve_x3(void *slot, const char *name)
{
    if (strcmp(name, "x") == 0) {
        int32_t v = 3;
        memcpy(slot, &v, 4);
        return MATH_EXPR_INT32;
    }
    // Answers for the name with its sign attached. With it "10+-x" comes to 10 + -3 = 7.
    if (strcmp(name, "-x") == 0) {
        int32_t v = -3;
        memcpy(slot, &v, 4);
        return MATH_EXPR_INT32;
    }
    if (strcmp(name, "big") == 0) {
        int64_t v = 1LL << 40;
        memcpy(slot, &v, 8);
        return MATH_EXPR_INT64;
    }
    if (strcmp(name, "half") == 0) {
        float v = 0.5f;
        memcpy(slot, &v, 4);
        return MATH_EXPR_FLOAT;
    }
    if (strcmp(name, "dbl") == 0) {
        double v = 1.0;
        memcpy(slot, &v, 8);
        return MATH_EXPR_DOUBLE; // not an allowed answer
    }
    return -1;
}

TEST(MathExpr, Resolver)
{
    unsigned char out[8];
    ASSERT_EQ(math_expr_eval(out, "x*2+1", resolve_x3), MATH_EXPR_INT32);
    EXPECT_EQ(result_value(MATH_EXPR_INT32, out), 7);
    ASSERT_EQ(math_expr_eval(out, "10+-x", resolve_x3), MATH_EXPR_INT32);
    EXPECT_EQ(result_value(MATH_EXPR_INT32, out), 7);
    // The resolved type takes part in the arithmetic: 2^40 shifted right by 40 gives 1, still as
    // int64. In 32 bits a shift count of 40 would be refused.
    ASSERT_EQ(math_expr_eval(out, "big>>40", resolve_x3), MATH_EXPR_INT64);
    EXPECT_EQ(result_value(MATH_EXPR_INT64, out), 1);
    ASSERT_EQ(math_expr_eval(out, "half*x", resolve_x3), MATH_EXPR_FLOAT);
    EXPECT_EQ(result_value(MATH_EXPR_FLOAT, out), 1.5);
    // Double is a valid result type but not a valid resolver answer, so this fails just like the
    // unknown name "y" below.
    EXPECT_EQ(math_expr_eval(out, "dbl+1", resolve_x3), -1);
    EXPECT_EQ(math_expr_eval(out, "y+1", resolve_x3), -1);
    // A number with a wrong suffix never goes to the resolver.
    EXPECT_EQ(math_expr_eval(out, "0X1F", resolve_x3), -1);
}

TEST(MathExpr, OperandLengthAndStackDepth)
{
    unsigned char out[8];
    // Leading zeros stretch the operand to the 32-character limit without changing its value, so a
    // correct read gives 7 + 1 = 8.
    std::string ok32(31, '0');
    ok32 += "7"; // 32 characters
    ASSERT_EQ(math_expr_eval(out, (ok32 + "+1").c_str(), nullptr), MATH_EXPR_INT32);
    EXPECT_EQ(result_value(MATH_EXPR_INT32, out), 8);
    // A longer operand is refused, not cut (the rest of the text would be ignored otherwise).
    EXPECT_EQ(math_expr_eval(out, ("0" + ok32 + "+1").c_str(), nullptr), -1);

    // Fixes the nesting limit from both sides: 63 open parentheses are accepted, 64 are refused
    // with -1. A change to the evaluator's stack size has to move both numbers.
    std::string deep(63, '(');
    deep += "1" + std::string(63, ')');
    ASSERT_EQ(math_expr_eval(out, deep.c_str(), nullptr), MATH_EXPR_INT32);
    std::string too_deep(64, '(');
    too_deep += "1" + std::string(64, ')');
    EXPECT_EQ(math_expr_eval(out, too_deep.c_str(), nullptr), -1);
    // A long chain of equal precedence reduces as it goes and never fills the stack.
    std::string chain = "1";
    // Adds 100 operators, more than the 63 nested parentheses accepted above, so the chain would
    // fail if operators of equal precedence were kept pending until the end. The sum is 1 + 100 =
    // 101.
    for (int i = 0; i < 100; i++)
        chain += "+1";
    ASSERT_EQ(math_expr_eval(out, chain.c_str(), nullptr), MATH_EXPR_INT32);
    EXPECT_EQ(result_value(MATH_EXPR_INT32, out), 101);
}

// Accepts any name and derives type and value from its length alone, so a given text resolves the
// same way on each run. A 5-character name gives int64, a 7-character name float and a 1-character
// name int32.
int resolve_any(void *slot, const char *name)
{
    size_t n = strlen(name);
    int32_t v = (int32_t)(n * 2654435761u);
    memcpy(slot, &v, 4);
    return (n % 5 == 0) ? MATH_EXPR_INT64 : (n % 7 == 0 ? MATH_EXPR_FLOAT : MATH_EXPR_INT32);
}

// Random texts up to 255 characters over the evaluator's alphabet: every one ends with a type or
// -1, never with a sanitizer report.
TEST(MathExpr, BoundedFuzz)
{
    static const char alphabet[] = "0123456789xXlLfF.e_-+*/%&|^<>() \t$a";
    // Whole tokens at the edges of the number ranges and shift widths. Single random characters
    // would seldom form them, and they are what drives the overflow and shift checks.
    static const char *pieces[] = {"2147483647", "-2147483648", "9223372036854775807L", "0x7fffffff", "<<",
                                   ">>", "31", "32", "63", "64", "-1", "1.5", "0.0", "(", ")", "num"};
    // The fixed seed makes a failing text reproducible.
    std::mt19937 rng(77);
    unsigned char out[8];
    int ok = 0;
    for (int i = 0; i < 60000; i++) {
        std::string s;
        size_t len = rng() % 256;
        while (s.size() < len) {
            // About one step in three appends a whole piece, the others a single character. The
            // size of the alphabet is reduced by one to leave out its terminating zero, which
            // would cut the text short for the evaluator.
            if (rng() % 3 == 0)
                s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
            else
                s += alphabet[rng() % (sizeof alphabet - 1)];
        }
        // The last piece can run past the chosen length, so the text is cut back, possibly in the
        // middle of a token. That keeps it at 255 characters or fewer.
        s.resize(len);
        // Odd rounds have a resolver and even rounds have none, so names are tried both as
        // operands and as errors.
        int r = math_expr_eval(out, s.c_str(), (i & 1) ? resolve_any : nullptr);
        ASSERT_TRUE(r == -1 || (r >= 1 && r <= 4)) << s;
        ok += r > 0;
    }
    // Without this the test would also pass if the evaluator refused everything.
    EXPECT_GT(ok, 0);
}

// ---- expand rules ----

typedef std::vector<uint8_t> bytes;

// Builds a rule node from zeroed memory. snprintf cuts text that exceeds a field, so rule data
// longer than expand_data would reach the parser as broken JSON. The default format describes a
// single flagged one-byte parameter.
transition_node exp_node(uint32_t type, const char *data, const char *fmt = "[{\"L\":1,\"F\":1,\"T\":4}]")
{
    transition_node n = {};
    n.expand_type = type;
    snprintf(n.expand_data, sizeof n.expand_data, "%s", data);
    snprintf(n.MFmt, sizeof n.MFmt, "%s", fmt);
    return n;
}

// Holds a DP value and a frame payload, with down() going from DP to frame and up() from frame to
// DP. data.payload either borrows the buffer of "in" or owns memory that a rule allocated, and
// comparing it with in.data() tells which. Do not copy an object: dp.mt_obj_dp would still point
// at the value inside the source, and both copies would free the same payload.
struct exp_side {
    mt_obj_value ov = {};
    mt_trans_dp dp = {};
    mt_data data = {};
    bytes in;
    explicit exp_side(uint8_t type, int32_t v = 0)
    {
        ov.type = type;
        ov.value.dp_value = v;
        dp.mt_obj_dp = &ov;
    }
    ~exp_side()
    {
        // A borrowed payload belongs to the vector, which releases it itself; passing it to
        // pal_free would free it twice.
        if (data.payload != in.data())
            pal_free(data.payload);
    }
    int down(const transition_node &n)
    {
        // Releases the result of the previous call, so one object can run several rules in a row.
        if (data.payload != in.data())
            pal_free(data.payload);
        data.payload = (uint8_t *)&in; // a marker: failure must leave it
        data.payload_len = 99;
        int rc = kora_dp_trans_expand_dp2mt(&dp, &data, &n);
        // The marker is the address of a member and not heap memory. It has to be cleared after
        // the check, or the next call or the destructor would hand it to pal_free.
        if (rc != 0) {
            EXPECT_EQ(data.payload, (uint8_t *)&in);
            EXPECT_EQ(data.payload_len, 99);
            data.payload = nullptr;
            data.payload_len = 0;
        }
        return rc;
    }
    int up(const transition_node &n, const bytes &b)
    {
        // This must come before "in" is assigned. The assignment may move the vector's buffer, and
        // then a borrowed payload would no longer equal in.data() and would be freed by mistake.
        if (data.payload != in.data())
            pal_free(data.payload);
        in = b;
        // An empty frame is passed as a null pointer with length 0, whatever data() returns for an
        // empty vector.
        data.payload = in.empty() ? nullptr : in.data();
        data.payload_len = (int32_t)in.size();
        return kora_dp_trans_expand_mt2dp(&data, &dp, &n);
    }
    // Copies the payload for comparison. A null pointer and a length of zero or less both come out
    // as an empty vector, so a test that cares about the difference has to look at payload_len
    // itself.
    bytes out() const
    {
        return data.payload && data.payload_len > 0 ? bytes(data.payload, data.payload + data.payload_len) : bytes();
    }
};

TEST(Expand, EnumMap)
{
    // The payload width follows the mapped value and not the format, which is the one-byte default
    // here. 300 is 0x012C and gives 2C 01, -200 gives 38 FF, and 70000 no longer fits 16 bits and
    // takes four bytes. 255 still fits one unsigned byte, while -1 stands for an empty payload.
    transition_node n = exp_node(1, "{\"map\":[{\"dpV\":0,\"mtV\":1},{\"dpV\":1,\"mtV\":300},{\"dpV\":2,\"mtV\":-1},"
                                    "{\"dpV\":3,\"mtV\":-5},{\"dpV\":4,\"mtV\":-200},{\"dpV\":5,\"mtV\":70000},"
                                    "{\"dpV\":6,\"mtV\":255},{\"dpV\":7,\"mtV\":-40000}]}");
    struct {
        int32_t dp;
        bytes payload;
    } down[] = {{0, {1}},          {1, {0x2C, 0x01}}, {2, {}},         {3, {0xFB}}, {4, {0x38, 0xFF}},
                {5, {0x70, 0x11, 0x01, 0x00}}, {6, {0xFF}}, {7, {0xC0, 0x63, 0xFF, 0xFF}}};
    for (const auto &c : down) {
        exp_side s(PROP_ENUM, c.dp);
        ASSERT_EQ(s.down(n), 0) << c.dp;
        EXPECT_EQ(s.out(), c.payload) << c.dp;
        // out() is also empty for a negative length, so the length is checked on its own.
        if (c.payload.empty()) {
            EXPECT_EQ(s.data.payload_len, 0);
        }
    }
    // A DP value that is absent from the map is an error; there is no fallback entry.
    exp_side none(PROP_ENUM, 9);
    EXPECT_EQ(none.down(n), -1);

    exp_side u(PROP_ENUM, 77);
    // Just the first byte is compared: 1 matches "mtV" 1 and the trailing 9 has no effect.
    ASSERT_EQ(u.up(n, {1, 9}), 0);
    EXPECT_EQ(u.ov.value.dp_value, 0);
    ASSERT_EQ(u.up(n, {}), 0); // an empty payload matches "mtV" -1
    EXPECT_EQ(u.ov.value.dp_value, 2);
    // 0xFF is read as 255 and finds "dpV" 6. It is not taken for -1, which would have given 2.
    ASSERT_EQ(u.up(n, {0xFF}), 0);
    EXPECT_EQ(u.ov.value.dp_value, 6);
    u.ov.value.dp_value = 77;
    EXPECT_EQ(u.up(n, {0x2C}), -1); // frame value is one unsigned byte: 300 never matches
    EXPECT_EQ(u.ov.value.dp_value, 77);

    // A bad element ends the search even when a later one would match.
    transition_node bad = exp_node(1, "{\"map\":[{\"dpV\":0,\"mtV\":1},{\"dpV\":1},{\"dpV\":2,\"mtV\":3}]}");
    // The value 2 and the byte 3 both belong to the third element, so success here would mean that
    // the search had skipped the broken second one.
    exp_side b(PROP_ENUM, 2);
    EXPECT_EQ(b.down(bad), -1);
    EXPECT_EQ(b.up(bad, {3}), -1);
    transition_node notobj = exp_node(1, "{\"map\":[5,{\"dpV\":2,\"mtV\":3}]}");
    EXPECT_EQ(b.down(notobj), -1);
    // Cut-off JSON and a missing "map" key fail in the same way as a value that is not found.
    EXPECT_EQ(b.down(exp_node(1, "{\"map\":")), -1);
    EXPECT_EQ(b.down(exp_node(1, "{\"mop\":[]}")), -1);
}

TEST(Expand, BitMapAndDefault)
{
    // Byte and bit both count from 1, and the selected bit keeps its place in the result: bit 8 of
    // 0x80 gives 128, bit 4 of 0x0F gives 8 and not 1.
    exp_side s(PROP_VALUE, -1);
    ASSERT_EQ(s.up(exp_node(2, "{\"byte\":1,\"bit\":8}"), {0x80}), 0);
    EXPECT_EQ(s.ov.value.dp_value, 128);
    ASSERT_EQ(s.up(exp_node(2, "{\"byte\":2,\"bit\":4}"), {0x00, 0x0F}), 0);
    EXPECT_EQ(s.ov.value.dp_value, 8);
    // A bit number outside the byte, 33 or 0, is no error: the rule succeeds and stores 0. A byte
    // number outside the payload fails, as the cases further down show.
    ASSERT_EQ(s.up(exp_node(2, "{\"byte\":1,\"bit\":33}"), {0xFF}), 0);
    EXPECT_EQ(s.ov.value.dp_value, 0);
    ASSERT_EQ(s.up(exp_node(2, "{\"byte\":1,\"bit\":0}"), {0xFF}), 0);
    EXPECT_EQ(s.ov.value.dp_value, 0);
    s.ov.value.dp_value = 5;
    EXPECT_EQ(s.up(exp_node(2, "{\"byte\":2,\"bit\":1}"), {0xFF}), -1);
    EXPECT_EQ(s.up(exp_node(2, "{\"byte\":0,\"bit\":1}"), {0xFF}), -1);
    EXPECT_EQ(s.up(exp_node(2, "{\"byte\":1}"), {0xFF}), -1);
    EXPECT_EQ(s.ov.value.dp_value, 5);
    EXPECT_EQ(s.down(exp_node(2, "{\"byte\":1,\"bit\":1}")), -1); // frame to DP only

    // This rule takes its value from the rule data; the payload bytes play no part, and an empty
    // payload works too. The entry with "t" 5 is passed over here, and with two fitting entries
    // the later one wins, so 7 replaces 5.
    exp_side d(PROP_VALUE, 1);
    ASSERT_EQ(d.up(exp_node(3, "{\"dp\":[{\"t\":1,\"v\":5},{\"t\":5,\"v\":9}]}"), {0x12}), 0);
    EXPECT_EQ(d.ov.value.dp_value, 5);
    ASSERT_EQ(d.up(exp_node(3, "{\"dp\":[{\"t\":1,\"v\":5},{\"t\":3,\"v\":7}]}"), {}), 0);
    EXPECT_EQ(d.ov.value.dp_value, 7);
    // An empty list counts as success and leaves the value from the previous call in place.
    ASSERT_EQ(d.up(exp_node(3, "{\"dp\":[]}"), {1}), 0);
    EXPECT_EQ(d.ov.value.dp_value, 7);
    // The entry with "t" 2 does not suit this DP and fails the whole rule. The 5 from the entry
    // before it must not be stored, so the value stays 7.
    EXPECT_EQ(d.up(exp_node(3, "{\"dp\":[{\"t\":1,\"v\":5},{\"t\":2,\"v\":1}]}"), {1}), -1);
    EXPECT_EQ(d.ov.value.dp_value, 7);
    EXPECT_EQ(d.up(exp_node(3, "{\"dp\":[{\"t\":1}]}"), {1}), -1);
    EXPECT_EQ(d.up(exp_node(3, "{\"dp\":[1]}"), {1}), -1);
}

TEST(Expand, Math)
{
    // In math rules key "1" holds the expression for frame to DP and key "2" the one for DP to
    // frame. The flagged format entry says where "num" lies and how it is read.
    const char *u16 = "[{\"L\":2,\"F\":1,\"T\":5}]";
    exp_side s(PROP_VALUE, -1);
    ASSERT_EQ(s.up(exp_node(4, "{\"1\":\"num/2\",\"2\":\"num*2\"}", u16), {0xC8}), 0); // one byte: unsigned 8-bit
    EXPECT_EQ(s.ov.value.dp_value, 100);
    // The bytes are little-endian and unsigned here: 00 80 is 32768, and half of it is 16384. A
    // signed read would give -16384.
    ASSERT_EQ(s.up(exp_node(4, "{\"1\":\"num/2\",\"2\":\"num*2\"}", u16), {0x00, 0x80}), 0);
    EXPECT_EQ(s.ov.value.dp_value, 16384);
    ASSERT_EQ(s.up(exp_node(4, "{\"1\":\"num\"}", "[{\"L\":2,\"F\":1,\"T\":1}]"), {0xFE}), 0);
    EXPECT_EQ(s.ov.value.dp_value, -2);
    // The unflagged entry moves the read position on by its length, so the 9 is skipped and 01 00
    // 00 80 is read as 0x80000001.
    ASSERT_EQ(s.up(exp_node(4, "{\"1\":\"num\"}", "[{\"L\":1},{\"L\":4,\"F\":1,\"T\":2}]"), {9, 1, 0, 0, 0x80}), 0);
    EXPECT_EQ(s.ov.value.dp_value, (int32_t)0x80000001);
    ASSERT_EQ(s.up(exp_node(4, "{\"1\":\"num+7\"}", "[{\"L\":1,\"F\":1,\"T\":3}]"), {0x55}), 0); // no width: 0
    EXPECT_EQ(s.ov.value.dp_value, 7);
    ASSERT_EQ(s.up(exp_node(4, "{\"1\":\"num+num\"}", u16), {21, 0}), 0);
    EXPECT_EQ(s.ov.value.dp_value, 42);
    // A floating result loses its fraction toward zero: 4.5 becomes 4, and -4.5 in the next case
    // becomes -4, not -5.
    ASSERT_EQ(s.up(exp_node(4, "{\"1\":\"num*1.5\"}", u16), {3, 0}), 0);
    EXPECT_EQ(s.ov.value.dp_value, 4);
    ASSERT_EQ(s.up(exp_node(4, "{\"1\":\"-num*1.5\"}", u16), {3, 0}), 0);
    EXPECT_EQ(s.ov.value.dp_value, -4);
    // 65535 * 65536 is 4294901760, above the signed limit but within 32 unsigned bits, so the bit
    // pattern is stored. The L suffix matters: in 32-bit arithmetic the product would overflow and
    // fail.
    ASSERT_EQ(s.up(exp_node(4, "{\"1\":\"num*65536L\"}", u16), {0xFF, 0xFF}), 0); // fits 32 bits unsigned
    EXPECT_EQ((uint32_t)s.ov.value.dp_value, 0xFFFF0000u);
    // A known value that none of the failing rules below may overwrite.
    s.ov.value.dp_value = 11;
    struct {
        const char *data;
        const char *fmt;
        bytes payload;
    } fails[] = {
        {"{\"1\":\"5\"}", u16, {1, 0}},                 // no "num"
        {"{\"2\":\"num\"}", u16, {1, 0}},               // no expression of this direction
        {"{\"1\":\"num/0\"}", u16, {1, 0}},             // evaluator failure
        {"{\"1\":\"num/0.0\"}", u16, {0, 0}},           // NaN
        {"{\"1\":\"num/0.0\"}", u16, {1, 0}},           // infinity
        {"{\"1\":\"num*4294967296L\"}", u16, {5, 0}},   // beyond 32 bits
        {"{\"1\":\"num*1e9\"}", u16, {5, 0}},
        {"{\"1\":\"num\"}", "[{\"L\":2,\"T\":5}]", {1, 0}}, // no flagged parameter
        {"{\"1\":\"num\"}", "bad", {1, 0}},
        {"{\"1\":\"num\"}", "[{\"L\":1,\"F\":1,\"T\":12}]", {1}},
        {"{\"1\":\"num\"}", "[{\"L\":1},{\"L\":2,\"F\":1,\"T\":5}]", {1, 2}}, // past the payload
        {"{\"1\":\"num\"}", "[{\"L\":4,\"F\":1,\"T\":2}]", {1, 2, 3}},
        {"not json", u16, {1, 0}},
    };
    for (const auto &c : fails) {
        EXPECT_EQ(s.up(exp_node(4, c.data, c.fmt), c.payload), -1) << c.data << " " << c.fmt;
        EXPECT_EQ(s.ov.value.dp_value, 11) << c.data;
    }
    // Substitutions past 255 characters are refused before anything is written.
    std::string many = "{\"1\":\"num";
    // Gives 31 operands. With num = 1 the substituted text has 61 characters and the sum is 31.
    // With the four-byte payload below, each operand takes at least 10 digits, so the text needs
    // 340 characters or more and is refused.
    for (int i = 0; i < 30; i++)
        many += "+num";
    many += "\"}";
    exp_side big(PROP_VALUE, 0);
    ASSERT_EQ(big.up(exp_node(4, many.c_str(), u16), {1, 0}), 0);
    EXPECT_EQ(big.ov.value.dp_value, 31);
    EXPECT_EQ(big.up(exp_node(4, many.c_str(), "[{\"L\":4,\"F\":1,\"T\":2}]"), {0, 0, 0, 0x80}), -1);
    exp_side str(PROP_STR, 0);
    EXPECT_EQ(str.up(exp_node(4, "{\"1\":\"num\"}", u16), {1, 0}), -1);

    // 30 * 10 = 300 is 0x012C. The payload is as long as all format lengths together, 1 + 2 + 1,
    // and the flagged entry receives 2C 01 at offset 1 while the unflagged bytes stay zero.
    exp_side d(PROP_VALUE, 30);
    ASSERT_EQ(d.down(exp_node(4, "{\"2\":\"num*10\"}",
                              "[{\"L\":1,\"T\":4},{\"L\":2,\"F\":1,\"T\":5},{\"L\":1,\"T\":4}]")),
              0);
    EXPECT_EQ(d.out(), (bytes{0x00, 0x2C, 0x01, 0x00}));
    // More than one entry can be flagged when writing: the result -1 goes into both the four-byte
    // and the one-byte field.
    ASSERT_EQ(d.down(exp_node(4, "{\"2\":\"num-31\"}", "[{\"L\":4,\"F\":1,\"T\":2},{\"L\":1,\"F\":1}]")), 0);
    EXPECT_EQ(d.out(), (bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(d.down(exp_node(4, "{\"2\":\"num\"}", "[{\"L\":3,\"F\":1},{\"L\":1,\"F\":1}]")), 0);
    EXPECT_EQ(d.out(), (bytes{0, 0, 0, 30})); // a length of 3 stays zero
    EXPECT_EQ(d.down(exp_node(4, "{\"1\":\"num\"}")), -1);
    // 30 is a 32-bit operand, so a shift by 40 is out of range and the evaluator's failure becomes
    // the rule's failure.
    EXPECT_EQ(d.down(exp_node(4, "{\"2\":\"num<<40\"}")), -1);
    exp_side ds(PROP_STR, 0);
    EXPECT_EQ(ds.down(exp_node(4, "{\"2\":\"num\"}")), -1);

    // The smallest DP value through expressions that would be undefined in C.
    const char *edge[] = {"num/-1", "num%-1", "num*-1", "-num", "num-1", "num<<1", "num>>31", "num*num"};
    // Crosses each expression with the ends of the int32 range and the values around zero. Some
    // pairs overflow and some do not, so either return code is accepted; the point is that the
    // call ends in an orderly way.
    for (const char *e : edge) {
        for (int32_t v : {(int32_t)INT32_MIN, -1, 0, 1, (int32_t)INT32_MAX}) {
            exp_side x(PROP_VALUE, v);
            char data[64];
            snprintf(data, sizeof data, "{\"2\":\"%s\"}", e);
            int rc = x.down(exp_node(4, data, "[{\"L\":4,\"F\":1,\"T\":2}]"));
            EXPECT_TRUE(rc == 0 || rc == -1) << e << " " << v;
        }
    }
}

// Collects the log output. It has to be a global because the log callback is a plain function that
// receives just the text.
std::vector<std::string> g_log;
// The text is copied into a string, so the entries stay valid whatever the logger does with its
// buffer afterwards.
void log_capture(const char *t) { g_log.push_back(t); }

TEST(Expand, MathPayloadIsLoggedInRowsThatEndTheirLines)
{
    // 41 bytes: a row of 32 and a row of 9, each one write with its line end, so that nothing
    // written next runs on behind the last byte.
    pal_log_destroy_manage();
    ASSERT_EQ(0, pal_log_create_manage_and_init(LOG_LEVEL_DEBUG, 1024, log_capture));
    // Drops whatever was logged during setup, so that the rows are sought among the output of the
    // rule alone.
    g_log.clear();
    exp_side d(PROP_VALUE, 0x1234);
    // The format lengths 39 + 2 give the 41 bytes. The value lands in the last two, low byte
    // first, as 34 12.
    ASSERT_EQ(d.down(exp_node(4, "{\"2\":\"num\"}", "[{\"L\":39},{\"L\":2,\"F\":1,\"T\":5}]")), 0);
    // Shut down before the first assertion on the rows, because a failing ASSERT leaves the
    // function at once and would otherwise leave the logger running with this callback.
    pal_log_destroy_manage();
    size_t at = 0;
    while (at < g_log.size() && g_log[at].find("dp_engine math len:41 payload:") == std::string::npos)
        at++;
    // Requires exactly two entries after the header line and nothing behind them. If the header
    // was not found, "at" equals the size, the check fails as well, and the message avoids
    // indexing past the end.
    ASSERT_EQ(at + 3, g_log.size()) << (at < g_log.size() ? g_log[at] : "no payload line");
    std::string first, second;
    for (int i = 0; i < 32; i++)
        first += " 00 ";
    for (int i = 0; i < 7; i++)
        second += " 00 ";
    second += " 34  12 ";
    EXPECT_EQ(first + "\r\n", g_log[at + 1]);
    EXPECT_EQ(second + "\r\n", g_log[at + 2]);
}

TEST(Expand, SubMapAndHex)
{
    // Yields a sub id instead of frame bytes: the payload holds a 4-byte integer and payload_len
    // carries the marker MT_DATA_SUB_ID, so the length must not be used as a byte count.
    transition_node sub = exp_node(5, "{\"subMap\":[{\"dpV\":0,\"mtV\":5},{\"dpV\":1,\"mtV\":6}]}");
    exp_side s(PROP_ENUM, 1);
    ASSERT_EQ(s.down(sub), 0);
    EXPECT_EQ(s.data.payload_len, MT_DATA_SUB_ID);
    int32_t id;
    memcpy(&id, s.data.payload, 4);
    EXPECT_EQ(id, 6);
    exp_side n(PROP_ENUM, 3);
    EXPECT_EQ(n.down(sub), -1);
    EXPECT_EQ(s.up(sub, {1}), -1); // DP to frame only

    // "in" is compared with a text key built from the DP: two digits for its type, then a numeric
    // value as eight hex digits. For 100 that is "01" and "00000064". "out" is decoded two
    // characters per byte, in upper or lower case.
    transition_node hex = exp_node(6, "{\"HEX\":{\"in\":\"0100000064\",\"out\":\"0A0bzz\"}}");
    exp_side h(PROP_VALUE, 100);
    ASSERT_EQ(h.down(hex), 0);
    EXPECT_EQ(h.out(), (bytes{0x0A, 0x0B, 0x00})); // other characters count as 0
    exp_side h2(PROP_VALUE, 101);
    EXPECT_EQ(h2.down(hex), -1);
    // An "out" text of odd length is not an error. The rule matches and returns success with no
    // payload.
    exp_side odd(PROP_VALUE, 100);
    ASSERT_EQ(odd.down(exp_node(6, "{\"HEX\":{\"in\":\"0100000064\",\"out\":\"ABC\"}}")), 0);
    EXPECT_EQ(odd.data.payload, nullptr);
    EXPECT_EQ(odd.data.payload_len, 0);
    // A bool is reduced to 0 or 1 before the key is built, so the value 5 matches the key that
    // ends in 1.
    exp_side b(PROP_BOOL, 5);
    ASSERT_EQ(b.down(exp_node(6, "{\"HEX\":{\"in\":\"0000000001\",\"out\":\"01\"}}")), 0);
    EXPECT_EQ(b.out(), bytes{0x01});
    exp_side e(PROP_ENUM, 255);
    ASSERT_EQ(e.down(exp_node(6, "{\"HEX\":{\"in\":\"03000000FF\",\"out\":\"ff\"}}")), 0);
    EXPECT_EQ(e.out(), bytes{0xFF});
    // For a string DP the text itself follows the type digits, so "on" gives the key "02on".
    exp_side st(PROP_STR, 0);
    char text[] = "on";
    st.ov.value.dp_str = text;
    ASSERT_EQ(st.down(exp_node(6, "{\"HEX\":{\"in\":\"02on\",\"out\":\"0102\"}}")), 0);
    EXPECT_EQ(st.out(), (bytes{1, 2}));
    EXPECT_EQ(st.down(exp_node(6, "{\"HEX\":{\"in\":\"02of\",\"out\":\"0102\"}}")), -1);
    st.ov.value.dp_str = nullptr;
    // Has the same value as the matching case above; the raw DP type alone makes the rule fail.
    exp_side raw(PROP_VALUE, 100);
    raw.dp.type = MT_TRANS_DP_RAW;
    EXPECT_EQ(raw.down(hex), -1);
    EXPECT_EQ(h.down(exp_node(6, "{\"HEX\":{\"in\":\"0100000064\"}}")), -1);
    EXPECT_EQ(h.up(hex, {1}), -1);
}

TEST(Expand, UnsupportedTypes)
{
    // Types 2 and 3 work from frame to DP and types 5 and 6 from DP to frame, so each loop lists
    // the ones that its direction refuses, together with the unknown types 0 and 7.
    exp_side s(PROP_VALUE, 1);
    for (uint32_t t : {0u, 2u, 3u, 7u})
        EXPECT_EQ(s.down(exp_node(t, "{}")), -1) << t;
    for (uint32_t t : {0u, 5u, 6u, 7u})
        EXPECT_EQ(s.up(exp_node(t, "{}"), {1}), -1) << t;
}

// Random rule data, formats, DP values and payloads through both entry points: every run ends
// with 0 or -1, never with a sanitizer report, and a failure leaves the output side untouched.
TEST(Expand, BoundedFuzz)
{
    // The loop below picks from these tables with fixed counts: 20 expressions, 10 formats and 8
    // values. Change the count together with the table, or new entries are never drawn and removed
    // ones are read past the end.
    static const char *exprs[] = {"num", "num*num", "num<<31", "num>>40", "-num", "num/-1", "num%-1", "num/0",
                                  "num*1.5", "num/0.0", "(num+1", "num*4294967296L", "0x7fffffff*num", "num&0xFF",
                                  "num^num|num", "num+2147483647", "num-2147483647-2", "1.5f*num", "num.5", ""};
    static const char *fmts[] = {"[{\"L\":1,\"F\":1,\"T\":0}]", "[{\"L\":2,\"F\":1,\"T\":1}]",
                                 "[{\"L\":4,\"F\":1,\"T\":2}]", "[{\"L\":4,\"F\":1,\"T\":6}]",
                                 "[{\"L\":1},{\"L\":4,\"F\":1,\"T\":5}]", "[{\"L\":255,\"F\":1,\"T\":7}]",
                                 "[{\"L\":3,\"F\":1,\"T\":12}]", "[]", "[{\"L\":2,\"F\":1,\"T\":11}]", "{"};
    // The order follows the rule types, with type 1 at index 0. Type 7 wraps round to index 0 and
    // so pairs an unknown type with well-formed data.
    static const char *datas[] = {"{\"map\":[{\"dpV\":%d,\"mtV\":%d}]}", "{\"byte\":%d,\"bit\":%d}",
                                  "{\"dp\":[{\"t\":%d,\"v\":%d}]}", "{\"1\":\"%s\",\"2\":\"%s\"}",
                                  "{\"subMap\":[{\"dpV\":%d,\"mtV\":%d}]}",
                                  "{\"HEX\":{\"in\":\"01%08X\",\"out\":\"%X\"}}"};
    std::mt19937 rng(116);
    const int32_t values[] = {INT32_MIN, INT32_MAX, -1, 0, 1, 255, 65536, -32769};
    for (int i = 0; i < 20000; i++) {
        uint32_t type = 1 + rng() % 7; // 7: no such rule
        char data[300];
        int32_t a = (rng() % 2) ? values[rng() % 8] : (int32_t)rng();
        int32_t b = (rng() % 2) ? values[rng() % 8] : (int32_t)(rng() % 40);
        // The template of type 4 takes two strings and the others take two integers. The arguments
        // must match the conversions, so type 4 has a call of its own.
        if (type == 4)
            snprintf(data, sizeof data, datas[3], exprs[rng() % 20], exprs[rng() % 20]);
        else
            snprintf(data, sizeof data, datas[(type - 1) % 6], a, b);
        transition_node n = exp_node(type, data, fmts[rng() % 10]);
        exp_side s((uint8_t)(rng() % 6), a);
        if (s.ov.type == PROP_STR)
            s.ov.value.dp_str = nullptr;
        int rc = s.down(n);
        ASSERT_TRUE(rc == 0 || rc == -1) << data;
        // Lengths run from 0 to 7, so many payloads are shorter than the format asks for.
        bytes payload(rng() % 8);
        for (uint8_t &x : payload)
            x = (uint8_t)rng();
        // Taken after down() and right before up(), so that a failing up() is measured against the
        // value it was given. The matching check for a failing down() sits inside exp_side.
        int32_t before = s.ov.value.dp_value;
        rc = s.up(n, payload);
        ASSERT_TRUE(rc == 0 || rc == -1) << data;
        if (rc != 0) {
            ASSERT_EQ(s.ov.value.dp_value, before) << data;
        }
    }
}

} // namespace
