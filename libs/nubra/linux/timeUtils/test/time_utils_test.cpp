#include "timeUtils.h"

#include <gtest/gtest.h>

#include <sys/time.h>

namespace {

int64_t us_of(const struct timeval &tv)
{
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

TEST(TickUs, IsTheWallClockInMicroseconds)
{
    struct timeval a, b;
    gettimeofday(&a, nullptr);
    int64_t t = timeUtils_getTickUs();
    gettimeofday(&b, nullptr);
    // Double precision holds today's microsecond counts (below 2^53) exactly.
    EXPECT_LE(us_of(a), t);
    EXPECT_GE(us_of(b), t);
}

} // namespace
