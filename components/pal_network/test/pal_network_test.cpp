// Sockets on loopback: error mapping, the descriptor guard, descriptor sets, waits, TCP and UDP.
#include "pal_network.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// The expected codes are written as numbers, so a changed constant in the header fails here
// instead of passing unnoticed.
TEST(PalNetErrno, EveryTableEntryAndTheFallback)
{
    const struct {
        int err;
        int code;
    } cases[] = {
        {EINTR, -2},         {EBADF, -3},        {EAGAIN, -4},        {EWOULDBLOCK, -4},
        {EFAULT, -5},        {EBUSY, -6},        {EINVAL, -7},        {ENFILE, -8},
        {EMFILE, -9},        {ENOSPC, -10},      {EPIPE, -11},        {ENOTSOCK, -13},
        {ENOPROTOOPT, -14},  {EADDRINUSE, -15},  {EADDRNOTAVAIL, -16}, {ENETDOWN, -17},
        {ENETUNREACH, -18},  {ENETRESET, -19},   {ECONNRESET, -20},   {ENOBUFS, -21},
        {EISCONN, -22},      {ENOTCONN, -23},    {ETIMEDOUT, -24},    {ECONNREFUSED, -25},
        {EHOSTDOWN, -26},    {EHOSTUNREACH, -27}, {ENOMEM, -28},      {EMSGSIZE, -29},
        {125, -225},         {EACCES, -113},     {0, -100},
    };
    for (const auto &c : cases) {
        // errno is set right before the call because the mapping reads it from there.
        errno = c.err;
        EXPECT_EQ(c.code, pal_net_get_errno()) << "errno " << c.err;
    }
}

// The result is the descriptor minus 3000, so -5 gives -3005 and the bad value can be read from
// the code.
TEST(PalNetGuard, NegativeDescriptorsNeverReachTheSystem)
{
    char buf[4] = {};
    EXPECT_EQ(-3001, kora_hal_net_send(-1, buf, 1));
    EXPECT_EQ(-3001, kora_hal_net_recv(-1, buf, 1));
    EXPECT_EQ(-3005, pal_net_bind(-5, 0, 0));
    EXPECT_EQ(-3002, pal_net_listen(-2, 1));
    EXPECT_EQ(-3001, kora_hal_net_accept(-1, nullptr, nullptr));
    EXPECT_EQ(-3001, kora_hal_net_set_block(-1, 1));
    EXPECT_EQ(-3001, pal_net_set_timeout(-1, 10, 0));
    EXPECT_EQ(-3001, pal_net_set_bufsize(-1, 10, 0));
    EXPECT_EQ(-3001, pal_net_set_reuse(-1));
    EXPECT_EQ(-3001, kora_hal_net_disable_nagle(-1));
    EXPECT_EQ(-3001, pal_net_set_broadcast(-1));
    EXPECT_EQ(-3001, pal_net_set_keepalive(-1, 1, 1, 1, 1));
    // This one answers a plain -1 and does not use the guard's range.
    EXPECT_EQ(-1, pal_net_would_block(-1));
}

TEST(PalNetFds, BitLayoutAndRange)
{
    PAL_FDS_T s;
    // Starts from a dirty set, so the zeros found afterwards must come from pal_net_fd_zero.
    memset(&s, 0xAB, sizeof(s));
    EXPECT_EQ(0, pal_net_fd_zero(&s));
    for (uint32_t w : s.fds_bits)
        EXPECT_EQ(0u, w);
    EXPECT_EQ(0, pal_net_fd_set(0, &s));
    EXPECT_EQ(0, pal_net_fd_set(33, &s));
    EXPECT_EQ(0, pal_net_fd_set(1023, &s));
    EXPECT_EQ(1u, s.fds_bits[0]);
    EXPECT_EQ(2u, s.fds_bits[1]);
    // 1023 is 31 * 32 + 31, so it is the top bit of the last word; 33 is bit 1 of word 1 and reads
    // as 2.
    EXPECT_EQ(0x80000000u, s.fds_bits[31]);
    EXPECT_EQ(1, pal_net_fd_isset(33, &s));
    EXPECT_EQ(0, pal_net_fd_isset(32, &s));
    EXPECT_EQ(0, pal_net_fd_clr(33, &s));
    EXPECT_EQ(0, pal_net_fd_isset(33, &s));
    // Outside 0..1023 nothing is touched.
    EXPECT_EQ(-1, pal_net_fd_set(1024, &s));
    EXPECT_EQ(-1, pal_net_fd_set(-1, &s));
    // The query has no error result: out of range is simply not set.
    EXPECT_EQ(0, pal_net_fd_isset(5000, &s));
}

