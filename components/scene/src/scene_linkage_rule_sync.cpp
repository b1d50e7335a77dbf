// Rule synchronisation with the cloud: module state, start-up, loading of stored rules, scheduling,
// full updates, change notices with single-rule updates, takeover and ability reports, the rule
// lists for other parts and the engineering store.
#include "scene_linkage_rule_sync.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "rcd_db.h"
#include "scene_linkage.h"
#include "scene_linkage_http_intf.h"
#include "scene_linkage_scene_name.h"
#include "scene_linkage_seq_log_upload.h"
#include "scene_linkage_storage.h"
#include "thread_pool.h"
#include "thread_pool_temp.h"
#include "uf_file.h"
#include "uni_time.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

#define SL_GW_EXT_STAT_RESTORE 9
#define SL_DETAIL_BATCH 10
#define SL_SINGLE_BATCH_MAX 4
// The mark of a full update that changed the stored rules and has not finished: a file beside the
// rule databases holding the mask of the types concerned (decimal text). A start that finds it runs
// the full update of those types as soon as the cloud is online.
#define SL_SYNC_MARK_FILE "linkage_sync"
#define SL_RESUME_DELAY_MS 1000u
// The full update that scene_linkage_rule_sync_fetch_soon asks for starts this long after the
// first ask (the reports of a burst ask together), and a failed hand-off of it is tried again after
// SL_HAND_RETRY_MS.
#define SL_SOON_DELAY_MS 1000u
#define SL_HAND_RETRY_MS 5000u
#define SL_EVT_MQTT_CON "mqtt.con"

struct sync_state {
    std::atomic<int> inited{0};
    std::atomic<int> loaded[LINKAGE_RULE_NUM];
    std::atomic<uint32_t> notice_cnt[LINKAGE_RULE_NUM];
    std::atomic<int> pending[LINKAGE_RULE_NUM];
    std::atomic<uint32_t> pending_delay[LINKAGE_RULE_NUM];
    std::atomic<int> parse_err[LINKAGE_RULE_NUM];
    std::atomic<int> resume[LINKAGE_RULE_NUM]; // an unfinished update found at start waits for the cloud
    std::mutex mutex; // the takeover texts
    char *takeover[LINKAGE_RULE_NUM] = {nullptr, nullptr};
    std::atomic<uint32_t> list_fail_cnt{0};
    std::atomic<int> running{0}; // full updates and single-update batches handed off, not yet done
    // The executor holds rules of the type that a run may use (see scene_linkage_rule_sync_rules_current).
    // Set by the last step of a load, a full update or a single-update batch, on its own thread.
    std::atomic<uint32_t> current[LINKAGE_RULE_NUM]; // 0, or the epoch the rules became current in
    std::atomic<uint32_t> epochs{0};
    // sched_mutex orders the hand-offs against the questions "does a full update of the type wait
    // or run, and when is it due", so that a full update is never seen as neither.
    std::mutex sched_mutex;
    std::atomic<int> updating[LINKAGE_RULE_NUM]; // full updates of the type handed off, not yet ended
    std::atomic<int> loading[LINKAGE_RULE_NUM];  // asynchronous loads of the type handed off, not yet ended
    std::atomic<int> soon[LINKAGE_RULE_NUM];     // a full update asked for by fetch_soon waits for its timer
    bool soon_armed = false;                     // that timer runs
    uint64_t all_due_ms = 0;                     // when the update-all timer fires (monotonic ms)
    std::atomic<int> ability_ok{0};
    std::atomic<uint8_t> ability_cnt{0};
    std::mutex single_mutex[LINKAGE_RULE_NUM];
    std::vector<std::string> single[LINKAGE_RULE_NUM]; // newest last; a batch works it from the back
    GW_THREAD_POOL_HDL_S *thr = nullptr;
    GW_TM_MSG_S *tm_single = nullptr, *tm_all = nullptr, *tm_cycle = nullptr, *tm_takeover = nullptr,
                *tm_ability = nullptr, *tm_soon = nullptr;
    GW_THREAD_POOL_TEMP_HDL_S *temp_update[LINKAGE_RULE_NUM] = {nullptr, nullptr};
    GW_THREAD_POOL_TEMP_HDL_S *temp_single = nullptr, *temp_report = nullptr;
};

sync_state s;
std::atomic<int> s_init_sync{1};
std::mutex s_mark_mutex;
uint8_t s_mark = 0; // the mask the mark file holds
std::mutex s_ops_mutex;
scene_linkage_rule_sync_exe_ops s_ops = {};

const GW_THREAD_POOL_REQ_S s_req = {SL_SYNC_POOL_NAME};

bool __type_ok(int type, const char *what)
{
    if (type < 0 || type >= LINKAGE_RULE_NUM) {
        PR_ERR("%s linkage_type:%d LINKAGE_RULE_NUM:%d", what, type, LINKAGE_RULE_NUM);
        return false;
    }
    return true;
}

bool __restoring(void)
{
    return get_gw_ext_stat() == SL_GW_EXT_STAT_RESTORE;
}

scene_linkage_rule_sync_exe_ops __ops(void)
{
    std::lock_guard<std::mutex> g(s_ops_mutex);
    return s_ops;
}

int __exe_update_single(scene_linkage *rule, uint8_t type)
{
    scene_linkage_rule_sync_exe_ops o = __ops();
    return o.update_single ? o.update_single(rule, type) : -1;
}

void __exe_delete_single(const char *id, uint8_t type)
{
    scene_linkage_rule_sync_exe_ops o = __ops();
    if (o.delete_single)
        o.delete_single(id, type);
}

// Hands the records over in an array of their own; on failure they are freed here.
int __exe_update_all(const std::vector<scene_linkage *> &recs, uint8_t type)
{
    scene_linkage_rule_sync_exe_ops o = __ops();
    scene_linkage **arr = recs.empty() ? nullptr : (scene_linkage **)pal_malloc(recs.size() * sizeof(scene_linkage *));
    int rt = -3;
    if (arr || recs.empty()) {
        for (size_t i = 0; i < recs.size(); i++)
            arr[i] = recs[i];
        rt = o.update_all ? o.update_all(arr, (uint16_t)recs.size(), type) : -1;
    }
    if (rt != 0) {
        for (scene_linkage *r : recs)
            scene_linkage_rule_free(r);
        pal_free(arr);
    }
    return rt;
}

void __exe_delete_all(uint8_t type)
{
    scene_linkage_rule_sync_exe_ops o = __ops();
    if (o.delete_all)
        o.delete_all(type);
}

void __start_tm(GW_TM_MSG_S *tm, uint32_t ms)
{
    int rt = gw_thread_pool_start_tm_msg(s.thr, tm, ms, TIMER_ONCE);
    if (rt != 0)
        PR_ERR("gw_thread_pool_start_tm_msg error:%d", rt);
}

void __log_err(const char *rule_id, int code, const char *msg)
{
    scene_linkage_seq_log_error(rule_id, SL_LOG_KIND_SYNC, code, msg);
}

// Removes a rule from storage, the executor and the name table.
void __remove_rule(const char *id, uint8_t type)
{
    PR_NOTICE("remove rule,ruleId:%s", id);
    scene_linkage_storage_rule_remove(type, id);
    __exe_delete_single(id, type);
    scene_linkage_name_del(type, id);
}

std::string __mark_path(void)
{
    return std::string(rcd_file_get_path()) + SL_SYNC_MARK_FILE;
}

// Sets or clears the type's bit of the mark; the file goes when no bit is left.
void __mark_set(uint8_t type, bool on)
{
    std::lock_guard<std::mutex> g(s_mark_mutex);
    uint8_t mask = on ? (uint8_t)(s_mark | (1u << type)) : (uint8_t)(s_mark & ~(1u << type));
    if (mask == s_mark)
        return;
    std::string path = __mark_path();
    if (mask) {
        char text[4];
        snprintf(text, sizeof text, "%u", mask);
        UF_FILE *fp = ufopen(path.c_str(), "w");
        bool ok = fp && ufwrite(fp, (const uint8_t *)text, (int)strlen(text)) == (int)strlen(text) &&
                  ufflush(fp) == 0 && ufsync(uffileno(fp)) == 0;
        if (fp)
            ufclose(fp);
        if (!ok) {
            PR_ERR("sync mark write fail, rule_type:%d", type);
            return;
        }
    } else if (ufdelete(path.c_str()) != 0 && ufexist(path.c_str())) {
        PR_ERR("sync mark remove fail, rule_type:%d", type);
        return;
    }
    s_mark = mask;
}

