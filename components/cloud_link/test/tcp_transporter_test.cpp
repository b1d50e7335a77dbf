// TCP transporter over loopback: name resolution, socket options, bind, bounded reads and
// writes, control commands and the transporter dispatch.
#include <netinet/tcp.h>
#include <string.h>

#include <future>

#include <gtest/gtest.h>

#include "cloud_link_test_util.h"
#include "dns_cache.h"
#include "pal_wake.h"
#include "tcp_transporter.h"
#include "tls_transporter.h"

namespace {

class TcpTransporter : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_dns_cache(); }
    void SetUp() override {
        ASSERT_TRUE(clt::write_cloud_cfg(root, "{\"dns_static\":{\"tcp-peer.test\":\"127.0.0.1\"}}"));
        t = kora_transporter_create(KORA_TRANS_TYPE_TCP);
        ASSERT_NE(t, nullptr);
    }
    void TearDown() override {
        kora_transporter_close(t);
        kora_transporter_destroy(t);
        uni_dns_cache_clear();
    }
    int fd() {
        int f = -1;
        return kora_transporter_ctrl(t, KORA_TRANS_CMD_GET_FD, &f) == 0 ? f : -1;
    }
    int sockopt(int level, int name) {
        int v = -1;
        socklen_t len = sizeof v;
        getsockopt(fd(), level, name, &v, &len);
        return v;
    }
    fx::TempRoot root{false};
    clt::LogCapture log;
    clt::Listener peer;
    kora_transporter_t t = nullptr;
};

TEST_F(TcpTransporter, ConnectsByDottedAddressAndByName) {
    ASSERT_EQ(0, uni_dns_cache_add("cached-peer.test", 0x7F000001));
    for (const char *host : {"127.0.0.1", "tcp-peer.test", "cached-peer.test"}) {
        SCOPED_TRACE(host);
        ASSERT_EQ(0, kora_transporter_connect(t, host, peer.port(), 1000));
        int s = peer.accept_one();
        EXPECT_GE(s, 0);
        EXPECT_GE(fd(), 0);
        close(s);
        EXPECT_EQ(0, kora_transporter_close(t));
    }
    EXPECT_TRUE(log.contains("already ip addr"));
}

