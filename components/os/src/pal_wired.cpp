// OS abstraction of the wired interface: forwarders to the wired port table.
#include "pal_wired.h"

#define WIRED_PORT g_pkl_wired_port
#define WIRED_CALL(slot, ...) (WIRED_PORT.slot ? WIRED_PORT.slot(__VA_ARGS__) : PAL_ERR_NOT_SUPPORTED)

int pal_wired_get_status(int *status) { return WIRED_CALL(get_status, status); }
int pal_wired_set_status_cb(PAL_WIRED_STATUS_CB cb) { return WIRED_CALL(set_status_cb, cb); }
int pal_wired_get_ip(PAL_IP_INFO_S *ip) { return WIRED_CALL(get_ip, ip); }
int pal_wired_get_mac(uint8_t mac[6]) { return WIRED_CALL(get_mac, mac); }
int pal_wired_set_mac(const uint8_t mac[6]) { return WIRED_CALL(set_mac, mac); }

int pal_wired_get_rssi(int8_t *rssi)
{
    if (rssi)
        *rssi = 99;
    return 0;
}

int pal_wired_if_get_ip(PAL_IP_INFO_S *ip)
{
    if (!ip)
        return PAL_ERR_INVALID_PARM;
    return pal_wired_get_ip(ip);
}

int pal_wired_if_wf_cfg_support(void)
{
    return 0;
}

int pal_wired_wifi_need_cfg(void)
{
    return pal_wired_if_wf_cfg_support();
}
