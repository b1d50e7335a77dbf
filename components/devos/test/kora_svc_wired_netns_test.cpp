// Wired link service on a real eth0 in the test's own network namespace (10.77.0.2/24, MAC
// 02:00:00:aa:bb:01): registration, the link manager's properties, the application's status
// callback through port changes and the cloud session's events.
#include "kora_svc_wired.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base_event.h"
#include "gw_cntl.h"
#include "kora_svc_lan.h"
#include "kora_svc_netmgr_linkage.h"
#include "test_fixtures.h"

namespace {

std::mutex g_mu;
std::vector<int> g_app;

void app_cb(int status)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_app.push_back(status);
}

std::vector<int> app()
{
    std::lock_guard<std::mutex> l(g_mu);
    return g_app;
}

// The port polls its link once a second.
bool wait_app(size_t n)
{
    for (int i = 0; i < 100; i++) {
        if (app().size() >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::atomic<int> g_down{0};
int on_down(void *) { return g_down++, 0; }

TEST(WiredLink, RegistersReportsAndFollowsTheCloud)
{
    EXPECT_EQ(-2, kora_iot_reg_wired_nw_stat_cb(nullptr, 5));
    ASSERT_EQ(0, kora_svc_wired_init());
    EXPECT_EQ(-4, kora_svc_wired_init());
    ASSERT_EQ(0, kora_iot_reg_wired_nw_stat_cb(app_cb, 5));
    qx_subscribe_event(EVENT_LINK_DOWN, "t.down", on_down, SUBSCRIBE_TYPE_NORMAL);
    EXPECT_EQ(0, kora_svc_lan_is_started()); // started by the link's init, not at registration
    ASSERT_EQ(0, netmgr_linkage_init(nullptr));
    EXPECT_EQ(1, kora_svc_lan_is_started());
    ASSERT_TRUE(wait_app(1));
    EXPECT_EQ(std::vector<int>({1}), app()); // the first status always passes
    EXPECT_NE(0u, netmgr_linkage_is_up(NETMGR_LINK_WIRED));
    EXPECT_EQ(GW_NW_STAT_LAN, get_gw_nw_status());

    char ip[16] = {0};
    EXPECT_EQ(0, get_gw_ip(ip, sizeof ip));
    EXPECT_STREQ("10.77.0.2", ip);
    EXPECT_STREQ("020000aabb01", kora_devos_get_serial_no());
    int8_t rssi = 0;
    EXPECT_EQ(0, get_gw_rssi(&rssi));
    EXPECT_EQ(99, rssi);
    uint8_t up = 0;
    EXPECT_EQ(0, netmgr_linkage_get_info(NETMGR_PROP_STATUS, &up));
    EXPECT_EQ(1, up);

    // The cloud reachable, then lost; an equal status is not passed again.
    qx_publish_event(EVENT_MQTT_CONNECTED, nullptr);
    qx_publish_event(EVENT_MQTT_DISCONNECTED, nullptr);
    qx_publish_event(EVENT_MQTT_DISCONNECTED, nullptr);
    EXPECT_EQ(std::vector<int>({1, 2, 1}), app());

    // The port goes down and comes back.
    ASSERT_EQ(0, fx::sh("ip link set eth0 down"));
    ASSERT_TRUE(wait_app(4));
    EXPECT_EQ(0, app()[3]);
    EXPECT_EQ(0u, netmgr_linkage_is_up(NETMGR_LINK_WIRED));
    EXPECT_EQ(1, g_down.load());
    EXPECT_EQ(GW_NW_STAT_NONE, get_gw_nw_status());
    qx_publish_event(EVENT_MQTT_DISCONNECTED, nullptr); // port down: 0 again, not passed
    EXPECT_EQ(4u, app().size());
    ASSERT_EQ(0, fx::sh("ip link set eth0 up"));
    ASSERT_TRUE(wait_app(5));
    EXPECT_EQ(1, app()[4]);
    EXPECT_NE(0u, netmgr_linkage_is_up(NETMGR_LINK_WIRED));
}

// The last status starts unknown, so the first one passes even when it is 0; with the port down
// the cloud session's events report 0 again, which is not passed, and never 2.
TEST(WiredLink, FirstStatusPassesEvenWhenThePortIsDown)
{
    kora_svc_wired_deinit();
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_app.clear();
    }
    ASSERT_EQ(0, fx::sh("ip link set eth0 down"));
    ASSERT_EQ(0, kora_iot_reg_wired_nw_stat_cb(app_cb, 1));
    struct {
        const char *event;
        std::vector<int> app;
    } steps[] = {
        {EVENT_MQTT_DISCONNECTED, {0}},
        {EVENT_MQTT_DISCONNECTED, {0}},
        {EVENT_MQTT_CONNECTED, {0}},
        {EVENT_MQTT_DISCONNECTED, {0}},
    };
    for (auto &st : steps) {
        qx_publish_event(st.event, nullptr);
        EXPECT_EQ(st.app, app()) << st.event;
    }
    kora_svc_wired_deinit();
    qx_publish_event(EVENT_MQTT_CONNECTED, nullptr); // no longer followed
    EXPECT_EQ(std::vector<int>({0}), app());
    ASSERT_EQ(0, fx::sh("ip link set eth0 up"));
}

} // namespace
