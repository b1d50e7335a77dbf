// Shared resources and one-shot notifications.
#include "async_notify.h"
#include "base_resource_ref.h"

#include "sched_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace sched_test;

namespace {

// Exercises a reference-counted resource holder and a notification handle that reports one result
// per registration, using real threads and timers. Callbacks leave a record in shared state,
// g_freed for deletions and an Outcome for results, and the tests compare that record with what
// they expect. The suite setup starts the software timer first, because registrations with a
// time-out depend on it. Tests that count deletions set g_freed back to 0 before they create a
// resource.
std::atomic<int> g_freed{0};
void count_free(void *res)
{
    g_freed++;
    pal_free(res);
}

class Notify : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        LogCapture::get();
        ASSERT_EQ(0, pal_sw_timer_init());
    }
};

TEST_F(Notify, LastHolderFreesTheResourceOnce)
{
    for (bool own_free : {true, false}) {
        BASE_RESOURCE_REF_S *h = nullptr;
        g_freed = 0;
        ASSERT_EQ(0, base_resource_ref_create(pal_malloc(8), own_free ? count_free : nullptr, &h));
        // The count goes 1 on creation, 2 after the inc, 1 after the first release and 0 after the
        // second, so g_freed must still be 0 between the two releases.
        EXPECT_EQ(1, h->count);
        EXPECT_EQ(0, base_resource_ref_inc(h));
        EXPECT_EQ(0, base_resource_ref_release(h));
        EXPECT_EQ(0, g_freed.load());
        EXPECT_EQ(0, base_resource_ref_release(h)); // the last one: freed (LSan checks the other)
        EXPECT_EQ(own_free ? 1 : 0, g_freed.load());
    }
}

TEST_F(Notify, ResourceMisuseIsRefused)
{
    BASE_RESOURCE_REF_S *h = nullptr;
    EXPECT_EQ(-2, base_resource_ref_create(nullptr, nullptr, &h));
    // The address of h serves only as a non-null resource, which leaves the null out-pointer as
    // the reason for the refusal.
    EXPECT_EQ(-2, base_resource_ref_create(&h, nullptr, nullptr));
    // This block lives on the stack and was not made by base_resource_ref_create. Each call must
    // turn it down before touching it, which the count still being 1 shows.
    BASE_RESOURCE_REF_S fake = {1234, 1, nullptr, &fake};
    EXPECT_EQ(-2, base_resource_ref_release(&fake));
    EXPECT_EQ(-2, base_resource_ref_inc(&fake));
    EXPECT_EQ(1, fake.count);
    EXPECT_EQ(-2, base_resource_ref_release(nullptr));
    void *res = nullptr;
    EXPECT_EQ(-2, base_resource_ref_get(&fake, &res));
}

TEST_F(Notify, SharedAcrossThreadsTheResourceIsFreedExactlyOnce)
{
    for (int round = 0; round < 50; round++) {
        g_freed = 0;
        BASE_RESOURCE_REF_S *h = nullptr;
        ASSERT_EQ(0, base_resource_ref_create(pal_malloc(4), count_free, &h));
        // Creation gives one reference and these seven make eight, one per thread below. They are
        // all taken before a thread starts, so the count cannot reach zero while another thread
        // has yet to release.
        for (int i = 0; i < 7; i++) {
            base_resource_ref_inc(h);
        }
        std::vector<std::thread> holders;
        for (int i = 0; i < 8; i++) {
            holders.emplace_back([h] { base_resource_ref_release(h); });
        }
        for (auto &t : holders) {
            t.join();
        }
        EXPECT_EQ(1, g_freed.load());
    }
}

// Results may arrive on the timer's thread while the test's thread reads them, so both sides take
// mu.
struct Outcome {
    std::mutex mu;
    std::vector<int> results;
    void add(int r)
    {
        std::lock_guard<std::mutex> l(mu);
        results.push_back(r);
    }
    // Returns a snapshot, so the caller can compare it without holding the lock.
    std::vector<int> copy()
    {
        std::lock_guard<std::mutex> l(mu);
        return results;
    }
};

void on_notify(int result, void *user)
{
    ((Outcome *)user)->add(result);
}

