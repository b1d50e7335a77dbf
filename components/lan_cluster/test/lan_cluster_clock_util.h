// The driven clock of the cluster tests: moving it wakes the software-timer thread (it sleeps for
// the time it had computed) and gives the threads a moment to run what fell due. That moment is no
// synchronisation: a test waits for the state it checks.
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

// Returns once the software-timer thread has come back from the callback it runs now, if any: it
// runs its timers one after the other, so a probe made due at once runs after that callback. A
// timer that callback arms again (the LAN RPC's time-out tick) is then armed on the clock as it
// stands.
inline void timer_thread_fence()
{
    static std::atomic<int> ran{0};
    static TIMER_ID probe = nullptr;
    if (!probe) {
        ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *arg) { ((std::atomic<int> *)arg)->store(1); }, &ran,
                                         &probe));
    }
    ran = 0;
    ASSERT_EQ(0, sys_start_timer(probe, 1000, TIMER_ONCE)); // armed, then made due at once
    ASSERT_EQ(0, pal_sw_timer_trigger(probe));
    for (int i = 0; i < 4000 && !ran.load(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(1, ran.load()) << "the software-timer thread did not come back";
}

inline void advance(uint64_t ms, int settle_ms = 100)
{
    static TIMER_ID waker = nullptr;
    if (!waker) {
        ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker));
    }
    // A callback still running would arm its timer again from the moved clock: one tick too late.
    timer_thread_fence();
    now_ms() += ms;
    sys_start_timer(waker, 1, TIMER_ONCE);
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
}

} // namespace lcu
