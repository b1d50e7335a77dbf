// Log manager: prefix form, levels, module levels, outputs, truncation, hex dumps.
#include "pal_log.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <regex.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "uni_time.h"

namespace {

// Checks the log manager by registering output functions that append each text to global vectors,
// then comparing those vectors with the expected lines. The manager is shared by the whole
// process, and creating it again while it exists only changes the level. The fixture therefore
// destroys and recreates it and clears the vectors around each of its tests, while tests outside
// the fixture do this themselves. The vectors have no lock, so they depend on the manager calling
// its outputs one at a time.
std::vector<std::string> g_lines;
std::vector<std::string> g_other;
void capture(const char *t) { g_lines.push_back(t); }
void capture_other(const char *t) { g_other.push_back(t); }
void capture_again(const char *t) { g_lines.push_back(std::string("again:") + t); }

// The pattern may match anywhere unless it is anchored with ^ and $. REG_NEWLINE is not set, so $
// means the very end of the text and "\r\n" has to be spelled out before it. A pattern that does
// not compile counts as no match.
bool matches(const std::string &text, const char *pattern) {
    regex_t re;
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
    bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

class PalLog : public ::testing::Test {
protected:
    void SetUp() override {
        // A manager left over from an earlier test would keep its own outputs and buffer size, and
        // the creation below would only set its level.
        pal_log_destroy_manage();
        g_lines.clear();
        g_other.clear();
        ASSERT_EQ(0, pal_log_create_manage_and_init(LOG_LEVEL_DEBUG, 1024, capture));
    }
    void TearDown() override { pal_log_destroy_manage(); }
};

TEST(PalLogNoManager, EverythingAnswersMinus2) {
    pal_log_destroy_manage();
    LOG_LEVEL l;
    EXPECT_EQ(-2, pal_log_print_err("f.c", 1, "x"));
    EXPECT_EQ(-2, pal_log_print_raw("x"));
    EXPECT_EQ(-2, pal_log_get_level(&l));
    EXPECT_EQ(-2, pal_log_set_level(1));
    EXPECT_EQ(-2, pal_log_set_ms_info(1));
    EXPECT_EQ(-2, pal_log_add_output("o", capture));
    EXPECT_EQ(-2, pal_log_set_module_level("m", 1));
}

TEST(PalLogNoManager, CreateRejectsBadArguments) {
    pal_log_destroy_manage();
    EXPECT_EQ(-2, pal_log_create_manage_and_init(6, 1024, capture));
    EXPECT_EQ(-2, pal_log_create_manage_and_init(4, 0, capture));
    EXPECT_EQ(-2, pal_log_create_manage_and_init(4, 1024, nullptr));
    EXPECT_EQ(0, pal_log_create_manage_and_init(4, 1024, capture));
    // A second creation only sets the level.
    EXPECT_EQ(0, pal_log_create_manage_and_init(1, 64, capture_other));
    LOG_LEVEL l = -1;
    EXPECT_EQ(0, pal_log_get_level(&l));
    EXPECT_EQ(1, l);
    pal_log_destroy_manage();
}

TEST_F(PalLog, PrefixForm) {
    ASSERT_EQ(0, pal_log_print_notice("/a/b/dev.c", 42, "hello %d", 7));
    ASSERT_EQ(1u, g_lines.size());
    const std::string &l = g_lines[0];
    EXPECT_TRUE(matches(l, "^\\[[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} KORA N\\]\\[[0-9a-f]+\\]\\[dev\\.c:42\\] "
                           "hello 7\r\n$"))
        << l;
    // The thread field is (thread id >> 8) & 0xFFFF.
    char tid[16];
    // A thread id of 0x7f1234567700 gives 5677. The brackets on both sides keep the digits from
    // matching inside another field.
    snprintf(tid, sizeof tid, "][%x][", (unsigned)(((unsigned long)pthread_self() >> 8) & 0xFFFF));
    EXPECT_NE(std::string::npos, l.find(tid)) << l;
}

TEST_F(PalLog, PrefixShowsLocalCalendarTime) {
    // 2021-03-04 05:06:07 UTC, zone +08:00 -> 03-04 13:06:07.
    uni_time_set(1614834367, UNI_TIME_SRC_TM);
    int zone_before = 0;
    uni_get_time_zone_seconds(&zone_before);
    uni_set_time_zone_seconds(8 * 3600);
    pal_log_print_err("x.c", 1, "t");
    // The zone is put back before the first assertion, so a failure cannot leave later tests in
    // the wrong zone.
    uni_set_time_zone_seconds(zone_before);
    ASSERT_EQ(1u, g_lines.size());
    // The text stops after the first digit of the seconds, so a line printed up to two seconds
    // late (13:06:09) still matches.
    EXPECT_EQ(0u, g_lines[0].find("[03-04 13:06:0")) << g_lines[0];
}

// Before the time is set the prefix shows 01-01, counted from 1970-01-01 00:00:00 (fresh process).
void prefix_before_time_set() {
    pal_log_destroy_manage();
    g_lines.clear();
    pal_log_create_manage_and_init(LOG_LEVEL_DEBUG, 1024, capture);
    uni_time_init();
    pal_log_print_err("x.c", 1, "t");
    bool ok = g_lines.size() == 1 && g_lines[0].rfind("[01-01 00:00:0", 0) == 0;
    // The zone offset applies even while the time is unset: two hours turn 00:00 into 02:00.
    uni_set_time_zone_seconds(2 * 3600);
    g_lines.clear();
    pal_log_print_err("x.c", 1, "t");
    ok = ok && g_lines.size() == 1 && g_lines[0].rfind("[01-01 02:00:0", 0) == 0;
    // This runs in a child process, so the result goes back to the parent as the exit code.
    exit(ok ? 0 : 1);
}

TEST(PalLogDeath, PrefixBeforeTimeIsSet) {
    // The threadsafe style starts the test program anew for the child. A plain fork would inherit
    // the time that an earlier test had set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(prefix_before_time_set(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PalLog, LetterPerLevel) {
    // The fixture's DEBUG level would filter out the trace line and leave five lines instead of
    // six.
    pal_log_set_level(LOG_LEVEL_TRACE);
    pal_log_print_err("f", 1, "x");
    pal_log_print_warn("f", 1, "x");
    pal_log_print_notice("f", 1, "x");
    pal_log_print_info("f", 1, "x");
    pal_log_print_debug("f", 1, "x");
    pal_log_print_trace("f", 1, "x");
    ASSERT_EQ(6u, g_lines.size());
    const char letters[] = "EWNIDT";
    for (int i = 0; i < 6; i++) EXPECT_NE(std::string::npos, g_lines[i].find(std::string(" KORA ") + letters[i] + "]"));
}

TEST_F(PalLog, LevelFilter) {
    pal_log_set_level(LOG_LEVEL_NOTICE);
    // A filtered line has its own code, distinct from the -2 given for a level out of range.
    EXPECT_EQ(PAL_LOG_ERR_FILTERED, pal_log_print_info("f", 1, "info"));
    EXPECT_EQ(0, pal_log_print_notice("f", 1, "notice"));
    EXPECT_EQ(PAL_LOG_ERR_FILTERED, pal_log_print(LOG_LEVEL_DEBUG, "f", 1, "d"));
    EXPECT_EQ(-2, pal_log_print(6, "f", 1, "bad level"));
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_NE(std::string::npos, g_lines[0].find("notice"));
    EXPECT_EQ(-2, pal_log_set_level(6));
}

TEST_F(PalLog, ModuleLevelsAndTag) {
    // The global level is the strictest used here, so a "zb" line at INFO can only get through by
    // the module's own level.
    pal_log_set_level(LOG_LEVEL_ERR);
    // Update, get and delete work on known modules only; it is pal_log_set_module_level that adds
    // one.
    EXPECT_EQ(PAL_LOG_ERR_MODULE_UNKNOWN, pal_log_update_module_level("zb", 3));
    LOG_LEVEL l;
    EXPECT_EQ(PAL_LOG_ERR_MODULE_UNKNOWN, pal_log_get_module_level("zb", &l));
    EXPECT_EQ(PAL_LOG_ERR_MODULE_UNKNOWN, pal_log_delete_module("zb"));
    EXPECT_EQ(-2, pal_log_set_module_level("zb", 6));
    EXPECT_EQ(-2, pal_log_set_module_level(nullptr, 1));
    ASSERT_EQ(0, pal_log_set_module_level("zb", LOG_LEVEL_INFO));
    EXPECT_EQ(0, pal_log_get_module_level("zb", &l));
    EXPECT_EQ(LOG_LEVEL_INFO, l);

    EXPECT_EQ(0, pal_log_print_module("zb", LOG_LEVEL_INFO, "f.c", 2, "zb info"));
    EXPECT_EQ(PAL_LOG_ERR_FILTERED, pal_log_print_module("zb", LOG_LEVEL_DEBUG, "f.c", 2, "zb debug"));
    // An unknown module falls back to the global level and the default tag.
    EXPECT_EQ(PAL_LOG_ERR_FILTERED, pal_log_print_module("nope", LOG_LEVEL_INFO, "f.c", 2, "x"));
    EXPECT_EQ(0, pal_log_print_module("nope", LOG_LEVEL_ERR, "f.c", 2, "y"));
    ASSERT_EQ(2u, g_lines.size());
    EXPECT_NE(std::string::npos, g_lines[0].find(" zb I]"));
    EXPECT_NE(std::string::npos, g_lines[1].find(" KORA E]"));

    EXPECT_EQ(0, pal_log_update_module_level("zb", LOG_LEVEL_DEBUG));
    EXPECT_EQ(0, pal_log_print_module("zb", LOG_LEVEL_DEBUG, "f.c", 2, "zb debug"));
    EXPECT_EQ(0, pal_log_delete_module("zb"));
    // With the module gone the global ERR level applies again, so the same DEBUG line that was
    // just printed is dropped.
    EXPECT_EQ(PAL_LOG_ERR_FILTERED, pal_log_print_module("zb", LOG_LEVEL_DEBUG, "f.c", 2, "gone"));
}

TEST_F(PalLog, FileNames) {
    // The name starts after the last '/', and a backslash counts only when there is no '/':
    // "x/y\z\c.c" keeps "y\z\c.c", while "c:\src\b.c" becomes "b.c". A null name is shown as
    // "Null".
    struct {
        const char *file;
        const char *shown;
    } cases[] = {
        {"dir/sub/a.c", "[a.c:9]"},
        {"c:\\src\\b.c", "[b.c:9]"},
        {"x/y\\z\\c.c", "[y\\z\\c.c:9]"},
        {"plain.c", "[plain.c:9]"},
        {nullptr, "[Null:9]"},
    };
    for (auto &c : cases) {
        g_lines.clear();
        pal_log_print_err(c.file, 9, "m");
        ASSERT_EQ(1u, g_lines.size());
        EXPECT_NE(std::string::npos, g_lines[0].find(c.shown)) << g_lines[0];
    }
}

TEST_F(PalLog, EmptyMessageIsNotFormattable) {
    // A message that formats to no characters is refused before an output is called, both with and
    // without a prefix.
    EXPECT_EQ(PAL_LOG_ERR_FORMAT, pal_log_print_err("f", 1, "%s", ""));
    EXPECT_EQ(PAL_LOG_ERR_FORMAT, pal_log_print_raw("%s", ""));
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(PalLog, LongLineIsCutWithLineEnd) {
    std::string big(3000, 'x');
    ASSERT_EQ(0, pal_log_print_err("f", 1, "%s", big.c_str()));
    ASSERT_EQ(1u, g_lines.size());
    const std::string &l = g_lines[0];
    // The buffer of 1024 holds 1023 characters and the NUL. The line end takes the last two
    // places, 1021 and 1022, so the text stops at 1020.
    ASSERT_EQ(1023u, l.size()); // NUL at 1023
    EXPECT_EQ('\r', l[1021]);
    EXPECT_EQ('\n', l[1022]);
    EXPECT_EQ('x', l[1020]);
}

TEST_F(PalLog, RawTextCutToTheBufferEndsItsLine) {
    // Pieces and texts that fit are written as they are; one cut to the buffer ends its line.
    std::string big(3000, 'y');
    // A raw text may fill all 1024 bytes and stays as it is. With one byte more it is cut to 1022
    // characters plus "\r\n", again 1024. In the case of big + "\n" the text's own line end lies
    // beyond the cut, so the added one is what ends the line.
    const struct {
        std::string text, shown;
    } cases[] = {
        {" 01 ", " 01 "},
        {"row\n", "row\n"},
        {std::string(1024, 'y'), std::string(1024, 'y')},
        {big + "\n", std::string(1022, 'y') + "\r\n"},
        {std::string(1025, 'y'), std::string(1022, 'y') + "\r\n"},
    };
    for (const auto &c : cases) {
        g_lines.clear();
        ASSERT_EQ(0, pal_log_print_raw("%s", c.text.c_str()));
        ASSERT_EQ(1u, g_lines.size());
        EXPECT_EQ(c.shown, g_lines[0]) << c.text.size();
    }
}

TEST(PalLogSmall, PrefixFillsBuffer) {
    pal_log_destroy_manage();
    g_lines.clear();
    // The time, tag and level alone, as in "[01-01 00:00:00 KORA E]", need 23 characters. A buffer
    // of 20 therefore keeps 17 of them, then "\r\n" and the NUL, and nothing of the message.
    ASSERT_EQ(0, pal_log_create_manage_and_init(LOG_LEVEL_DEBUG, 20, capture));
    ASSERT_EQ(0, pal_log_print_err("file.c", 1, "message"));
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_EQ(19u, g_lines[0].size());
    EXPECT_EQ("\r\n", g_lines[0].substr(17));
    pal_log_destroy_manage();
}

TEST_F(PalLog, OutputsNewestFirstAndReplacedByName) {
    ASSERT_EQ(0, pal_log_add_output("file", capture_other));
    // The fixture's capture was registered under this default name at creation. If the name were
    // added twice, g_lines would receive two entries for the line below.
    ASSERT_EQ(0, pal_log_add_output(PAL_LOG_DEF_OUTPUT, capture_again)); // replaces, no second entry
    pal_log_print_err("f", 1, "one");
    ASSERT_EQ(1u, g_other.size());
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_EQ(0u, g_lines[0].find("again:"));
    pal_log_remove_output("file");
    // Removing a name that is not registered must leave the others alone: "two" still reaches
    // g_lines.
    pal_log_remove_output("none");
    pal_log_print_err("f", 1, "two");
    EXPECT_EQ(1u, g_other.size());
    EXPECT_EQ(2u, g_lines.size());
    EXPECT_EQ(-2, pal_log_add_output(nullptr, capture));
    EXPECT_EQ(-2, pal_log_add_output("n", nullptr));
}

std::vector<std::string> g_order;
void out_a(const char *) { g_order.push_back("a"); }
void out_b(const char *) { g_order.push_back("b"); }

TEST_F(PalLog, OutputCallOrder) {
    g_order.clear();
    pal_log_add_output("a", out_a);
    pal_log_add_output("b", out_b);
    pal_log_print_err("f", 1, "x");
    // The fixture's capture is called as well, but it writes to g_lines, so only the two outputs
    // added here show up in g_order.
    ASSERT_EQ(2u, g_order.size());
    EXPECT_EQ("b", g_order[0]);
    EXPECT_EQ("a", g_order[1]);
}

TEST_F(PalLog, MillisecondPrefix) {
    ASSERT_EQ(0, pal_log_set_ms_info(1));
    pal_log_print_warn("m.c", 3, "ms");
    ASSERT_EQ(1u, g_lines.size());
    // The milliseconds are not padded, so 7 ms shows as ":7". In this form the thread field also
    // carries a 0x that the plain prefix lacks.
    EXPECT_TRUE(matches(g_lines[0], "^\\[[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{1,3} KORA W\\]\\[0x[0-9a-f]+\\]"
                                    "\\[m\\.c:3\\] ms\r\n$"))
        << g_lines[0];
}

TEST_F(PalLog, HexDumpLayout) {
    uint8_t data[130];
    for (int i = 0; i < 130; i++) data[i] = (uint8_t)i;
    ASSERT_EQ(0, pal_log_hex_dump(LOG_LEVEL_DEBUG, "h.c", 5, "frame", 16, data, 130));
    ASSERT_FALSE(g_lines.empty());
    EXPECT_NE(std::string::npos, g_lines[0].find("[h.c:5] frame 130\r\n"));
    std::string body;
    // The first text is the header. The others are joined, because this test checks the layout and
    // not how the dump is split into writes.
    for (size_t i = 1; i < g_lines.size(); i++) body += g_lines[i];
    std::string want;
    char b[4];
    for (int i = 0; i < 130; i++) {
        snprintf(b, sizeof b, "%02x ", i);
        want += b;
        // For 130 bytes the breaks come after byte 64 and byte 128, and the last row holds two
        // bytes.
        if ((i + 1) % 64 == 0) want += "\r\n"; // width 16 counts as 64
    }
    // The first line end closes the last row and the second makes the empty line. When the length
    // is a multiple of the width, the full row has already ended itself, so three line ends follow
    // one another.
    want += "\r\n\r\n";
    EXPECT_EQ(want, body);

    g_lines.clear();
    pal_log_set_level(LOG_LEVEL_NOTICE);
    pal_log_hex_dump(LOG_LEVEL_DEBUG, "h.c", 5, "frame", 16, data, 130);
    // A filtered dump writes nothing at all, not even its header.
    EXPECT_TRUE(g_lines.empty());
}

// The dump's text whatever the width and length, written a row (or 64 bytes of a wider row) at a
// time: the header, then the pieces, the last one with the closing empty line.
TEST_F(PalLog, HexDumpWritesARowAtATime) {
    struct Case {
        int width, len;
        size_t writes;
    } cases[] = {{64, 0, 2}, {64, 16, 2}, {64, 31, 2}, {64, 64, 3}, {16, 130, 4}, {80, 100, 4}, {256 + 80, 200, 6}};
    for (const Case &c : cases) {
        std::vector<uint8_t> data((size_t)c.len);
        // Multiplying by 7 gives a different byte at each position for these lengths, so a piece
        // that was repeated or out of place would change the text.
        for (int i = 0; i < c.len; i++) data[(size_t)i] = (uint8_t)(i * 7 + 1);
        g_lines.clear();
        pal_log_hex_dump(LOG_LEVEL_DEBUG, "h.c", 5, "frame", c.width, data.data(), c.len);
        // The width is first cut to 8 bits and then raised to at least 64: 16 becomes 64, and 336
        // becomes 80.
        int w = (uint8_t)c.width < 64 ? 64 : (uint8_t)c.width;
        std::string want, body;
        char b[4];
        for (int i = 0; i < c.len; i++) {
            snprintf(b, sizeof b, "%02x ", data[(size_t)i]);
            want += b;
            if ((i + 1) % w == 0) want += "\r\n";
        }
        want += "\r\n\r\n";
        for (size_t i = 1; i < g_lines.size(); i++) body += g_lines[i];
        EXPECT_EQ(want, body) << c.width << " " << c.len;
        EXPECT_EQ(c.writes, g_lines.size()) << c.width << " " << c.len;
    }
}

TEST_F(PalLog, HexDumpWidthAsByte) {
    uint8_t data[100] = {0};
    // 256 + 80 taken as 8 bits is 80.
    pal_log_hex_dump(LOG_LEVEL_DEBUG, "h.c", 5, "w", 256 + 80, data, 100);
    std::string body;
    for (size_t i = 1; i < g_lines.size(); i++) body += g_lines[i];
    // Each byte takes three characters, so the first line end of an 80-byte row is at offset 240.
    EXPECT_EQ(80u * 3, body.find("\r\n"));
}

TEST_F(PalLog, BufferedHexDumpRows) {
    uint8_t data[70];
    for (int i = 0; i < 70; i++) data[i] = 0xA0;
    // A width of 0 gives rows of 64, so 70 bytes make one row of 64 and one of 6. Here each row is
    // a log line with its own prefix, and no closing empty line follows.
    pal_log_hex_dump_buffered(LOG_LEVEL_DEBUG, "h.c", 5, "buf", 0, data, 70);
    ASSERT_EQ(3u, g_lines.size());
    EXPECT_NE(std::string::npos, g_lines[0].find("buf 70 <0x"));
    EXPECT_NE(std::string::npos, g_lines[1].find("[pal_log:"));
    std::string row64;
    for (int i = 0; i < 64; i++) row64 += "a0 ";
    EXPECT_NE(std::string::npos, g_lines[1].find("] " + row64 + "\r\n"));
    EXPECT_NE(std::string::npos, g_lines[2].find("] a0 a0 a0 a0 a0 a0 \r\n"));
}

TEST_F(PalLog, LinesFromThreadsNeverInterleave) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([t] {
            for (int i = 0; i < 200; i++) pal_log_print_err("t.c", t, "thread %d line %d end", t, i);
        });
    for (auto &t : ts) t.join();
    // Four threads write 200 lines each. A lost line changes this count, and a mixed one fails the
    // pattern below, which is anchored at the end.
    ASSERT_EQ(800u, g_lines.size());
    for (auto &l : g_lines) EXPECT_TRUE(matches(l, "\\] thread [0-3] line [0-9]+ end\r\n$")) << l;
}

TEST_F(PalLog, MacrosUseCallSite) {
    // The macro must stay on the very next line, because the + 1 stands for its position.
    int line = __LINE__ + 1;
    PR_NOTICE("macro %s", "ok");
    ASSERT_EQ(1u, g_lines.size());
    EXPECT_NE(std::string::npos, g_lines[0].find("[pal_log_test.cpp:" + std::to_string(line) + "] macro ok"));
}

TEST(PalLogInit, KoraHalLogInitCreatesOnce) {
    pal_log_destroy_manage();
    EXPECT_EQ(0, kora_hal_log_init());
    LOG_LEVEL l;
    EXPECT_EQ(0, pal_log_get_level(&l));
    EXPECT_EQ(LOG_LEVEL_DEBUG, l);
    pal_log_set_level(1);
    // Unlike pal_log_create_manage_and_init, a repeated init leaves the level alone: it stays 1
    // and does not return to DEBUG.
    EXPECT_EQ(0, kora_hal_log_init());
    pal_log_get_level(&l);
    EXPECT_EQ(1, l);
    pal_log_destroy_manage();
}

} // namespace
