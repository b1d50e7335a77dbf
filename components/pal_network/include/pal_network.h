// Sockets of the gateway layer: IPv4 TCP and UDP over BSD sockets.
//
// Addresses cross this interface as 32-bit IPv4 numbers in host byte order, ports as 16-bit host
// numbers. Most operations return the system call's own result and leave errno set; callers
// classify a failure with pal_net_get_errno. "Guarded" operations answer descriptor - 3000 (-3001
// for -1) for a negative descriptor without calling the system.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

// Descriptor set: descriptor d is bit d % 32 of word d / 32; valid descriptors are 0 to 1023.
#define PAL_NET_FD_MAX 1024
typedef struct {
    uint32_t fds_bits[PAL_NET_FD_MAX / 32];
} PAL_FDS_T;

// Network error codes (pal_net_get_errno); any other errno e gives -100 - e.
#define PAL_NET_ERR_INTR (-2)
#define PAL_NET_ERR_BADF (-3)
#define PAL_NET_ERR_AGAIN (-4)
#define PAL_NET_ERR_FAULT (-5)
#define PAL_NET_ERR_BUSY (-6)
#define PAL_NET_ERR_INVAL (-7)
#define PAL_NET_ERR_NFILE (-8)
#define PAL_NET_ERR_MFILE (-9)
#define PAL_NET_ERR_NOSPC (-10)
#define PAL_NET_ERR_PIPE (-11)
#define PAL_NET_ERR_WOULDBLOCK (-12) // equals EAGAIN on Linux: -4 is reported
#define PAL_NET_ERR_NOTSOCK (-13)
#define PAL_NET_ERR_NOPROTOOPT (-14)
#define PAL_NET_ERR_ADDRINUSE (-15)
#define PAL_NET_ERR_ADDRNOTAVAIL (-16)
#define PAL_NET_ERR_NETDOWN (-17)
#define PAL_NET_ERR_NETUNREACH (-18)
#define PAL_NET_ERR_NETRESET (-19)
#define PAL_NET_ERR_CONNRESET (-20)
#define PAL_NET_ERR_NOBUFS (-21)
#define PAL_NET_ERR_ISCONN (-22)
#define PAL_NET_ERR_NOTCONN (-23)
#define PAL_NET_ERR_TIMEDOUT (-24)
#define PAL_NET_ERR_CONNREFUSED (-25)
#define PAL_NET_ERR_HOSTDOWN (-26)
#define PAL_NET_ERR_HOSTUNREACH (-27)
#define PAL_NET_ERR_NOMEM (-28)
#define PAL_NET_ERR_MSGSIZE (-29)
#define PAL_NET_ERR_OTHER_BASE (-100)

// Offset of the guard's answer for a negative descriptor.
#define PAL_NET_BAD_FD_BASE 3000

int pal_net_get_errno(void);

int pal_net_fd_set(int fd, PAL_FDS_T *fds);
int pal_net_fd_clr(int fd, PAL_FDS_T *fds);
int pal_net_fd_isset(int fd, PAL_FDS_T *fds);
int pal_net_fd_zero(PAL_FDS_T *fds);
// select over the sets; a count of 0 or less is returned as is; ms 0 waits without limit.
int pal_net_select(int maxfd, PAL_FDS_T *readfds, PAL_FDS_T *writefds, PAL_FDS_T *errorfds, uint32_t ms);
// Ready events for input or error on one socket (ms -1: no limit); -1 on an error condition.
int pal_net_wait_readable(int fd, int ms);
// 1 when fd is non-blocking and errno says "try again".
int pal_net_would_block(int fd);

int kora_hal_net_set_block(int fd, int block); // guarded
int pal_net_close(int fd);                      // shutdown both ways, then close
int kora_hal_net_socket_create(int udp);        // UDP when udp is non-zero, else TCP; close-on-exec
int kora_hal_net_connect(int fd, uint32_t addr, uint16_t port);
int pal_net_connect_raw(int fd, const struct sockaddr *sa, socklen_t len);
int pal_net_bind(int fd, uint32_t addr, uint16_t port); // guarded; ties to the address's interface
int pal_net_bind_addr(int fd, uint32_t addr, uint16_t port); // guarded; the address only, no interface tie
int pal_net_bind_to_device(int fd, uint32_t addr);
int kora_hal_net_bind_ip(int fd, const char *ip); // port 0; null: any address
int pal_net_listen(int fd, int backlog);          // guarded
int kora_hal_net_accept(int fd, uint32_t *addr, uint16_t *port); // guarded; outs may be null
int kora_hal_net_send(int fd, const void *buf, uint32_t len);    // guarded
int pal_net_send_to(int fd, const void *buf, uint32_t len, uint32_t addr, uint16_t port);
int kora_hal_net_recv(int fd, void *buf, uint32_t size);         // guarded
// Exactly n bytes: n, -1 (bad buffer) or -2 (closed or failed before n bytes arrived).
int kora_hal_net_recv_nd_size(int fd, void *buf, uint32_t size, uint32_t n);
int kora_hal_net_recvfrom(int fd, void *buf, uint32_t size, uint32_t *addr, uint16_t *port);

int pal_net_set_timeout(int fd, int ms, int send); // guarded; SO_SNDTIMEO when send, else SO_RCVTIMEO
int pal_net_set_bufsize(int fd, int bytes, int send); // guarded
int pal_net_set_reuse(int fd);                     // guarded
int kora_hal_net_disable_nagle(int fd);            // guarded
int pal_net_set_broadcast(int fd);                 // guarded
int pal_net_set_keepalive(int fd, int enable, uint32_t idle, uint32_t intvl, uint32_t cnt); // guarded

int pal_net_gethostbyname(const char *name, uint32_t *addr); // 0, -1 or -2 (null argument)
int pal_net_get_socket_ip(int fd, uint32_t *addr);
uint32_t pal_net_str2addr(const char *ip); // 0xFFFFFFFF for null or invalid text
const char *pal_net_addr2str(uint32_t addr); // static text, overwritten by the next call

int pal_net_setsockopt(int fd, int level, int optname, const void *optval, socklen_t optlen);
int pal_net_getsockopt(int fd, int level, int optname, void *optval, socklen_t *optlen);
