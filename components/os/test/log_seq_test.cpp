// Log sequences: line format, throttling, the entry limit, spooling while offline with the stat
// file, the upload job's steps once online (oldest first), "netcfg_log", bad spool files,
// recording from several threads, and the cloud table's empty slots. The test plays the cloud
// layer: its table publishes into a list and answers the network status the test sets.
#include "log_seq.h"
#include "log_seq_priv.h"

#include "pal_system.h"
#include "pal_workq_service.h"
#include "pkl_root.h"
#include "sched_test_util.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kDir = "/customer/kora/";
const char *const kDevId = "6c0a1b2c3d4e5f6g7h";

struct Pub {
    std::string topic, data;
    uint8_t qos;
    uint32_t timeout;
};

std::mutex g_mu;
std::vector<Pub> g_pubs;
int g_pub_result = 0;

// The network status of the table: 0 no link, 1 link up, 2 cloud connected.
const int kNwNone = 0;
const int kNwLan = 1;
const int kNwCloud = 2;
std::atomic<int> g_nw{kNwNone};

int sender(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t timeout)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_pubs.push_back({topic, std::string((const char *)data, len), qos, timeout});
    return g_pub_result;
}

int nw_status()
{
    return g_nw.load();
}

const char *dev_id()
{
    return kDevId;
}

const log_seq_cloud_cbs kCloud = {sender, nw_status, dev_id};

void set_nw_status(int s)
{
    g_nw = s;
}

std::vector<Pub> pubs()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_pubs;
}

using sched_test::drain_system_queue;

void step_job(void *)
{
    log_seq_upload_step();
}

// One run of the 5 s upload job, on the queue's thread as in the product.
void upload_step()
{
    ASSERT_EQ(pal_workq_schedule(WORKQ_SYSTEM, step_job, nullptr), 0);
    drain_system_queue();
}

class LogSeq : public ::testing::Test {
protected:
    void SetUp() override
    {
        sched_test::LogCapture::get().clear();
        ASSERT_EQ(fx::sh("mkdir -p " + root_.at(kDir)), 0);
        set_nw_status(kNwNone);
        {
            std::lock_guard<std::mutex> l(g_mu);
            g_pubs.clear();
            g_pub_result = 0;
        }
        log_seq_reg_cloud_cbs(&kCloud);
        log_seq_hold_job(1);
        ASSERT_EQ(log_seq_init(kDir), 0);
        EXPECT_EQ(log_seq_job_delay(), 5000);
    }
    void TearDown() override
    {
        log_seq_deinit();
        log_seq_hold_job(0);
        log_seq_reg_cloud_cbs(nullptr);
        set_nw_status(kNwNone);
    }
    std::string file(const std::string &name) const
    {
        std::string s;
        return fx::read_file(root_.at(std::string(kDir) + name), &s) ? s : std::string("<none>");
    }
    bool exists(const std::string &name) const { return file(name) != "<none>"; }
    void state(uint32_t m, uint32_t f, uint32_t l)
    {
        uint32_t mm, ff, ll;
        log_seq_spool_state(&mm, &ff, &ll);
        EXPECT_EQ(mm, m);
        EXPECT_EQ(ff, f);
        EXPECT_EQ(ll, l);
    }
    std::string stat_text() const
    {
        std::string s = file("log_seq_stat");
        EXPECT_EQ(s.size(), 64u);
        return s.substr(0, s.find('\0'));
    }

    fx::TempRoot root_;
};

// '#' in the pattern stands for one digit; everything else must be equal.
bool like(const std::string &s, const std::string &pattern)
{
    if (s.size() != pattern.size())
        return false;
    for (size_t i = 0; i < s.size(); i++) {
        if (pattern[i] == '#' ? !isdigit((unsigned char)s[i]) : s[i] != pattern[i])
            return false;
    }
    return true;
}

const std::string kTime = "##-## ##:##:##";

