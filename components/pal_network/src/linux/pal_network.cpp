// Sockets over Linux BSD sockets. Messages of this module go to standard output.
#include "pal_network.h"
#include "pal_system.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <resolv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

// A null descriptor set is a programming error, caught in every build.
#define FDS_ASSERT(fds)                                                                            \
    do {                                                                                           \
        if (!(fds)) {                                                                              \
            fprintf(stderr, "%s:%d: assertion \"fds != NULL\" failed\n", __FILE__, __LINE__);         \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// Leaves the calling function at once for a negative fd, with no system call and errno untouched.
// The result is fd minus PAL_NET_BAD_FD_BASE: with a base of 3000, -1 gives -3001, which a caller
// can tell from the plain -1 of a failed call. The argument is evaluated twice, so pass a plain
// variable.
#define GUARD(fd)                                                                                  \
    do {                                                                                           \
        if ((fd) < 0)                                                                              \
            return (fd) - PAL_NET_BAD_FD_BASE;                                                     \
    } while (0)

namespace {

// errno to network error code, searched in order; EWOULDBLOCK equals EAGAIN here, so its own row
// is never reached.
const struct {
    int err;
    int code;
} k_errno_map[] = {
    {EINTR, PAL_NET_ERR_INTR},
    {EBADF, PAL_NET_ERR_BADF},
    {EAGAIN, PAL_NET_ERR_AGAIN},
    {EFAULT, PAL_NET_ERR_FAULT},
    {EBUSY, PAL_NET_ERR_BUSY},
    {EINVAL, PAL_NET_ERR_INVAL},
    {ENFILE, PAL_NET_ERR_NFILE},
    {EMFILE, PAL_NET_ERR_MFILE},
    {ENOSPC, PAL_NET_ERR_NOSPC},
    {EPIPE, PAL_NET_ERR_PIPE},
    {EWOULDBLOCK, PAL_NET_ERR_WOULDBLOCK},
    {ENOTSOCK, PAL_NET_ERR_NOTSOCK},
    {ENOPROTOOPT, PAL_NET_ERR_NOPROTOOPT},
    {EADDRINUSE, PAL_NET_ERR_ADDRINUSE},
    {EADDRNOTAVAIL, PAL_NET_ERR_ADDRNOTAVAIL},
    {ENETDOWN, PAL_NET_ERR_NETDOWN},
    {ENETUNREACH, PAL_NET_ERR_NETUNREACH},
    {ENETRESET, PAL_NET_ERR_NETRESET},
    {ECONNRESET, PAL_NET_ERR_CONNRESET},
    {ENOBUFS, PAL_NET_ERR_NOBUFS},
    {EISCONN, PAL_NET_ERR_ISCONN},
    {ENOTCONN, PAL_NET_ERR_NOTCONN},
    {ETIMEDOUT, PAL_NET_ERR_TIMEDOUT},
    {ECONNREFUSED, PAL_NET_ERR_CONNREFUSED},
    {EHOSTDOWN, PAL_NET_ERR_HOSTDOWN},
    {EHOSTUNREACH, PAL_NET_ERR_HOSTUNREACH},
    {ENOMEM, PAL_NET_ERR_NOMEM},
    {EMSGSIZE, PAL_NET_ERR_MSGSIZE},
};

struct sockaddr_in make_addr(uint32_t addr, uint16_t port)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(addr);
    sin.sin_port = htons(port);
    return sin;
}

// Has to hold before fds_bits is indexed, because fd / 32 would otherwise fall outside the array.
bool fd_in_range(int fd)
{
    return fd >= 0 && fd < PAL_NET_FD_MAX;
}

// Descriptor fd lives in bit fd % 32 of word fd / 32, so 33 is bit 1 of word 1. Going bit by bit
// keeps PAL_FDS_T independent of how the system lays out its fd_set. maxfd must not exceed
// PAL_NET_FD_MAX.
void to_fd_set(const PAL_FDS_T *in, fd_set *out, int maxfd)
{
    FD_ZERO(out);
    for (int fd = 0; fd < maxfd; fd++)
        if (in->fds_bits[fd / 32] & (1u << (fd % 32)))
            FD_SET(fd, out);
}

void from_fd_set(const fd_set *in, PAL_FDS_T *out, int maxfd)
{
    // The whole set is cleared, so bits at or above maxfd go as well and only what select reported
    // remains.
    memset(out, 0, sizeof(*out));
    for (int fd = 0; fd < maxfd; fd++)
        if (FD_ISSET(fd, in))
            out->fds_bits[fd / 32] |= 1u << (fd % 32);
}

int set_int_opt(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? 0 : -1;
}

} // namespace

// Call it directly after the failing call, since any library call in between may replace errno.
int pal_net_get_errno(void)
{
    int e = errno;
    for (const auto &m : k_errno_map)
        if (m.err == e)
            return m.code;
    // Errors without a row stay recognisable: with a base of -100, EACCES (13) becomes -113 and an
    // errno of 0 becomes -100.
    return PAL_NET_ERR_OTHER_BASE - e;
}

int pal_net_fd_set(int fd, PAL_FDS_T *fds)
{
    FDS_ASSERT(fds);
    if (!fd_in_range(fd))
        return -1;
    fds->fds_bits[fd / 32] |= 1u << (fd % 32);
    return 0;
}

int pal_net_fd_clr(int fd, PAL_FDS_T *fds)
{
    FDS_ASSERT(fds);
    if (!fd_in_range(fd))
        return -1;
    fds->fds_bits[fd / 32] &= ~(1u << (fd % 32));
    return 0;
}

// A descriptor out of range reads as not set, so 0 does not tell the two cases apart.
int pal_net_fd_isset(int fd, PAL_FDS_T *fds)
{
    FDS_ASSERT(fds);
    if (!fd_in_range(fd))
        return 0;
    return (fds->fds_bits[fd / 32] >> (fd % 32)) & 1u;
}

int pal_net_fd_zero(PAL_FDS_T *fds)
{
    FDS_ASSERT(fds);
    memset(fds, 0, sizeof(*fds));
    return 0;
}

// The sets are input and output: on success or time-out they are overwritten with the ready
// descriptors, so a caller in a loop must fill them again. On failure they keep their content. An
// ms of 0 waits without limit, unlike pal_net_wait_readable, where 0 returns at once.
int pal_net_select(int maxfd, PAL_FDS_T *readfds, PAL_FDS_T *writefds, PAL_FDS_T *errorfds, uint32_t ms)
{
    // Nothing to watch: the count itself comes back, 0 or negative, and the sets are not touched.
    if (maxfd <= 0)
        return maxfd;
    // Keeps the conversion loops inside both bit arrays.
    if (maxfd > PAL_NET_FD_MAX)
        maxfd = PAL_NET_FD_MAX;
    fd_set r, w, e;
    if (readfds)
        to_fd_set(readfds, &r, maxfd);
    if (writefds)
        to_fd_set(writefds, &w, maxfd);
    if (errorfds)
        to_fd_set(errorfds, &e, maxfd);
    struct timeval tv;
    // 1500 ms becomes 1 s and 500000 us; tv_usec has to stay below one million.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    int rc = select(maxfd, readfds ? &r : nullptr, writefds ? &w : nullptr, errorfds ? &e : nullptr,
                    ms == 0 ? nullptr : &tv);
    int saved = errno;
    if (rc >= 0) {
        if (readfds)
            from_fd_set(&r, readfds, maxfd);
        if (writefds)
            from_fd_set(&w, writefds, maxfd);
        if (errorfds)
            from_fd_set(&e, errorfds, maxfd);
    }
    errno = saved;
    return rc;
}

