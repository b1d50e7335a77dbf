// Helpers of the scene tests that run pool threads and timers on the driven clock: the clock and
// services of the MQTT tests, and a settle step that lets every timer due now fire and the pool
// threads run what those timers posted.
#pragma once

#include "../../cloud_link/test/mqtt_test_util.h"
#include "thread_pool.h"

#include <condition_variable>
#include <mutex>

namespace spt {

// Runs on a pool thread; wakes the waiter.
struct Fence {
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
};

inline void fence_msg(GW_UNI_MSG_S *msg)
{
    Fence *f = (Fence *)msg->data;
    std::lock_guard<std::mutex> g(f->m);
    f->done++;
    f->cv.notify_all();
}

// Waits until every software timer due now has fired and the normal pool threads have run the
// messages queued before this call.
inline void settle()
{
    static TIMER_ID fence_tm = nullptr;
    static Fence *cur = nullptr;
    // One millisecond on, so that a timer due exactly now fires before the fence.
    mqt::clock_now() += 1;
    Fence tf;
    cur = &tf;
    if (!fence_tm)
        pal_sw_timer_create([](TIMER_ID, void *) {
            std::lock_guard<std::mutex> g(cur->m);
            cur->done = 1;
            cur->cv.notify_all();
        }, nullptr, &fence_tm);
    sys_start_timer(fence_tm, 0, TIMER_ONCE);
    {
        std::unique_lock<std::mutex> l(tf.m);
        ASSERT_TRUE(tf.cv.wait_for(l, std::chrono::seconds(10), [&] { return tf.done == 1; }));
    }
    // The normal pool threads are handed out in turn: two requests reach both.
    static GW_THREAD_POOL_HDL_S *hdl[2] = {};
    static uint16_t id[2] = {};
    static GW_THREAD_POOL_REQ_S req = {"scene_test_fence"};
    for (int i = 0; i < 2; i++)
        if (!hdl[i]) {
            ASSERT_EQ(0, gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &req, &hdl[i]));
            ASSERT_EQ(0, gw_thread_pool_reg_msgcb(hdl[i], fence_msg, &id[i]));
        }
    Fence pf;
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(0, gw_thread_pool_post_msg(hdl[i], id[i], &pf, 0));
    std::unique_lock<std::mutex> l(pf.m);
    ASSERT_TRUE(pf.cv.wait_for(l, std::chrono::seconds(10), [&] { return pf.done == 2; }));
}

// Moves the clock by ms and settles.
inline void advance_settle(uint64_t ms)
{
    mqt::advance(ms);
    settle();
}

} // namespace spt
