// Wi-Fi status: the work mode, the pending configuration type, the station state and the cloud
// connection condensed into one Wi-Fi network status number, reported on change to a status
// callback, with the last network-configuration error reported to an error callback.
#pragma once

#include <stdint.h>

// Status values.
#define WF_STAT_LOWPOWER 0
#define WF_STAT_SMARTCFG 1
#define WF_STAT_APCFG 2
#define WF_STAT_APSTA_UNCONN 3
#define WF_STAT_APSTA_CONN 4
#define WF_STAT_STA_UNCONN 5
#define WF_STAT_STA_CONN 6
#define WF_STAT_CLOUD_CONN 7
#define WF_STAT_APSTA_CLOUD 8
#define WF_STAT_AP_SMART_CFG 13
#define WF_STAT_LOCAL_ACTIVE 14
#define WF_STAT_NONE 255

typedef void (*WIFI_NW_STAT_CB)(uint8_t status);

// -2 without output or before the gateway control block is initialised; -23 before a work mode
// was set; the port's read error.
int kora_wifi_status_get(uint8_t *status);
// Computes the status and reports what changed.
int kora_wifi_status_update(void);
// Reports a status (and the last error) to the callbacks when they changed, as an update does
// once it has computed the status.
void kora_wifi_status_report(uint8_t status);
// Stores the callbacks (a null one leaves the kept one); a status callback hears the last
// reported status at once.
int kora_wifi_status_cb_register(WIFI_NW_STAT_CB status_cb, WIFI_NW_STAT_CB err_cb);
// The last network-configuration error code (reported by the next update).
void kora_wifi_netcfg_err_set(uint8_t code);
// Long-timer seconds (default 900, never below 60).
void kora_wifi_long_timer_set(uint32_t seconds);
uint32_t kora_wifi_long_timer_get(void);
// Clears SSID, password, token, region and registration key of the live working state.
void kora_wifi_credentials_clear(void);
// Back to the start state (a process that starts again, tests).
void kora_wifi_status_deinit(void);
