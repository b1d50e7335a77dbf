// Offline execution control of local linkage: the cloud's time allowance, counted on a timer of the
// "lnk_offline_exe_cntl" pool thread, kept in "gw_cm_kv_s" across restarts.
#include "scene_linkage_offline_exe_cntl.h"

#include "base_event.h"
#include "gw_kv_db.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "rcd_db.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#define SL_EOC_EVT_MQTT_CON "mqtt.con"
#define SL_EOC_EVT_DEV_RESET "dev.reset"
#define SL_EOC_OLD_DB_LEN 16384

namespace {

struct eoc_item {
    const char *key;     // key-value item
    const char *old_key; // key in the older record database
    uint32_t scene_linkage_eoc_param::*field;
};

const eoc_item s_items[] = {
    {SL_EOC_KEY_IS_STOP, "is_stop", &scene_linkage_eoc_param::is_stop},
    {SL_EOC_KEY_IS_ENABLE, "is_enable", &scene_linkage_eoc_param::is_enable},
    {SL_EOC_KEY_OFF_DURA, "offline_dura", &scene_linkage_eoc_param::offline_dura},
    {SL_EOC_KEY_CUR_DURA, "cur_dura", &scene_linkage_eoc_param::cur_dura},
    {SL_EOC_KEY_DEADLINE, "deadline_s", &scene_linkage_eoc_param::deadline_s},
};

struct off_exe_cntl_s {
    scene_linkage_eoc_param param;
    uint32_t det_period_s;
    uint32_t time_type;    // TIMER_ONCE or TIMER_CYCLE
    uint64_t next_due_ms;  // monotonic time of the next tick of the armed timer
    int armed;
    GW_THREAD_POOL_HDL_S *thrd;
    GW_TM_MSG_S *tm;
    int reported;
    int last_reported;
    int inited;
};

off_exe_cntl_s off_exe_cntl;
// Guards the state against the command (MQTT thread), the tick and the reports.
std::mutex s_mu;
GW_THREAD_POOL_REQ_S s_req = {SL_EOC_POOL_NAME};

uint64_t now_ms()
{
    uint32_t sec = 0, ms = 0;
    uni_get_system_time(&sec, &ms);
    return (uint64_t)sec * 1000u + ms;
}

void assert_log(bool ok, const char *test)
{
    if (!ok)
        PR_ERR("\n\n assert fail: \n[ %s ] !!!\n\n", test);
}

int store_u32(const char *key, uint32_t v)
{
    char buf[16];
    int n = snprintf(buf, sizeof(buf), "%u", (unsigned)v);
    int op_ret = gw_cm_kv_s_write(key, (const uint8_t *)buf, (uint32_t)n + 1);
    if (op_ret != 0) {
        PR_ERR("rcd_entry_kv_write error %d", op_ret);
        PR_ERR("[%s] wrong, error !!!", "op_ret == OPRT_OK");
    }
    return op_ret;
}

// An unsigned decimal text of at most its length; anything else reads as absent.
int parse_u32(const uint8_t *data, uint32_t len, uint32_t *out)
{
    char buf[16];
    if (!data || len == 0 || len >= sizeof(buf))
        return -1;
    memcpy(buf, data, len);
    buf[len] = 0;
    if (buf[0] < '0' || buf[0] > '9')
        return -1;
    char *end = nullptr;
    unsigned long v = strtoul(buf, &end, 10);
    if (*end != 0 || v > 0xFFFFFFFFul)
        return -1;
    *out = (uint32_t)v;
    return 0;
}

void migrate_old_db(void)
{
    int exist = 0;
    if (rcd_db_is_exist(SL_EOC_OLD_DB, &exist) != 0 || !exist) {
        PR_DEBUG(" no old db");
        return;
    }
    if (rcd_db_create(SL_EOC_OLD_DB, SL_EOC_OLD_DB_LEN) != 0) {
        PR_ERR("open %s fail", SL_EOC_OLD_DB);
        return;
    }
    for (const eoc_item &it : s_items) {
        uint8_t *data = nullptr;
        uint32_t len = 0;
        if (rcd_entry_kv_read(SL_EOC_OLD_DB, it.old_key, &data, &len) != 0 || !data) {
            PR_NOTICE("%s not exist", it.old_key);
            continue;
        }
        gw_cm_kv_s_write(it.key, data, len);
        pal_free(data);
    }
    rcd_db_drop(SL_EOC_OLD_DB);
    PR_NOTICE("compatible old db success");
}

void load_items(void)
{
    for (const eoc_item &it : s_items) {
        uint8_t *data = nullptr;
        uint32_t len = 0;
        uint32_t v = 0;
        if (gw_cm_kv_s_read(it.key, &data, &len) == 0 && data) {
            // The stored texts end in their NUL.
            uint32_t n = len && data[len - 1] == 0 ? len - 1 : len;
            if (parse_u32(data, n, &v) != 0)
                v = 0;
            pal_free(data);
        } else {
            PR_NOTICE("%s not exist", it.old_key);
        }
        off_exe_cntl.param.*it.field = v;
    }
    // The flags are 1 only for a stored "1".
    off_exe_cntl.param.is_enable = off_exe_cntl.param.is_enable == 1;
    off_exe_cntl.param.is_stop = off_exe_cntl.param.is_stop == 1;
}

int stopped_locked(void)
{
    return off_exe_cntl.param.is_enable == 1 && off_exe_cntl.param.is_stop == 1;
}

void detect_stop_locked(void)
{
    if (!off_exe_cntl.tm)
        return;
    int ret = gw_thread_pool_stop_tm_msg(off_exe_cntl.thrd, off_exe_cntl.tm);
    assert_log(ret == 0, "ret == OPRT_OK");
    off_exe_cntl.armed = 0;
}

void detect_start_locked(void)
{
    scene_linkage_eoc_param &p = off_exe_cntl.param;
    if (p.is_enable != 1 || p.offline_dura == 0) {
        PR_NOTICE("disabled or offline_dura is 0, [is_enable: %d]", (int)p.is_enable);
        return;
    }
    if (p.is_stop == 1) {
        PR_NOTICE("Already Stoped , Don't Start");
        return;
    }
    assert_log(p.offline_dura >= p.cur_dura, "off_exe_cntl.param.offline_dura >= off_exe_cntl.param.cur_dura");
    // A counted time past the allowance (a tick stored before its stop was) leaves nothing:
    // the next tick comes at once and stops linkage.
    uint32_t r = p.cur_dura >= p.offline_dura ? 0 : p.offline_dura - p.cur_dura;
    if (r < 7200) {
        off_exe_cntl.det_period_s = r;
        off_exe_cntl.time_type = TIMER_ONCE;
    } else {
        off_exe_cntl.det_period_s = r < 86400 ? 3600 : r < 604800 ? 14400 : 21600;
        off_exe_cntl.time_type = TIMER_CYCLE;
    }
    PR_DEBUG("period: %lu, time_type:%d", (unsigned long)off_exe_cntl.det_period_s, (int)off_exe_cntl.time_type);
    assert_log(off_exe_cntl.det_period_s <= p.offline_dura,
               "off_exe_cntl.det_period_s > 0 && ((TIME_S)(off_exe_cntl.det_period_s) <= off_exe_cntl.param.offline_dura)");
    if (!off_exe_cntl.tm)
        return;
    off_exe_cntl.next_due_ms = now_ms() + (uint64_t)off_exe_cntl.det_period_s * 1000u;
    int ret = gw_thread_pool_start_tm_msg(off_exe_cntl.thrd, off_exe_cntl.tm, off_exe_cntl.det_period_s * 1000u,
                                          off_exe_cntl.time_type);
    assert_log(ret == 0, "ret == OPRT_OK");
    off_exe_cntl.armed = ret == 0;
}

void tick_cb(GW_TM_MSG_S *)
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        scene_linkage_eoc_param &p = off_exe_cntl.param;
        // A firing of a timer that was stopped or re-armed after it was queued.
        if (!off_exe_cntl.armed || now_ms() < off_exe_cntl.next_due_ms)
            return;
        if (off_exe_cntl.time_type == TIMER_ONCE)
            off_exe_cntl.armed = 0;
        else
            off_exe_cntl.next_due_ms += (uint64_t)off_exe_cntl.det_period_s * 1000u;
        if (p.is_enable != 1 || p.offline_dura == 0) {
            PR_NOTICE("disabled or offline_dura is 0, [is_enable: %d]", (int)p.is_enable);
            return;
        }
        if (p.is_stop == 1) {
            PR_NOTICE("Already Stoped , Don't Process");
            return;
        }
        p.cur_dura += off_exe_cntl.det_period_s;
        store_u32(SL_EOC_KEY_CUR_DURA, p.cur_dura);
        if (p.cur_dura >= p.offline_dura) {
            PR_NOTICE("Reach Given Time , Stop Linkage");
            p.is_stop = 1;
            store_u32(SL_EOC_KEY_IS_STOP, 1);
        } else if (uni_time_get_posix() >= p.deadline_s) {
            PR_NOTICE("Reach Deadline Time , Stop Linkage");
            p.is_stop = 1;
            store_u32(SL_EOC_KEY_IS_STOP, 1);
        }
        if (p.is_stop == 1)
            detect_stop_locked();
    }
    scene_linkage_offline_exe_cntl_status_report();
}

