// The public home-security operations of the gateway SDK: thin wrappers of the home-security
// module.
#pragma once

#include "home_security.h"

// 1 when the stored alarm flag ("gw_alarm_flag") is set, else 0.
int kora_iot_home_security_alarm_flag_get(void);
// Stores "%d" of the value under "gw_alarm_flag": 0 or the store's error.
int kora_iot_home_security_alarm_flag_set(int value);
// Sets the alarm status with source 1 (the public interface), or with the source given.
int kora_iot_home_security_alarm_status_set(int status);
int kora_iot_home_security_alarm_status_set_src(int status, uint8_t source);
// Copies the application's callback table: 0; -2 without a table.
int kora_iot_home_security_cbs_register(const home_security_cbs *cbs);
// Mode and time table (either may be null, not both: -2); a null gateway id means this gateway's.
// -8 for a time text that is not JSON.
int kora_iot_home_security_json_set(const char *mode, const char *gw_id, const char *time_json);
// 0 wired, 1 Wi-Fi, 2 cellular.
int kora_iot_home_security_net_mode_set(int mode);
