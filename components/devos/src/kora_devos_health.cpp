// Health monitor.
//
// The thread's passes are 5 s apart on the gateway layer's monotonic clock (a test that drives that
// clock drives the passes): each waits for the next due time of a fixed 5 s grid, so a late pass
// does not shift the ones after it.
#include "kora_devos_health.h"

#include "kora_svc_online_log.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "kora_devos_reset.h"
#include "kora_iot_base_api.h"
#include "kora_svc_online_log.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "pal_wake.h"
#include "pal_workq_service.h"
#include "qx_list.h"
#include "uni_time.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

namespace {

#define HEALTH_SUB "health_monitor"
#define HEAP_LOW_BYTES 8192
#define WORKQ_BACKLOG_MAX 50
#define TIMERS_MAX 100
#define RUNTIME_PERIOD_S 3600

struct HEALTH_ITEM_S {
    QX_LIST_HEAD link;
    uint32_t type;
    uint32_t threshold;
    uint32_t detect_period;
    HEALTH_QUERY_CB query_cb;
    HEALTH_NOTIFY_CB notify_cb;
    uint32_t ts;
    uint32_t cnt;
    int32_t detect_time_left;
};

struct HEALTH_MONITOR_S {
    THREAD_HANDLE thread;
    MUTEX_HANDLE mutex;
    PAL_WAKE_S *wake; // nothing signals it: the thread's waits end at their due time
    uint64_t first_due; // the first pass, 5 s after the start (taken before the thread runs)
    uint32_t watch_dog_interval;
    uint32_t monitor_detect_interval;
    int32_t global_type;
    QX_LIST_HEAD items;
};

HEALTH_MONITOR_S *p_health_monitor = nullptr;
HEALTH_EXT_CB s_ext_cb = nullptr;

void dump_stack_work(void *)
{
    pal_thread_dump_stack();
}

int free_heap_query(void)
{
    pal_workq_schedule(WORKQ_SYSTEM, dump_stack_work, nullptr);
    int heap = pal_system_get_free_heap();
    PR_NOTICE("cur free heap: %d", heap);
    PR_NOTICE("cur runtime: %d", (int)pal_system_get_millisecond());
    return kora_devos_health_heap_low(heap);
}

int free_heap_notify(void *)
{
    PR_ERR("health check found reset req!");
    qx_publish_event(EVENT_DEV_REBOOT_REQ, nullptr);
    return 0;
}

int workq_sys_query(void)
{
    int n = pal_workq_get_num(WORKQ_SYSTEM);
    PR_DEBUG("cur workq system num: %d", n);
    return n > WORKQ_BACKLOG_MAX;
}

int workq_high_query(void)
{
    int n = pal_workq_get_num(WORKQ_HIGHTPRI);
    PR_DEBUG("cur workq highpri num: %d", n);
    return n > WORKQ_BACKLOG_MAX;
}

int workq_notify(int id, const char *blocked_log, const char *what)
{
    pal_workq_dump(id);
    if (pal_workqueue_check_blocked(pal_workq_get_handle(id)) == 1) {
        PR_ERR("%s", blocked_log);
        qx_publish_event(EVENT_HEALTH_NOTIFY, (void *)what);
    }
    return 0;
}

int workq_sys_notify(void *)
{
    return workq_notify(WORKQ_SYSTEM, "notify: workq is blocked", "workq");
}

int workq_high_notify(void *)
{
    return workq_notify(WORKQ_HIGHTPRI, "notify: msgq is blocked", "msgq");
}

int timers_query(void)
{
    int n = pal_sw_timer_get_num();
    PR_DEBUG("cur timeq num: %d", n);
    return n > TIMERS_MAX;
}

// The board has no hardware watchdog to feed.
int watchdog_query(void)
{
    return 0;
}

int runtime_notify(void *)
{
    char *text = kora_devos_health_runtime_text();
    if (!text)
        return -3;
    kora_svc_online_log_runstat_report(text); // a publish error is logged there
    PR_NOTICE("health runtime report:%s", text);
    pal_free(text);
    return 0;
}

int event_dump_notify(void *)
{
    PR_NOTICE("cur event publish");
    return qx_event_dump();
}

struct BUILTIN {
    uint32_t threshold;
    int period_kind; // 0 detect interval, 1 watchdog / 3, 2 runtime period
    HEALTH_QUERY_CB query;
    HEALTH_NOTIFY_CB notify;
};

const BUILTIN k_builtin[] = {
    {1, 0, free_heap_query, free_heap_notify},
    {1, 0, nullptr, nullptr},
    {5, 0, nullptr, nullptr},
    {5, 0, nullptr, nullptr},
    {1, 0, workq_sys_query, workq_sys_notify},
    {1, 0, workq_high_query, workq_high_notify},
    {1, 0, timers_query, nullptr},
    {0, 1, watchdog_query, nullptr},
    {0, 2, nullptr, runtime_notify},
    {0, 0, nullptr, event_dump_notify},
};

int alert_cb(void *data)
{
    if (!data) {
        PR_ERR("data was null");
        return -2;
    }
    uint32_t type = *(uint32_t *)data;
    pal_free(data);
    HEALTH_MONITOR_S *m = p_health_monitor;
    if (!m)
        return 0;
    PR_DEBUG("recv evt updata,type:%d", (int)type);
    pal_mutex_lock(m->mutex);
    QX_LIST_HEAD *pos;
    qx_list_for_each(pos, &m->items)
    {
        HEALTH_ITEM_S *it = qx_list_entry(pos, HEALTH_ITEM_S, link);
        if (it->type == type)
            it->cnt++;
    }
    pal_mutex_unlock(m->mutex);
    return 0;
}

int reboot_ack_cb(void *)
{
    PR_NOTICE("recive reboot req ack! device will reboot!");
    pal_system_reset();
    return 0;
}

void notify_work(void *data)
{
    HEALTH_NOTIFY_CB cb = (HEALTH_NOTIFY_CB)data;
    cb(nullptr);
}

void detect_pass(HEALTH_MONITOR_S *m)
{
    QX_LIST_HEAD *pos;
    qx_list_for_each(pos, &m->items)
    {
        HEALTH_ITEM_S *it = qx_list_entry(pos, HEALTH_ITEM_S, link);
        PR_TRACE("detect_time_left:%d,type:%d", it->detect_time_left, (int)it->type);
        it->detect_time_left -= HEALTH_PASS_MS / 1000;
        if (it->detect_time_left > 0)
            continue;
        it->detect_time_left = (int32_t)it->detect_period;
        if (it->query_cb) {
            PR_DEBUG("do query");
            if (it->query_cb()) {
                it->cnt++;
                it->ts = uni_time_get_posix();
            } else {
                it->cnt = 0;
                it->ts = 0;
            }
        }
        if (it->cnt >= it->threshold && it->notify_cb) {
            PR_DEBUG("do notify");
            if (it->type == HEALTH_TYPE_WORKQ_SYSTEM || it->type == HEALTH_TYPE_WORKQ_HIGHPRI ||
                it->type == HEALTH_TYPE_TIMERS)
                it->notify_cb(nullptr);
            else
                pal_workq_schedule(WORKQ_SYSTEM, notify_work, (void *)it->notify_cb);
            it->cnt = 0;
            it->ts = 0;
        }
        if (!it->query_cb) {
            it->cnt = 0;
            it->ts = 0;
        }
    }
}

void monitor_loop(void *)
{
    HEALTH_MONITOR_S *m = p_health_monitor;
    for (uint64_t due = m->first_due;; due += HEALTH_PASS_MS) {
        pal_wake_wait_paced(m->wake, due, 0, nullptr);
        uint64_t now = uni_time_get_uptime_ms();
        if (now >= due + HEALTH_PASS_MS)
            due = now; // passes missed over a jump of the clock are not made up
        pal_mutex_lock(m->mutex);
        detect_pass(m);
        pal_mutex_unlock(m->mutex);
    }
}

uint32_t builtin_period(const HEALTH_MONITOR_S *m, int kind)
{
    if (kind == 1)
        return m->watch_dog_interval / 3;
    if (kind == 2)
        return RUNTIME_PERIOD_S;
    return m->monitor_detect_interval;
}

void teardown(HEALTH_MONITOR_S *m)
{
    while (!qx_list_empty(&m->items)) {
        HEALTH_ITEM_S *it = qx_list_entry(m->items.next, HEALTH_ITEM_S, link);
        qx_list_del(&it->link);
        pal_free(it);
    }
    if (m->mutex)
        pal_mutex_release(m->mutex);
    pal_wake_release(m->wake);
    if (m->thread)
        pal_thread_delete(m->thread);
    qx_unsubscribe_event(EVENT_DEV_REBOOT_ACK, HEALTH_SUB, reboot_ack_cb);
    qx_unsubscribe_event(EVENT_HEALTH_ALERT, HEALTH_SUB, alert_cb);
    pal_free(m);
    p_health_monitor = nullptr;
}

} // namespace

