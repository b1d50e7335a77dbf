// The SoftAP configuration server. The server thread reads and writes the context; the broadcast
// runs on work queue 1; wf_ap_stop runs on work queue 1 (the registry's stop) and closes the
// sockets before it waits for the thread, which leaves its select or read with an error and sees
// the closed listener. The context pointer and ap_cfg_finished are the only shared state.
//
// TLS handshakes run side by side, stepped from the thread's one select: a client that stops
// half-way through its handshake holds its own slot until its 10 s are up, never the listeners or
// the other clients. The 10 s run on the gateway's monotonic clock; a software timer wakes the
// select when the first of them ends. The first client whose handshake completes is served.
#include "ap_netcfg_server.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "kora_tls.h"
#include "lan_frame.h"
#include "log_seq.h"
#include "netcfg_cfg.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "pal_wifi.h"
#include "pal_wired.h"
#include "pal_workq_service.h"
#include "uni_time.h"

#include <arpa/inet.h>
#include <cJSON.h>
#include <errno.h>
#include <ifaddrs.h>
#include <mbedtls/md.h>
#include <mbedtls/md5.h>
#include <mbedtls/pkcs5.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <new>

namespace {

#define THREAD_NAME "TCP_ap_v4"
#define THREAD_STACK 3584
#define THREAD_PRIO 5
#define BCAST_MS 1000
#define RETRY_MS 1500
#define SELECT_MS 10000
#define TLS_TIMEOUT_S 10
#define CMD_ACK 12
#define CMD_INFO 17
#define CMD_CFG 20
#define CMD_CFG2 21
#define CMD_4G 31
#define EVT_AP_CFG_4G "ap_cfg_4g"
#define HEAD_LEN 22 // a frame is its length field + 22 bytes
#define PBKDF2_ITER 1024
// Handshakes under way at once: room for a phone beside several clients that stall, at some
// 35 KB of TLS state each.
#define HS_MAX 8
#define HS_LIMIT_MS (TLS_TIMEOUT_S * 1000)
#define HS_TIMEOUT_ERR 0x64 // the code a handshake's socket wait gives when its time is up

// A client whose handshake is under way (tls null: a free slot).
struct hs_slot {
    kora_tls_session *tls;
    int fd;
    uint8_t pbkdf2;     // came on 7001
    uint8_t want_write; // the handshake waits to write, not to read
    uint64_t deadline;  // ms of the gateway's monotonic clock
};

struct ap_ctx {
    THREAD_HANDLE thread;
    uint8_t buf[AP_NETCFG_RECV_MAX];
    int bcast_fd;
    DELAYED_WORK_HANDLE bcast_work;
    NETCFG_FINISH_CB finish_cb;
    uint32_t type;
    netcfg_result res;
    std::atomic<uint8_t> finished;
    kora_tls_session *tls;
    uint32_t ip;
    int fd_tls, fd_pbkdf2, cfd, fd_udp;
    uint8_t cfd_pbkdf2;
    SEM_HANDLE sem;
    uint8_t key[16];
    std::atomic<bool> stop;
    hs_slot hs[HS_MAX];
    int wake_fd;       // readable once the timer found a handshake's time up
    TIMER_ID hs_timer; // due when the earliest handshake's time is up
};

std::atomic<ap_ctx *> s_ctx{nullptr};

void close_fd(int *fd)
{
    if (*fd >= 0)
        pal_net_close(*fd);
    *fd = -1;
}

int open_listener(uint32_t ip, uint16_t port, bool udp)
{
    int fd = kora_hal_net_socket_create(udp ? 1 : 0);
    if (fd < 0) {
        PR_ERR("Socket create fail:%d, Port:%d", fd, port);
        return -1;
    }
    if (pal_net_set_reuse(fd) != 0) {
        if (udp)
            PR_ERR("net_set_reuse fail:%d", pal_net_get_errno());
        else
            PR_ERR("reuse socket fail:%d, port:%d", pal_net_get_errno(), port);
        pal_net_close(fd);
        return -2;
    }
    int rt = pal_net_bind_addr(fd, udp ? INADDR_ANY : ip, port);
    if (rt != 0) {
        if (udp)
            PR_ERR("net_bind %d fail:%d", port, rt);
        else
            PR_ERR("bind socket fail:%d, port:%d", rt, port);
        pal_net_close(fd);
        return -3;
    }
    if (!udp && pal_net_listen(fd, 5) != 0) {
        PR_ERR("listen fail:%d, port:%d", pal_net_get_errno(), port);
        pal_net_close(fd);
        return -5;
    }
    return fd;
}

bool still_running(ap_ctx *c)
{
    return s_ctx.load() == c && !c->stop.load() && c->finished.load() != 1;
}

void drop_client(ap_ctx *c)
{
    if (c->tls)
        kora_tls_disconnect_ap(c->tls);
    c->tls = nullptr;
    close_fd(&c->cfd);
}

void hs_drop(hs_slot *h)
{
    if (h->tls)
        kora_tls_disconnect_ap(h->tls);
    h->tls = nullptr;
    close_fd(&h->fd);
}

// The timer's thread only posts; the server thread does the work.
void hs_wake(TIMER_ID, void *arg)
{
    uint64_t one = 1;
    if (write(((ap_ctx *)arg)->wake_fd, &one, sizeof one) < 0)
        PR_DEBUG("wake fail:%d", errno);
}

// Drops the handshakes whose time is up; arms the timer for the next one to end.
void hs_expire(ap_ctx *c)
{
    uint64_t now = uni_time_get_uptime_ms(), next = 0;
    for (hs_slot &h : c->hs) {
        if (!h.tls)
            continue;
        if (now >= h.deadline) {
            PR_ERR("tls connect Fail. 0x%x", HS_TIMEOUT_ERR);
            hs_drop(&h);
        } else if (!next || h.deadline < next) {
            next = h.deadline;
        }
    }
    if (next)
        sys_start_timer(c->hs_timer, (uint32_t)(next - now), TIMER_ONCE);
    else
        pal_sw_timer_stop(c->hs_timer);
}

// After a turn of h's handshake: true when it completed and the client is now the one served.
bool hs_turn(ap_ctx *c, hs_slot *h, int rt)
{
    if (rt > 0) {
        h->want_write = rt == KORA_TLS_HS_WANT_WRITE;
        return false;
    }
    if (rt < 0) {
        PR_ERR("tls connect Fail. 0x%x", -rt);
        h->tls = nullptr; // released by the TLS layer
        close_fd(&h->fd);
        return false;
    }
    c->tls = h->tls;
    c->cfd = h->fd;
    c->cfd_pbkdf2 = h->pbkdf2;
    h->tls = nullptr;
    h->fd = -1;
    return true;
}

// Accepts a client of listener lfd and starts its handshake; true when it completed at once.
bool hs_accept(ap_ctx *c, int lfd)
{
    PR_DEBUG("recv tcp packets,tls+gcm mode");
    uint32_t addr = 0;
    int cfd = kora_hal_net_accept(lfd, &addr, nullptr);
    if (cfd < 0) {
        pal_system_sleep(RETRY_MS);
        PR_ERR("accept failed %d (errno: %d)", cfd, pal_net_get_errno());
        return false;
    }
    if (pal_net_set_reuse(cfd) != 0 || kora_hal_net_set_block(cfd, 0) != 0) {
        PR_ERR("tcp listen select fail");
        pal_net_close(cfd);
        pal_system_sleep(RETRY_MS);
        return false;
    }
    // A free slot, else the one that has waited longest gives way.
    hs_slot *h = nullptr;
    int nums = 1;
    for (hs_slot &s : c->hs) {
        if (!s.tls)
            h = h ? h : &s;
        else
            nums++;
    }
    if (!h) {
        h = &c->hs[0];
        for (hs_slot &s : c->hs)
            h = s.deadline < h->deadline ? &s : h;
        PR_ERR("tls handshakes full, drop cfd:%d", h->fd);
        hs_drop(h);
        nums--;
    }
    PR_NOTICE("new client connect. nums:%d cfd:%d ip:0x%x", nums, cfd, addr);
    h->fd = cfd;
    h->pbkdf2 = lfd == c->fd_pbkdf2;
    h->want_write = 0;
    h->deadline = uni_time_get_uptime_ms() + HS_LIMIT_MS;
    return hs_turn(c, h, kora_tls_psk_handshake_start(&h->tls, cfd, TLS_TIMEOUT_S, h->pbkdf2));
}

void server_task(void *arg)
{
    ap_ctx *c = (ap_ctx *)arg;
    ap_netcfg_key_build(c->key);
    int state = 0;
    while (still_running(c)) {
        if (state == 0) {
            state = 1;
        } else if (state == 1) {
            c->fd_tls = open_listener(c->ip, AP_NETCFG_PORT_TLS, false);
            c->fd_udp = open_listener(c->ip, AP_NETCFG_PORT_UDP, true);
            c->fd_pbkdf2 = open_listener(c->ip, AP_NETCFG_PORT_TLS_PBKDF2, false);
            if (c->fd_tls < 0 || c->fd_udp < 0 || c->fd_pbkdf2 < 0) {
                PR_ERR("create server socket err");
                for (int *fd : {&c->fd_tls, &c->fd_udp, &c->fd_pbkdf2})
                    if (*fd < 0)
                        *fd = -1;
                    else
                        close_fd(fd);
                pal_system_sleep(RETRY_MS);
                continue;
            }
            PR_NOTICE("Waiting for a remote connection");
            state = 2;
        } else if (state == 2) {
            if (c->fd_tls < 0) {
                PR_NOTICE("exit ap_net_cfg task");
                break;
            }
            hs_expire(c);
            PAL_FDS_T rd, wr, er;
            pal_net_fd_zero(&rd);
            pal_net_fd_zero(&wr);
            pal_net_fd_zero(&er);
            int maxfd = 0;
            auto watch = [&maxfd](int fd, PAL_FDS_T *set) {
                if (fd >= 0) {
                    pal_net_fd_set(fd, set);
                    maxfd = fd > maxfd ? fd : maxfd;
                }
            };
            for (int fd : {c->fd_tls, c->fd_pbkdf2, c->fd_udp, c->wake_fd})
                watch(fd, &rd);
            for (int fd : {c->fd_tls, c->fd_udp})
                watch(fd, &er);
            for (hs_slot &h : c->hs)
                if (h.tls)
                    watch(h.fd, h.want_write ? &wr : &rd);
            int n = pal_net_select(maxfd + 1, &rd, &wr, &er, SELECT_MS);
            if (!still_running(c))
                break;
            if (n < 0) {
                PR_ERR("Select failed:errno:%d", pal_net_get_errno());
                pal_system_sleep(RETRY_MS);
                continue;
            }
            if (n == 0) {
                PR_DEBUG("lan listen select timeout");
                continue;
            }
            if (c->wake_fd >= 0 && pal_net_fd_isset(c->wake_fd, &rd)) {
                uint64_t v;
                if (read(c->wake_fd, &v, sizeof v) < 0)
                    PR_DEBUG("wake read fail:%d", errno);
            }
            if ((c->fd_tls >= 0 && pal_net_fd_isset(c->fd_tls, &er)) ||
                (c->fd_udp >= 0 && pal_net_fd_isset(c->fd_udp, &er)))
                continue;
            // Handshakes under way take their turn; the first one done is the client served (state 4).
            for (hs_slot &h : c->hs) {
                if (state == 2 && h.tls && pal_net_fd_isset(h.fd, h.want_write ? &wr : &rd) &&
                    hs_turn(c, &h, kora_tls_psk_handshake_step(&h.tls)))
                    state = 4;
            }
            // New clients (7001 looked at first) start their handshakes beside the others.
            for (int lfd : {c->fd_pbkdf2, c->fd_tls})
                if (state == 2 && lfd >= 0 && pal_net_fd_isset(lfd, &rd) && hs_accept(c, lfd))
                    state = 4;
            if (state == 4)
                continue;
            if (c->fd_udp >= 0 && pal_net_fd_isset(c->fd_udp, &rd)) {
                PR_DEBUG("recv udp packets,gcm mode");
                int len = kora_hal_net_recvfrom(c->fd_udp, c->buf, sizeof c->buf, nullptr, nullptr);
                if (len > 0) {
                    PR_DEBUG("recv_data_len %d", len);
                    int rt = wifi_ap_rcv_parse((uint32_t)len);
                    if (rt != 0)
                        PR_ERR("wifi ap_rcv parse fail. ret:%x.", rt);
                } else {
                    PR_ERR("udp_ap_v3 recvfrom error:%d, ap_cfg_finished:%d", len, c->finished.load());
                    if (c->finished.load() != 1)
                        pal_system_sleep(1000);
                }
            }
        } else {
            int n = kora_tls_read_ap(c->tls, c->buf, sizeof c->buf);
            if (n <= 0) {
                PR_DEBUG("tls read Fail. 0x%x", -n);
                drop_client(c);
                state = 2;
                continue;
            }
            PR_DEBUG("read %d byte\r\n", n);
            int rt = ap_netcfg_send(CMD_ACK, 0, nullptr, 0);
            if (rt != 0)
                PR_ERR("ap_cfg_send_REQ fail. ret:%x.", rt);
            rt = wifi_ap_rcv_parse((uint32_t)n);
            if (rt != 0)
                PR_ERR("wifi ap_rcv parse fail. ret:%x.", rt);
        }
    }
    kora_hal_semaphore_post(c->sem);
}

void bcast_work(void *data)
{
    ap_ctx *c = (ap_ctx *)data;
    if (s_ctx.load() != c || c->bcast_fd < 0) {
        PR_ERR("lan_ap_nw_cfg or broadcast_fd is null");
        return;
    }
    uint32_t ip = 0;
    int rt = ap_netcfg_ip_get(&ip);
    if (rt != 0) {
        PR_ERR("get ip fail:%d", rt);
        return;
    }
    GW_CNTL_S *gw = get_gw_cntl();
    const char *dev_id = gw->gw_if.id[0] ? gw->gw_if.id : gw->gw_base.uuid;
    char json[256];
    struct in_addr a = {htonl(ip)};
    char ipt[16];
    inet_ntop(AF_INET, &a, ipt, sizeof ipt);
    int n = snprintf(json, sizeof json,
                     "{\"ip\":\"%s\",\"gwId\":\"%s\"" ",\"active\":%d,\"ablilty\":0" ",\"encrypt\":true"
                     ",\"productKey\":\"%s\"" ",\"version\":\"%s\"" ",\"token\":true" ",\"wf_cfg\":true"
                     ",\"apConfigType\":%d}",
                     ipt, dev_id, gw->gw_wsm.stat > 1 ? 2 : 0, gw->gw_if.pid, "3.5", 3);
    if (n <= 0 || n >= (int)sizeof json)
        return;
    uint8_t plain[4 + sizeof json] = {0};
    memcpy(plain + 4, json, (size_t)n);
    lpv35_frame f = {0, CMD_INFO, plain, (uint32_t)n + 4};
    uint32_t cap = lpv35_frame_buffer_size(&f), len = 0;
    uint8_t *out = (uint8_t *)pal_malloc(cap);
    if (!out)
        return;
    if (lpv35_frame_serialize(c->key, 16, &f, out, &len) == 0) {
        rt = pal_net_send_to(c->bcast_fd, out, len, 0xFFFFFFFFu, AP_NETCFG_PORT_BCAST);
        if (rt < 0)
            PR_ERR("sendto Failed,len:%d ret:%d,errno:%d port:%d", len, rt, pal_net_get_errno(),
                   AP_NETCFG_PORT_BCAST);
    }
    pal_free(out);
}

void free_ctx(ap_ctx *c)
{
    if (c->bcast_work)
        pal_workq_cancel_delayed(c->bcast_work);
    if (c->hs_timer)
        pal_sw_timer_delete(c->hs_timer); // waits for a firing in flight, which writes wake_fd
    for (int *fd : {&c->bcast_fd, &c->fd_tls, &c->fd_pbkdf2, &c->fd_udp, &c->wake_fd})
        close_fd(fd);
    for (hs_slot &h : c->hs)
        hs_drop(&h);
    drop_client(c);
    if (c->sem)
        pal_semaphore_release(c->sem);
    memset(&c->res, 0, sizeof c->res);
    memset(c->key, 0, sizeof c->key);
    delete c;
}

} // namespace

