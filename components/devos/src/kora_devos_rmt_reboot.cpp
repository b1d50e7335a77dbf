// Remote reboot: immediate reboots and three stored reboot timers.
//
// The table lives in memory and in the key-value store; commands (MQTT or LAN thread) and the
// minute check (software-timer thread) share it under one mutex, which is never held while a
// reboot is published. The minute check fires right after each local minute boundary, so a
// timer's minute is never skipped or seen twice by a drifting 60 s period.
#include "kora_devos_rmt_reboot.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "cloud_operation.h"
#include "kora_devos_reset.h"
#include "kora_devos_utils.h"
#include "kora_svc_devos.h"
#include "kora_svc_lan_ext.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_ws_db_kv.h"
#include "log_seq.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <string.h>

#include <atomic>
#include <mutex>

static_assert(sizeof(RMT_REBOOT_SLOT_S) == 21, "a stored slot is 21 bytes");

namespace {

#define RMT_SUB "devos"
#define RMT_EVT_LAN_ENABLE "lan.enable"

enum { TRANS_LAN = 0, TRANS_MQTT = 1 };

// Start hook: the initialiser that kora_devos_rmt_reboot_init runs; empty until the application
// enables the service before the core start-up, never cleared.
std::atomic<int (*)(void)> s_init_hook{nullptr};
std::mutex s_life_mu; // start and stop
std::mutex s_mu;      // the table and the service state below
bool s_started = false;
RMT_REBOOT_SLOT_S s_slots[RMT_REBOOT_SLOT_NUM];
TIMER_ID s_check_timer = nullptr;
TIMER_ID s_reboot_timer = nullptr;
DELAYED_WORK_HANDLE s_meta_work = nullptr;
int64_t s_last_minute = -1; // local minute (posix / 60) the check last looked at

// ---- stored table ----

int table_store_locked()
{
    int rt = wd_common_write(RMT_REBOOT_KV_KEY, (const uint8_t *)s_slots, sizeof s_slots);
    if (rt != 0)
        PR_ERR("rmt reboot kv write rt:%d", rt);
    return rt;
}

int table_load_locked()
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int rt = wd_common_read(RMT_REBOOT_KV_KEY, &data, &len);
    if (rt != 0) {
        PR_ERR("rmt reboot kv rt:%d", rt);
        return rt;
    }
    PR_DEBUG("rmt reboot kv read");
    memset(s_slots, 0, sizeof s_slots);
    memcpy(s_slots, data, len < sizeof s_slots ? len : sizeof s_slots);
    wd_common_free(data);
    return 0;
}

bool any_valid_locked()
{
    for (const RMT_REBOOT_SLOT_S &s : s_slots)
        if (s.valid)
            return true;
    return false;
}

// ---- minute check ----

// Milliseconds from now to just after the next local minute boundary (time zones are whole
// minutes, so posix minute boundaries are local ones).
uint32_t ms_to_next_minute()
{
    uint64_t now = uni_time_get_posix_ms();
    return (uint32_t)(60000 - now % 60000) + 100;
}

void arm_check(bool only_when_stopped)
{
    if (!s_check_timer)
        return;
    if (only_when_stopped && pal_sw_timer_is_running(s_check_timer) == 1)
        return;
    uint32_t ms = uni_time_check_status() == 0 ? ms_to_next_minute() : RMT_REBOOT_UNSYNCED_MS;
    sys_start_timer(s_check_timer, ms, TIMER_ONCE);
}

void do_reboot(uint8_t ls_id)
{
    log_seq_record_report("netcfg", ls_id, LS_TYPE_TIME, (int32_t)uni_time_get_posix());
    qx_publish_event(EVENT_RMT_DEV_REBOOT, nullptr);
    pal_system_reset();
}

