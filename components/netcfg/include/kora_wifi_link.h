// The Wi-Fi link: the gateway's Wi-Fi station as one network link of the link manager. It keeps
// the product's Wi-Fi configuration (method byte and start mode), repairs stored parameters that
// do not fit it, wires the driver's, the cloud's and the configuration-data events to the status,
// the station connection and the finish processing, answers the link manager's questions, and
// takes Wi-Fi credentials from the LAN (command 15).
#pragma once

#include "gw_cntl.h"
#include "kora_svc_netmgr_linkage.h"
#include "netcfg_module.h"
#include "pal_port.h"

#include <stdint.h>

// The stored Wi-Fi parameters did not fit the config method and were reset to the factory state.
#define KORA_WIFI_LINK_PARAM_RESET (-2819)
#define KORA_WIFI_LAN_CMD_CFG 15

typedef struct {
    uint8_t mthd;       // Wi-Fi config method 0..5
    uint8_t start_mode; // Wi-Fi start mode 0..4
} KORA_WIFI_LINK_CFG_S;

KORA_WIFI_LINK_CFG_S kora_wifi_link_cfg_get(void);
void kora_wifi_link_cfg_set(uint8_t mthd, uint8_t start_mode);
// Registers the link, validates the stored parameters (KORA_WIFI_LINK_PARAM_RESET when they were
// reset) and on success subscribes "dev.reset".
int kora_wifi_link_init(uint8_t mthd, uint8_t start_mode);
// The link manager's start operation (bit 1 of the flag word: offer network configuration).
int kora_wifi_link_start(void *arg);
int kora_wifi_link_reset(int type);
int kora_wifi_link_get_info(int prop, void *out);
netmgr_link *kora_wifi_link_get(void);
int kora_wifi_link_params_validate(void);
void kora_wifi_link_params_reset(GW_WORK_STAT_MAG_S *wsm);

// Requests activation through the Wi-Fi link with the token (null: without). 0.
int kora_wifi_link_activate(const char *token, uint32_t len);
// Stores the credentials (nc_tp 6), writes the working state and queues the station connection.
int kora_wifi_netcfg_set_ap(const char *ssid, const char *passwd);
int kora_wifi_link_bt_finish(netcfg_result *res);
int kora_wifi_link_get_ip(PAL_IP_INFO_S *ip);
int kora_wifi_link_get_mac(uint8_t mac[6]);
int kora_wifi_link_get_rssi(int8_t *rssi);
// The driver's event callback: the processing runs on work queue 1.
void kora_wifi_link_event_cb(int event, void *arg);
// "netcfg.data" and "bt_link" handlers, LAN command 15.
int kora_wifi_link_netcfg_data_cb(void *data);
int kora_wifi_link_bt_link_cb(void *data);
int kora_wifi_link_lan_cfg(const char *data, const char **err);
// Back to the start state (a process that starts again, tests).
void kora_wifi_link_deinit(void);
