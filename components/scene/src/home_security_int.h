// The state record of home security, shared by its mode/alarm half and its cloud half.
#pragma once

#include "home_security.h"
#include "thread_pool_temp.h"

#include <mutex>
#include <string>

struct home_security_if_s {
    int32_t enable_countdown;
    uint32_t enable_tick_cnt;
    std::string pending_ignore; // "" when none
    std::string ignore_list;    // "" when none; mirrored in "ignore_list"
    int enable_running;
    int inited;
    GW_TM_MSG_S *tm_enable, *tm_enable_tick, *tm_alarm_tick, *tm_sync;
    GW_TM_MSG_S *alarm_tm; // the executor's alarm-delay timer, kept here once started
    GW_THREAD_POOL_HDL_S *alarm_hdl;
    void *alarm_arg;
    std::string delay_json_str; // "" when none; mirrored in "delay_time_list"
    char security_mode[33];
    int32_t alarm_countdown;
    uint32_t alarm_tick_cnt;
    int alarm_delay_status;
    int32_t enable_def_time;
    uint8_t disarm_guard;
    uint32_t sid_seq;
    char sid[33];
    char last_cloud_sid[33];
    char last_local_sid[33];
    char uid[33];
    uint8_t cmd_from;
    int alarm_status;
    int net_mode;
    char pending_tid[65];
    std::string alarm_dev_list; // "" when none
    std::string alarm_info;     // "" when none
    char is_sync[4];
    GW_THREAD_POOL_HDL_S *thrd;
    GW_THREAD_POOL_TEMP_HDL_S *temp;
    home_security_cbs cbs;
    int save_fail, pull_fail; // delay-sync failure counters
    int sync_pending;         // the delay-sync timer has been started and not yet fired
};

extern home_security_if_s g_hs;

int hs_enable_countdown_report(uint32_t value);
int hs_alarm_countdown_report(uint32_t value);
int hs_ignore_device_report(const char *list, const char *tid);
int hs_alarm_cause_report(uint8_t source, const char *list);
int hs_trigger_enter_alarm_action(void);
void hs_alarm_countdown_start(uint32_t seconds);
void hs_sync_timer_start(uint32_t ms);
void hs_delay_sync_timer_cb(GW_TM_MSG_S *tm);
std::string hs_delay_json_get(void);
// Guards the texts that several threads read and replace: the ignore list and alarm_info.
extern std::mutex g_hs_text_mu;
std::string hs_ignore_list_get(void);