int kora_devos_health_heap_low(int free_heap)
{
    return free_heap > 0 && free_heap < HEAP_LOW_BYTES;
}

int kora_devos_health_init(uint32_t watch_dog_interval, uint32_t monitor_detect_interval)
{
    if (p_health_monitor)
        return 0;
    HEALTH_MONITOR_S *m = (HEALTH_MONITOR_S *)pal_calloc(1, sizeof *m);
    if (!m) {
        PR_ERR("%s null", "p_health_monitor");
        PR_ERR("watch_dog_interval:%d, monitor_detect_interval:%d, ret:%d", (int)watch_dog_interval,
               (int)monitor_detect_interval, -3);
        return -3;
    }
    qx_list_init(&m->items);
    p_health_monitor = m;
    int ret = pal_mutex_create_init(&m->mutex);
    if (ret == 0)
        m->wake = pal_wake_make();
    if (ret == 0) {
        m->watch_dog_interval = watch_dog_interval;
        m->monitor_detect_interval = monitor_detect_interval;
        ret = qx_subscribe_event(EVENT_HEALTH_ALERT, HEALTH_SUB, alert_cb, SUBSCRIBE_TYPE_NORMAL);
    }
    if (ret == 0)
        ret = qx_subscribe_event(EVENT_DEV_REBOOT_ACK, HEALTH_SUB, reboot_ack_cb, SUBSCRIBE_TYPE_NORMAL);
    for (size_t i = 0; ret == 0 && i < sizeof k_builtin / sizeof k_builtin[0]; i++) {
        const BUILTIN &b = k_builtin[i];
        int t = kora_devos_health_item_add(b.threshold, builtin_period(m, b.period_kind), b.query, b.notify);
        ret = t < 0 ? t : 0;
    }
    if (ret == 0) {
        PR_NOTICE("watch_dog_interval:%d, monitor_detect_interval:%d", (int)watch_dog_interval,
                  (int)monitor_detect_interval);
        THREAD_CFG_T cfg = {1536, 5, "health_monitor"};
        m->first_due = uni_time_get_uptime_ms() + HEALTH_PASS_MS;
        ret = pal_thread_create_and_start(&m->thread, nullptr, nullptr, monitor_loop, nullptr, &cfg);
    }
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        PR_ERR("watch_dog_interval:%d, monitor_detect_interval:%d, ret:%d", (int)watch_dog_interval,
               (int)monitor_detect_interval, ret);
        // A thread that did start is never left running on a freed monitor.
        if (m->thread) {
            p_health_monitor = nullptr;
            return ret;
        }
        teardown(m);
    }
    return ret;
}

