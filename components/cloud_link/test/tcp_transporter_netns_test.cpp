// TCP transporter in a network namespace of its own: a name nobody can resolve.
#include <stdlib.h>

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