// Reads the mark left by an earlier run; a file that cannot be read counts for every type.
uint8_t __mark_read(void)
{
    std::string path = __mark_path();
    if (!ufexist(path.c_str()))
        return 0;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    unsigned long v = 0;
    if (uf_kv_read(path.c_str(), &data, &len) == 0) {
        v = strtoul((const char *)data, nullptr, 10);
        pal_free(data);
    }
    uint8_t all = (1u << LINKAGE_RULE_NUM) - 1;
    return v == 0 || v > all ? all : (uint8_t)v;
}

int __mqtt_con_cb(void *)
{
    for (uint8_t t = 0; t < LINKAGE_RULE_NUM; t++)
        if (s.resume[t])
            scene_linkage_update_from_server(t, SL_RESUME_DELAY_MS);
    return 0;
}

// One takeover list entry, the id JSON-escaped.
bool __append_entry(std::string &list, const char *id, int64_t gmt)
{
    char *esc = scene_linkage_json_escape(id);
    if (!esc)
        return false;
    list += "{\"ruleId\":\"";
    list += esc;
    list += "\",\"gmtModified\":";
    list += std::to_string((long long)gmt);
    list += "},";
    pal_free(esc);
    return true;
}

// Every stored (id, text) of a type, copied out of the walk (its callback must not call the storage).
typedef std::vector<std::pair<std::string, std::string>> stored_rules;

int __walk_copy(const char *id, const char *text, void *user)
{
    ((stored_rules *)user)->emplace_back(id, text ? text : "");
    return 0;
}

int __read_stored(uint8_t type, stored_rules *out)
{
    return scene_linkage_storage_rule_walk(type, __walk_copy, out);
}

int __real_count(uint8_t type, uint32_t *cnt)
{
    scene_linkage_sto_meta meta;
    int rt = scene_linkage_storage_get_meta(type, &meta);
    if (rt == 0)
        *cnt = meta.real_cnt;
    return rt;
}

// The object of a stored text: the text itself or the first element of an array. The caller frees root.
const cJSON *__rule_obj(const char *text, cJSON **root)
{
    *root = cJSON_Parse(text);
    if (!*root)
        return nullptr;
    if (cJSON_IsArray(*root))
        return cJSON_GetArrayItem(*root, 0);
    return *root;
}

int __load_all_ruleid_and_modtime_from_disk(uint8_t type, std::map<std::string, int64_t> *out)
{
    stored_rules rules;
    int rt = __read_stored(type, &rules);
    if (rt != 0)
        return rt;
    for (auto &r : rules) {
        cJSON *root = nullptr;
        const cJSON *obj = __rule_obj(r.second.c_str(), &root);
        const cJSON *gmt = obj ? cJSON_GetObjectItemCaseSensitive(obj, "gmtModified") : nullptr;
        int64_t v = 0;
        if (cJSON_IsNumber(gmt))
            v = (int64_t)gmt->valuedouble;
        else
            PR_WARN("no gmtModified in rule");
        (*out)[r.first] = v;
        cJSON_Delete(root);
    }
    return 0;
}

// ---- loading -----------------------------------------------------------------------------------

std::atomic<SCENE_LINKAGE_RULES_GAP_HOOK> s_gap_hook{nullptr};

// The type's rules are current from here, in a new epoch (in the one step that sets the state).
void __set_current(uint8_t type)
{
    uint32_t e = ++s.epochs;
    if (!e)
        e = ++s.epochs;
    s.current[type] = e;
    SCENE_LINKAGE_RULES_GAP_HOOK hook = s_gap_hook.load();
    if (hook)
        hook(type);
}

// Loads the stored rules of the type into the executor. The type's rules become current when at
// least one stored rule parsed and the records went to the executor's queue. update_all replaces
// the type's rules in one step of the executor, so a report detected meanwhile sees either the
// old rules or the loaded ones, never none; the paths that post no update_all empty the type.
void __load(uint8_t type, bool report)
{
    if (s.loaded[type]) {
        PR_NOTICE("scene linkage type %d have parse.", type);
        return;
    }
    scene_linkage_name_del_all(type);
    uint32_t real_cnt = 0;
    int rt = __real_count(type, &real_cnt);
    if (rt != 0) {
        __exe_delete_all(type);
        PR_ERR("read rule_type [%d] scene_linkage_cnt err. %d maybe not exist", type, rt);
        return;
    }
    PR_DEBUG("read __get_real_count_from_nvram rule_type:%d real_cnt:%d", type, (int)real_cnt);
    if (real_cnt == 0) {
        __exe_delete_all(type);
        PR_NOTICE("No rules.");
        if (report) {
            scene_linkage_takeover_text_post("[]", type);
            s.loaded[type] = 1;
        }
        return;
    }
    stored_rules rules;
    if (__read_stored(type, &rules) != 0) {
        __exe_delete_all(type);
        PR_ERR("No rules.");
        return;
    }
    if (rules.size() > real_cnt)
        rules.resize(real_cnt);
    std::string list = "[";
    std::vector<scene_linkage *> recs;
    std::vector<std::string> failed;
    uint32_t parsed = 0;
    for (auto &r : rules) {
        PR_DEBUG("parse ruleID:%s ", r.first.c_str());
        scene_linkage *rec = nullptr;
        int64_t gmt = 0;
        int prt = __scene_linkage_parse_and_add_2_mag(r.second.c_str(), type, 0, nullptr, &rec, &gmt);
        if (prt != 0) {
            PR_ERR("parse ruleID:%s err,ret:%d.", r.first.c_str(), prt);
            s.parse_err[type] = 1;
            failed.push_back(r.first);
            continue;
        }
        parsed++;
        if (!__append_entry(list, r.first.c_str(), gmt)) {
            scene_linkage_rule_free(rec);
            continue;
        }
        if (rec)
            recs.push_back(rec);
        else
            PR_NOTICE("ruleID:%s is disable.", r.first.c_str());
    }
    if (__exe_update_all(recs, type) != 0) {
        __exe_delete_all(type);
        PR_ERR("No rules.");
        return;
    }
    if (s.parse_err[type]) {
        PR_ERR("error rule num:%d", (int)failed.size());
        for (auto &id : failed)
            scene_linkage_storage_rule_remove(type, id.c_str());
    }
    if (list.size() > 1)
        list.back() = ']';
    else
        list = "[]";
    if (report) {
        scene_linkage_takeover_text_post(list.c_str(), type);
    } else {
        PR_DEBUG("no need upload takeover result");
    }
    s.loaded[type] = 1;
    if (parsed > 0)
        __set_current(type);
}

std::atomic<SCENE_LINKAGE_RULES_DONE_CB> s_done_cb{nullptr};
std::atomic<SCENE_LINKAGE_HAND_OFF_HOOK> s_hand_off_hook{nullptr};

// A load, a full update or a single-update batch of the type ended: its rules went to the
// executor's queue and the type's state is set.
void __rules_done(uint8_t type)
{
    SCENE_LINKAGE_RULES_DONE_CB cb = s_done_cb.load();
    if (cb)
        cb(type);
}

void __load_async_cb(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    uint8_t type = (uint8_t)(uintptr_t)arg;
    __load(type, false);
    s.loading[type]--;
    __rules_done(type);
}

// ---- full update -------------------------------------------------------------------------------

void __schedule(uint8_t type, uint32_t delay_ms)
{
    scene_linkage_update_from_server(type, delay_ms);
}

// One fetched rule into storage and executor; 0, -8 parse, -10113 storage, -1 executor.
int __update_one_rule(const char *text, const char *id, uint8_t type)
{
    if (type == 1)
        scene_linkage_rule_parse_check_set(1);
    int result = 0;
    scene_linkage *rec = nullptr;
    int rt = __scene_linkage_parse_and_add_2_mag(text, type, 0, nullptr, &rec, nullptr);
    if (rt != 0) {
        PR_ERR("scene_linkage_parse_rule %s, err:%d", id, rt);
        __log_err(id, rt, "scene linkage parse rule_2");
        result = -8;
    } else if ((rt = scene_linkage_storage_rule_write(type, id, text)) == SCENE_LINKAGE_STO_FULL) {
        scene_linkage_rule_free(rec);
        result = SCENE_LINKAGE_STO_FULL;
    } else if (rt != 0) {
        PR_ERR("write %s err.%d", id, rt);
        __log_err(id, rt, "scene linkage storage write_2");
        scene_linkage_rule_free(rec);
        result = SL_SYNC_STORAGE_ERR;
    } else if (rec) {
        if ((rt = __exe_update_single(rec, type)) != 0) {
            PR_ERR("scene_linkage_rule_update_single err:%d", rt);
            __log_err(id, rt, "scene linkage updata rule_2");
            scene_linkage_rule_free(rec);
            result = -1;
        }
    } else {
        __exe_delete_single(id, type);
        scene_linkage_name_del(type, id);
    }
    if (type == 1)
        scene_linkage_rule_parse_check_set(0);
    return result;
}

