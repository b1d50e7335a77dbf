// TCP transporter: one IPv4 stream socket with the options of its record.
#include "tcp_transporter.h"

#include <errno.h>
#include <string.h>

#include "dns_cache.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_system.h"

static_assert(sizeof(tcp_transporter_opts) == 32, "the options record is copied as 32 bytes");

namespace {

tcp_transporter *tcp_of(kora_transporter_t t) { return (tcp_transporter *)t; }

// The failure of a connect step: the socket is closed and the descriptor cleared.
int fail_connect(tcp_transporter *tcp, int code) {
    if (tcp->socket_fd >= 0) pal_net_close(tcp->socket_fd);
    tcp->socket_fd = -1;
    return code;
}

// The open socket, or -1 after logging the missing one.
int open_fd(kora_transporter_t t) {
    if (!t) return -1;
    int fd = tcp_of(t)->socket_fd;
    if (fd < 0) PR_ERR("socket fd:%d", fd);
    return fd;
}

// > 0 when the read may receive, 0 (or < 0 for a socket error without a wake-up) when it answers
// the time-out. A wake-up's signal wins over data that came with it: the bytes stay in the socket
// for the next read.
int wait_readable(tcp_transporter *tcp, int fd, int timeout_ms) {
    bool forever = timeout_ms == KORA_TRANS_WAIT_FOREVER;
    if (!tcp->wake) return pal_net_wait_readable(fd, forever ? -1 : timeout_ms);
    int r = pal_wake_wait(tcp->wake, forever ? PAL_WAKE_FOREVER : (uint32_t)timeout_ms, &fd, 1);
    return (r & PAL_WAKE_SIGNALLED) ? 0 : r;
}

} // namespace

kora_transporter_t tcp_transporter_create(void) {
    tcp_transporter *tcp = (tcp_transporter *)pal_malloc(sizeof(tcp_transporter));
    if (!tcp) {
        PR_ERR("websocket transporter malloc fail");
        return nullptr;
    }
    memset(tcp, 0, sizeof *tcp);
    tcp->socket_fd = -1;
    kora_transporter_set_ops(&tcp->base, tcp_transporter_connect, tcp_transporter_close, tcp_transporter_read,
                             tcp_transporter_write, tcp_transporter_poll_read, tcp_transporter_poll_write,
                             tcp_transporter_destroy, tcp_transporter_ctrl);
    return &tcp->base;
}

int tcp_transporter_connect(kora_transporter_t t, const char *host, int port, int timeout_ms) {
    (void)timeout_ms;
    if (!t || !host || port <= 0 || port > 0xFFFF) return -2;
    tcp_transporter *tcp = tcp_of(t);
    const tcp_transporter_opts *o = &tcp->opts;
    if (tcp->socket_fd >= 0) {
        // A connect over an open one replaces it rather than leaking its descriptor.
        pal_net_close(tcp->socket_fd);
        tcp->socket_fd = -1;
    }
    uint32_t addr = 0;
    int ret = unw_gethostbyname(host, &addr);
    if (ret != 0) {
        PR_ERR("DNS parser host %s failed %d", host, ret);
        return TCP_TRANS_ERR_DNS;
    }
    tcp->socket_fd = kora_hal_net_socket_create(0);
    if (tcp->socket_fd < 0) return fail_connect(tcp, TCP_TRANS_ERR_SOCKET);
    if (o->reuse && pal_net_set_reuse(tcp->socket_fd) != 0) return fail_connect(tcp, TCP_TRANS_ERR_REUSE);
    if (o->no_delay && kora_hal_net_disable_nagle(tcp->socket_fd) != 0)
        return fail_connect(tcp, TCP_TRANS_ERR_NODELAY);
    if (o->keep_alive &&
        pal_net_set_keepalive(tcp->socket_fd, 1, o->keep_alive_idle, o->keep_alive_intvl, o->keep_alive_cnt) != 0)
        return fail_connect(tcp, TCP_TRANS_ERR_KEEPALIVE);
    if (o->blocking && kora_hal_net_set_block(tcp->socket_fd, 1) != 0) return fail_connect(tcp, TCP_TRANS_ERR_BLOCK);
    // The source is tied to the active link's address and its device. A peer on the loopback
    // network (a local stand-in of the cloud) is reached over lo only: the address is bound, but
    // the socket is not tied to the link's device.
    bool loopback = (addr >> 24) == 127;
    uint16_t bind_port = o->bind_port;
    if (o->bind_port || o->bind_addr) {
        auto bind_to = [&](uint16_t p) {
            return loopback ? pal_net_bind_addr(tcp->socket_fd, o->bind_addr, p)
                            : pal_net_bind(tcp->socket_fd, o->bind_addr, p);
        };
        int rc = bind_to(bind_port);
        // The session's local port is drawn at random: one that another socket holds (a listener)
        // is given up for one the kernel picks, instead of failing the connection.
        if (rc != 0 && errno == EADDRINUSE && bind_port) {
            PR_DEBUG("bind port:%d in use, the kernel picks one", bind_port);
            bind_port = 0;
            rc = bind_to(0);
        }
        if (rc != 0)
            return fail_connect(tcp, TCP_TRANS_ERR_BIND);
    }
    PR_DEBUG("bind ip:%08x port:%d ok", o->bind_addr, bind_port);
    if (o->send_timeout_ms) pal_net_set_timeout(tcp->socket_fd, (int)o->send_timeout_ms, 1);
    if (o->recv_timeout_ms) pal_net_set_timeout(tcp->socket_fd, (int)o->recv_timeout_ms, 0);
    if (kora_hal_net_connect(tcp->socket_fd, addr, (uint16_t)port) < 0) return fail_connect(tcp, TCP_TRANS_ERR_CONNECT);
    return 0;
}

