// LAN presence broadcast: every period, the gateway's description in a 3.5 frame under frame key
// 2 to UDP port 6667 of the whole network; the same tick closes idle sessions.
#include "kora_svc_lan.h"
#include "kora_svc_lan_priv.h"
#include "lan_crypto.h"
#include "lan_frame.h"
#include "lan_net_svr_key.h"

#include <stdio.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "base_event.h"
#include "gw_cntl.h"
#include "pal_log.h"
#include "pal_network.h"
#include "uni_time.h"

namespace {

void bcast_send(lan_pro_cntl_s *c, const char *ip)
{
    GW_CNTL_S *gw = get_gw_cntl();
    int active = gw->gw_wsm.stat > 1;
    const char *gw_id = active && gw->gw_if.id[0] ? gw->gw_if.id : gw->gw_base.uuid;
    const char *extra = g_lan_opt.bcast_text ? g_lan_opt.bcast_text : "";
    // The places a new client can still take: a session without a finished handshake gives way.
    int link = (int)g_lan_opt.client_num - (int)lan_session_established_num(c);
    // The JSON is printed into the frame's data area, behind the four zero bytes of the return
    // code, and encrypted there in place.
    size_t cap = 256 + strlen(extra) + strlen(ip) + strlen(gw_id) + strlen(gw->gw_base.uuid) + strlen(gw->gw_if.pid) +
                 strlen(gw->gw_if.lpv);
    uint8_t *buf = (uint8_t *)pal_malloc(cap + 4 + LPV35_FRAME_OVERHEAD);
    if (!buf) {
        PR_ERR("Malloc Fail");
        return;
    }
    uint8_t *plain = buf + 30;
    memset(plain, 0, 4);
    int n = snprintf((char *)plain + 4, cap,
                     "{\"ip\":\"%s\",\"gwId\":\"%s\",\"uuid\":\"%s\",\"active\":%d,\"ablilty\":0,\"encrypt\":true,"
                     "\"productKey\":\"%s\",\"version\":\"%s\"%s,\"token\":true,\"wf_cfg\":true,\"clientLink\":%d}",
                     ip, gw_id, gw->gw_base.uuid, active ? 2 : 0, gw->gw_if.pid, gw->gw_if.lpv, extra, link);
    if (n < 0 || (size_t)n >= cap) {
        // The buffer is sized for every field: a cut text would be a broken announcement.
        PR_ERR("Malloc Fail");
        pal_free(buf);
        return;
    }
    lan_net_svr_key_once();
    lpv35_frame f = {0, LAN_CMD_BCAST, plain, (uint32_t)n + 4};
    uint32_t flen = 0;
    int r = lpv35_frame_serialize(lan_net_svr_key_get(), 16, &f, buf, &flen);
    if (r != 0) {
        PR_ERR("lpv35_frame_serialize fail:%d", r);
        pal_free(buf);
        return;
    }
    // On a loopback link (a PC build outside a namespace of its own) the announcement stays on lo.
    uint32_t to = !strncmp(ip, "127.", 4) ? pal_net_str2addr(ip) : 0xFFFFFFFFu;
    int sent = pal_net_send_to(c->udp_fd.load(), buf, flen, to, LAN_UDP_PORT);
    if (sent < 0) {
        PR_ERR("sendto Fail: len:%u ret:%d,errno:%d port:%d", flen, sent, pal_net_get_errno(), LAN_UDP_PORT);
        int fd = c->udp_fd.exchange(-1);
        if (fd >= 0)
            pal_net_close(fd);
    }
    pal_free(buf);
}

} // namespace

void lan_bcast_tick(lan_pro_cntl_s *c)
{
    lan_session_timeout_check(c, uni_time_get_uptime_ms());
    // Only a table full of finished sessions has no place for a phone that hears the broadcast.
    if (!g_lan_opt.bcast_when_full && lan_session_established_num(c) >= g_lan_opt.client_num) {
        PR_TRACE("socket Num Too Many");
        return;
    }
    kora_svc_lan_udp_broadcast();
}

void kora_svc_lan_udp_broadcast(void)
{
    lan_pro_cntl_s *c = g_lan.load();
    if (!c)
        return;
    char ip[48] = {0};
    if (lan_link_ip(ip) != 0) {
        PR_TRACE("Get IP Fails");
        return;
    }
    if (!strncmp(ip, "0.0.0.0", 7))
        return;
    if (!lan_net_allowed(ip))
        return;
    if (strcmp(ip, c->last_ip)) {
        PR_NOTICE("udp ip: %s", ip);
        memcpy(c->last_ip, ip, sizeof c->last_ip);
        int fd = c->udp_fd.exchange(-1);
        if (fd >= 0) {
            PR_NOTICE("udp close fd, and start to recreate");
            pal_net_close(fd);
        }
        // A server bound to the link address follows it (one bound already to this address stays).
        if (!lan_gw_activated() && c->srv_ip[0] && strcmp(c->srv_ip, ip))
            c->restart = 1;
        qx_publish_event("lan.linkage", nullptr);
    }
    if (c->udp_reset.exchange(0)) {
        int fd = c->udp_fd.exchange(-1);
        if (fd >= 0)
            pal_net_close(fd);
    }
    if (c->udp_fd.load() < 0) {
        int fd = kora_hal_net_socket_create(1);
        if (fd < 0) {
            PR_ERR("create socket err");
            return;
        }
        pal_net_bind(fd, pal_net_str2addr(ip), 0);
        pal_net_set_broadcast(fd);
        kora_hal_net_set_block(fd, 0);
        c->udp_fd = fd;
    }
    bcast_send(c, ip);
}

void kora_svc_lan_bcast_fields_set(cJSON *obj, int remove)
{
    if (!obj)
        return;
    if (!g_lan_opt.bcast_fields && !(g_lan_opt.bcast_fields = cJSON_CreateObject()))
        return;
    cJSON *item = obj->child;
    while (item) {
        cJSON *next = item->next;
        if (item->string) {
            cJSON_DeleteItemFromObjectCaseSensitive(g_lan_opt.bcast_fields, item->string);
            if (!remove) {
                cJSON *taken = cJSON_DetachItemViaPointer(obj, item);
                cJSON_AddItemToObject(g_lan_opt.bcast_fields, taken->string, taken);
            }
        }
        item = next;
    }
    cJSON_free(g_lan_opt.bcast_text);
    g_lan_opt.bcast_text = nullptr;
    if (g_lan_opt.bcast_fields->child) {
        char *t = cJSON_PrintUnformatted(g_lan_opt.bcast_fields);
        size_t n = t ? strlen(t) : 0;
        if (n >= 2) {
            t[0] = ',';
            t[n - 1] = 0;
            g_lan_opt.bcast_text = t;
        } else {
            cJSON_free(t);
        }
    }
}