// Applies an answer array of rule details; *walked counts every element looked at, *refused the new
// rules the storage had no room for.
int __apply_details(const cJSON *arr, uint8_t type, uint32_t *walked, uint32_t *refused)
{
    *walked = 0;
    int n = cJSON_IsArray(arr) ? cJSON_GetArraySize(arr) : 0;
    if (n == 0) {
        PR_DEBUG("no rules");
        return 0;
    }
    for (int i = 0; i < n; i++) {
        const cJSON *item = cJSON_GetArrayItem(arr, i);
        if (!item) {
            PR_ERR("qx_cJSON_GetArrayItem failed, item: %d", i);
            return -9;
        }
        const cJSON *jid = cJSON_GetObjectItem(item, "id");
        if (!cJSON_IsString(jid)) {
            PR_ERR("Can't found rule id");
            return -9;
        }
        char *text = cJSON_PrintUnformatted(item);
        if (!text) {
            PR_ERR("scene datas is null");
            return -7;
        }
        char id[SCENE_LINKAGE_RULE_ID_LEN + 1];
        snprintf(id, sizeof id, "%s", jid->valuestring);
        (*walked)++;
        int rt = __update_one_rule(text, id, type);
        cJSON_free(text);
        if (rt == SCENE_LINKAGE_STO_FULL) {
            (*refused)++;
            continue;
        }
        if (rt != 0) {
            PR_ERR("__update_one_rule error, ret: %d ", rt);
            __remove_rule(id, type);
            if (rt == SL_SYNC_STORAGE_ERR) {
                PR_ERR("Storage Error, Return");
                return SL_SYNC_STORAGE_ERR;
            }
            PR_WARN("Error, But Still Continue, Will Let Cloud Takeover Later");
        }
    }
    return 0;
}

// What a full update leaves: the executor's rules of the type as they were (nothing ran, a retry is
// set, or a load set the state itself), rules a run may use (stored ones, or the cloud's word that
// there are none), or none although the cloud lists some (a LAN rule naming a gateway this one does
// not know yet is refused: a master just elected knows its members only once they joined it).
enum full_update_result { FULL_UPDATE_SAME, FULL_UPDATE_USABLE, FULL_UPDATE_NONE };

full_update_result __full_update(uint8_t type)
{
    if (__restoring()) {
        PR_NOTICE("stat is restore, so not sync linkage.");
        return FULL_UPDATE_SAME;
    }
    PR_NOTICE("__tmm___update_scene_lnkage_cb, rule_type:%d", type);
    uint32_t notices = s.notice_cnt[type];
    s.parse_err[type] = 0;
    if (!mqc_get_conn_stat()) {
        if (type == 1) {
            PR_NOTICE("Network is not good, so not try update lan scene_linkage");
            __load(type, true);
        } else {
            __schedule(type, (30 + kora_hal_random_range(30)) * 1000u);
        }
        return FULL_UPDATE_SAME;
    }
    s.resume[type] = 0;
    cJSON *list = nullptr;
    int rt = http_gw_linkage_rule_list_get(type, &list);
    if (rt != 0) {
        uint32_t fails = ++s.list_fail_cnt;
        PR_ERR("get linkage fail %d. maybe network error, num:%d.", rt, (int)fails);
        if (fails > 3) {
            s.list_fail_cnt = 0;
            __load(type, true);
        } else {
            __schedule(type, fails * 1000u);
        }
        return FULL_UPDATE_SAME;
    }
    s.list_fail_cnt = 0;
    if (!cJSON_IsArray(list)) {
        PR_ERR("get linkage rule list is null or error.");
        cJSON_Delete(list);
        __load(type, true);
        return FULL_UPDATE_SAME;
    }
    int total = cJSON_GetArraySize(list);
    PR_NOTICE("get linkage totalcnt:%d", total);
    if (total == 0) {
        __mark_set(type, true);
        PR_NOTICE("No Rule In Server");
        cJSON_Delete(list);
        __exe_delete_all(type);
        scene_linkage_rule_clear(type);
        __load(type, true);
        __mark_set(type, false);
        return FULL_UPDATE_USABLE;
    }
    std::map<std::string, int64_t> stored;
    bool have_map = __load_all_ruleid_and_modtime_from_disk(type, &stored) == 0;
    if (!have_map) {
        PR_ERR("Big Mistake, All Rule Will Be Updated");
        stored.clear();
    }
    // The cloud's ids, cut to 20 characters; an entry without both members refuses the list.
    std::map<std::string, int64_t> cloud;
    std::set<std::string> named; // every "ruleId" of the list, also of entries that refuse it
    std::vector<std::string> order;
    bool refused = false;
    for (int i = 0; i < total; i++) {
        const cJSON *e = cJSON_GetArrayItem(list, i);
        const cJSON *jid = cJSON_GetObjectItem(e, "ruleId");
        const cJSON *jgmt = cJSON_GetObjectItem(e, "gmtModified");
        if (cJSON_IsString(jid))
            named.insert(std::string(jid->valuestring).substr(0, SCENE_LINKAGE_RULE_ID_LEN));
        if (!cJSON_IsString(jid) || !cJSON_IsNumber(jgmt)) {
            refused = true;
            continue;
        }
        std::string id = std::string(jid->valuestring).substr(0, SCENE_LINKAGE_RULE_ID_LEN);
        if (!cloud.count(id))
            order.push_back(id);
        cloud[id] = (int64_t)jgmt->valuedouble;
    }
    cJSON_Delete(list);
    // Deletions: a stored rule stays only when the list names its id exactly.
    if (have_map) {
        for (auto &st : stored) {
            if (!named.count(st.first)) {
                __mark_set(type, true);
                PR_NOTICE("ruleId %s need to be deleted", st.first.c_str());
                __remove_rule(st.first.c_str(), type);
            }
        }
    }
    if (refused) {
        PR_ERR("Fatal error, obj parse error");
        PR_ERR("__parse_simple_rule_list error, %d", -1);
        __schedule(type, 600000);
        return FULL_UPDATE_SAME;
    }
    // New rules take the room left below rule_max in list order; the rest is refused unfetched
    // (the cloud keeps running what is not in the takeover report).
    uint32_t room = 0, n_refused = 0;
    const uint32_t rule_max = scene_linkage_storage_rule_max_get();
    scene_linkage_sto_meta meta;
    if (have_map && scene_linkage_storage_get_meta(type, &meta) == 0)
        room = meta.real_cnt < rule_max ? rule_max - meta.real_cnt : 0;
    std::vector<std::string> need;
    for (auto &id : order) {
        auto st = stored.find(id);
        int64_t have = st == stored.end() ? 0 : st->second;
        if (cloud[id] > have) {
            if (st == stored.end() && have_map) {
                if (room == 0) {
                    n_refused++;
                    continue;
                }
                room--;
            }
            if (st == stored.end())
                PR_NOTICE("ruleId %s need to be added", id.c_str());
            else
                PR_NOTICE("ruleId %s need to be updated", id.c_str());
            need.push_back(id);
        }
    }
    if (need.empty())
        PR_NOTICE(" No Need Update Or Add");
    else
        __mark_set(type, true);
    bool failed = false, storage_bad = false;
    uint32_t updated = 0;
    for (size_t at = 0; at < need.size() && !failed; at += SL_DETAIL_BATCH) {
        cJSON *ids = cJSON_CreateArray();
        for (size_t i = at; i < need.size() && i < at + SL_DETAIL_BATCH; i++)
            cJSON_AddItemToArray(ids, cJSON_CreateString(need[i].c_str()));
        cJSON *details = nullptr;
        rt = http_gw_linkage_rule_detail_get(ids, type, &details);
        cJSON_Delete(ids);
        if (rt != 0 || !details) {
            __log_err(nullptr, rt, "get need rules detail");
            PR_ERR("get linkage fail %d. maybe network error. %d:%d", rt, (int)at, (int)need.size());
            cJSON_Delete(details);
            failed = true;
            break;
        }
        uint32_t walked = 0;
        rt = __apply_details(details, type, &walked, &n_refused);
        cJSON_Delete(details);
        updated += walked;
        if (rt != 0) {
            PR_ERR("write flash err.%d", rt);
            failed = true;
            if (rt == SL_SYNC_STORAGE_ERR) {
                storage_bad = true;
                s.parse_err[type] = 1;
            }
        }
    }
    if (n_refused)
        PR_WARN("rule_max %u reached, rules refused:%u, rule_type:%d", rule_max, n_refused, type);
    PR_NOTICE("scene linkage update info, rule_type=%d, total_num=%d, need_update_num=%d, real_update_num=%d, "
              "refused_num=%u",
              type, total, (int)need.size(), (int)updated, n_refused);
    if (!failed)
        __mark_set(type, false);
    if (updated > 0) {
        if (scene_linkage_storage_get_meta(type, &meta) == 0)
            scene_linkage_storage_set_meta(type, &meta, 1);
        if (__upload_takeover_result_from_disk(type) != 0) {
            PR_ERR("__upload_takeover_result_from_disk error");
            s.loaded[type] = 0;
            if (type == 1)
                scene_linkage_rule_parse_check_set(1);
            __load(type, true);
            if (type == 1)
                scene_linkage_rule_parse_check_set(0);
        }
    }
    if (!failed || storage_bad) {
        uint32_t now = s.notice_cnt[type];
        if (now == notices) {
            PR_NOTICE("Thank God,  scene_linkage_update_from_server rule_type:%d over", type);
        } else {
            PR_NOTICE("scene linkage update all retry. rule_type:%d cnt:%d newcnt:%d ", type, (int)notices, (int)now);
            __schedule(type, 2000);
        }
    } else {
        PR_NOTICE("process rule detail fail and storage db is fine, retry scene_linkage_update_from_server");
        __schedule(type, 300000);
    }
    uint32_t kept = 0;
    return __real_count(type, &kept) == 0 && kept > 0 ? FULL_UPDATE_USABLE : FULL_UPDATE_NONE;
}