int tcp_transporter_read(kora_transporter_t t, uint8_t *buf, int len, int timeout_ms) {
    int fd = open_fd(t);
    if (fd < 0) return -2;
    if (!buf || len < 0) return -2;
    if (timeout_ms > 0 && wait_readable(tcp_of(t), fd, timeout_ms) <= 0) return TCP_TRANS_ERR_TIMEOUT;
    return kora_hal_net_recv(fd, buf, (uint32_t)len);
}

int tcp_transporter_write(kora_transporter_t t, const uint8_t *buf, int len, int timeout_ms) {
    int fd = open_fd(t);
    if (fd < 0) return -2;
    if (!buf || len < 0) return -2;
    if (timeout_ms > 0 && tcp_transporter_poll_write(t, timeout_ms) <= 0) return TCP_TRANS_ERR_TIMEOUT;
    return kora_hal_net_send(fd, buf, (uint32_t)len);
}

int tcp_transporter_poll_read(kora_transporter_t t, int timeout_ms) {
    int fd = open_fd(t);
    if (fd < 0) return -2;
    return pal_net_wait_readable(fd, timeout_ms);
}

int tcp_transporter_poll_write(kora_transporter_t t, int timeout_ms) {
    if (!t || tcp_of(t)->socket_fd < 0) return -2;
    int fd = tcp_of(t)->socket_fd;
    if (fd >= PAL_NET_FD_MAX) return -1; // beyond what a descriptor set holds
    PAL_FDS_T wr;
    pal_net_fd_zero(&wr);
    pal_net_fd_set(fd, &wr);
    // A time-out of 0 means "no limit" to the select; poll once instead.
    return pal_net_select(fd + 1, nullptr, &wr, nullptr, timeout_ms > 0 ? (uint32_t)timeout_ms : 1);
}

int tcp_transporter_close(kora_transporter_t t) {
    if (!t) return -2;
    tcp_transporter *tcp = tcp_of(t);
    if (tcp->socket_fd >= 0) {
        PR_DEBUG("tcp transporter close socket fd:%d", tcp->socket_fd);
        pal_net_close(tcp->socket_fd);
        tcp->socket_fd = -1;
    }
    return 0;
}

int tcp_transporter_destroy(kora_transporter_t t) {
    if (!t) return -2;
    pal_free(t->name);
    pal_free(t);
    return 0;
}

int tcp_transporter_ctrl(kora_transporter_t t, uint32_t cmd, void *arg) {
    if (!t) return -2;
    tcp_transporter *tcp = tcp_of(t);
    switch (cmd) {
    case KORA_TRANS_CMD_GET_FD:
        if (!arg || tcp->socket_fd < 0) return -2;
        *(int *)arg = tcp->socket_fd;
        return 0;
    case KORA_TRANS_CMD_SET_OPTS:
        if (!arg) return -2;
        memcpy(&tcp->opts, arg, sizeof tcp->opts);
        return 0;
    case KORA_TRANS_CMD_SET_WAKE:
        tcp->wake = (PAL_WAKE_S *)arg;
        return 0;
    default: return 0;
    }
}