int cmd_handle(cJSON *data)
{
    cJSON *json = cJSON_GetObjectItem(data, "isEnable");
    if (!cJSON_IsBool(json)) {
        PR_ERR("[%s] wrong, error !!!", "TRUE == qx_cJSON_IsBool(json)");
        return -8;
    }
    int op_ret;
    if (cJSON_IsTrue(json)) {
        json = cJSON_GetObjectItem(data, "secFromNow");
        // The allowance is a count of seconds: a negative or oversized number is refused.
        if (json == nullptr || !cJSON_IsNumber(json) || json->valuedouble < 0 || json->valuedouble > 4294967295.0) {
            PR_ERR("[%s] wrong, error !!!", "json != NULL && json->type == qx_cJSON_Number");
            return -8;
        }
        op_ret = scene_linkage_offline_exe_cntl_enable_with_tm((uint32_t)json->valuedouble);
    } else {
        op_ret = scene_linkage_offline_exe_cntl_disable();
    }
    // The items are on the disk before the echo tells the cloud the command was taken.
    if (op_ret == 0)
        op_ret = gw_kv_db_sync(GW_CM_KV_S);
    if (op_ret != 0) {
        PR_ERR("Set Param Error");
        return op_ret;
    }
    char *echo = cJSON_PrintUnformatted(data);
    if (echo) {
        int ret = mqc_app_ext_proto_data_rept(echo, 1);
        if (ret != 0)
            PR_ERR("mqc app ext proto pub failed,  %d", ret);
        cJSON_free(echo);
    }
    scene_linkage_offline_exe_cntl_status_report();
    return 0;
}

