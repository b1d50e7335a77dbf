#include "quarn_log_file.h"

#include "log_capture.h"
#include "quarn_log.h"
#include "test_fixtures.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

namespace {

std::string archive(int n)
{
    return "/customer/log/koraLog_" + std::to_string(n) + ".gz";
}

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

TEST(LogSettings, WrittenAsIndentedJsonInOrder)
{
    fx::TempRoot root;
    fx::sh("rm -rf '" + root.at("/customer/log") + "'"); // created on demand
    quarn_log_info info = {1, 3, 0, 200};
    setLogInfo(&info);
    std::string text;
    ASSERT_TRUE(fx::read_file(root.at("/customer/log/logInfo"), &text));
    EXPECT_EQ("{\n\t\"logFlag\":\t1,\n\t\"logLevel\":\t3,\n\t\"upMessagesFlag\":\t0,\n\t\"quarnLogClearFlag\":\t200\n}",
              text);
    quarn_log_info back = {};
    loadLogInfo(&back);
    EXPECT_EQ(0, memcmp(&info, &back, sizeof(info)));
}

TEST(LogSettings, MemberNotANumberKeepsItsByte)
{
    fx::TempRoot root;
    fx::write_file(root.at("/customer/log/logInfo"),
                   "{\"logFlag\":1,\"logLevel\":\"high\",\"upMessagesFlag\":1}");
    quarn_log_info info = {0, 9, 0, 7};
    testing::internal::CaptureStdout();
    loadLogInfo(&info);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(1, info.logFlag);
    EXPECT_EQ(9, info.logLevel);
    EXPECT_EQ(1, info.upMessagesFlag);
    EXPECT_EQ(7, info.quarnLogClearFlag);
    EXPECT_NE(std::string::npos, out.find("Quarn_log_level No Exist!")) << out;
    EXPECT_NE(std::string::npos, out.find("quarnLogClearFlag No Exist!")) << out;
}

TEST(LogSettings, UnreadableOrBrokenFileLeavesTheSettings)
{
    fx::TempRoot root;
    struct Case {
        const char *text;
        const char *printed;
    } cases[] = {{"", "File Read Error!"}, {"{not json", "File_json Error!"}};
    for (const Case &c : cases) {
        fx::write_file(root.at("/customer/log/logInfo"), c.text);
        quarn_log_info info = {0, 0, 0, 0};
        testing::internal::CaptureStdout();
        loadLogInfo(&info);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(0, info.logLevel);
        EXPECT_NE(std::string::npos, out.find(c.printed)) << out;
    }
}

class Rotation : public ::testing::Test {
protected:
    void put_log(long long size)
    {
        std::string path = root_.at("/tmp/kora.log");
        ASSERT_EQ(0, truncate_or_create(path, size));
    }
    static int truncate_or_create(const std::string &path, long long size)
    {
        FILE *f = fopen(path.c_str(), "w");
        if (!f)
            return -1;
        // A recognisable head so the archive can be checked.
        fputs("first line of the old log\n", f);
        fclose(f);
        return truncate(path.c_str(), size);
    }
    fx::TempRoot root_;
};

TEST_F(Rotation, BelowTheLimitNothingHappens)
{
    put_log(QUARN_LOG_ROTATE_SIZE - 1);
    EXPECT_EQ(0, quarn_log_rotate_check());
    EXPECT_FALSE(exists(root_.at(archive(0))));
}

TEST_F(Rotation, AtTheLimitArchivesShiftAndTheOutputMovesFirst)
{
    for (int n : {0, 1, 2, 4, 18, 19})
        fx::write_file(root_.at(archive(n)), "c" + std::to_string(n));
    put_log(QUARN_LOG_ROTATE_SIZE);
    struct stat fd1 = {}, fresh = {};
    {
        KeepStdio keep;
        ASSERT_EQ(1, quarn_log_rotate_check());
        printf("after rotation\n");
        fflush(stdout);
        fstat(STDOUT_FILENO, &fd1);
    }
    ASSERT_EQ(0, stat(root_.at("/tmp/kora.log").c_str(), &fresh));
    EXPECT_EQ(fresh.st_ino, fd1.st_ino) << "standard output is the new /tmp/kora.log";
    std::string fresh_text;
    fx::read_file(root_.at("/tmp/kora.log"), &fresh_text);
    EXPECT_EQ("after rotation\n", fresh_text);
    EXPECT_FALSE(exists(root_.at("/tmp/kora.log_tmp")));

    // The gap at 3 moves up with the others; the oldest (19) is gone.
    std::string text;
    struct Expect {
        int n;
        const char *content; // null: absent
    } expect[] = {{1, "c0"}, {2, "c1"}, {3, "c2"}, {4, nullptr}, {5, "c4"}, {19, "c18"}, {20, nullptr}};
    for (const Expect &e : expect) {
        bool there = fx::read_file(root_.at(archive(e.n)), &text);
        if (e.content) {
            EXPECT_TRUE(there) << e.n;
            EXPECT_EQ(e.content, text) << e.n;
        } else {
            EXPECT_FALSE(there) << e.n;
        }
    }
    std::string unpacked;
    ASSERT_EQ(0, fx::sh("gzip -dc '" + root_.at(archive(0)) + "' | wc -c", &unpacked));
    EXPECT_EQ(std::to_string(QUARN_LOG_ROTATE_SIZE), unpacked.substr(0, unpacked.find_first_of(" \n")));
    ASSERT_EQ(0, fx::sh("gzip -dc '" + root_.at(archive(0)) + "' | head -1", &unpacked));
    EXPECT_EQ("first line of the old log\n", unpacked);
}

// The rotation size setting: a size in range replaces the one in force; anything else keeps it.
TEST(RotationSize, SettingTakesOnlyASizeInRange)
{
    fx::TempRoot root;
    struct Case {
        const char *file; // null: no file
        long long expected;
    } cases[] = {
        {"{\"rotate_size\": 65536}", 65536},
        {nullptr, 65536},
        {"{\"rotate_size\": 100}", 65536},
        {"{\"rotate_size\": 1e300}", 65536},
        {"{\"rotate_size\": \"1M\"}", 65536},
        {"not json", 65536},
        {"{}", 65536},
        {"{\"rotate_size\": 4194304}", QUARN_LOG_ROTATE_SIZE},
    };
    for (const Case &c : cases) {
        unlink(root.at(QUARN_LOG_SETTINGS_FILE).c_str());
        if (c.file)
            fx::write_file(root.at(QUARN_LOG_SETTINGS_FILE), c.file);
        quarn_log_load_rotate_size(QUARN_LOG_SETTINGS_FILE);
        EXPECT_EQ(c.expected, quarn_log_rotate_size()) << (c.file ? c.file : "(no file)");
    }
    // At 65536 bytes a log of that size rotates.
    ASSERT_EQ(0, quarn_log_set_rotate_size(65536));
    fx::write_file(root.at(QUARN_KORA_LOG), std::string(65536, 'x'));
    {
        KeepStdio keep;
        EXPECT_EQ(1, quarn_log_rotate_check());
    }
    EXPECT_EQ(0, quarn_log_set_rotate_size(QUARN_LOG_ROTATE_SIZE));
}

TEST(LogDup, RedirectsBothStreams)
{
    fx::TempRoot root;
    {
        KeepStdio keep;
        EXPECT_EQ(1, quarnLogDup("/customer/log/dup.log"));
        printf("to out\n");
        fflush(stdout);
        fprintf(stderr, "to err\n");
        EXPECT_EQ(-1, quarnLogDup("/customer/no/such/dir/x.log"));
    }
    std::string text;
    ASSERT_TRUE(fx::read_file(root.at("/customer/log/dup.log"), &text));
    EXPECT_NE(std::string::npos, text.find("to out\nto err\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Log redirection successful, file descriptor: ")) << text;
}

TEST(QuarnSystem, ExitStatusToResult)
{
    fx::TempRoot root;
    struct Case {
        const char *cmd;
        int result;
        const char *printed;
    } cases[] = {{"exit 0", 1, "Run Shell Script Successfully."},
                 {"exit 3", 0, "Run Shell Script Fail, Script Exit Code: 3"},
                 {"exec sh -c 'kill -9 $$'", 0, "Exit Status = ["}};
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.result, quarn_system(c.cmd)) << c.cmd;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, out.find(c.printed)) << out;
    }
}