// A full update that ended with rules a run may use makes them current; one that left none while
// the cloud lists some leaves the state as it was (a caller waiting for the rules asks again). The
// state is set on this thread before the update counts as ended and before the rules-done callback.
void __full_update_cb(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    uint8_t type = (uint8_t)(uintptr_t)arg;
    full_update_result res = __full_update(type);
    {
        std::lock_guard<std::mutex> g(s.sched_mutex);
        if (res == FULL_UPDATE_USABLE)
            __set_current(type);
        else if (res == FULL_UPDATE_NONE)
            PR_NOTICE("rule_type:%d none of the listed rules taken: not current", type);
        s.updating[type]--;
    }
    s.running--;
    __rules_done(type);
}

// Hands a full update of the type to its temporary thread. With clear_flag (the pending or the
// soon flag of the type) the flag goes down in the same step as the update counts as running, and
// up again when the hand-off fails. 0 or the pool's code.
int __hand_full_update(uint8_t type, std::atomic<int> *clear_flag)
{
    {
        std::lock_guard<std::mutex> g(s.sched_mutex);
        s.updating[type]++;
        s.running++;
        if (clear_flag)
            *clear_flag = 0;
    }
    int rt = gw_thread_pool_temp_add(s.temp_update[type], __full_update_cb, (void *)(uintptr_t)type);
    if (rt != 0) {
        std::lock_guard<std::mutex> g(s.sched_mutex);
        if (clear_flag)
            *clear_flag = 1;
        s.updating[type]--;
        s.running--;
        return rt;
    }
    SCENE_LINKAGE_HAND_OFF_HOOK hook = s_hand_off_hook.load();
    if (hook)
        hook(type);
    return 0;
}

void __update_all_tm_cb(GW_TM_MSG_S *)
{
    bool retry = false;
    for (uint8_t type = 0; type < LINKAGE_RULE_NUM; type++) {
        if (!s.pending[type])
            continue;
        PR_NOTICE("update all %d", type);
        if (__hand_full_update(type, &s.pending[type]) != 0)
            retry = true;
    }
    if (retry) {
        {
            std::lock_guard<std::mutex> g(s.sched_mutex);
            s.all_due_ms = uni_time_get_uptime_ms() + SL_HAND_RETRY_MS;
        }
        int rt = gw_thread_pool_start_tm_msg(s.thr, s.tm_all, SL_HAND_RETRY_MS, TIMER_ONCE);
        if (rt != 0) {
            __log_err(nullptr, rt, "gw thread pool start tm_1");
            PR_ERR("gw_thread_pool_start_tm_msg error:%d", rt);
        }
    }
}

// Starts the timer of the full updates fetch_soon asked for; when it cannot run, the asks are
// forgotten (a later ask tries again). The caller has set soon_armed.
void __soon_arm(uint32_t ms)
{
    int rt = gw_thread_pool_start_tm_msg(s.thr, s.tm_soon, ms, TIMER_ONCE);
    if (rt == 0)
        return;
    PR_ERR("gw_thread_pool_start_tm_msg error:%d", rt);
    std::lock_guard<std::mutex> g(s.sched_mutex);
    s.soon_armed = false;
    for (uint8_t t = 0; t < LINKAGE_RULE_NUM; t++)
        s.soon[t] = 0;
}

// The full updates fetch_soon asked for.
void __soon_tm_cb(GW_TM_MSG_S *)
{
    {
        std::lock_guard<std::mutex> g(s.sched_mutex);
        s.soon_armed = false; // an ask from now on arms the timer again
    }
    bool retry = false;
    for (uint8_t type = 0; type < LINKAGE_RULE_NUM; type++) {
        if (!s.soon[type])
            continue;
        PR_NOTICE("fetch soon %d", type);
        if (__hand_full_update(type, &s.soon[type]) != 0)
            retry = true;
    }
    if (!retry)
        return;
    {
        std::lock_guard<std::mutex> g(s.sched_mutex);
        if (s.soon_armed)
            return; // armed again meanwhile, sooner
        s.soon_armed = true;
    }
    __soon_arm(SL_HAND_RETRY_MS);
}

void __cycle_tm_cb(GW_TM_MSG_S *)
{
    uint32_t next_s = 43200 + kora_hal_random_range(43200);
    PR_NOTICE("update all cycle, next_time_s %d", (int)next_s);
    __start_tm(s.tm_cycle, next_s * 1000u);
    for (uint8_t type = 0; type < LINKAGE_RULE_NUM; type++)
        if (__hand_full_update(type, nullptr) != 0)
            PR_ERR("gw_thread_pool_temp_add faild");
}

// ---- takeover and ability reports --------------------------------------------------------------

void __takeover_send_cb(GW_THREAD_POOL_TEMP_HDL_S *, void *)
{
    if (__restoring()) {
        // The texts stay in their slots; the timer looks again, so they go once the restore ended.
        PR_NOTICE("stat is restore, so not takeover");
        __start_tm(s.tm_takeover, 10000);
        return;
    }
    char *texts[LINKAGE_RULE_NUM];
    {
        std::lock_guard<std::mutex> g(s.mutex);
        for (int t = 0; t < LINKAGE_RULE_NUM; t++) {
            texts[t] = s.takeover[t];
            s.takeover[t] = nullptr;
        }
    }
    for (uint8_t t = 0; t < LINKAGE_RULE_NUM; t++) {
        if (!texts[t])
            continue;
        // The rules the report names are on the disk before the cloud hears of them.
        cJSON *arr = cJSON_Parse(texts[t]);
        int rt = !arr ? -8 : scene_linkage_storage_sync(t);
        if (rt == 0)
            rt = http_gw_linkage_rule_takeover_all(t, arr, nullptr);
        cJSON_Delete(arr);
        if (rt != 0) {
            PR_ERR("gw update linkage rule localize error:%d. %d ", rt, t);
            __start_tm(s.tm_takeover, 60000);
            break;
        }
        PR_NOTICE("gw update linkage rule localize success. %d ", t);
        pal_free(texts[t]);
        texts[t] = nullptr;
    }
    std::lock_guard<std::mutex> g(s.mutex);
    for (int t = 0; t < LINKAGE_RULE_NUM; t++) {
        if (!texts[t])
            continue;
        if (s.takeover[t]) {
            PR_NOTICE("gw update linkage rule retry user new rule. %d ", t);
            pal_free(texts[t]);
        } else {
            PR_NOTICE("gw update linkage rule retry. %d ", t);
            s.takeover[t] = texts[t];
        }
    }
}