TEST_F(LogSeq, OfflineLineIsSpooledThenPublishedOnceConnected)
{
    ASSERT_EQ(log_seq_record("http", 1, LS_TYPE_INT, 5), 0);
    ASSERT_EQ(log_seq_record("http", 2, LS_TYPE_HEX, 255), 0);
    ASSERT_EQ(log_seq_record("http", 3, LS_TYPE_TIME, 1700000000), 0); // 2023-11-14 22:13:20 UTC
    ASSERT_EQ(log_seq_record("http", 4, LS_TYPE_STR, (intptr_t) "a b"), 0);
    ASSERT_EQ(log_seq_record("http", 5, LS_TYPE_NONE, 99), 0);
    ASSERT_EQ(log_seq_record("http", 6, 9, 99), 0); // unknown types print the id alone
    ASSERT_EQ(log_seq_record_report("http", 7, LS_TYPE_INT, -1), 0);
    drain_system_queue();

    std::string spooled = file("logseq0");
    EXPECT_TRUE(like(spooled, "http | 3.11.2 | " + kTime + " | erc:0 | [1:5 | 2:0xff | 3:11-14 22:13:20 | 4:a b | 5 | 6 | 7:-1]/"))
        << spooled;
    EXPECT_EQ(stat_text(), "{\"max\":1,\"last\":0,\"first\":0}");
    state(1, 0, 0);
    EXPECT_EQ(log_seq_job_delay(), 5000);
    EXPECT_TRUE(pubs().empty());

    // Still only on the LAN: the job waits.
    set_nw_status(kNwLan);
    upload_step();
    EXPECT_TRUE(pubs().empty());
    EXPECT_EQ(log_seq_job_delay(), 5000);

    set_nw_status(kNwCloud);
    upload_step();
    auto p = pubs();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].topic, std::string("log/log_seq/") + kDevId);
    EXPECT_EQ(p[0].data, spooled.substr(0, spooled.size() - 1));
    EXPECT_EQ(p[0].qos, 1);
    EXPECT_EQ(p[0].timeout, 6u);
    EXPECT_FALSE(exists("logseq0"));
    state(0, 0, 0);
    EXPECT_EQ(stat_text(), "{\"max\":0,\"last\":0,\"first\":0}");
    EXPECT_EQ(log_seq_job_delay(), 5000);

    // Nothing left: the counters stay at 0 and the job is not armed again.
    upload_step();
    EXPECT_EQ(pubs().size(), 1u);
    EXPECT_EQ(log_seq_job_delay(), -1);
}

TEST_F(LogSeq, OnlineReportIsPublishedDirectly)
{
    set_nw_status(kNwCloud);
    ASSERT_EQ(log_seq_record_report_str("upgrade", 1, LS_TYPE_STR, "fail \"x\""), 0);
    drain_system_queue();
    auto p = pubs();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_TRUE(like(p[0].data, "upgrade | 3.11.2 | " + kTime + " | erc:0 | [1:fail \"x\"]")) << p[0].data;
    EXPECT_FALSE(exists("logseq0"));
    EXPECT_EQ(log_seq_job_delay(), -1);
}

struct ThrottleCase {
    const char *name;
    std::vector<int> finals;
    std::vector<int> sent_erc; // erc of each line sent
};

TEST_F(LogSeq, RepeatedOutcomesAreThrottled)
{
    const ThrottleCase cases[] = {
        {"http", {7, 7, 7, 7, 7, 7, 7}, {0, 5}},
        {"mqtt", std::vector<int>(11, 3), {0, 10}},
        {"z3_lqi", {1, 1, 1}, {0, 1, 2}},
        {"notify", {1, 1, 2, 2, 1}, {0, 0, 0}},
    };
    set_nw_status(kNwCloud);
    for (const auto &c : cases) {
        {
            std::lock_guard<std::mutex> l(g_mu);
            g_pubs.clear();
        }
        for (size_t i = 0; i < c.finals.size(); i++) {
            ASSERT_EQ(log_seq_record(c.name, 1, LS_TYPE_INT, (intptr_t)i), 0);
            ASSERT_EQ(log_seq_record_report(c.name, 2, LS_TYPE_INT, c.finals[i]), 0);
        }
        drain_system_queue();
        auto p = pubs();
        ASSERT_EQ(p.size(), c.sent_erc.size()) << c.name;
        for (size_t i = 0; i < p.size(); i++) {
            EXPECT_NE(p[i].data.find(" | erc:" + std::to_string(c.sent_erc[i]) + " | "), std::string::npos)
                << c.name << ": " << p[i].data;
        }
    }
}

