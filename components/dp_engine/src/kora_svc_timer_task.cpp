// Cloud timers: fetch, store, 15-second check and execution.
#include "kora_svc_timer_task.h"

#include "smart_frame.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "kora_ws_db_kv.h"
#include "log_seq.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "uni_time.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Keeps a list of cloud timers in memory, mirrors it to key-value storage and runs the ones that
// are due. Init loads the stored list and starts a periodic work item whose tick queues the check.
// The check counts ticks, fetches from the cloud when the counter or a pending request calls for
// it, and then compares the records with the clock; due timers go out as commands and their run
// times are saved. A cloud message only moves the counter forward and leaves the fetch to a later
// check. These paths share s_tm, which init must set up first.
#define TIMER_KV "timer_arr"
#define TIMER_LOG "svc_timer_task"

namespace {

struct {
    int inited;
    svc_timer_record *arr;
    uint32_t cap;
    // Number of slots added when the list is full; init sets it to the starting capacity.
    uint32_t step;
    uint32_t cnt;
    // Loop timers plus single timers that have not passed yet, as of the last check that had a
    // usable clock; 0 once the list is empty.
    uint32_t pending;
    // Requests a fetch at the next check with a cloud connection, whatever query_cnt says.
    int update_req;
    DELAYED_WORK_HANDLE work;
    // The cloud's change stamp for the list held here, not the local time of the fetch.
    uint32_t last_fetch;
    // Cleared when a fetch begins and set by the message handler, so a fetch can tell that a
    // message came in meanwhile.
    int mqtt_trigger;
    // Checks counted towards the next fetch, which is due above 99. Setting it to a higher start
    // shortens the wait: from 0 it takes 100 checks, or 25 minutes at 15 seconds each.
    uint32_t query_cnt;
    int summer;
} s_tm;

void rec_log(uint8_t id, int32_t v)
{
    log_seq_record_report(TIMER_LOG, id, 1, v);
}

char *dup_text(const char *s)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s);
    char *p = (char *)pal_malloc(n + 1);
    if (p)
        memcpy(p, s, n + 1);
    return p;
}

// A loop timer has no date, so its weekday mask is kept in the three date fields: y holds the low
// 16 bits, m the next 8 and d the top 8. set_mask must split it the same way.
uint32_t mask_of(const svc_timer_record *r)
{
    return (uint32_t)r->y | (uint32_t)r->m << 16 | (uint32_t)r->d << 24;
}

void set_mask(svc_timer_record *r, uint32_t mask)
{
    r->y = (uint16_t)mask;
    r->m = (uint8_t)(mask >> 16);
    r->d = (uint8_t)(mask >> 24);
}

// Walks the capacity and not the count, freeing texts only in slots marked valid; a null list is
// accepted.
void free_list(svc_timer_record *arr, uint32_t cap)
{
    for (uint32_t i = 0; arr && i < cap; i++) {
        if (arr[i].valid) {
            pal_free(arr[i].id);
            pal_free(arr[i].dps);
        }
    }
    pal_free(arr);
}

// Adds a record to a list (growing it); the list takes over the record's texts.
int list_add(svc_timer_record **arr, uint32_t *cap, uint32_t *cnt, uint32_t step, const svc_timer_record *r)
{
    if (*cnt == *cap) {
        uint32_t ncap = *cap + step;
        svc_timer_record *n = (svc_timer_record *)pal_calloc(ncap, sizeof *n);
        if (!n) {
            rec_log(33, (int32_t)ncap);
            PR_ERR("malloc fail %d %d", ncap, *cap);
            return -3;
        }
        PR_DEBUG("Inc Timer Arr %d %d", step, *cap);
        if (*arr)
            memcpy(n, *arr, *cap * sizeof *n);
        // The texts moved along with the copied records, so only the old array block is freed
        // here.
        pal_free(*arr);
        *arr = n;
        *cap = ncap;
    }
    for (uint32_t i = 0; i < *cap; i++) {
        if (!(*arr)[i].valid) {
            (*arr)[i] = *r;
            (*arr)[i].valid = 1;
            (*cnt)++;
            return 0;
        }
    }
    rec_log(34, (int32_t)*cap);
    PR_ERR("err add %d %d ", *cap, *cnt);
    return -1;
}

