// The driven clock of the cluster tests: moving it wakes the software-timer thread (it sleeps for
// the time it had computed) and gives the threads time to run what fell due.
#pragma once

#include "pal_sw_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lcu {

inline std::atomic<uint64_t> &now_ms()
{
    static std::atomic<uint64_t> ms{1000000};
    return ms;
}
inline uint64_t clock_ms() { return now_ms().load(); }

inline void advance(uint64_t ms, int settle_ms = 100)
{
    static TIMER_ID waker = nullptr;
    if (!waker) {
        ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker));
    }
    now_ms() += ms;
    sys_start_timer(waker, 1, TIMER_ONCE);
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
}

} // namespace lcu
