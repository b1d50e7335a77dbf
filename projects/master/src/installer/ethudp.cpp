#include "ethudp.h"

#include "data_center.h"
#include "pkl_root.h"
#include "pkl_wired_if.h"
#include "quarn_log.h"
#include "quarn_utilities.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

namespace {

// The service's socket (-1 while closed) and the remembered sender, read and written as a whole
// under the lock.
std::mutex s_lock;
int s_fd = -1;
bool s_have_sender = false;
struct sockaddr_in s_sender;

// Target of the test frame.
struct sockaddr_in s_test_target;

int sock_fd()
{
    std::lock_guard<std::mutex> g(s_lock);
    return s_fd;
}

void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v & 0xFF);
    p[1] = (uint8_t)(v >> 8);
}

// SIOCGIF* request for the wired interface ("eth0" on the board) on a datagram socket; prints the
// system error as "socket" / "ioctl".
int eth0_request(unsigned long req, struct ifreq *ifr)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket");
        return -1;
    }
    memset(ifr, 0, sizeof(*ifr));
    pkl_wired_ifname(ifr->ifr_name);
    int rc = ioctl(fd, req, ifr);
    if (rc < 0)
        perror("ioctl");
    close(fd);
    return rc < 0 ? -1 : 0;
}

void load_test_target()
{
    memset(&s_test_target, 0, sizeof(s_test_target));
    s_test_target.sin_family = AF_INET;
    s_test_target.sin_port = htons(ETHUDP_TEST_PORT_DEFAULT);
    inet_pton(AF_INET, ETHUDP_TEST_IP_DEFAULT, &s_test_target.sin_addr);

    FILE *f = fopen(pkl_path_s(ETHUDP_SETTINGS_FILE).c_str(), "re");
    if (!f)
        return;
    char text[1024];
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    text[n] = '\0';
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        QUARN_DBG(QUARN_RED, "%s: not JSON, test target kept", ETHUDP_SETTINGS_FILE);
        return;
    }
    const cJSON *ip = cJSON_GetObjectItemCaseSensitive(root, "test_ip");
    struct in_addr a;
    if (cJSON_IsString(ip) && inet_pton(AF_INET, ip->valuestring, &a) == 1)
        s_test_target.sin_addr = a;
    else if (ip)
        QUARN_DBG(QUARN_RED, "%s: test_ip is not an IPv4 address", ETHUDP_SETTINGS_FILE);
    const cJSON *port = cJSON_GetObjectItemCaseSensitive(root, "test_port");
    if (cJSON_IsNumber(port) && port->valuedouble >= 1 && port->valuedouble <= 65535)
        s_test_target.sin_port = htons((uint16_t)port->valuedouble);
    else if (port)
        QUARN_DBG(QUARN_RED, "%s: test_port is not a port number", ETHUDP_SETTINGS_FILE);
    cJSON_Delete(root);
}

// Opens and binds the socket; -1 (socket closed) on the first failing step.
int ethudp_socket_init()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        QUARN_DBG(QUARN_RED, "server fd create failed");
        return -1;
    }
    struct in_addr ip, mask, gw;
    if (eth0_get_ip(&ip) != 0) {
        close(fd);
        return -1;
    }
    // Read as the board does at set-up; the reply reads them afresh.
    get_default_gateway(&gw);
    eth0_get_netmask(&mask);

    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
        QUARN_DBG(QUARN_RED, "SO_REUSEADDR error");
        close(fd);
        return -1;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
        QUARN_DBG(QUARN_RED, "SO_BROADCAST error");
        close(fd);
        return -1;
    }
    struct sockaddr_in any;
    memset(&any, 0, sizeof(any));
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(ETHUDP_PORT);
    if (bind(fd, (struct sockaddr *)&any, sizeof(any)) < 0) {
        QUARN_DBG(QUARN_RED, "bind %d error", ETHUDP_PORT);
        close(fd);
        return -1;
    }
    struct ip_mreq mreq;
    memset(&mreq, 0, sizeof(mreq));
    inet_pton(AF_INET, ETHUDP_GROUP, &mreq.imr_multiaddr);
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
        QUARN_DBG(QUARN_RED, "join multicast error");
        close(fd);
        return -1;
    }
    return fd;
}