TEST_F(LogSeq, EntryLimitAndLongTexts)
{
    set_nw_status(kNwCloud);
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(log_seq_record("sub_dev", (uint8_t)i, LS_TYPE_INT, i), 0);
    ASSERT_EQ(log_seq_record_report("sub_dev", 99, LS_TYPE_INT, 1), 0);
    log_seq_set_limit(3); // below 10: 10
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(log_seq_record("subdev", (uint8_t)i, LS_TYPE_INT, i), 0);
    ASSERT_EQ(log_seq_record_report("subdev", 99, LS_TYPE_INT, 1), 0);
    log_seq_set_limit(22);
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(log_seq_record("z3_lqi", (uint8_t)i, LS_TYPE_INT, i), 0);
    ASSERT_EQ(log_seq_record_report("z3_lqi", 99, LS_TYPE_INT, 1), 0);
    log_seq_set_limit(10);

    // A text value is cut to one entry of 127 characters.
    std::string big(300, 'x');
    ASSERT_EQ(log_seq_record_report_str("zigbee", 1, LS_TYPE_STR, big.c_str()), 0);
    // Eleven such entries outgrow the 782-byte line: nothing is sent, the sequence is cleared.
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(log_seq_record("linkage_info", 1, LS_TYPE_STR, (intptr_t)big.c_str()), 0);
    ASSERT_EQ(log_seq_record_report_str("linkage_info", 2, LS_TYPE_STR, big.c_str()), 0);
    ASSERT_EQ(log_seq_record_report("linkage_info", 3, LS_TYPE_INT, 0), 0);
    drain_system_queue();

    auto p = pubs();
    ASSERT_EQ(p.size(), 5u);
    auto entries = [](const std::string &line) {
        std::string in = line.substr(line.find('[') + 1);
        in.pop_back();
        int n = 1;
        for (size_t at = in.find(" | "); at != std::string::npos; at = in.find(" | ", at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(entries(p[0].data), 11);
    EXPECT_EQ(entries(p[1].data), 11);
    EXPECT_EQ(entries(p[2].data), 23);
    std::string zb = p[3].data.substr(p[3].data.find('[') + 1);
    EXPECT_EQ(zb, "1:" + std::string(125, 'x') + "]");
    EXPECT_NE(p[4].data.find("[3:0]"), std::string::npos) << p[4].data;
    EXPECT_TRUE(sched_test::LogCapture::get().contains("make log err"));
}

TEST_F(LogSeq, BadArgumentsAndDisabledService)
{
    EXPECT_EQ(log_seq_record(nullptr, 1, LS_TYPE_INT, 1), -2);
    EXPECT_EQ(log_seq_record("http", 1, LS_TYPE_STR, 0), -2);
    EXPECT_EQ(log_seq_record_report_str("http", 1, LS_TYPE_STR, nullptr), -2);
    EXPECT_EQ(log_seq_record("abcdefghijklmno", 1, LS_TYPE_INT, 1), 0); // 15 characters
    EXPECT_EQ(log_seq_record("abcdefghijklmnop", 1, LS_TYPE_INT, 1), LOG_SEQ_ERR_NAME_LEN);
    EXPECT_EQ(log_seq_post_text(nullptr), -2);
    char *text = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(log_seq_get_netcfg_log(nullptr, &len), -2);
    EXPECT_EQ(log_seq_get_netcfg_log(&text, nullptr), -2);
    EXPECT_EQ(log_seq_get_netcfg_log(&text, &len), LOG_SEQ_ERR_OPEN_READ);

    EXPECT_EQ(log_seq_set_enable(0), 0);
    EXPECT_EQ(log_seq_record(nullptr, 1, LS_TYPE_INT, 1), 0);
    EXPECT_EQ(log_seq_record_report("http", 1, LS_TYPE_INT, 1), 0);
    EXPECT_EQ(log_seq_post_text("x"), 0);
    EXPECT_EQ(log_seq_get_netcfg_log(nullptr, nullptr), 0);
    drain_system_queue();
    EXPECT_FALSE(exists("logseq0"));
    log_seq_set_enable(1);
}

TEST_F(LogSeq, NetcfgSequenceGoesToItsOwnFile)
{
    set_nw_status(kNwCloud);
    ASSERT_EQ(log_seq_record("netcfg", 1, LS_TYPE_INT, 2), 0);
    ASSERT_EQ(log_seq_record_report("netcfg", 2, LS_TYPE_INT, 0), 0);
    ASSERT_EQ(log_seq_record_report("netcfg", 2, LS_TYPE_INT, 0), 0); // not throttled
    // Written by the recording thread, never published by the report job.
    EXPECT_EQ(file("netcfg_log"), "netcfg | 3.11.2 | [1:2 | 2:0]/netcfg | 3.11.2 | [2:0]/");
    drain_system_queue();
    EXPECT_TRUE(pubs().empty());

    char *text = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(log_seq_get_netcfg_log(&text, &len), 0);
    EXPECT_STREQ(text, "netcfg | 3.11.2 | [1:2 | 2:0]/netcfg | 3.11.2 | [2:0]");
    EXPECT_EQ(len, strlen(text));
    pal_free(text);

    // The upload job publishes the file first, then deletes it.
    set_nw_status(kNwNone);
    ASSERT_EQ(log_seq_post_text("later"), 0);
    drain_system_queue();
    set_nw_status(kNwCloud);
    upload_step();
    auto p = pubs();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].data, "netcfg | 3.11.2 | [1:2 | 2:0]/netcfg | 3.11.2 | [2:0]");
    EXPECT_EQ(p[1].data, "later");
    EXPECT_FALSE(exists("netcfg_log"));

    // A failed publish keeps the file for the next run.
    log_seq_record_report("netcfg", 1, LS_TYPE_INT, 1);
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_pub_result = -1;
    }
    upload_step();
    EXPECT_TRUE(exists("netcfg_log"));
    EXPECT_EQ(log_seq_job_delay(), 5000);
}