// The abort happens in a child process, and the text is matched against what it wrote to standard
// error.
TEST(PalNetFdsDeathTest, NullSetIsAProgrammingError)
{
    EXPECT_DEATH(pal_net_fd_set(1, nullptr), "fds != NULL");
    EXPECT_DEATH(pal_net_fd_zero(nullptr), "fds != NULL");
}

// A UDP socket bound to loopback on a port of its own.
struct Udp {
    int fd = -1;
    uint16_t port = 0;
    Udp()
    {
        fd = kora_hal_net_socket_create(1);
        EXPECT_GE(fd, 0);
        // Port 0 lets the kernel choose, so sockets of several tests do not collide.
        EXPECT_EQ(0, pal_net_bind(fd, kLoopback, 0));
        struct sockaddr_in sin;
        socklen_t len = sizeof(sin);
        // Only the kernel knows the chosen port; it comes in network byte order.
        getsockname(fd, (struct sockaddr *)&sin, &len);
        port = ntohs(sin.sin_port);
    }
    // The descriptor belongs to this object, so tests must not close it themselves.
    ~Udp() { pal_net_close(fd); }
};

TEST(PalNetWait, SelectCountZeroReturnsAtOnceAndZeroTimeoutWaitsForData)
{
    PAL_FDS_T r;
    pal_net_fd_zero(&r);
    // A count of zero or less comes back unchanged even with a time-out of 0, which would
    // otherwise wait without limit.
    EXPECT_EQ(0, pal_net_select(0, &r, nullptr, nullptr, 0));
    EXPECT_EQ(-3, pal_net_select(-3, &r, nullptr, nullptr, 0));

    Udp rx, tx;
    pal_net_fd_set(rx.fd, &r);
    EXPECT_EQ(0, pal_net_select(rx.fd + 1, &r, nullptr, nullptr, 120)); // times out
    // A time-out clears the set as well, which is why it is filled again before the next wait.
    EXPECT_EQ(0, pal_net_fd_isset(rx.fd, &r));

    // Sends only after 150 ms, so that the select below has to wait for the data and not merely
    // find it.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        pal_net_send_to(tx.fd, "x", 1, kLoopback, rx.port);
    });
    pal_net_fd_zero(&r);
    pal_net_fd_set(rx.fd, &r);
    EXPECT_EQ(1, pal_net_select(rx.fd + 1, &r, nullptr, nullptr, 0)); // no limit
    EXPECT_EQ(1, pal_net_fd_isset(rx.fd, &r));
    // The thread uses tx and rx by reference and must end before they are destroyed.
    later.join();
}

