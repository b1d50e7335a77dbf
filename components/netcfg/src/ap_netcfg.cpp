// SoftAP method: the soft access point and the method's registration.
#include "ap_netcfg.h"

#include "ap_netcfg_server.h"
#include "gw_cntl.h"
#include "pal_wifi_mgnt.h"
#include "wifi_netcfg_frame.h"
#include "pal_log.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

std::mutex s_mu;
bool s_custom = false;
char s_ssid[PAL_WIFI_SSID_LEN + 1];
char s_passwd[PAL_WIFI_PASSWD_LEN + 1];
bool s_ip_set = false;
char s_ip[16], s_mask[16], s_gw[16];
uint8_t s_cfg_byte = 1;
uint8_t s_channel = 0;

} // namespace

int wifi_ap_ssid_set(const char *ssid, const char *passwd)
{
    if (!ssid || strlen(ssid) > PAL_WIFI_SSID_LEN || (passwd && strlen(passwd) > PAL_WIFI_PASSWD_LEN))
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    snprintf(s_ssid, sizeof s_ssid, "%s", ssid);
    snprintf(s_passwd, sizeof s_passwd, "%s", passwd ? passwd : "");
    s_custom = true;
    return 0;
}

int wifi_ap_ssid_get(char *ssid, char *passwd)
{
    if (!ssid)
        return -2;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (s_custom) {
            memcpy(ssid, s_ssid, sizeof s_ssid);
            if (passwd)
                memcpy(passwd, s_passwd, sizeof s_passwd);
            return 0;
        }
    }
    uint8_t mac[6] = {0};
    int rt = pal_wifi_get_mac(0, mac);
    if (rt != 0) {
        PR_ERR("get mac failed:%d", rt);
        return rt;
    }
    const GW_BASE_IF_S *base = &get_gw_cntl()->gw_base;
    if (passwd)
        passwd[0] = 0;
    if (base->ap_ssid[0] == 0) {
        snprintf(ssid, PAL_WIFI_SSID_LEN + 1, "%s-%02X%02X", AP_NETCFG_BRAND, mac[4], mac[5]);
        return 0;
    }
    snprintf(ssid, PAL_WIFI_SSID_LEN + 1, "%.27s-%02X%02X", base->ap_ssid, mac[4], mac[5]);
    if (passwd && base->ap_passwd[0])
        snprintf(passwd, PAL_WIFI_PASSWD_LEN + 1, "%s", base->ap_passwd);
    return 0;
}

void wifi_ap_ip_set(const char *ip, const char *mask, const char *gw)
{
    if (!ip || !mask || !gw || strlen(ip) > 15 || strlen(mask) > 15 || strlen(gw) > 15)
        return;
    std::lock_guard<std::mutex> g(s_mu);
    snprintf(s_ip, sizeof s_ip, "%s", ip);
    snprintf(s_mask, sizeof s_mask, "%s", mask);
    snprintf(s_gw, sizeof s_gw, "%s", gw);
    s_ip_set = true;
}

void wifi_ap_cfg_byte_set(uint8_t value)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_cfg_byte = value;
}

void wifi_ap_ip_fill(WF_AP_CFG_IF_S *cfg)
{
    if (!cfg)
        return;
    std::lock_guard<std::mutex> g(s_mu);
    cfg->max_conn = s_cfg_byte;
    cfg->ms_interval = 100;
    snprintf(cfg->ip, sizeof cfg->ip, "%s", s_ip_set ? s_ip : AP_NETCFG_IP_DEF);
    snprintf(cfg->mask, sizeof cfg->mask, "%s", s_ip_set ? s_mask : AP_NETCFG_MASK_DEF);
    snprintf(cfg->gw, sizeof cfg->gw, "%s", s_ip_set ? s_gw : AP_NETCFG_IP_DEF);
}

void netcfg_ap_channel_set(uint8_t channel)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_channel = channel;
}

uint8_t netcfg_ap_channel_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_channel;
}

void wifi_ap_settings_reset(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_channel = 0;
    s_custom = false;
    s_ip_set = false;
    s_cfg_byte = 1;
}

int ap_netcfg_softap_up(void)
{
    WF_AP_CFG_IF_S cfg;
    memset(&cfg, 0, sizeof cfg);
    if (wifi_ap_ssid_get(cfg.ssid, cfg.passwd) != 0)
        return -23;
    cfg.s_len = (uint8_t)strlen(cfg.ssid);
    cfg.p_len = (uint8_t)strlen(cfg.passwd);
    cfg.chan = AP_NETCFG_CHANNEL;
    cfg.md = cfg.p_len ? 3 : 0;
    cfg.hidden = 0;
    wifi_ap_ip_fill(&cfg);
    int rt = pal_wifi_ap_start(&cfg);
    memset(cfg.passwd, 0, sizeof cfg.passwd);
    if (rt != 0)
        PR_ERR("start ap failed:%d", rt);
    else
        PR_NOTICE("start ap success:%s", cfg.ssid);
    return rt;
}

