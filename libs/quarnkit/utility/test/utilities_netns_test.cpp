#include "quarn_utilities.h"

#include "pkl_wired_if.h"

#include "test_fixtures.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

namespace {

TEST(MacNetns, ReadsEth0)
{
    FX_REQUIRE_NETNS();
    char mac[18];
    ASSERT_EQ(0, quarn_get_mac(mac, "eth0"));
    EXPECT_STREQ("02:00:00:AA:BB:01", mac);
    EXPECT_EQ(17u, strlen(mac));
    ASSERT_EQ(0, quarn_get_mac_raw(mac, "eth0"));
    EXPECT_EQ(0, memcmp(mac, "\x02\x00\x00\xaa\xbb\x01", 6));
    const char *ip = quarn_get_ip("eth0");
    ASSERT_NE(nullptr, ip);
    EXPECT_STREQ("10.77.0.2", ip);
    const char *mask = quarn_get_netmask("eth0");
    ASSERT_NE(nullptr, mask);
    EXPECT_STREQ("255.255.255.0", mask);
}

// Loopback as the wired interface: its all-zero address gives way to the setting's, for the MAC
// text and the raw bytes; another interface keeps its own.
TEST(MacNetns, LoopbackTakesTheSettingsAddress)
{
    FX_REQUIRE_NETNS();
    fx::TempRoot root(false);
    ASSERT_EQ(0, mkdir(root.at("/appconfigs").c_str(), 0755));
    ASSERT_TRUE(fx::write_file(root.at(PKL_WIRED_SETTINGS_FILE), "{\"interface\": \"lo\", \"mac\": \"02:1a:2b:3c:4d:5e\"}"));
    char mac[18];
    ASSERT_EQ(0, quarn_get_mac(mac, "lo"));
    EXPECT_STREQ("02:1A:2B:3C:4D:5E", mac);
    ASSERT_EQ(0, quarn_get_mac_raw(mac, "lo"));
    EXPECT_EQ(0, memcmp(mac, "\x02\x1a\x2b\x3c\x4d\x5e", 6));
    ASSERT_EQ(0, quarn_get_mac(mac, "eth0"));
    EXPECT_STREQ("02:00:00:AA:BB:01", mac);
}

} // namespace
