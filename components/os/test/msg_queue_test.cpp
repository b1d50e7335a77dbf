// Message queues and modules: dispatch by id on the module's thread, the limit, urgent and
// cancelled messages, timer messages, and freeing against running handlers and posters.
#include "gw_uni_msg_queue.h"

#include "base_event.h"
#include "pal_system.h"
#include "sched_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using namespace sched_test;

namespace {

Recorder *g_rec = nullptr;
void record_handler(GW_UNI_MSG_S *msg)
{
    g_rec->add(std::string((const char *)msg->data) + ":" + std::to_string(msg->len));
}
void record_other(GW_UNI_MSG_S *msg)
{
    g_rec->add(std::string("other:") + (const char *)msg->data);
}
void gate_handler(GW_UNI_MSG_S *msg)
{
    ((Gate *)msg->data)->wait();
}
void copy_handler(GW_UNI_MSG_S *msg)
{
    g_rec->add(std::string((const char *)msg->data));
    pal_free(msg->data); // a copy belongs to the handler
}
std::atomic<int> g_count{0};
void count_handler(GW_UNI_MSG_S *)
{
    g_count++;
}

std::atomic<int> g_limit_events{0};
int on_limit(void *)
{
    g_limit_events++;
    return 0;
}

class MsgQueue : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        LogCapture::get();
        ASSERT_EQ(0, qx_subscribe_event(EVENT_MSG_QUEUE_LIMIT, "msg_queue_test", on_limit, SUBSCRIBE_TYPE_NORMAL));
    }
    void SetUp() override
    {
        g_rec = &rec;
        THREAD_CFG_T cfg = {4096, 3, "mq_test_mod"};
        ASSERT_EQ(0, CreateModuleAndStart(&mod, nullptr, nullptr, &cfg));
    }
    void TearDown() override
    {
        gate.open(); // also after a failed assertion
        if (mod != nullptr) {
            EXPECT_EQ(0, ReleaseModule(mod));
            pal_free(mod);
        }
    }
    // Blocks the module's thread until the returned gate opens.
    Gate *block()
    {
        uint16_t id;
        EXPECT_EQ(0, ModuleRegisterMsgCb(mod, gate_handler, &id));
        EXPECT_EQ(0, ModulePostMessage(mod, id, &gate, 0));
        gate.wait_entered();
        return &gate;
    }
    Recorder rec;
    Gate gate;
    MODULE_HANDLE mod = nullptr;
};

TEST_F(MsgQueue, ModuleRunsHandlersByIdOnItsThread)
{
    uint16_t a, b;
    ASSERT_EQ(0, ModuleRegisterMsgCb(mod, record_handler, &a));
    ASSERT_EQ(0, ModuleRegisterMsgCb(mod, record_other, &b));
    EXPECT_EQ(0, a);
    EXPECT_EQ(1, b);
    ASSERT_EQ(0, ModulePostMessage(mod, a, (void *)"x", 7));
    ASSERT_EQ(0, ModulePostMessage(mod, b, (void *)"y", 0));
    ASSERT_TRUE(wait_until([&] { return rec.size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"x:7", "other:y"}), rec.events);
    EXPECT_EQ("mq_test_mod", rec.threads[0]);
}

TEST_F(MsgQueue, IdsAreLowestFreeSlotsAndTheTableGrows)
{
    uint16_t ids[6];
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(0, ModuleRegisterMsgCb(mod, count_handler, &ids[i]));
        EXPECT_EQ(i, ids[i]);
    }
    EXPECT_EQ(0, ModuleUnregisterMsgCb(mod, 1));
    EXPECT_EQ(0, ModuleUnregisterMsgCb(mod, 1)); // already empty
    EXPECT_EQ(-2, ModuleUnregisterMsgCb(mod, 8)); // beyond the 8 slots
    uint16_t again;
    ASSERT_EQ(0, ModuleRegisterMsgCb(mod, count_handler, &again));
    EXPECT_EQ(1, again);
    uint16_t out = 0;
    EXPECT_EQ(-2, ModuleRegisterMsgCb(mod, nullptr, &out));
    EXPECT_EQ(GW_MSG_ID_INVALID, out);
    EXPECT_EQ(-2, ModuleRegisterMsgCb(nullptr, count_handler, &out));
}