TEST_F(LogSeq, SpoolFillsFourFilesAndUploadsOldestFirst)
{
    std::vector<std::string> posted;
    for (int i = 0; i < 30; i++) {
        char head[24];
        snprintf(head, sizeof head, "line%02d:", i);
        std::string t = head + std::string(900, (char)('a' + i % 26));
        posted.push_back(t);
        ASSERT_EQ(log_seq_post_text(t.c_str()), 0);
    }
    drain_system_queue();
    // Four records of 908 bytes fit in 3840: files 0..3 hold lines 0-15, the rest is dropped.
    for (int f = 0; f < 4; f++) {
        std::string s = file("logseq" + std::to_string(f));
        EXPECT_LE(s.size(), 3840u);
        EXPECT_EQ(s.size(), 4u * 908u) << f;
    }
    EXPECT_FALSE(exists("logseq4"));
    state(4, 0, 3);
    EXPECT_EQ(stat_text(), "{\"max\":4,\"last\":3,\"first\":0}");

    set_nw_status(kNwCloud);
    for (int f = 0; f < 4; f++) {
        upload_step();
        EXPECT_FALSE(exists("logseq" + std::to_string(f)));
        EXPECT_EQ(log_seq_job_delay(), 5000);
    }
    state(0, 0, 0);
    auto p = pubs();
    ASSERT_EQ(p.size(), 4u);
    for (int f = 0; f < 4; f++) {
        std::string want = posted[4 * f];
        for (int k = 1; k < 4; k++)
            want += "/" + posted[4 * f + k];
        EXPECT_EQ(p[f].data, want) << f;
    }
}

TEST_F(LogSeq, SpoolFileOrderAfterPartialUpload)
{
    ASSERT_EQ(log_seq_post_text("one"), 0);
    drain_system_queue();
    set_nw_status(kNwCloud);
    upload_step();
    // A line spooled right after the last file went out starts again at file 0 and is found.
    set_nw_status(kNwNone);
    ASSERT_EQ(log_seq_post_text("two"), 0);
    drain_system_queue();
    state(1, 0, 0);
    set_nw_status(kNwCloud);
    upload_step();
    auto p = pubs();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].data, "two");
}

TEST_F(LogSeq, StatFileCarriesTheSpoolAcrossRestarts)
{
    ASSERT_EQ(log_seq_post_text("kept"), 0);
    drain_system_queue();
    log_seq_deinit();
    ASSERT_EQ(log_seq_init(kDir), 0);
    state(1, 0, 0);
    set_nw_status(kNwCloud);
    upload_step();
    auto p = pubs();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].data, "kept");

    // A damaged stat record leaves the counters at 0.
    log_seq_deinit();
    std::string junk = "{\"max\":2,\"first\":0}";
    junk.resize(64, '\0');
    ASSERT_TRUE(fx::write_file(root_.at(std::string(kDir) + "log_seq_stat"), junk));
    ASSERT_EQ(log_seq_init(kDir), 0);
    state(0, 0, 0);
    EXPECT_TRUE(sched_test::LogCapture::get().contains("format err"));
}

