// Work queues: the two system queues, order, cancelling, the item limit, the blocked test,
// delayed items and releasing a queue under load.
#include "pal_workq_service.h"

#include "heart_work_queue.h"
#include "pal_system.h"
#include "sched_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using namespace sched_test;

namespace {

struct Item {
    Recorder *rec;
    std::string tag;
};

void record_cb(void *data)
{
    Item *it = (Item *)data;
    it->rec->add(it->tag);
}

void gate_cb(void *data)
{
    ((Gate *)data)->wait();
}

std::atomic<int> g_count{0};
void count_cb(void *)
{
    g_count++;
}

class WorkQueue : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        LogCapture::get();
        ASSERT_EQ(0, pal_sw_timer_init());
        ASSERT_EQ(0, pal_workq_init());
        ASSERT_EQ(0, pal_workq_init());
    }
};

TEST_F(WorkQueue, SystemQueuesRunItemsInOrderOnTheirThreads)
{
    for (int id : {WORKQ_SYSTEM, WORKQ_HIGHTPRI}) {
        Recorder rec;
        Gate gate;
        Item a{&rec, "A"}, b{&rec, "B"}, c{&rec, "C"}, d{&rec, "D"};
        ASSERT_EQ(0, pal_workq_schedule(id, gate_cb, &gate));
        gate.wait_entered();
        ASSERT_EQ(0, pal_workq_schedule(id, record_cb, &a));
        ASSERT_EQ(0, pal_workq_schedule(id, record_cb, &b));
        ASSERT_EQ(0, pal_workq_schedule_instant(id, record_cb, &c));
        ASSERT_EQ(0, pal_workq_schedule_instant(id, record_cb, &d));
        EXPECT_EQ(4, pal_workq_get_num(id));
        gate.open();
        ASSERT_TRUE(wait_until([&] { return rec.size() == 4; }));
        EXPECT_EQ((std::vector<std::string>{"D", "C", "A", "B"}), rec.events);
        const char *name = id == WORKQ_SYSTEM ? "wq_system" : "wq_highpri";
        for (auto &t : rec.threads) {
            EXPECT_EQ(name, t);
        }
    }
}

TEST_F(WorkQueue, UnknownQueueIdIsRefused)
{
    EXPECT_EQ(nullptr, pal_workq_get_handle(2));
    EXPECT_EQ(nullptr, pal_workq_get_handle(-1));
    LogCapture::get().clear();
    EXPECT_EQ(-2, pal_workq_schedule(2, count_cb, nullptr));
    EXPECT_TRUE(LogCapture::get().contains("ret:-2"));
    EXPECT_EQ(-2, pal_workq_schedule(WORKQ_SYSTEM, nullptr, nullptr));
    EXPECT_EQ(0xFFFE, pal_workqueue_get_num(nullptr));
    EXPECT_EQ(0, pal_workqueue_check_blocked(nullptr));
}

TEST_F(WorkQueue, CancelClearsMatchingItemsThatStillCountUntilDropped)
{
    Recorder rec;
    Gate gate;
    Item keep{&rec, "keep"}, drop{&rec, "drop"};
    ASSERT_EQ(0, pal_workq_schedule(WORKQ_SYSTEM, gate_cb, &gate));
    gate.wait_entered();
    pal_workq_schedule(WORKQ_SYSTEM, record_cb, &drop);
    pal_workq_schedule(WORKQ_SYSTEM, record_cb, &keep);
    pal_workq_schedule(WORKQ_SYSTEM, count_cb, &drop); // another callback, same data
    EXPECT_EQ(-2, pal_workq_cancel(WORKQ_SYSTEM, nullptr, nullptr));
    EXPECT_EQ(0, pal_workq_cancel(WORKQ_SYSTEM, nullptr, &drop));
    EXPECT_EQ(3, pal_workq_get_num(WORKQ_SYSTEM));
    int before = g_count.load();
    gate.open();
    ASSERT_TRUE(wait_until([&] { return pal_workq_get_num(WORKQ_SYSTEM) == 0 && rec.size() == 1; }));
    EXPECT_EQ("keep", rec.events[0]);
    EXPECT_EQ(before, g_count.load());
}

