// OS abstraction of the wired network interface over the wired port table, and the interface shim
// used by the engineering LAN agent.
#pragma once

#include "pal_port.h"

#include <stdint.h>

int pal_wired_get_status(int *status); // 1 up with an IPv4 address, 0 otherwise
int pal_wired_set_status_cb(PAL_WIRED_STATUS_CB cb);
int pal_wired_get_ip(PAL_IP_INFO_S *ip);
int pal_wired_get_mac(uint8_t mac[6]);
int pal_wired_set_mac(const uint8_t mac[6]);
int pal_wired_get_rssi(int8_t *rssi); // always 99: a wire has no signal strength

// Shim of the wired interface.
int pal_wired_if_get_ip(PAL_IP_INFO_S *ip);
int pal_wired_if_wf_cfg_support(void); // 0: the gateway offers no Wi-Fi configuration
int pal_wired_wifi_need_cfg(void);     // 0: Wi-Fi never needs configuring on a wired panel