TEST_F(TcpTransporter, WithoutOptionsNothingIsSetOrBound) {
    ASSERT_EQ(0, kora_transporter_connect(t, "127.0.0.1", peer.port(), 0));
    EXPECT_EQ(0, sockopt(SOL_SOCKET, SO_REUSEADDR));
    EXPECT_EQ(0, sockopt(IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(0, sockopt(SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_TRUE(log.contains("bind ip:00000000 port:0 ok"));
}

TEST_F(TcpTransporter, OptionsOfTheSessionAreApplied) {
    tcp_transporter_opts o = {};
    o.blocking = o.reuse = o.no_delay = o.keep_alive = 1;
    o.keep_alive_idle = 102;
    o.keep_alive_intvl = 5;
    o.keep_alive_cnt = 1;
    o.send_timeout_ms = 3000;
    o.bind_addr = 0x7F000001;
    o.bind_port = (uint16_t)fx::free_tcp_port();
    ASSERT_EQ(0, kora_transporter_ctrl(t, KORA_TRANS_CMD_SET_OPTS, &o));
    ASSERT_EQ(0, kora_transporter_connect(t, "127.0.0.1", peer.port(), 0));
    EXPECT_EQ(1, sockopt(SOL_SOCKET, SO_REUSEADDR));
    EXPECT_EQ(1, sockopt(IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(1, sockopt(SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_EQ(102, sockopt(IPPROTO_TCP, TCP_KEEPIDLE));
    EXPECT_EQ(5, sockopt(IPPROTO_TCP, TCP_KEEPINTVL));
    EXPECT_EQ(1, sockopt(IPPROTO_TCP, TCP_KEEPCNT));
    timeval tv = {};
    socklen_t len = sizeof tv;
    getsockopt(fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(3, tv.tv_sec);
    sockaddr_in a = {};
    len = sizeof a;
    getsockname(fd(), (sockaddr *)&a, &len);
    EXPECT_EQ(o.bind_port, ntohs(a.sin_port));
    // The options stay for the next connect.
    kora_transporter_close(t);
    ASSERT_EQ(0, kora_transporter_ctrl(t, 99, nullptr));
    o.bind_port = 0;
    ASSERT_EQ(0, kora_transporter_ctrl(t, KORA_TRANS_CMD_SET_OPTS, &o));
    ASSERT_EQ(0, kora_transporter_connect(t, "127.0.0.1", peer.port(), 0));
    EXPECT_EQ(1, sockopt(IPPROTO_TCP, TCP_NODELAY));
}

// A drawn local port that a listener holds does not fail the connection: the kernel picks another.
TEST_F(TcpTransporter, ALocalPortInUseGivesWayToAFreeOne) {
    tcp_transporter_opts o = {};
    o.reuse = 1;
    o.bind_addr = 0x7F000001;
    o.bind_port = (uint16_t)peer.port(); // the listener's own
    ASSERT_EQ(0, kora_transporter_ctrl(t, KORA_TRANS_CMD_SET_OPTS, &o));
    ASSERT_EQ(0, kora_transporter_connect(t, "127.0.0.1", peer.port(), 0));
    int s = peer.accept_one();
    EXPECT_GE(s, 0);
    close(s);
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    getsockname(fd(), (sockaddr *)&a, &len);
    EXPECT_NE(o.bind_port, ntohs(a.sin_port));
    EXPECT_EQ(0x7F000001u, ntohl(a.sin_addr.s_addr));
    EXPECT_TRUE(log.contains("in use, the kernel picks one"));
}

// Failed connect steps: the step's code, and no socket is left open.
TEST_F(TcpTransporter, FailedConnectReportsTheStepAndLeavesNoSocket) {
    struct Case {
        const char *what;
        uint32_t bind_addr;
        int port;
        int code;
    };
    int closed_port = fx::free_tcp_port();
    const Case cases[] = {
        {"refused", 0, closed_port, TCP_TRANS_ERR_CONNECT},
        {"bind address no interface holds", 0xC0000201 /* 192.0.2.1 */, peer.port(), TCP_TRANS_ERR_BIND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tcp_transporter_opts o = {};
        o.bind_addr = c.bind_addr;
        ASSERT_EQ(0, kora_transporter_ctrl(t, KORA_TRANS_CMD_SET_OPTS, &o));
        EXPECT_EQ(c.code, kora_transporter_connect(t, "127.0.0.1", c.port, 0));
        int f = 0;
        EXPECT_EQ(-2, kora_transporter_ctrl(t, KORA_TRANS_CMD_GET_FD, &f));
        EXPECT_EQ(-1, ((tcp_transporter *)t)->socket_fd);
    }
}

TEST_F(TcpTransporter, ReadsWritesAndTimesOut) {
    ASSERT_EQ(0, kora_transporter_connect(t, "127.0.0.1", peer.port(), 0));
    int s = peer.accept_one();
    ASSERT_GE(s, 0);
    EXPECT_EQ(4, kora_transporter_write(t, (const uint8_t *)"ping", 4, 1000));
    char buf[16] = {0};
    EXPECT_EQ(4, recv(s, buf, sizeof buf, 0));
    EXPECT_STREQ("ping", buf);

    uint8_t in[16];
    EXPECT_EQ(TCP_TRANS_ERR_TIMEOUT, kora_transporter_read(t, in, sizeof in, 100)); // silent peer
    ASSERT_EQ(4, send(s, "pong", 4, 0));
    EXPECT_EQ(4, kora_transporter_read(t, in, sizeof in, 1000));
    EXPECT_EQ(0, memcmp(in, "pong", 4));
    EXPECT_GT(kora_transporter_poll_write(t, 100), 0);
    EXPECT_EQ(0, kora_transporter_poll_read(t, 10));

    close(s); // the peer closes: readable, and the read gives 0
    EXPECT_GT(kora_transporter_poll_read(t, 1000), 0);
    EXPECT_EQ(0, kora_transporter_read(t, in, sizeof in, 1000));
    EXPECT_EQ(0, kora_transporter_read(t, in, sizeof in, 0));
}

// A read with a wake-up and no time limit ends at a signal with the time-out result and leaves
// whatever the peer sent in the socket; without the wake-up (or after clearing it) a signal ends
// nothing.
TEST_F(TcpTransporter, WakeUpEndsAReadWithoutTakingItsBytes) {
    PAL_WAKE_S *w = pal_wake_make();
    ASSERT_NE(nullptr, w);
    ASSERT_EQ(0, kora_transporter_ctrl(t, KORA_TRANS_CMD_SET_WAKE, w));
    ASSERT_EQ(0, kora_transporter_connect(t, "127.0.0.1", peer.port(), 0)); // kept over the connect
    int s = peer.accept_one();
    ASSERT_GE(s, 0);
    uint8_t in[16] = {0};
    auto read_forever = [&] { return kora_transporter_read(t, in, sizeof in, KORA_TRANS_WAIT_FOREVER); };

    // A reader already waiting: the signal ends its wait (otherwise this test hangs).
    auto waiting = std::async(std::launch::async, read_forever);
    pal_wake_signal(w);
    EXPECT_EQ(TCP_TRANS_ERR_TIMEOUT, waiting.get());
    // A signal given before the read, with data already there: the signal ends the read and the
    // data comes whole with the next one.
    ASSERT_EQ(4, send(s, "pong", 4, 0));
    pal_wake_signal(w);
    EXPECT_EQ(TCP_TRANS_ERR_TIMEOUT, read_forever());
    EXPECT_EQ(4, read_forever());
    EXPECT_EQ(0, memcmp(in, "pong", 4));

    // Cleared: a signal no longer ends the read, which gets the data.
    ASSERT_EQ(0, kora_transporter_ctrl(t, KORA_TRANS_CMD_SET_WAKE, nullptr));
    pal_wake_signal(w);
    ASSERT_EQ(4, send(s, "late", 4, 0));
    EXPECT_EQ(4, read_forever());
    EXPECT_EQ(0, memcmp(in, "late", 4));
    EXPECT_EQ(TCP_TRANS_ERR_TIMEOUT, kora_transporter_read(t, in, sizeof in, 50)); // silent peer

    // With the wake-up again (its old signal still pending), a peer that closes gives 0 after it.
    ASSERT_EQ(0, kora_transporter_ctrl(t, KORA_TRANS_CMD_SET_WAKE, w));
    close(s);
    EXPECT_EQ(TCP_TRANS_ERR_TIMEOUT, read_forever());
    EXPECT_EQ(0, read_forever());
    kora_transporter_close(t);
    pal_wake_release(w);
}

TEST_F(TcpTransporter, WriteTimesOutWhenThePeerStopsReading) {
    ASSERT_EQ(0, kora_transporter_connect(t, "127.0.0.1", peer.port(), 0));
    int s = peer.accept_one();
    ASSERT_GE(s, 0);
    std::vector<uint8_t> chunk(64 * 1024, 0x5A);
    int ret = 0;
    for (int i = 0; i < 2000 && ret >= 0; i++) ret = kora_transporter_write(t, chunk.data(), (int)chunk.size(), 50);
    EXPECT_EQ(TCP_TRANS_ERR_TIMEOUT, ret);
    close(s);
}

TEST_F(TcpTransporter, WithoutSocketOperationsAnswerMinusTwo) {
    uint8_t b[4];
    int f = 0;
    EXPECT_EQ(-2, kora_transporter_read(t, b, 4, 10));
    EXPECT_EQ(-2, kora_transporter_write(t, b, 4, 10));
    EXPECT_EQ(-2, kora_transporter_poll_read(t, 10));
    EXPECT_EQ(-2, kora_transporter_poll_write(t, 10));
    EXPECT_EQ(-2, kora_transporter_ctrl(t, KORA_TRANS_CMD_GET_FD, &f));
    EXPECT_EQ(-2, kora_transporter_ctrl(t, KORA_TRANS_CMD_SET_OPTS, nullptr));
    EXPECT_EQ(0, kora_transporter_ctrl(t, 7, nullptr));
    EXPECT_TRUE(log.contains("socket fd:-1"));

    ASSERT_EQ(0, kora_transporter_connect(t, "127.0.0.1", peer.port(), 0));
    log.clear();
    EXPECT_EQ(0, kora_transporter_close(t));
    EXPECT_EQ(0, kora_transporter_close(t));
    EXPECT_EQ(1, log.count("tcp transporter close socket fd:"));
}

TEST(Transporter, DispatchChecksTransporterAndOperation) {
    EXPECT_EQ(nullptr, kora_transporter_create(3));
    EXPECT_EQ(0, kora_transporter_destroy(nullptr));
    uint8_t b[1];
    EXPECT_EQ(-2, kora_transporter_connect(nullptr, "127.0.0.1", 1, 0));
    EXPECT_EQ(-2, kora_transporter_read(nullptr, b, 1, 0));
    EXPECT_EQ(-2, kora_transporter_write(nullptr, b, 1, 0));
    EXPECT_EQ(-2, kora_transporter_close(nullptr));
    EXPECT_EQ(-2, kora_transporter_ctrl(nullptr, 2, b));
    kora_transporter_t tls = kora_transporter_create(KORA_TRANS_TYPE_TLS);
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(-2, kora_transporter_poll_write(tls, 0)); // the TLS kind has no poll-writable
    int f = 0;
    EXPECT_EQ(-2, kora_transporter_ctrl(tls, KORA_TRANS_CMD_GET_FD, &f)); // forwarded to the inner TCP
    EXPECT_EQ(0, kora_transporter_close(tls));
    EXPECT_EQ(0, kora_transporter_destroy(tls));
}

} // namespace