// Returns 1 when a read would not block, 0 on time-out and -1 on an error. Any negative ms waits
// without limit.
int pal_net_wait_readable(int fd, int ms)
{
    // One poll: the session reads every record through here, so a wait costs one system call.
    struct pollfd p;
    memset(&p, 0, sizeof(p));
    p.fd = fd;
    p.events = POLLIN;
    int rc = poll(&p, 1, ms < 0 ? -1 : ms);
    // poll reports these two conditions without being asked and counts them as ready, so they are
    // turned into a failure here. errno is not set by that; a following receive gives the reason.
    // A plain hang-up still counts as readable, and the receive then returns 0.
    if (rc > 0 && (p.revents & (POLLERR | POLLNVAL)))
        rc = -1;
    return rc;
}

// Tells whether the call that just failed did so only because a non-blocking socket had nothing to
// do. It judges the errno left by that call, so nothing may run in between.
int pal_net_would_block(int fd)
{
    if (fd < 0)
        return -1;
    // fcntl may overwrite errno, so it is copied first and put back for a later pal_net_get_errno.
    int e = errno;
    int flags = fcntl(fd, F_GETFL, 0);
    errno = e;
    // On a blocking socket EAGAIN means that a send or receive time-out ran out, which is not
    // reported as would-block.
    if (flags < 0 || !(flags & O_NONBLOCK))
        return 0;
    return (e == EAGAIN || e == EWOULDBLOCK) ? 1 : 0;
}

