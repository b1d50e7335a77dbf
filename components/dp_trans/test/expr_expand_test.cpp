// The expression evaluator and the expand rules of translation files.
#include "kora_dp_trans_expand.h"
#include "kora_mt_math_expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

struct expr_case {
    const char *text;
    int type; // expected result type, or the failure code
    double value;
};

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
    EXPECT_EQ(math_expr_eval(out, "(-2147483647-1)%-1", nullptr), -1);
    EXPECT_EQ(math_expr_eval(out, "(-2147483647-1)/1", nullptr), MATH_EXPR_INT32);
}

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
    EXPECT_EQ(math_expr_eval(nullptr, "1", nullptr), -3);
    EXPECT_EQ(math_expr_eval(out, nullptr, nullptr), -3);
}

int resolve_x3(void *slot, const char *name)
{
    if (strcmp(name, "x") == 0) {
        int32_t v = 3;
        memcpy(slot, &v, 4);
        return MATH_EXPR_INT32;
    }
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
    ASSERT_EQ(math_expr_eval(out, "big>>40", resolve_x3), MATH_EXPR_INT64);
    EXPECT_EQ(result_value(MATH_EXPR_INT64, out), 1);
    ASSERT_EQ(math_expr_eval(out, "half*x", resolve_x3), MATH_EXPR_FLOAT);
    EXPECT_EQ(result_value(MATH_EXPR_FLOAT, out), 1.5);
    EXPECT_EQ(math_expr_eval(out, "dbl+1", resolve_x3), -1);
    EXPECT_EQ(math_expr_eval(out, "y+1", resolve_x3), -1);
    // A number with a wrong suffix never goes to the resolver.
    EXPECT_EQ(math_expr_eval(out, "0X1F", resolve_x3), -1);
}

TEST(MathExpr, OperandLengthAndStackDepth)
{
    unsigned char out[8];
    std::string ok32(31, '0');
    ok32 += "7"; // 32 characters
    ASSERT_EQ(math_expr_eval(out, (ok32 + "+1").c_str(), nullptr), MATH_EXPR_INT32);
    EXPECT_EQ(result_value(MATH_EXPR_INT32, out), 8);
    // A longer operand is refused, not cut (the rest of the text would be ignored otherwise).
    EXPECT_EQ(math_expr_eval(out, ("0" + ok32 + "+1").c_str(), nullptr), -1);

    std::string deep(63, '(');
    deep += "1" + std::string(63, ')');
    ASSERT_EQ(math_expr_eval(out, deep.c_str(), nullptr), MATH_EXPR_INT32);
    std::string too_deep(64, '(');
    too_deep += "1" + std::string(64, ')');
    EXPECT_EQ(math_expr_eval(out, too_deep.c_str(), nullptr), -1);
    // A long chain of equal precedence reduces as it goes and never fills the stack.
    std::string chain = "1";
    for (int i = 0; i < 100; i++)
        chain += "+1";
    ASSERT_EQ(math_expr_eval(out, chain.c_str(), nullptr), MATH_EXPR_INT32);
    EXPECT_EQ(result_value(MATH_EXPR_INT32, out), 101);
}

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
    static const char *pieces[] = {"2147483647", "-2147483648", "9223372036854775807L", "0x7fffffff", "<<",
                                   ">>", "31", "32", "63", "64", "-1", "1.5", "0.0", "(", ")", "num"};
    std::mt19937 rng(77);
    unsigned char out[8];
    int ok = 0;
    for (int i = 0; i < 60000; i++) {
        std::string s;
        size_t len = rng() % 256;
        while (s.size() < len) {
            if (rng() % 3 == 0)
                s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
            else
                s += alphabet[rng() % (sizeof alphabet - 1)];
        }
        s.resize(len);
        int r = math_expr_eval(out, s.c_str(), (i & 1) ? resolve_any : nullptr);
        ASSERT_TRUE(r == -1 || (r >= 1 && r <= 4)) << s;
        ok += r > 0;
    }
    EXPECT_GT(ok, 0);
}

} // namespace
