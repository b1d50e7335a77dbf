// Health monitor on the driven clock: item types, thresholds over consecutive passes, "health.alert",
// the interval and watchdog setters and the run-state report.
#include "devos_test_util.h"

#include "kora_devos_health.h"
#include "kora_svc_online_log.h"
#include "mqc_ng.h"
#include "nw_status_fixture.h"

#include <cjson/cJSON.h>

using namespace devos_test;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

std::atomic<int> g_queries{0};
std::atomic<int> g_notifies{0};
std::vector<int> g_answers; // answers of the query, one per test
std::mutex g_mu;

int scripted_query(void)
{
    std::lock_guard<std::mutex> l(g_mu);
    int i = g_queries.fetch_add(1);
    return i < (int)g_answers.size() ? g_answers[i] : 0;
}

int count_notify(void *)
{
    g_notifies++;
    return 0;
}

// One 5 s pass of the monitor thread.
void pass()
{
    int before = g_queries.load();
    advance(HEALTH_PASS_MS);
    // The pass runs on the monitor thread; a query item tested every pass shows it ran.
    wait_for([&] { return g_queries.load() > before; });
    drain();
}

class Health : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(kora_devos_health_init(60, 600), 0);
        // Tested every pass: marks the end of each pass for the tests.
        s_clock_item = kora_devos_health_item_add(100000, 5, scripted_query, nullptr);
    }
    void SetUp() override
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_answers.clear();
        g_notifies = 0;
        g_queries = 0;
    }
    static int s_clock_item;
};
int Health::s_clock_item = -1;

TEST_F(Health, BuiltInItemsTakeTypes0To9AndAddsContinueAt10)
{
    EXPECT_EQ(s_clock_item, 10);
    HEALTH_ITEM_INFO_S info;
    ASSERT_EQ(kora_devos_health_item_get(HEALTH_TYPE_WATCHDOG, &info), 0);
    EXPECT_EQ(info.detect_period, 20u);
    ASSERT_EQ(kora_devos_health_item_get(HEALTH_TYPE_RUNTIME, &info), 0);
    EXPECT_EQ(info.detect_period, 3600u);
    ASSERT_EQ(kora_devos_health_item_get(HEALTH_TYPE_FREE_HEAP, &info), 0);
    EXPECT_EQ(info.detect_period, 600u);
    EXPECT_EQ(info.threshold, 1u);
    EXPECT_EQ(kora_devos_health_init(1, 1), 0); // a second init changes nothing
    ASSERT_EQ(kora_devos_health_item_get(HEALTH_TYPE_FREE_HEAP, &info), 0);
    EXPECT_EQ(info.detect_period, 600u);
}

TEST_F(Health, ThresholdNeedsConsecutiveHits)
{
    // The clock item answers for the pass count; this item answers from its own script.
    static std::vector<int> script;
    static std::atomic<int> idx{0};
    script = {1, 1, 0, 1, 1, 1};
    idx = 0;
    int t = kora_devos_health_item_add(3, 5, [] { int i = idx++; return i < (int)script.size() ? script[i] : 0; },
                                       count_notify);
    ASSERT_GE(t, 11);
    for (int i = 0; i < 5; i++)
        pass();
    EXPECT_EQ(g_notifies.load(), 0);
    pass();
    EXPECT_EQ(g_notifies.load(), 1); // hits 4, 5, 6 in a row
    pass();
    EXPECT_EQ(g_notifies.load(), 1);
    kora_devos_health_item_delete((uint32_t)t);
    EXPECT_EQ(kora_devos_health_item_get((uint32_t)t, nullptr), -6);
}

TEST_F(Health, AlertsRaiseAnItemWithoutQuery)
{
    int t = kora_devos_health_item_add(2, 5, nullptr, count_notify);
    ASSERT_GE(t, 11);
    uint32_t *one = (uint32_t *)pal_malloc(sizeof *one);
    *one = (uint32_t)t;
    qx_publish_event(EVENT_HEALTH_ALERT, one);
    pass();
    EXPECT_EQ(g_notifies.load(), 0); // one alert of two; the count starts over
    for (int i = 0; i < 2; i++) {
        uint32_t *p = (uint32_t *)pal_malloc(sizeof *p);
        *p = (uint32_t)t;
        qx_publish_event(EVENT_HEALTH_ALERT, p);
    }
    pass();
    EXPECT_EQ(g_notifies.load(), 1);
    EXPECT_EQ(qx_publish_event(EVENT_HEALTH_ALERT, nullptr), -2); // refused by the handler
    kora_devos_health_item_delete((uint32_t)t);
}

TEST_F(Health, ThresholdZeroWithoutQueryNotifiesEveryPeriod)
{
    int t = kora_devos_health_item_add(0, 10, nullptr, count_notify);
    for (int i = 0; i < 4; i++)
        pass();
    EXPECT_EQ(g_notifies.load(), 2);
    kora_devos_health_item_delete((uint32_t)t);
}

