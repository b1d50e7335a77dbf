// Sockets on the namespace's own eth0 (10.77.0.2/24): binding to the interface, broadcast and the
// routing errors, made with `ip` inside the namespace only.
#include "pal_network.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <net/if.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

namespace {

constexpr uint32_t kEth0 = 0x0A4D0002; // 10.77.0.2

// Reads SO_BINDTODEVICE back from the kernel, so the tie itself is checked and not just the return
// value.
TEST(PalNetNetns, BindToAnInterfaceAddressTiesTheSocketToIt)
{
    FX_REQUIRE_NETNS();
    int s = kora_hal_net_socket_create(1);
    ASSERT_EQ(0, pal_net_bind(s, kEth0, 0));
    char dev[IFNAMSIZ] = {};
    socklen_t len = sizeof(dev);
    ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, dev, &len));
    EXPECT_STREQ("eth0", dev);
    pal_net_close(s);

    // An address no interface but lo holds: bound, and tied to nothing.
    s = kora_hal_net_socket_create(1);
    EXPECT_EQ(0, pal_net_bind(s, 0x7F000005, 0));
    // getsockopt stored the length of the first answer in len, so the full size is set again.
    len = sizeof(dev);
    // Without a device the kernel writes no name, and the old eth0 would still be in the buffer.
    memset(dev, 0, sizeof(dev));
    ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, dev, &len));
    EXPECT_STREQ("", dev);
    pal_net_close(s);
}

TEST(PalNetNetns, UdpOverEth0AndBroadcast)
{
    FX_REQUIRE_NETNS();
    int rx = kora_hal_net_socket_create(1);
    ASSERT_EQ(0, pal_net_bind(rx, kEth0, 0));
    struct sockaddr_in sin;
    socklen_t len = sizeof(sin);
    // The bind used port 0, so the chosen port has to be asked for.
    getsockname(rx, (struct sockaddr *)&sin, &len);
    uint16_t port = ntohs(sin.sin_port);

    int tx = kora_hal_net_socket_create(1);
    // Bound to the same address, so that the receiver sees kEth0 as the sender.
    ASSERT_EQ(0, kora_hal_net_bind_ip(tx, "10.77.0.2"));
    ASSERT_EQ(4, pal_net_send_to(tx, "ping", 4, kEth0, port));
    ASSERT_EQ(1, pal_net_wait_readable(rx, 2000));
    char buf[8];
    uint32_t from = 0;
    EXPECT_EQ(4, kora_hal_net_recvfrom(rx, buf, sizeof(buf), &from, nullptr));
    EXPECT_EQ(kEth0, from);

    const uint32_t bcast = 0x0A4D00FF; // 10.77.0.255
    // The kernel refuses a broadcast until SO_BROADCAST is set; EACCES is 13, which gives -113.
    EXPECT_EQ(-1, pal_net_send_to(tx, "b", 1, bcast, port));
    EXPECT_EQ(-100 - EACCES, pal_net_get_errno()); // not in the table
    ASSERT_EQ(0, pal_net_set_broadcast(tx));
    EXPECT_EQ(1, pal_net_send_to(tx, "b", 1, bcast, port));
    pal_net_close(tx);
    pal_net_close(rx);
}

TEST(PalNetNetns, RoutingErrors)
{
    FX_REQUIRE_NETNS();
    int s = kora_hal_net_socket_create(1);
    EXPECT_EQ(-1, pal_net_bind(s, 0x0A4D0063, 0)); // 10.77.0.99 is nobody's
    EXPECT_EQ(PAL_NET_ERR_ADDRNOTAVAIL, pal_net_get_errno());
    pal_net_close(s);

    ASSERT_EQ(0, fx::sh("ip route add unreachable 10.98.0.0/16"));
    s = kora_hal_net_socket_create(0);
    EXPECT_EQ(-1, kora_hal_net_connect(s, 0x0A620001, 80));
    EXPECT_EQ(PAL_NET_ERR_HOSTUNREACH, pal_net_get_errno());
    pal_net_close(s);

    ASSERT_EQ(0, fx::sh("ip route del default"));
    s = kora_hal_net_socket_create(0);
    EXPECT_EQ(-1, kora_hal_net_connect(s, 0x0A630001, 80)); // 10.99.0.1: no route
    EXPECT_EQ(PAL_NET_ERR_NETUNREACH, pal_net_get_errno());
    pal_net_close(s);
    // Puts the namespace's routes back for whatever runs in it next.
    EXPECT_EQ(0, fx::sh("ip route add default dev eth0 && ip route del unreachable 10.98.0.0/16"));
}

} // namespace
