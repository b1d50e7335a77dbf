#include "nubra_list.h"
#include "nubra_str.h"
#include "stTask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override { stTask_init(); }
    void TearDown() override { stTask_deinit(); }
};

// Records the tick numbers at which the handler ran, and returns a scripted result per run.
struct Probe {
    int tick = 0;
    std::vector<int> runs;
    std::vector<uint32_t> results; // result of run i (0 past the end)
    std::vector<std::string> seen; // "null" or the message's "n"
};

uint32_t probe_handler(void *user, cJSON *msg)
{
    Probe *p = static_cast<Probe *>(user);
    size_t i = p->runs.size();
    p->runs.push_back(p->tick);
    cJSON *n = msg ? cJSON_GetObjectItem(msg, "n") : nullptr;
    p->seen.push_back(n ? std::to_string(n->valueint) : "null");
    cJSON_Delete(msg); // the handler owns the message
    return i < p->results.size() ? p->results[i] : 0;
}

void run_ticks(Probe &p, int ticks)
{
    for (int i = 0; i < ticks; i++) {
        p.tick++;
        stTask_run(10);
    }
}

struct PeriodCase {
    uint32_t period;
    int ticks;
    std::vector<int> expected; // ticks at which the handler runs (repeated for several runs a tick)
};

class PeriodTest : public SchedulerTest, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(PeriodTest, RunsOnTheGrid)
{
    const PeriodCase &c = GetParam();
    Probe p;
    ASSERT_EQ(0, stTask_reg("t", c.period, probe_handler, &p));
    run_ticks(p, c.ticks);
    EXPECT_EQ(c.expected, p.runs);
}

INSTANTIATE_TEST_SUITE_P(
    Periods, PeriodTest,
    ::testing::Values(PeriodCase{5, 3, {1, 1, 2, 2, 3, 3}},           // twice per tick
                      PeriodCase{10, 4, {1, 2, 3, 4}},                 // once per tick
                      PeriodCase{15, 6, {2, 3, 5, 6}},                 // after 20 ms, then 10 ms
                      PeriodCase{100, 25, {10, 20}},                   // first run 100 ms after registration
                      PeriodCase{300, 90, {30, 60, 90}}));

TEST_F(SchedulerTest, HandlerResultChangesKeepsOrPausesThePeriod)
{
    Probe p;
    // Run 1 returns 50 (every fifth tick from then on), run 2 returns 50 again (its own period:
    // nothing changes), run 3 pauses.
    p.results = {50, 50, STTASK_PAUSED};
    ASSERT_EQ(0, stTask_reg("t", 10, probe_handler, &p));
    run_ticks(p, 30);
    EXPECT_EQ((std::vector<int>{1, 6, 11}), p.runs);
    uint32_t period = 0;
    ASSERT_EQ(0, stTask_get_state("t", &period, nullptr));
    EXPECT_EQ(STTASK_PAUSED, period);
}

TEST_F(SchedulerTest, MessagesAreHandedOverOldestFirstOnePerRun)
{
    Probe p;
    ASSERT_EQ(0, stTask_reg("t", 30, probe_handler, &p));
    for (int n = 1; n <= 3; n++) {
        cJSON *m = cJSON_CreateObject();
        cJSON_AddNumberToObject(m, "n", n);
        ASSERT_EQ(0, stTask_post_msg("t", m, 0));
        cJSON_Delete(m); // the poster keeps its own tree: the scheduler holds a copy
    }
    EXPECT_EQ(3, stTask_msg_count("t"));
    run_ticks(p, 12);
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "null"}), p.seen);
    EXPECT_EQ(0, stTask_msg_count("t"));
}

TEST_F(SchedulerTest, EmptyFirstDropsQueuedMessages)
{
    Probe p;
    ASSERT_EQ(0, stTask_reg("t", 10, probe_handler, &p));
    cJSON *m = cJSON_CreateObject();
    cJSON_AddNumberToObject(m, "n", 1);
    stTask_post_msg("t", m, 0);
    stTask_post_msg("t", m, 0);
    cJSON_SetNumberValue(cJSON_GetObjectItem(m, "n"), 7);
    stTask_post_msg("t", m, 1);
    cJSON_Delete(m);
    EXPECT_EQ(1, stTask_msg_count("t"));
    run_ticks(p, 1);
    EXPECT_EQ((std::vector<std::string>{"7"}), p.seen);
}


