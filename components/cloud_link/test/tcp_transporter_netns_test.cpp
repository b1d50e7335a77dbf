// TCP transporter in a network namespace of its own: a name nobody can resolve, and the link
// binding towards a loopback peer.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cloud_link_test_util.h"
#include "dns_cache.h"
#include "tcp_transporter.h"

TEST(TcpTransporterNetns, UnresolvableNameFailsBeforeAnySocket) {
    FX_REQUIRE_NETNS();
    // The namespace has no name server: keep the resolver's own retries short.
    setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
    fx::TempRoot root(false);
    clt::LogCapture log;
    init_dns_cache();
    kora_transporter_t t = tcp_transporter_create();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TCP_TRANS_ERR_DNS, tcp_transporter_connect(t, "no-such-host.invalid", 8883, 0));
    EXPECT_EQ(-1, ((tcp_transporter *)t)->socket_fd);
    EXPECT_TRUE(log.contains("DNS parser host no-such-host.invalid failed"));
    tcp_transporter_destroy(t);
}

// The session binds its source to the active link (eth0, 10.77.0.2 here) and ties the socket to the
// link's device; a peer on loopback (a local stand-in of the cloud) is still reached, from the bound
// address.
TEST(TcpTransporterNetns, LinkBindingStillReachesALoopbackPeer) {
    FX_REQUIRE_NETNS();
    fx::TempRoot root(false);
    init_dns_cache();
    int port = 0;
    int lfd = fx::listen_tcp_loopback(4, &port);
    ASSERT_GE(lfd, 0);
    kora_transporter_t t = tcp_transporter_create();
    ASSERT_NE(t, nullptr);
    tcp_transporter_opts o = {};
    o.bind_addr = 0x0A4D0002; // 10.77.0.2
    ASSERT_EQ(0, kora_transporter_ctrl(t, KORA_TRANS_CMD_SET_OPTS, &o));
    ASSERT_EQ(0, tcp_transporter_connect(t, "127.0.0.1", port, 0));
    int fd = ((tcp_transporter *)t)->socket_fd;
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    EXPECT_EQ(0x0A4D0002u, ntohl(a.sin_addr.s_addr));
    char dev[IFNAMSIZ] = {0};
    len = sizeof dev;
    getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len);
    EXPECT_STREQ("", dev);
    tcp_transporter_destroy(t);
    close(lfd);
}
