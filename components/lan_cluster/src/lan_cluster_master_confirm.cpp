// Master confirm service: the 6681 server socket on the listen server, and the two sending sockets.
#include "lan_cluster_master_confirm.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "lan_frame.h"
#include "lan_net_svr.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_system.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <new>

#define MST_CFM_BUF 512

namespace {

struct lan_mst_cfm {
    std::atomic<LAN_MST_CFM_RECV_CB> recv_cb{nullptr};
    std::atomic<LAN_MST_CFM_FILTER_CB> filter_cb{nullptr};
    int bcast_fd = -1;
    int send_fd = -1;
    std::atomic<int> serv_fd{-1};
    std::atomic<int> bcast_reset{0};
    std::atomic<int> send_reset{0};
    uint8_t buf[MST_CFM_BUF];
};

lan_mst_cfm *s_cfm = nullptr;
uint32_t s_decrypt_fail = 0;

int get_fds(int fds[LAN_LISTEN_FD_MAX], int *num)
{
    *num = 0;
    int fd = s_cfm->serv_fd.load();
    if (fd >= 0)
        fds[(*num)++] = fd;
    return 0;
}

int on_read(PAL_FDS_T *readfds, int *handled)
{
    *handled = 0;
    int fd = s_cfm->serv_fd.load();
    if (fd < 0 || !pal_net_fd_isset(fd, readfds))
        return 0;
    *handled = 1;
    memset(s_cfm->buf, 0, sizeof(s_cfm->buf));
    uint32_t addr = 0;
    uint16_t port = 0;
    int n = kora_hal_net_recvfrom(fd, s_cfm->buf, sizeof(s_cfm->buf), &addr, &port);
    if (n <= 0) {
        PR_ERR("kora_hal_net_recv lan_mst_cfm, errno:%d ", errno);
        return 0;
    }
    PR_TRACE("master_confirm_recv ip[%x] port[%d]", addr, port);
    lan_cluster_master_confirm_on_datagram(addr, s_cfm->buf, (uint32_t)n);
    return 0;
}

int on_error(PAL_FDS_T *errfds, int *handled)
{
    *handled = 0;
    int fd = s_cfm->serv_fd.load();
    if (fd < 0 || !pal_net_fd_isset(fd, errfds))
        return 0;
    *handled = 1;
    PR_WARN("master confirm server fd error");
    pal_net_close(fd);
    s_cfm->serv_fd = -1;
    int nfd = -1;
    int rc = __setup_udp_server_socket(LAN_MST_CFM_PORT, &nfd);
    if (rc != 0) {
        PR_ERR("__setup_udp_server_socket %d error %u", LAN_MST_CFM_PORT, (unsigned)rc);
        return 0;
    }
    s_cfm->serv_fd = nfd;
    return 0;
}

int on_link_event(void *)
{
    if (s_cfm) {
        s_cfm->bcast_reset = 1;
        s_cfm->send_reset = 1;
    }
    return 0;
}

int send_to(int *fd, std::atomic<int> *reset, bool bcast, const char *text, uint32_t addr)
{
    if (get_gw_nw_status() == 0)
        return -2;
    if (!lan_net_svr_is_enabled())
        return 0;
    if (reset->exchange(0) && *fd >= 0) {
        pal_net_close(*fd);
        *fd = -1;
    }
    if (*fd < 0) {
        if (lan_net_svr_udp_socket_create(fd) != 0) {
            PR_ERR("create socket err");
            *fd = -1;
            return -5;
        }
        if (bcast) {
            pal_net_set_broadcast(*fd);
            PR_DEBUG("Create UDP Socket To Broadcast master confirm");
        } else {
            PR_DEBUG("Create UDP Socket To send master confirm");
        }
    }
    uint8_t *frame = nullptr;
    uint32_t flen = 0;
    int rc = lan_encrpt_frame_key2((const uint8_t *)text, (uint32_t)strlen(text) + 1, &frame, &flen);
    if (rc != 0) {
        PR_ERR("lan_encrpt_frame_key2 error %u", (unsigned)rc);
        return rc;
    }
    int sent = pal_net_send_to(*fd, frame, flen, addr, LAN_MST_CFM_PORT);
    pal_free(frame);
    if (sent != (int)flen) {
        PR_ERR("sendto Failed,len:%d ret:%d,errno:%d port:%d", (int)flen, sent, errno, LAN_MST_CFM_PORT);
        pal_net_close(*fd);
        *fd = -1;
        return -5;
    }
    return 0;
}

} // namespace

void lan_cluster_master_confirm_on_datagram(uint32_t sender, const uint8_t *data, uint32_t len)
{
    if (!s_cfm || !lan_net_svr_is_enabled())
        return;
    uint8_t *text = nullptr;
    uint32_t tlen = 0;
    int rc = lan_decrpt_frame_key2(data, len, &text, &tlen);
    if (rc != 0) {
        if (s_decrypt_fail++ % 720 == 0)
            PR_ERR("lan_decrpt_frame_key2 error %u", (unsigned)rc);
        return;
    }
    LAN_MST_CFM_FILTER_CB filter = s_cfm->filter_cb.load();
    LAN_MST_CFM_RECV_CB recv = s_cfm->recv_cb.load();
    if (!(filter && filter(sender, (const char *)text)) && recv)
        recv(sender, (const char *)text);
    pal_free(text);
}

int lan_cluster_master_confirm_init(void)
{
    if (s_cfm) {
        PR_WARN("lan_mst_cfm is inited before");
        return 0;
    }
    lan_mst_cfm *c = new (std::nothrow) lan_mst_cfm();
    if (!c) {
        PR_ERR("Malloc error");
        return -3;
    }
    int fd = -1;
    int rc = __setup_udp_server_socket(LAN_MST_CFM_PORT, &fd);
    if (rc != 0) {
        PR_ERR("__setup_udp_server_socket %d error %u", LAN_MST_CFM_PORT, (unsigned)rc);
        delete c;
        return rc;
    }
    c->serv_fd = fd;
    s_cfm = c;
    lan_listen_serv serv = {get_fds, on_read, on_error, nullptr, nullptr};
    rc = lan_listen_server_rsg(&serv);
    if (rc != 0) {
        PR_ERR("lan_listen_server_rsg error %u", (unsigned)rc);
        return rc;
    }
    qx_subscribe_event("link.switch", "cluster.ka", on_link_event, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event("lan.linkage", "cluster.ka", on_link_event, SUBSCRIBE_TYPE_NORMAL);
    return 0;
}

int lan_cluster_master_confirm_broadcast(const char *text)
{
    if (!s_cfm || !text)
        return -2;
    return send_to(&s_cfm->bcast_fd, &s_cfm->bcast_reset, true, text, 0xFFFFFFFFu);
}

int lan_cluster_master_confirm_send(const char *text, uint32_t addr)
{
    if (!s_cfm || !text)
        return -2;
    return send_to(&s_cfm->send_fd, &s_cfm->send_reset, false, text, addr);
}

void lan_cluster_master_confirm_reg_recv_cb(LAN_MST_CFM_RECV_CB cb)
{
    if (!s_cfm) {
        PR_WARN("lan_mst_cfm is NULL");
        return;
    }
    s_cfm->recv_cb = cb;
}

void lan_cluster_master_confirm_reg_filter_cb(LAN_MST_CFM_FILTER_CB cb)
{
    if (!s_cfm) {
        PR_WARN("lan_mst_cfm is NULL");
        return;
    }
    s_cfm->filter_cb = cb;
}
