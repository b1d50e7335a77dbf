// Home security: start, alarm flag and data clear.
#include "home_security.h"

#include "kora_ws_db_kv.h"
#include "pal_log.h"

#include <string.h>

#include <atomic>
#include <mutex>

namespace {
std::atomic<int> s_inits{0};
std::mutex s_mode_mu;
char s_mode[33] = "0";
std::atomic<int> s_delay_status{0};
// The timer of the alarm delay, kept (and released at the next delay) by home security.
GW_TM_MSG_S *s_delay_tm = nullptr;
GW_THREAD_POOL_HDL_S *s_delay_hdl = nullptr;
} // namespace

int home_security_init(void)
{
    s_inits++;
    return 0;
}

int home_security_init_count(void)
{
    return s_inits.load();
}

int home_security_alarm_flag_get(void)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    if (wd_common_read(HOME_SECURITY_ALARM_FLAG_KEY, &data, &len) != 0)
        return 0;
    int set = len > 0 && data[0] != 0 && data[0] != '0';
    wd_common_free(data);
    return set;
}

int home_security_alarm_flag_migrate(void)
{
    // No older gateway record with an alarm flag exists in this build: nothing to move.
    return 0;
}

int home_security_data_clear(void)
{
    PR_NOTICE("Will clear home security save data.");
    return 0;
}

void home_security_deinit(void)
{
    s_inits = 0;
}

int home_security_mode_get(char *buf, uint32_t size)
{
    if (!buf || size == 0) {
        PR_ERR("Param is null.");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mode_mu);
    strncpy(buf, s_mode, size - 1);
    buf[size - 1] = '\0';
    return 0;
}

int home_security_mode_set(const char *mode, const char *uid, const char *tid, const char *sid, uint8_t cmd_from,
                           uint32_t trig_time)
{
    (void)tid;
    (void)sid;
    (void)trig_time;
    if (!mode || !mode[0]) {
        PR_ERR("Param is error.");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mode_mu);
    strncpy(s_mode, mode, sizeof(s_mode) - 1);
    s_mode[sizeof(s_mode) - 1] = '\0';
    PR_DEBUG("home security mode:%s from:%d node:%s", s_mode, cmd_from, uid ? uid : "");
    return 0;
}

int home_security_alarm_status_get(void)
{
    return 0;
}

int home_security_alarm_delay_status_get(void)
{
    return s_delay_status.load();
}

void home_security_alarm_delay_status_set(int status)
{
    s_delay_status = status;
}

int home_security_alarm_delay_begin(GW_THREAD_POOL_HDL_S *hdl, uint32_t delay_ms, GW_TM_MSG_S *tm, void *arg)
{
    (void)arg;
    if (!hdl || !tm)
        return -2;
    if (s_delay_tm && s_delay_tm != tm)
        gw_thread_pool_release_tm_msg(s_delay_hdl, s_delay_tm);
    s_delay_tm = tm;
    s_delay_hdl = hdl;
    int ret = gw_thread_pool_start_tm_msg(hdl, tm, delay_ms, TIMER_ONCE);
    if (ret == 0)
        s_delay_status = 1;
    else
        s_delay_tm = nullptr; // the caller releases a timer that did not start
    return ret;
}

int home_security_dev_is_ignored(const char *dev_id)
{
    if (!dev_id)
        PR_ERR("cid is null.");
    return 0;
}

int home_security_alarm_dev_new(const char *dev_id, const cJSON *dp_item, int flag)
{
    (void)dp_item;
    PR_DEBUG("alarm dev:%s flag:%d", dev_id ? dev_id : "", flag);
    return 0;
}