void ap_netcfg_key_build(uint8_t key[16])
{
    const char *text = netcfg_cfg_ap_key_text();
    mbedtls_md5_ret((const unsigned char *)text, strlen(text), key);
}

int ap_netcfg_ip_get(uint32_t *ip)
{
    if (!ip)
        return -2;
    const char *addr = netcfg_cfg_softap_address();
    if (addr[0]) {
        uint32_t a = pal_net_str2addr(addr);
        if (a == 0xFFFFFFFFu)
            return -6;
        *ip = a;
        return 0;
    }
    const char *ifn = netcfg_cfg_softap_interface();
    if (ifn[0]) {
        struct ifaddrs *list = nullptr;
        if (getifaddrs(&list) != 0)
            return -1;
        int rt = -6;
        for (struct ifaddrs *i = list; i; i = i->ifa_next) {
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && strcmp(i->ifa_name, ifn) == 0) {
                *ip = ntohl(((struct sockaddr_in *)i->ifa_addr)->sin_addr.s_addr);
                rt = 0;
                break;
            }
        }
        freeifaddrs(list);
        return rt;
    }
    PAL_IP_INFO_S info = {};
    int rt = pal_wired_get_ip(&info);
    if (rt != 0)
        return rt;
    uint32_t a = pal_net_str2addr(info.ip);
    if (a == 0xFFFFFFFFu)
        return -6;
    *ip = a;
    return 0;
}