void log_timer(int i, const svc_timer_record *r, const char *what)
{
    if (r->loop)
        PR_NOTICE("[%d]loop timer %s |weekday 0x%x| %d:%d| %s | last_time:%d", i, what, mask_of(r), r->hour, r->min,
                  r->dps ? r->dps : "", r->last_time);
    else
        PR_NOTICE("[%d]single timer %s |%d-%d-%d %d:%d| %s | last_time:%d", i, what, r->y, r->m, r->d, r->hour, r->min,
                  r->dps ? r->dps : "", r->last_time);
}

// The caller frees the text with cJSON_free. Null means that memory ran out.
char *to_json()
{
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return nullptr;
    cJSON_AddNumberToObject(o, "lastFetchTime", s_tm.last_fetch);
    cJSON_AddNumberToObject(o, "cnt", s_tm.cnt);
    // An empty list is written with cnt 0 and no "arr" key; load then finds nothing to add.
    if (s_tm.cnt > 0) {
        cJSON *arr = cJSON_AddArrayToObject(o, "arr");
        for (uint32_t i = 0; arr && i < s_tm.cap; i++) {
            const svc_timer_record *r = &s_tm.arr[i];
            if (!r->valid)
                continue;
            log_timer((int)i, r, "save");
            cJSON *t = cJSON_CreateObject();
            if (!t) {
                PR_ERR("Malloc Fail");
                cJSON_Delete(o);
                return nullptr;
            }
            cJSON_AddNumberToObject(t, "last_time", r->last_time);
            cJSON_AddNumberToObject(t, "hour", r->hour);
            cJSON_AddNumberToObject(t, "min", r->min);
            cJSON_AddNumberToObject(t, "loop", r->loop);
            cJSON_AddNumberToObject(t, "y", r->y);
            cJSON_AddNumberToObject(t, "m", r->m);
            cJSON_AddNumberToObject(t, "d", r->d);
            cJSON_AddStringToObject(t, "dps", r->dps ? r->dps : "");
            if (r->id)
                cJSON_AddStringToObject(t, "id", r->id);
            cJSON_AddItemToArray(arr, t);
        }
    }
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    return text;
}

void save()
{
    char *text = to_json();
    if (!text) {
        rec_log(20, -3);
        PR_ERR("save Err");
        return;
    }
    PR_DEBUG("save TIMER:%s", text);
    // The terminating zero is stored as well, hence the + 1.
    int rt = wd_common_write(TIMER_KV, (const uint8_t *)text, (uint32_t)strlen(text) + 1);
    if (rt != 0) {
        rec_log(20, rt);
        PR_ERR("write err:%d", rt);
    }
    cJSON_free(text);
}

// Setting last_fetch to 0 makes the next answer with a nonzero stamp count as a change, so the
// list is fetched afresh. step is kept, so list_add can grow the list again from nothing.
void reset(int write_disk)
{
    PR_DEBUG("reset. write_disk:%d", write_disk);
    free_list(s_tm.arr, s_tm.cap);
    s_tm.arr = nullptr;
    s_tm.cap = 0;
    s_tm.cnt = 0;
    s_tm.last_fetch = 0;
    if (write_disk)
        save();
}

int num(const cJSON *o, const char *k)
{
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(o, k);
    return cJSON_IsNumber(n) ? n->valueint : 0;
}

