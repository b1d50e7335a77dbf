// The EZ sniffer method.
//
// Start, stop and the timeout run on work queue 1; frame callbacks run in the sniffer dispatch
// thread under the sniffer registry's mutex; the hop callback runs in the software-timer thread
// under the transporter's mutex. The learned list has the record's mutex; the other fields are
// written by the lock (dispatch thread) and read by the hop callback without a lock. Stop first
// stops and unregisters the sniffer type, so no decoder runs while the record is freed.
#include "wf_nw_cfg.h"

#include "ap_netcfg.h"
#include "ez_mc.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "tlink_bc.h"
#include "wifi_netcfg_frame.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {

#define CH_MAX 14
#define HOP_SPREAD 35
#define SEQ_MOD 4096
#define SEQ_AHEAD_MAX 2048

const uint8_t OWN_OUI[3] = {0x68, 0x57, 0x2D};
const uint8_t BCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t MCAST[3] = {0x01, 0x00, 0x5E};

struct learned_node {
    learned_node *next;
    uint8_t bssid[6];
    uint8_t channel;
};

struct hop_ctx {
    uint8_t locked;
    uint8_t bssid[6];
    uint8_t own_sa[6];
    uint16_t n_channels;
    AP_IF_S *ap_list;
    uint32_t ap_num;
    uint8_t *send_cnt;
};

struct seq_state {
    uint8_t seen;
    uint16_t last;
};

struct wf_rec {
    std::atomic<uint8_t> locked_ch;
    uint8_t has_filter;
    uint8_t src_filter[6];
    seq_state seq[2];
    DELAYED_WORK_HANDLE timeout;
    NETCFG_FINISH_CB finish_cb;
    learned_node *learned;
    MUTEX_HANDLE mutex;
    uint32_t type;
    frame_transporter_if *tr;
    frame_sniffer_if *sn;
    hop_ctx hop;
    transporter_type_cbs tr_cbs;
    sniffer_type_cb sn_cb;
};

wf_rec *s_rec = nullptr;
char s_ap_name[PAL_WIFI_SSID_LEN + 1];
std::atomic<uint8_t> s_flag{0};

void lock_cb(int mode, const uint8_t *sa, const uint8_t *bssid, uint8_t channel);
int hop_cb(void *ctx, uint8_t channel);

void free_learned(wf_rec *r)
{
    if (r->mutex)
        pal_mutex_lock(r->mutex);
    while (r->learned) {
        learned_node *n = r->learned;
        r->learned = n->next;
        pal_free(n);
    }
    if (r->mutex)
        pal_mutex_unlock(r->mutex);
}

void restart_timeout(wf_rec *r)
{
    if (!r->timeout)
        return;
    pal_workq_stop_delayed(r->timeout);
    pal_workq_start_delayed(r->timeout, WF_NW_CFG_TIMEOUT_MS, 0);
}

int wf_init(wf_rec *r, uint32_t type)
{
    r->type = type;
    r->locked_ch = 0;
    r->has_filter = 0;
    free_learned(r);
    uint8_t mac[6];
    if (pal_wifi_get_mac(0, mac) != 0)
        return -1;
    memcpy(r->hop.own_sa, mac, 6);
    r->hop.own_sa[4] = (uint8_t)(mac[4] + 8);
    r->hop.own_sa[5] = (uint8_t)(mac[5] + 8);
    AP_IF_S *list = nullptr;
    uint32_t num = 0;
    int rt = r->tr ? r->tr->get_ap_list(&list, &num) : -1;
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    if (num != r->hop.ap_num || !r->hop.send_cnt) {
        pal_free(r->hop.send_cnt);
        r->hop.send_cnt = num ? (uint8_t *)pal_malloc(num) : nullptr;
        if (r->hop.send_cnt)
            memset(r->hop.send_cnt, 0, num);
        else
            num = 0;
    }
    r->hop.ap_list = list;
    r->hop.ap_num = num;
    bool seen[CH_MAX + 1] = {false};
    r->hop.n_channels = 0;
    for (uint32_t i = 0; i < num; i++) {
        uint8_t c = list[i].channel;
        if (c >= 1 && c <= CH_MAX && !seen[c]) {
            seen[c] = true;
            r->hop.n_channels++;
        }
    }
    if (!r->mutex && pal_mutex_create_init(&r->mutex) != 0)
        r->mutex = nullptr;
    rt = ez_mc_init(lock_cb, r->finish_cb, type);
    if (rt == 0)
        rt = tlk_bc_init(lock_cb, r->finish_cb, type);
    if (rt != 0)
        return rt;
    if (r->sn)
        r->sn->start_type(type);
    if (r->tr)
        r->tr->start_type(type);
    return 0;
}