int kora_devos_health_item_add(uint32_t threshold, uint32_t detect_period, HEALTH_QUERY_CB query_cb,
                               HEALTH_NOTIFY_CB notify_cb)
{
    HEALTH_MONITOR_S *m = p_health_monitor;
    if (!m) {
        PR_ERR("p_health_monitor null");
        return -2;
    }
    if (m->global_type > HEALTH_TYPE_MAX) {
        PR_ERR("global_type:%d too large", m->global_type);
        return -2;
    }
    HEALTH_ITEM_S *it = (HEALTH_ITEM_S *)pal_calloc(1, sizeof *it);
    if (!it) {
        PR_ERR("new list node error");
        return -3;
    }
    it->type = (uint32_t)m->global_type++;
    it->threshold = threshold;
    it->detect_period = detect_period;
    it->detect_time_left = (int32_t)detect_period;
    it->query_cb = query_cb;
    it->notify_cb = notify_cb;
    pal_mutex_lock(m->mutex);
    qx_list_add(&it->link, &m->items);
    pal_mutex_unlock(m->mutex);
    PR_DEBUG("add new node,type:%d", (int)it->type);
    return (int)it->type;
}

void kora_devos_health_item_delete(uint32_t type)
{
    HEALTH_MONITOR_S *m = p_health_monitor;
    if (!m)
        return;
    pal_mutex_lock(m->mutex);
    QX_LIST_HEAD *pos, *n;
    qx_list_for_each_safe(pos, n, &m->items)
    {
        HEALTH_ITEM_S *it = qx_list_entry(pos, HEALTH_ITEM_S, link);
        if (it->type == type) {
            qx_list_del(&it->link);
            pal_free(it);
            PR_DEBUG("delete old node,type:%d", (int)type);
        }
    }
    pal_mutex_unlock(m->mutex);
}

