// SoftAP method: the soft access point and the method's registration.
#include "ap_netcfg.h"

#include "gw_cntl.h"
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

// The configuration server that takes the phone's frames is not part of this build yet: the start
// answers "not supported" and the soft access point stays up for the other methods' families.
int ap_netcfg_start(NETCFG_FINISH_CB, uintptr_t, uint32_t type)
{
    PR_NOTICE("ap cfg start:%d", type);
    return -4;
}

int ap_netcfg_stop(uint32_t type)
{
    PR_NOTICE("ap cfg stop:%d", type);
    return 0;
}
