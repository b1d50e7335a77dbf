#include "quarn_log.h"

#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

namespace {

struct tm fixed_time()
{
    struct tm tm = {};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    return tm;
}

TEST(PanelLogPrefix, PaddedTo64)
{
    struct tm tm = fixed_time();
    char out[256];
    // "[2024/1/2 03:04:05 QUARN_I] a.cpp:7 () #" is 40 characters: 24 blanks follow.
    size_t n = quarn_log_build_prefix(out, sizeof(out), &tm, QUARN_LEVEL_I, "src/x/a.cpp", 7, "");
    EXPECT_EQ(64u, n);
    EXPECT_EQ("[2024/1/2 03:04:05 QUARN_I] a.cpp:7 () #" + std::string(24, ' '), std::string(out));

    std::string longf(30, 'f');
    n = quarn_log_build_prefix(out, sizeof(out), &tm, QUARN_LEVEL_E, "b.cpp", 12345, longf.c_str());
    std::string expect = "[2024/1/2 03:04:05 QUARN_E] b.cpp:12345 (" + longf + ") #";
    EXPECT_EQ(expect.size(), n);
    EXPECT_EQ(expect, std::string(out));

    std::string f24(24, 'g'); // exactly 64: no blank
    n = quarn_log_build_prefix(out, sizeof(out), &tm, QUARN_LEVEL_D, "a.cpp", 7, f24.c_str());
    EXPECT_EQ(64u, n);
    EXPECT_EQ('#', out[63]);
}

class PanelLogLine : public ::testing::Test {
protected:
    void TearDown() override
    {
        quarn_log_level = 4;
        quarn_dbg_level = 4;
        quarn_dbg_to_stdout = 1;
        memset(quarn_mac_text, 0, sizeof(quarn_mac_text));
    }
};

// The expected line for the local time at t.
std::string panel_line(time_t t, int level, const char *colour, const char *msg)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char prefix[256];
    quarn_log_build_prefix(prefix, sizeof(prefix), &tm, level, "xipc.cpp", 42, "parse");
    return std::string(prefix) + "\x1b[" + colour + msg + "\x1b[0m\n";
}

TEST_F(PanelLogLine, ExactForm)
{
    struct Case {
        int level;
        const char *tag;
        const char *colour;
    } cases[] = {{QUARN_LEVEL_E, "QUARN_E", "31;1m"},
                 {QUARN_LEVEL_W, "QUARN_W", "33;1m"},
                 {QUARN_LEVEL_I, "QUARN_I", "34;1m"},
                 {QUARN_LEVEL_D, "QUARN_D", "32;1m"}};
    for (const Case &c : cases) {
        time_t before = time(nullptr);
        testing::internal::CaptureStdout();
        quarn_log_print(c.level, "/a/b/xipc.cpp", 42, "parse", "value %d of %s", 7, "x");
        std::string line = testing::internal::GetCapturedStdout();
        time_t after = time(nullptr);
        EXPECT_TRUE(line == panel_line(before, c.level, c.colour, "value 7 of x") ||
                    line == panel_line(after, c.level, c.colour, "value 7 of x"))
            << line;
        EXPECT_NE(std::string::npos, line.find(std::string(" ") + c.tag + "] xipc.cpp:42 (parse) #")) << line;
        EXPECT_EQ("\x1b[", line.substr(64, 2)) << "the prefix ends at 64 characters: " << line;
    }
}

TEST_F(PanelLogLine, MacrosSupplyFileLineAndFunction)
{
    testing::internal::CaptureStdout();
    QUARN_LOG_W("w");
    int line = __LINE__ - 1;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("log_lines_test.cpp:" + std::to_string(line) + " (TestBody) #")) << out;
}

TEST_F(PanelLogLine, LevelGates)
{
    struct Case {
        int panel_level;
        const char *printed; // tags printed, in order E W I D
    } cases[] = {{0, "E"}, {1, "EW"}, {2, "EW"}, {3, "EWI"}, {4, "EWID"}};
    for (const Case &c : cases) {
        quarn_log_level = c.panel_level;
        testing::internal::CaptureStdout();
        QUARN_LOG_E("m");
        QUARN_LOG_W("m");
        QUARN_LOG_I("m");
        QUARN_LOG_D("m");
        std::string out = testing::internal::GetCapturedStdout();
        std::string tags;
        for (const char *t : {"E", "W", "I", "D"})
            if (out.find(std::string("QUARN_") + t + "]") != std::string::npos)
                tags += t;
        EXPECT_EQ(c.printed, tags) << "level " << c.panel_level;
    }
}

TEST_F(PanelLogLine, LongMessageIsWrittenWhole)
{
    std::string big(5000, 'z');
    testing::internal::CaptureStdout();
    QUARN_LOG_I("%s", big.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("\x1b[34;1m" + big + "\x1b[0m\n"));
}

std::string debug_line(time_t t, const char *mac, const char *where, const char *colour, const char *msg)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char when[26];
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S QUARN", &tm);
    return std::string("[") + when + "] \x1b[33;1m[" + mac + "][" + where + "]\x1b[0m" + colour + ">>> " + msg +
           "\x1b[0m\n";
}

TEST_F(PanelLogLine, LibraryDebugLine)
{
    memcpy(quarn_mac_text, "02:00:00:AA:BB:01", 18);
    time_t before = time(nullptr);
    testing::internal::CaptureStdout();
    quarn_dbg_print(QUARN_BLUE, "/x/ethtftp.c", 99, "mac[%s]", quarn_mac_text);
    std::string out = testing::internal::GetCapturedStdout();
    time_t after = time(nullptr);
    const char *mac = "02:00:00:AA:BB:01";
    EXPECT_TRUE(out == debug_line(before, mac, "ethtftp.c:99", QUARN_BLUE, "mac[02:00:00:AA:BB:01]") ||
                out == debug_line(after, mac, "ethtftp.c:99", QUARN_BLUE, "mac[02:00:00:AA:BB:01]"))
        << out;
}

TEST_F(PanelLogLine, GatedDebugLines)
{
    struct Case {
        int dbg_level;
        const char *printed; // which of the lines 0, 2, 4 print
    } cases[] = {{0, "0"}, {1, "0"}, {2, "02"}, {3, "02"}, {4, "024"}};
    for (const Case &c : cases) {
        quarn_dbg_level = c.dbg_level;
        testing::internal::CaptureStdout();
        QUARN_DBG_L(QUARN_DBG_FAIL, "L0");
        QUARN_DBG_L(QUARN_DBG_EVENT, "L2");
        QUARN_DBG_L(QUARN_DBG_DETAIL, "L4");
        std::string out = testing::internal::GetCapturedStdout();
        std::string got;
        if (out.find("\x1b[31;1m>>> L0") != std::string::npos)
            got += "0";
        if (out.find("\x1b[34;1m>>> L2") != std::string::npos)
            got += "2";
        if (out.find("\x1b[35;1m>>> L4") != std::string::npos)
            got += "4";
        EXPECT_EQ(c.printed, got) << "debug level " << c.dbg_level;
    }
    // With the print switch off the lines go to the system log, not to standard output.
    quarn_dbg_level = 4;
    quarn_dbg_to_stdout = 0;
    testing::internal::CaptureStdout();
    QUARN_DBG_L(QUARN_DBG_FAIL, "to syslog");
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

} // namespace
