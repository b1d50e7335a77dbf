// Home security: the arming mode with its enable delay and ignore list, the alarm delay handed
// over by the rule executor, the alarm state with its sources, the cloud commands (protocol 701),
// the reports (protocol 702) and the sync of the enable-delay table with the cloud.
#pragma once

#include "lan_security.h"

#include "smart_frame.h"
#include "thread_pool.h"

#include <cjson/cJSON.h>
#include <stdint.h>

#define HOME_SECURITY_VERSION "1.0.1"
#define HOME_SECURITY_ALARM_FLAG_KEY "gw_alarm_flag"
#define HOME_SECURITY_IF_KEY "home_secu"
#define HOME_SECURITY_DELAY_KEY "delay_time_list"
#define HOME_SECURITY_IGNORE_KEY "ignore_list"
#define HOME_SECURITY_ABNORMAL_KEY "abnormal_dev_list"
#define HOME_SECURITY_OLD_GW_KEY "gw_bi"
#define HOME_SECURITY_CLOUD_PROTO 701
#define HOME_SECURITY_REPORT_PROTO 702
#define HOME_SECURITY_API_DELAY_GET "kora.device.h.s.boot.config.get"
#define HOME_SECURITY_API_DELAY_SAVE "kora.device.security.delay.time.save"

// Application callbacks; every slot may be null.
typedef struct {
    // An object DP report that could not go out: its device, DPs and their count.
    int (*gw_home_security_offline_dp_save_cb)(const char *dev_id, const obj_dp_data *dps, uint32_t dps_cnt);
    void (*gw_home_security_if_cb)(const char *mode, int delay_s, int flag);
    void (*gw_home_security_alarm_delay_status_cb)(int status);
    void (*gw_home_security_notify_cb)(int kind, void *data);
    void (*gw_home_security_cancel_alarm_cb)(void);
    void (*gw_home_security_alarm_dev_new_cb)(const char *dev_id, const cJSON *dp_item, int flag);
    void (*gw_home_security_enter_alarm_cb)(int status, const char *alarm_info);
} home_security_cbs;

// What the device-add check reads.
typedef struct {
    char mode[36];
    int alarm_status;
    int enable_countdown_running; // 1 while the enable countdown is not 0
} home_security_alarm_info;


// Start and storage.
// Starts home security; a second call only reports the net mode and schedules a delay sync.
int home_security_init(void);
int home_security_init_count(void);
int home_security_is_inited(void);
// Stops the timers and forgets everything in memory (the stored items stay).
void home_security_deinit(void);
// Deletes the stored lists and delay table and stores an empty mode. The write's result.
int home_security_clear_save_data(void);
int home_security_alarm_flag_get(void);
int home_security_alarm_flag_set(int flag);
// Moves the alarm flag of the old gateway record into "gw_alarm_flag" when that key is missing.
int home_security_alarm_flag_migrate(void);
int home_security_cbs_register(const home_security_cbs *cbs);

// Mode and delays.
// cmd_from: 0 cloud, 1 local, 2 a LAN peer. 0, -1 (the ignore list was not stored), -2.
int home_security_mode_set(const char *mode, const char *uid, const char *tid, const char *sid, uint8_t cmd_from,
                           uint32_t trig_time);
int home_security_json_set(const char *mode, const char *uid, const char *delay_text);
int home_security_time_set(const cJSON *table, uint8_t cmd_from);
int __home_security_time_handle(const cJSON *table);
int home_security_mode_get(char *buf, uint32_t size);
int home_security_enable_delay_get(int *delay_s);
void home_security_enable_now(const char *tid);
// 1 when the change is a repeat of the last one of its origin, else 0 (and the sid is kept).
int home_security_sid_filter(const char *sid, const char *tid);
int __home_security_ignore_device_handle(const char *mode, const char *tid, int report);
int home_security_net_mode_set(int kind);
int home_security_lan_mode_update(const lan_security_mode_data *rec);
int home_security_lan_alarm_update(const lan_security_alarm_data *rec);

// Alarm state, delay and sources.
int home_secruity_set_alarm_status(int status, uint8_t source);
#define home_security_alarm_status_set home_secruity_set_alarm_status
int home_security_alarm_status_get(void);
int home_security_alarm_info_get(home_security_alarm_info *info);
int home_security_alarm_delay_status_get(void);
void home_security_alarm_delay_status_set(int status);
// Starts the alarm delay: the timer message tm fires after delay_ms; arg belongs to the caller's
// timer. 0, -1 while a delay is kept, or the timer's start error.
int home_security_alarm_delay_begin(GW_THREAD_POOL_HDL_S *hdl, uint32_t delay_ms, GW_TM_MSG_S *tm, void *arg);
void home_security_alarm_delay_end(void);
int home_security_dev_is_ignored(const char *dev_id);
int home_security_alarm_dev_new(const char *dev_id, const cJSON *dp_item, int flag);
// Seconds left of the alarm countdown and of the enable countdown.
int home_security_alarm_countdown_get(void);
int home_security_enable_countdown_get(void);

// The DP engine's post-report hook: hands an object report that found no way out to the
// application's offline store. 0.
int home_security_dp_rept_post_cb(int result, const dp_rept_cb_data *d);

// Cloud.
int home_security_mq_init(void);
int home_security_mq_alarm_data_handle(cJSON *root);
int home_security_cloud_cmd_handle(const cJSON *data);
int home_security_mq_net_mode_req(cJSON *data);
int home_security_net_mode_report(void);
int home_security_report(const char *type, const char *body);
int home_security_state_report(uint8_t cmd_from, const char *tid, int done);
void home_security_delay_time_sync(void);
