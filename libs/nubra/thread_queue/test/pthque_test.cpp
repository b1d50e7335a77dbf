#include "pthque.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <thread>

namespace {

int *item(int v)
{
    int *p = static_cast<int *>(malloc(sizeof(int)));
    *p = v;
    return p;
}

int take(pthque *q, int timeout_ms)
{
    void *out = nullptr;
    if (pthque_MsgqueDeque(q, timeout_ms, &out) != 0)
        return -1;
    int v = *static_cast<int *>(out);
    free(out);
    return v;
}

TEST(Pthque, ArgumentsAreChecked)
{
    pthque *q = nullptr;
    EXPECT_EQ(-1, pthque_MsgqueCreat(nullptr, 2));
    EXPECT_EQ(-1, pthque_MsgqueCreat(&q, 0));
    ASSERT_EQ(0, pthque_MsgqueCreat(&q, 2));
    int x = 0;
    EXPECT_EQ(-1, pthque_MsgqueEnque(nullptr, 0, 0, &x));
    EXPECT_EQ(-1, pthque_MsgqueEnque(q, 2, 0, &x));
    EXPECT_EQ(-1, pthque_MsgqueEnque(q, 0, -2, &x));
    EXPECT_EQ(-1, pthque_MsgqueDeque(nullptr, 0, nullptr));
    EXPECT_EQ(-1, pthque_MsgqueDeque(q, -5, nullptr));
    EXPECT_EQ(-1, pthque_MsgqueCount(nullptr));
    EXPECT_EQ(-1, pthque_MsgqueSetThreshold(q, -1));
    EXPECT_EQ(0, pthque_MsgqueCount(q));
    pthque_MsgqueDestroy(q);
}

struct FullCase {
    int drop;
    int put_result;
    int first_taken;
};

class PthqueFull : public ::testing::TestWithParam<FullCase> {};

// A queue of size 2 holds two items; a third put with time-out 0 fails without drop and, with drop,
// frees the oldest item and stores the third.
TEST_P(PthqueFull, ThirdPut)
{
    const FullCase &c = GetParam();
    pthque *q = nullptr;
    ASSERT_EQ(0, pthque_MsgqueCreat(&q, 2));
    ASSERT_EQ(0, pthque_MsgqueEnque(q, 0, 0, item(1)));
    ASSERT_EQ(0, pthque_MsgqueEnque(q, 0, 0, item(2)));
    int *third = item(3);
    EXPECT_EQ(c.put_result, pthque_MsgqueEnque(q, c.drop, 0, third));
    if (c.put_result != 0)
        free(third); // refused: the caller still owns it
    EXPECT_EQ(2, pthque_MsgqueCount(q));
    EXPECT_EQ(c.first_taken, take(q, 0));
    pthque_MsgqueDestroy(q); // frees what is left
}

INSTANTIATE_TEST_SUITE_P(DropOrNot, PthqueFull,
                         ::testing::Values(FullCase{0, -1, 1}, FullCase{1, 0, 2}));

TEST(Pthque, FifoAcrossTheWrap)
{
    pthque *q = nullptr;
    ASSERT_EQ(0, pthque_MsgqueCreat(&q, 3));
    int next = 0, expect = 0;
    for (int round = 0; round < 5; round++) {
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(0, pthque_MsgqueEnque(q, 0, 0, item(next++)));
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(expect++, take(q, 0));
        for (int i = 0; i < 2; i++)
            ASSERT_EQ(0, pthque_MsgqueEnque(q, 0, -1, item(next++)));
        while (pthque_MsgqueCount(q) > 0)
            EXPECT_EQ(expect++, take(q, 0));
    }
    pthque_MsgqueDestroy(q);
}

TEST(Pthque, EmptyTakeTimesOut)
{
    pthque *q = nullptr;
    ASSERT_EQ(0, pthque_MsgqueCreat(&q, 1));
    EXPECT_EQ(-1, take(q, 0));  // at once
    EXPECT_EQ(-1, take(q, 20)); // after the time-out
    pthque_MsgqueDestroy(q);
}

TEST(Pthque, FullPutTimesOutAndDropsOnTimeOut)
{
    pthque *q = nullptr;
    ASSERT_EQ(0, pthque_MsgqueCreat(&q, 1));
    ASSERT_EQ(0, pthque_MsgqueEnque(q, 0, 0, item(1)));
    int *x = item(2);
    EXPECT_EQ(-1, pthque_MsgqueEnque(q, 0, 20, x));
    EXPECT_EQ(0, pthque_MsgqueEnque(q, 1, 20, x));
    EXPECT_EQ(2, take(q, 0));
    pthque_MsgqueDestroy(q);
}

TEST(Pthque, BlockingTakeIsWokenByAPut)
{
    pthque *q = nullptr;
    ASSERT_EQ(0, pthque_MsgqueCreat(&q, 1));
    int got = 0;
    std::thread taker([&] { got = take(q, -1); });
    std::thread putter([&] { pthque_MsgqueEnque(q, 0, -1, item(42)); });
    putter.join();
    taker.join();
    EXPECT_EQ(42, got);
    pthque_MsgqueDestroy(q);
}

TEST(Pthque, BlockingPutIsWokenByATake)
{
    pthque *q = nullptr;
    ASSERT_EQ(0, pthque_MsgqueCreat(&q, 1));
    ASSERT_EQ(0, pthque_MsgqueEnque(q, 0, 0, item(1)));
    std::thread putter([&] { EXPECT_EQ(0, pthque_MsgqueEnque(q, 0, -1, item(2))); });
    EXPECT_EQ(1, take(q, -1));
    putter.join();
    EXPECT_EQ(2, take(q, -1));
    pthque_MsgqueDestroy(q);
}

TEST(Pthque, ThresholdHoldsItemsBack)
{
    pthque *q = nullptr;
    ASSERT_EQ(0, pthque_MsgqueCreat(&q, 4));
    ASSERT_EQ(0, pthque_MsgqueSetThreshold(q, 1));
    ASSERT_EQ(0, pthque_MsgqueEnque(q, 0, 0, item(1)));
    EXPECT_EQ(-1, take(q, 0)); // one item is not above the threshold
    ASSERT_EQ(0, pthque_MsgqueEnque(q, 0, 0, item(2)));
    EXPECT_EQ(1, take(q, 0));
    EXPECT_EQ(-1, take(q, 10)); // held back again
    pthque_MsgqueSetThreshold(q, 0);
    EXPECT_EQ(2, take(q, 0));
    pthque_MsgqueDestroy(q);
}

void *worker(void *arg)
{
    pthque_thread *rec = static_cast<pthque_thread *>(arg);
    (void)rec;
    return nullptr;
}

TEST(PthqueThread, CreatePostAndReceive)
{
    pthque_thread *rec = nullptr;
    EXPECT_EQ(-1, pthque_ThreadCreat(&rec, worker, 1, 0));
    EXPECT_EQ(-1, pthque_ThreadCreat(&rec, nullptr, 2, 0));
    EXPECT_EQ(-1, pthque_ThreadCreat(&rec, worker, 2, 2));
    ASSERT_EQ(0, pthque_ThreadCreat(&rec, worker, 2, 0));
    pthread_join(rec->thread, nullptr);
    EXPECT_EQ(0, pthque_ThreadPost(rec, 1, 2));
    EXPECT_EQ(0, pthque_ThreadPost(rec, 3, 4));
    EXPECT_EQ(-1, pthque_ThreadPost(rec, 5, 6)); // full, not waiting
    pthque_msg *m = nullptr;
    ASSERT_EQ(0, pthque_ThreadRecv(rec, &m));
    EXPECT_EQ(1u, m->word1);
    EXPECT_EQ(2u, m->word2);
    free(m);
    rec->state = 3;
    EXPECT_EQ(-1, pthque_ThreadPost(rec, 7, 8));
    ASSERT_EQ(0, pthque_ThreadRecv(rec, &m));
    EXPECT_EQ(3u, m->word1);
    free(m);
    EXPECT_EQ(-1, pthque_ThreadRecv(rec, &m));
    pthque_MsgqueDestroy(rec->queue);
    pthread_mutex_destroy(&rec->mutex);
    free(rec);
}

} // namespace
