// Wi-Fi abstraction of the gateway layer: the only way to the Wi-Fi radio.
//
// Operations forward to the Wi-Fi port table (an empty slot answers -4). On top: the connection
// events on the event bus, one mutex serialising what changes the radio's mode, the scan for one
// network (by the radio or, while a sniffer network configuration runs, by listening to beacons),
// and a count of low-power disables so that nested users do not switch low power back too early.
#pragma once

#include "pal_port.h"

#include <stdbool.h>
#include <stdint.h>

// Events published on the bus (no data).
#define EVENT_WIFI_CON_START "wifi.con.start" // before every connection attempt
#define EVENT_WIFI_CON_OK "wifi.con.ok"       // port event 0
#define EVENT_WIFI_CON_FAIL "wifi.con.fail"   // port event 1

#define PAL_WIFI_EVT_CONNECTED 0
#define PAL_WIFI_EVT_CONNECT_FAIL 1

// Work modes of the radio.
#define PAL_WIFI_MODE_LOWPOWER 0
#define PAL_WIFI_MODE_SNIFFER 1
#define PAL_WIFI_MODE_STATION 2
#define PAL_WIFI_MODE_SOFTAP 3
#define PAL_WIFI_MODE_STATION_AP 4
#define PAL_WIFI_MODE_UNKNOWN 5 // until a mode was set

#define PAL_WIFI_SSID_LEN 32
#define PAL_WIFI_PASSWD_LEN 64

// Access-point information as filled by the scans (45 bytes).
typedef struct pal_ap_info_s {
    uint8_t channel;
    int8_t rssi;
    uint8_t bssid[6];
    char ssid[PAL_WIFI_SSID_LEN + 1];
    uint8_t s_len;
    uint8_t resv[3];
} AP_IF_S;

// Soft access-point configuration, fields in this order.
typedef struct pal_ap_cfg_s {
    char ssid[PAL_WIFI_SSID_LEN + 1];
    uint8_t s_len;
    char passwd[PAL_WIFI_PASSWD_LEN + 1];
    uint8_t p_len;
    uint8_t chan;
    uint32_t md;      // security mode: 0 open, 3 with a password
    uint8_t hidden;   // 0
    uint8_t max_conn; // the configurable byte setting (1 unless set)
    uint16_t ms_interval; // 100
    char ip[16];
    char mask[16];
    char gw[16];
} WF_AP_CFG_IF_S;

int pal_wifi_init(PAL_WIFI_STATUS_CB cb);
int pal_wifi_all_ap_scan(AP_IF_S **list, uint32_t *count);
// Scans for one network (SSID of at most 32 characters), the strongest entry first. A radio scan
// gives the port's list (freed with pal_wifi_release_ap); a beacon scan, one record freed with
// pal_free, or -6 when no beacon was heard.
int pal_wifi_scan_ssid(const char *ssid, AP_IF_S **list);
int pal_wifi_release_ap(AP_IF_S *list);
int pal_wifi_ap_start(const WF_AP_CFG_IF_S *cfg);
int pal_wifi_ap_stop(void);
int pal_wifi_set_cur_channel(uint8_t channel);
int pal_wifi_get_cur_channel(uint8_t *channel);
int pal_wifi_sniffer_set(bool enable, PAL_WIFI_SNIFFER_CB cb);
int pal_wifi_get_ip(int wf, PAL_IP_INFO_S *ip); // 0 station, 1 access point
int pal_wifi_set_mac(int wf, const uint8_t mac[6]);
int pal_wifi_get_mac(int wf, uint8_t mac[6]);
int pal_wifi_set_work_mode(int mode);
int pal_wifi_get_work_mode(int *mode);
int pal_wifi_get_connected_ap_info(AP_IF_S **info);
int pal_wifi_op14(void *ptr, uint32_t len); // slot 14
int pal_wifi_set_country_code(const char *country); // "CN" 0, "US" 1, "JP" 2, "EU" 3, else 0
int pal_wifi_set_lp_dtim(uint8_t dtim);
int pal_wifi_lpen(void);
int pal_wifi_lp_dis(void);
int pal_wifi_op17(int value);              // slot 17 with (0, value)
int pal_wifi_station_fast_connect(const AP_IF_S *info);
int pal_wifi_station_connect(const char *ssid, const char *passwd);
int pal_wifi_station_disconnect(void);
int pal_wifi_station_get_conn_ap_rssi(int8_t *rssi);
int pal_wifi_station_get_status(int *status);
int pal_wifi_send_mgnt(const uint8_t *buf, uint32_t len);
int pal_wifi_register_recv_mgnt_cb(bool enable, PAL_WIFI_MGNT_CB cb);
