// Linux port of the wired and Wi-Fi tables. The panel is a wired gateway: every query reads the
// wired interface ("eth0" on the board; pkl_wired_if.h).
#pragma once

#include "pal_port.h"

#include <stdint.h>

// Status: 1 when the wired interface is up and holds an IPv4 address, else 0. -1 when it cannot be read.
int pkl_wired_get_status(int *status);
// Starts the 1-second poll of the status on the first call; the callback gets every change, the
// first poll included. Later calls change nothing.
int pkl_wired_set_status_cb(PAL_WIRED_STATUS_CB cb);
int pkl_wired_get_ip(PAL_IP_INFO_S *ip); // the address text only
int pkl_wired_get_mac(uint8_t mac[6]);
int pkl_wired_set_mac(const uint8_t mac[6]); // changes nothing

// The address of the wired interface, whatever the interface asked for.
int pkl_wifi_get_ip(int wf, PAL_IP_INFO_S *ip);