void ethudp_recv_thread(int fd)
{
    uint8_t req[ETHUDP_REQ_LEN];
    uint8_t reply[ETHUDP_REPLY_LEN];
    for (;;) {
        memset(req, 0, sizeof(req));
        memset(reply, 0, sizeof(reply));
        struct sockaddr_in from;
        socklen_t from_len = sizeof(from);
        memset(&from, 0, sizeof(from));
        // MSG_TRUNC: the datagram's real length, while only its first 28 bytes are kept.
        ssize_t n = recvfrom(fd, req, sizeof(req), MSG_TRUNC, (struct sockaddr *)&from, &from_len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            QUARN_DBG(QUARN_RED, "udp recv error: %s", strerror(errno));
            return;
        }
        size_t kept = (size_t)n < sizeof(req) ? (size_t)n : sizeof(req);
        QUARN_DBG(QUARN_BLUE, "udp data recieve:");
        debug_info_pri_array(req, (unsigned)kept);
        if (from.sin_family != AF_INET || from_len != sizeof(from)) {
            QUARN_DBG(QUARN_RED, "udp datagram without an IPv4 sender dropped");
            continue;
        }
        if (ethudp_is_reply(req, kept, (size_t)n)) {
            QUARN_DBG(QUARN_RED, "udp datagram is a panel's reply, not answered");
            continue;
        }
        {
            std::lock_guard<std::mutex> g(s_lock);
            s_sender = from;
            s_have_sender = true;
        }

        struct in_addr mask, gw;
        mask.s_addr = 0;
        gw.s_addr = 0;
        eth0_get_netmask(&mask);
        if (get_default_gateway(&gw) != 0)
            gw.s_addr = 0;
        char mac[18];
        char ifname[PKL_IFNAME_MAX];
        pkl_wired_ifname(ifname);
        bool mac_ok = quarn_get_mac_raw(mac, ifname) == 0;
        ethudp_build_reply(req, mask.s_addr, gw.s_addr, mac, mac_ok, reply);

        char from_ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, from_ip, sizeof(from_ip));
        printf("Received packet from %s:%d\n", from_ip, ntohs(from.sin_port));
        fflush(stdout);
        if (ethudp_send_ack(reply, &from) == 0) {
            unsigned tool_port = (unsigned)req[24] | ((unsigned)req[25] << 8);
            QUARN_DBG(QUARN_BLUE, "fd[%d]", fd);
            QUARN_DBG(QUARN_BLUE, "version[%s]", ETHUDP_APP_VERSION);
            QUARN_DBG(QUARN_BLUE, "dest_port[0x%x] [%u]", tool_port, tool_port);
            QUARN_DBG(QUARN_BLUE, "dest_ip[%s] ", from_ip);
        }
    }
}

// The dotted text as a host-order number, each field shifted in, most significant first.
uint32_t dotted_to_host(const char *text)
{
    uint32_t addr = 0;
    const char *p = text;
    for (int i = 0; i < 4 && *p; i++) {
        char *end = nullptr;
        unsigned long v = strtoul(p, &end, 10);
        if (end == p)
            break;
        addr = (addr << 8) | (uint32_t)(v & 0xFF);
        p = *end == '.' ? end + 1 : end;
        if (*end != '.')
            break;
    }
    return addr;
}

} // namespace

// ---- codec ----

void ethudp_build_frame(uint8_t code, uint8_t *out)
{
    memset(out, 0, ETHUDP_FRAME_LEN);
    out[0] = 0xAA;
    out[1] = 0x55;
    put_le16(out + 2, ETHUDP_FRAME_LEN);
    memcpy(out + 4, "SRCU", 4);
    out[8] = 0xEA;
    out[15] = code;
}

void ethudp_build_reply(const uint8_t *req, uint32_t netmask_be, uint32_t gateway_be, const char *mac,
                        bool mac_ok, uint8_t *out)
{
    memset(out, 0, ETHUDP_REPLY_LEN);
    memcpy(out, req, 2);
    put_le16(out + 2, ETHUDP_REPLY_LEN);
    memcpy(out + 4, req + 4, 4);
    out[8] = req[8];
    memcpy(out + 19, &netmask_be, 4);
    memcpy(out + 23, &gateway_be, 4);
    out[27] = 13;
    out[28] = 13;
    memcpy(out + 29, mac, mac_ok ? 6 : 17);
    memcpy(out + 35, ETHUDP_APP_VERSION, 5);
    out[56] = 4;
    out[57] = 0;
    out[58] = 0x03;
    out[59] = 0x02;
    out[60] = 1;
}