// A bounded queue drops its oldest messages, by count and by weight; the weight of a message leaves
// the queue with it, and a message heavier than the whole bound still gets through alone.
TEST_F(SchedulerTest, BoundedPostDropsTheOldest)
{
    Probe p;
    ASSERT_EQ(0, stTask_reg("t", 10, probe_handler, &p));
    auto post = [](int n, size_t weight) {
        cJSON *m = cJSON_CreateObject();
        cJSON_AddNumberToObject(m, "n", n);
        int r = stTask_post_msg_bounded("t", m, weight, 3, 100);
        cJSON_Delete(m);
        return r;
    };
    for (int n = 1; n <= 3; n++)
        EXPECT_EQ(0, post(n, 10));
    EXPECT_EQ(1, post(4, 10)); // count bound: 1 goes
    EXPECT_EQ(1, post(5, 80)); // 2 goes; 3 and 4 weigh 20, with 80 just within the bound
    run_ticks(p, 1);           // 3 is handled: 90 waiting
    EXPECT_EQ(1, post(6, 20)); // weight bound: 4 goes
    EXPECT_EQ(2, stTask_msg_count("t"));
    EXPECT_EQ(2, post(7, 500)); // heavier than the bound: alone on the queue
    EXPECT_EQ(1, stTask_msg_count("t"));
    run_ticks(p, 3);
    EXPECT_EQ((std::vector<std::string>{"3", "7", "null", "null"}), p.seen);
    EXPECT_EQ(-1, stTask_post_msg_bounded("nope", nullptr, 1, 3, 100));
}
TEST_F(SchedulerTest, UnknownNamesChangeNothing)
{
    Probe p;
    ASSERT_EQ(0, stTask_reg("t", 10, probe_handler, &p));
    cJSON *m = cJSON_CreateObject();
    EXPECT_EQ(-1, stTask_post_msg("nobody", m, 1));
    cJSON_Delete(m);
    EXPECT_EQ(0, stTask_msg_count("t"));
    EXPECT_EQ(-1, stTask_set_period("nobody", 20));
    EXPECT_EQ(-1, stTask_reset_countdown("nobody"));
}

TEST_F(SchedulerTest, PeriodZeroIsRefused)
{
    Probe p;
    EXPECT_EQ(-1, stTask_reg("zero", 0, probe_handler, &p));
    EXPECT_EQ(-1, stTask_msg_count("zero"));
    ASSERT_EQ(0, stTask_reg("t", 10, probe_handler, &p));
    EXPECT_EQ(-1, stTask_set_period("t", 0));
    uint32_t period = 0;
    stTask_get_state("t", &period, nullptr);
    EXPECT_EQ(10u, period);
}

TEST_F(SchedulerTest, ResetCountdownAndSetPeriod)
{
    Probe p;
    ASSERT_EQ(0, stTask_reg("t", 100, probe_handler, &p));
    run_ticks(p, 9);
    ASSERT_EQ(0, stTask_reset_countdown("t")); // due again 100 ms from now
    run_ticks(p, 9);
    EXPECT_TRUE(p.runs.empty());
    run_ticks(p, 1);
    EXPECT_EQ((std::vector<int>{19}), p.runs);
    ASSERT_EQ(0, stTask_set_period("t", 20));
    run_ticks(p, 2);
    EXPECT_EQ((std::vector<int>{19, 21}), p.runs);
}

// A handler may register a task and post from inside the tick (the lock is recursive); the new task
// is advanced later in the same pass.
uint32_t registering_handler(void *user, cJSON *msg)
{
    cJSON_Delete(msg);
    Probe *p = static_cast<Probe *>(user);
    if (stTask_msg_count("late") < 0) {
        stTask_reg("late", 10, probe_handler, p);
        cJSON *m = cJSON_CreateObject();
        cJSON_AddNumberToObject(m, "n", 5);
        stTask_post_msg("late", m, 0);
        cJSON_Delete(m);
    }
    return 0;
}

