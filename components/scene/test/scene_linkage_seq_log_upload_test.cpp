// The rule execution log through the real log sequence service on the driven clock: one batch
// 10 s after the last append, the ring of 64, the entries of a record and of an error, the counters.
#include "scene_linkage_seq_log_upload.h"

#include "log_seq.h"
#include "scene_pool_test_util.h"
#include "sched_test_util.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// Guards g_lines, which capture fills from the log service's callback and taken empties from the
// test.
std::mutex g_mu;
std::vector<std::string> g_lines;

int capture(const uint8_t *data, uint32_t len, const char *topic, uint8_t, uint32_t)
{
    std::lock_guard<std::mutex> g(g_mu);
    // The tail of the topic is the id returned by dev_id, so the two strings must change together.
    // Lines for other topics are dropped but still answered with 0. The text is built from data
    // and len, without relying on a terminator.
    if (std::string(topic) == "log/log_seq/gwlog0000000001")
        g_lines.push_back(std::string((const char *)data, len));
    return 0;
}
int online() { return 2; }
const char *dev_id() { return "gwlog0000000001"; }
const log_seq_cloud_cbs kCloud = {capture, online, dev_id};

fx::TempRoot *g_root;

// One-time setup for the whole binary. The cloud callbacks are registered before log_seq_init, and
// the directory it is given is created first under the temporary root.
class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        mqt::init_services();
        g_root = new fx::TempRoot();
        ASSERT_EQ(0, fx::sh("mkdir -p " + g_root->at("/customer/kora/")));
        log_seq_reg_cloud_cbs(&kCloud);
        ASSERT_EQ(0, log_seq_init("/customer/kora/"));
        ASSERT_EQ(0, gw_thread_pool_init());
    }
};
// The initialiser runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

// The entries of the "linkage_info" lines published since the last call, one text per line.
std::vector<std::string> taken()
{
    // Lets queued work publish its lines before they are collected. It runs before the lock is
    // taken, since capture needs the same mutex.
    sched_test::drain_system_queue();
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<std::string> out;
    for (auto &l : g_lines) {
        EXPECT_EQ(0u, l.find("linkage_info | ")) << l;
        size_t at = l.find("| [");
        // Cuts out the text between "| [" and the closing bracket. For "x | [1:3]" at is 2 and the
        // size 9, so it takes 3 characters from position 5, "1:3". A line without the bracket is
        // returned whole.
        out.push_back(at == std::string::npos ? l : l.substr(at + 3, l.size() - at - 4));
    }
    g_lines.clear();
    return out;
}

// The defaults describe condition 3 matched, no status condition (-1), type 0, and a time that
// prints as 03-01 07:30:00.
scene_linkage_seq_log_rec rec(const std::string &id, int16_t cond = 3, int32_t sta = -1, uint8_t type = 0,
                              uint32_t t = 1709278200)
{
    scene_linkage_seq_log_rec r = {};
    snprintf(r.rule_id, sizeof(r.rule_id), "%s", id.c_str());
    r.linkage_type = type;
    r.cond_idx = cond;
    r.sta_cond_idx = sta;
    r.time = t;
    return r;
}

// The record counter of a record's line.
int counter(const std::string &entries)
{
    // Searches from the end because the counter is the last entry and "9:" can also occur earlier,
    // as in a time like 07:29:00.
    size_t at = entries.rfind("9:");
    return at == std::string::npos ? -1 : atoi(entries.c_str() + at + 2);
}

class SeqLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, scene_linkage_seq_log_init());
        // Throws away lines left over from an earlier test.
        taken();
    }
    void TearDown() override { scene_linkage_seq_log_deinit(); }
};

TEST_F(SeqLog, BatchGoesOutTenSecondsAfterTheLastAppend)
{
    scene_linkage_seq_log_rec a = rec("ruleA"), b = rec("ruleB", 0, 2, 1, 1709278201);
    scene_linkage_seq_log_append(&a);
    spt::advance_settle(9000);
    EXPECT_TRUE(taken().empty());
    // Appended at 9 s, this moves the deadline from 10 s to 19 s. The next step ends at 18 s,
    // where the first deadline would already have published.
    scene_linkage_seq_log_append(&b); // postpones the batch
    spt::advance_settle(9000);
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(2, scene_linkage_seq_log_num());
    spt::advance_settle(1000);
    std::vector<std::string> l = taken();
    ASSERT_EQ(2u, l.size());
    // The counter runs on between tests, so its start is read from the first line and just the
    // step of one is checked.
    int n = counter(l[0]);
    EXPECT_EQ("2:03-01 07:30:00 | 1:3 | 4:0x0 | 0:ruleA | 9:" + std::to_string(n), l[0]);
    // The second record has a status condition index of 2, so its line gains the 5: entry; type 1
    // is written as 0x1.
    EXPECT_EQ("2:03-01 07:30:01 | 1:0 | 4:0x1 | 0:ruleB | 5:2 | 9:" + std::to_string(n + 1), l[1]);
    EXPECT_EQ(0, scene_linkage_seq_log_num());
    // Nothing further is due.
    spt::advance_settle(20000);
    // The wait is not periodic: without a new append, another 20 s publishes nothing.
    EXPECT_TRUE(taken().empty());
}

