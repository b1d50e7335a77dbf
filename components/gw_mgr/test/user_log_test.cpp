// Log archive: the staging copies, the tar.gz that tar lists and unpacks, removal of the copies,
// the two-minute deletion (its step run directly), file names that look like shell syntax, long
// member names, and the start records.
#include "user_log.h"
#include "user_log_priv.h"

#include "kora_app_config.h"
#include "pkl_root.h"
#include "sched_test_util.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const char *const kStorage = "/customer/kora/";
const char *const kStage = "/customer/log/";
const char *const kCache = "/tmp/kora_cache/";

class UserLog : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sched_test::LogCapture::get();
        cJSON *doc = cJSON_CreateObject();
        cJSON_AddStringToObject(doc, "storage_path", kStorage);
        cJSON_AddStringToObject(doc, "log_path", kStage);
        cJSON_AddStringToObject(doc, "cache_path", kCache);
        ASSERT_EQ(kora_set_config(doc), 0);
        cJSON_Delete(doc);
    }
    void SetUp() override
    {
        for (const char *d : {kStorage, kStage, kCache})
            ASSERT_EQ(fx::sh("mkdir -p '" + root_.at(d) + "'"), 0);
    }
    void put(const std::string &logical, const std::string &text)
    {
        std::string p = root_.at(logical);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        ASSERT_TRUE(fx::write_file(p, text));
    }
    bool exists(const std::string &logical) const { return access(root_.at(logical).c_str(), F_OK) == 0; }
    std::string read(const std::string &logical) const
    {
        std::string s;
        return fx::read_file(root_.at(logical), &s) ? s : "<none>";
    }
    // Member names listed by tar -tzvf (the last field of each line).
    std::vector<std::string> listing(const std::string &logical)
    {
        std::string out;
        EXPECT_EQ(fx::sh("tar -tzvf '" + root_.at(logical) + "'", &out), 0);
        std::vector<std::string> names;
        size_t at = 0;
        while (at < out.size()) {
            size_t nl = out.find('\n', at);
            std::string line = out.substr(at, nl - at);
            at = nl == std::string::npos ? out.size() : nl + 1;
            // "mode owner/group size date time name": the name is everything after the time field.
            size_t pos = 0;
            for (int f = 0; f < 5 && pos != std::string::npos; f++) {
                pos = line.find_first_not_of(' ', pos);
                pos = line.find(' ', pos);
            }
            if (pos != std::string::npos)
                names.push_back(line.substr(line.find_first_not_of(' ', pos)));
        }
        return names;
    }

    fx::TempRoot root_;
};

TEST_F(UserLog, PackArchivesTheConfiguredFoldersAndRemovesTheCopies)
{
    put("/customer/kora/pro_mon_save_file", "mon");
    put("/customer/kora/start_record_file", "12.5 40.0\n");
    put("/customer/kora/crash/core.txt", "crash 1");
    put("/customer/kora/crash/sub/deep.txt", "deep");
    put("/customer/kora/thread_dump/td.txt", "threads");
    put("/tmp/kora_cache/kora.log", std::string(70000, 'L'));
    put("/customer/log/quarn.log", "panel log");

    char out[64] = "untouched";
    ASSERT_EQ(user_log_pack(out, sizeof out), 0);
    EXPECT_STREQ(out, "/tmp/kora_cache/kora_log.tar.gz");

    std::vector<std::string> want = {
        "customer/log/",
        "customer/log/crash/",
        "customer/log/crash/core.txt",
        "customer/log/crash/sub/",
        "customer/log/crash/sub/deep.txt",
        "customer/log/kora.log",
        "customer/log/pro_mon_save_file",
        "customer/log/quarn.log",
        "customer/log/start_record_file",
        "customer/log/thread_dump/",
        "customer/log/thread_dump/td.txt",
    };
    EXPECT_EQ(listing("/tmp/kora_cache/kora_log.tar.gz"), want);

    fx::TempDir x;
    ASSERT_EQ(fx::sh("tar -xzf '" + root_.at("/tmp/kora_cache/kora_log.tar.gz") + "' -C '" + x.path() + "'"), 0);
    std::string s;
    ASSERT_TRUE(fx::read_file(x / "customer/log/kora.log", &s));
    EXPECT_EQ(s, std::string(70000, 'L'));
    ASSERT_TRUE(fx::read_file(x / "customer/log/crash/sub/deep.txt", &s));
    EXPECT_EQ(s, "deep");

    // The copies are gone; the staging folder's own files and every original stay.
    for (const char *gone : {"kora.log", "pro_mon_save_file", "start_record_file", "crash", "thread_dump"})
        EXPECT_FALSE(exists(std::string(kStage) + gone)) << gone;
    EXPECT_EQ(read("/customer/log/quarn.log"), "panel log");
    EXPECT_EQ(read("/customer/kora/crash/sub/deep.txt"), "deep");
    EXPECT_EQ(read("/tmp/kora_cache/kora.log").size(), 70000u);
    EXPECT_FALSE(exists("/tmp/kora_cache/kora_log.tar.gz.part"));

    // Deleted two minutes later: the timer is armed, and its step removes the archive.
    TIMER_ID t = user_log_clear_timer();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(pal_sw_timer_is_running(t), 1);
    uint32_t remain = 0;
    pal_sw_timer_get_remain(t, &remain);
    EXPECT_GT(remain, 100000u);
    EXPECT_LE(remain, 120000u);
    user_log_clear_step();
    EXPECT_FALSE(exists("/tmp/kora_cache/kora_log.tar.gz"));
    EXPECT_TRUE(sched_test::LogCapture::get().contains("clear log:/tmp/kora_cache/kora_log.tar.gz."));
    pal_sw_timer_stop(t);
}