void load()
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    if (wd_common_read(TIMER_KV, &data, &len) != 0 || !data) {
        PR_DEBUG("no timer");
        return;
    }
    cJSON *root = cJSON_ParseWithLength((const char *)data, len);
    if (!root) {
        rec_log(10, -4096);
        PR_DEBUG("parse fail.%.*s", (int)len, (const char *)data);
        pal_free(data);
        return;
    }
    PR_DEBUG("timer:%.*s", (int)len, (const char *)data);
    pal_free(data);
    const cJSON *lf = cJSON_GetObjectItemCaseSensitive(root, "lastFetchTime");
    // Taken from valuedouble because cJSON caps valueint at INT_MAX, which would cut off stamps
    // above 2147483647.
    if (cJSON_IsNumber(lf))
        s_tm.last_fetch = (uint32_t)lf->valuedouble;
    const cJSON *cnt = cJSON_GetObjectItemCaseSensitive(root, "cnt");
    if (!cJSON_IsNumber(cnt)) {
        rec_log(10, -4097);
        PR_ERR("get cnt info error");
        cJSON_Delete(root);
        return;
    }
    const cJSON *arr = cJSON_GetObjectItemCaseSensitive(root, "arr");
    // Bounded by both the stored count and the real array size, so a count that is too large does
    // not read past the end.
    for (int i = 0; i < cnt->valueint && i < cJSON_GetArraySize(arr); i++) {
        const cJSON *t = cJSON_GetArrayItem(arr, i);
        svc_timer_record r = {};
        const cJSON *lt = cJSON_GetObjectItemCaseSensitive(t, "last_time");
        r.last_time = cJSON_IsNumber(lt) ? (uint32_t)lt->valuedouble : 0;
        r.hour = (uint8_t)num(t, "hour");
        r.min = (uint8_t)num(t, "min");
        r.loop = num(t, "loop") ? 1 : 0;
        r.y = (uint16_t)num(t, "y");
        r.m = (uint8_t)num(t, "m");
        r.d = (uint8_t)num(t, "d");
        const cJSON *dps = cJSON_GetObjectItemCaseSensitive(t, "dps");
        const cJSON *id = cJSON_GetObjectItemCaseSensitive(t, "id");
        // If the copy fails, the record is still added with null dps; exe later refuses to run
        // such a record.
        if (cJSON_IsString(dps) && !(r.dps = dup_text(dps->valuestring))) {
            rec_log(11, (int32_t)strlen(dps->valuestring) + 1);
            PR_ERR("Malloc Fail");
        }
        if (cJSON_IsString(id) && !(r.id = dup_text(id->valuestring))) {
            rec_log(12, (int32_t)strlen(id->valuestring) + 1);
            PR_ERR("Malloc Fail");
        }
        log_timer(i, &r, "load");
        if (list_add(&s_tm.arr, &s_tm.cap, &s_tm.cnt, s_tm.step, &r) != 0) {
            pal_free(r.dps);
            pal_free(r.id);
        }
    }
    cJSON_Delete(root);
}

void up_log(void *data)
{
    PR_DEBUG("up log:%s", (char *)data);
    pal_free(data);
}

// Turns the stored dps text into a command object with the id and the run time. It reports no
// result, so the caller records the run even when the command could not be built or sent.
void exe(const svc_timer_record *r, uint32_t now)
{
    if (!r->dps) {
        PR_ERR("dps_info NULL");
        return;
    }
    PR_DEBUG("exe timer: %s", r->dps);
    cJSON *cmd = cJSON_CreateObject();
    cJSON *dps = cJSON_Parse(r->dps);
    if (!cmd || !dps) {
        PR_ERR(!cmd ? "create fail" : "parse fail");
        cJSON_Delete(cmd);
        cJSON_Delete(dps);
        return;
    }
    // cmd owns dps from here on, so only cmd has to be deleted below.
    cJSON_AddItemToObject(cmd, "dps", dps);
    if (r->id)
        cJSON_AddStringToObject(cmd, "id", r->id);
    cJSON_AddNumberToObject(cmd, "time", now);
    char *text = cJSON_PrintUnformatted(cmd);
    // The log job runs later on the system queue and frees its text with pal_free, so it needs its
    // own copy in pal memory. The command is sent even if this copy fails.
    char *copy = dup_text(text);
    cJSON_free(text);
    if (copy) {
        int rt = pal_workq_schedule(WORKQ_SYSTEM, up_log, copy);
        if (rt != 0) {
            PR_ERR("up fail %d", rt);
            pal_free(copy);
        }
    }
    sf_dp_cmd_desc d = {DP_CMD_TIMER, cmd};
    int rt = sf_send_gw_dev_cmd(&d);
    if (rt != 0) {
        // cmd is deleted only when sending fails; after success it belongs to the receiver and
        // must not be touched here.
        cJSON_Delete(cmd);
        PR_ERR("exe fail %d", rt);
    }
}

void summer_check()
{
    int in = uni_time_in_sum_zone(uni_time_get_posix()) ? 1 : 0;
    // The event is published only on a change. The state starts at 0, so a start during summer
    // time publishes at the first check.
    if (in != s_tm.summer) {
        s_tm.summer = in;
        qx_publish_event("summer.tz", (void *)(intptr_t)in);
    }
}