void __takeover_tm_cb(GW_TM_MSG_S *)
{
    if (!mqc_get_conn_stat()) {
        __start_tm(s.tm_takeover, 10000);
        return;
    }
    bool any = false;
    {
        std::lock_guard<std::mutex> g(s.mutex);
        any = s.takeover[0] || s.takeover[1];
    }
    if (any && gw_thread_pool_temp_add(s.temp_report, __takeover_send_cb, nullptr) != 0)
        __start_tm(s.tm_takeover, 5000);
}

void __ability_send_cb(GW_THREAD_POOL_TEMP_HDL_S *, void *)
{
    cJSON *res = nullptr;
    int rt = http_gw_linkage_ability_report(&res);
    if (rt == 0 && res) {
        s.ability_ok = 1;
    } else {
        PR_ERR("report linkage ability fail %d. ", rt);
        __start_tm(s.tm_ability, 20000);
    }
    cJSON_Delete(res);
}

void __ability_tm_cb(GW_TM_MSG_S *)
{
    if (s.ability_ok) {
        PR_NOTICE("report_ability already ok");
        return;
    }
    if (!mqc_get_conn_stat()) {
        __start_tm(s.tm_ability, 10000);
        return;
    }
    uint8_t n = ++s.ability_cnt;
    if (n > 3) {
        s.ability_cnt = 4; // stays above 3 for the rest of the run
        PR_ERR("rpt ability failed. so not report");
        return;
    }
    PR_NOTICE("report_ability");
    if (gw_thread_pool_temp_add(s.temp_report, __ability_send_cb, nullptr) != 0)
        __start_tm(s.tm_ability, 10000);
}

// ---- change notices and single-rule updates ----------------------------------------------------

// A takeover-single failure: the rule's removal is on the disk first.
int __takeover_single(const char *id, int64_t gmt, uint8_t type, const char *code)
{
    int rt = scene_linkage_storage_sync(type);
    return rt != 0 ? rt : http_gw_linkage_sig_rule_takeover(id, gmt, type, code);
}

// Fetches one rule and puts it in storage and executor; *put tells whether a rule went to the
// executor's queue.
int __update_single_rule(const char *id, uint8_t type, bool *put)
{
    cJSON *ids = cJSON_CreateArray();
    cJSON_AddItemToArray(ids, cJSON_CreateString(id));
    cJSON *arr = nullptr;
    int rt = http_gw_linkage_rule_detail_get(ids, type, &arr);
    cJSON_Delete(ids);
    if (rt != 0 || !arr) {
        __log_err(id, rt, "get rule detail");
        PR_ERR("get linkage fail %d. maybe network error,begin whole linkage rules get.", rt);
        cJSON_Delete(arr);
        return rt != 0 ? rt : -1;
    }
    int n = cJSON_IsArray(arr) ? cJSON_GetArraySize(arr) : 0;
    if (n == 0) {
        PR_NOTICE("no array size");
        cJSON_Delete(arr);
        return 0;
    }
    if (n > 1) {
        PR_ERR("array size more than 1,num:%d", n);
        cJSON_Delete(arr);
        return -1;
    }
    const cJSON *item = cJSON_GetArrayItem(arr, 0);
    const cJSON *jid = item ? cJSON_GetObjectItem(item, "id") : nullptr;
    const cJSON *jgmt = item ? cJSON_GetObjectItem(item, "gmtModified") : nullptr;
    char *text = nullptr;
    int bad = 0;
    const char *why = nullptr;
    if (!item) {
        bad = -9, why = "no rule";
    } else if (!cJSON_IsString(jid)) {
        bad = -9, why = "no id";
    } else if (strncmp(jid->valuestring, id, SCENE_LINKAGE_RULE_ID_LEN) != 0 ||
               strlen(jid->valuestring) > SCENE_LINKAGE_RULE_ID_LEN) {
        PR_ERR("fatal error, id is wrong");
        bad = -1, why = "id is wrong";
    } else if (!cJSON_IsNumber(jgmt)) {
        bad = -9, why = "gmtModified don't exist";
    } else if (!(text = cJSON_PrintUnformatted(item))) {
        bad = -8, why = "scene datas is null";
    }
    if (bad) {
        __log_err(id, bad, why);
        cJSON_Delete(arr);
        return -1;
    }
    int64_t gmt = (int64_t)jgmt->valuedouble;
    cJSON_Delete(arr);
    PR_NOTICE("ruleId: %s , gmtModified: %" PRId64, id, gmt);
    if (type == 1)
        scene_linkage_rule_parse_check_set(1);
    __remove_rule(id, type);
    scene_linkage *rec = nullptr;
    int result = 0;
    rt = __scene_linkage_parse_and_add_2_mag(text, type, 0, nullptr, &rec, nullptr);
    if (rt != 0) {
        PR_ERR("scene_linkage_parse_rule err:%d", rt);
        __remove_rule(id, type);
        __log_err(id, rt, "scene linkage parse rule");
        __takeover_single(id, gmt, type, rt == -4 ? "F2004" : "F2003");
        result = rt;
    } else if ((rt = scene_linkage_storage_rule_write(type, id, text)) != 0 ||
               (rt = scene_linkage_storage_sync(type)) != 0) { // on the disk before "200" goes out
        scene_linkage_rule_free(rec);
        __remove_rule(id, type);
        __log_err(id, rt, "scene linkage storage write");
        __takeover_single(id, gmt, type, "F2001");
        PR_ERR("write %s err.%d", id, rt);
        result = rt;
    } else if (rec && (rt = __exe_update_single(rec, type)) != 0) {
        PR_ERR("scene_linkage_rule_update_single err:%d", rt);
        scene_linkage_rule_free(rec);
        __remove_rule(id, type);
        __log_err(id, rt, "scene linkage updata rule");
        __takeover_single(id, gmt, type, "F2100");
        result = rt;
    } else {
        if (rec)
            *put = true;
        rt = http_gw_linkage_sig_rule_takeover(id, gmt, type, "200");
        if (rt != 0) {
            PR_ERR("http_gw_linakge_sig_rule_takeover_success err:%d", rt);
            result = rt;
        }
    }
    cJSON_free(text);
    if (type == 1)
        scene_linkage_rule_parse_check_set(0);
    return result;
}

void __msg_update_single(GW_THREAD_POOL_TEMP_HDL_S *, void *)
{
    for (uint8_t type = 0; type < LINKAGE_RULE_NUM; type++) {
        bool ran = false; // single-rule updates of the type ran
        std::vector<std::string> batch;
        {
            std::lock_guard<std::mutex> g(s.single_mutex[type]);
            batch.swap(s.single[type]);
        }
        if (batch.empty())
            continue;
        if (batch.size() > SL_SINGLE_BATCH_MAX) {
            PR_NOTICE("Need update all rules,ll_update_list.type:%d, rule_num:%d", type, (int)batch.size());
            __schedule(type, 50);
        } else {
            bool ok = true, put = false;
            for (auto it = batch.rbegin(); it != batch.rend(); ++it) { // newest first
                PR_NOTICE("scene_linkage_update_task rule_type:%d ruleId:%s ", type, it->c_str());
                if (__update_single_rule(it->c_str(), type, &put) != 0) {
                    ok = false;
                    break;
                }
            }
            if (ok) {
                PR_NOTICE("__msg_update_single OK");
                s.loaded[type] = 1;
            } else {
                PR_NOTICE("__msg_update_single, restart timer 50ms, rule_type:%d", type);
                __schedule(type, 50);
            }
            if (put)
                __set_current(type);
            ran = true;
        }
        scene_linkage_sto_meta meta;
        if (scene_linkage_storage_get_meta(type, &meta) == 0)
            scene_linkage_storage_set_meta(type, &meta, 1);
        if (ran)
            __rules_done(type);
    }
}

