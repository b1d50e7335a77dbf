// Event bus: ordering, kinds, pending subscriptions, name checks, threads.
#include "base_event.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> g_calls;
int cb_a(void *) {
    g_calls.push_back("A");
    return 0;
}
int cb_b(void *) {
    g_calls.push_back("B");
    return 0;
}
int cb_c(void *) {
    g_calls.push_back("C");
    return 0;
}
int cb_fail(void *) {
    g_calls.push_back("F");
    return -1;
}
int cb_data(void *d) {
    g_calls.push_back(std::string("data:") + (const char *)d);
    return 0;
}

struct Bus : ::testing::Test {
    void SetUp() override { g_calls.clear(); }
};

// Unique event names per test: events live for the whole process.
TEST_F(Bus, PublishWithoutSubscribersCreatesEvent) {
    int before = qx_event_count();
    EXPECT_EQ(0, qx_publish_event("ev.nobody", nullptr));
    EXPECT_EQ(before + 1, qx_event_count());
    EXPECT_EQ(0, qx_publish_event("ev.nobody", nullptr));
    EXPECT_EQ(before + 1, qx_event_count());
}

TEST_F(Bus, BusStartsWithRebootEvents) {
    int before = qx_event_count();
    qx_publish_event(EVENT_DEV_REBOOT_REQ, nullptr);
    qx_publish_event(EVENT_DEV_REBOOT_ACK, nullptr);
    EXPECT_EQ(before, qx_event_count());
}

TEST_F(Bus, PendingSubscriptionRunsAtFirstPublish) {
    ASSERT_EQ(0, qx_subscribe_event("ev.pending", "t", cb_data, SUBSCRIBE_TYPE_NORMAL));
    char text[] = "x";
    EXPECT_EQ(0, qx_publish_event("ev.pending", text));
    EXPECT_EQ((std::vector<std::string>{"data:x"}), g_calls);
}