namespace {

template <typename F> void for_type(uint32_t type, F f)
{
    HEALTH_MONITOR_S *m = p_health_monitor;
    if (!m)
        return;
    pal_mutex_lock(m->mutex);
    QX_LIST_HEAD *pos;
    qx_list_for_each(pos, &m->items)
    {
        HEALTH_ITEM_S *it = qx_list_entry(pos, HEALTH_ITEM_S, link);
        if (it->type == type)
            f(it);
    }
    pal_mutex_unlock(m->mutex);
}

} // namespace

void kora_devos_health_item_set_period(uint32_t type, uint32_t period)
{
    for_type(type, [period](HEALTH_ITEM_S *it) {
        it->detect_period = period;
        it->detect_time_left = (int32_t)period;
    });
    PR_DEBUG("update type:%d,period:%d", (int)type, (int)period);
}

void kora_devos_health_item_set_threshold(uint32_t type, uint32_t threshold)
{
    for_type(type, [threshold](HEALTH_ITEM_S *it) { it->threshold = threshold; });
    PR_DEBUG("update type:%d,threshold:%d", (int)type, (int)threshold);
}

int kora_devos_health_item_get(uint32_t type, HEALTH_ITEM_INFO_S *info)
{
    int found = -6;
    for_type(type, [&](HEALTH_ITEM_S *it) {
        if (info) {
            info->threshold = it->threshold;
            info->detect_period = it->detect_period;
            info->cnt = it->cnt;
            info->ts = it->ts;
            info->detect_time_left = it->detect_time_left;
        }
        found = 0;
    });
    return found;
}

void kora_devos_health_dump(void)
{
    HEALTH_MONITOR_S *m = p_health_monitor;
    if (!m)
        return;
    pal_mutex_lock(m->mutex);
    PR_NOTICE("global_type:%d", m->global_type);
    PR_NOTICE("watch_dog_interval:%d", (int)m->watch_dog_interval);
    PR_NOTICE("monitor_detect_interval:%d", (int)m->monitor_detect_interval);
    int idx = 0;
    QX_LIST_HEAD *pos;
    qx_list_for_each(pos, &m->items)
    {
        HEALTH_ITEM_S *it = qx_list_entry(pos, HEALTH_ITEM_S, link);
        PR_NOTICE("node id:%d", idx++);
        PR_NOTICE("detect_time_left:%d", it->detect_time_left);
        PR_NOTICE("cnt:%d", (int)it->cnt);
        PR_NOTICE("ts:%d", (int)it->ts);
        PR_NOTICE("type:%d", (int)it->type);
        if (it->query_cb)
            PR_NOTICE("query_cb:0x%p", (void *)it->query_cb);
        if (it->notify_cb)
            PR_NOTICE("notify_cb:0x%p", (void *)it->notify_cb);
        PR_NOTICE("threshold:%d", (int)it->threshold);
        PR_NOTICE("detect_period:%d", (int)it->detect_period);
    }
    pal_mutex_unlock(m->mutex);
}