TEST_F(SeqLog, StatusConditionIndexIsWrittenOnlyWhenSomethingMatched)
{
    struct {
        int16_t cond;
        int32_t sta;
        const char *tail;
    } cases[] = {
        {-1, 0, "1:-1 | 4:0x0 | 0:r | 5:0 | 9:"}, // tap-to-run
        {2, -1, "1:2 | 4:0x0 | 0:r | 9:"},        // no status condition matched
        {0, 7, "1:0 | 4:0x0 | 0:r | 5:7 | 9:"},
    };
    // An index of 0 is a real match and is written as "5:0"; -1 leaves the entry out.
    for (auto &c : cases) {
        scene_linkage_seq_log_rec r = rec("r", c.cond, c.sta);
        scene_linkage_seq_log_append(&r);
    }
    spt::advance_settle(10000);
    std::vector<std::string> l = taken();
    ASSERT_EQ(3u, l.size());
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ("2:03-01 07:30:00 | " + std::string(cases[i].tail) + std::to_string(counter(l[i])), l[i]);
}

TEST_F(SeqLog, FullRingKeepsTheNewestSixtyFourAndStartsAtTheOldestOfThem)
{
    // One record more than the ring holds, so rule64 overwrites rule0.
    for (int i = 0; i < 65; i++) {
        scene_linkage_seq_log_rec r = rec("rule" + std::to_string(i));
        scene_linkage_seq_log_append(&r);
    }
    EXPECT_EQ(64, scene_linkage_seq_log_num());
    spt::advance_settle(10000);
    std::vector<std::string> l = taken();
    ASSERT_EQ(64u, l.size());
    for (int i = 0; i < 64; i++) {
        // Line i must hold rule i + 1, from rule1 to rule64. The closing " |" keeps rule6 from
        // matching rule64.
        EXPECT_NE(std::string::npos, l[i].find("| 0:rule" + std::to_string(i + 1) + " |")) << i << " " << l[i];
        if (i) {
            // Consecutive counters confirm that the lines leave in append order, across the point
            // where the ring wraps.
            EXPECT_EQ(counter(l[i - 1]) + 1, counter(l[i]));
        }
    }
    // The slots are used again from the start.
    for (const char *id : {"next1", "next2"}) {
        scene_linkage_seq_log_rec r = rec(id);
        scene_linkage_seq_log_append(&r);
    }
    spt::advance_settle(10000);
    l = taken();
    // After the full ring was sent, just the two new records come out, with none of the old ones.
    ASSERT_EQ(2u, l.size());
    EXPECT_NE(std::string::npos, l[0].find("0:next1"));
    EXPECT_NE(std::string::npos, l[1].find("0:next2"));
}

