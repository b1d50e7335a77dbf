// The wired port on a real eth0 in a network namespace of the test's own (10.77.0.2/24,
// MAC 02:00:00:aa:bb:01): link, address, MAC, and status changes made with `ip` inside it.
#include "pal_wired.h"
#include "pkl_network.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string.h>
#include <thread>
#include <vector>

namespace {

std::mutex g_lock;
std::vector<int> g_seen, g_seen_second;

void on_status(int status)
{
    std::lock_guard<std::mutex> l(g_lock);
    g_seen.push_back(status);
}

void on_status_second(int status)
{
    std::lock_guard<std::mutex> l(g_lock);
    g_seen_second.push_back(status);
}

std::vector<int> seen()
{
    std::lock_guard<std::mutex> l(g_lock);
    return g_seen;
}

// Waits up to a few poll periods for the callback to have reported `count` statuses.
bool wait_seen(size_t count)
{
    for (int i = 0; i < 400; i++) {
        if (seen().size() >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void sh_ok(const std::string &cmd)
{
    ASSERT_EQ(0, fx::sh(cmd)) << cmd;
}

TEST(PklWiredNetns, AddressMacAndLinkAsIpSetThem)
{
    FX_REQUIRE_NETNS();
    PAL_IP_INFO_S ip;
    memset(&ip, 0x55, sizeof(ip));
    ASSERT_EQ(0, pal_wired_get_ip(&ip));
    EXPECT_STREQ("10.77.0.2", ip.ip);
    EXPECT_EQ(0x55, (unsigned char)ip.mask[0]); // only the address is written

    PAL_IP_INFO_S wifi = {};
    EXPECT_EQ(0, g_pkl_wifi_port.get_ip(0, &wifi));
    EXPECT_STREQ("10.77.0.2", wifi.ip);
    memset(&wifi, 0, sizeof(wifi));
    EXPECT_EQ(0, g_pkl_wifi_port.get_ip(1, &wifi));
    EXPECT_STREQ("10.77.0.2", wifi.ip);

    uint8_t mac[6] = {};
    ASSERT_EQ(0, pal_wired_get_mac(mac));
    const uint8_t want[6] = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0x01};
    EXPECT_EQ(0, memcmp(want, mac, 6));
    EXPECT_EQ(0, pal_wired_set_mac(want));

    int status = -1;
    ASSERT_EQ(0, pal_wired_get_status(&status));
    EXPECT_EQ(1, status);
    int8_t rssi = 0;
    EXPECT_EQ(0, pal_wired_get_rssi(&rssi));
    EXPECT_EQ(99, rssi);
    EXPECT_EQ(-2, pal_wired_if_get_ip(nullptr));
    EXPECT_EQ(0, pal_wired_if_wf_cfg_support());
}

// One test walks the whole life of the polling thread: it starts once per process.
TEST(PklWiredNetns, StatusChangesReachTheCallback)
{
    FX_REQUIRE_NETNS();
    ASSERT_EQ(0, pal_wired_set_status_cb(on_status));
    ASSERT_TRUE(wait_seen(1));
    EXPECT_EQ(std::vector<int>{1}, seen()); // the first poll reports the current status
    ASSERT_EQ(0, pal_wired_set_status_cb(on_status_second)); // the first callback stays

    // Up without an IPv4 address: status 0.
    sh_ok("ip addr flush dev eth0");
    ASSERT_TRUE(wait_seen(2));
    int status = -1;
    ASSERT_EQ(0, pal_wired_get_status(&status));
    EXPECT_EQ(0, status);
    PAL_IP_INFO_S ip = {};
    EXPECT_EQ(-1, pal_wired_get_ip(&ip));

    // A new address: status 1 again, and the new address is read.
    sh_ok("ip addr add 10.77.0.9/24 dev eth0");
    ASSERT_TRUE(wait_seen(3));
    ASSERT_EQ(0, pal_wired_get_ip(&ip));
    EXPECT_STREQ("10.77.0.9", ip.ip);

    // Link down: status 0.
    sh_ok("ip link set eth0 down");
    ASSERT_TRUE(wait_seen(4));
    ASSERT_EQ(0, pal_wired_get_status(&status));
    EXPECT_EQ(0, status);

    sh_ok("ip link set eth0 up && ip addr replace 10.77.0.2/24 dev eth0");
    ASSERT_TRUE(wait_seen(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200)); // no change, no call
    EXPECT_EQ((std::vector<int>{1, 0, 1, 0, 1}), seen());
    std::lock_guard<std::mutex> l(g_lock);
    EXPECT_TRUE(g_seen_second.empty());
}

} // namespace
