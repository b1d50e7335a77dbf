// Advertising policy of the gateway's BLE service: advertise only while the app cannot reach the
// gateway through the cloud, drop a phone that does not pair within 30 s, tell a connected phone
// about changes of the gateway's network status, and a small user configuration that can keep the
// service advertising whatever the cloud does. Two timers on the gateway's clock drive it: the
// connection monitor (30 s, once per connection) and the BLE monitor (every 3 s).
#pragma once

#include "pal_sw_timer.h"

#include <stdint.h>

#define BLE_MONITOR_PERIOD_MS 3000
#define BLE_CONN_MONITOR_MS 30000

// The user configuration, copied in by ble_user_cfg_set.
typedef struct {
    uint8_t reserved;
    uint8_t keep_adv;  // 1: advertising and connections stay on while the cloud is up
    uint8_t ts_report; // 1: data-point reports carry the time prefix
    void (*dp_query_cb)(void);                       // after a data-point query was answered
    uint32_t (*rept_time_cb)(const char *time_field); // the time of a raw data-point report
} ble_user_cfg;

// 0 when the service is disabled or the monitor runs; else the timer's error or 0 once started.
int ble_monitor_start(void);
void ble_monitor_stop(void);
// One tick of the BLE monitor.
void kora_ble_monitor_timer_cb(TIMER_ID timer_id, void *arg);
// Sends the network status (0x001E) to a connected phone; unless forced, not while the Wi-Fi is
// in a configuration mode.
void kora_ble_send_dev_nw_stat(uint8_t stat, int force);
// The next tick reports the network status even when it has not changed.
void ble_netstat_force_set(void);

// Created at service start, armed at every connection, stopped by a matching PAIR_REQ.
int ble_conn_monitor_create(void);
void ble_conn_monitor_start(void);
void ble_conn_monitor_stop(void);

// Starts advertising when keep advertising is on or the cloud connection is down.
void ble_adv_start_by_rule(void);
// Stops BLE network configuration and advertising.
void ble_netcfg_adv_stop(void);

// Copies the record (a null one is ignored) and refreshes the advertising.
void ble_user_cfg_set(const ble_user_cfg *cfg);
const ble_user_cfg *ble_user_cfg_get(void); // null until set
int ble_user_cfg_keep_adv(void);            // keep advertising is 1
int ble_user_cfg_ts_report(void);           // time-stamped reports is 1
int ble_user_cfg_has_query_cb(void);
void ble_user_cfg_query_call(void);
// The report-time callback's answer for the time field; 0 with *out set, -1 when none is set.
int ble_user_cfg_rept_time(const char *time_field, uint32_t *out);

// Policy words, both 1 at start: advertising allowed (0 keeps it off) and follow cloud (0 keeps
// it on whatever the cloud does).
void ble_adv_allowed_set(int allowed);
void ble_adv_follow_cloud_set(int follow);