void check_cb(TIMER_ID, void *)
{
    if (uni_time_check_status() != 0) {
        PR_DEBUG("rmt reboot time not synced");
        std::lock_guard<std::mutex> g(s_mu);
        if (s_started)
            sys_start_timer(s_check_timer, RMT_REBOOT_UNSYNCED_MS, TIMER_ONCE);
        return;
    }
    POSIX_TM_S tm = {};
    uint32_t posix = uni_time_get_posix();
    uni_sum_time_get(posix, &tm);
    int64_t minute = (int64_t)posix / 60;
    bool reboot = false;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (!s_started)
            return;
        // A check that fires twice within one minute (a reboot that did not take place, a clock
        // step) does not reboot twice for the same timer.
        if (minute != s_last_minute) {
            s_last_minute = minute;
            for (RMT_REBOOT_SLOT_S &s : s_slots) {
                if (!s.valid || !s.enabled || s.hour != tm.tm_hour || s.minute != tm.tm_min)
                    continue;
                if (s.loops) {
                    if (!(s.loops & (1u << (6 - tm.tm_wday))))
                        continue;
                    PR_NOTICE("cycle timer match, reboot");
                } else {
                    s.valid = 0;
                    table_store_locked();
                    PR_NOTICE("single timer match, reboot");
                }
                reboot = true;
                break;
            }
        }
    }
    if (reboot)
        do_reboot(RMT_REBOOT_LS_TIMER);
    // Still running: the reboot was not carried out here, or nothing matched.
    std::lock_guard<std::mutex> g(s_mu);
    if (s_started && any_valid_locked())
        arm_check(false);
}

void reboot_timer_cb(TIMER_ID, void *)
{
    do_reboot(RMT_REBOOT_LS_IMMEDIATE);
}

// ---- meta report ----

void meta_again(uint32_t ms)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_meta_work)
        pal_workq_start_delayed(s_meta_work, ms, TIMER_ONCE);
}

void meta_work_cb(void *)
{
    if (get_gw_nw_status() < GW_NW_STAT_CLOUD) {
        meta_again(RMT_REBOOT_META_OFFLINE_MS);
        return;
    }
    cJSON *root = cJSON_CreateObject();
    cJSON *metas = root ? cJSON_AddObjectToObject(root, "metas") : nullptr;
    int rt = metas && cJSON_AddTrueToObject(metas, "supportDevReboot") ? iot_httpc_meta_save(root) : -3;
    cJSON_Delete(root);
    if (rt == 0) {
        wd_common_write(RMT_REBOOT_META_KEY, (const uint8_t *)"metas", 6);
        PR_NOTICE("rmt reboot meta report done");
    } else {
        PR_ERR("rmt reboot meta report rt:%d", rt);
        meta_again(RMT_REBOOT_META_RETRY_MS);
    }
}

// ---- answers ----

struct answer_to {
    int transport;
    LAN_EXT_CMD_CTX lan;
};

int send_answer(const answer_to &to, cJSON *members, const char *type, const char *rid)
{
    cJSON *root = cJSON_CreateObject();
    cJSON *data = cJSON_CreateObject();
    char *text = nullptr;
    if (root && data) {
        cJSON_AddStringToObject(root, "reqType", RMT_REBOOT_REQ_TYPE);
        cJSON_AddStringToObject(data, "rebootType", type);
        cJSON_AddStringToObject(data, "rId", rid);
        // The members follow "rebootType" and "rId" in their order.
        for (cJSON *m = members ? members->child : nullptr; m;) {
            cJSON *next = m->next;
            cJSON_AddItemToObject(data, m->string, cJSON_DetachItemViaPointer(members, m));
            m = next;
        }
        cJSON_AddItemToObject(root, "data", data);
        data = nullptr;
        text = cJSON_PrintUnformatted(root);
    }
    cJSON_Delete(root);
    cJSON_Delete(data);
    cJSON_Delete(members);
    if (!text) {
        PR_ERR("%s null", "resp");
        return -3;
    }
    int len = (int)strlen(text);
    PR_DEBUG("resp info:%d,%s", len, text);
    int rt;
    if (to.transport == TRANS_MQTT) {
        const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
        rt = ops->mqc_pro23_report ? ops->mqc_pro23_report(text, 1) : -4;
    } else {
        rt = kora_svc_lan_send_by_socket(to.lan.socket, 0, RMT_REBOOT_LAN_FR_CMD, 0, (const uint8_t *)text,
                                         (uint32_t)len);
    }
    if (rt != 0)
        PR_ERR("rmt reboot answer rt:%d", rt);
    cJSON_free(text);
    return rt;
}

cJSON *ret_code(int code)
{
    cJSON *m = cJSON_CreateObject();
    if (m)
        cJSON_AddNumberToObject(m, "retCode", code);
    return m;
}

