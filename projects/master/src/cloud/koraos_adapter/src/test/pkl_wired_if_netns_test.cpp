// The wired port on the interface its setting names, in a network namespace of the test's own:
// loopback (no hardware address of its own) and an interface named as on many PCs.
#include "pkl_network.h"
#include "pkl_root.h"
#include "pkl_wired_if.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <string>

namespace {

void sh_ok(const std::string &cmd)
{
    ASSERT_EQ(0, fx::sh(cmd)) << cmd;
}

void set_wired(const fx::TempRoot &root, const std::string &json)
{
    mkdir(root.at("/appconfigs").c_str(), 0755);
    ASSERT_TRUE(fx::write_file(root.at(PKL_WIRED_SETTINGS_FILE), json));
}

TEST(PklWiredIfNetns, LoopbackWithTheSettingsAddress)
{
    FX_REQUIRE_NETNS();
    fx::TempRoot root(false);
    set_wired(root, "{\"interface\": \"lo\", \"mac\": \"02:1a:2b:3c:4d:5e\"}");
    int status = -1;
    ASSERT_EQ(0, pkl_wired_get_status(&status));
    EXPECT_EQ(1, status);
    PAL_IP_INFO_S ip = {};
    ASSERT_EQ(0, pkl_wired_get_ip(&ip));
    EXPECT_STREQ("127.0.0.1", ip.ip);
    uint8_t mac[6] = {};
    ASSERT_EQ(0, pkl_wired_get_mac(mac));
    const uint8_t want[6] = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(0, memcmp(want, mac, 6));

    // An interface that is not there: the reads fail, as for a missing eth0 on the board.
    set_wired(root, "{\"interface\": \"enp9s9\"}");
    EXPECT_EQ(-1, pkl_wired_get_status(&status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(-1, pkl_wired_get_ip(&ip));
}

TEST(PklWiredIfNetns, FirstStartTakesTheDefaultRoutesInterface)
{
    FX_REQUIRE_NETNS();
    // A dummy link, or one end of a veth pair where the kernel has no dummy driver.
    sh_ok("{ ip link add enp0s3 type dummy 2>/dev/null || "
          "{ ip link add enp0s3 type veth peer name enp0s3-peer && ip link set enp0s3-peer up; }; } && "
          "ip link set enp0s3 address 02:00:00:cc:dd:03 && "
          "ip addr add 10.78.0.2/24 dev enp0s3 && ip link set enp0s3 up && ip route replace default dev enp0s3");
    {
        fx::TempRoot root(false);
        ASSERT_EQ(0, pkl_wired_prepare());
        char name[PKL_IFNAME_MAX];
        pkl_wired_ifname(name);
        EXPECT_STREQ("enp0s3", name);
        PAL_IP_INFO_S ip = {};
        ASSERT_EQ(0, pkl_wired_get_ip(&ip));
        EXPECT_STREQ("10.78.0.2", ip.ip);
        uint8_t mac[6] = {};
        ASSERT_EQ(0, pkl_wired_get_mac(mac)); // its own address, not the setting's
        const uint8_t want[6] = {0x02, 0x00, 0x00, 0xcc, 0xdd, 0x03};
        EXPECT_EQ(0, memcmp(want, mac, 6));
    }
    // Only loopback up, no default route: loopback.
    sh_ok("for l in enp0s3 enp0s3-peer eth0 eth0-peer; do ip link set $l down 2>/dev/null; done; true");
    {
        fx::TempRoot root(false);
        ASSERT_EQ(0, pkl_wired_prepare());
        char name[PKL_IFNAME_MAX];
        pkl_wired_ifname(name);
        EXPECT_STREQ("lo", name);
        int status = -1;
        ASSERT_EQ(0, pkl_wired_get_status(&status));
        EXPECT_EQ(1, status);
    }
    sh_ok("ip link del enp0s3 && ip link set eth0 up && { ip link set eth0-peer up 2>/dev/null; true; } && "
          "ip route replace default dev eth0");
}

} // namespace