int kora_hal_net_set_block(int fd, int block)
{
    GUARD(fd);
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return -1;
    // Only O_NONBLOCK changes; the other status flags were read first and are written back as they
    // were.
    flags = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0 ? 0 : -1;
}

int pal_net_close(int fd)
{
    // Ends the connection for every copy of the descriptor, where close alone drops just this one.
    // Its result is ignored because it fails on a socket that is not connected; the return value
    // is that of close.
    shutdown(fd, SHUT_RDWR);
    return close(fd);
}

int kora_hal_net_socket_create(int udp)
{
    int fd = udp ? socket(AF_INET, SOCK_DGRAM, 0) : socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Close-on-exec keeps the socket out of programs the process starts. If the flag cannot be
    // set, the socket is closed again rather than leaked.
    if (fd < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// On a non-blocking socket -1 may just mean that the connection is under way: errno is then
// EINPROGRESS (115), which has no row in the table and maps to -215.
int kora_hal_net_connect(int fd, uint32_t addr, uint16_t port)
{
    struct sockaddr_in sin = make_addr(addr, port);
    return connect(fd, (const struct sockaddr *)&sin, sizeof(sin));
}

int pal_net_connect_raw(int fd, const struct sockaddr *sa, socklen_t len)
{
    return connect(fd, sa, len);
}

// Looks for the interface that holds addr and ties fd to it by name. Returns 0 also when no
// interface matches, -1 when the list or the final option fails, and -2 when the helper socket
// cannot be made.
int pal_net_bind_to_device(int fd, uint32_t addr)
{
    struct if_nameindex *names = if_nameindex();
    if (!names) {
        printf("name_list NULL\n");
        fflush(stdout);
        return -1;
    }
    // The interface queries need some socket to go through; this one is never connected, and fd
    // itself is left alone.
    int aux = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (aux < 0) {
        if_freenameindex(names);
        printf("socket create fail\n");
        fflush(stdout);
        return -2;
    }
    int rc = 0;
    // The list ends with an entry whose index is 0 and whose name is null.
    for (struct if_nameindex *n = names; n->if_index != 0 && n->if_name; n++) {
        if (strcmp(n->if_name, "lo") == 0)
            continue;
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        strncpy(ifr.ifr_name, n->if_name, IFNAMSIZ - 1);
        // Fails for an interface without an IPv4 address, which simply cannot be the one sought.
        if (ioctl(aux, SIOCGIFADDR, &ifr) != 0)
            continue;
        const struct sockaddr_in *sin = (const struct sockaddr_in *)&ifr.ifr_addr;
        if (ntohl(sin->sin_addr.s_addr) != addr)
            continue;
        char dev[IFNAMSIZ];
        memset(dev, 0, sizeof(dev));
        strncpy(dev, n->if_name, IFNAMSIZ - 1);
        rc = setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, sizeof(dev));
        // Leaves the loop instead of returning, so that the helper socket and the name list are
        // released on this path too.
        break;
    }
    close(aux);
    if_freenameindex(names);
    return rc;
}

// Binds and then ties the socket to the interface owning addr. The result is that of bind alone: a
// failed tie is only printed. With addr 0 there is no single interface to choose, so the step is
// skipped.
int pal_net_bind(int fd, uint32_t addr, uint16_t port)
{
    GUARD(fd);
    struct sockaddr_in sin = make_addr(addr, port);
    int rc = bind(fd, (const struct sockaddr *)&sin, sizeof(sin));
    if (rc == 0 && addr != 0) {
        // The interface search may change errno even when it succeeds, so callers get back the
        // value from before it.
        int saved = errno;
        if (pal_net_bind_to_device(fd, addr) != 0) {
            printf("name_list NULL\n");
            fflush(stdout);
        }
        errno = saved;
    }
    return rc;
}

// Binds the address only, without the tie to an interface that pal_net_bind adds.
int pal_net_bind_addr(int fd, uint32_t addr, uint16_t port)
{
    GUARD(fd);
    struct sockaddr_in sin = make_addr(addr, port);
    return bind(fd, (const struct sockaddr *)&sin, sizeof(sin));
}

// Port 0 lets the kernel pick a free port.
int kora_hal_net_bind_ip(int fd, const char *ip)
{
    uint32_t addr = ip ? pal_net_str2addr(ip) : 0; // INADDR_ANY
    return pal_net_bind(fd, addr, 0);
}

int pal_net_listen(int fd, int backlog)
{
    GUARD(fd);
    return listen(fd, backlog);
}

// addr and port may be null and are written only on success, in host byte order. The new socket
// starts out blocking even if fd is not.
int kora_hal_net_accept(int fd, uint32_t *addr, uint16_t *port)
{
    GUARD(fd);
    struct sockaddr_in sin;
    socklen_t len = sizeof(sin);
    memset(&sin, 0, sizeof(sin));
    int c = accept(fd, (struct sockaddr *)&sin, &len);
    if (c < 0)
        return -1;
    if (addr)
        *addr = ntohl(sin.sin_addr.s_addr);
    if (port)
        *port = ntohs(sin.sin_port);
    return c;
}

// A peer that has gone answers EPIPE (-11) instead of ending the process with SIGPIPE.
int kora_hal_net_send(int fd, const void *buf, uint32_t len)
{
    GUARD(fd);
    // May be less than len, above all on a non-blocking socket; the caller has to send the rest.
    return (int)send(fd, buf, len, MSG_NOSIGNAL);
}

int pal_net_send_to(int fd, const void *buf, uint32_t len, uint32_t addr, uint16_t port)
{
    struct sockaddr_in sin = make_addr(addr, port);
    return (int)sendto(fd, buf, len, MSG_NOSIGNAL, (const struct sockaddr *)&sin, sizeof(sin));
}

int kora_hal_net_recv(int fd, void *buf, uint32_t size)
{
    GUARD(fd);
    return (int)recv(fd, buf, size, 0);
}

// Gathers exactly n bytes across as many receives as it takes: 12 bytes arriving as 4, 2 and 6
// return 12. It returns -1 for bad arguments and -2 when the peer closes or an error comes first;
// bytes read until then are gone from the stream. The wait has no time limit of its own.
int kora_hal_net_recv_nd_size(int fd, void *buf, uint32_t size, uint32_t n)
{
    if (!buf || size < n)
        return -1;
    uint32_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, (char *)buf + got, n - got, 0);
        if (r > 0) {
            got += (uint32_t)r;
            continue;
        }
        if (r == 0)
            break; // the peer closed the connection
        // Nothing there yet, or a signal: both are tried again after a short sleep, which keeps a
        // non-blocking socket from spinning.
        if (errno != EAGAIN && errno != EINTR)
            break;
        pal_system_sleep(10);
    }
    return got == n ? (int)n : -2;
}