// ---- command ----

struct timer_in {
    uint8_t loops, hour, minute, enabled;
};

// "loops", "time" and "status" of one timer object: 0, or -8 with the reason logged.
int timer_of(const cJSON *obj, timer_in *out)
{
    const cJSON *loops = cJSON_GetObjectItemCaseSensitive(obj, "loops");
    const cJSON *time = cJSON_GetObjectItemCaseSensitive(obj, "time");
    const cJSON *status = cJSON_GetObjectItemCaseSensitive(obj, "status");
    if (!loops || !time || !status) {
        PR_ERR("loops or time or status was null");
        return -8;
    }
    if (!cJSON_IsString(loops) || kora_devos_rmt_reboot_parse_loops(loops->valuestring, &out->loops) != 0) {
        PR_ERR("%s invaild", "loops");
        return -8;
    }
    if (!cJSON_IsString(time) || kora_devos_rmt_reboot_parse_time(time->valuestring, &out->hour, &out->minute) != 0) {
        PR_ERR("%s invaild", "time");
        return -8;
    }
    out->enabled = cJSON_IsTrue(status) ? 1 : 0;
    return 0;
}

// A slot's tid equals the given id: exactly its 16 characters.
bool tid_is(const RMT_REBOOT_SLOT_S &s, const cJSON *tid)
{
    return cJSON_IsString(tid) && strlen(tid->valuestring) == RMT_REBOOT_TID_LEN &&
           memcmp(s.tid, tid->valuestring, RMT_REBOOT_TID_LEN) == 0;
}

