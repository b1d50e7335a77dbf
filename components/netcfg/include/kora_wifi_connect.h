// Wi-Fi station connection: connects with the stored credentials (or the stored record of the last
// access point), keeps that record while the cloud is reachable, watches how long the gateway is
// offline and reconnects by a fixed policy, and switches to a new network on request with a
// fall-back to the old one. Everything runs on work queue 1.
#pragma once

#include "pal_wifi.h"

#include <stdint.h>

#define AP_INFO_V2_KEY "ap_info_v2"

typedef int (*KORA_WIFI_OFFLINE_CB)(uint32_t local_s, uint32_t cloud_s);

int kora_wifi_connect_init(void);
// Queues the station connection on work queue 1.
int kora_wifi_connect_start(void);
// "ap_info_v2": a 32-bit length followed by that many bytes of the driver's record.
int ws_db_connect_ap_info_v2_write(const AP_IF_S *rec);
int ws_db_connect_ap_info_read(AP_IF_S **out);
void kora_wifi_fast_connect_mode_set(uint32_t mode);
uint32_t kora_wifi_fast_connect_mode_get(void);
int netlink_monitor_enable(void);
int netlink_monitor_disable(void);
// Slots 1 and 2; -22 when both are taken.
int kora_wifi_offline_cb_register(KORA_WIFI_OFFLINE_CB cb);
int kora_wifi_connect_switch(const char *ssid, const char *passwd);
int kora_wifi_station_is_up(void);
// The station monitor's one check and the built-in reconnect policy (the monitor runs them each
// second).
void kora_wifi_netlink_monitor_step(void);
int kora_wifi_reconnect_policy(uint32_t local_s, uint32_t cloud_s);
void kora_wifi_offline_counters(uint32_t *local_s, uint32_t *cloud_s);
// Back to the start state (a process that starts again, tests).
void kora_wifi_connect_deinit(void);
