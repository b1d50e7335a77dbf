// Burst-counted warnings: one line at a burst's start, the count of the rest at its end.
#include "uni_burst.h"

#include <gtest/gtest.h>

namespace {

TEST(UniBurst, OneStartPerKeyAndTheRestCountedUntilQuiet) {
    uni_burst_log log(5);
    std::vector<uni_burst_end> ended;
    EXPECT_TRUE(log.note("hold/dev1", 100, &ended));
    for (uint32_t t = 100; t < 1100; t++) // a burst of 1,000 more, one a second apart
        EXPECT_FALSE(log.note("hold/dev1", t, &ended));
    EXPECT_TRUE(log.note("hold/dev2", 1100, &ended)); // another key: its own burst
    EXPECT_TRUE(ended.empty());
    EXPECT_TRUE(log.ended(1103).empty()); // not quiet long enough yet
    std::vector<uni_burst_end> done = log.ended(1105);
    ASSERT_EQ(1u, done.size()); // dev2 dropped once: nothing more to write for it
    EXPECT_EQ("hold/dev1", done[0].key);
    EXPECT_EQ(1000u, done[0].count);
    EXPECT_EQ(0u, log.open());
    EXPECT_TRUE(log.note("hold/dev1", 1200, &ended)); // a new burst starts with a line again
}

TEST(UniBurst, EndedBurstsComeOutAtTheNextNoteAndTheTableIsBounded) {
    uni_burst_log log(5);
    std::vector<uni_burst_end> ended;
    log.note("a", 0, &ended);
    log.note("a", 1, &ended);
    log.note("b", 10, &ended); // a quiet since 1: ended here
    ASSERT_EQ(1u, ended.size());
    EXPECT_EQ("a", ended[0].key);
    EXPECT_EQ(1u, ended[0].count);
    ended.clear();
    log.note("b", 10, &ended);
    for (int i = 0; i < UNI_BURST_KEYS - 1; i++)
        log.note("k" + std::to_string(i), 11, &ended);
    EXPECT_EQ((size_t)UNI_BURST_KEYS, log.open());
    log.note("new", 12, &ended); // full: b, quiet the longest, ends with its count
    ASSERT_EQ(1u, ended.size());
    EXPECT_EQ("b", ended[0].key);
    EXPECT_EQ((size_t)UNI_BURST_KEYS, log.open());
    EXPECT_TRUE(log.ended(12, true).empty()); // the rest dropped once each: nothing to count
    EXPECT_EQ(0u, log.open());
}

} // namespace