TEST_F(MsgQueue, UrgentMessagesGoFirstAndUnknownIdsAreDroppedSilently)
{
    uint16_t id;
    ASSERT_EQ(0, ModuleRegisterMsgCb(mod, record_handler, &id));
    block();
    ModulePostMessage(mod, id, (void *)"A", 0);
    ModulePostMessage(mod, 77, (void *)"never", 0); // no handler
    ModulePostMessage(mod, id, (void *)"B", 0);
    ModulePostInstancyMessage(mod, id, (void *)"C", 0);
    ModulePostInstancyMessage(mod, id, (void *)"D", 0);
    uint32_t n = 0;
    EXPECT_EQ(0, ModuleGetMsgNum(mod, &n));
    EXPECT_EQ(6u, n); // the running message still counts
    EXPECT_EQ((GW_MSG_HANDLER)gate_handler, ModuleGetRunningCb(mod));
    gate.open();
    ASSERT_TRUE(wait_until([&] { return rec.size() == 4; }));
    EXPECT_EQ((std::vector<std::string>{"D:0", "C:0", "A:0", "B:0"}), rec.events);
    ASSERT_TRUE(wait_until([&] { return ModuleGetMsgNum(mod, &n) == 0 && n == 0; }));
}

TEST_F(MsgQueue, CancelledMessagesAreSkipped)
{
    uint16_t keep, cancel;
    ASSERT_EQ(0, ModuleRegisterMsgCb(mod, record_handler, &keep));
    ASSERT_EQ(0, ModuleRegisterMsgCb(mod, record_other, &cancel));
    block();
    ModulePostMessage(mod, cancel, (void *)"c1", 0);
    ModulePostMessage(mod, keep, (void *)"k", 0);
    ModulePostMessage(mod, cancel, (void *)"c2", 0);
    uint32_t n = 0;
    EXPECT_EQ(0, gw_uni_msg_queue_count_by_id(mod->queue, cancel, &n));
    EXPECT_EQ(2u, n);
    gw_uni_msg_queue_invalidate_id(mod->queue, cancel);
    EXPECT_EQ(0, gw_uni_msg_queue_count_by_id(mod->queue, cancel, &n));
    EXPECT_EQ(0u, n);
    gate.open();
    ASSERT_TRUE(wait_until([&] { return rec.size() == 1; }));
    sleep_ms(20);
    EXPECT_EQ((std::vector<std::string>{"k:0"}), rec.events);
}

TEST_F(MsgQueue, ThousandMessageLimitAnswersFullAndIsReported)
{
    uint16_t id;
    ASSERT_EQ(0, ModuleRegisterMsgCb(mod, count_handler, &id));
    block(); // the blocking message is the first of the 1000
    for (int i = 1; i < GW_MSG_QUEUE_LIMIT; i++) {
        ASSERT_EQ(0, ModulePostMessage(mod, id, nullptr, 0)) << i;
    }
    int events = g_limit_events.load();
    LogCapture::get().clear();
    EXPECT_EQ(OPRT_MSG_QUEUE_FULL, ModulePostMessage(mod, id, nullptr, 0));
    EXPECT_EQ(OPRT_MSG_QUEUE_FULL, ModulePostInstancyMessageMalloc(mod, id, "x", 1)); // copy freed
    EXPECT_TRUE(LogCapture::get().contains("msg queue out of limit[1000], msgID: " + std::to_string(id)));
    EXPECT_EQ(events + 2, g_limit_events.load());
    int before = g_count.load();
    gate.open();
    ASSERT_TRUE(wait_until([&] { return g_count.load() >= before + 1; }));
    EXPECT_EQ(0, ModulePostMessage(mod, id, nullptr, 0));
    ASSERT_TRUE(wait_until([&] { return g_count.load() == before + GW_MSG_QUEUE_LIMIT; }));
}

TEST_F(MsgQueue, MallocPostsHandTheHandlerACopy)
{
    uint16_t id;
    ASSERT_EQ(0, ModuleRegisterMsgCb(mod, copy_handler, &id));
    char text[] = "copied";
    ASSERT_EQ(0, ModulePostMessageMalloc(mod, id, text, sizeof(text)));
    text[0] = 'X';
    ASSERT_EQ(0, ModulePostInstancyMessageMalloc(mod, id, "urgent", 7));
    ASSERT_TRUE(wait_until([&] { return rec.size() == 2; }));
    EXPECT_NE(rec.events.end(), std::find(rec.events.begin(), rec.events.end(), "copied"));
}

