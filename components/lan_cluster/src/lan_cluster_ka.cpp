// Keep-alive sender: the keep-alive JSON under frame key 2 to the master's port 6667.
#include "lan_cluster_ka.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "lan_cluster_node_search.h"
#include "lan_dev_module_base.h"
#include "lan_frame.h"
#include "lan_net_svr.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_sw_timer.h"
#include "pal_system.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex s_mu;      // the own record
std::mutex s_sock_mu; // the socket (the timer thread)
int s_inited = 0;
int s_fd = -1;
std::atomic<uint32_t> s_target{0};
std::atomic<uint32_t> s_ka_seq{0};
lan_cluster_node s_own;
TIMER_ID s_timer = nullptr;
std::atomic<int> s_reset{0};

int on_link_event(void *)
{
    s_reset = 1;
    return 0;
}

int send_msg(void)
{
    std::lock_guard<std::mutex> l(s_sock_mu);
    if (s_reset.exchange(0) && s_fd >= 0) {
        pal_net_close(s_fd);
        s_fd = -1;
    }
    if (s_fd < 0) {
        if (lan_net_svr_udp_socket_create(&s_fd) != 0) {
            s_fd = -1;
            PR_ERR("create socket err");
            return -5;
        }
        PR_DEBUG("Create UDP Socket To ka msg");
    }
    char text[128];
    lan_cluster_ka_msg(text);
    // The frame follows the gateway's LAN protocol version.
    uint8_t *frame = nullptr;
    uint32_t flen = 0;
    int rc = gw_qx_lan_frame_key2_pack((const uint8_t *)text, (uint32_t)strlen(text) + 1, &frame, &flen);
    if (rc != 0) {
        PR_ERR("lan_encrpt_frame_key2 error %u", (unsigned)rc);
        return rc;
    }
    int sent = pal_net_send_to(s_fd, frame, flen, s_target.load(), LAN_CLUSTER_KA_PORT);
    pal_free(frame);
    if (sent != (int)flen) {
        PR_ERR("sendto Failed,len:%d ret:%d,errno:%d port:%d", (int)flen, sent, errno, LAN_CLUSTER_KA_PORT);
        pal_net_close(s_fd);
        s_fd = -1;
        return -5;
    }
    return 0;
}

void on_timer(TIMER_ID, void *)
{
    int rc = send_msg();
    if (rc != 0)
        PR_ERR("__send_msg:%d", rc);
}

} // namespace

void lan_cluster_ka_msg(char buf[128])
{
    lan_cluster_node own;
    {
        std::lock_guard<std::mutex> l(s_mu);
        own = s_own;
    }
    char full[256]; // a longer text is cut to 127 characters
    snprintf(full, sizeof(full),
             "{\"gwId\":\"%s\", \"active\":%d, \"lan_cap\":%d, \"lan_seq\":%d, \"ka_seq\":%d,\"version\":\"%s\", "
             "\"lan_ablilty\":%d}",
             own.id, 2, own.cap, (int)own.lan_seq, (int)s_ka_seq.load(), get_gw_cntl()->gw_if.lpv, LAN_CLUSTER_ABILITY);
    snprintf(buf, 128, "%.127s", full);
}

int lan_cluster_ka_init(void)
{
    std::lock_guard<std::mutex> l(s_sock_mu);
    if (s_inited)
        return 0;
    int rc = sys_add_timer(on_timer, nullptr, &s_timer);
    if (rc != 0) {
        PR_ERR("sys_add_timer error %d", rc);
        return rc;
    }
    qx_subscribe_event("link.switch", "cluster.ka", on_link_event, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event("lan.linkage", "cluster.ka", on_link_event, SUBSCRIBE_TYPE_NORMAL);
    s_inited = 1;
    return 0;
}

void lan_cluster_ka_set_node(const lan_cluster_node *own)
{
    if (!own) {
        PR_ERR("Invalid Param");
        return;
    }
    std::lock_guard<std::mutex> l(s_mu);
    s_own = *own;
}

void lan_cluster_ka_set_seq(uint32_t ka_seq)
{
    s_ka_seq = ka_seq;
}

int lan_cluster_ka_schedule(uint32_t master_ip, uint32_t delay_s)
{
    if (!s_inited)
        return -2;
    if (!lan_dev_base_get_enable())
        return 0;
    s_target = master_ip;
    if (!lan_net_svr_is_enabled())
        return 0;
    if (delay_s) {
        sys_start_timer(s_timer, delay_s * 1000, TIMER_ONCE);
    } else {
        // At once: a period of 0 would keep the timer's last one.
        sys_start_timer(s_timer, 1000, TIMER_ONCE);
        pal_sw_timer_trigger(s_timer);
    }
    return 0;
}