int kora_hal_net_recvfrom(int fd, void *buf, uint32_t size, uint32_t *addr, uint16_t *port)
{
    struct sockaddr_in sin;
    socklen_t len = sizeof(sin);
    memset(&sin, 0, sizeof(sin));
    int r = (int)recvfrom(fd, buf, size, 0, (struct sockaddr *)&sin, &len);
    // The sender is stored only when data came, so after an error or an empty datagram addr and
    // port keep their old values.
    if (r > 0) {
        if (addr)
            *addr = ntohl(sin.sin_addr.s_addr);
        if (port)
            *port = ntohs(sin.sin_port);
    }
    return r;
}

int pal_net_set_timeout(int fd, int ms, int send)
{
    GUARD(fd);
    struct timeval tv;
    // 1500 ms is stored as 1 s and 500000 us. The kernel takes a value of zero as no time-out.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, send ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof(tv)) == 0 ? 0 : -1;
}

// The kernel may adjust the size, so reading the option back need not give the same number.
int pal_net_set_bufsize(int fd, int bytes, int send)
{
    GUARD(fd);
    return set_int_opt(fd, SOL_SOCKET, send ? SO_SNDBUF : SO_RCVBUF, bytes);
}

int pal_net_set_reuse(int fd)
{
    GUARD(fd);
    return set_int_opt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
}

