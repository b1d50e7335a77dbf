// Condition expressions: the parse of texts into levels, their evaluation over condition states,
// the refusals, and a bounded fuzz loop over the parser.
#include "scene_linkage_exep.h"

#include "pal_log.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

const uint8_t I = 1, R = 2, X = 3; // invalid, ready, executed

struct Ctx {
    Ctx() { kora_hal_log_init(); }
};

// Returns the verdict for both lists of a parsed tree. `out` starts at -1, so an evaluator that
// never writes it cannot pass for 0 or 1. The view borrows the vector's bytes, so `st` has to
// outlive the call.
int eval(const exep *t, const std::vector<uint8_t> &st, int changed = -1,
         int (*keep)(const void *, int) = nullptr)
{
    exep_cond_view v = {st.data(), (uint32_t)st.size(), keep, nullptr};
    int out = -1;
    EXPECT_EQ(0, __cond_exep_brk_rd_exec(t->or_list, t->and_list, &v, changed, &out));
    return out;
}

// states[i] is the state of reference c(i+1), and the vector's size is also the reference count
// given to the parser.
struct EvalCase {
    const char *text;
    std::vector<uint8_t> states;
    int expect;
};

TEST(SceneExep, ExpressionsEvaluateOverReadyConditions)
{
    Ctx c;
    // && binds tighter than ||: "c1&&c2||c3" with {I, I, R} gives 1, where c1&&(c2||c3) would give
    // 0. In the last row only the tenth state is ready, so the result is 1 only if "c10" is read
    // as one number and not as c1.
    const EvalCase cases[] = {
        {"((c1))", {R}, 1},
        {"((c1))", {I}, 0},
        {"c1", {X}, 0}, // executed is false in an expression
        {"C2", {I, R}, 1},
        {"(c1)&&(c2)", {R, R}, 1},
        {"(c1)&&(c2)", {R, I}, 0},
        {"c1&&c2||c3&&c4", {I, I, R, R}, 1},
        {"c1&&c2||c3&&c4", {R, R, I, I}, 1},
        {"c1&&c2||c3&&c4", {R, I, R, I}, 0},
        {"c1&&c2||c3", {I, I, R}, 1},
        {"c1&&c2||c3", {R, R, I}, 1},
        {"c1&&c2||c3", {R, I, I}, 0},
        {"(c1||c2)&&c3", {I, R, R}, 1},
        {"(c1||c2)&&c3", {R, R, I}, 0},
        {" ( c1 || c2 ) && ( c3 ) ", {I, R, R}, 1},
        {"c1||c2||c3", {I, I, R}, 1},
        {"c1&&c2&&c3", {R, R, X}, 0},
        {"((c1&&c2))||((c3))", {I, I, R}, 1},
        {"c10||c1", {I, I, I, I, I, I, I, I, I, R}, 1},
    };
    for (const EvalCase &k : cases) {
        exep *t = nullptr;
        ASSERT_EQ(0, __cond_exep_parse(k.text, (uint32_t)k.states.size(), &t)) << k.text;
        EXPECT_EQ(k.expect, eval(t, k.states)) << k.text;
        scene_linkage_exep_dump(t);
        scene_linkage_exep_free(t);
    }
}

TEST(SceneExep, TreeShapes)
{
    Ctx c;
    exep *t = nullptr;
    // ((c1)) is the single reference c1.
    ASSERT_EQ(0, __cond_exep_parse("((c1))", 1, &t));
    ASSERT_NE(nullptr, t->or_list);
    // References count from 1 in the text but from 0 in the tree, so c1 is stored as 0.
    EXPECT_EQ(0, t->or_list->idx);
    EXPECT_EQ(nullptr, t->or_list->next);
    EXPECT_EQ(nullptr, t->and_list);
    scene_linkage_exep_free(t);
    // (c1)&&(c2) keeps its outer brackets: an AND list of two bracketed parts.
    ASSERT_EQ(0, __cond_exep_parse("(c1)&&(c2)", 2, &t));
    // The first and last brackets here are not a pair; stripping them would leave "c1)&&(c2".
    EXPECT_EQ(nullptr, t->or_list);
    ASSERT_NE(nullptr, t->and_list);
    ASSERT_NE(nullptr, t->and_list->next);
    // An idx of -1 marks an item that stands for a bracketed part, not for a condition.
    EXPECT_EQ(-1, t->and_list->idx);
    EXPECT_EQ(-1, t->and_list->next->idx);
    EXPECT_EQ(nullptr, t->and_list->next->next);
    scene_linkage_exep_free(t);
}

