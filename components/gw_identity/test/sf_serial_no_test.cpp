// The gateway's message serial: one counter for every caller, on any thread.
#include "sf_serial_no.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(SfSerialNo, DrawsCountUpByOneAcrossThreads)
{
    uint32_t first = sf_get_serial_no();
    EXPECT_LT(first, 65535u);
    std::mutex mu;
    std::set<uint32_t> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; i++) {
                uint32_t s = sf_get_serial_no();
                std::lock_guard<std::mutex> g(mu);
                seen.insert(s);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(seen.size(), 400u);
    EXPECT_EQ(*seen.begin(), first + 1);
    EXPECT_EQ(*seen.rbegin(), first + 400);
    EXPECT_EQ(sf_get_serial_no(), first + 401);
}

} // namespace