void timeout_work(void *data)
{
    wf_rec *r = (wf_rec *)data;
    PR_NOTICE("wifi network config timeout, try again");
    if (r->tr)
        r->tr->lock_channel(0);
    int rt = wf_init(r, r->type);
    if (rt != 0)
        PR_ERR("__wf_nw_cfg_init err:%d", rt);
}

// Channel and source rule of the decoder entries: false drops the frame.
bool take_channel(wf_rec *r, const uint8_t *src, uint8_t *ch, bool log)
{
    uint8_t locked = r->locked_ch.load();
    if (locked) {
        if (r->has_filter && src && memcmp(src, r->src_filter, 6) != 0)
            return false;
        *ch = locked;
        return true;
    }
    int rt = pal_wifi_get_cur_channel(ch);
    if (rt != 0) {
        if (log)
            PR_ERR("get_cur_channel err:%d", rt);
        return false;
    }
    return true;
}

void bc_entry(wf_rec *r, const uint8_t *src, const uint8_t *bssid, uint16_t len, uint8_t dir, uint16_t seq)
{
    uint8_t ch = 0;
    if (!take_channel(r, src, &ch, true))
        return;
    seq_state *s = &r->seq[dir];
    if (!s->seen) {
        s->seen = 1;
        s->last = seq;
    } else if (r->locked_ch.load()) {
        uint16_t ahead = (uint16_t)((seq - s->last) % SEQ_MOD);
        if (ahead < 1 || ahead > SEQ_AHEAD_MAX)
            return;
        s->last = seq;
    }
    if (tlk_bc_parse(src, bssid, len, ch, dir) == TLK_PROGRESS)
        restart_timeout(r);
}

void mc_entry(wf_rec *r, const uint8_t *dst, const uint8_t *src, const uint8_t *bssid, uint16_t len)
{
    uint8_t ch = 0;
    if (!take_channel(r, src, &ch, false))
        return;
    ez_mc_parse(dst, src, bssid, len, ch);
}

void mimo_entry(wf_rec *r, const uint8_t *rep, uint16_t n)
{
    if (n < 12)
        return;
    int8_t rssi = (int8_t)rep[0];
    uint32_t type = (uint32_t)rep[4] | (uint32_t)rep[5] << 8 | (uint32_t)rep[6] << 16 | (uint32_t)rep[7] << 24;
    uint16_t len = (uint16_t)(rep[8] | rep[9] << 8);
    uint8_t ch = rep[10], spare = rep[11];
    uint8_t locked = r->locked_ch.load();
    if (locked) {
        if (ch != locked) {
            PR_DEBUG("Channel is not match %d %d!!!", ch, locked);
            return;
        }
    } else {
        uint8_t cur = 0;
        int rt = pal_wifi_get_cur_channel(&cur);
        if (rt != 0) {
            PR_ERR("get_cur_channel err:%d", rt);
            return;
        }
    }
    if (mimo_tlk_bc_parse(rssi, type, spare, len, ch) == TLK_PROGRESS)
        restart_timeout(r);
}

