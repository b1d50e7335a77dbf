// Home security: start, the stored alarm flag and the clear of its stored data.
#pragma once

#include "thread_pool.h"

#include <cjson/cJSON.h>
#include <stdint.h>

#define HOME_SECURITY_ALARM_FLAG_KEY "gw_alarm_flag"

// Starts home security; a second call restarts its state (counted by home_security_init_count).
int home_security_init(void);
int home_security_init_count(void);
// 1 when the stored alarm flag is set, else 0.
int home_security_alarm_flag_get(void);
// Moves the alarm flag of the old gateway record into "gw_alarm_flag" when that key is missing.
int home_security_alarm_flag_migrate(void);
// Clears the alarm lists and the stored arming mode. 0.
int home_security_data_clear(void);
void home_security_deinit(void);

// The security mode and alarm state as the scene executor uses them. Until the home-security
// service lands these keep the mode and the alarm-delay status in memory: no alarm, no ignored
// device.
// Copies the current mode ("0" at start). 0; -2 for a null buffer.
int home_security_mode_get(char *buf, uint32_t size);
// Sets the mode (uid: the source node). 0; -2 for a null or empty mode.
int home_security_mode_set(const char *mode, const char *uid, const char *tid, const char *sid, uint8_t cmd_from,
                           uint32_t trig_time);
// 1 while an alarm is active, else 0.
int home_security_alarm_status_get(void);
// 0 none, 1 an alarm delay runs, 2 the alarm delay is over.
int home_security_alarm_delay_status_get(void);
void home_security_alarm_delay_status_set(int status);
// Starts the alarm delay: the timer message tm fires after delay_ms. The start's result.
int home_security_alarm_delay_begin(GW_THREAD_POOL_HDL_S *hdl, uint32_t delay_ms, GW_TM_MSG_S *tm, void *arg);
// 1 when the device must not raise an alarm now, else 0.
int home_security_dev_is_ignored(const char *dev_id);
// Adds the device as an alarm source (flag 1: a rule without a mode condition). 0.
int home_security_alarm_dev_new(const char *dev_id, const cJSON *dp_item, int flag);