bool ethudp_is_reply(const uint8_t *head, size_t head_len, size_t len)
{
    return len == ETHUDP_REPLY_LEN && head_len >= 4 && head[2] == ETHUDP_REPLY_LEN && head[3] == 0;
}

// ---- network facts ----

int eth0_get_ip(struct in_addr *ip)
{
    struct ifreq ifr;
    if (!ip || eth0_request(SIOCGIFADDR, &ifr) != 0)
        return -1;
    *ip = ((struct sockaddr_in *)&ifr.ifr_addr)->sin_addr;
    return 0;
}

int eth0_get_netmask(struct in_addr *mask)
{
    struct ifreq ifr;
    if (!mask || eth0_request(SIOCGIFNETMASK, &ifr) != 0)
        return -1;
    *mask = ((struct sockaddr_in *)&ifr.ifr_netmask)->sin_addr;
    return 0;
}

int get_default_gateway(struct in_addr *gateway)
{
    if (!gateway)
        return -1;
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        perror("Socket Creation: ");
        return -1;
    }
    struct {
        struct nlmsghdr nh;
        struct rtmsg rt;
    } request;
    memset(&request, 0, sizeof(request));
    request.nh.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    request.nh.nlmsg_type = RTM_GETROUTE;
    request.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.nh.nlmsg_seq = 1;
    request.nh.nlmsg_pid = (uint32_t)getpid();
    request.rt.rtm_family = AF_INET;
    if (send(fd, &request, request.nh.nlmsg_len, 0) < 0) {
        printf("Write To Socket Failed...\n");
        fflush(stdout);
        close(fd);
        return -1;
    }

    // Each read holds whole messages; walk them as they come until the dump ends.
    alignas(struct nlmsghdr) char buf[8192];
    bool found = false, done = false;
    int rc = 0;
    while (!done) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            perror("SOCK READ: ");
            printf("Read From Socket Failed...\n");
            fflush(stdout);
            rc = -1;
            break;
        }
        int left = (int)n;
        struct nlmsghdr *nh = (struct nlmsghdr *)buf;
        if (!NLMSG_OK(nh, left)) {
            printf("Error in recieved packet\n");
            fflush(stdout);
            rc = -1;
            break;
        }
        for (; NLMSG_OK(nh, left); nh = NLMSG_NEXT(nh, left)) {
            if (nh->nlmsg_type == NLMSG_ERROR) {
                printf("Error in recieved packet\n");
                fflush(stdout);
                rc = -1;
                done = true;
                break;
            }
            if (nh->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (nh->nlmsg_type == RTM_NEWROUTE && !found) {
                struct rtmsg *rt = (struct rtmsg *)NLMSG_DATA(nh);
                if (rt->rtm_family == AF_INET && rt->rtm_table == RT_TABLE_MAIN) {
                    struct in_addr dst, gw;
                    dst.s_addr = 0;
                    gw.s_addr = 0;
                    int alen = (int)RTM_PAYLOAD(nh);
                    for (struct rtattr *a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
                        if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) >= 4)
                            memcpy(&dst, RTA_DATA(a), 4);
                        else if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) >= 4)
                            memcpy(&gw, RTA_DATA(a), 4);
                    }
                    if (dst.s_addr == 0) {
                        *gateway = gw;
                        found = true;
                    }
                }
            }
            if (!(nh->nlmsg_flags & NLM_F_MULTI)) {
                done = true;
                break;
            }
        }
    }
    close(fd);
    if (rc != 0)
        return -1;
    return found ? 0 : -1;
}

// ---- sending ----

int ethudp_send_ack(const uint8_t *reply, const struct sockaddr_in *to)
{
    int fd = sock_fd();
    QUARN_DBG(QUARN_BLUE, "udp ack success:");
    debug_info_pri_array(reply, ETHUDP_REPLY_LEN);
    QUARN_DBG(QUARN_BLUE, "udpfd=%d ,  from->sin_addr.s_addr=0x%x from->sin_port=0x%x, ", fd,
              to ? to->sin_addr.s_addr : 0u, to ? to->sin_port : 0u);
    if (fd < 0 || !to ||
        sendto(fd, reply, ETHUDP_REPLY_LEN, 0, (const struct sockaddr *)to, sizeof(*to)) != ETHUDP_REPLY_LEN) {
        QUARN_DBG(QUARN_RED, "udp send data error");
        return -1;
    }
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &to->sin_addr, ip, sizeof(ip));
    printf("UDP ack sent to %s:%d\n", ip, ntohs(to->sin_port));
    fflush(stdout);
    return 0;
}