// Drops the partial list and keeps the one in use. Counting on from 60 puts the next attempt 40
// checks away, which is 10 minutes at 15 seconds each, and clearing update_req prevents a retry at
// the very next check.
void update_failed(svc_timer_record *fresh, uint32_t fresh_cap)
{
    free_list(fresh, fresh_cap);
    s_tm.update_req = 0;
    s_tm.query_cnt = 60;
}

// Returns 0 only with a parsed answer in *out, which the caller must delete. No registered
// callback, an empty answer and invalid JSON all give -1.
int cloud_call(const char *api, const char *ver, const char *body, cJSON **out)
{
    SF_CLOUD_API_CB cb = sf_get_cloud_api();
    char *res = nullptr;
    int rt = cb ? cb(api, ver, body, &res) : -1;
    if (rt != 0) {
        pal_free(res);
        return rt;
    }
    *out = res ? cJSON_Parse(res) : nullptr;
    pal_free(res);
    return *out ? 0 : -1;
}

// Does no checking of its own: the characters must have passed digits first. "07" gives 7.
int two_digits(const char *s)
{
    return (s[0] - '0') * 10 + (s[1] - '0');
}

bool digits(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

} // namespace

// Calling it again after success changes nothing and returns 0. A cap of 0 means 10, which then
// also serves as the growth step.
int svc_timer_task_init(uint32_t cap)
{
    if (s_tm.inited)
        return 0;
    memset(&s_tm, 0, sizeof s_tm);
    if (cap == 0)
        cap = 10;
    s_tm.arr = (svc_timer_record *)pal_calloc(cap, sizeof(svc_timer_record));
    if (!s_tm.arr) {
        PR_ERR("malloc fail %d", cap);
        return -3;
    }
    // The delayed work runs on the high-priority queue and only passes the check on to the system
    // queue, where the cloud calls and storage writes then happen.
    int rt = pal_workq_init_delayed(WORKQ_HIGHTPRI,
                                    [](void *) { pal_workq_schedule(WORKQ_SYSTEM, svc_timer_task_check, nullptr); },
                                    nullptr, &s_tm.work);
    if (rt != 0) {
        PR_ERR("create fail %d", rt);
        pal_free(s_tm.arr);
        s_tm.arr = nullptr;
        return -1;
    }
    rt = pal_workq_start_delayed(s_tm.work, SVC_TIMER_CHECK_MS, TIMER_CYCLE);
    if (rt != 0) {
        PR_ERR("start TIMEID[%d] err %d", 0, rt);
        pal_workq_cancel_delayed(s_tm.work);
        pal_free(s_tm.arr);
        memset(&s_tm, 0, sizeof s_tm);
        return -1;
    }
    s_tm.cap = s_tm.step = cap;
    // Makes the first check with a cloud connection fetch at once rather than after 100 checks.
    s_tm.update_req = 1;
    // Checks return early until this is set, so a tick arriving during the setup above does
    // nothing.
    s_tm.inited = 1;
    load();
    const sf_link_ops *l = sf_get_link_ops();
    if (l->reg_proto_handler)
        l->reg_proto_handler(13, svc_timer_task_mqc_cb);
    return 0;
}

void svc_timer_task_deinit(void)
{
    // The periodic work is stopped before the list is freed, and a check that starts after the
    // memset sees inited as 0 and returns.
    if (s_tm.work)
        pal_workq_cancel_delayed(s_tm.work);
    free_list(s_tm.arr, s_tm.cap);
    memset(&s_tm, 0, sizeof s_tm);
}

int svc_timer_task_mqc_cb(cJSON *)
{
    s_tm.update_req = 0;
    s_tm.mqtt_trigger = 1;
    // From 98 the fetch comes at the second check from now, so several messages in a row lead to
    // one fetch. A counter already at 98 or more is not set back.
    if (s_tm.query_cnt < 98)
        s_tm.query_cnt = 98;
    PR_NOTICE("Recv Timer Mqtt %d", s_tm.query_cnt);
    return 0;
}

void svc_timer_task_clear(void)
{
    if (s_tm.inited)
        reset(1);
}