TEST_F(SchedulerTest, HandlerMayRegisterAndPostDuringTheTick)
{
    Probe p;
    ASSERT_EQ(0, stTask_reg("first", 10, registering_handler, &p));
    run_ticks(p, 1);
    EXPECT_EQ((std::vector<std::string>{"5"}), p.seen);
}

TEST(SchedulerDeathTest, DuplicateNameAborts)
{
    EXPECT_DEATH(
        {
            stTask_init();
            stTask_reg("a", 10, probe_handler, nullptr);
            stTask_reg("a", 20, probe_handler, nullptr);
        },
        "Assertion `0' failed");
}

TEST(SchedulerNames, ComparedOnTheFirst127Characters)
{
    stTask_init();
    std::string a(127, 'x');
    Probe p;
    ASSERT_EQ(0, stTask_reg((a + "1").c_str(), 10, probe_handler, &p));
    EXPECT_EQ(0, stTask_msg_count((a + "2").c_str()));
    EXPECT_EQ(0, stTask_msg_count(a.c_str()));
    stTask_deinit();
}

TEST(NubraList, AppendRemoveAndWalk)
{
    nubra_list *l = nubra_list_new();
    ASSERT_NE(nullptr, l);
    int v[4] = {0, 1, 2, 3};
    nubra_list_node *n[4];
    for (int i = 0; i < 4; i++)
        n[i] = nubra_list_append(l, &v[i]);
    EXPECT_EQ(4u, l->count);
    EXPECT_EQ(1, nubra_list_remove(l, n[1])); // inner
    EXPECT_EQ(1, nubra_list_remove(l, n[3])); // tail
    nubra_list_pop_front(l);                 // head
    EXPECT_EQ(1u, l->count);
    nubra_list_node *only = nubra_list_next(l, nullptr);
    ASSERT_NE(nullptr, only);
    EXPECT_EQ(&v[2], only->data);
    EXPECT_EQ(nullptr, nubra_list_next(l, only));
    EXPECT_EQ(l->head, l->tail);
    EXPECT_EQ(0, nubra_list_remove(l, nullptr));
    EXPECT_EQ(1, nubra_list_clear(l));
    nubra_list_node stray = {};
    EXPECT_EQ(0, nubra_list_remove(l, &stray)); // empty list
    EXPECT_EQ(nullptr, l->head);
    nubra_list_free(l);
}

TEST(NubraStr, HexEncode)
{
    const unsigned char b[] = {0x01, 0xAB};
    char out[8];
    ASSERT_EQ(0, nubra_hex_encode(out, b, 2, 1, 0));
    EXPECT_STREQ("01AB", out);
    ASSERT_EQ(0, nubra_hex_encode(out, b, 2, 1, 1));
    EXPECT_STREQ("AB01", out);
    ASSERT_EQ(0, nubra_hex_encode(out, b, 2, 0, 0));
    EXPECT_STREQ("01ab", out);
    EXPECT_EQ(-1, nubra_hex_encode(out, b, 0, 1, 0));
    EXPECT_EQ(-1, nubra_hex_encode(nullptr, b, 2, 1, 0));
}

TEST(NubraStr, SqueezeRemoveAndSplit)
{
    char s[] = "a   b  c";
    EXPECT_STREQ("a b c", nubra_str_squeeze_blanks(s));
    char r[] = "a:b::c";
    EXPECT_STREQ("abc", nubra_str_remove_char(r, ':'));

    char text[] = "one,two;threeeee,four";
    char words[3][6];
    memset(words, 'z', sizeof(words));
    EXPECT_EQ(3, nubra_str_split(text, &words[0][0], 3, 6, ",;"));
    EXPECT_STREQ("one", words[0]);
    EXPECT_STREQ("two", words[1]);
    EXPECT_STREQ("three", words[2]); // cut to word size - 1
    EXPECT_EQ(-1, nubra_str_split(text, &words[0][0], 0, 6, ","));
    EXPECT_EQ(-1, nubra_str_split(nullptr, &words[0][0], 3, 6, ","));
}

} // namespace