void __msg_update_single_cb(GW_THREAD_POOL_TEMP_HDL_S *hdl, void *arg)
{
    __msg_update_single(hdl, arg);
    s.running--;
}

void __single_tm_cb(GW_TM_MSG_S *)
{
    s.running++;
    if (gw_thread_pool_temp_add(s.temp_single, __msg_update_single_cb, nullptr) != 0) {
        s.running--;
        PR_ERR("gw_thread_pool_temp_add faild");
        __start_tm(s.tm_single, 5000);
    }
}

void __tm_release(GW_TM_MSG_S **tm)
{
    if (*tm) {
        gw_thread_pool_release_tm_msg(s.thr, *tm);
        *tm = nullptr;
    }
}

} // namespace

void scene_linkage_rule_sync_exe_ops_set(const scene_linkage_rule_sync_exe_ops *ops)
{
    std::lock_guard<std::mutex> g(s_ops_mutex);
    if (ops)
        s_ops = *ops;
    else
        s_ops = {};
}

void scene_linkage_set_init_sync_cloud(int flag)
{
    PR_NOTICE("set_init_sync_cloud %d", flag);
    s_init_sync = flag ? 1 : 0;
}

int scene_linkage_get_init_sync_cloud(void)
{
    return s_init_sync.load();
}

int scene_linkage_rule_sync_is_inited(void)
{
    return s.inited.load();
}

int scene_linkage_rule_sync_init(void)
{
    if (s.inited) {
        PR_NOTICE("the scene linkage is inited");
        return 0;
    }
    for (int t = 0; t < LINKAGE_RULE_NUM; t++) {
        s.loaded[t] = 0;
        s.notice_cnt[t] = 0;
        s.pending[t] = 0;
        s.pending_delay[t] = 0;
        s.parse_err[t] = 0;
        s.resume[t] = 0;
        s.current[t] = 0;
        s.updating[t] = 0;
        s.loading[t] = 0;
        s.soon[t] = 0;
    }
    s.all_due_ms = 0;
    s.soon_armed = false;
    s.list_fail_cnt = 0;
    s.ability_ok = 0;
    s.ability_cnt = 0;
    int rt = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &s_req, &s.thr);
    if (rt != 0) {
        PR_ERR("gw_thread_pool_get fail:%d", rt);
        return rt;
    }
    struct {
        GW_TM_MSG_S **tm;
        GW_TM_MSG_CB cb;
    } tms[] = {{&s.tm_single, __single_tm_cb},
               {&s.tm_all, __update_all_tm_cb},
               {&s.tm_cycle, __cycle_tm_cb},
               {&s.tm_takeover, __takeover_tm_cb},
               {&s.tm_ability, __ability_tm_cb},
               {&s.tm_soon, __soon_tm_cb}};
    for (auto &t : tms) {
        if (*t.tm)
            continue;
        if ((rt = gw_thread_pool_cr_tm_msg_hand(s.thr, t.cb, nullptr, t.tm)) != 0) {
            PR_ERR("gw_thread_pool_cr_tm_msg_hand err:%d", rt);
            return rt;
        }
    }
    for (GW_THREAD_POOL_TEMP_HDL_S **h : {&s.temp_update[0], &s.temp_update[1], &s.temp_single, &s.temp_report}) {
        if (*h)
            continue;
        if ((rt = gw_thread_pool_temp_get(h)) != 0) {
            PR_ERR("gw_thread_pool_temp_get fail:%d", rt);
            return rt;
        }
    }
    for (int t = 0; t < LINKAGE_RULE_NUM; t++) {
        std::lock_guard<std::mutex> g(s.single_mutex[t]);
        s.single[t].clear();
    }
    PR_NOTICE("scene_linkage_rule_sync_init");
    {
        std::lock_guard<std::mutex> g(s_mark_mutex);
        s_mark = __mark_read();
        for (uint8_t t = 0; t < LINKAGE_RULE_NUM; t++) {
            s.resume[t] = (s_mark >> t) & 1;
            if (s.resume[t])
                PR_NOTICE("rule_type:%d sync unfinished, full update once the cloud is online", t);
        }
    }
    qx_subscribe_event(SL_EVT_MQTT_CON, "lkg_rule_up", __mqtt_con_cb, SUBSCRIBE_TYPE_NORMAL);
    s.inited = 1;
    __load(0, false);
    __rules_done(0);
    rt = gw_thread_pool_start_tm_msg(s.thr, s.tm_cycle, (7200 + kora_hal_random_range(3600)) * 1000u, TIMER_ONCE);
    if (rt != 0) {
        PR_ERR("gw_thread_pool_start_tm_msg inited fail:%d", rt);
        s.inited = 0;
        return rt;
    }
    if (mqc_get_conn_stat())
        __mqtt_con_cb(nullptr);
    if (!s_init_sync)
        return 0;
    uint32_t cnt = 0;
    __real_count(0, &cnt);
    uint32_t h = cnt > 0 ? kora_hal_random_range(290) : kora_hal_random_range(15);
    __start_tm(s.tm_ability, (h + 10) * 1000u);
    scene_linkage_update_from_server(0, (h + 12) * 1000u);
    return 0;
}

int scene_linkage_update_from_server_ret(int linkage_type, uint32_t delay_ms)
{
    if (!s.inited) {
        PR_ERR("sceme don't init.");
        return -23;
    }
    if (!__type_ok(linkage_type, "scene_linkage_update_from_server"))
        return -2;
    if (!s.ability_ok)
        __start_tm(s.tm_ability, 1000);
    if (s.resume[linkage_type] && delay_ms > SL_RESUME_DELAY_MS && mqc_get_conn_stat())
        delay_ms = SL_RESUME_DELAY_MS;
    PR_NOTICE("scene_linkage_update_from_server linkage_type:%d delaymS:%d", linkage_type, (int)delay_ms);
    {
        std::lock_guard<std::mutex> g(s.sched_mutex);
        s.pending_delay[linkage_type] = delay_ms;
        s.pending[linkage_type] = 1;
        s.all_due_ms = uni_time_get_uptime_ms() + delay_ms;
    }
    if (gw_thread_pool_start_tm_msg(s.thr, s.tm_all, delay_ms, TIMER_ONCE) != 0)
        return SL_SYNC_ERR_TIMER;
    return 0;
}

void scene_linkage_update_from_server(int linkage_type, uint32_t delay_ms)
{
    if (!s.inited) {
        PR_ERR("sceme don't init.");
        return;
    }
    if (!__type_ok(linkage_type, "scene_linkage_update_from_server"))
        return;
    if (__restoring()) {
        PR_NOTICE("stat is restore, so not update_from_server.");
        return;
    }
    if (scene_linkage_update_from_server_ret(linkage_type, delay_ms) != 0)
        PR_ERR("gw_thread_pool_start_tm_msg error:%d", SL_SYNC_ERR_TIMER);
}

int scene_linkage_update_pending(int linkage_type, uint32_t *delay_ms)
{
    if (linkage_type < 0 || linkage_type >= LINKAGE_RULE_NUM || !s.pending[linkage_type])
        return 0;
    if (delay_ms)
        *delay_ms = s.pending_delay[linkage_type];
    return 1;
}

int scene_linkage_rule_sync_idle(void)
{
    for (int t = 0; t < LINKAGE_RULE_NUM; t++) {
        std::lock_guard<std::mutex> g(s.single_mutex[t]);
        if (s.pending[t] || !s.single[t].empty())
            return 0;
    }
    return s.running.load() == 0 ? 1 : 0;
}

void scene_linkage_rule_load(uint8_t linkage_type)
{
    if (!__type_ok(linkage_type, "scene_linkage_rule_load"))
        return;
    __load(linkage_type, true);
    __rules_done(linkage_type);
}

void scene_linkage_rule_load_async(uint8_t linkage_type)
{
    if (!s.inited) {
        PR_ERR("sceme don't init.");
        return;
    }
    if (!__type_ok(linkage_type, "scene_linkage_rule_load_async") || s.loaded[linkage_type])
        return;
    s.loading[linkage_type]++;
    if (gw_thread_pool_temp_add(s.temp_update[linkage_type], __load_async_cb, (void *)(uintptr_t)linkage_type) != 0) {
        s.loading[linkage_type]--;
        PR_ERR("gw_thread_pool_temp_add faild");
    }
}

int scene_linkage_rule_sync_rules_current(uint8_t linkage_type)
{
    return linkage_type < LINKAGE_RULE_NUM && s.current[linkage_type].load() ? 1 : 0;
}