// Removes only the stored copy; the list in memory stays and would be written again by the next
// save.
int svc_timer_task_clear_db(void)
{
    int rt = wd_common_delete(TIMER_KV);
    if (rt != 0)
        PR_ERR("clear_db err:%d", rt);
    return rt;
}

// Returns the live list, not a copy. A cloud update, a clear or deinit frees it, so callers must
// neither free the pointer nor keep it, and should skip slots that are not valid.
const svc_timer_record *svc_timer_task_get(uint32_t *cap, uint32_t *cnt)
{
    if (cap)
        *cap = s_tm.cap;
    if (cnt)
        *cnt = s_tm.cnt;
    return s_tm.arr;
}

uint32_t svc_timer_task_pending(void)
{
    return s_tm.pending;
}

uint32_t svc_timer_task_query_cnt(void)
{
    return s_tm.query_cnt;
}

void svc_timer_task_cloud_update(void)
{
    // update_req is left alone here, so a request made before registration is still pending once
    // the device is registered.
    if (kora_iot_get_gw_wsm()->stat < 2) {
        PR_NOTICE("not registered. skip:%d", kora_iot_get_gw_wsm()->stat);
        return;
    }
    // Cleared before the first request, so that a message arriving while the fetch runs is noticed
    // at the end.
    s_tm.mqtt_trigger = 0;
    char body[160];
    const char *dev_id = kora_iot_get_gw_if()->id;
    snprintf(body, sizeof body, "{\"devId\":\"%s\",\"lastFetchTime\":\"%d\"}", dev_id, (int)s_tm.last_fetch);
    cJSON *res = nullptr;
    int rt = cloud_call("kora.device.timer.count", "4.2", body, &res);
    if (rt != 0) {
        rec_log(30, rt);
        PR_DEBUG("get cnt fail");
        update_failed(nullptr, 0);
        return;
    }
    const cJSON *code = cJSON_GetObjectItemCaseSensitive(res, "code");
    if (cJSON_IsString(code) && !strcmp(code->valuestring, "5001")) {
        int sec = num(res, "nextRequestSecond");
        // A missing or out-of-range wait is replaced by the longest one, 600 seconds.
        if (sec < 60 || sec > 600)
            sec = 600;
        s_tm.update_req = 0;
        // Turns the wait into a starting count: 600 seconds gives 60, so 40 checks remain, and 60
        // seconds gives 96, so 4 remain. A wait that is not a multiple of 15 is rounded down.
        s_tm.query_cnt = 100 - (uint32_t)sec / 15;
        PR_WARN("flow limit, wait seconds:%d", sec);
        cJSON_Delete(res);
        return;
    }
    const cJSON *lf = cJSON_GetObjectItemCaseSensitive(res, "lastFetchTime");
    if (!cJSON_IsNumber(lf)) {
        rec_log(30, -4098);
        PR_ERR("NO lastFetchTime ");
        cJSON_Delete(res);
        update_failed(nullptr, 0);
        return;
    }
    uint32_t new_fetch = (uint32_t)lf->valuedouble;
    // An equal stamp means the list has not changed, so the pages are not requested and nothing is
    // written to storage.
    if (new_fetch == s_tm.last_fetch) {
        PR_DEBUG("time eq skip:%d", new_fetch);
        s_tm.update_req = 0;
        // If a message came in during the fetch, the counter keeps the value the handler gave it,
        // and another fetch follows soon.
        if (!s_tm.mqtt_trigger)
            s_tm.query_cnt = 0;
        cJSON_Delete(res);
        return;
    }
    PR_DEBUG("time NOT eq %d %d", new_fetch, s_tm.last_fetch);
    const cJSON *cnt = cJSON_GetObjectItemCaseSensitive(res, "count");
    if (!cJSON_IsNumber(cnt)) {
        rec_log(30, -4099);
        PR_ERR("NO count ");
        cJSON_Delete(res);
        update_failed(nullptr, 0);
        return;
    }
    int count = cnt->valueint;
    cJSON_Delete(res);
    PR_DEBUG("timer cnt:%d", count);
    // Bounds the page loop and the memory used. A count of 0 is valid: no page is requested, and
    // the empty list replaces the old one.
    if (count > SVC_TIMER_MAX_CNT || count < 0) {
        rec_log(30, -4100);
        PR_ERR("timer cnt %d > MAX %d", count, SVC_TIMER_MAX_CNT);
        update_failed(nullptr, 0);
        return;
    }
    // The new list is built aside and replaces the old one only when every page arrived.
    svc_timer_record *fresh = nullptr;
    uint32_t fcap = 0, fcnt = 0;
    for (int off = 0; off < count; off += SVC_TIMER_PAGE) {
        PR_DEBUG("up timer: %d - %d", off, SVC_TIMER_PAGE);
        snprintf(body, sizeof body, "{\"devId\":\"%s\",\"offset\":\"%d\",\"limit\":\"%d\"}", dev_id, off,
                 SVC_TIMER_PAGE);
        cJSON *page = nullptr;
        rt = cloud_call("kora.device.timer.get", "4.1", body, &page);
        if (rt != 0) {
            rec_log(31, rt);
            update_failed(fresh, fcap);
            return;
        }
        const cJSON *timers = cJSON_GetObjectItemCaseSensitive(page, "timers");
        int n = cJSON_GetArraySize(timers);
        for (int i = 0; i < n; i++) {
            const cJSON *t = cJSON_GetArrayItem(timers, i);
            const cJSON *tm = cJSON_GetObjectItemCaseSensitive(t, "time");
            const cJSON *loops = cJSON_GetObjectItemCaseSensitive(t, "loops");
            const cJSON *date = cJSON_GetObjectItemCaseSensitive(t, "date");
            const cJSON *dps = cJSON_GetObjectItemCaseSensitive(t, "dps");
            const cJSON *id = cJSON_GetObjectItemCaseSensitive(t, "id");
            // Expects at least "HH:MM" and, for a single timer, "YYYYMMDD". Digits are checked at
            // the positions read below; the separator and the ranges of hour, minute and date are
            // not. One malformed entry drops the whole update.
            bool ok = cJSON_IsObject(t) && cJSON_IsString(tm) && strlen(tm->valuestring) >= 5 &&
                      digits(tm->valuestring, 2) && digits(tm->valuestring + 3, 2) && cJSON_IsNumber(loops) &&
                      cJSON_IsObject(dps);
            if (ok && loops->valueint == 0)
                ok = cJSON_IsString(date) && strlen(date->valuestring) >= 8 && digits(date->valuestring, 8);
            if (!ok) {
                rec_log(31, i);
                PR_ERR("Get Item Fail %d %d \r\n", i, n);
                cJSON_Delete(page);
                update_failed(fresh, fcap);
                return;
            }
            svc_timer_record r = {};
            r.hour = (uint8_t)two_digits(tm->valuestring);
            r.min = (uint8_t)two_digits(tm->valuestring + 3);
            // A nonzero loops value is the weekday mask itself; zero means a single timer, which
            // takes its day from date.
            if (loops->valueint != 0) {
                r.loop = 1;
                set_mask(&r, (uint32_t)loops->valueint);
            } else {
                const char *s = date->valuestring;
                r.y = (uint16_t)(two_digits(s) * 100 + two_digits(s + 2));
                r.m = (uint8_t)two_digits(s + 4);
                r.d = (uint8_t)two_digits(s + 6);
            }
            // Copied into pal memory because free_list releases the texts with pal_free, not with
            // cJSON_free.
            char *dtext = cJSON_PrintUnformatted(dps);
            r.dps = dup_text(dtext);
            cJSON_free(dtext);
            r.id = cJSON_IsString(id) ? dup_text(id->valuestring) : nullptr;
            if (list_add(&fresh, &fcap, &fcnt, s_tm.step ? s_tm.step : 10, &r) != 0) {
                pal_free(r.dps);
                pal_free(r.id);
            }
        }
        cJSON_Delete(page);
    }
    // A timer that comes back with the same id keeps the time of its last run.
    for (uint32_t i = 0; i < fcap; i++) {
        if (!fresh[i].valid || !fresh[i].id)
            continue;
        for (uint32_t j = 0; j < s_tm.cap; j++) {
            if (s_tm.arr[j].valid && s_tm.arr[j].id && !strcmp(s_tm.arr[j].id, fresh[i].id)) {
                // Without this, a list replaced in the same minute as a run would start with
                // last_time 0 and run that timer a second time.
                fresh[i].last_time = s_tm.arr[j].last_time;
                PR_DEBUG("restore timer_id:%s last_time:%d", fresh[i].id, fresh[i].last_time);
                break;
            }
        }
    }
    // The old list may go only now, as the loop above still reads its ids and run times.
    free_list(s_tm.arr, s_tm.cap);
    s_tm.arr = fresh;
    s_tm.cap = fcap;
    s_tm.cnt = fcnt;
    s_tm.last_fetch = new_fetch;
    save();
    s_tm.update_req = 0;
    if (!s_tm.mqtt_trigger)
        s_tm.query_cnt = 0;
}