cJSON *timers_add(const cJSON *data, int *code)
{
    const cJSON *arr = cJSON_GetObjectItemCaseSensitive(data, "timers");
    if (!cJSON_IsArray(arr)) {
        PR_ERR("%s null", "arry");
        *code = -8;
        return ret_code(-8);
    }
    int n = cJSON_GetArraySize(arr);
    if (n < 1 || n > RMT_REBOOT_SLOT_NUM) {
        PR_ERR("times array invaild %d", n);
        *code = -8;
        return ret_code(-8);
    }
    // Every element is checked before any slot changes.
    timer_in in[RMT_REBOOT_SLOT_NUM];
    for (int i = 0; i < n; i++) {
        if (timer_of(cJSON_GetArrayItem(arr, i), &in[i]) != 0) {
            *code = -8;
            return ret_code(-8);
        }
    }
    cJSON *m = cJSON_CreateObject();
    cJSON *tids = m ? cJSON_AddArrayToObject(m, "timers") : nullptr;
    if (!tids) {
        cJSON_Delete(m);
        *code = -3;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(s_mu);
    for (int i = 0; i < n; i++) {
        RMT_REBOOT_SLOT_S &s = s_slots[i];
        char tid[RMT_REBOOT_TID_LEN + 1] = "";
        uni_random_string(tid, RMT_REBOOT_TID_LEN);
        memcpy(s.tid, tid, RMT_REBOOT_TID_LEN);
        s.valid = 1;
        s.enabled = in[i].enabled;
        s.loops = in[i].loops;
        s.hour = in[i].hour;
        s.minute = in[i].minute;
        cJSON_AddItemToArray(tids, cJSON_CreateString(tid));
    }
    cJSON_AddNumberToObject(m, "retCode", 0);
    table_store_locked();
    arm_check(true);
    return m;
}

cJSON *timers_update(const cJSON *data, int *code)
{
    const cJSON *tid = cJSON_GetObjectItemCaseSensitive(data, "tid");
    if (!cJSON_IsString(tid)) {
        PR_ERR("%s null", "tid");
        *code = -8;
        return ret_code(-8);
    }
    timer_in in;
    if (timer_of(data, &in) != 0) {
        *code = -8;
        return ret_code(-8);
    }
    std::lock_guard<std::mutex> g(s_mu);
    for (RMT_REBOOT_SLOT_S &s : s_slots) {
        if (!tid_is(s, tid))
            continue;
        s.valid = 1;
        s.enabled = in.enabled;
        s.loops = in.loops;
        s.hour = in.hour;
        s.minute = in.minute;
    }
    table_store_locked();
    arm_check(true);
    return ret_code(0);
}

cJSON *timers_delete(const cJSON *data, int *code)
{
    const cJSON *arr = cJSON_GetObjectItemCaseSensitive(data, "tid");
    if (!cJSON_IsArray(arr)) {
        PR_ERR("%s null", "arry");
        *code = -8;
        return ret_code(-8);
    }
    if (cJSON_GetArraySize(arr) == 0) {
        PR_ERR("tid array was 0");
        *code = -8;
        return ret_code(-8);
    }
    std::lock_guard<std::mutex> g(s_mu);
    for (RMT_REBOOT_SLOT_S &s : s_slots) {
        const cJSON *t;
        cJSON_ArrayForEach(t, arr)
        {
            if (tid_is(s, t)) {
                memset(&s, 0, sizeof s);
                break;
            }
        }
    }
    table_store_locked();
    arm_check(true);
    return ret_code(0);
}

cJSON *timers_count()
{
    int n = 0;
    {
        std::lock_guard<std::mutex> g(s_mu);
        for (const RMT_REBOOT_SLOT_S &s : s_slots)
            n += s.valid ? 1 : 0;
    }
    cJSON *m = cJSON_CreateObject();
    char num[12];
    snprintf(num, sizeof num, "%d", n);
    if (m) {
        cJSON_AddStringToObject(m, "count", num);
        cJSON_AddNumberToObject(m, "retCode", 0);
    }
    return m;
}

cJSON *timers_query()
{
    cJSON *m = cJSON_CreateObject();
    cJSON *arr = m ? cJSON_AddArrayToObject(m, "timers") : nullptr;
    if (!arr) {
        cJSON_Delete(m);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(s_mu);
    for (const RMT_REBOOT_SLOT_S &s : s_slots) {
        if (!s.valid)
            continue;
        char loops[8], time[8], tid[RMT_REBOOT_TID_LEN + 1];
        snprintf(loops, sizeof loops, "%d%d%d%d%d%d%d", (s.loops >> 6) & 1, (s.loops >> 5) & 1, (s.loops >> 4) & 1,
                 (s.loops >> 3) & 1, (s.loops >> 2) & 1, (s.loops >> 1) & 1, s.loops & 1);
        snprintf(time, sizeof time, "%02d:%02d", s.hour % 100, s.minute % 100);
        memcpy(tid, s.tid, RMT_REBOOT_TID_LEN);
        tid[RMT_REBOOT_TID_LEN] = 0;
        cJSON *o = cJSON_CreateObject();
        if (!o)
            continue;
        cJSON_AddStringToObject(o, "loops", loops);
        cJSON_AddStringToObject(o, "time", time);
        cJSON_AddStringToObject(o, "tid", tid);
        cJSON_AddNumberToObject(o, "status", s.enabled ? 1 : 0);
        cJSON_AddItemToArray(arr, o);
    }
    cJSON_AddNumberToObject(m, "retCode", 0);
    return m;
}

int rmt_reboot_cmd(const cJSON *data, const answer_to &to, bool *answered)
{
    *answered = false;
    if (!data) {
        PR_ERR("%s null", "root");
        return -8;
    }
    char *log_text = cJSON_PrintUnformatted(data);
    PR_DEBUG("rmt reboot json %s", log_text ? log_text : "-");
    cJSON_free(log_text);
    const cJSON *rid = cJSON_GetObjectItemCaseSensitive(data, "rId");
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(data, "rebootType");
    if (!cJSON_IsString(rid) || !cJSON_IsString(type)) {
        PR_ERR("%s null", !cJSON_IsString(rid) ? "rId" : "rebootType");
        return -8;
    }
    const char *t = type->valuestring;
    int code = 0;
    cJSON *members;
    if (strcmp(t, "immediate") == 0) {
        int rt = send_answer(to, ret_code(0), t, rid->valuestring);
        if (rt == -3)
            return rt;
        *answered = true;
        log_seq_record_report("netcfg", RMT_REBOOT_LS_IMMEDIATE, LS_TYPE_TIME, (int32_t)uni_time_get_posix());
        PR_NOTICE("remote immediate reboot");
        // The answer goes out before the reboot; the command's thread is not held meanwhile.
        std::lock_guard<std::mutex> g(s_mu);
        if (s_reboot_timer)
            sys_start_timer(s_reboot_timer, RMT_REBOOT_IMMEDIATE_DELAY_MS, TIMER_ONCE);
        return 0;
    } else if (strcmp(t, "add") == 0) {
        members = timers_add(data, &code);
    } else if (strcmp(t, "update") == 0) {
        members = timers_update(data, &code);
    } else if (strcmp(t, "delete") == 0) {
        members = timers_delete(data, &code);
    } else if (strcmp(t, "count") == 0) {
        members = timers_count();
    } else if (strcmp(t, "query") == 0) {
        members = timers_query();
    } else {
        PR_ERR("type invaild");
        return -8;
    }
    if (!members) {
        PR_ERR("%s null", "resp");
        return -3;
    }
    int rt = send_answer(to, members, t, rid->valuestring);
    if (rt == -3)
        return rt;
    *answered = true;
    return code;
}

// ---- events ----

int mqtt_con_cb(void *)
{
    int rt = mqc_pro22_reg_ext_proto(RMT_REBOOT_REQ_TYPE, kora_devos_rmt_reboot_mqc_cb);
    if (rt != 0 && rt != -4)
        PR_ERR("rmt reboot mqc reg rt:%d", rt);
    return 0;
}

int lan_enable_cb(void *)
{
    int rt = kora_svc_lan_ext_proto_register(RMT_REBOOT_REQ_TYPE, kora_devos_rmt_reboot_lan_cb);
    if (rt != 0 && rt != -4)
        PR_ERR("rmt reboot lan reg rt:%d", rt);
    return 0;
}

int activate_post_cb(void *)
{
    PR_NOTICE("rmt reboot active");
    std::lock_guard<std::mutex> g(s_mu);
    // A new activation starts without timers, in memory as in the store.
    memset(s_slots, 0, sizeof s_slots);
    wd_common_delete(RMT_REBOOT_KV_KEY);
    return 0;
}

int dev_reset_cb(void *)
{
    PR_NOTICE("rmt reboot reset");
    wd_common_delete(RMT_REBOOT_META_KEY);
    return 0;
}

int dev_init_cb(void *)
{
    int exist = 0;
    if (wd_common_exist(RMT_REBOOT_META_KEY, &exist) == 0 && !exist) {
        PR_NOTICE("rmt reboot need meta report");
        meta_again(RMT_REBOOT_META_FIRST_MS);
    }
    exist = 0;
    if (wd_common_exist(RMT_REBOOT_KV_KEY, &exist) != 0 || !exist)
        return 0;
    std::lock_guard<std::mutex> g(s_mu);
    if (table_load_locked() == 0)
        arm_check(false);
    return 0;
}

struct sub_entry {
    const char *name;
    EVENT_SUBSCRIBE_CB cb;
};
const sub_entry k_subs[] = {
    {EVENT_MQTT_CONNECTED, mqtt_con_cb}, {RMT_EVT_LAN_ENABLE, lan_enable_cb}, {EVENT_ACTIVATE_POST, activate_post_cb},
    {EVENT_DEV_INIT, dev_init_cb},       {EVENT_DEV_RESET, dev_reset_cb},
};

// Unsubscribes and deletes the timers outside the table's mutex: a timer delete waits for a
// running check, which takes that mutex.
void release(TIMER_ID check, TIMER_ID reboot, DELAYED_WORK_HANDLE meta)
{
    for (const sub_entry &e : k_subs)
        qx_unsubscribe_event(e.name, RMT_SUB, e.cb);
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_started = false;
        s_check_timer = s_reboot_timer = nullptr;
        s_meta_work = nullptr;
        memset(s_slots, 0, sizeof s_slots);
    }
    if (check)
        pal_sw_timer_delete(check);
    if (reboot)
        pal_sw_timer_delete(reboot);
    if (meta)
        pal_workq_cancel_delayed(meta);
}

} // namespace