uint8_t *find_channel_of(wf_rec *r, const uint8_t *bssid)
{
    for (uint32_t i = 0; i < r->hop.ap_num; i++)
        if (memcmp(r->hop.ap_list[i].bssid, bssid, 6) == 0)
            return &r->hop.ap_list[i].channel;
    for (learned_node *n = r->learned; n; n = n->next)
        if (memcmp(n->bssid, bssid, 6) == 0)
            return &n->channel;
    return nullptr;
}

void beacon_entry(wf_rec *r, const uint8_t *bssid, uint8_t ch)
{
    if (r->hop.locked)
        return;
    if (!bssid) {
        PR_ERR("bssid NULL");
        return;
    }
    if (ch == 0 || ch > CH_MAX) {
        PR_ERR("channel err:%d", ch);
        return;
    }
    if (r->mutex)
        pal_mutex_lock(r->mutex);
    uint8_t *known = find_channel_of(r, bssid);
    if (known) {
        *known = ch;
    } else {
        learned_node *n = (learned_node *)pal_malloc(sizeof *n);
        if (!n) {
            PR_ERR("malloc fail");
        } else {
            n->next = nullptr;
            memcpy(n->bssid, bssid, 6);
            n->channel = ch;
            learned_node **tail = &r->learned;
            while (*tail)
                tail = &(*tail)->next;
            *tail = n;
        }
    }
    if (r->mutex)
        pal_mutex_unlock(r->mutex);
}

void lock_cb(int mode, const uint8_t *sa, const uint8_t *bssid, uint8_t channel)
{
    wf_rec *r = s_rec;
    if (!r)
        return;
    if (channel == 0) {
        PR_ERR("channel err");
        return;
    }
    PR_NOTICE("lock channel cb %d channel:%d", mode, channel);
    r->hop.locked = 1;
    if (r->tr)
        r->tr->lock_channel(1);
    if (bssid)
        memcpy(r->hop.bssid, bssid, 6);
    uint8_t ch = channel;
    if (bssid) {
        PR_NOTICE("lock BSSID %02X-%02X-%02X-%02X-%02X-%02X", bssid[0], bssid[1], bssid[2], bssid[3], bssid[4],
                  bssid[5]);
        if (r->mutex)
            pal_mutex_lock(r->mutex);
        uint8_t *known = find_channel_of(r, bssid);
        if (known && *known != ch) {
            PR_NOTICE("BSSID In Param Reset channel:%d", *known);
            ch = *known;
        }
        if (r->mutex)
            pal_mutex_unlock(r->mutex);
        PR_NOTICE("current channel:%d", ch);
    }
    r->locked_ch = ch;
    if (pal_wifi_set_cur_channel(ch) != 0) {
        PR_ERR("set_cur_channel err");
        return;
    }
    if (sa) {
        memcpy(r->src_filter, sa, 6);
        r->has_filter = 1;
    }
    if (r->timeout)
        pal_workq_start_delayed(r->timeout, WF_NW_CFG_TIMEOUT_MS, 0);
}

int hop_cb(void *ctx, uint8_t channel)
{
    hop_ctx *h = (hop_ctx *)ctx;
    if (h->locked) {
        netcfg_module_mgnt_enable();
        wf_nw_cfg_send_filter_auth(h->bssid, h->own_sa);
        return 0;
    }
    if (h->ap_num == 0 || !h->ap_list)
        return -23;
    if (h->n_channels == 0)
        return 0;
    uint32_t step = HOP_SPREAD / h->n_channels;
    if (step == 0)
        return 0;
    for (uint32_t i = 0; i < h->ap_num; i++) {
        if (h->ap_list[i].channel != channel)
            continue;
        uint8_t taken = h->send_cnt[i]++;
        if (taken % step == 0) {
            netcfg_module_mgnt_enable();
            wf_nw_cfg_send_filter_auth(h->ap_list[i].bssid, h->own_sa);
        }
    }
    return 0;
}