void svc_timer_task_check(void *)
{
    if (!s_tm.inited)
        return;
    summer_check();
    PR_TRACE("timer query cnt:%d", s_tm.query_cnt);
    // Counted before the test below and also while offline, so an overdue fetch starts at the
    // first check with a cloud connection.
    s_tm.query_cnt++;
    const sf_link_ops *link = sf_get_link_ops();
    if (link->get_nw_status && link->get_nw_status() == GW_NW_STAT_CLOUD && (s_tm.query_cnt > 99 || s_tm.update_req == 1)) {
        PR_NOTICE("Update Timer from cloud");
        // Done before the timers are compared, so a timer that has just been fetched can still run
        // in this check, and before the test for an empty list, as otherwise an empty list would
        // never be filled.
        svc_timer_task_cloud_update();
    }
    if (s_tm.cnt == 0) {
        s_tm.pending = 0;
        return;
    }
    // Timers are compared with UTC, plus one hour inside a summer-time interval; the time-zone
    // offset is not applied (the cloud gives the times in that form).
    uint32_t now = uni_sum_time_get_posix();
    POSIX_TM_S tm;
    // Without a synchronised clock no timer may run; pending keeps its previous value.
    if (uni_sum_time_get_tm(&tm) != 0 || uni_time_check_status() != 0) {
        PR_ERR("get timer err or not sync");
        return;
    }
    uint32_t pending = 0;
    int ran = 0;
    int year = tm.tm_year + 1900, mon = tm.tm_mon + 1;
    for (uint32_t i = 0; i < s_tm.cap; i++) {
        svc_timer_record *r = &s_tm.arr[i];
        if (!r->valid)
            continue;
        if (r->loop) {
            pending++;
            // Sunday is the highest of seven bits and Saturday the lowest: tm_wday 0 gives 0x40
            // and 6 gives 0x01. Monday to Friday is therefore the mask 0x3E.
            uint32_t bit = 1u << (6 - tm.tm_wday);
            // Several checks fall within one minute, and the last_time condition lets only the
            // first of them run the timer. After a run at 1000, a check at 1015 fails because 1060
            // < 1015 is false.
            if ((mask_of(r) & bit) && r->hour == tm.tm_hour && r->min == tm.tm_min && r->last_time + 60 < now) {
                PR_NOTICE("loop timer exe |weekday 0x%x| %d:%d| %s | last_time:%d", mask_of(r), r->hour, r->min,
                          r->dps ? r->dps : "", r->last_time);
                exe(r, now);
                r->last_time = now;
                ran = 1;
            }
        } else {
            // Packs date and time into one decimal number that sorts by time: 7 March 2031, 08:05
            // becomes 203103070805. That does not fit in 32 bits, hence long long.
            long long at = ((((long long)r->y * 100 + r->m) * 100 + r->d) * 100 + r->hour) * 100 + r->min;
            long long cur = ((((long long)year * 100 + mon) * 100 + tm.tm_mday) * 100 + tm.tm_hour) * 100 + tm.tm_min;
            if (at >= cur)
                pending++;
            // Only the exact minute matches, so a single timer missed while the device was off or
            // its clock unset is not made up for later. It stays in the list but no longer counts
            // as pending.
            if (at == cur && r->last_time + 60 < now) {
                PR_NOTICE("single timer exe |%d-%d-%d %d:%d| %s | last_time:%d", r->y, r->m, r->d, r->hour, r->min,
                          r->dps ? r->dps : "", r->last_time);
                exe(r, now);
                r->last_time = now;
                ran = 1;
            }
        }
    }
    // One write covers all timers run in this check, and the saved run times keep them from
    // running again after a restart within the same minute.
    if (ran)
        save();
    s_tm.pending = pending;
}