int mq_online_cb(void *)
{
    PR_DEBUG("scene_linkage_offline_exe_cntl_mq_online_handle");
    scene_linkage_offline_exe_cntl_status_report();
    return 0;
}

int dev_reset_cb(void *data)
{
    // Factory resets and unactivations; a local unactivation (2) keeps the allowance.
    int type = (int)(intptr_t)data;
    if (type != 0 && type != 1 && type != 3 && type != 4)
        return 0;
    PR_NOTICE("remove offline execntl param");
    for (const eoc_item &it : s_items)
        gw_cm_kv_s_delete(it.key);
    return 0;
}

} // namespace

int scene_linkage_offline_exe_cntl_init(void)
{
    PR_DEBUG("scene_linkage_offline_exe_cntl_init");
    std::lock_guard<std::mutex> g(s_mu);
    if (off_exe_cntl.inited)
        return 0;
    memset(&off_exe_cntl, 0, sizeof(off_exe_cntl));
    migrate_old_db();
    load_items();
    scene_linkage_eoc_param &p = off_exe_cntl.param;
    PR_DEBUG("is_enable: %d,  is_stop: %d,  cur_dura: %lu, off_dura: %lu, dl_s: %lu", (int)p.is_enable,
             (int)p.is_stop, (unsigned long)p.cur_dura, (unsigned long)p.offline_dura, (unsigned long)p.deadline_s);
    mqc_app_reg_ext_proto(SL_EOC_REQ_TYPE, cmd_handle);
    qx_subscribe_event(SL_EOC_EVT_MQTT_CON, "lkg_cntl", mq_online_cb, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event(SL_EOC_EVT_DEV_RESET, "ofle_rst", dev_reset_cb, SUBSCRIBE_TYPE_NORMAL);
    int op_ret = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &s_req, &off_exe_cntl.thrd);
    if (op_ret == 0)
        op_ret = gw_thread_pool_cr_tm_msg_hand(off_exe_cntl.thrd, tick_cb, nullptr, &off_exe_cntl.tm);
    if (op_ret != 0) {
        PR_ERR("[%s] wrong, error !!!", "op_ret == OPRT_OK");
        mqc_app_unreg_ext_proto(SL_EOC_REQ_TYPE);
        qx_unsubscribe_event(SL_EOC_EVT_MQTT_CON, "lkg_cntl", mq_online_cb);
        qx_unsubscribe_event(SL_EOC_EVT_DEV_RESET, "ofle_rst", dev_reset_cb);
        off_exe_cntl.tm = nullptr;
        return -1;
    }
    off_exe_cntl.inited = 1;
    if (p.is_enable == 1)
        detect_start_locked();
    PR_DEBUG("scene_linkage_offline_exe_cntl_init success");
    return 0;
}

int scene_linkage_offline_exe_cntl_is_stopped(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return stopped_locked();
}