void kora_devos_health_watchdog_stop_feed(void)
{
    HEALTH_MONITOR_S *m = p_health_monitor;
    if (!m) {
        PR_NOTICE("watchdog is not enabled");
        return;
    }
    m->watch_dog_interval = HEALTH_WATCHDOG_OFF;
    kora_devos_health_item_set_period(HEALTH_TYPE_WATCHDOG, HEALTH_WATCHDOG_OFF / 3);
    PR_NOTICE("watchdog stop feed %d", HEALTH_WATCHDOG_OFF);
}

void kora_devos_health_set_interval(uint32_t seconds)
{
    HEALTH_MONITOR_S *m = p_health_monitor;
    if (!m) {
        PR_NOTICE("health monitor is not enabled");
        return;
    }
    if (seconds < 60)
        seconds = 60;
    m->monitor_detect_interval = seconds;
    PR_NOTICE("health monitor interval %ds", (int)seconds);
    for (uint32_t t = 0; t <= HEALTH_TYPE_EVENT_DUMP; t++) {
        if (t != HEALTH_TYPE_WATCHDOG && t != HEALTH_TYPE_RUNTIME)
            kora_devos_health_item_set_period(t, seconds);
    }
}



int kora_devos_health_unactive_notify(void *)
{
    PR_NOTICE("health check found unactive action!");
    return kora_iot_base_gw_unactive();
}

void kora_devos_health_set_ext_cb(HEALTH_EXT_CB cb)
{
    s_ext_cb = cb;
}

int kora_devos_health_run_ext_cb(void *data, int a, int b)
{
    return s_ext_cb ? s_ext_cb(data, a, b) : 0;
}

char *kora_devos_health_runtime_text(void)
{
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return nullptr;
    uint32_t now = uni_time_get_posix();
    uint32_t sum = now + (uni_time_in_sum_zone(now) ? 3600 : 0);
    cJSON_AddNumberToObject(o, "time", now);
    cJSON_AddNumberToObject(o, "sum-t", sum);
    cJSON_AddNumberToObject(o, "mem", pal_system_get_free_heap());
    cJSON_AddStringToObject(o, "tz", kora_iot_get_gw_actv()->time_z);
    int *usage = nullptr;
    int cores = 0;
    if (pal_system_get_cpu_info(&usage, &cores) == 0 && usage && cores > 0) {
        size_t cap = (size_t)cores * 16 + 1;
        char *buf = (char *)pal_calloc(1, cap);
        if (buf) {
            size_t off = 0;
            for (int i = 0; i < cores && off < cap; i++)
                off += (size_t)snprintf(buf + off, cap - off, "%d:%d%%;", i, usage[i]);
            size_t len = strlen(buf);
            if (len > 0)
                buf[len - 1] = 0;
            cJSON_AddStringToObject(o, "cpu", buf);
            pal_free(buf);
        }
    }
    pal_free(usage);
    int8_t rssi = 0;
    get_gw_rssi(&rssi);
    cJSON_AddNumberToObject(o, "rssi", rssi);
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!text)
        return nullptr;
    // Hand over as a pal_ text.
    size_t n = strlen(text) + 1;
    char *out = (char *)pal_malloc(n);
    if (out)
        memcpy(out, text, n);
    cJSON_free(text);
    return out;
}
