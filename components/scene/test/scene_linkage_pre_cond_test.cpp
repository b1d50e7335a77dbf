// Pre-conditions: the parse of "preConditions" arrays and the judge on the driven gateway clock.
#include "scene_linkage_pre_cond.h"

#include "pal_log.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

// Milliseconds behind the time service. Nothing here advances them, so the wall time changes only
// through uni_time_set and a judgement cannot slip into the next minute.
std::atomic<uint64_t> g_ms{1000000};
uint64_t clock_ms() { return g_ms.load(); }

const uint32_t FRI_2024_03_01 = 1709251200; // Friday 1 March 2024, 00:00 UTC

// Runs the parser and the judge without the rest of the scene code. A set returned by parse()
// belongs to the test, which frees it.
class PreCond : public ::testing::Test {
protected:
    void SetUp() override
    {
        kora_hal_log_init();
        uni_time_set_ms_clock(clock_ms);
        // With an offset of zero the local time equals UTC, so an hour added to FRI_2024_03_01 is
        // the hour the windows are compared with.
        uni_set_time_zone_seconds(0);
    }
    // The time service must not keep calling the test's clock after the test.
    void TearDown() override { uni_time_set_ms_clock(nullptr); }
    // Parses the array text; *ret gets the parser's result.
    pre_cond_set *parse(const std::string &json, int *ret)
    {
        cJSON *arr = cJSON_Parse(json.c_str());
        pre_cond_set *set = nullptr;
        *ret = pre_condition_parse(arr, &set);
        // The tree is gone before the set is judged, so the set has to hold its own copies of the
        // values and must not point into the JSON.
        cJSON_Delete(arr);
        return set;
    }
    // Sets the wall time first, then judges. The result starts at -1, so a judge that returns 0
    // without writing an answer matches neither expected value.
    int judge_at(const pre_cond_set *set, uint32_t posix, int source = UNI_TIME_SRC_SYNC)
    {
        uni_time_set(posix, source);
        int result = -1;
        EXPECT_EQ(0, pre_cond_set_judge(set, &result));
        return result;
    }
};

// Builds a one-element array with a custom window. The extra text lands inside "expr" right after
// "end", so it has to begin with a comma.
std::string custom(const char *loops, const char *start, const char *end, const char *extra = "")
{
    return std::string(R"([{"condType":"timeCheck","expr":{"timeInterval":"custom","loops":")") + loops +
           R"(","start":")" + start + R"(","end":")" + end + "\"" + extra + "}}]";
}