int ap_pbkdf2_derive(const uint8_t *pw, uint32_t pw_len, const uint8_t *salt, uint32_t salt_len, uint32_t iter,
                     uint32_t key_len, uint8_t *out, uint32_t cap)
{
    if (!pw || !salt || !out || cap < key_len)
        return -1;
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    int rt = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
    if (rt == 0)
        rt = mbedtls_pkcs5_pbkdf2_hmac(&md, pw, pw_len, salt, salt_len, iter, key_len, out);
    mbedtls_md_free(&md);
    return rt == 0 ? 0 : -1;
}

int ap_pbkdf2_psk_get(uint8_t *out, uint32_t cap)
{
    const GW_BASE_IF_S *b = &get_gw_cntl()->gw_base;
    return ap_pbkdf2_derive((const uint8_t *)b->ap_key_seed, (uint32_t)strlen(b->ap_key_seed),
                            (const uint8_t *)b->uuid, (uint32_t)strlen(b->uuid), PBKDF2_ITER, AP_NETCFG_PSK_LEN, out,
                            cap);
}

int lan_ap_nw_cfg_start(NETCFG_FINISH_CB finish_cb, uint32_t type)
{
    if (!finish_cb) {
        PR_ERR("finish_cb NULL");
        return -3;
    }
    if (s_ctx.load())
        return 0;
    ap_ctx *c = new (std::nothrow) ap_ctx();
    if (!c) {
        PR_ERR("Malloc Fail.");
        return -3;
    }
    c->type = type;
    c->bcast_fd = c->fd_tls = c->fd_pbkdf2 = c->cfd = c->fd_udp = -1;
    for (hs_slot &h : c->hs)
        h.fd = -1;
    c->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int rt = c->wake_fd < 0 ? -1 : pal_sw_timer_create(hs_wake, c, &c->hs_timer);
    if (rt != 0) {
        PR_ERR("handshake timer fail:%d", rt);
        c->hs_timer = nullptr;
        free_ctx(c);
        return rt;
    }
    c->bcast_fd = kora_hal_net_socket_create(1);
    if (c->bcast_fd < 0) {
        rt = c->bcast_fd;
        PR_ERR("net_socket_create fail:%d", rt);
        free_ctx(c);
        return rt;
    }
    pal_net_set_broadcast(c->bcast_fd);
    if (ap_netcfg_ip_get(&c->ip) != 0) {
        PR_ERR("get ip fail:%d", -6);
        free_ctx(c);
        return -6;
    }
    PR_NOTICE("ap netcfg server ip:%s", pal_net_addr2str(c->ip));
    // Address reuse: the LAN presence broadcast and a phone on the same host share port 6667.
    pal_net_set_reuse(c->bcast_fd);
    pal_net_bind_addr(c->bcast_fd, c->ip, AP_NETCFG_PORT_BCAST);
    c->finish_cb = finish_cb;
    rt = kora_hal_semaphore_create_init(&c->sem, 0, 2);
    if (rt != 0) {
        PR_ERR("semaphore_create_init fail:%d", rt);
        c->sem = nullptr;
        free_ctx(c);
        return rt;
    }
    ap_netcfg_key_build(c->key);
    kora_tls_set_ap_psk_calc_cb(ap_pbkdf2_psk_get);
    s_ctx = c;
    THREAD_CFG_T cfg = {THREAD_STACK, THREAD_PRIO, THREAD_NAME};
    rt = pal_thread_create_and_start(&c->thread, nullptr, nullptr, server_task, c, &cfg);
    if (rt != 0) {
        PR_ERR("start thread fails %d", rt);
        s_ctx = nullptr;
        free_ctx(c);
        return rt;
    }
    rt = pal_workq_init_delayed(WORKQ_HIGHTPRI, bcast_work, c, &c->bcast_work);
    if (rt == 0)
        rt = pal_workq_start_delayed(c->bcast_work, BCAST_MS, 1);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return 0;
}