TEST(LogPack, BufferSizeAndModes)
{
    fx::TempRoot root;
    EXPECT_EQ(-1, quarn_log_pack(20, 0));
    EXPECT_EQ(-1, quarn_log_pack(21, 1)) << "engineering mode needs /tmp/kora.log";
    fx::write_file(root.at("/tmp/kora.log"), "gateway log\n");
    EXPECT_EQ(0, quarn_log_pack(21, 1));
    std::string list;
    ASSERT_EQ(0, fx::sh("tar -tzf '" + root.at("/tmp/kora_log.tar.gz") + "'", &list));
    EXPECT_NE(std::string::npos, list.find("tmp/kora.log")) << list;

    // Outside engineering mode: no crash folder, no archive yet, still packed.
    unlink(root.at("/tmp/kora_log.tar.gz").c_str());
    EXPECT_EQ(0, quarn_log_pack(256, 0));
    fx::write_file(root.at(archive(0)), "old");
    fx::write_file(root.at("/customer/log_factoryreset"), "reset log");
    EXPECT_EQ(0, quarn_log_pack(256, 0));
    ASSERT_EQ(0, fx::sh("tar -tzf '" + root.at("/tmp/kora_log.tar.gz") + "'", &list));
    EXPECT_NE(std::string::npos, list.find("koraLog_0.gz")) << list;
    EXPECT_NE(std::string::npos, list.find("log_factoryreset")) << list;
}

} // namespace