TEST(SceneExep, RefusedTexts)
{
    Ctx c;
    // Sixteen nested brackets are the deepest text accepted; the seventeenth is refused.
    std::string deep16 = std::string(16, '(') + "c1" + std::string(16, ')');
    std::string deep17 = std::string(17, '(') + "c1" + std::string(17, ')');
    // `cnt` bounds the references to c1..c(cnt): c3 with a count of 2 is refused, and so is c1
    // with a count of 0. The very long number must be refused too, not wrapped round into the
    // range.
    struct {
        std::string text;
        uint32_t cnt;
        int ret;
    } cases[] = {
        {"c1 & c2", 2, -1}, {"c1 | c2", 2, -1}, {"&&c1", 1, -1},  {"||c1", 1, -1},    {"c1&&", 1, -1},
        {"c0", 2, -1},      {"c3", 2, -1},      {"c1||c3", 2, -1}, {"c1 c2", 2, -1},  {"", 1, -1},
        {"   ", 1, -1},     {"(c1", 1, -1},     {"c1)", 1, -1},    {"()", 1, -1},     {"c", 1, -1},
        {"d1", 1, -1},      {"c1&&&c2", 2, -1}, {"!c1", 1, -1},    {"c99999999999999999999", 2, -1},
        {"c1", 0, -1},      {deep17, 1, -1},    {deep16, 1, 0},
    };
    for (auto &k : cases) {
        // Reset for each case, as a refused text must leave the pointer null and so nothing to
        // free.
        exep *t = nullptr;
        EXPECT_EQ(k.ret, __cond_exep_parse(k.text.c_str(), k.cnt, &t)) << k.text;
        if (k.ret == 0) {
            EXPECT_EQ(1, eval(t, {R}));
            scene_linkage_exep_free(t);
        } else {
            EXPECT_EQ(nullptr, t) << k.text;
        }
    }
    // Null arguments return -2, distinct from the -1 of a malformed text.
    exep *t = nullptr;
    EXPECT_EQ(-2, __cond_exep_parse(nullptr, 1, &t));
    EXPECT_EQ(-2, __cond_exep_parse("c1", 1, nullptr));
}

int s_keep_calls = 0;
// Refuses the match only when the changed condition is index 0, and counts its calls to prove that
// the evaluator consults it.
int refuse_match(const void *, int changed)
{
    s_keep_calls++;
    return changed == 0 ? 0 : 1;
}

TEST(SceneExep, FirstMatchRuleTurnsAndItemsFalse)
{
    Ctx c;
    exep *t = nullptr;
    ASSERT_EQ(0, __cond_exep_parse("c1&&c2", 2, &t));
    // Both conditions are ready, yet changed index 0 makes the callback return 0 and the AND
    // false; index 1 is let through and gives 1.
    EXPECT_EQ(0, eval(t, {R, R}, 0, refuse_match));
    EXPECT_EQ(1, eval(t, {R, R}, 1, refuse_match));
    EXPECT_GT(s_keep_calls, 0);
    scene_linkage_exep_free(t);
    // A view whose states run short reads nothing beyond them.
    ASSERT_EQ(0, __cond_exep_parse("c1||c2", 2, &t));
    // One state for two references: c1 is invalid and c2 lies past the end, so it counts as false.
    EXPECT_EQ(0, eval(t, {I}));
    scene_linkage_exep_free(t);
}

TEST(SceneExep, FuzzedTextsNeverCrash)
{
    Ctx c;
    pal_log_remove_output(PAL_LOG_DEF_OUTPUT); // thousands of refusals are logged
    const char alphabet[] = "cC0123456789()&| \t";
    // The fixed seed repeats the same texts on every run, so a failure can be reproduced.
    std::mt19937 rng(48);
    // Twelve states cover the largest count passed to the parser below, so every accepted
    // reference has one.
    std::vector<uint8_t> states(12);
    int parsed = 0;
    for (int n = 0; n < 20000; n++) {
        std::string s;
        if (n % 2) { // characters of the grammar
            for (int i = 0, len = (int)(rng() % 48); i < len; i++)
                s += alphabet[rng() % (sizeof(alphabet) - 1)];
        } else { // its tokens, mostly in a sensible order
            int open = 0;
            for (int i = 0, k = 1 + (int)(rng() % 10); i < k; i++) {
                // Up to 20 open brackets, so the depth limit of 16 is crossed as well.
                while (rng() % 3 == 0 && open < 20) {
                    s += "(";
                    open++;
                }
                s += "c" + std::to_string(1 + rng() % 12);
                while (open && rng() % 3 == 0) {
                    s += ")";
                    open--;
                }
                if (i + 1 < k)
                    s += std::vector<std::string>{"&&", "||", " && ", "||", "&", " "}[rng() % 6];
            }
            // One text in four keeps its unclosed brackets, to feed the refusal path.
            s += std::string(rng() % 4 ? open : 0, ')');
        }
        exep *t = nullptr;
        int ret = __cond_exep_parse(s.c_str(), (uint32_t)(rng() % 13), &t);
        ASSERT_TRUE(ret == 0 || ret == -1) << s;
        if (ret == 0) {
            parsed++;
            for (uint8_t &st : states)
                st = (uint8_t)(1 + rng() % 3);
            // The changed index runs from -1 to 12, one past the last state at either end.
            eval(t, states, (int)(rng() % 14) - 1);
            scene_linkage_exep_free(t);
        }
    }
    // Guards against a loop that meets almost nothing but refusals and so hardly tests evaluation.
    EXPECT_GT(parsed, 100);
}

} // namespace
