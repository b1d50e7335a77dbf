// Gateway events: prefixed names on the real event bus, and the deferred unsubscription on the
// real software-timer thread.
#include "kora_gw_base_event.h"

#include "base_event.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "uni_time.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

std::atomic<int> g_gw_hits, g_bus_hits;
int on_gw(void *data)
{
    g_gw_hits += *(int *)data;
    return 0;
}
int on_bus(void *)
{
    g_bus_hits++;
    return 0;
}

TEST(GwEvent, PrefixedNamesReachOnlyPrefixedSubscribers)
{
    ASSERT_EQ(gw_event_subscribe(GW_EVT_NET_STAT, "t_net", on_gw, SUBSCRIBE_TYPE_NORMAL), 0);
    ASSERT_EQ(qx_subscribe_event(GW_EVT_NET_STAT, "t_bus", on_bus, SUBSCRIBE_TYPE_NORMAL), 0);
    int v = 1;
    EXPECT_EQ(gw_event_publish(GW_EVT_NET_STAT, &v), 0);
    EXPECT_EQ(g_gw_hits, 1);
    EXPECT_EQ(g_bus_hits, 0);
    EXPECT_EQ(gw_event_publish(nullptr, &v), -2);
    char *n = gw_event_name_make("abc");
    EXPECT_STREQ(n, "u@abc");
    pal_free(n);
    EXPECT_EQ(gw_event_name_make(nullptr), nullptr);
}

TEST(GwEvent, BusLimitsApplyToThePrefixedTexts)
{
    int v = 0;
    EXPECT_EQ(gw_event_publish(std::string(14, 'e').c_str(), &v), 0); // 16 with the prefix
    EXPECT_EQ(gw_event_publish(std::string(15, 'e').c_str(), &v), OPRT_BASE_EVENT_INVALID_EVENT_NAME);
    EXPECT_EQ(gw_event_subscribe("okname", std::string(31, 'd').c_str(), on_gw, SUBSCRIBE_TYPE_NORMAL),
              OPRT_BASE_EVENT_INVALID_EVENT_DESC);
}

std::atomic<int> g_unsub_hits[14];
template <int I> int counted(void *)
{
    g_unsub_hits[I]++;
    return 0;
}
EVENT_SUBSCRIBE_CB kCbs[14] = {counted<0>, counted<1>, counted<2>,  counted<3>,  counted<4>,
                               counted<5>, counted<6>, counted<7>,  counted<8>,  counted<9>,
                               counted<10>, counted<11>, counted<12>, counted<13>};

// The timer thread reads the driven clock; moving it and waking the thread runs due timers.
std::atomic<uint64_t> g_now{0};
uint64_t fake_clock()
{
    return g_now.load();
}
void noop(TIMER_ID, void *) {}

// Waits (bounded) until the timer thread has run the given number of unsubscriptions.
bool wait_removed(int expect_left, int v)
{
    for (int t = 0; t < 500; t++) {
        int left = 0;
        int before[14];
        for (int i = 0; i < 14; i++)
            before[i] = g_unsub_hits[i];
        gw_event_publish("unsub.evt", &v);
        for (int i = 0; i < 14; i++)
            left += g_unsub_hits[i] != before[i];
        if (left == expect_left)
            return true;
        usleep(2000);
    }
    return false;
}

TEST(GwEvent, DeferredUnsubscribeRemovesEveryRequestEvenPastTwelve)
{
    g_now = pal_system_get_millisecond();
    uni_time_set_ms_clock(fake_clock);
    ASSERT_EQ(pal_sw_timer_init(), 0);
    TIMER_ID waker = nullptr;
    ASSERT_EQ(pal_sw_timer_create(noop, nullptr, &waker), 0);
    for (int i = 0; i < 14; i++)
        ASSERT_EQ(gw_event_subscribe("unsub.evt", ("d" + std::to_string(i)).c_str(), kCbs[i], SUBSCRIBE_TYPE_NORMAL), 0);
    for (int i = 0; i < 13; i++)
        ASSERT_EQ(gw_event_unsubscribe("unsub.evt", ("d" + std::to_string(i)).c_str(), kCbs[i]), 0);
    int v = 0;
    // Nothing is removed before the 100 ms have passed.
    gw_event_publish("unsub.evt", &v);
    for (int i = 0; i < 14; i++)
        EXPECT_EQ(g_unsub_hits[i], 1) << i;
    // The first run removes twelve (the newest first), the second run the last one.
    g_now += 100;
    pal_sw_timer_trigger(waker);
    ASSERT_TRUE(wait_removed(2, v));
    EXPECT_EQ(g_unsub_hits[0], g_unsub_hits[13]); // the oldest request is the one left
    g_now += 100;
    pal_sw_timer_trigger(waker);
    ASSERT_TRUE(wait_removed(1, v));
    int last = g_unsub_hits[13];
    gw_event_publish("unsub.evt", &v);
    EXPECT_EQ(g_unsub_hits[13], last + 1);
    uni_time_set_ms_clock(nullptr);
}

TEST(GwEvent, AbilityDefaultsToOne)
{
    EXPECT_EQ(gw_abi_get(), 1);
    gw_abi_set(2);
    EXPECT_EQ(gw_abi_get(), 2);
}

} // namespace