int ethudp_send_to(const uint8_t *frame, const struct sockaddr_in *to)
{
    int fd = sock_fd();
    // No sender yet: the address is empty and the send fails, as it would on the wire.
    if (fd < 0 || !to || to->sin_port == 0 ||
        sendto(fd, frame, ETHUDP_FRAME_LEN, 0, (const struct sockaddr *)to, sizeof(*to)) != ETHUDP_FRAME_LEN) {
        QUARN_DBG(QUARN_RED, "udp send data error");
        return -1;
    }
    QUARN_DBG(QUARN_BLUE, "udp send data:");
    debug_info_pri_array(frame, ETHUDP_FRAME_LEN);
    return 0;
}

bool ethudp_last_sender(struct sockaddr_in *out)
{
    std::lock_guard<std::mutex> g(s_lock);
    if (out)
        *out = s_sender;
    return s_have_sender;
}

void test_udp_data(void)
{
    uint8_t frame[ETHUDP_FRAME_LEN];
    ethudp_build_frame(ETHUDP_TEST_CODE, frame);
    struct sockaddr_in to;
    {
        std::lock_guard<std::mutex> g(s_lock);
        to = s_test_target;
    }
    if (ethudp_send_to(frame, &to) != 0)
        QUARN_DBG(QUARN_RED, "udp send ack error");
    else
        QUARN_LOG_W("udp send OK");
}

void report_ota_result(int code)
{
    uint8_t frame[ETHUDP_FRAME_LEN];
    ethudp_build_frame((uint8_t)code, frame);
    struct sockaddr_in to;
    int fd;
    {
        std::lock_guard<std::mutex> g(s_lock);
        to = s_sender;
        if (!s_have_sender)
            memset(&to, 0, sizeof(to));
        fd = s_fd;
    }
    QUARN_DBG(QUARN_BLUE, "origin fd = %d", fd);
    QUARN_DBG(QUARN_BLUE, "origin ip = 0x%x", to.sin_addr.s_addr);
    QUARN_DBG(QUARN_BLUE, "origin port= 0x%x", to.sin_port);

    cJSON *ip = engr_dbRam_readItem("engr_ip");
    cJSON *port = engr_dbRam_readItem("engr_port");
    cJSON *efd = engr_dbRam_readItem("engr_fd");
    struct in_addr cfg_ip;
    cfg_ip.s_addr = 0;
    unsigned cfg_port = 0;
    if (cJSON_IsString(ip) && cJSON_IsNumber(port) && cJSON_IsNumber(efd)) {
        QUARN_LOG_W("success!!!!");
        cfg_ip.s_addr = htonl(dotted_to_host(ip->valuestring));
        cfg_port = (unsigned)port->valueint;
    }
    char cfg_ip_text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &cfg_ip, cfg_ip_text, sizeof(cfg_ip_text));
    printf("目标IP地址-》%s,  端口号->%u\n", cfg_ip_text, cfg_port);
    fflush(stdout);
    char cur_ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &to.sin_addr, cur_ip, sizeof(cur_ip));
    QUARN_LOG_W("current fd = %d", fd);
    QUARN_LOG_W("current ip = %s", cur_ip);
    QUARN_LOG_W("current port= %d", ntohs(to.sin_port));

    int rc = ethudp_send_to(frame, &to);
    cJSON_Delete(ip);
    cJSON_Delete(port);
    cJSON_Delete(efd);
    debug_info_pri_array(frame, ETHUDP_FRAME_LEN);
    if (rc != 0)
        QUARN_DBG(QUARN_RED, "udp send ack error");
    else
        QUARN_LOG_W("udp send OK");
}

int ethudp_server_start(void)
{
    if (sock_fd() >= 0)
        return 0;
    int fd;
    while ((fd = ethudp_socket_init()) < 0) {
        QUARN_DBG(QUARN_RED, "error: udp trying init!!!");
        sleep(ETHUDP_RETRY_S);
    }
    QUARN_DBG(QUARN_BLUE, "udp port init success");
    {
        std::lock_guard<std::mutex> g(s_lock);
        s_fd = fd;
        load_test_target();
    }
    std::thread x(ethudp_recv_thread, fd);
    pthread_setname_np(x.native_handle(), "inst_udp");
    x.detach();
    test_udp_data();
    return 0;
}