TEST(PalNetWait, WaitReadableAndWouldBlock)
{
    Udp rx, tx;
    EXPECT_EQ(0, pal_net_wait_readable(rx.fd, 50));
    // Only a non-blocking socket returns from the empty receive below; a blocking one would wait
    // for data.
    ASSERT_EQ(0, kora_hal_net_set_block(rx.fd, 0));
    char buf[8];
    EXPECT_EQ(-1, kora_hal_net_recv(rx.fd, buf, sizeof(buf)));
    EXPECT_EQ(PAL_NET_ERR_AGAIN, pal_net_get_errno());
    // Works after pal_net_get_errno because that call only reads errno.
    EXPECT_EQ(1, pal_net_would_block(rx.fd));
    ASSERT_EQ(0, kora_hal_net_set_block(rx.fd, 1));
    // The same errno as before, set by hand: only the socket's mode differs, and the answer
    // changes from 1 to 0.
    errno = EAGAIN;
    EXPECT_EQ(0, pal_net_would_block(rx.fd)); // blocking socket

    ASSERT_EQ(3, pal_net_send_to(tx.fd, "abc", 3, kLoopback, rx.port));
    // A negative time has no limit, but the datagram is already on its way, so it returns.
    EXPECT_EQ(1, pal_net_wait_readable(rx.fd, -1));
    uint32_t from = 0;
    uint16_t from_port = 0;
    EXPECT_EQ(3, kora_hal_net_recvfrom(rx.fd, buf, sizeof(buf), &from, &from_port));
    EXPECT_EQ(kLoopback, from);
    EXPECT_EQ(tx.port, from_port);
    EXPECT_EQ(0, memcmp("abc", buf, 3));

    // A refused connection flags the error condition.
    int c = kora_hal_net_socket_create(0);
    // Non-blocking, so that connect returns and the refusal shows up in the wait instead.
    kora_hal_net_set_block(c, 0);
    kora_hal_net_connect(c, kLoopback, (uint16_t)fx::free_tcp_port());
    EXPECT_EQ(-1, pal_net_wait_readable(c, 2000));
    pal_net_close(c);
}

// A listening TCP socket on loopback and one accepted connection.
struct TcpPair {
    // A value of -1 marks a descriptor as not owned; a test that closes one itself sets it back to
    // -1.
    int listener = -1, client = -1, server = -1;
    uint16_t port = 0;
    TcpPair()
    {
        listener = kora_hal_net_socket_create(0);
        EXPECT_EQ(0, pal_net_set_reuse(listener));
        EXPECT_EQ(0, pal_net_bind(listener, kLoopback, 0));
        // Has to come before the client connects, or the connection would be refused.
        EXPECT_EQ(0, pal_net_listen(listener, 4));
        struct sockaddr_in sin;
        socklen_t len = sizeof(sin);
        getsockname(listener, (struct sockaddr *)&sin, &len);
        port = ntohs(sin.sin_port);
        client = kora_hal_net_socket_create(0);
        // The kernel completes the handshake from the listener's queue, so a blocking connect
        // returns before accept is called and one thread is enough.
        EXPECT_EQ(0, kora_hal_net_connect(client, kLoopback, port));
        uint32_t peer = 0;
        uint16_t peer_port = 0;
        server = kora_hal_net_accept(listener, &peer, &peer_port);
        EXPECT_GE(server, 0);
        EXPECT_EQ(kLoopback, peer);
        uint32_t local = 0;
        // The client was never bound; connecting gave it a local address, which is the one read
        // here.
        EXPECT_EQ(0, pal_net_get_socket_ip(client, &local));
        EXPECT_EQ(kLoopback, local);
    }
    // Closing a descriptor already set to -1 just fails with EBADF, so tests may close an end
    // early.
    ~TcpPair()
    {
        pal_net_close(client);
        pal_net_close(server);
        pal_net_close(listener);
    }
};

TEST(PalNetTcp, ExactSizeReceiveAcrossPieces)
{
    TcpPair t;
    kora_hal_net_set_block(t.server, 0); // EAGAIN between the pieces
    std::thread peer([&] {
        for (const char *piece : {"0123", "45", "6789ab"}) {
            // The pause keeps the pieces apart, so the receiver runs dry between them and has to
            // try again.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            kora_hal_net_send(t.client, piece, (uint32_t)strlen(piece));
        }
    });
    char buf[16] = {};
    // The three pieces are 4, 2 and 6 bytes long, 12 in all; the buffer has room for 16, but no
    // more than 12 are asked for.
    EXPECT_EQ(12, kora_hal_net_recv_nd_size(t.server, buf, sizeof(buf), 12));
    EXPECT_EQ(std::string("0123456789ab"), std::string(buf, 12));
    peer.join();
    EXPECT_EQ(-1, kora_hal_net_recv_nd_size(t.server, nullptr, 16, 4));
    // Four bytes do not fit a size of 3; this is refused before anything is read.
    EXPECT_EQ(-1, kora_hal_net_recv_nd_size(t.server, buf, 3, 4));
}