int kora_hal_net_disable_nagle(int fd)
{
    GUARD(fd);
    return set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

int pal_net_set_broadcast(int fd)
{
    GUARD(fd);
    return set_int_opt(fd, SOL_SOCKET, SO_BROADCAST, 1);
}

int pal_net_set_keepalive(int fd, int enable, uint32_t idle, uint32_t intvl, uint32_t cnt)
{
    GUARD(fd);
    int rc = 0;
    // The results are combined with OR, so all four options are tried even after one fails, and a
    // -1 may leave the others changed.
    rc |= set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, enable);
    rc |= set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, (int)idle);
    rc |= set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, (int)intvl);
    rc |= set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, (int)cnt);
    return rc ? -1 : 0;
}

int pal_net_gethostbyname(const char *name, uint32_t *addr)
{
    if (!name || !addr)
        return -2;
    // The resolver files may change while the gateway runs.
    if (res_init() != 0) {
        printf("res_init err\n");
        fflush(stdout);
        return -1;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        printf("getaddrinfo error: %d\n", rc);
        fflush(stdout);
        if (res)
            freeaddrinfo(res);
        return -1;
    }
    // The first IPv4 answer: an IPv6 answer ahead of it does not hide it.
    int result = -1;
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr) {
            *addr = ntohl(((const struct sockaddr_in *)ai->ai_addr)->sin_addr.s_addr);
            result = 0;
            break;
        }
    }
    freeaddrinfo(res);
    // The lookup itself succeeded with rc 0 here, so a resolver code for a missing address family
    // is printed instead.
    if (result != 0) {
        printf("getaddrinfo error: %d\n", EAI_ADDRFAMILY);
        fflush(stdout);
    }
    return result;
}

int pal_net_get_socket_ip(int fd, uint32_t *addr)
{
    if (!addr)
        return -1;
    struct sockaddr_in sin;
    socklen_t len = sizeof(sin);
    // A socket of another family is refused, since its address would not fit the IPv4 layout.
    if (getsockname(fd, (struct sockaddr *)&sin, &len) != 0 || sin.sin_family != AF_INET)
        return -1;
    *addr = ntohl(sin.sin_addr.s_addr);
    return 0;
}

uint32_t pal_net_str2addr(const char *ip)
{
    if (!ip)
        return 0xFFFFFFFFu;
    return ntohl(inet_addr(ip));
}

const char *pal_net_addr2str(uint32_t addr)
{
    struct in_addr in;
    in.s_addr = htonl(addr);
    // The text sits in a static buffer that the next call overwrites; copy it before converting
    // another address.
    return inet_ntoa(in);
}

int pal_net_setsockopt(int fd, int level, int optname, const void *optval, socklen_t optlen)
{
    return setsockopt(fd, level, optname, optval, optlen);
}

int pal_net_getsockopt(int fd, int level, int optname, void *optval, socklen_t *optlen)
{
    return getsockopt(fd, level, optname, optval, optlen);
}