void wf_ap_stop(void)
{
    ap_ctx *c = s_ctx.load();
    if (!c)
        return;
    PR_DEBUG("pal_sw_timer_stop !!!");
    if (c->bcast_work)
        pal_workq_cancel_delayed(c->bcast_work);
    c->bcast_work = nullptr;
    c->stop = true;
    // Closing the sockets ends the thread's select or read.
    for (int *fd : {&c->bcast_fd, &c->fd_tls, &c->fd_pbkdf2, &c->fd_udp, &c->cfd})
        if (*fd >= 0)
            shutdown(*fd, SHUT_RDWR);
    int rt = pal_wifi_ap_stop();
    PR_DEBUG("wf_ap_stop:%d", rt);
    rt = pal_thread_delete(c->thread);
    if (rt != 0)
        PR_DEBUG("pal_thread_delete error:%d", rt);
    if (c->finished.load() == 1) {
        rt = netcfg_stop_other_all(c->type);
        if (rt != 0)
            PR_ERR("netcfg_stop_other_all fail:%d", rt);
    }
    if (kora_hal_semaphore_wait(c->sem, PAL_SEM_WAIT_FOREVER) != 0)
        PR_ERR("semaphore_wait timeout");
    s_ctx = nullptr;
    free_ctx(c);
}

