#include "quarn_utilities.h"

#include "test_fixtures.h"

#include <gtest/gtest.h>

#include <string.h>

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

} // namespace