TEST_F(PreCond, WindowsDaysMonthsAndSpecialDates)
{
    struct {
        std::string json;
        // The moment of judging as UTC seconds: 23 * 3600 + 1800 after midnight is 23:30. Windows
        // compare whole minutes, so an end of 09:00 still passes at 09:00:59 and blocks at
        // 09:01:00.
        uint32_t at;
        int run;
    } cases[] = {
        // A window over midnight passes late and early, and blocks at noon.
        {custom("1111111", "22:00", "06:00"), FRI_2024_03_01 + 23 * 3600 + 1800, 1},
        {custom("1111111", "22:00", "06:00"), FRI_2024_03_01 + 5 * 3600, 1},
        {custom("1111111", "22:00", "06:00"), FRI_2024_03_01 + 12 * 3600, 0},
        {custom("1111111", "08:00", "09:00"), FRI_2024_03_01 + 9 * 3600 + 59, 1}, // inclusive end
        {custom("1111111", "08:00", "09:00"), FRI_2024_03_01 + 9 * 3600 + 60, 0},
        {custom("1111111", "08:00", "08:00"), FRI_2024_03_01 + 20 * 3600, 1}, // equal start and end
        // Friday is character 5; a mask without it blocks.
        {custom("1111101", "00:00", "23:59"), FRI_2024_03_01 + 3600, 0},
        {custom("0000010", "00:00", "23:59"), FRI_2024_03_01 + 3600, 1},
        // A special run date outside the loops runs inside the window only.
        {custom("0000000", "10:00", "11:00", R"(,"dateTriggers":[{"date":"20240301","trigger":"1"}])"),
         FRI_2024_03_01 + 10 * 3600 + 600, 1},
        {custom("0000000", "10:00", "11:00", R"(,"dateTriggers":[{"date":"20240301","trigger":"1"}])"),
         FRI_2024_03_01 + 12 * 3600, 0},
        // A special no-run date blocks all day.
        {custom("1111111", "00:00", "23:59", R"(,"dateTriggers":[{"date":"20240301","trigger":"0"}])"),
         FRI_2024_03_01 + 3600, 0},
        {custom("1111111", "00:00", "23:59", R"(,"dateTriggers":[{"date":"20240302","trigger":"0"}])"),
         FRI_2024_03_01 + 3600, 1},
        // All day, every day, a month left out (March is character 2).
        {R"([{"condType":"timeCheck","expr":{"timeInterval":"allDay","loops":"1111111","monthScope":"110111111111"}}])",
         FRI_2024_03_01 + 3600, 0},
        {R"([{"condType":"timeCheck","expr":{"timeInterval":"allDay","loops":"1111111","monthScope":"001000000000"}}])",
         FRI_2024_03_01 + 3600, 1},
        // A second element is ignored.
        {R"([{"condType":"timeCheck","expr":{"timeInterval":"allDay","loops":"0000010"}},{"condType":"timeCheck","expr":{"timeInterval":"allDay","loops":"0000000"}}])",
         FRI_2024_03_01 + 3600, 1},
    };
    for (auto &k : cases) {
        int ret = -99;
        pre_cond_set *set = parse(k.json, &ret);
        ASSERT_EQ(0, ret) << k.json;
        // Needed before judging: a null set is judged as "run", so a set that was not built would
        // pass unnoticed in the rows that expect 1.
        ASSERT_NE(nullptr, set) << k.json;
        EXPECT_EQ(k.run, judge_at(set, k.at)) << k.json << " at " << k.at;
        scene_linkage_pre_cond_set_free(set);
    }
}

// Without a synced clock, a set that limits nothing runs anyway, since the time cannot change its
// answer. A set with a window needs a plausible time first.
TEST_F(PreCond, UnsyncedClockBlocksOnlyRestrictedSets)
{
    int ret = -99;
    pre_cond_set *open_set =
        parse(R"([{"condType":"timeCheck","expr":{"timeInterval":"allDay","loops":"1111111"}}])", &ret);
    ASSERT_EQ(0, ret);
    // Covers every minute of every day, so only the validity of the clock can block it, yet a
    // custom window still counts as a restriction.
    pre_cond_set *window = parse(custom("1111111", "00:00", "23:59"), &ret);
    ASSERT_EQ(0, ret);
    EXPECT_EQ(1, judge_at(open_set, PRE_COND_TIME_VALID_AFTER - 100, UNI_TIME_SRC_LOCAL));
    // The limit itself is not valid yet; the local time has to be later than it, by one second in
    // the next check.
    EXPECT_EQ(0, judge_at(window, PRE_COND_TIME_VALID_AFTER, UNI_TIME_SRC_LOCAL));
    EXPECT_EQ(1, judge_at(window, PRE_COND_TIME_VALID_AFTER + 1, UNI_TIME_SRC_LOCAL));
    scene_linkage_pre_cond_set_free(open_set);
    scene_linkage_pre_cond_set_free(window);
    int result = -1;
    // No set means no pre-condition, so the answer is "run".
    EXPECT_EQ(0, pre_cond_set_judge(nullptr, &result));
    EXPECT_EQ(1, result);
}