TEST(PalNetTcp, ExactSizeReceiveFailsWhenThePeerCloses)
{
    TcpPair t;
    ASSERT_EQ(3, kora_hal_net_send(t.client, "abc", 3));
    pal_net_close(t.client);
    // Keeps the destructor from closing the same number again, which could by then belong to
    // another descriptor.
    t.client = -1;
    char buf[16];
    // The 3 bytes arrive, then the end of the stream: 3 of 10 counts as a failure, not as a short
    // read.
    EXPECT_EQ(-2, kora_hal_net_recv_nd_size(t.server, buf, sizeof(buf), 10));
}

TEST(PalNetTcp, ErrorsOfRealSocketsMapToTheirCodes)
{
    char buf[8];
    // Refused.
    int s = kora_hal_net_socket_create(0);
    EXPECT_EQ(-1, kora_hal_net_connect(s, kLoopback, (uint16_t)fx::free_tcp_port()));
    EXPECT_EQ(PAL_NET_ERR_CONNREFUSED, pal_net_get_errno());
    pal_net_close(s);
    // Not connected.
    s = kora_hal_net_socket_create(0);
    EXPECT_EQ(-1, kora_hal_net_recv(s, buf, sizeof(buf)));
    EXPECT_EQ(PAL_NET_ERR_NOTCONN, pal_net_get_errno());
    // Bound twice.
    EXPECT_EQ(0, pal_net_bind(s, kLoopback, 0));
    // The socket already has an address, which is EINVAL; the address being taken by another
    // socket is the separate case further down.
    EXPECT_EQ(-1, pal_net_bind(s, kLoopback, 0));
    EXPECT_EQ(PAL_NET_ERR_INVAL, pal_net_get_errno());
    // Unknown option.
    int v = 0;
    socklen_t len = sizeof(v);
    EXPECT_EQ(-1, pal_net_getsockopt(s, IPPROTO_TCP, 4321, &v, &len));
    EXPECT_EQ(PAL_NET_ERR_NOPROTOOPT, pal_net_get_errno());
    pal_net_close(s);
    // Closed descriptor.
    EXPECT_EQ(-1, kora_hal_net_recv(s, buf, sizeof(buf)));
    // s still holds the old number, and nothing was opened since that could have reused it.
    EXPECT_EQ(PAL_NET_ERR_BADF, pal_net_get_errno());
    // Not a socket.
    int p[2];
    ASSERT_EQ(0, pipe(p));
    // A pipe end is a valid descriptor, so the error is about its kind and not EBADF.
    EXPECT_EQ(-1, kora_hal_net_send(p[1], "x", 1));
    EXPECT_EQ(PAL_NET_ERR_NOTSOCK, pal_net_get_errno());
    close(p[0]);
    close(p[1]);

    TcpPair t;
    // Port in use.
    int other = kora_hal_net_socket_create(0);
    // The listener's SO_REUSEADDR does not help: it is listening on this port, and the second
    // socket has not set the option.
    EXPECT_EQ(-1, pal_net_bind(other, kLoopback, t.port));
    EXPECT_EQ(PAL_NET_ERR_ADDRINUSE, pal_net_get_errno());
    pal_net_close(other);
    // Connected twice.
    EXPECT_EQ(-1, kora_hal_net_connect(t.client, kLoopback, t.port));
    EXPECT_EQ(PAL_NET_ERR_ISCONN, pal_net_get_errno());
}