int kora_devos_rmt_reboot_parse_loops(const char *text, uint8_t *loops)
{
    if (!text || !loops || strlen(text) != 7)
        return -8;
    uint8_t v = 0;
    for (int i = 0; i < 7; i++) {
        if (text[i] != '0' && text[i] != '1')
            return -8;
        v = (uint8_t)(v << 1 | (text[i] - '0'));
    }
    *loops = v;
    return 0;
}

int kora_devos_rmt_reboot_parse_time(const char *text, uint8_t *hour, uint8_t *minute)
{
    if (!text || !hour || !minute || strlen(text) != 5 || text[2] != ':')
        return -8;
    for (int i : {0, 1, 3, 4})
        if (text[i] < '0' || text[i] > '9')
            return -8;
    int h = 10 * (text[0] - '0') + (text[1] - '0');
    int m = 10 * (text[3] - '0') + (text[4] - '0');
    if (h > 23 || m > 59)
        return -8;
    *hour = (uint8_t)h;
    *minute = (uint8_t)m;
    return 0;
}

int kora_devos_rmt_reboot_module_init(void)
{
    return kora_devos_rmt_reboot_start();
}

void kora_devos_rmt_reboot_enable(void)
{
    s_init_hook = kora_devos_rmt_reboot_module_init;
}