TEST(MsgQueueRaw, PeekAndFindOnAQueueNobodyServes)
{
    GW_UNI_MSG_QUEUE_HANDLE q = nullptr;
    EXPECT_EQ(-2, gw_uni_msg_queue_create(nullptr));
    ASSERT_EQ(0, gw_uni_msg_queue_create(&q));
    GW_UNI_MSG_NODE_S *node = nullptr;
    EXPECT_EQ(OPRT_MSG_QUEUE_EMPTY, gw_uni_msg_queue_peek(q, &node));
    EXPECT_EQ(OPRT_MSG_NOT_FOUND, gw_uni_msg_queue_find_by_id(q, 3, &node));
    EXPECT_EQ(0, gw_uni_msg_queue_post(q, 3, nullptr, 1));
    EXPECT_EQ(0, gw_uni_msg_queue_post_head(q, 4, nullptr, 2));
    ASSERT_EQ(0, gw_uni_msg_queue_peek(q, &node));
    EXPECT_EQ(4, node->msg.msg_id);
    ASSERT_EQ(0, gw_uni_msg_queue_find_by_id(q, 3, &node));
    EXPECT_EQ(1u, node->msg.len);
    EXPECT_EQ(-2, gw_uni_msg_queue_post(nullptr, 0, nullptr, 0));
    EXPECT_EQ(nullptr, gw_uni_msg_queue_get_running_cb(q));
    EXPECT_EQ(0, gw_uni_msg_queue_free(q)); // never served: no wait; waiting nodes freed
}

// Timer messages run their callbacks on the module's thread.
struct TmProbe {
    Recorder *rec;
    std::atomic<int> fired{0};
    int stop_after = 0;
};
void tm_cb(GW_TM_MSG_S *tm)
{
    TmProbe *p = (TmProbe *)tm->data;
    p->rec->add("tm");
    if (++p->fired == p->stop_after) {
        ModuleStopTmMsg(tm);
    }
}

TEST_F(MsgQueue, TimerMessagesRunOnTheModuleThread)
{
    TmProbe p{&rec};
    p.stop_after = 3;
    GW_TM_MSG_S *tm = nullptr;
    ASSERT_EQ(-2, ModuleCreateTmMsg(mod, &p, nullptr, &tm));
    ASSERT_EQ(0, ModuleCreateTmMsg(mod, &p, tm_cb, &tm));
    ASSERT_EQ(0, ModuleStartTmMsg(tm, 10, TIMER_CYCLE));
    ASSERT_TRUE(wait_until([&] { return p.fired.load() >= 3; }));
    sleep_ms(60);
    EXPECT_EQ(3, p.fired.load());
    for (auto &t : rec.threads) {
        EXPECT_EQ("mq_test_mod", t);
    }
    EXPECT_EQ(0, ModuleReleaseTmMsg(tm));
}

TEST_F(MsgQueue, CyclicTimerMessageQueuesUpBehindABlockedHandler)
{
    TmProbe p{&rec};
    GW_TM_MSG_S *tm = nullptr;
    ASSERT_EQ(0, ModuleCreateTmMsg(mod, &p, tm_cb, &tm));
    block();
    ModuleStartTmMsg(tm, 20, TIMER_CYCLE);
    uint32_t n = 0;
    ASSERT_TRUE(wait_until([&] { return gw_uni_msg_queue_count_by_id(mod->queue, tm->msg_id, &n) == 0 && n >= 5; }));
    ModuleReleaseTmMsg(tm); // its waiting firings are cancelled
    gate.open();
    sleep_ms(50);
    EXPECT_EQ(0, p.fired.load());
}

// Releasing a timer message while it fires and runs: no firing may touch the freed record.
void slow_tm_cb(GW_TM_MSG_S *tm)
{
    std::atomic<int> *runs = (std::atomic<int> *)tm->data;
    sleep_ms(2);
    (*runs)++;
}

TEST_F(MsgQueue, ReleasingTimerMessagesWhileTheyFireAndRun)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([this] {
            for (int i = 0; i < 60; i++) {
                auto *runs = new std::atomic<int>(0);
                GW_TM_MSG_S *tm = nullptr;
                ASSERT_EQ(0, ModuleCreateTmMsg(mod, runs, slow_tm_cb, &tm));
                ModuleStartTmMsg(tm, 1, TIMER_CYCLE);
                std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 7)));
                ModuleReleaseTmMsg(tm);
                delete runs; // a late callback would be a use after free
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
}