TEST_F(Bus, EmergencyFirstNewestFirst) {
    qx_subscribe_event("ev.order", "a", cb_a, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event("ev.order", "b", cb_b, SUBSCRIBE_TYPE_EMERGENCY);
    qx_subscribe_event("ev.order", "c", cb_c, SUBSCRIBE_TYPE_EMERGENCY);
    qx_publish_event("ev.order", nullptr); // pending ones moved on creation
    EXPECT_EQ((std::vector<std::string>{"C", "B", "A"}), g_calls);
    g_calls.clear();
    qx_publish_event("ev.order", nullptr);
    EXPECT_EQ((std::vector<std::string>{"C", "B", "A"}), g_calls);
}

TEST_F(Bus, OrderOnExistingEvent) {
    qx_publish_event("ev.order2", nullptr);
    qx_subscribe_event("ev.order2", "a", cb_a, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event("ev.order2", "b", cb_b, SUBSCRIBE_TYPE_EMERGENCY);
    qx_subscribe_event("ev.order2", "c", cb_c, 77); // unknown kind: normal
    qx_publish_event("ev.order2", nullptr);
    EXPECT_EQ((std::vector<std::string>{"B", "A", "C"}), g_calls);
}

TEST_F(Bus, DuplicateSubscriptionIsOne) {
    for (const char *ev : {"ev.dup.pend", "ev.dup.live"}) {
        if (std::string(ev) == "ev.dup.live") qx_publish_event(ev, nullptr);
        g_calls.clear();
        EXPECT_EQ(0, qx_subscribe_event(ev, "same", cb_a, SUBSCRIBE_TYPE_NORMAL));
        EXPECT_EQ(0, qx_subscribe_event(ev, "same", cb_a, SUBSCRIBE_TYPE_ONETIME)); // kind ignored
        EXPECT_EQ(0, qx_subscribe_event(ev, "same", cb_b, SUBSCRIBE_TYPE_NORMAL));  // other callback
        qx_publish_event(ev, nullptr);
        qx_publish_event(ev, nullptr);
        EXPECT_EQ((std::vector<std::string>{"A", "B", "A", "B"}), g_calls) << ev;
    }
}

TEST_F(Bus, OneTimeRunsOnce) {
    qx_subscribe_event("ev.once", "o", cb_a, SUBSCRIBE_TYPE_ONETIME);
    qx_subscribe_event("ev.once", "n", cb_b, SUBSCRIBE_TYPE_NORMAL);
    qx_publish_event("ev.once", nullptr);
    qx_publish_event("ev.once", nullptr);
    EXPECT_EQ((std::vector<std::string>{"A", "B", "B"}), g_calls);
    // A one-time subscription without callback is removed all the same.
    qx_subscribe_event("ev.once", "nocb", nullptr, SUBSCRIBE_TYPE_ONETIME);
    g_calls.clear();
    qx_publish_event("ev.once", nullptr);
    EXPECT_EQ((std::vector<std::string>{"B"}), g_calls);
}

TEST_F(Bus, ResultIsLastCallbackThatRan) {
    qx_subscribe_event("ev.ret1", "f", cb_fail, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event("ev.ret1", "a", cb_a, SUBSCRIBE_TYPE_NORMAL);
    EXPECT_EQ(0, qx_publish_event("ev.ret1", nullptr));
    EXPECT_EQ((std::vector<std::string>{"F", "A"}), g_calls);
    qx_subscribe_event("ev.ret2", "a", cb_a, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event("ev.ret2", "f", cb_fail, SUBSCRIBE_TYPE_NORMAL);
    EXPECT_EQ(-1, qx_publish_event("ev.ret2", nullptr));
}

TEST_F(Bus, Unsubscribe) {
    qx_subscribe_event("ev.unsub.p", "a", cb_a, SUBSCRIBE_TYPE_NORMAL);
    EXPECT_EQ(0, qx_unsubscribe_event("ev.unsub.p", "a", cb_a));
    qx_publish_event("ev.unsub.p", nullptr);
    EXPECT_TRUE(g_calls.empty());
    qx_subscribe_event("ev.unsub.p", "a", cb_a, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event("ev.unsub.p", "b", cb_b, SUBSCRIBE_TYPE_NORMAL);
    EXPECT_EQ(0, qx_unsubscribe_event("ev.unsub.p", "a", cb_b)); // not this pair
    EXPECT_EQ(0, qx_unsubscribe_event("ev.unsub.p", "a", cb_a));
    qx_publish_event("ev.unsub.p", nullptr);
    EXPECT_EQ((std::vector<std::string>{"B"}), g_calls);
    EXPECT_EQ(0, qx_unsubscribe_event("ev.never", "x", cb_a));
}

TEST_F(Bus, NameAndDescriptionChecks) {
    const std::string n16(16, 'n'), n17(17, 'n'), d32(32, 'd'), d33(33, 'd');
    struct {
        const char *name;
        const char *desc;
        int want;
    } cases[] = {
        {n16.c_str(), "ok", 0},
        {n17.c_str(), "ok", OPRT_BASE_EVENT_INVALID_EVENT_NAME},
        {"", "ok", OPRT_BASE_EVENT_INVALID_EVENT_NAME},
        {nullptr, "ok", OPRT_BASE_EVENT_INVALID_EVENT_NAME},
        {"ev.desc", d32.c_str(), 0},
        {"ev.desc", d33.c_str(), OPRT_BASE_EVENT_INVALID_EVENT_DESC},
        {"ev.desc", "", OPRT_BASE_EVENT_INVALID_EVENT_DESC},
        {"ev.desc", nullptr, OPRT_BASE_EVENT_INVALID_EVENT_DESC},
        {n17.c_str(), d33.c_str(), OPRT_BASE_EVENT_INVALID_EVENT_DESC}, // description checked first
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.want, qx_subscribe_event(c.name, c.desc, cb_a, SUBSCRIBE_TYPE_NORMAL));
        EXPECT_EQ(c.want, qx_unsubscribe_event(c.name, c.desc, cb_a));
    }
    EXPECT_EQ(0, qx_publish_event(n16.c_str(), nullptr));
    EXPECT_EQ(OPRT_BASE_EVENT_INVALID_EVENT_NAME, qx_publish_event(n17.c_str(), nullptr));
    EXPECT_EQ(OPRT_BASE_EVENT_INVALID_EVENT_NAME, qx_publish_event("", nullptr));
    EXPECT_EQ(OPRT_BASE_EVENT_INVALID_EVENT_NAME, qx_publish_event(nullptr, nullptr));
}

// A subscriber may publish another event; it runs in the publisher's thread.
TEST_F(Bus, NestedPublishAndPublisherThread) {
    static pthread_t seen;
    qx_subscribe_event(
        "ev.inner", "i",
        [](void *) {
            seen = pthread_self();
            g_calls.push_back("inner");
            return 0;
        },
        SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event(
        "ev.outer", "o",
        [](void *) {
            g_calls.push_back("outer");
            return qx_publish_event("ev.inner", nullptr);
        },
        SUBSCRIBE_TYPE_NORMAL);
    pthread_t publisher{};
    std::thread t([&] {
        publisher = pthread_self();
        qx_publish_event("ev.outer", nullptr);
    });
    t.join();
    EXPECT_EQ((std::vector<std::string>{"outer", "inner"}), g_calls);
    EXPECT_TRUE(pthread_equal(seen, publisher));
}

std::atomic<int> g_count{0};
int cb_count(void *) {
    g_count++;
    return 0;
}

// Publishers and subscribers in several threads keep the lists intact.
TEST_F(Bus, ConcurrentPublishAndSubscribe) {
    g_count = 0;
    qx_subscribe_event("ev.mt", "base", cb_count, SUBSCRIBE_TYPE_NORMAL);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([t] {
            char desc[16];
            for (int i = 0; i < 200; i++) {
                snprintf(desc, sizeof desc, "s%d_%d", t, i % 5);
                qx_subscribe_event("ev.mt", desc, [](void *) { return 0; }, SUBSCRIBE_TYPE_ONETIME);
                qx_publish_event("ev.mt", nullptr);
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(800, g_count.load());
    qx_event_dump();
}

} // namespace

namespace {

// Threads that publish at the same moment in a process where nothing has used the bus yet: the
// bus starts once, and every event and both reboot events are on its list.
[[noreturn]] void first_use_from_many_threads()
{
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([t, &ready, &go] {
            char name[16];
            snprintf(name, sizeof name, "ev.first%d", t);
            ready++;
            while (!go.load())
                ;
            qx_publish_event(name, nullptr);
        });
    while (ready.load() != kThreads)
        ;
    go = true;
    for (auto &t : ts) t.join();
    int missing = 0;
    for (int t = 0; t < kThreads; t++) {
        char name[24];
        snprintf(name, sizeof name, "ev.first%d", t);
        static std::atomic<int> hits;
        hits = 0;
        qx_subscribe_event(name, "chk", [](void *) { hits++; return 0; }, SUBSCRIBE_TYPE_NORMAL);
        qx_publish_event(name, nullptr);
        missing += hits.load() == 1 ? 0 : 1;
    }
    _exit(qx_event_count() == kThreads + 2 && missing == 0 ? 0 : 1);
}

TEST(BusStart, FirstUseFromManyThreadsStartsTheBusOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 10; round++)
        EXPECT_EXIT(first_use_from_many_threads(), ::testing::ExitedWithCode(0), "") << "round " << round;
}

} // namespace
