// Log lines of the port layer: dropped without a sink, handed to the sink once one is set.
#include "pkl_bluetooth.h"
#include "pkl_system.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

namespace {

struct Line {
    int level;
    std::string file;
    int line;
    std::string text;
};
std::vector<Line> g_lines;

int sink(int level, const char *file, int line, const char *fmt, va_list ap)
{
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, ap);
    g_lines.push_back({level, file, line, buf});
    return 0;
}

TEST(PklLog, WithoutASinkLinesAreDropped)
{
    pkl_log_set_sink(nullptr);
    EXPECT_EQ(-2, PKL_LOG_ERR("x %d", 1));
    EXPECT_EQ(0, pkl_ble_stack_deinit()); // a port call that logs still does its work
    EXPECT_TRUE(g_lines.empty());
}

TEST(PklLog, TheSinkGetsLevelPlaceAndText)
{
    pkl_log_set_sink(sink);
    EXPECT_EQ(0, PKL_LOG_ERR("socket %s", "failed"));
    int here = __LINE__ - 1;
    EXPECT_EQ(0, PKL_LOG_DEBUG("d"));
    EXPECT_EQ(0, pkl_ble_stack_deinit());
    ASSERT_EQ(3u, g_lines.size());
    EXPECT_EQ(PKL_LOG_LEVEL_ERR, g_lines[0].level);
    EXPECT_EQ(__FILE__, g_lines[0].file);
    EXPECT_EQ(here, g_lines[0].line);
    EXPECT_EQ("socket failed", g_lines[0].text);
    EXPECT_EQ(PKL_LOG_LEVEL_DEBUG, g_lines[1].level);
    EXPECT_EQ(PKL_LOG_LEVEL_INFO, g_lines[2].level);
    EXPECT_EQ("pkl_ble_stack_deinit", g_lines[2].text);
    pkl_log_set_sink(nullptr);
    g_lines.clear();
    PKL_LOG_INFO("gone");
    EXPECT_TRUE(g_lines.empty());
}

} // namespace