TEST_F(Notify, TimeOutNotifiesTwo)
{
    NOTIFY_HANDLE h = nullptr;
    ASSERT_EQ(0, create_notify_handle(&h));
    Outcome out;
    ASSERT_EQ(0, register_notify_handle(h, on_notify, &out, 50));
    ASSERT_TRUE(wait_until([&] { return out.copy().size() == 1; }));
    EXPECT_EQ(std::vector<int>{NOTIFY_TIMEOUT}, out.copy());
    EXPECT_EQ(0, notify_handle_finish(h)); // already notified: nothing more
    sleep_ms(20);
    EXPECT_EQ(1u, out.copy().size());
    // The time-out is far longer than the test runs, so the second result can only come from
    // notify_handle_error.
    ASSERT_EQ(0, register_notify_handle(h, on_notify, &out, 600000)); // once more
    EXPECT_EQ(0, notify_handle_error(h));
    EXPECT_EQ((std::vector<int>{NOTIFY_TIMEOUT, NOTIFY_ERROR}), out.copy());
    EXPECT_EQ(0, release_notify_handle(&h));
    EXPECT_EQ(nullptr, h);
    // The first release set h to null, so this one is refused as a bad argument.
    EXPECT_EQ(-2, release_notify_handle(&h));
}

TEST_F(Notify, FinishBeforeTheTimeOutNotifiesZeroOnly)
{
    NOTIFY_HANDLE h = nullptr;
    ASSERT_EQ(0, create_notify_handle(&h));
    Outcome out;
    ASSERT_EQ(0, register_notify_handle(h, on_notify, &out, 100));
    EXPECT_EQ(0, notify_handle_finish(h));
    // Waits twice the time-out, long enough for a timer left running to add a second result.
    sleep_ms(200);
    EXPECT_EQ(std::vector<int>{NOTIFY_FINISH}, out.copy());
    EXPECT_EQ(0, release_notify_handle(&h));
}

TEST_F(Notify, UnregisteredHandleHasNoCallback)
{
    NOTIFY_HANDLE h = nullptr;
    ASSERT_EQ(0, create_notify_handle(&h));
    // Empties the capture so that the message found below must come from this call.
    LogCapture::get().clear();
    EXPECT_EQ(-1, notify_handle_error(h));
    EXPECT_TRUE(LogCapture::get().contains("func null"));
    EXPECT_EQ(-2, register_notify_handle(h, nullptr, nullptr, 10));
    EXPECT_EQ(-2, register_notify_handle(nullptr, on_notify, nullptr, 10));
    EXPECT_EQ(0, release_notify_handle(&h));
}

// A finish racing a time-out that is already running notifies exactly once.
TEST_F(Notify, FinishMeetingARunningTimeOutNotifiesOnce)
{
    NOTIFY_HANDLE h = nullptr;
    ASSERT_EQ(0, create_notify_handle(&h));
    Outcome out;
    const int kRounds = 300;
    for (int i = 0; i < kRounds; i++) {
        ASSERT_EQ(0, register_notify_handle(h, on_notify, &out, 1));
        // The delay runs from 700 to 1500 microseconds in steps of 100, around the time-out of 1
        // ms: i = 3 gives 1000. As 9 is odd, each delay meets both finish and error over 18
        // rounds.
        std::this_thread::sleep_for(std::chrono::microseconds(700 + (i % 9) * 100));
        if (i % 2) {
            notify_handle_finish(h);
        } else {
            notify_handle_error(h);
        }
        // A second result in one round would push the size past i + 1, and the wait would then
        // fail.
        ASSERT_TRUE(wait_until([&] { return out.copy().size() == (size_t)(i + 1); }));
    }
    sleep_ms(20);
    auto results = out.copy();
    EXPECT_EQ((size_t)kRounds, results.size());
    EXPECT_EQ(0, release_notify_handle(&h));
}

// The user pointer already carries the Outcome, so the gate reaches the callback through this
// global. It must be set before the handle is registered.
Gate *g_timeout_gate = nullptr;
void blocking_notify(int result, void *user)
{
    ((Outcome *)user)->add(result);
    // The result is stored before blocking, so the test can read it while the callback is held
    // here.
    if (result == NOTIFY_TIMEOUT) {
        g_timeout_gate->wait();
    }
}

TEST_F(Notify, FinishDuringTheTimeOutCallbackDoesNotNotifyAgain)
{
    NOTIFY_HANDLE h = nullptr;
    ASSERT_EQ(0, create_notify_handle(&h));
    Outcome out;
    Gate gate;
    g_timeout_gate = &gate;
    ASSERT_EQ(0, register_notify_handle(h, blocking_notify, &out, 1));
    gate.wait_entered(); // the time-out callback runs now on "sys_timer"
    EXPECT_EQ(0, notify_handle_finish(h));
    EXPECT_EQ(std::vector<int>{NOTIFY_TIMEOUT}, out.copy());
    // Called on the test's own thread, this would never return, because the gate is opened further
    // down. The join then keeps out, gate and h alive until the release is done.
    std::thread releaser([&] { EXPECT_EQ(0, release_notify_handle(&h)); }); // waits for the callback
    sleep_ms(20);
    gate.open();
    releaser.join();
    EXPECT_EQ(std::vector<int>{NOTIFY_TIMEOUT}, out.copy());
}

} // namespace