TEST_F(Health, IntervalAndWatchdogSetters)
{
    kora_devos_health_set_interval(30);
    HEALTH_ITEM_INFO_S info;
    for (uint32_t type : {0u, 4u, 5u, 6u, 9u}) {
        ASSERT_EQ(kora_devos_health_item_get(type, &info), 0);
        EXPECT_EQ(info.detect_period, 60u);
    }
    ASSERT_EQ(kora_devos_health_item_get(HEALTH_TYPE_RUNTIME, &info), 0);
    EXPECT_EQ(info.detect_period, 3600u);
    ASSERT_EQ(kora_devos_health_item_get(HEALTH_TYPE_WATCHDOG, &info), 0);
    EXPECT_EQ(info.detect_period, 20u);
    kora_devos_health_watchdog_stop_feed();
    ASSERT_EQ(kora_devos_health_item_get(HEALTH_TYPE_WATCHDOG, &info), 0);
    EXPECT_EQ(info.detect_period, 21845u);
    kora_devos_health_set_interval(600);
}

TEST_F(Health, HeapReadings)
{
    struct {
        int heap;
        int low;
    } cases[] = {{-1, 0}, {0, 0}, {1, 1}, {8191, 1}, {8192, 0}, {1 << 20, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(kora_devos_health_heap_low(c.heap), c.low) << c.heap;
}

TEST_F(Health, RunStateReportKeysInOrder)
{
    put(kora_iot_get_gw_actv()->time_z, "+08:00");
    char *text = kora_devos_health_runtime_text();
    ASSERT_NE(text, nullptr);
    std::string s(text);
    pal_free(text);
    size_t t = s.find("\"time\":"), st = s.find("\"sum-t\":"), m = s.find("\"mem\":"), tz = s.find("\"tz\":\"+08:00\""),
           r = s.find("\"rssi\":");
    ASSERT_NE(t, std::string::npos) << s;
    EXPECT_LT(t, st);
    EXPECT_LT(st, m);
    EXPECT_LT(m, tz);
    EXPECT_LT(tz, r);
    EXPECT_NE(r, std::string::npos);
}

std::mutex g_notify_mu;
std::vector<std::string> g_notify_texts;
int on_health_notify(void *data)
{
    std::lock_guard<std::mutex> l(g_notify_mu);
    g_notify_texts.push_back(data ? (const char *)data : "");
    return 0;
}

// A system work queue stuck in one item with more than 50 waiting behind it.
TEST_F(Health, StalledSystemQueueRaisesTheNotice)
{
    qx_subscribe_event(EVENT_HEALTH_NOTIFY, "health_test", on_health_notify, SUBSCRIBE_TYPE_NORMAL);
    kora_devos_health_item_set_period(HEALTH_TYPE_WORKQ_SYSTEM, 5);
    static std::atomic<int> release{0};
    release = 0;
    pal_workq_schedule(WORKQ_SYSTEM, [](void *) { while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, nullptr);
    for (int i = 0; i < 55; i++)
        pal_workq_schedule(WORKQ_SYSTEM, [](void *) {}, nullptr);
    for (int i = 0; i < 3; i++) {
        int before = g_queries.load();
        advance(HEALTH_PASS_MS);
        wait_for([&] { return g_queries.load() > before; });
    }
    bool seen = wait_for([] {
        std::lock_guard<std::mutex> l(g_notify_mu);
        return !g_notify_texts.empty();
    });
    release = 1;
    drain();
    kora_devos_health_item_set_period(HEALTH_TYPE_WORKQ_SYSTEM, 600);
    ASSERT_TRUE(seen);
    std::lock_guard<std::mutex> l(g_notify_mu);
    EXPECT_EQ(g_notify_texts[0], "workq");
}

// The hourly run-state report goes out on the online log's run-state topic.
TEST_F(Health, RunStateReportIsPublishedOnTheRunStateTopic)
{
    static std::mutex mu;
    static std::vector<std::string> topics;
    mqc_custom_pub_set_sender([](const uint8_t *, uint32_t, const char *topic, uint8_t, uint32_t) {
        std::lock_guard<std::mutex> l(mu);
        topics.push_back(topic);
        return 0;
    });
    fx::set_nw_status(2);
    snprintf(get_gw_cntl()->gw_if.id, sizeof get_gw_cntl()->gw_if.id, "gwrun0001");
    ASSERT_EQ(kora_svc_online_log_active(0), 0);
    kora_devos_health_item_set_period(HEALTH_TYPE_RUNTIME, 5);
    bool seen = false;
    for (int i = 0; i < 3 && !seen; i++) {
        pass();
        seen = wait_for([] {
            std::lock_guard<std::mutex> l(mu);
            for (const std::string &t : topics)
                if (t == "log/runstat/gwrun0001")
                    return true;
            return false;
        });
    }
    kora_devos_health_item_set_period(HEALTH_TYPE_RUNTIME, 3600);
    fx::set_nw_status(0);
    mqc_custom_pub_set_sender(nullptr);
    EXPECT_TRUE(seen);
}

TEST_F(Health, TypesRunOutAfter128)
{
    std::vector<int> added;
    int t = 0;
    while ((t = kora_devos_health_item_add(1, 600, nullptr, nullptr)) >= 0)
        added.push_back(t);
    EXPECT_EQ(t, -2);
    EXPECT_EQ(added.back(), 128);
    for (int a : added)
        kora_devos_health_item_delete((uint32_t)a);
}

} // namespace