int ap_netcfg_server_running(void)
{
    return s_ctx.load() != nullptr;
}

int ap_netcfg_send(uint32_t cmd, uint32_t ret, const uint8_t *data, uint32_t len)
{
    ap_ctx *c = s_ctx.load();
    if (!c) {
        PR_ERR("ap cfg null");
        return -1;
    }
    uint8_t *plain = (uint8_t *)pal_malloc(len + 4);
    if (!plain)
        return -3;
    memcpy(plain, &ret, 4); // the return code in the processor's little-endian order
    if (data && len)
        memcpy(plain + 4, data, len);
    lpv35_frame f = {0, cmd, plain, len + 4};
    uint32_t cap = lpv35_frame_buffer_size(&f), n = 0;
    uint8_t *out = (uint8_t *)pal_malloc(cap);
    if (!out) {
        pal_free(plain);
        return -3;
    }
    int rt = lpv35_frame_serialize(c->key, 16, &f, out, &n);
    pal_free(plain);
    if (rt != 0) {
        PR_ERR("lpv35_frame_serialize fail:%d", rt);
        pal_free(out);
        return -1;
    }
    if (c->tls) {
        int w = kora_tls_write_ap(c->tls, out, n);
        if (w != (int)n)
            PR_ERR("kora_tls_write_ap fail! write:%d, olen:%d", w, n);
    }
    pal_free(out);
    return 0;
}

