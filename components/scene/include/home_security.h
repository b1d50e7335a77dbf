// Home security: start, the stored alarm flag and the clear of its stored data.
#pragma once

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