uint32_t scene_linkage_rule_sync_rules_epoch(uint8_t linkage_type)
{
    return linkage_type < LINKAGE_RULE_NUM ? s.current[linkage_type].load() : 0;
}

void scene_linkage_rule_sync_set_gap_hook(SCENE_LINKAGE_RULES_GAP_HOOK hook)
{
    s_gap_hook = hook;
}

void scene_linkage_rule_sync_fetch_soon(uint8_t linkage_type)
{
    if (!s.inited) {
        PR_ERR("sceme don't init.");
        return;
    }
    if (!__type_ok(linkage_type, "scene_linkage_rule_sync_fetch_soon"))
        return;
    if (__restoring())
        return; // no full update runs while a restore does
    uint64_t now = uni_time_get_uptime_ms();
    {
        std::lock_guard<std::mutex> g(s.sched_mutex);
        // A running update sets the state when it ends, and one due within the delay comes first.
        if (s.updating[linkage_type] > 0 || s.current[linkage_type] || s.soon[linkage_type])
            return;
        if (s.pending[linkage_type] && s.all_due_ms <= now + SL_SOON_DELAY_MS)
            return;
        s.soon[linkage_type] = 1;
        if (s.soon_armed)
            return; // the timer runs already, due within its delay
        s.soon_armed = true;
    }
    PR_NOTICE("scene_linkage_rule_sync_fetch_soon linkage_type:%d delaymS:%u", linkage_type, SL_SOON_DELAY_MS);
    __soon_arm(SL_SOON_DELAY_MS);
}

void scene_linkage_rule_sync_hand_off_hook_set(SCENE_LINKAGE_HAND_OFF_HOOK hook)
{
    s_hand_off_hook = hook;
}

int scene_linkage_rule_sync_settled(uint8_t linkage_type)
{
    if (linkage_type >= LINKAGE_RULE_NUM)
        return 0;
    std::lock_guard<std::mutex> g(s.sched_mutex);
    return !s.pending[linkage_type] && s.updating[linkage_type] == 0 && s.loading[linkage_type] == 0 ? 1 : 0;
}

void scene_linkage_rule_sync_reg_done_cb(SCENE_LINKAGE_RULES_DONE_CB cb)
{
    s_done_cb = cb;
}

int scene_linkage_rule_is_loaded(uint8_t linkage_type)
{
    return linkage_type < LINKAGE_RULE_NUM ? s.loaded[linkage_type].load() : 0;
}

void scene_linkage_rule_sync_rules_stale(uint8_t linkage_type)
{
    if (linkage_type >= LINKAGE_RULE_NUM)
        return;
    s.current[linkage_type] = 0;
    s.loaded[linkage_type] = 0; // the next load parses the stored rules again
}

void scene_linkage_rule_clear(uint8_t linkage_type)
{
    if (!__type_ok(linkage_type, "scene_linkage_rule_clear"))
        return;
    scene_linkage_storage_rule_remove_all(linkage_type);
    s.loaded[linkage_type] = 0;
    s.current[linkage_type] = 0;
}

int scene_linkage_storage_clear_all(void)
{
    PR_DEBUG("scene linkage storage clear all");
    for (uint8_t type = 0; type < LINKAGE_RULE_NUM; type++)
        scene_linkage_storage_rule_remove_all(type);
    return 0;
}

int scene_linkage_rule_update_by_text(const char *text)
{
    if (!s.inited)
        return 0;
    char id[SCENE_LINKAGE_RULE_ID_LEN + 1] = "";
    scene_linkage *rec = nullptr;
    int rt = __scene_linkage_parse_and_add_2_mag(text, 0, 0, id, &rec, nullptr);
    if (rt != 0) {
        __log_err(id[0] ? id : nullptr, rt, "scene linkage parse rule");
        return rt;
    }
    if (!rec) {
        __exe_delete_single(id, 0);
        return 0;
    }
    rt = __exe_update_single(rec, 0);
    if (rt != 0) {
        scene_linkage_rule_free(rec);
        __log_err(id, rt, "scene linkage updata rule");
        return rt;
    }
    __set_current(0);
    __rules_done(0);
    return 0;
}

int scene_linkage_update_from_mq(const cJSON *data)
{
    if (!s.inited) {
        PR_ERR("sceme don't init.");
        return -2;
    }
    if (!data) {
        PR_ERR("param null.");
        return -2;
    }
    const cJSON *nt = cJSON_GetObjectItem(data, "noticeType");
    if (!cJSON_IsNumber(nt)) {
        PR_ERR("Scene linkage update json param noticeType invalid.");
        return -9;
    }
    const cJSON *lt = cJSON_GetObjectItem(data, "linkageType");
    uint8_t type = cJSON_IsNumber(lt) ? (uint8_t)(lt->valueint - 1) : 0;
    if (type >= LINKAGE_RULE_NUM) {
        PR_ERR("rule_type[%d] invalid.", type);
        return -2;
    }
    int notice = nt->valueint;
    if (notice == 6) {
        if (!cJSON_IsNumber(lt)) {
            PR_ERR("Scene linkage update json param linkageType invalid.");
            return -9;
        }
        uint32_t n = ++s.notice_cnt[type];
        PR_NOTICE("Scene linkage update mutil rule. rule_type:%d update_cnt:%d", type, (int)n);
        __schedule(type, 1500);
        return 0;
    }
    if (notice > 6 || notice < 0)
        return 0;
    const cJSON *rid = cJSON_GetObjectItem(data, "ruleId");
    if (!cJSON_IsString(rid)) {
        PR_ERR("Scene linkage update json param ruleId invalid.");
        return -9;
    }
    if (!rid->valuestring[0]) {
        PR_NOTICE("Scene linkage update mutil rule. rule_type:%d update_cnt:%d", type, (int)s.notice_cnt[type].load());
        __schedule(type, 1500);
        return 0;
    }
    uint32_t n = ++s.notice_cnt[type];
    PR_NOTICE("Scene linkage update signgle rule_type:%d ruleId:%s nt_type:%d update_cnt:%d.", type, rid->valuestring,
              notice, (int)n);
    if (notice == 1) {
        char id[SCENE_LINKAGE_RULE_ID_LEN + 1];
        snprintf(id, sizeof id, "%s", rid->valuestring);
        __remove_rule(id, type);
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(s.single_mutex[type]);
        s.single[type].emplace_back(std::string(rid->valuestring).substr(0, SCENE_LINKAGE_RULE_ID_LEN));
    }
    int rt = gw_thread_pool_start_tm_msg(s.thr, s.tm_single, 2000, TIMER_ONCE);
    if (rt != 0) {
        __log_err(nullptr, rt, "gw thread pool start tm_2");
        PR_ERR("gw_thread_pool_start_tm_msg error:%d", rt);
    }
    return 0;
}

void scene_linkage_takeover_text_post(const char *text, uint8_t linkage_type)
{
    if (!text) {
        PR_ERR("Param is null.");
        return;
    }
    if (linkage_type >= LINKAGE_RULE_NUM || !s.inited)
        return;
    PR_DEBUG("update ruleId len:%d,  ruleid:%s.", (int)strlen(text), text);
    if (!text[0]) {
        PR_ERR("ruleId len is 0.");
        return;
    }
    char *copy = mm_strdup(text);
    if (!copy)
        return;
    gw_thread_pool_stop_tm_msg(s.thr, s.tm_takeover);
    {
        std::lock_guard<std::mutex> g(s.mutex);
        pal_free(s.takeover[linkage_type]);
        s.takeover[linkage_type] = copy;
    }
    if (mqc_get_conn_stat()) {
        if (gw_thread_pool_temp_add(s.temp_report, __takeover_send_cb, nullptr) != 0)
            __start_tm(s.tm_takeover, 5000);
    } else {
        __start_tm(s.tm_takeover, 10000);
    }
}