void stop_sequence(wf_rec *r)
{
    if (r->sn) {
        r->sn->stop(0);
        r->sn->unregister_type(r->type);
    }
    if (r->tr)
        r->tr->del_type(r->type);
    ez_mc_free();
    tlk_bc_free();
    if (r->tr)
        r->tr->stop();
    if (r->timeout)
        pal_workq_cancel_delayed(r->timeout);
    free_learned(r);
    if (r->mutex)
        pal_mutex_release(r->mutex);
    pal_free(r->hop.send_cnt);
    pal_free(r);
    netcfg_module_mgnt_disable();
}

} // namespace

void wf_nw_cfg_frame_cb(void *ctx, const uint8_t *f, uint16_t len, int8_t)
{
    wf_rec *r = (wf_rec *)ctx;
    if (!r || !f || len < 2)
        return;
    if (f[0] == 0x80) {
        if (len < 38)
            return;
        if (f[36] != 0) {
            PR_DEBUG("beacon ssid id err:%d", f[36]);
            return;
        }
        size_t rates = 38 + (size_t)f[37];
        if (rates + 2 > len || f[rates] != 1)
            return;
        size_t ds = rates + 2 + f[rates + 1];
        if (ds + 3 > len || f[ds] != 3 || f[ds + 1] < 1)
            return;
        beacon_entry(r, f + 16, f[ds + 2]);
        return;
    }
    if (f[0] == 0xFF) {
        mimo_entry(r, f + 1, (uint16_t)(len - 1));
        return;
    }
    uint8_t ds = f[1] & 3;
    if (!(f[0] & 0x08) || (ds != 1 && ds != 2) || len < 24)
        return;
    const uint8_t *dst = ds == 1 ? f + 16 : f + 4;
    const uint8_t *src = ds == 1 ? f + 10 : f + 16;
    const uint8_t *bssid = ds == 1 ? f + 4 : f + 10;
    if (memcmp(dst, MCAST, 3) == 0)
        mc_entry(r, dst, src, bssid, len);
    else if (memcmp(dst, BCAST, 6) == 0)
        bc_entry(r, src, bssid, len, ds == 1 ? 0 : 1, (uint16_t)((f[22] | f[23] << 8) >> 4));
}

void wf_nw_cfg_send_filter_auth(const uint8_t dst[6], const uint8_t src[6])
{
    if (!netcfg_module_mgnt_is_enabled() || memcmp(dst, OWN_OUI, 3) == 0)
        return;
    uint8_t *f = (uint8_t *)pal_malloc(WF_NW_CFG_AUTH_LEN);
    if (!f) {
        PR_ERR("malloc fail");
        return;
    }
    static const uint8_t head[4] = {0xB0, 0x00, 0x3A, 0x01};
    static const uint8_t tail[16] = {0, 0, 0, 0, 0x01, 0, 0, 0, 0xDD, 6, 'f', 'i', 'l', 't', 'e', 'r'};
    memcpy(f, head, 4);
    memcpy(f + 4, dst, 6);
    memcpy(f + 10, src, 6);
    memcpy(f + 16, dst, 6);
    memcpy(f + 22, tail, sizeof tail);
    if (pal_wifi_send_mgnt(f, WF_NW_CFG_AUTH_LEN) != 0)
        PR_ERR("hwl_send_mgnt err");
    pal_free(f);
}

int wf_nw_cfg_register(uint8_t start_mode)
{
    int rt = netcfg_module_register(start_mode == 4 ? NETCFG_TP_EZ_CONCUR : NETCFG_TP_EZ, wf_nw_cfg_method_start,
                                    wf_nw_cfg_method_stop);
    if (rt != 0)
        PR_ERR("netcfg module regist fail:%d", rt);
    return rt;
}