// A callback that starts its own timer again while another thread releases the record: the
// release leaves it no timer to start (the start answers -2), never a freed one.
void restarting_tm_cb(GW_TM_MSG_S *tm)
{
    sleep_ms(2);
    ModuleStartTmMsg(tm, 1, TIMER_ONCE);
}

TEST_F(MsgQueue, ACallbackStartingItsTimerWhileTheRecordIsReleased)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([this] {
            for (int i = 0; i < 60; i++) {
                GW_TM_MSG_S *tm = nullptr;
                ASSERT_EQ(0, ModuleCreateTmMsg(mod, nullptr, restarting_tm_cb, &tm));
                ModuleStartTmMsg(tm, 1, TIMER_ONCE);
                std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 7)));
                ModuleReleaseTmMsg(tm);
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
}

// Freeing a module while its handler runs waits for the handler, which still uses the queue.
std::atomic<int> g_late_post{1};
void late_poster(GW_UNI_MSG_S *msg)
{
    MODULE_HANDLE m = (MODULE_HANDLE)msg->data;
    sleep_ms(150);
    g_late_post = ModulePostMessage(m, msg->msg_id, m, 0); // refused: the module is being released
}

TEST_F(MsgQueue, ReleaseWaitsForTheRunningHandler)
{
    uint16_t id;
    ASSERT_EQ(0, ModuleRegisterMsgCb(mod, late_poster, &id));
    ASSERT_EQ(0, ModulePostMessage(mod, id, mod, 0));
    ASSERT_TRUE(wait_until([&] { return ModuleGetRunningCb(mod) != nullptr; }));
    EXPECT_EQ(0, ReleaseModule(mod));
    EXPECT_EQ(-2, g_late_post.load());
    EXPECT_EQ(-2, ModulePostMessage(mod, id, nullptr, 0));
    EXPECT_EQ(-2, ReleaseModule(mod));
    pal_free(mod);
    mod = nullptr;
}

TEST_F(MsgQueue, PostingWhileTheModuleIsReleased)
{
    for (int round = 0; round < 20; round++) {
        THREAD_CFG_T cfg = {4096, 3, "mq_test_churn"};
        MODULE_HANDLE m = nullptr;
        ASSERT_EQ(0, CreateModuleAndStart(&m, nullptr, nullptr, &cfg));
        uint16_t id;
        ASSERT_EQ(0, ModuleRegisterMsgCb(m, count_handler, &id));
        std::atomic<bool> go{false};
        std::atomic<int> refused{0};
        std::vector<std::thread> posters;
        for (int t = 0; t < 4; t++) {
            posters.emplace_back([&] {
                while (!go) {
                }
                for (int i = 0; i < 400; i++) {
                    int ret = i % 2 ? ModulePostMessage(m, id, nullptr, 0) : ModulePostInstancyMessage(m, id, nullptr, 0);
                    if (ret == -2) {
                        refused++;
                    } else {
                        EXPECT_TRUE(ret == 0 || ret == OPRT_MSG_QUEUE_FULL) << ret;
                    }
                }
            });
        }
        go = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        EXPECT_EQ(0, ReleaseModule(m));
        for (auto &p : posters) {
            p.join();
        }
        EXPECT_EQ(-2, ModulePostMessage(m, id, nullptr, 0));
        pal_free(m);
    }
}

void self_release(GW_UNI_MSG_S *msg)
{
    MODULE_HANDLE m = (MODULE_HANDLE)msg->data;
    EXPECT_EQ(0, ReleaseModule(m));
    g_rec->add("released");
}

TEST_F(MsgQueue, HandlerMayReleaseItsOwnModule)
{
    uint16_t id;
    ASSERT_EQ(0, ModuleRegisterMsgCb(mod, self_release, &id));
    ModulePostMessage(mod, id, mod, 0);
    ModulePostMessage(mod, id, mod, 0); // dropped with the queue
    ASSERT_TRUE(wait_until([&] { return rec.size() == 1; }));
    sleep_ms(50);
    EXPECT_EQ(1u, rec.size());
    EXPECT_EQ(-2, ModulePostMessage(mod, id, nullptr, 0));
    pal_free(mod);
    mod = nullptr;
}

} // namespace