int __upload_takeover_result_from_disk(uint8_t linkage_type)
{
    if (linkage_type >= LINKAGE_RULE_NUM)
        return -2;
    std::map<std::string, int64_t> ids;
    int rt = __load_all_ruleid_and_modtime_from_disk(linkage_type, &ids);
    if (rt != 0) {
        PR_ERR("__load_all_ruleid_and_modtime_from_disk error");
        return rt;
    }
    if (ids.empty()) {
        PR_NOTICE("No Rule");
        scene_linkage_takeover_text_post("[]", linkage_type);
        return 0;
    }
    cJSON *arr = cJSON_CreateArray();
    if (!arr)
        return -3;
    for (auto &e : ids) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "ruleId", e.first.c_str());
        cJSON_AddNumberToObject(o, "gmtModified", (double)e.second);
        cJSON_AddItemToArray(arr, o);
    }
    int n = cJSON_GetArraySize(arr);
    if ((size_t)n != ids.size()) {
        PR_ERR("op_ret: %d, json_num: %d, mp_num: %d", 0, n, (int)ids.size());
        cJSON_Delete(arr);
        return -1;
    }
    char *text = cJSON_PrintUnformatted(arr);
    cJSON_Delete(arr);
    if (!text) {
        PR_ERR("rule_id_list_buf is null");
        return -3;
    }
    scene_linkage_takeover_text_post(text, linkage_type);
    cJSON_free(text);
    return 0;
}

int scene_linkage_ability_reported(void)
{
    return s.ability_ok.load();
}

int scene_linkage_modify_time_changed(uint8_t linkage_type, uint32_t modify_time)
{
    scene_linkage_sto_meta meta;
    if (scene_linkage_storage_get_meta(linkage_type, &meta) != 0)
        return 1;
    PR_DEBUG("modify_time storage:%d, cloud:%d, rule_type:%d", (int)meta.last_time, (int)modify_time, linkage_type);
    return meta.last_time != modify_time ? 1 : 0;
}

int scene_linkage_update_from_engr(uint8_t linkage_type, uint32_t total_cnt, uint32_t modify_time,
                                   const cJSON *json)
{
    if (!s.inited) {
        PR_ERR("sceme don't init.");
        return -2;
    }
    if (linkage_type >= LINKAGE_RULE_NUM || !json) {
        PR_ERR("scene_linkage_update_from_engr linkage_type:%d LINKAGE_RULE_NUM:%d", linkage_type, LINKAGE_RULE_NUM);
        return -2;
    }
    const cJSON *rules = cJSON_GetObjectItem(json, "rules");
    int n = cJSON_IsArray(rules) ? cJSON_GetArraySize(rules) : 0;
    for (int i = 0; i < n; i++) {
        const cJSON *item = cJSON_GetArrayItem(rules, i);
        const cJSON *jid = item ? cJSON_GetObjectItem(item, "id") : nullptr;
        int rt = 0;
        if (!item || !jid) {
            rt = -9;
        } else {
            char *text = cJSON_PrintUnformatted(item);
            if (!text) {
                rt = -7;
            } else {
                int w = cJSON_IsString(jid) ? scene_linkage_storage_rule_write(linkage_type, jid->valuestring, text) : -1;
                if (w != 0) {
                    PR_ERR("write %s err.%d", cJSON_IsString(jid) ? jid->valuestring : "", w);
                    rt = SL_SYNC_STORAGE_ERR;
                }
                cJSON_free(text);
            }
        }
        if (rt != 0) {
            PR_ERR("__update_scene_lnkage %d", rt);
            return rt;
        }
    }
    scene_linkage_sto_meta meta;
    if (scene_linkage_storage_get_meta(linkage_type, &meta) == 0) {
        meta.cnt = total_cnt;
        meta.last_time = modify_time;
        scene_linkage_storage_set_meta(linkage_type, &meta, 1);
    }
    // The installer that handed the rules over is answered as soon as this returns.
    return scene_linkage_storage_sync(linkage_type);
}

namespace {

// Reads the stored rules of a type after the common checks of the two lists. 0 with *rules and
// *cnt, or the code to return.
int __list_read(uint8_t type, stored_rules *rules, uint32_t *cnt)
{
    if (type >= LINKAGE_RULE_NUM)
        return -2;
    int rt = __real_count(type, cnt);
    if (rt != 0 || *cnt == 0)
        return rt;
    if (__read_stored(type, rules) != 0) {
        PR_ERR("No rules.");
        return -1;
    }
    return 0;
}

} // namespace

int scene_linkage_rule_info_get_all(uint8_t linkage_type, all_rule_info *list)
{
    if (!list)
        return -2;
    memset(list, 0, sizeof *list);
    list->linkage_type = linkage_type;
    stored_rules rules;
    uint32_t cnt = 0;
    int rt = __list_read(linkage_type, &rules, &cnt);
    if (rt != 0 || cnt == 0)
        return rt;
    list->items = (rule_info_item **)pal_malloc(cnt * sizeof(rule_info_item *));
    if (!list->items)
        return -3;
    for (auto &r : rules) {
        if (list->rule_num >= cnt)
            break;
        cJSON *root = nullptr;
        const cJSON *obj = __rule_obj(r.second.c_str(), &root);
        if (!obj) {
            PR_ERR("qx_cJSON_Parse error, str:%s", r.second.c_str());
            cJSON_Delete(root);
            break;
        }
        rule_info_item *it = (rule_info_item *)pal_malloc(sizeof(rule_info_item));
        if (!it) {
            cJSON_Delete(root);
            scene_linkage_rule_info_free(list);
            return -3;
        }
        memset(it, 0, sizeof *it);
        snprintf(it->rule_id, sizeof it->rule_id, "%s", r.first.c_str());
        const cJSON *name = cJSON_GetObjectItem(obj, "name");
        if (cJSON_IsString(name))
            snprintf(it->rule_name, sizeof it->rule_name, "%s", name->valuestring);
        else
            PR_DEBUG("no name in rule");
        const cJSON *conds = cJSON_GetObjectItem(obj, "conditions");
        it->has_conditions = cJSON_IsArray(conds) && cJSON_GetArraySize(conds) > 0 ? 1 : 0;
        it->enabled = cJSON_IsFalse(cJSON_GetObjectItem(obj, "enabled")) ? 0 : 1;
        list->items[list->rule_num++] = it;
        cJSON_Delete(root);
    }
    return 0;
}

void scene_linkage_rule_info_free(all_rule_info *list)
{
    if (!list)
        return;
    for (uint32_t i = 0; i < list->rule_num; i++)
        pal_free(list->items[i]);
    pal_free(list->items);
    list->items = nullptr;
    list->rule_num = 0;
}

int scene_linkage_rule_id_get_all(uint8_t linkage_type, all_rule_id *list)
{
    if (!list)
        return -2;
    memset(list, 0, sizeof *list);
    stored_rules rules;
    uint32_t cnt = 0;
    int rt = __list_read(linkage_type, &rules, &cnt);
    if (rt != 0 || cnt == 0)
        return rt;
    list->rule_ids = (char **)pal_malloc(cnt * sizeof(char *));
    if (!list->rule_ids)
        return -3;
    for (auto &r : rules) {
        if (list->rule_num >= cnt)
            break;
        char *id = mm_strdup(r.first.c_str());
        if (!id) {
            scene_linkage_rule_id_free(list);
            return -3;
        }
        list->rule_ids[list->rule_num++] = id;
    }
    return 0;
}

void scene_linkage_rule_id_free(all_rule_id *list)
{
    if (!list)
        return;
    for (uint32_t i = 0; i < list->rule_num; i++)
        pal_free(list->rule_ids[i]);
    pal_free(list->rule_ids);
    list->rule_ids = nullptr;
    list->rule_num = 0;
}

void scene_linkage_rule_sync_deinit(void)
{
    qx_unsubscribe_event(SL_EVT_MQTT_CON, "lkg_rule_up", __mqtt_con_cb);
    if (s.thr) {
        for (GW_TM_MSG_S **tm : {&s.tm_single, &s.tm_all, &s.tm_cycle, &s.tm_takeover, &s.tm_ability, &s.tm_soon})
            __tm_release(tm);
    }
    {
        std::lock_guard<std::mutex> g(s.mutex);
        for (int t = 0; t < LINKAGE_RULE_NUM; t++) {
            pal_free(s.takeover[t]);
            s.takeover[t] = nullptr;
        }
    }
    for (int t = 0; t < LINKAGE_RULE_NUM; t++) {
        std::lock_guard<std::mutex> g(s.single_mutex[t]);
        s.single[t].clear();
        s.pending[t] = 0;
        s.loaded[t] = 0;
        s.current[t] = 0;
        s.soon[t] = 0;
    }
    s.soon_armed = false;
    s.inited = 0;
    s_init_sync = 1;
}