TEST_F(SeqLog, ErrorsGoOutAtOnceWithOnlyTheirGivenEntries)
{
    // No clock step follows these calls: draining the queue is enough, because errors do not wait
    // for the batch. A null rule id leaves out the 0: entry.
    int e1 = scene_linkage_seq_log_error(nullptr, SL_LOG_KIND_EXE, -6, "get by name");
    EXPECT_EQ(0, e1);
    scene_linkage_seq_log_error("ruleX", SL_LOG_KIND_SYNC, -10113, "scene linkage storage write");
    // A null text leaves out the 38: entry.
    scene_linkage_seq_log_error(nullptr, SL_LOG_KIND_EXE, -3, nullptr);
    // The 23-character id is cut to its first 20 characters in the line.
    scene_linkage_seq_log_error("abcdefghij0123456789XYZ", SL_LOG_KIND_EXE, 13063, "flow ctrl");
    std::vector<std::string> l = taken();
    ASSERT_EQ(4u, l.size());
    // Errors carry their counter under 39:, and it must rise by one over the four lines.
    int n = atoi(l[0].c_str() + l[0].rfind("39:") + 3);
    EXPECT_EQ("36:-6 | 37:2 | 38:get by name | 39:" + std::to_string(n), l[0]);
    EXPECT_EQ("0:ruleX | 36:-10113 | 37:1 | 38:scene linkage storage write | 39:" + std::to_string(n + 1), l[1]);
    EXPECT_EQ("36:-3 | 37:2 | 39:" + std::to_string(n + 2), l[2]);
    EXPECT_EQ("0:abcdefghij0123456789 | 36:13063 | 37:2 | 38:flow ctrl | 39:" + std::to_string(n + 3), l[3]);

    EXPECT_EQ(0, scene_linkage_seq_log_code("ruleY", 42));
    l = taken();
    ASSERT_EQ(1u, l.size());
    // This call writes the code and the rule id without a counter; the trailing blank is part of
    // the line.
    EXPECT_EQ("36:42 | 0:ruleY ", l[0]);
    EXPECT_EQ(-2, scene_linkage_seq_log_code(nullptr, 1));
}

TEST_F(SeqLog, PrintLinesAndMissingArguments)
{
    // The counts below are exact, so earlier log lines have to go first.
    mqt::Log::clear();
    scene_linkage_seq_log_rec r = rec("ruleP");
    scene_linkage_seq_log_detect_print("dev1", "{\"1\":true}", 0, 13062);
    scene_linkage_seq_log_err_print("ruleP", 13063);
    scene_linkage_seq_log_exe_print(&r);
    EXPECT_EQ(1, mqt::Log::count(
                     "LINKAGE | EXE_INFO | P:37 | cond detect | ERR:13062 | [ devId:dev1, dp_cmd:{\"1\":true}, type:0 ]"));
    EXPECT_EQ(1, mqt::Log::count("LINKAGE | EXE_INFO | P:36 | linkage exe error code | ERR:13063 | [ ruleId:ruleP ]"));
    EXPECT_EQ(1, mqt::Log::count("LINKAGE | EXE_INFO | P:8 | linkage exe info | ERR:0 | [ ruleId:ruleP ]"));
    scene_linkage_seq_log_detect_print(nullptr, "{}", 0, 0);
    scene_linkage_seq_log_detect_print("dev1", nullptr, 0, 0);
    scene_linkage_seq_log_err_print(nullptr, 0);
    scene_linkage_seq_log_exe_print(nullptr);
    scene_linkage_seq_log_append(nullptr);
    // Each of the two missing arguments trips the same combined check, hence 2.
    EXPECT_EQ(2, mqt::Log::count("dev_id != NULL && dp_cmd != NULL"));
    EXPECT_EQ(1, mqt::Log::count("rule_id != NULL"));
    // The print and the append both check their record, hence 2.
    EXPECT_EQ(2, mqt::Log::count("one_log != NULL"));
    EXPECT_EQ(0, scene_linkage_seq_log_num());
}

// A plain TEST, since the fixture would start the ring. Errors do not pass through the ring, so
// they go out while it is stopped.
TEST(SeqLogStopped, AppendsAreDroppedBeforeTheStartWhileErrorsNeedNone)
{
    mqt::Log::clear();
    taken();
    scene_linkage_seq_log_rec r = rec("early");
    scene_linkage_seq_log_append(&r);
    EXPECT_EQ(1, mqt::Log::count("mag.init == TRUE"));
    EXPECT_EQ(0, scene_linkage_seq_log_num());
    scene_linkage_seq_log_error("early", SL_LOG_KIND_EXE, -4, "linkage was stopped");
    std::vector<std::string> l = taken();
    ASSERT_EQ(1u, l.size());
    EXPECT_EQ(0u, l[0].find("0:early | 36:-4 | 37:2 | 38:linkage was stopped | 39:"));
    ASSERT_EQ(0, scene_linkage_seq_log_init());
    // A second start is accepted and returns 0.
    EXPECT_EQ(0, scene_linkage_seq_log_init());
    scene_linkage_seq_log_append(&r);
    EXPECT_EQ(1, scene_linkage_seq_log_num());
    // Stopped with one record still waiting: the batch is dropped, and nothing goes out when its
    // 10 s have passed.
    scene_linkage_seq_log_deinit();
    spt::advance_settle(10000);
    EXPECT_TRUE(taken().empty());
}

} // namespace
