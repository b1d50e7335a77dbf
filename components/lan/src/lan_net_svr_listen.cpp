// LAN listen server: the registry of listening services, the "lan_nsvr" thread that waits on all
// their sockets with one select, LAN control's enable state, and the cluster's UDP socket helpers.
#include "lan_net_svr.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "kora_svc_lan_priv.h"
#include "kora_svc_netmgr_linkage.h"
#include "lan_net_svr_key.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>

namespace {

constexpr uint32_t kDisabledWaitMs = 10000;
constexpr uint32_t kIdleWaitMs = 3000;
constexpr uint32_t kSelectMs = 10000;

struct Registry {
    MUTEX_HANDLE mutex;
    uint8_t num;
    uint8_t active_num;
    lan_listen_serv serv[LAN_LISTEN_SERV_MAX];
    lan_listen_serv active[LAN_LISTEN_SERV_MAX];
    SEM_HANDLE wake; // ends the thread's pauses early (enable, registration)
    THREAD_HANDLE thread;
};

std::atomic<Registry *> s_reg{nullptr};
std::atomic<int> s_enabled{1};

// A pause on the monotonic clock that an enable or a registration ends early.
void pause_ms(Registry *r, uint32_t ms) { kora_hal_semaphore_wait(r->wake, ms); }

void task_cb(void *arg)
{
    Registry *r = (Registry *)arg;
    PR_DEBUG("begint to execute __lan_task_cb");
    int maxfd = -1; // never lowered: a closed socket's range stays covered
    for (;;) {
        if (!s_enabled.load()) {
            pause_ms(r, kDisabledWaitMs);
            continue;
        }
        PAL_FDS_T readfds;
        PAL_FDS_T errfds;
        pal_net_fd_zero(&readfds);
        pal_net_fd_zero(&errfds);
        pal_mutex_lock(r->mutex);
        if (r->num != r->active_num) {
            memcpy(r->active, r->serv, sizeof(r->active));
            r->active_num = r->num;
        }
        uint8_t n = r->active_num;
        pal_mutex_unlock(r->mutex);
        for (uint8_t i = 0; i < n; i++) {
            if (r->active[i].get_fds == nullptr) {
                continue;
            }
            int fds[LAN_LISTEN_FD_MAX] = {0, 0};
            int num = 0;
            r->active[i].get_fds(fds, &num);
            if (num > LAN_LISTEN_FD_MAX) {
                PR_WARN("listen fd num %d", num);
                num = LAN_LISTEN_FD_MAX;
            }
            for (int k = 0; k < num; k++) {
                if (fds[k] < 0) {
                    continue;
                }
                // Also watched for exceptions, so that error handlers see their sockets marked.
                pal_net_fd_set(fds[k], &readfds);
                pal_net_fd_set(fds[k], &errfds);
                if (fds[k] > maxfd) {
                    maxfd = fds[k];
                }
            }
        }
        if (maxfd < 0) {
            pause_ms(r, kIdleWaitMs);
            continue;
        }
        int ret = pal_net_select(maxfd + 1, &readfds, nullptr, &errfds, kSelectMs);
        if (ret < 0) {
            PR_WARN("Select failed: %d,errno:%d", ret, pal_net_get_errno());
            pause_ms(r, kIdleWaitMs);
            continue;
        }
        if (ret == 0) {
            continue;
        }
        for (uint8_t i = 0; i < n; i++) {
            int handled = 0;
            if (r->active[i].on_error && r->active[i].on_error(&errfds, &handled) == 0) {
                ret -= handled;
            }
        }
        if (ret != 0) {
            for (uint8_t i = 0; i < n; i++) {
                int handled = 0;
                if (r->active[i].on_read) {
                    r->active[i].on_read(&readfds, &handled);
                }
            }
        }
    }
}

void run_hooks(bool enable)
{
    Registry *r = s_reg.load();
    if (r == nullptr) {
        return;
    }
    uint8_t n = r->active_num;
    for (uint8_t i = 0; i < n; i++) {
        void (*hook)(void) = enable ? r->active[i].on_enable : r->active[i].on_disable;
        if (hook) {
            hook();
        }
    }
}

int on_lan_enable(void *data)
{
    (void)data;
    PR_NOTICE("lan enable");
    if (!s_enabled.load()) {
        run_hooks(true);
        s_enabled.store(1);
        if (Registry *r = s_reg.load()) {
            kora_hal_semaphore_post(r->wake);
        }
    }
    return 0;
}

int on_lan_disable(void *data)
{
    (void)data;
    PR_NOTICE("lan disable");
    if (s_enabled.load()) {
        run_hooks(false);
        s_enabled.store(0);
    }
    return 0;
}

int udp_socket_reuse(int *fd)
{
    int s = kora_hal_net_socket_create(1);
    if (s < 0) {
        PR_ERR("kora_hal_net_socket_create udp errno:%d", pal_net_get_errno());
        return -1;
    }
    if (pal_net_set_reuse(s) != 0) {
        PR_ERR("Failed to set reuse socket errno:%d", pal_net_get_errno());
        pal_net_close(s);
        return -1;
    }
    *fd = s;
    return 0;
}

int bind_udp(uint32_t addr, uint16_t port, int *fd)
{
    int s = -1;
    if (udp_socket_reuse(&s) != 0) {
        return -1;
    }
    if (pal_net_bind_addr(s, addr, port) != 0) {
        PR_ERR("kora_hal_net_bind %d errno:%d", port, pal_net_get_errno());
        pal_net_close(s);
        return -1;
    }
    *fd = s;
    return 0;
}

} // namespace