int wf_nw_cfg_method_start(NETCFG_FINISH_CB finish_cb, uintptr_t, uint32_t type)
{
    PR_NOTICE("smart cfg start type:%d", type);
    if (!finish_cb)
        return -2;
    if (s_rec)
        return 0;
    wf_rec *r = (wf_rec *)pal_malloc(sizeof *r);
    if (!r)
        return -3;
    memset((void *)r, 0, sizeof *r);
    r->type = type;
    r->tr = wifi_netcfg_frame_transporter_get();
    r->sn = wifi_netcfg_frame_sniffer_ops_get();
    r->tr_cbs = {nullptr, hop_cb, nullptr, &r->hop};
    r->sn_cb = {wf_nw_cfg_frame_cb, r};
    if (r->tr)
        r->tr->add_type(type, &r->tr_cbs);
    if (r->sn)
        r->sn->register_type(type, &r->sn_cb);
    int rt = pal_workq_init_delayed(WORKQ_HIGHTPRI, timeout_work, r, &r->timeout);
    if (rt != 0) {
        r->timeout = nullptr;
        stop_sequence(r);
        return rt;
    }
    r->finish_cb = finish_cb;
    s_rec = r;
    rt = wf_init(r, type);
    if (rt != 0) {
        s_rec = nullptr;
        stop_sequence(r);
        return rt;
    }
    return 0;
}

int wf_nw_cfg_method_stop(uint32_t type)
{
    PR_NOTICE("smart cfg stop type:%d", type);
    wf_rec *r = s_rec;
    if (!r) {
        PR_DEBUG("wf_nw_cfg NULL");
        return 0;
    }
    // The sniffer type stops first: afterwards no frame reaches the decoders or the record.
    if (r->sn) {
        r->sn->stop(0);
        r->sn->unregister_type(r->type);
        r->sn = nullptr;
    }
    s_rec = nullptr;
    stop_sequence(r);
    return 0;
}

int wf_nw_cfg_start_ap(wf_nw_cfg_ap_req *req)
{
    if (!req || !req->cfg || !s_rec)
        return -2;
    int rt = pal_wifi_set_work_mode(req->mode == 1 ? PAL_WIFI_MODE_STATION_AP : PAL_WIFI_MODE_SOFTAP);
    if (rt != 0) {
        PR_ERR("wf_wk_mode_set err:%d", rt);
        return rt;
    }
    WF_AP_CFG_IF_S *c = req->cfg;
    if (c->s_len == 0) {
        snprintf(c->ssid, sizeof c->ssid, "%s", AP_NETCFG_BRAND);
        c->s_len = (uint8_t)strlen(AP_NETCFG_BRAND);
        c->md = 0;
    }
    uint8_t mac[6] = {0};
    pal_wifi_get_mac(0, mac);
    if (strcmp(c->ssid, s_ap_name) != 0) {
        char name[PAL_WIFI_SSID_LEN + 1];
        snprintf(name, sizeof name, "%.27s-%02X%02X", c->ssid, mac[4], mac[5]);
        snprintf(c->ssid, sizeof c->ssid, "%s", name);
        c->s_len = (uint8_t)strlen(c->ssid);
        snprintf(s_ap_name, sizeof s_ap_name, "%s", c->ssid);
    }
    wifi_ap_ip_fill(c);
    rt = pal_wifi_ap_start(c);
    PR_NOTICE("start ap finish, ap:%s, ret:%d", c->ssid, rt);
    return rt;
}

const char *wf_nw_cfg_ap_ssid_get(void)
{
    return s_ap_name;
}

void wf_nw_cfg_transporter_stop(void)
{
    frame_transporter_if *tr = wifi_netcfg_frame_transporter_get();
    if (tr)
        tr->stop();
}

void wf_nw_cfg_flag_set(uint8_t flag)
{
    s_flag = flag;
}

uint8_t wf_nw_cfg_flag_get(void)
{
    return s_flag.load();
}

uint8_t wf_nw_cfg_locked_channel(void)
{
    return s_rec ? s_rec->locked_ch.load() : 0;
}