TEST_F(LogSeq, BadSpoolFilesAreSkipped)
{
    ASSERT_EQ(log_seq_post_text("a"), 0);
    drain_system_queue();
    ASSERT_TRUE(fx::write_file(root_.at(std::string(kDir) + "logseq0"), "no final slash"));
    ASSERT_TRUE(fx::write_file(root_.at(std::string(kDir) + "netcfg_log"), std::string(4000, 'n') + "/"));
    set_nw_status(kNwCloud);
    upload_step();
    EXPECT_TRUE(pubs().empty());
    EXPECT_FALSE(exists("logseq0"));
    EXPECT_FALSE(exists("netcfg_log"));
    state(0, 0, 0);
}

TEST_F(LogSeq, FailedPublishSpoolsAndRetries)
{
    set_nw_status(kNwCloud);
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_pub_result = -5890;
    }
    ASSERT_EQ(log_seq_post_text("retry me"), 0);
    drain_system_queue();
    EXPECT_EQ(file("logseq0"), "retry me/");
    EXPECT_EQ(log_seq_job_delay(), 5000);
    upload_step();
    EXPECT_EQ(file("logseq0"), "retry me/");
    EXPECT_EQ(log_seq_job_delay(), 5000);
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_pub_result = 0;
    }
    upload_step();
    EXPECT_FALSE(exists("logseq0"));
    EXPECT_EQ(pubs().back().data, "retry me");
}

TEST_F(LogSeq, ManyThreadsRecord)
{
    set_nw_status(kNwCloud);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
        ts.emplace_back([t] {
            std::string own = "t" + std::to_string(t);
            for (int i = 0; i < 200; i++) {
                log_seq_record("shared", 1, LS_TYPE_STR, (intptr_t) "s");
                log_seq_record(own.c_str(), 1, LS_TYPE_INT, i);
                log_seq_record_report(own.c_str(), 2, LS_TYPE_INT, i);
                if (i % 10 == 0)
                    log_seq_record_report_str("shared", 2, LS_TYPE_STR, own.c_str());
                // The system queue holds 1000 jobs and drops a report beyond them: each thread
                // lets it catch up now and then, so a slow worker under load loses no line.
                if (i % 50 == 49)
                    drain_system_queue();
            }
        });
    }
    for (auto &t : ts)
        t.join();
    drain_system_queue();
    // Each own sequence reports 200 different outcomes; each line holds exactly its two entries.
    int own_lines = 0;
    for (const auto &p : pubs()) {
        if (p.data[0] == 't') {
            own_lines++;
            std::string in = p.data.substr(p.data.find('[') + 1);
            size_t bar = in.find(" | 2:");
            ASSERT_NE(bar, std::string::npos) << p.data;
            EXPECT_EQ("1:" + in.substr(bar + 5, in.size() - bar - 6) + "]", in.substr(0, bar) + "]") << p.data;
        }
    }
    EXPECT_EQ(own_lines, 8 * 200);
}

TEST_F(LogSeq, EmptyCloudSlotsKeepTheServiceOffline)
{
    set_nw_status(kNwCloud);
    // No table: the line is spooled and the job waits as while offline.
    log_seq_reg_cloud_cbs(nullptr);
    ASSERT_EQ(log_seq_post_text("held"), 0);
    drain_system_queue();
    EXPECT_EQ(file("logseq0"), "held/");
    EXPECT_EQ(log_seq_job_delay(), 5000);
    upload_step();
    EXPECT_EQ(log_seq_job_delay(), 5000);

    // Any one slot empty is the same.
    const log_seq_cloud_cbs partial[] = {
        {nullptr, nw_status, dev_id},
        {sender, nullptr, dev_id},
        {sender, nw_status, nullptr},
    };
    for (const auto &cbs : partial) {
        log_seq_reg_cloud_cbs(&cbs);
        upload_step();
        EXPECT_EQ(log_seq_job_delay(), 5000);
        EXPECT_EQ(file("logseq0"), "held/");
    }
    EXPECT_TRUE(pubs().empty());

    // Once the table is whole, the spooled line goes out.
    log_seq_reg_cloud_cbs(&kCloud);
    upload_step();
    auto p = pubs();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].data, "held");
    EXPECT_EQ(p[0].topic, std::string("log/log_seq/") + kDevId);
    EXPECT_FALSE(exists("logseq0"));
}

} // namespace
