// Heartbeat supervision and online state of the bound sub-devices, and the online reports.
//
// Devices with a heartbeat time-out are questioned one at a time, paced, through the application's
// query callback on the thread "heartbeat"; every sign of life refreshes a device. A device whose
// unanswered queries reach its retry count goes offline at the next change-collect pass more than
// 2 s later. Low-power devices are never questioned: they go offline when their time-out passes.
// Every change is marked and carried by the timer messages on "subdev_mod" to the notify callback,
// the event "subdev.ol", the cloud (protocol 25, repeated until acknowledged) and the stored list
// of offline low-power devices "lp_off_dev". All times are seconds of the monotonic clock.
#pragma once

#include <stdint.h>

typedef struct {
    uint8_t online;    // 1 online, 0 offline
    uint8_t rept_stat; // 0 changed, 1 collected, 2 in an unacknowledged cloud report, 3 reported
    uint32_t alive_time;
    int32_t hb_timeout; // s; -1 not supervised
    uint32_t miss_cnt;
    uint32_t retry_cnt;
    uint32_t next_query_time;
    uint32_t backoff_cnt;
    uint32_t miss_time;
    int32_t low_power;
    uint32_t lan_chk_time;
    uint32_t rept_seq;
} subdev_hb_data;

#define SUBDEV_HB_THREAD_NAME "heartbeat"
#define SUBDEV_HB_MIN_TIMEOUT 60
#define SUBDEV_EVT_ONLINE "subdev.ol" // data: a GW_EZ_SET_ID[2] (online, offline), both null
                                     // while the notify callback is off
#define SUBDEV_LP_OFF_KEY "lp_off_dev"
#define SUBDEV_OL_REPT_PROTO 25

typedef int (*SUBDEV_HB_SEND_CB)(const char *dev_id);
typedef void (*SUBDEV_OL_NOTIFY_CB)(const char *dev_id, int online);

int subdev_hb_ol_init(void);
// Stops the thread and the timers and forgets the state (process shutdown and tests).
void subdev_hb_ol_deinit(void);
int gw_subdev_sys_mag_hb_init(SUBDEV_HB_SEND_CB cb, uint32_t min_interval_ms);
int set_hb_stat(int stop);
void subdev_hb_ol_set_start_delay(uint32_t s);

int gw_subdev_set_dev_hb_cfg(const char *id, int32_t hb_timeout, uint32_t retry_cnt, int32_t low_power);
int gw_subdev_set_dev_hb(const char *id, int32_t hb_timeout, uint32_t retry_cnt);
int gw_subdev_fresh_dev_hb(const char *id);
int gw_subdev_online_stat_update(const char *id, int online, int force);
int gw_subdev_online_stat_set(const char *id, int online);
int gw_subdev_rept_stat_set(const char *id, int stat);
int gw_subdev_alive_time_set(const char *id, uint32_t s);
int subdev_hb_ol_stat_get(const char *id, uint8_t *online);
int gw_subdev_get_online_stat(const char *id, int *online);
// Two new arrays (pal_free) of 26-byte id slots.
int gw_subdev_get_online_dev_list(char **online, uint32_t *on_num, char **offline, uint32_t *off_num);
int gw_subdev_set_query_interval(uint8_t tp, uint32_t ms);
uint32_t gw_subdev_get_query_interval(uint8_t tp);
int gw_subdev_hb_data_get(const char *id, subdev_hb_data **copy); // copy freed with pal_free
int gw_subdev_hb_data_set(const char *id, const subdev_hb_data *data);
// The global query interval (ms) of the last computation.
uint32_t subdev_hb_ol_get_interval(void);

// Online reports.
int subdev_hb_ol_reg_notify_cb(int enable, SUBDEV_OL_NOTIFY_CB cb);
typedef struct gw_ez_set *SUBDEV_OL_EXT_SET;
typedef void (*SUBDEV_OL_EXT_FILL_CB)(SUBDEV_OL_EXT_SET *set);
int subdev_hb_ol_ext_data_reg(const char *name, uint32_t kind, SUBDEV_OL_EXT_FILL_CB fill);
SUBDEV_OL_EXT_SET subdev_hb_ol_ext_set_create(void);
int subdev_hb_ol_ext_set_add(const char *id, SUBDEV_OL_EXT_SET set);
typedef struct gw_tm_msg_s GW_TM_MSG_S;
typedef struct {
    int (*rept_gate)(GW_TM_MSG_S *tm_msg); // non-zero lets a report go
    void (*rept_send)(const char *text);
} subdev_hb_ol_engr_cb;
int subdev_hb_ol_reg_engr_cb(const subdev_hb_ol_engr_cb *cbs);
// Completion of a cloud report of that sequence number (0 acknowledged).
void subdev_hb_ol_rept_cb(int result, uint32_t seq);

// Public wrappers.
int kora_iot_sys_mag_hb_init(SUBDEV_HB_SEND_CB cb, uint32_t min_interval_ms);
int kora_iot_set_hb_status(int stop);
int kora_iot_set_dev_hb_cfg(const char *id, int32_t hb_timeout, uint32_t retry_cnt, int32_t low_power);
int kora_iot_fresh_dev_hb(const char *id);
// Stamps the last-alive time (now when going online, 0 when going offline), then updates.
int kora_iot_dev_online_update(const char *id, int online, int force);
int kora_iot_get_dev_online_stat(const char *id, int *online);
int kora_iot_reg_subdev_ol_notify_cb(int enable, SUBDEV_OL_NOTIFY_CB cb);
int kora_iot_set_dev_query_interval(uint8_t tp, uint32_t ms);
int kora_iot_set_dev_hb(const char *id, int32_t hb_timeout, uint32_t retry_cnt);
// The extension data of the online reports: a set of device ids, the ids added to it, and the
// named data (kind, fill callback) that the reports of those devices carry.
SUBDEV_OL_EXT_SET kora_iot_subdev_ol_ext_list_create(void);
int kora_iot_subdev_ol_ext_list_add(const char *id, SUBDEV_OL_EXT_SET set);
int kora_iot_subdev_ol_ext_data_reg(const char *name, uint32_t kind, SUBDEV_OL_EXT_FILL_CB fill);