int lan_net_svr_init(void)
{
    if (s_reg.load() != nullptr) {
        return 0;
    }
    lan_net_svr_key_once();
    Registry *r = (Registry *)pal_calloc(1, sizeof(Registry));
    int ret = 0;
    if (r == nullptr) {
        PR_ERR("Malloc error");
        ret = -3;
    } else if ((ret = pal_mutex_create_init(&r->mutex)) != 0) {
        PR_ERR("create mutex fails:%d", ret);
    } else if ((ret = kora_hal_semaphore_create_init(&r->wake, 0, 1)) != 0) {
        PR_ERR("create mutex fails:%d", ret);
    }
    if (ret == 0) {
        Registry *expected = nullptr;
        if (!s_reg.compare_exchange_strong(expected, r)) {
            PR_NOTICE("listen_serv is inited before");
            // Another caller won the start; this registry was never seen by anyone.
            pal_semaphore_release(r->wake);
            pal_mutex_release(r->mutex);
            pal_free(r);
            return 0;
        }
        THREAD_CFG_T cfg = {4096, 4, "lan_nsvr"};
        ret = pal_thread_create_and_start(&r->thread, nullptr, nullptr, task_cb, r, &cfg);
        if (ret != 0) {
            PR_ERR("CreateAndStart error:%d", ret);
        }
    }
    if (ret != 0 && s_reg.load() != r) {
        // Not published: nothing else holds it.
        if (r != nullptr) {
            if (r->wake)
                pal_semaphore_release(r->wake);
            if (r->mutex)
                pal_mutex_release(r->mutex);
            pal_free(r);
        }
    }
    if (ret != 0) {
        PR_ERR("__init_listen_server error [%d]", ret);
        return ret;
    }
    qx_subscribe_event("lan.enable", "lan lkg", on_lan_enable, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event("lan.disable", "lan lkg", on_lan_disable, SUBSCRIBE_TYPE_NORMAL);
    return 0;
}

int lan_listen_server_rsg(const lan_listen_serv *serv)
{
    Registry *r = s_reg.load();
    if (serv == nullptr || r == nullptr) {
        PR_ERR("paran is null");
        return -2;
    }
    pal_mutex_lock(r->mutex);
    if (r->num >= LAN_LISTEN_SERV_MAX) {
        pal_mutex_unlock(r->mutex);
        PR_ERR("listen_serv num is full");
        return -1;
    }
    r->serv[r->num++] = *serv;
    pal_mutex_unlock(r->mutex);
    kora_hal_semaphore_post(r->wake);
    return 0;
}

int lan_net_svr_is_enabled(void) { return s_enabled.load(); }

namespace {

// The listening socket of lan_net_svr_tcp_server_create; each failing step logged when log is set.
int tcp_server_open(uint16_t port, uint32_t sndbuf, bool log)
{
    int fd = kora_hal_net_socket_create(0);
    if (fd < 0) {
        if (log)
            PR_ERR("Socket creation failed: Port:%d errno:%d", port, pal_net_get_errno());
        return -1;
    }
    int r = 0;
    if (sndbuf && pal_net_set_bufsize(fd, sndbuf, 1) != 0) {
        if (log)
            PR_ERR("Failed to set bufsize on port:%d errno:%d", port, pal_net_get_errno());
        r = -6;
    } else if (pal_net_set_reuse(fd) != 0) {
        if (log)
            PR_ERR("Failed to set reuse socket on port:%d errno:%d", port, pal_net_get_errno());
        r = -2;
    } else if (pal_net_bind(fd, 0, port) != 0) {
        if (log)
            PR_ERR("Failed to bind socket on port:%d errno:%d", port, pal_net_get_errno());
        r = -3;
    } else if (pal_net_listen(fd, 5) != 0) {
        if (log)
            PR_ERR("Failed to listen on port:%d,errno:%d.", port, pal_net_get_errno());
        r = -5;
    }
    if (r != 0) {
        pal_net_close(fd);
        return r;
    }
    return fd;
}

} // namespace

int lan_net_svr_tcp_server_create(uint16_t port, uint32_t sndbuf) { return tcp_server_open(port, sndbuf, true); }

int lan_net_svr_tcp_server_try(uint16_t port, uint32_t sndbuf) { return tcp_server_open(port, sndbuf, false); }

int __setup_udp_server_socket(uint16_t port, int *fd)
{
    if (fd == nullptr) {
        return -1;
    }
    return bind_udp(0, port, fd);
}

int lan_net_svr_gw_ip_get(char ip[16])
{
    char buf[48] = {0};
    int ret = get_gw_ip(buf, sizeof(buf));
    if (ret != 0) {
        PR_TRACE("Get IP Fails");
        return ret;
    }
    memcpy(ip, buf, 15);
    ip[15] = 0;
    return 0;
}

int lan_net_svr_udp_bind_gw_ip(uint16_t port, int *fd)
{
    if (fd == nullptr) {
        return -1;
    }
    char ip[16];
    int ret = lan_net_svr_gw_ip_get(ip);
    if (ret != 0) {
        PR_ERR("lan_cluster_get_my_lan_ip err %d", ret);
        return ret;
    }
    uint32_t addr = pal_net_str2addr(ip);
    if (addr == 0xFFFFFFFF) {
        return -1;
    }
    return bind_udp(addr, port, fd);
}

int lan_net_svr_udp_socket_create(int *fd)
{
    if (fd == nullptr) {
        return -5;
    }
    netmgr_link *l = g_lan_opt.link ? g_lan_opt.link : netmgr_linkage_get(0);
    if (l == nullptr || l->get == nullptr) {
        PR_ERR("Get linkage Fails");
        return -5;
    }
    char info[48] = {0};
    if (l->get(NETMGR_PROP_IP, info) != 0 || !info[0]) {
        PR_ERR("Get IP Fails");
        return -5;
    }
    int s = kora_hal_net_socket_create(1);
    if (s < 0) {
        PR_ERR("kora_hal_net_socket_create udp errno:%d", pal_net_get_errno());
        return -5;
    }
    pal_net_bind_to_device(s, pal_net_str2addr(info));
    pal_net_set_reuse(s);
    *fd = s;
    return 0;
}

int lan_net_svr_peer_ip_get(int fd, uint32_t *addr)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof(sa);
    if (addr == nullptr || getpeername(fd, (struct sockaddr *)&sa, &len) != 0 || sa.sin_family != AF_INET) {
        return -1;
    }
    *addr = ntohl(sa.sin_addr.s_addr);
    return 0;
}

int lan_net_svr_link_ip_get(char ip[16])
{
    netmgr_link *l = g_lan_opt.link ? g_lan_opt.link : netmgr_linkage_get(0);
    if (l == nullptr || l->get == nullptr) {
        PR_ERR("Get dft netmgr_linkage Fails");
        return -5;
    }
    char info[48] = {0};
    int ret = l->get(NETMGR_PROP_IP, info);
    if (ret != 0) {
        PR_ERR("Get IP Fails %d", ret);
        return ret;
    }
    if (strncmp(info, "0.0.0.0", 7) == 0) {
        PR_ERR("IP is 0, omit");
        return -6;
    }
    memcpy(ip, info, 15);
    ip[15] = 0;
    return 0;
}