TEST_F(WorkQueue, ThousandItemLimitAnswersFull)
{
    Gate gate;
    ASSERT_EQ(0, pal_workq_schedule(WORKQ_SYSTEM, gate_cb, &gate));
    gate.wait_entered();
    int before = g_count.load();
    for (int i = 0; i < WORKQ_SYSTEM_DEPTH; i++) {
        ASSERT_EQ(0, pal_workq_schedule(WORKQ_SYSTEM, count_cb, nullptr)) << i;
    }
    EXPECT_EQ(WORKQ_ERR_FULL, pal_workq_schedule(WORKQ_SYSTEM, count_cb, nullptr));
    EXPECT_EQ(WORKQ_ERR_FULL, pal_workq_schedule_instant(WORKQ_SYSTEM, count_cb, nullptr));
    EXPECT_EQ(WORKQ_SYSTEM_DEPTH, pal_workq_get_num(WORKQ_SYSTEM));
    gate.open();
    ASSERT_TRUE(wait_until([&] { return g_count.load() == before + WORKQ_SYSTEM_DEPTH; }));
    ASSERT_TRUE(wait_until([&] { return pal_workq_get_num(WORKQ_SYSTEM) == 0; }));
    EXPECT_EQ(0, pal_workq_schedule(WORKQ_SYSTEM, count_cb, nullptr));
}

TEST_F(WorkQueue, BlockedQueueIsDetectedOnTheSecondLook)
{
    WORKQUEUE_HANDLE q = pal_workq_get_handle(WORKQ_HIGHTPRI);
    ASSERT_TRUE(wait_until([&] { return pal_workq_get_num(WORKQ_HIGHTPRI) == 0; }));
    EXPECT_EQ(0, pal_workqueue_check_blocked(q)); // idle: never blocked
    EXPECT_EQ(0, pal_workqueue_check_blocked(q));

    Gate gate;
    pal_workq_schedule(WORKQ_HIGHTPRI, gate_cb, &gate);
    gate.wait_entered();
    pal_workq_schedule(WORKQ_HIGHTPRI, count_cb, nullptr);
    pal_workqueue_check_blocked(q); // may already see it, as the thread left its wait since the idle looks
    EXPECT_EQ(1, pal_workqueue_check_blocked(q));
    EXPECT_EQ(1, pal_workqueue_check_blocked(q));
    LogCapture::get().clear();
    pal_workq_get_num(WORKQ_HIGHTPRI);
    EXPECT_TRUE(LogCapture::get().contains("last_cb"));
    gate.open();
    ASSERT_TRUE(wait_until([&] { return pal_workq_get_num(WORKQ_HIGHTPRI) == 0; }));
    sleep_ms(20);
    EXPECT_EQ(0, pal_workqueue_check_blocked(q));
}

TEST_F(WorkQueue, DelayedItemRunsAfterItsDelayOnItsQueue)
{
    Recorder rec;
    Item it{&rec, "late"};
    DELAYED_WORK_HANDLE w = nullptr;
    ASSERT_EQ(0, pal_workq_init_delayed(WORKQ_SYSTEM, record_cb, &it, &w));
    uint64_t start = pal_system_get_millisecond();
    ASSERT_EQ(0, pal_workq_start_delayed(w, 100, TIMER_ONCE));
    ASSERT_TRUE(wait_until([&] { return rec.size() == 1; }));
    EXPECT_GE(pal_system_get_millisecond() - start, 100u);
    EXPECT_EQ("wq_system", rec.threads[0]);
    EXPECT_EQ(0, pal_workq_stop_delayed(w));
    EXPECT_EQ(0, pal_workq_cancel_delayed(w));
    EXPECT_EQ(-2, pal_workq_start_delayed(nullptr, 1, TIMER_ONCE));
    EXPECT_EQ(-2, pal_workq_cancel_delayed(nullptr));
}

struct Slow {
    std::atomic<int> runs{0};
};
void slow_cb(void *data)
{
    ((Slow *)data)->runs++;
    sleep_ms(250);
}

