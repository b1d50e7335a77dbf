// LAN listen server: one thread, "lan_nsvr", waits on the sockets of the cluster's servers (node
// search, master confirm, key exchange) and calls their handlers; it pauses while LAN control is
// disabled. Also the UDP socket helpers the cluster opens its sockets with.
#pragma once

#include "pal_network.h"

#include <stdint.h>

#define LAN_LISTEN_SERV_MAX 8
#define LAN_LISTEN_FD_MAX 2

typedef struct {
    // The sockets to wait on in this pass (up to 2).
    int (*get_fds)(int fds[LAN_LISTEN_FD_MAX], int *num);
    // 0 when *handled is valid.
    int (*on_read)(PAL_FDS_T *readfds, int *handled);
    int (*on_error)(PAL_FDS_T *errfds, int *handled);
    void (*on_disable)(void);
    void (*on_enable)(void);
} lan_listen_serv;

// 0 when started or already running; -3 no memory, or the mutex's or thread's error.
int lan_net_svr_init(void);
// Copies the record: 0, -2 null, -1 when 8 are registered.
int lan_listen_server_rsg(const lan_listen_serv *serv);
int lan_net_svr_is_enabled(void);

// A listening TCP socket on any address and port (backlog 5), its send buffer set when sndbuf is
// not 0: the socket, or -1 create, -6 buffer, -2 reuse, -3 bind, -5 listen.
int lan_net_svr_tcp_server_create(uint16_t port, uint32_t sndbuf);
// The same without a log line for a failing step (a caller that tries again and logs its bursts).
int lan_net_svr_tcp_server_try(uint16_t port, uint32_t sndbuf);
// A UDP socket with address reuse bound to any address and port: 0, -1.
int __setup_udp_server_socket(uint16_t port, int *fd);
// The same bound to the gateway's address: 0, the address lookup's code, or -1.
int lan_net_svr_udp_bind_gw_ip(uint16_t port, int *fd);
// A UDP socket tied to the interface of the LAN control link's address, port 0: 0, -5.
int lan_net_svr_udp_socket_create(int *fd);
// The gateway's address text (16 bytes): 0, or the lookup's code.
int lan_net_svr_gw_ip_get(char ip[16]);
// The connected peer's IPv4 address, host order: 0, -1.
int lan_net_svr_peer_ip_get(int fd, uint32_t *addr);
// The LAN control link's address text (16 bytes): 0, -5 no link or the link's error, -6 0.0.0.0.
int lan_net_svr_link_ip_get(char ip[16]);