TEST_F(UserLog, SecondPackRestartsTheDeletion)
{
    char out[64];
    ASSERT_EQ(user_log_pack(out, sizeof out), 0);
    uint32_t first = 0, second = 0;
    pal_sw_timer_get_remain(user_log_clear_timer(), &first);
    // A pack takes at least the 1 s pause after the system snapshot.
    ASSERT_EQ(user_log_pack(out, sizeof out), 0);
    pal_sw_timer_get_remain(user_log_clear_timer(), &second);
    EXPECT_GT(second, first - 500);
    EXPECT_TRUE(exists("/tmp/kora_cache/kora_log.tar.gz"));
    EXPECT_EQ(listing("/tmp/kora_cache/kora_log.tar.gz"), std::vector<std::string>{"customer/log/"});
    pal_sw_timer_stop(user_log_clear_timer());
}

TEST_F(UserLog, ShortBufferDoesNothing)
{
    put("/tmp/kora_cache/kora.log", "x");
    char out[64] = "untouched";
    size_t need = strlen(kCache) + 16;
    EXPECT_EQ(user_log_pack(out, (uint32_t)need - 1), -2);
    EXPECT_EQ(user_log_pack(nullptr, 64), -2);
    EXPECT_EQ(user_log_pack(out, 0), -2);
    EXPECT_STREQ(out, "untouched");
    EXPECT_FALSE(exists("/tmp/kora_cache/kora_log.tar.gz"));
    EXPECT_FALSE(exists("/customer/log/kora.log"));
}

TEST_F(UserLog, NamesAreNeverReadAsShellSyntax)
{
    put("/customer/kora/crash/$(touch pwned);`touch pwned2`'x\" y.txt", "odd");
    char out[64];
    ASSERT_EQ(user_log_pack(out, sizeof out), 0);
    auto names = listing("/tmp/kora_cache/kora_log.tar.gz");
    EXPECT_NE(std::find(names.begin(), names.end(), "customer/log/crash/$(touch pwned);`touch pwned2`'x\" y.txt"),
              names.end());
    std::string found;
    fx::sh("find '" + root_.path() + "' -name 'pwned*'", &found);
    EXPECT_EQ(found, "");
    EXPECT_NE(access("pwned", F_OK), 0);
    EXPECT_NE(access("pwned2", F_OK), 0);
    EXPECT_EQ(read("/customer/kora/crash/$(touch pwned);`touch pwned2`'x\" y.txt"), "odd");
    pal_sw_timer_stop(user_log_clear_timer());
    user_log_clear_step();
}

TEST_F(UserLog, LongMemberNamesAndTheArchiveInsideItsFolder)
{
    std::string mid(90, 'm');
    std::string deep = std::string(kCache) + "d/" + mid + "/" + std::string(80, 'f');
    put(deep, "long");
    put(std::string(kCache) + "d/" + std::string(120, 'n'), "never fits"); // one name over 100
    put("/tmp/kora_cache/old.txt", "o");
    ASSERT_EQ(user_log_write_tgz(kCache, "/tmp/kora_cache/self.tar.gz"), 0);
    auto names = listing("/tmp/kora_cache/self.tar.gz");
    std::vector<std::string> want = {
        "tmp/kora_cache/",
        "tmp/kora_cache/d/",
        "tmp/kora_cache/d/" + mid + "/",
        "tmp/kora_cache/d/" + mid + "/" + std::string(80, 'f'),
        "tmp/kora_cache/old.txt",
    };
    EXPECT_EQ(names, want);
    EXPECT_EQ(user_log_write_tgz(kCache, "/no/such/folder/x.tar.gz"), -1);
}

TEST_F(UserLog, StartRecordsAreAppended)
{
    ASSERT_EQ(user_log_record_start(), 0);
    ASSERT_EQ(user_log_record_start(), 0);
    std::string s = read("/customer/kora/start_record_file");
    // Each record: the two numbers of /proc/uptime, then the line of "uptime".
    size_t n = 0;
    for (size_t at = s.find("load average"); at != std::string::npos; at = s.find("load average", at + 1))
        n++;
    EXPECT_EQ(n, 2u) << s;
    double up = 0, idle = 0;
    EXPECT_EQ(sscanf(s.c_str(), "%lf %lf", &up, &idle), 2) << s;
    EXPECT_GT(up, 0.0);
}

} // namespace