int ap_netcfg_family_init(void)
{
    int rt = pal_wifi_set_work_mode(PAL_WIFI_MODE_SOFTAP);
    if (rt != 0) {
        PR_ERR("wf_wk_mode_set error:%d", rt);
        return rt;
    }
    return ap_netcfg_softap_up();
}

int ap_netcfg_register(uint8_t start_mode)
{
    int rt = netcfg_module_register(start_mode == 4 ? NETCFG_TP_AP_CONCUR : NETCFG_TP_AP, ap_netcfg_start,
                                    ap_netcfg_stop);
    if (rt != 0)
        PR_ERR("netcfg module regist fail:%d", rt);
    return rt;
}

namespace {

// Concurrent mode: the SoftAP announced by beacons while the radio hops for the EZ method.
struct beacon_rec {
    char ssid[PAL_WIFI_SSID_LEN + 1];
    uint8_t channel;
    uint8_t bssid[6];
};
beacon_rec s_beacon;
frame_transporter_if *s_tr = nullptr;
frame_sniffer_if *s_sn = nullptr;

// Dwell callback, 60 ms after each unlocked hop (transporter mutex held).
int beacon_sender(void *ctx, uint8_t)
{
    const beacon_rec *b = (const beacon_rec *)ctx;
    pal_wifi_set_cur_channel(b->channel);
    pal_wifi_mgnt_beacon_send(b->ssid, b->channel, b->bssid, nullptr, 0);
    return 0;
}

// Frame watcher (sniffer dispatch thread): the app approaching the SoftAP takes the radio.
void frame_watcher(void *, const uint8_t *f, uint16_t len, int8_t)
{
    static const uint8_t IGNORED_TA[3] = {0x68, 0x57, 0x2D};
    bool probe = false, auth = false;
    size_t slen = strlen(s_beacon.ssid);
    if (len >= 26 && f[0] == 0x40 && f[24] == 0 && f[25] >= 1 && f[25] <= 32 && f[25] == slen &&
        26u + slen <= len && memcmp(f + 26, s_beacon.ssid, slen) == 0)
        probe = true;
    if (len >= 16 && f[0] == 0xB0 && memcmp(f + 4, s_beacon.bssid, 6) == 0 && memcmp(f + 10, IGNORED_TA, 3) != 0) {
        if (len > 37 && f[30] == 0xDD && f[31] == 6 && memcmp(f + 32, "filter", 6) == 0)
            PR_DEBUG_RAW("ignore ez auth packet\r\n");
        else
            auth = true;
    }
    if (!probe && !auth)
        return;
    PR_DEBUG_RAW(probe ? "\r\n111 ap netcfg starting\r\n" : "\r\n222 ap netcfg starting\r\n");
    if (s_tr)
        s_tr->stop();
    pal_wifi_set_cur_channel(AP_NETCFG_CHANNEL);
    if (s_sn)
        s_sn->stop(1);
}

transporter_type_cbs s_tr_cbs = {nullptr, nullptr, beacon_sender, &s_beacon};
sniffer_type_cb s_sn_cb = {frame_watcher, nullptr};

} // namespace

int ap_netcfg_start(NETCFG_FINISH_CB finish_cb, uintptr_t, uint32_t type)
{
    PR_NOTICE("ap cfg start:%d", type);
    int rt = lan_ap_nw_cfg_start(finish_cb, type);
    if (rt != 0) {
        PR_ERR("lan_ap_nw_cfg_start err:%d", rt);
        return rt;
    }
    if (type != NETCFG_TP_AP_CONCUR)
        return 0;
    s_tr = wifi_netcfg_frame_transporter_get();
    s_sn = wifi_netcfg_frame_sniffer_ops_get();
    if (s_sn)
        s_sn->register_type(type, &s_sn_cb);
    if (s_tr)
        s_tr->add_type(type, &s_tr_cbs);
    memset(&s_beacon, 0, sizeof s_beacon);
    wifi_ap_ssid_get(s_beacon.ssid, nullptr);
    s_beacon.channel = AP_NETCFG_CHANNEL;
    if (pal_wifi_get_mac(1, s_beacon.bssid) != 0)
        return -1;
    if (s_sn)
        s_sn->start_type(type);
    if (s_tr)
        s_tr->start_type(type);
    return 0;
}

int ap_netcfg_stop(uint32_t type)
{
    PR_NOTICE("ap cfg stop:%d", type);
    wf_ap_stop();
    if (type == NETCFG_TP_AP_CONCUR) {
        frame_sniffer_if *sn = wifi_netcfg_frame_sniffer_ops_get();
        frame_transporter_if *tr = wifi_netcfg_frame_transporter_get();
        if (sn)
            sn->unregister_type(type);
        if (tr)
            tr->del_type(type);
        s_sn = nullptr;
        s_tr = nullptr;
    }
    return 0;
}
