// Wi-Fi network-configuration module.
#include "wifi_netcfg.h"

#include "pal_log.h"
#include "pal_wifi.h"

#include <mutex>
#include <stdio.h>
#include <string.h>

namespace {

std::mutex s_mu;
bool s_inited = false;
uint32_t s_methods[NETCFG_METHOD_MAX];
int s_method_num = 0;
bool s_user_path = false;
bool s_has_recv = false;
NETCFG_RECV_DATA_S s_recv;

bool s_has_ssid = false;
char s_ssid[NETCFG_AP_SSID_MAX + 1];
char s_passwd[NETCFG_AP_PASSWD_MAX + 1];
uint8_t s_channel = 0;
char s_ip[NETCFG_AP_IP_MAX + 1] = NETCFG_AP_IP_DEF;
char s_mask[NETCFG_AP_IP_MAX + 1] = NETCFG_AP_MASK_DEF;
char s_gw[NETCFG_AP_IP_MAX + 1] = NETCFG_AP_IP_DEF;

int add_method(uint32_t type)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_inited)
        return -1;
    for (int i = 0; i < s_method_num; i++)
        if (s_methods[i] == type)
            return 0;
    if (s_method_num >= NETCFG_METHOD_MAX)
        return -3;
    s_methods[s_method_num++] = type;
    return 0;
}

template <size_t N> bool fits(const char *s, const char (&)[N])
{
    return strlen(s) < N;
}

} // namespace

int netcfg_module_init(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_inited = true;
    return 0;
}

void netcfg_module_deinit(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_inited = false;
    s_method_num = 0;
    s_user_path = false;
    s_has_recv = false;
    memset(&s_recv, 0, sizeof s_recv);
    s_has_ssid = false;
    memset(s_ssid, 0, sizeof s_ssid);
    memset(s_passwd, 0, sizeof s_passwd);
    s_channel = 0;
    snprintf(s_ip, sizeof s_ip, "%s", NETCFG_AP_IP_DEF);
    snprintf(s_mask, sizeof s_mask, "%s", NETCFG_AP_MASK_DEF);
    snprintf(s_gw, sizeof s_gw, "%s", NETCFG_AP_IP_DEF);
}

int netcfg_ap_register(uint8_t start_mode)
{
    int rt = add_method(start_mode == 4 ? NETCFG_TP_AP_SECOND : NETCFG_TP_AP);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return rt;
}

int netcfg_ez_register(uint8_t start_mode)
{
    int rt = add_method(start_mode == 4 ? NETCFG_TP_EZ_FIRST : NETCFG_TP_EZ);
    if (rt != 0)
        PR_ERR("netcfg module regist fail:%d", rt);
    return rt;
}

int netcfg_module_registered(uint32_t *types, int max)
{
    std::lock_guard<std::mutex> g(s_mu);
    int n = 0;
    for (; types && n < s_method_num && n < max; n++)
        types[n] = s_methods[n];
    return n;
}

int netcfg_ap_ssid_set(const char *ssid, const char *passwd)
{
    if (!ssid || !*ssid || !fits(ssid, s_ssid) || (passwd && !fits(passwd, s_passwd)))
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    snprintf(s_ssid, sizeof s_ssid, "%s", ssid);
    snprintf(s_passwd, sizeof s_passwd, "%s", passwd ? passwd : "");
    s_has_ssid = true;
    return 0;
}

int netcfg_ap_ssid_get(char *ssid, char *passwd)
{
    if (!ssid)
        return -2;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (s_has_ssid) {
            memcpy(ssid, s_ssid, sizeof s_ssid);
            if (passwd)
                memcpy(passwd, s_passwd, sizeof s_passwd);
            return 0;
        }
    }
    uint8_t mac[6] = {0};
    int rt = pal_wifi_get_mac(1, mac);
    if (rt != 0)
        PR_WARN("ap mac unknown, ret:%d", rt);
    snprintf(ssid, NETCFG_AP_SSID_MAX + 1, "%s-%02X%02X", NETCFG_AP_BRAND, mac[4], mac[5]);
    if (passwd)
        passwd[0] = 0;
    return 0;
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

int netcfg_ap_ip_set(const char *ip, const char *mask, const char *gw)
{
    if (!ip || !mask || !gw || !fits(ip, s_ip) || !fits(mask, s_mask) || !fits(gw, s_gw))
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    snprintf(s_ip, sizeof s_ip, "%s", ip);
    snprintf(s_mask, sizeof s_mask, "%s", mask);
    snprintf(s_gw, sizeof s_gw, "%s", gw);
    return 0;
}

void netcfg_ap_ip_get(char *ip, char *mask, char *gw)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (ip)
        memcpy(ip, s_ip, sizeof s_ip);
    if (mask)
        memcpy(mask, s_mask, sizeof s_mask);
    if (gw)
        memcpy(gw, s_gw, sizeof s_gw);
}

int user_netcfg_init(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_user_path = true;
    return 0;
}

int user_netcfg_data_set(const char *ssid, const char *passwd, const char *token)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_user_path)
        return -23;
    NETCFG_RECV_DATA_S d = {};
    if ((ssid && !fits(ssid, d.ssid)) || (passwd && !fits(passwd, d.passwd)) || (token && !fits(token, d.token)))
        return -2;
    d.type = NETCFG_TP_USER;
    snprintf(d.ssid, sizeof d.ssid, "%s", ssid ? ssid : "");
    snprintf(d.passwd, sizeof d.passwd, "%s", passwd ? passwd : "");
    snprintf(d.token, sizeof d.token, "%s", token ? token : "");
    s_recv = d;
    s_has_recv = true;
    // The password and the token stay out of the log.
    PR_NOTICE("user netcfg data received, ssid:%s", d.ssid);
    return 0;
}

int netcfg_module_last_recv(NETCFG_RECV_DATA_S *out)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_has_recv)
        return 0;
    if (out)
        *out = s_recv;
    return 1;
}
