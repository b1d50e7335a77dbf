// Wired port over the wired interface ("eth0" on the board, pkl_wired_ifname): link flags, IPv4
// address and hardware address by ioctl, and a thread that reports changes of the link status
// (read again whenever the kernel announces a link or address change).
#include "pkl_network.h"
#include "pkl_system.h"
#include "pal_port.h"
#include "pkl_wired_if.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
bool s_polling;
PAL_WIRED_STATUS_CB s_cb;

void name_ifreq(struct ifreq *ifr)
{
    memset(ifr, 0, sizeof(*ifr));
    pkl_wired_ifname(ifr->ifr_name);
}

// The dotted IPv4 address of the wired interface into out (16 bytes).
int read_ip(char out[16])
{
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        PKL_LOG_ERR("socket create failed");
        return sock;
    }
    struct ifreq ifr;
    name_ifreq(&ifr);
    int rc = ioctl(sock, SIOCGIFADDR, &ifr);
    close(sock);
    if (rc < 0) {
        PKL_LOG_ERR("ioctl failed (%s)", ifr.ifr_name);
        return -1;
    }
    const struct sockaddr_in *sin = (const struct sockaddr_in *)&ifr.ifr_addr;
    if (!inet_ntop(AF_INET, &sin->sin_addr, out, 16))
        return -1;
    return 0;
}

// A routing socket that hears every change of a link's flags and of an IPv4 address, or -1.
int open_link_events(void)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    struct sockaddr_nl sa;
    memset(&sa, 0, sizeof(sa));
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits until a link or address changes (any interface: the status is read again either way),
// or one second without a routing socket.
void wait_change(int nl)
{
    if (nl < 0) {
        pkl_system_sleep(1000);
        return;
    }
    struct pollfd p = {nl, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    // The events themselves are not needed; an overrun (ENOBUFS) also just means "read again".
    char buf[4096];
    while (recv(nl, buf, sizeof(buf), MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
    }
}

void *poll_thread(void *)
{
    PAL_WIRED_STATUS_CB cb;
    pthread_mutex_lock(&s_lock);
    cb = s_cb;
    pthread_mutex_unlock(&s_lock);
    // The status is read at start and after each change the kernel announces, instead of once a
    // second: the thread sleeps while the link stays as it is.
    int nl = open_link_events();
    int last = -1;
    for (;;) {
        int status = 0;
        if (pkl_wired_get_status(&status) != 0)
            status = 0;
        if (status != last) {
            cb(status);
            last = status;
        }
        wait_change(nl);
    }
    return nullptr;
}

} // namespace

int pkl_wired_get_status(int *status)
{
    if (!status)
        return PAL_ERR_INVALID_PARM;
    *status = 0;
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        PKL_LOG_ERR("socket failed");
        return sock;
    }
    struct ifreq ifr;
    name_ifreq(&ifr);
    int rc = ioctl(sock, SIOCGIFFLAGS, &ifr);
    close(sock);
    if (rc < 0) {
        PKL_LOG_ERR("ioctl failed (%s)", ifr.ifr_name);
        return -1;
    }
    if (!(ifr.ifr_flags & IFF_UP))
        return 0;
    PAL_IP_INFO_S ip;
    if (pkl_wired_get_ip(&ip) != 0)
        return 0; // up, but without an IPv4 address
    *status = 1;
    return 0;
}

int pkl_wired_set_status_cb(PAL_WIRED_STATUS_CB cb)
{
    if (!cb)
        return PAL_ERR_INVALID_PARM;
    pthread_mutex_lock(&s_lock);
    int rc = 0;
    if (!s_polling) {
        s_cb = cb;
        pthread_t tid;
        if (pthread_create(&tid, nullptr, poll_thread, nullptr) == 0) {
            pthread_setname_np(tid, "wired_poll");
            pthread_detach(tid);
            s_polling = true;
        } else {
            rc = -1;
        }
    }
    pthread_mutex_unlock(&s_lock);
    return rc;
}

int pkl_wired_get_ip(PAL_IP_INFO_S *ip)
{
    if (!ip)
        return PAL_ERR_INVALID_PARM;
    char text[16];
    int rc = read_ip(text);
    if (rc == 0)
        memcpy(ip->ip, text, sizeof(ip->ip));
    return rc;
}

int pkl_wired_get_mac(uint8_t mac[6])
{
    if (!mac)
        return PAL_ERR_INVALID_PARM;
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        PKL_LOG_ERR("socket failed");
        return -11;
    }
    struct ifreq ifr;
    name_ifreq(&ifr);
    int rc = ioctl(sock, SIOCGIFHWADDR, &ifr);
    close(sock);
    if (rc < 0) {
        PKL_LOG_ERR("ioctl failed (%s)", ifr.ifr_name);
        return -1;
    }
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    pkl_wired_mac_fallback(ifr.ifr_name, mac); // loopback has none
    return 0;
}

int pkl_wired_set_mac(const uint8_t mac[6])
{
    (void)mac;
    return 0;
}

int pkl_wifi_get_ip(int wf, PAL_IP_INFO_S *ip)
{
    (void)wf;
    if (!ip)
        return PAL_ERR_INVALID_PARM;
    char text[16];
    char name[PKL_IFNAME_MAX];
    pkl_wired_ifname(name);
    PKL_LOG_DEBUG("WiFi ifr.ifr_name: %s", name);
    int rc = read_ip(text);
    if (rc == 0) {
        memcpy(ip->ip, text, sizeof(ip->ip));
        PKL_LOG_DEBUG("WiFi ip->ip: %s", ip->ip);
    }
    return rc;
}

extern const PAL_WIRED_PORT_S g_pkl_wired_port = {
    pkl_wired_get_status,    // 0
    pkl_wired_set_status_cb, // 1
    pkl_wired_get_ip,        // 2
    pkl_wired_get_mac,       // 3
    pkl_wired_set_mac,       // 4
};

const PAL_WIRED_PORT_S *pkl_get_wired_port(void)
{
    return &g_pkl_wired_port;
}