int kora_devos_rmt_reboot_init(void *arg)
{
    (void)arg;
    int (*init)(void) = s_init_hook.load();
    return init ? init() : 0;
}

int kora_devos_rmt_reboot_start(void)
{
    std::lock_guard<std::mutex> life(s_life_mu);
    if (s_started)
        return 0;
    TIMER_ID check = nullptr, reboot = nullptr;
    DELAYED_WORK_HANDLE meta = nullptr;
    int rt = pal_sw_timer_create(check_cb, nullptr, &check);
    if (rt == 0)
        rt = pal_sw_timer_create(reboot_timer_cb, nullptr, &reboot);
    if (rt == 0)
        rt = pal_workq_init_delayed(WORKQ_HIGHTPRI, meta_work_cb, nullptr, &meta);
    if (rt == 0) {
        std::lock_guard<std::mutex> g(s_mu);
        memset(s_slots, 0, sizeof s_slots);
        s_last_minute = -1;
        s_check_timer = check;
        s_reboot_timer = reboot;
        s_meta_work = meta;
        s_started = true;
    }
    // Subscribed outside the table's mutex: the handlers take it under the event's mutex.
    for (const sub_entry &e : k_subs) {
        if (rt != 0)
            break;
        rt = qx_subscribe_event(e.name, RMT_SUB, e.cb, SUBSCRIBE_TYPE_NORMAL);
    }
    if (rt != 0) {
        PR_ERR("rmt reboot start rt:%d", rt);
        release(check, reboot, meta);
        return rt;
    }
    return 0;
}

void kora_devos_rmt_reboot_stop(void)
{
    std::lock_guard<std::mutex> life(s_life_mu);
    TIMER_ID check, reboot;
    DELAYED_WORK_HANDLE meta;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (!s_started)
            return;
        check = s_check_timer;
        reboot = s_reboot_timer;
        meta = s_meta_work;
    }
    mqc_pro22_unreg_ext_proto(RMT_REBOOT_REQ_TYPE);
    release(check, reboot, meta);
}

int kora_devos_rmt_reboot_check_armed(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_check_timer && pal_sw_timer_is_running(s_check_timer) == 1 ? 1 : 0;
}

int kora_devos_rmt_reboot_mqc_cb(cJSON *root)
{
    cJSON *data = root ? cJSON_GetObjectItemCaseSensitive(root, "data") : nullptr;
    if (!data) {
        PR_ERR("%s null", "data_json");
        return -8;
    }
    answer_to to = {TRANS_MQTT, {-1, 0, 0, 0}};
    bool answered;
    return rmt_reboot_cmd(data, to, &answered);
}

int kora_devos_rmt_reboot_lan_cb(const char *data, char **err)
{
    (void)err;
    answer_to to = {TRANS_LAN, {-1, 0, 0, 0}};
    // The client that sent this command, taken before anything else can run on the LAN thread.
    if (kora_svc_lan_ext_cmd_param_get(&to.lan) != 0)
        to.lan.socket = -1;
    cJSON *obj = data ? cJSON_Parse(data) : nullptr;
    bool answered;
    int rt = rmt_reboot_cmd(obj, to, &answered);
    cJSON_Delete(obj);
    return answered ? LAN_EXT_ANSWERED : rt;
}