int scene_linkage_offline_exe_cntl_enable_with_tm(uint32_t sec)
{
    PR_DEBUG("scene_linkage_offline_exe_cntl_enable_with_tm");
    std::lock_guard<std::mutex> g(s_mu);
    scene_linkage_eoc_param &p = off_exe_cntl.param;
    detect_stop_locked();
    int op_ret;
    if ((op_ret = store_u32(SL_EOC_KEY_IS_STOP, 0)) != 0)
        return op_ret;
    p.is_stop = 0;
    if ((op_ret = store_u32(SL_EOC_KEY_OFF_DURA, sec)) != 0)
        return op_ret;
    p.offline_dura = sec;
    uint64_t deadline = (uint64_t)uni_time_get_posix() + sec;
    uint32_t dl = deadline > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)deadline;
    if ((op_ret = store_u32(SL_EOC_KEY_DEADLINE, dl)) != 0)
        return op_ret;
    p.deadline_s = dl;
    if ((op_ret = store_u32(SL_EOC_KEY_CUR_DURA, 0)) != 0)
        return op_ret;
    p.cur_dura = 0;
    if ((op_ret = store_u32(SL_EOC_KEY_IS_ENABLE, 1)) != 0)
        return op_ret;
    p.is_enable = 1;
    detect_start_locked();
    return 0;
}

int scene_linkage_offline_exe_cntl_disable(void)
{
    PR_DEBUG("scene_linkage_offline_exe_cntl_disable");
    std::lock_guard<std::mutex> g(s_mu);
    detect_stop_locked();
    int op_ret = store_u32(SL_EOC_KEY_IS_ENABLE, 0);
    if (op_ret != 0)
        return op_ret;
    off_exe_cntl.param.is_enable = 0;
    return 0;
}

void scene_linkage_offline_exe_cntl_detect_start(void)
{
    PR_DEBUG("scene_linkage_offline_exe_cntl_detect_start");
    std::lock_guard<std::mutex> g(s_mu);
    detect_start_locked();
}

void scene_linkage_offline_exe_cntl_detect_stop(void)
{
    PR_DEBUG("scene_linkage_offline_exe_cntl_detect_stop");
    std::lock_guard<std::mutex> g(s_mu);
    detect_stop_locked();
}

void scene_linkage_offline_exe_cntl_status_report(void)
{
    int stop;
    {
        std::lock_guard<std::mutex> g(s_mu);
        stop = stopped_locked();
        if (off_exe_cntl.reported && off_exe_cntl.last_reported == stop) {
            PR_DEBUG("offline status is reported:%d.", stop);
            return;
        }
    }
    char buf[96];
    snprintf(buf, sizeof(buf), "{\"reqType\": \"%s\",\"isStop\": %s}", SL_EOC_REP_TYPE, stop ? "true" : "false");
    int ret = mqc_app_ext_proto_data_rept(buf, 1);
    if (ret != 0) {
        // Not remembered: the next command, tick or reconnect sends it again.
        PR_ERR("mqc app ext proto pub failed,  %d", ret);
        return;
    }
    std::lock_guard<std::mutex> g(s_mu);
    off_exe_cntl.reported = 1;
    off_exe_cntl.last_reported = stop;
}

void scene_linkage_offline_exe_cntl_param_get(scene_linkage_eoc_param *param, uint32_t *det_period_s)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (param)
        *param = off_exe_cntl.param;
    if (det_period_s)
        *det_period_s = off_exe_cntl.armed ? off_exe_cntl.det_period_s : 0;
}

void scene_linkage_offline_exe_cntl_deinit(void)
{
    GW_TM_MSG_S *tm;
    GW_THREAD_POOL_HDL_S *thrd;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (!off_exe_cntl.inited)
            return;
        detect_stop_locked();
        tm = off_exe_cntl.tm;
        thrd = off_exe_cntl.thrd;
        off_exe_cntl.tm = nullptr;
        off_exe_cntl.inited = 0;
    }
    // Outside the lock: the release waits for a tick in flight, which takes it.
    if (tm)
        gw_thread_pool_release_tm_msg(thrd, tm);
    mqc_app_unreg_ext_proto(SL_EOC_REQ_TYPE);
    qx_unsubscribe_event(SL_EOC_EVT_MQTT_CON, "lkg_cntl", mq_online_cb);
    qx_unsubscribe_event(SL_EOC_EVT_DEV_RESET, "ofle_rst", dev_reset_cb);
    std::lock_guard<std::mutex> g(s_mu);
    memset(&off_exe_cntl, 0, sizeof(off_exe_cntl));
}
