// The panel's log lines in the gateway's zone once the gateway's clock is synchronised, so that one
// log (the panel's and the gateway's lines) carries one zone; the process's local time before.
#include "quarn_log.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <time.h>

namespace {

std::string stamp_of(const std::string &line) { return line.substr(1, line.find(" QUARN_") - 1); }

std::string local_stamp(time_t t)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char b[32];
    snprintf(b, sizeof b, "%d/%d/%d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    return b;
}

std::string line()
{
    testing::internal::CaptureStdout();
    QUARN_LOG_I("m");
    return testing::internal::GetCapturedStdout();
}

TEST(PanelLogZone, ProcessTimeUntilTheGatewaysClockIsSyncedThenTheGatewaysZone)
{
    ASSERT_EQ(0, uni_time_init());
    time_t before = time(nullptr);
    std::string first = stamp_of(line());
    EXPECT_TRUE(first == local_stamp(before) || first == local_stamp(time(nullptr))) << first;

    // 2023-11-14 22:13:20 UTC, in a zone 8 hours ahead; then one summer-time hour more.
    ASSERT_EQ(0, uni_set_time_zone("+08:00"));
    ASSERT_EQ(0, uni_time_set(1700000000, UNI_TIME_SRC_SYNC));
    std::string synced = stamp_of(line());
    EXPECT_TRUE(synced == "2023/11/15 06:13:20" || synced == "2023/11/15 06:13:21") << synced;
    SUM_ZONE_S summer = {1699990000, 1700990000};
    uni_set_sum_zone_tbl(&summer, 1);
    std::string dst = stamp_of(line());
    EXPECT_TRUE(dst == "2023/11/15 07:13:20" || dst == "2023/11/15 07:13:21") << dst;
}

} // namespace
