// Message module over "wq_highpri": ids, posts by id in queue order, cancelling on unregister,
// timer messages and their release against firings in flight.
#include "com_mmod.h"

#include "pal_system.h"
#include "pal_workq_service.h"
#include "sched_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using namespace sched_test;

namespace {

Recorder g_rec;

void record(const std::string &e) { g_rec.add(e); }
size_t events() { return g_rec.size(); }
void reset() { g_rec.clear(); }

void text_cb(GW_UNI_MSG_S *msg)
{
    record((const char *)msg->data);
}
void copy_cb(GW_UNI_MSG_S *msg)
{
    record((const char *)msg->data);
    pal_free(msg->data);
}
void gate_item(void *data)
{
    ((Gate *)data)->wait();
}
void other_item(void *data)
{
    record(std::string("other:") + (const char *)data);
}

class ComMmod : public ::testing::Test {
protected:
    static void SetUpTestSuite() { LogCapture::get(); }
    void SetUp() override { reset(); }
    // Holds "wq_highpri" until the gate opens.
    void block()
    {
        ASSERT_EQ(0, pal_workq_schedule(WORKQ_HIGHTPRI, gate_item, &gate));
        gate.wait_entered();
    }
    Gate gate;
};

TEST_F(ComMmod, IdsGrowByFiveAndReuseTheLowestFreeSlot)
{
    uint16_t ids[6];
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(0, cmmod_reg_msgcb(text_cb, &ids[i]));
        EXPECT_EQ(i, ids[i]);
    }
    EXPECT_EQ(0, cmmod_unreg_msgcb(2));
    EXPECT_EQ(0, cmmod_unreg_msgcb(2));
    uint16_t again;
    ASSERT_EQ(0, cmmod_reg_msgcb(text_cb, &again));
    EXPECT_EQ(2, again);
    EXPECT_EQ(-2, cmmod_unreg_msgcb(10)); // capacity is 10
    EXPECT_EQ(-2, cmmod_reg_msgcb(nullptr, &again));
    for (int i = 0; i < 6; i++) {
        cmmod_unreg_msgcb(ids[i]);
    }
}

TEST_F(ComMmod, PostsRunOnHighPriorityQueueInOrder)
{
    uint16_t id;
    ASSERT_EQ(0, cmmod_reg_msgcb(text_cb, &id));
    LogCapture::get().clear();
    EXPECT_EQ(-2, cmmod_post_msg(99, (void *)"x", 1));
    EXPECT_TRUE(LogCapture::get().contains("cb is null 99"));
    block();
    ASSERT_EQ(0, cmmod_post_msg(id, (void *)"1", 1));
    ASSERT_EQ(0, cmmod_post_msg(id, (void *)"2", 1));
    ASSERT_EQ(0, cmmod_post_instancy_msg(id, (void *)"A", 1));
    ASSERT_EQ(0, cmmod_post_instancy_msg(id, (void *)"B", 1));
    EXPECT_EQ(4, cmmod_dump());
    gate.open();
    ASSERT_TRUE(wait_until([] { return events() == 4; }));
    EXPECT_EQ((std::vector<std::string>{"B", "A", "1", "2"}), g_rec.events);
    EXPECT_EQ("wq_highpri", g_rec.threads[0]);
    cmmod_unreg_msgcb(id);
}

TEST_F(ComMmod, UnregisterCancelsOnlyItsOwnWaitingMessages)
{
    uint16_t gone, kept;
    ASSERT_EQ(0, cmmod_reg_msgcb(copy_cb, &gone));
    ASSERT_EQ(0, cmmod_reg_msgcb(text_cb, &kept));
    block();
    ASSERT_EQ(0, cmmod_post_msg_malloc(gone, "gone", 5)); // its copy is freed with the message
    ASSERT_EQ(0, pal_workq_schedule(WORKQ_HIGHTPRI, other_item, (void *)"item"));
    ASSERT_EQ(0, cmmod_post_instancy_msg_malloc(gone, "gone2", 6));
    ASSERT_EQ(0, cmmod_post_msg(kept, (void *)"kept", 5));
    LogCapture::get().clear();
    EXPECT_EQ(0, cmmod_unreg_msgcb(gone));
    EXPECT_EQ(2, LogCapture::get().count("cancel msgID:" + std::to_string(gone)));
    gate.open();
    ASSERT_TRUE(wait_until([] { return events() == 2; }));
    sleep_ms(20);
    EXPECT_EQ((std::vector<std::string>{"other:item", "kept"}), g_rec.events);
    cmmod_unreg_msgcb(kept);
}

TEST_F(ComMmod, MessageWhoseIdLostItsCallbackIsDropped)
{
    uint16_t id;
    ASSERT_EQ(0, cmmod_reg_msgcb(copy_cb, &id));
    block();
    ASSERT_EQ(0, cmmod_post_msg_malloc(id, "late", 5));
    // Unregistering cancels it; a table slot cleared another way would drop it when served.
    LogCapture::get().clear();
    cmmod_unreg_msgcb(id);
    gate.open();
    ASSERT_TRUE(wait_until([] { return pal_workq_get_num(WORKQ_HIGHTPRI) == 0; }));
    EXPECT_EQ(0u, events());
}

struct TmProbe {
    std::atomic<int> fired{0};
};
void tm_cb(CMMOD_TM_MSG_S *tm)
{
    ((TmProbe *)tm->data)->fired++;
    record("tm");
}

TEST_F(ComMmod, TimerMessagesRunOnHighPriorityQueue)
{
    TmProbe p;
    CMMOD_TM_MSG_S *tm = nullptr;
    ASSERT_EQ(-2, cmmod_cr_tm_msg_hand(nullptr, &p, &tm));
    ASSERT_EQ(0, cmmod_cr_tm_msg_hand(tm_cb, &p, &tm));
    ASSERT_EQ(0, cmmod_start_tm_msg(tm, 10, TIMER_CYCLE));
    ASSERT_TRUE(wait_until([&] { return p.fired.load() >= 3; }));
    EXPECT_EQ(0, cmmod_stop_tm_msg(tm));
    EXPECT_EQ("wq_highpri", g_rec.threads[0]);
    EXPECT_EQ(0, cmmod_release_tm_msg(tm));
    EXPECT_EQ(-2, cmmod_release_tm_msg(nullptr));
    EXPECT_EQ(-2, cmmod_start_tm_msg(nullptr, 1, TIMER_ONCE));
}

void slow_tm_cb(CMMOD_TM_MSG_S *tm)
{
    sleep_ms(1);
    (*(std::atomic<int> *)tm->data)++;
}

TEST_F(ComMmod, ReleasingTimerMessagesWhileTheyFireAndRun)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([] {
            for (int i = 0; i < 50; i++) {
                auto *runs = new std::atomic<int>(0);
                CMMOD_TM_MSG_S *tm = nullptr;
                ASSERT_EQ(0, cmmod_cr_tm_msg_hand(slow_tm_cb, runs, &tm));
                cmmod_start_tm_msg(tm, 1, TIMER_CYCLE);
                std::this_thread::sleep_for(std::chrono::microseconds(400 * (i % 6)));
                EXPECT_EQ(0, cmmod_release_tm_msg(tm));
                delete runs; // a late callback would be a use after free
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
}

} // namespace