TEST(PalNetTcp, ResetAndBrokenPipeAreCodesNotSignals)
{
    {
        TcpPair t;
        // Linger switched on with a time of 0 makes close drop the connection with a reset instead
        // of the normal end.
        struct linger lg = {1, 0}; // close with a reset
        ASSERT_EQ(0, pal_net_setsockopt(t.client, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)));
        // Plain close is used because pal_net_close would first shut the connection down in the
        // normal way.
        close(t.client);
        t.client = -1;
        char buf[8];
        EXPECT_EQ(-1, pal_net_wait_readable(t.server, 2000)); // the reset is an error condition
        // The wait only looked at the error and left it pending, so the receive still gets it.
        EXPECT_EQ(-1, kora_hal_net_recv(t.server, buf, sizeof(buf)));
        EXPECT_EQ(PAL_NET_ERR_CONNRESET, pal_net_get_errno());
    }
    {
        TcpPair t;
        close(t.server);
        t.server = -1;
        int rc = 0, code = 0;
        // The first send usually succeeds, because the kernel takes the data before the peer's
        // reset arrives; later ones fail. The limit of 50 rounds ends the test if none does.
        for (int i = 0; i < 50 && rc >= 0; i++) {
            rc = kora_hal_net_send(t.client, "data", 4);
            // Read before the sleep, which could change errno. After a successful send the value
            // means nothing; only the last round's is checked.
            code = pal_net_get_errno();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(-1, rc);
        // Which of the two comes depends on when the reset is noticed.
        EXPECT_TRUE(code == PAL_NET_ERR_PIPE || code == PAL_NET_ERR_CONNRESET) << code;
    }
}

TEST(PalNetUdp, OversizedDatagram)
{
    Udp a;
    // An IPv4 datagram carries at most 65507 bytes of data, so 70000 cannot be sent in one.
    std::string big(70000, 'x');
    EXPECT_EQ(-1, pal_net_send_to(a.fd, big.data(), (uint32_t)big.size(), kLoopback, a.port));
    EXPECT_EQ(PAL_NET_ERR_MSGSIZE, pal_net_get_errno());
    uint32_t untouched = 77;
    uint16_t port = 7;
    // Nothing was sent, so a blocking receive would never return.
    kora_hal_net_set_block(a.fd, 0);
    char buf[4];
    EXPECT_EQ(-1, kora_hal_net_recvfrom(a.fd, buf, sizeof(buf), &untouched, &port));
    // A failed receive must leave the caller's sender variables alone.
    EXPECT_EQ(77u, untouched);
    EXPECT_EQ(7, port);
}