// Separates the parser's outcomes. 0 without a set means there is no time check to apply: an empty
// array, or a first element with another condType or none. -2 is an argument that is not an array,
// -4 an unknown timeInterval, and -1 a missing or malformed member.
TEST_F(PreCond, ParseResults)
{
    struct {
        const char *json;
        int ret;
        // Checked apart from the code, because 0 is returned both with a set and without one.
        bool has_set;
    } cases[] = {
        {"[]", 0, false},
        {R"([{"condType":"other","expr":{}}])", 0, false},
        {R"([{"expr":{"timeInterval":"allDay","loops":"1111111"}}])", 0, false},
        {"{}", -2, false},
        {R"([{"condType":"timeCheck","expr":{"timeInterval":"weekly","loops":"1111111"}}])", -4, false},
        {R"([{"condType":"timeCheck"}])", -1, false},
        {R"([{"condType":"timeCheck","expr":"x"}])", -1, false},
        {R"([{"condType":"timeCheck","expr":{"loops":"1111111"}}])", -1, false},
        {R"([{"condType":"timeCheck","expr":{"timeInterval":"allDay"}}])", -1, false},
        {R"([{"condType":"timeCheck","expr":{"timeInterval":"allDay","loops":"111"}}])", -1, false},
        {R"([{"condType":"timeCheck","expr":{"timeInterval":"allDay","loops":"11x1111"}}])", -1, false},
        {R"([{"condType":"timeCheck","expr":{"timeInterval":"custom","loops":"1111111","start":"22:00"}}])", -1, false},
        {R"([{"condType":"timeCheck","expr":{"timeInterval":"custom","loops":"1111111","start":"2:00","end":"06:00"}}])", -1, false},
        {R"([{"condType":"timeCheck","expr":{"timeInterval":"custom","loops":"1111111","start":"24:00","end":"06:00"}}])", -1, false},
        {R"([{"condType":"timeCheck","expr":{"timeInterval":"custom","loops":"1111111","start":"22:00","end":"06:61"}}])", -1, false},
        {R"([{"condType":"timeCheck","expr":{"timeInterval":"custom","loops":"1111111","start":"22:00","end":"06:00","dateTriggers":{}}}])", -1, false},
        {R"([{"condType":"timeCheck","expr":{"timeInterval":"custom","loops":"1111111","start":"22:00","end":"06:00","dateTriggers":[{"date":"2024031"}]}}])", -1, false},
        {R"([{"condType":"timeCheck","expr":{"timeInterval":"custom","loops":"1111111","start":"22:00","end":"06:00","dateTriggers":[7]}}])", -1, false},
        {R"([{"condType":"timeCheck","expr":{"timeInterval":"custom","loops":"1111111","start":"22:00","end":"06:00","dateTriggers":[]}}])", 0, true},
        // A monthScope of another length means every month.
        {R"([{"condType":"timeCheck","expr":{"timeInterval":"allDay","loops":"1111111","monthScope":"1"}}])", 0, true},
    };
    for (auto &k : cases) {
        int ret = -99;
        pre_cond_set *set = parse(k.json, &ret);
        EXPECT_EQ(k.ret, ret) << k.json;
        EXPECT_EQ(k.has_set, set != nullptr) << k.json;
        // Most rows have no set and pass null, which the free function has to accept.
        scene_linkage_pre_cond_set_free(set);
    }
    pre_cond_set *set = nullptr;
    // A null array gets the same code as a JSON value of the wrong type.
    EXPECT_EQ(-2, pre_condition_parse(nullptr, &set));
    int ret = -99;
    set = parse(R"([{"condType":"timeCheck","expr":{"timeInterval":"allDay","loops":"1111111","monthScope":"1"}}])", &ret);
    ASSERT_NE(nullptr, set);
    // The monthScope of one character is dropped, not read as January alone: all twelve month bits
    // (4095 = 0xFFF) and all seven day bits (0x7f) are set. An all-day set with full masks is
    // unrestricted, so it runs even on an unsynced clock.
    EXPECT_EQ(0u, set->restricted);
    EXPECT_EQ(4095, set->month_mask);
    EXPECT_EQ(0x7f, set->day_mask);
    scene_linkage_pre_cond_set_free(set);
}

} // namespace