TEST_F(WorkQueue, CyclicDelayedItemAccumulatesRunsBehindSlowWork)
{
    THREAD_CFG_T cfg = {4096, 3, "wq_test_slow"};
    WORKQUEUE_HANDLE q = nullptr;
    ASSERT_EQ(0, pal_workqueue_create(50, &cfg, &q));
    Slow slow;
    DELAYED_WORK_HANDLE w = nullptr;
    ASSERT_EQ(0, pal_workqueue_init_delayed(q, slow_cb, &slow, &w));
    pal_workqueue_start_delayed(w, 100, TIMER_CYCLE);
    ASSERT_TRUE(wait_until([&] { return pal_workqueue_get_num(q) >= 3; }));
    EXPECT_EQ(0, pal_workqueue_cancel_delayed(w)); // waiting runs are cancelled with it
    int runs = slow.runs.load();
    EXPECT_EQ(0, pal_workqueue_release(q));
    EXPECT_LE(slow.runs.load(), runs + 1);
}

TEST_F(WorkQueue, ReleaseWaitsForTheRunningItemAndDropsTheRest)
{
    THREAD_CFG_T cfg = {4096, 3, "wq_test_rel"};
    WORKQUEUE_HANDLE q = nullptr;
    ASSERT_EQ(-2, pal_workqueue_create(0, &cfg, &q));
    ASSERT_EQ(0, pal_workqueue_create(10, &cfg, &q));
    EXPECT_NE(nullptr, pal_workqueue_get_thread(q));
    Slow slow;
    int before = g_count.load();
    pal_workqueue_schedule(q, slow_cb, &slow);
    ASSERT_TRUE(wait_until([&] { return slow.runs.load() == 1; }));
    for (int i = 0; i < 5; i++) {
        pal_workqueue_schedule(q, count_cb, nullptr);
    }
    EXPECT_EQ(0, pal_workqueue_release(q));
    sleep_ms(20);
    EXPECT_EQ(before, g_count.load());
}

TEST_F(WorkQueue, CreateAndReleaseUnderConcurrentScheduling)
{
    for (int round = 0; round < 10; round++) {
        THREAD_CFG_T cfg = {4096, 3, "wq_test_churn"};
        WORKQUEUE_HANDLE q = nullptr;
        ASSERT_EQ(0, pal_workqueue_create(100, &cfg, &q));
        std::atomic<bool> stop{false};
        std::vector<std::thread> posters;
        for (int t = 0; t < 3; t++) {
            posters.emplace_back([&] {
                while (!stop) {
                    int ret = pal_workqueue_schedule(q, count_cb, nullptr);
                    EXPECT_TRUE(ret == 0 || ret == WORKQ_ERR_FULL);
                }
            });
        }
        sleep_ms(5);
        stop = true;
        for (auto &p : posters) {
            p.join();
        }
        EXPECT_EQ(0, pal_workqueue_release(q));
    }
}

TEST_F(WorkQueue, HeartbeatJobsRunOnTheSystemQueue)
{
    Recorder rec;
    Item it{&rec, "beat"};
    LogCapture::get().clear();
    EXPECT_EQ(0, heart_work_queue_init());
    EXPECT_TRUE(LogCapture::get().contains("heart work queue create success"));
    EXPECT_EQ(0, heart_work_queue_add(record_cb, &it));
    EXPECT_TRUE(LogCapture::get().contains("heart work queue add success"));
    ASSERT_TRUE(wait_until([&] { return rec.size() == 1; }));
    EXPECT_EQ("wq_system", rec.threads[0]);
    EXPECT_EQ(-2, heart_work_queue_add(nullptr, nullptr));
    EXPECT_TRUE(LogCapture::get().contains("heart work queue add fails. ret:-2"));
}

TEST_F(WorkQueue, DumpListsWaitingItems)
{
    LogCapture::get().clear();
    pal_workq_dump(WORKQ_SYSTEM);
    EXPECT_TRUE(LogCapture::get().contains("---------workq-0 dump begin---------"));
    EXPECT_TRUE(LogCapture::get().contains("---------workq-0 dump end---------"));
}

} // namespace