TEST(PalNetOptions, WhatIsSetIsWhatTheSocketHas)
{
    int s = kora_hal_net_socket_create(0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(FD_CLOEXEC, fcntl(s, F_GETFD) & FD_CLOEXEC);
    int type = 0;
    socklen_t len = sizeof(type);
    getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(SOCK_STREAM, type);

    // Asks the kernel directly instead of going through the module, so a setter that fails
    // silently shows up.
    auto opt = [&](int level, int name) {
        int v = -1;
        socklen_t l = sizeof(v);
        EXPECT_EQ(0, getsockopt(s, level, name, &v, &l));
        return v;
    };
    EXPECT_EQ(0, pal_net_set_keepalive(s, 1, 30, 7, 4));
    EXPECT_EQ(1, opt(SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_EQ(30, opt(IPPROTO_TCP, TCP_KEEPIDLE));
    EXPECT_EQ(7, opt(IPPROTO_TCP, TCP_KEEPINTVL));
    EXPECT_EQ(4, opt(IPPROTO_TCP, TCP_KEEPCNT));
    // The other three options are still applied in this call; only the combined result reports the
    // failure.
    EXPECT_EQ(-1, pal_net_set_keepalive(s, 1, 0, 7, 4)); // an idle time of 0 is refused
    EXPECT_EQ(0, kora_hal_net_disable_nagle(s));
    EXPECT_EQ(1, opt(IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(0, pal_net_set_reuse(s));
    EXPECT_EQ(1, opt(SOL_SOCKET, SO_REUSEADDR));
    EXPECT_EQ(0, pal_net_set_bufsize(s, 65536, 1));
    // Linux doubles the requested size for its own bookkeeping, so the value is checked as a lower
    // bound.
    EXPECT_GE(opt(SOL_SOCKET, SO_SNDBUF), 65536);
    EXPECT_EQ(0, pal_net_set_bufsize(s, 32768, 0));
    EXPECT_GE(opt(SOL_SOCKET, SO_RCVBUF), 32768);

    EXPECT_EQ(0, pal_net_set_timeout(s, 1500, 0));
    struct timeval tv = {};
    len = sizeof(tv);
    getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    // 1500 ms has to split into 1 s and 500000 us.
    EXPECT_EQ(1, tv.tv_sec);
    EXPECT_EQ(500000, tv.tv_usec);
    EXPECT_EQ(0, pal_net_set_timeout(s, 2000, 1));
    len = sizeof(tv);
    getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(2, tv.tv_sec);
    EXPECT_EQ(0, tv.tv_usec);

    EXPECT_EQ(0, kora_hal_net_set_block(s, 0));
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, kora_hal_net_set_block(s, 1));
    // Checks both directions, since the flag is added and removed by different expressions.
    EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, pal_net_close(s));

    int u = kora_hal_net_socket_create(1);
    // getsockopt writes the length back, so it is set anew before each use.
    len = sizeof(type);
    getsockopt(u, SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(SOCK_DGRAM, type);
    EXPECT_EQ(0, pal_net_set_broadcast(u));
    int b = 0;
    len = sizeof(b);
    getsockopt(u, SOL_SOCKET, SO_BROADCAST, &b, &len);
    EXPECT_EQ(1, b);
    EXPECT_EQ(0, kora_hal_net_bind_ip(u, "127.0.0.1"));
    uint32_t local = 0;
    EXPECT_EQ(0, pal_net_get_socket_ip(u, &local));
    EXPECT_EQ(kLoopback, local);
    pal_net_close(u);
    u = kora_hal_net_socket_create(1);
    EXPECT_EQ(0, kora_hal_net_bind_ip(u, nullptr));
    EXPECT_EQ(0, pal_net_get_socket_ip(u, &local));
    EXPECT_EQ(0u, local);
    pal_net_close(u);
    // The descriptor is already closed, and the result of close is passed on.
    EXPECT_EQ(-1, pal_net_close(u));
}

TEST(PalNetAddr, TextConversions)
{
    EXPECT_EQ(0xFFFFFFFFu, pal_net_str2addr(nullptr));
    // The broadcast address is valid text yet has the same value as the error, so callers cannot
    // distinguish them.
    EXPECT_EQ(0xFFFFFFFFu, pal_net_str2addr("255.255.255.255"));
    EXPECT_EQ(0xFFFFFFFFu, pal_net_str2addr("not an address"));
    EXPECT_EQ(0x0A4D0002u, pal_net_str2addr("10.77.0.2"));
    EXPECT_STREQ("127.0.0.1", pal_net_addr2str(kLoopback));
    EXPECT_STREQ("10.77.0.2", pal_net_addr2str(0x0A4D0002u));
}

TEST(PalNetAddr, HostNamesWithoutTheNetwork)
{
    uint32_t a = 0;
    EXPECT_EQ(-2, pal_net_gethostbyname(nullptr, &a));
    EXPECT_EQ(-2, pal_net_gethostbyname("localhost", nullptr));
    EXPECT_EQ(0, pal_net_gethostbyname("localhost", &a));
    EXPECT_EQ(kLoopback, a);
    // Numeric text is converted by the resolver without a query.
    EXPECT_EQ(0, pal_net_gethostbyname("10.1.2.3", &a));
    EXPECT_EQ(0x0A010203u, a);
    // Only an IPv6 answer: no IPv4 address, and no success without one.
    a = 99;
    EXPECT_EQ(-1, pal_net_gethostbyname("::1", &a));
    // The output is written only on success, so the old 99 must survive.
    EXPECT_EQ(99u, a);
}

} // namespace