int ap_cfg_4g_reply(int code, const char *data, uint32_t len)
{
    char *buf = (char *)pal_malloc(len + 64);
    if (!buf)
        return -3;
    int n = snprintf(buf, len + 64, "{\"reqType\":\"ap_cfg_4g\",\"code\":%d,\"data\":\"%s\"}", code,
                     data ? data : "");
    int rt = ap_netcfg_send(CMD_4G, 0, (const uint8_t *)buf, (uint32_t)(n < 0 ? 0 : n));
    pal_free(buf);
    return rt;
}

int wifi_ap_rcv_parse(uint32_t len)
{
    ap_ctx *c = s_ctx.load();
    if (!c || c->stop.load() || len == 0) {
        PR_ERR("wifi_ap_rcv_parse failed!");
        return -2;
    }
    const uint8_t *b = c->buf;
    static const uint8_t HEAD[4] = {0x00, 0x00, 0x66, 0x99}, TAIL[4] = {0x00, 0x00, 0x99, 0x66};
    uint32_t flen = len >= 18 ? ((uint32_t)b[14] << 24 | (uint32_t)b[15] << 16 | (uint32_t)b[16] << 8 | b[17]) : 0;
    // The whole frame (length + 22 bytes) must lie in what was received: the tail check reads its
    // last four bytes.
    if (len < 18 || memcmp(b, HEAD, 4) != 0 || flen > AP_NETCFG_RECV_MAX || flen + HEAD_LEN > len) {
        PR_ERR("Frame is Too Big:%d,%d", flen, len);
        return -8;
    }
    if (memcmp(b + 18 + flen, TAIL, 4) != 0) {
        PR_ERR("check tail fails");
        return -8;
    }
    uint32_t cmd = (uint32_t)b[10] << 24 | (uint32_t)b[11] << 16 | (uint32_t)b[12] << 8 | b[13];
    if (cmd == CMD_CFG || cmd == CMD_CFG2) {
        char *text = nullptr;
        int rt = lpv35_frame_parse_json(b, flen + HEAD_LEN, c->key, &text);
        if (rt < 0) {
            PR_ERR("lan parse data fail:%x.", rt);
            return rt;
        }
        cJSON *root = cJSON_Parse(text);
        memset(text, 0, strlen(text));
        pal_free(text);
        if (!root) {
            PR_ERR("ap netcfg data parse error");
            return -9;
        }
        if (c->finished.load() == 1) {
            cJSON_Delete(root);
            return 0;
        }
        const cJSON *ssid = cJSON_GetObjectItemCaseSensitive(root, "ssid");
        const cJSON *token = cJSON_GetObjectItemCaseSensitive(root, "token");
        const cJSON *pw = cJSON_GetObjectItemCaseSensitive(root, "passwd");
        if (!cJSON_IsString(ssid) || !ssid->valuestring[0] || !cJSON_IsString(token) || !token->valuestring[0]) {
            PR_ERR("ap netcfg data format error");
            log_seq_record("netcfg", 10, LS_TYPE_INT, 1);
            cJSON_Delete(root);
            return -9;
        }
        PR_NOTICE("ap netcfg ssid:%s", ssid->valuestring);
        netcfg_result *r = &c->res;
        memset(r, 0, sizeof *r);
        strncpy(r->ssid, ssid->valuestring, NETCFG_SSID_MAX);
        r->ssid_len = (uint8_t)strlen(r->ssid);
        if (cJSON_IsString(pw) && pw->valuestring[0]) {
            strncpy(r->passwd, pw->valuestring, NETCFG_PASSWD_MAX);
            r->passwd_len = (uint8_t)strlen(r->passwd);
        }
        strncpy(r->token, token->valuestring, NETCFG_TOKEN_MAX);
        r->token_len = (uint8_t)strlen(r->token);
        cJSON_Delete(root);
        // The concurrent server reports the SoftAP word too: the finish records a SoftAP configuration.
        rt = c->finish_cb(r, NETCFG_TP_AP);
        if (rt != 0) {
            PR_ERR("Send Parsed rslt err:%d", rt);
            return -1;
        }
        PR_NOTICE("Send Parsed Result Success");
        c->finished = 1;
        return 0;
    }
    if (cmd == CMD_4G) {
        char *text = nullptr;
        int rt = lpv35_frame_parse_json(b, flen + HEAD_LEN, c->key, &text);
        if (rt < 0) {
            PR_ERR("lan parse data fail:%x.", rt);
            ap_netcfg_send(CMD_4G, 1, (const uint8_t *)"decrypted failed", 16);
            return rt;
        }
        cJSON *root = cJSON_Parse(text);
        pal_free(text);
        const cJSON *token = root ? cJSON_GetObjectItemCaseSensitive(root, "token") : nullptr;
        if (cJSON_IsString(token) && token->valuestring[0])
            qx_publish_event(EVT_AP_CFG_4G, root);
        else
            PR_ERR("no token info");
        cJSON_Delete(root);
        return 0;
    }
    PR_ERR("Frame Type Cannot Parse:%d", cmd);
    return -1;
}
