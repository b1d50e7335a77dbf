// DP sync-transfer rules and their engine.
//
// A stored rule is {"toResId":[target ids], "dpMapping":[{"from","to","type"}], "devMapping":
// {target id: [indexes into dpMapping]}, "index": source id}. In memory each source has its parsed
// rule, every mapping item its index entry (position in dpMapping and the number of targets that
// use it, keyed "source-from-to-type"), and every device a set (node slot 8) of the rule ids that
// concern it. A change is checked whole before its record is written, and the memory follows
// only a written record, so that a failed request leaves both as they were.
#include "subdev_dp_sync_transfer.h"
#include "subdev_sto_dp_rule.h"

#include "base_event.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "kora_ws_db_kv.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "subdev_base.h"
#include "subdev_core.h"
#include "subdev_http.h"
#include "subdev_inner_api.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <mbedtls/base64.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

#define API_MAPPING_LIST "vesta.device.dp.trans.mapping.list"
#define GW_EVT_DESC_DP_SYNC "gw_dp_sync"
#define REFRESH_DELAY_MS 60000u
#define STANDARD_PERIOD_MS 86400000u
#define CMD_GAP_MS 30
#define RAW_BUF 128

// Request results (the answer's "ack").
#define ACK_OK 0
#define ACK_BAD_REQ 1
#define ACK_BAD_RULE 2
#define ACK_STORE 3
#define ACK_INDEX 4
#define ACK_NOT_SUBDEV 5
#define ACK_NO_RECORD 8
#define ACK_OTHER 16

struct ts_map {
    uint8_t from, to, type;
    uint32_t time;
};
struct ts_dev {
    std::string id;
    std::vector<ts_map> maps;
};
struct ts_rule {
    std::vector<ts_dev> devs;
};
struct map_index {
    int32_t index;
    int32_t ref;
};
struct rule_ids {
    std::set<std::string> ids;
};

struct ts_state {
    std::atomic<int> inited{0};
    std::recursive_mutex mu; // the table, both maps and the slot-8 sets
    std::map<std::string, ts_rule> rules;
    std::map<std::string, map_index> index;
    GW_THREAD_POOL_HDL_S *thr = nullptr;
    GW_TM_MSG_S *tm_sync = nullptr;
    GW_TM_MSG_S *tm_standard = nullptr;
    int (*publish)(const char *data, uint8_t qos) = mqc_app_ext_proto_data_rept;
};
ts_state s_ts;

typedef std::lock_guard<std::recursive_mutex> guard;

// ---- node slot 8 ----

uintptr_t slot_create(subdev_dev_if *rec)
{
    (void)rec;
    return (uintptr_t) new (std::nothrow) rule_ids;
}

void slot_free(const char *id, uintptr_t data)
{
    (void)id;
    delete (rule_ids *)data;
}

rule_ids *slot_of(const char *dev_id, int *err)
{
    subdev_node *n = nullptr;
    int r = subdev_core_find_node(dev_id, &n);
    if (r != 0) {
        PR_DEBUG("call %s return %d", "subdev_core_find_node", r);
        *err = r;
        return nullptr;
    }
    rule_ids *h = (rule_ids *)n->ext[SUBDEV_EXT_DP_SYNC];
    if (!h) {
        PR_ERR("node %s data is err ", dev_id);
        *err = -2;
    }
    return h;
}

int data_operate(const char *dev_id, const std::string &rule_id, bool remove)
{
    int e = 0;
    rule_ids *h = slot_of(dev_id, &e);
    if (!h)
        return e;
    PR_DEBUG("dev:%s rule[%s] operator %s ", dev_id, rule_id.c_str(), remove ? "delete" : "inster");
    if (remove)
        h->ids.erase(rule_id);
    else
        h->ids.insert(rule_id);
    return 0;
}

std::vector<std::string> data_get(const char *dev_id)
{
    int e = 0;
    rule_ids *h = slot_of(dev_id, &e);
    if (!h)
        return {};
    return std::vector<std::string>(h->ids.begin(), h->ids.end());
}

bool is_subdev(const std::string &id)
{
    int exist = 0;
    return gw_subdev_is_exist(id.c_str(), &exist) == 0 && exist == 1;
}

// ---- records ----

cJSON *read_rule(const std::string &src, int *err)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    *err = gw_dp_sync_transfer_db_read(src.c_str(), &d, &n);
    if (*err != 0)
        return nullptr;
    std::string t((const char *)d, strnlen((const char *)d, n));
    pal_free(d);
    cJSON *j = cJSON_Parse(t.c_str());
    if (!j)
        *err = -8;
    return j;
}

int write_rule(const std::string &src, const cJSON *rule)
{
    char *t = cJSON_PrintUnformatted(rule);
    if (!t)
        return -3;
    int r = gw_dp_sync_transfer_db_write(src.c_str(), (const uint8_t *)t, (uint32_t)strlen(t) + 1);
    cJSON_free(t);
    return r;
}

void print_rule(const char *what, const cJSON *rule)
{
    char *t = cJSON_PrintUnformatted(rule);
    PR_DEBUG(what, t ? t : "");
    cJSON_free(t);
}

bool num3(const cJSON *item, int *from, int *to, int *type)
{
    const cJSON *f = cJSON_GetObjectItem(item, "from"), *t = cJSON_GetObjectItem(item, "to"),
                *y = cJSON_GetObjectItem(item, "type");
    if (!cJSON_IsNumber(f) || !cJSON_IsNumber(t) || !cJSON_IsNumber(y))
        return false;
    *from = f->valueint;
    *to = t->valueint;
    *type = y->valueint;
    return true;
}

int index_key(const std::string &src, const cJSON *item, std::string *key)
{
    int f, t, y;
    if (!item || !num3(item, &f, &t, &y)) {
        PR_ERR("dev_dp_node parse error, skip rule");
        return -9;
    }
    char buf[64];
    snprintf(buf, sizeof buf, "%s-%d-%d-%d", src.c_str(), f, t, y);
    *key = buf;
    return 0;
}

void remove_keys(const std::string &src)
{
    std::string pre = src + "-";
    for (auto it = s_ts.index.begin(); it != s_ts.index.end();) {
        if (it->first.compare(0, pre.size(), pre) == 0) {
            PR_DEBUG("del key:%s.", it->first.c_str());
            it = s_ts.index.erase(it);
        } else {
            ++it;
        }
    }
}

int json_index_of(const cJSON *arr, const char *id)
{
    int i = 0;
    const cJSON *it = nullptr;
    cJSON_ArrayForEach(it, arr) {
        if (cJSON_IsString(it) && strcmp(it->valuestring, id) == 0)
            return i;
        i++;
    }
    return -1;
}

// Checks a rule whole and builds its parsed form: 0, 5 the source is not a sub-device (its
// record is deleted), 2 bad structure, 16 a device without its rule set.
int parse_rule(const std::string &src, const cJSON *rule, ts_rule *out)
{
    if (!is_subdev(src)) {
        PR_NOTICE("rule_id %s not vaild, rcd delete", src.c_str());
        gw_dp_sync_transfer_db_delete(src.c_str());
        return ACK_NOT_SUBDEV;
    }
    const cJSON *to = cJSON_GetObjectItem(rule, "toResId");
    const cJSON *dpm = cJSON_GetObjectItem(rule, "dpMapping");
    const cJSON *dvm = cJSON_GetObjectItem(rule, "devMapping");
    if (!cJSON_IsArray(to)) {
        PR_ERR("to_dev_list parse error, skip rule");
        return ACK_BAD_RULE;
    }
    if (!cJSON_IsArray(dpm)) {
        PR_ERR("dp_mapping_array parse error, skip rule");
        return ACK_BAD_RULE;
    }
    int dp_cnt = cJSON_GetArraySize(dpm);
    if (dp_cnt == 0) {
        PR_ERR("dp_mapping_cnt is zero, skip rule");
        return ACK_BAD_RULE;
    }
    if (!cJSON_IsObject(dvm)) {
        PR_ERR("dev mapping parse error, skip rule");
        return ACK_BAD_RULE;
    }
    if (cJSON_GetArraySize(to) == 0 || cJSON_GetArraySize(dvm) != cJSON_GetArraySize(to)) {
        PR_ERR("to_dev_id nums:%d not equal dev_mapping.", cJSON_GetArraySize(to));
        return ACK_BAD_RULE;
    }
    ts_rule r;
    const cJSON *tid = nullptr;
    cJSON_ArrayForEach(tid, to) {
        if (!cJSON_IsString(tid)) {
            PR_ERR("dev_mapping_node is null.");
            return ACK_BAD_RULE;
        }
        const cJSON *idx = cJSON_GetObjectItem(dvm, tid->valuestring);
        if (!cJSON_IsArray(idx)) {
            PR_ERR("dev_map_index_array is not array, skip rule");
            return ACK_BAD_RULE;
        }
        ts_dev d;
        d.id.assign(tid->valuestring, strnlen(tid->valuestring, 25));
        const cJSON *i = nullptr;
        cJSON_ArrayForEach(i, idx) {
            int f, t, y;
            const cJSON *item = cJSON_IsNumber(i) ? cJSON_GetArrayItem(dpm, i->valueint) : nullptr;
            if (!item || i->valueint < 0 || !num3(item, &f, &t, &y)) {
                PR_ERR("dev_dp_node parse error, skip rule");
                return ACK_BAD_RULE;
            }
            d.maps.push_back({(uint8_t)f, (uint8_t)t, (uint8_t)y, 0});
        }
        int e = 0;
        if (!slot_of(d.id.c_str(), &e)) {
            PR_ERR("call %s return %d", "__dp_sync_transfer_data_operate", e);
            return ACK_OTHER;
        }
        r.devs.push_back(std::move(d));
    }
    int e = 0;
    if (!slot_of(src.c_str(), &e)) {
        PR_ERR("call %s return %d", "__dp_sync_transfer_data_operate", e);
        return ACK_OTHER;
    }
    *out = std::move(r);
    return ACK_OK;
}

// Puts a checked rule in memory: the rule id into every target's and the source's set.
void install_rule(const std::string &src, ts_rule &&r)
{
    for (const ts_dev &d : r.devs)
        data_operate(d.id.c_str(), src, false);
    data_operate(src.c_str(), src, false);
    s_ts.rules[src] = std::move(r);
}

// Merges one target's indexes (into the request's dpMapping) into the rule; fresh: the rule's
// arrays are the request's own (a new record, or the load that rebuilds the counts).
int merge_dev(const std::string &src, const char *target, const cJSON *idxs, cJSON *rule, const cJSON *req_dpm, bool fresh)
{
    cJSON *to = cJSON_GetObjectItem(rule, "toResId");
    cJSON *dvm = cJSON_GetObjectItem(rule, "devMapping");
    if (!cJSON_IsArray(to)) {
        PR_ERR("rule_js_to_dev_id is null.");
        return ACK_BAD_RULE;
    }
    if (!cJSON_IsObject(dvm)) {
        PR_ERR("rule_js_dev_mapping is null.");
        return ACK_BAD_RULE;
    }
    if (!cJSON_IsArray(idxs) || cJSON_GetArraySize(idxs) == 0)
        return ACK_OK; // a target without indexes changes nothing
    cJSON *arr = cJSON_GetObjectItem(dvm, target);
    if (json_index_of(to, target) < 0) {
        arr = cJSON_CreateArray();
        if (!arr || !cJSON_AddItemToObject(dvm, target, arr) ||
            !cJSON_AddItemToArray(to, cJSON_CreateString(target))) {
            PR_ERR("Malloc err.");
            return -3;
        }
    } else if (!cJSON_IsArray(arr)) {
        PR_ERR(arr ? "rule_js_index_array is not array." : "rule_js_index_array is null.");
        return ACK_BAD_RULE;
    }
    cJSON *dpm = cJSON_GetObjectItem(rule, "dpMapping");
    if (!cJSON_IsArray(dpm)) {
        PR_ERR("rule_js_dp_mapping_array is null.");
        return ACK_BAD_RULE;
    }
    const cJSON *i = nullptr;
    cJSON_ArrayForEach(i, idxs) {
        if (!cJSON_IsNumber(i) || i->valueint < 0)
            return ACK_BAD_REQ;
        const cJSON *item = cJSON_GetArrayItem(req_dpm, i->valueint);
        if (!item) {
            PR_ERR("item is null.");
            return ACK_BAD_REQ;
        }
        std::string key;
        if (index_key(src, item, &key) != 0) {
            PR_ERR("__get_dp_index_map_key call error.");
            return ACK_BAD_REQ;
        }
        auto f = s_ts.index.find(key);
        if (f == s_ts.index.end()) {
            PR_DEBUG("id_key :%s is not exist.", key.c_str());
            int pos = i->valueint;
            if (!fresh) {
                cJSON *copy = cJSON_Duplicate(item, 1);
                if (!copy || !cJSON_AddItemToArray(dpm, copy)) {
                    cJSON_Delete(copy);
                    PR_ERR("Malloc err.");
                    return -3;
                }
                pos = cJSON_GetArraySize(dpm) - 1;
            }
            f = s_ts.index.emplace(key, map_index{pos, 0}).first;
        } else {
            PR_DEBUG("id_key :%s is exist.", key.c_str());
        }
        bool present = false;
        const cJSON *p = nullptr;
        cJSON_ArrayForEach(p, arr) {
            if (cJSON_IsNumber(p) && p->valueint == f->second.index)
                present = true;
        }
        if (!present) {
            cJSON_AddItemToArray(arr, cJSON_CreateNumber(f->second.index));
            f->second.ref++;
        } else if (fresh) {
            f->second.ref++;
        }
    }
    PR_DEBUG("%s add success.", target);
    return ACK_OK;
}

// Removes mapping items no target uses any more and renumbers the indexes behind them.
int standardise(const std::string &src, cJSON *rule, bool *changed)
{
    cJSON *dpm = cJSON_GetObjectItem(rule, "dpMapping");
    cJSON *dvm = cJSON_GetObjectItem(rule, "devMapping");
    if (!cJSON_IsArray(dpm) || !cJSON_IsObject(dvm))
        return -9;
    int i = 0;
    while (i < cJSON_GetArraySize(dpm)) {
        std::string key;
        cJSON *item = cJSON_GetArrayItem(dpm, i);
        if (!item) {
            PR_ERR("item is null.");
            return -9;
        }
        int r = index_key(src, item, &key);
        if (r != 0) {
            PR_ERR("__get_dp_index_map_key call error.");
            return r;
        }
        auto f = s_ts.index.find(key);
        if (f != s_ts.index.end() && f->second.ref > 0 && f->second.index == i) {
            i++;
            continue;
        }
        *changed = true;
        PR_DEBUG("delete unused id_key:%s.", key.c_str());
        cJSON_DeleteItemFromArray(dpm, i);
        cJSON *m = nullptr;
        cJSON_ArrayForEach(m, dvm) {
            cJSON *n = nullptr;
            cJSON_ArrayForEach(n, m) {
                if (cJSON_IsNumber(n) && n->valueint > i)
                    cJSON_SetNumberValue(n, n->valueint - 1);
            }
        }
        if (f != s_ts.index.end() && f->second.index == i)
            s_ts.index.erase(f);
        std::string pre = src + "-";
        for (auto &e : s_ts.index) {
            if (e.first.compare(0, pre.size(), pre) == 0 && e.second.index > i) {
                e.second.index--;
                PR_DEBUG("key:%s new index:%d.", e.first.c_str(), e.second.index);
            }
        }
    }
    return 0;
}

// Rebuilds the index entries of a source from its stored record (after a failed change).
void reindex(const std::string &src)
{
    remove_keys(src);
    int e = 0;
    cJSON *rule = read_rule(src, &e);
    if (!rule)
        return;
    cJSON *dvm = cJSON_GetObjectItem(rule, "devMapping");
    cJSON *dpm = cJSON_GetObjectItem(rule, "dpMapping");
    cJSON *m = nullptr;
    if (cJSON_IsObject(dvm) && cJSON_IsArray(dpm)) {
        cJSON *copy = cJSON_Duplicate(rule, 1);
        cJSON_ArrayForEach(m, dvm) {
            if (m->string)
                merge_dev(src, m->string, m, copy, dpm, true);
        }
        cJSON_Delete(copy);
    }
    cJSON_Delete(rule);
}

// Forgets a source's rule in memory and in every set that names it.
void forget_rule(const std::string &src, const cJSON *to)
{
    const cJSON *t = nullptr;
    cJSON_ArrayForEach(t, to) {
        if (cJSON_IsString(t))
            data_operate(t->valuestring, src, true);
    }
    data_operate(src.c_str(), src, true);
    remove_keys(src);
    s_ts.rules.erase(src);
}

// ---- add and delete ----

bool rule_arrays(const cJSON *req, const cJSON **to, const cJSON **dpm, const cJSON **dvm)
{
    *to = cJSON_GetObjectItem(req, "toResId");
    *dpm = cJSON_GetObjectItem(req, "dpMapping");
    *dvm = cJSON_GetObjectItem(req, "devMapping");
    return cJSON_IsArray(*to) && cJSON_IsArray(*dpm) && cJSON_IsObject(*dvm);
}

int rule_add(const std::string &src, const cJSON *req)
{
    const cJSON *rto, *rdpm, *rdvm;
    if (!rule_arrays(req, &rto, &rdpm, &rdvm)) {
        PR_ERR("rule array error");
        return ACK_BAD_REQ;
    }
    int to_cnt = cJSON_GetArraySize(rto);
    if (to_cnt == 0) {
        PR_ERR("to_dev_cnt is zero.");
        return ACK_BAD_REQ;
    }
    if (cJSON_GetArraySize(rdvm) != to_cnt) {
        PR_ERR("to_dev_id nums:%d not equal dev_mapping.", to_cnt);
        return ACK_BAD_REQ;
    }
    guard g(s_ts.mu);
    int e = 0;
    cJSON *rule = read_rule(src, &e);
    bool fresh = false;
    if (rule) {
        PR_DEBUG("from device:%s have transfer db.", src.c_str());
    } else if (e == -8) {
        PR_ERR("rule_js is null.");
        return ACK_BAD_RULE;
    } else if (e == -6) {
        PR_DEBUG("from device:%s have not transfer db.", src.c_str());
        fresh = true;
        rule = cJSON_CreateObject();
        if (!rule || !cJSON_AddItemToObject(rule, "toResId", cJSON_Duplicate(rto, 1)) ||
            !cJSON_AddItemToObject(rule, "dpMapping", cJSON_Duplicate(rdpm, 1)) ||
            !cJSON_AddItemToObject(rule, "devMapping", cJSON_Duplicate(rdvm, 1)) ||
            !cJSON_AddStringToObject(rule, "index", src.c_str())) {
            cJSON_Delete(rule);
            PR_ERR("Malloc err.");
            return ACK_OTHER;
        }
    } else {
        PR_ERR("gw_dp_sync_transfer_db_read error:%d.", e);
        return ACK_STORE;
    }
    int ret = ACK_OK;
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, rdvm) {
        if (!m->string)
            continue;
        ret = merge_dev(src, m->string, m, rule, rdpm, fresh);
        if (ret != 0)
            break;
    }
    ts_rule parsed;
    if (ret == 0)
        ret = parse_rule(src, rule, &parsed);
    if (ret == 0) {
        print_rule("rule_js after add:%s.", rule);
        if (write_rule(src, rule) != 0) {
            PR_ERR("gw_dp_sync_transfer_db_write call error.");
            ret = ACK_STORE;
        }
    }
    if (ret == 0)
        install_rule(src, std::move(parsed));
    else
        reindex(src); // the record stayed as it was: so do the counts
    cJSON_Delete(rule);
    return ret;
}

int del_dev(const std::string &src, const char *target, cJSON *rule, const cJSON *req_dpm, const cJSON *idxs, bool *emptied)
{
    cJSON *to = cJSON_GetObjectItem(rule, "toResId");
    cJSON *dvm = cJSON_GetObjectItem(rule, "devMapping");
    int pos = json_index_of(to, target);
    if (pos < 0) {
        PR_ERR("%s not in rule_js.", target);
        return ACK_BAD_RULE;
    }
    cJSON *arr = cJSON_GetObjectItem(dvm, target);
    if (!cJSON_IsArray(arr)) {
        PR_ERR(arr ? "rule_js_index_array is not array." : "rule_js_index_array is null.");
        return ACK_BAD_RULE;
    }
    cJSON *dpm = cJSON_GetObjectItem(rule, "dpMapping");
    if (!cJSON_IsArray(dpm)) {
        PR_ERR("rule_js_dp_mapping is null.");
        return ACK_BAD_RULE;
    }
    auto lower = [&](int index) {
        for (auto &e : s_ts.index)
            if (e.first.compare(0, src.size() + 1, src + "-") == 0 && e.second.index == index && e.second.ref > 0)
                e.second.ref--;
    };
    if (!idxs) {
        // The whole target: the items it used lose its reference too.
        const cJSON *n = nullptr;
        cJSON_ArrayForEach(n, arr) {
            if (cJSON_IsNumber(n))
                lower(n->valueint);
        }
        cJSON_DeleteItemFromObject(dvm, target);
        cJSON_DeleteItemFromArray(to, pos);
        *emptied = true;
        return ACK_OK;
    }
    const cJSON *i = nullptr;
    cJSON_ArrayForEach(i, idxs) {
        const cJSON *item = cJSON_IsNumber(i) ? cJSON_GetArrayItem(req_dpm, i->valueint) : nullptr;
        if (!item)
            return ACK_BAD_REQ;
        std::string key;
        if (index_key(src, item, &key) != 0)
            return ACK_BAD_REQ;
        auto f = s_ts.index.find(key);
        if (f == s_ts.index.end()) {
            PR_DEBUG("id_key :%s is not exist.", key.c_str());
            continue;
        }
        if (f->second.index < 0) {
            PR_ERR("invaild dp_map_index.");
            continue;
        }
        int k = 0;
        const cJSON *n = nullptr;
        cJSON_ArrayForEach(n, arr) {
            if (cJSON_IsNumber(n) && n->valueint == f->second.index) {
                cJSON_DeleteItemFromArray(arr, k);
                if (f->second.ref > 0)
                    f->second.ref--;
                break;
            }
            k++;
        }
    }
    if (cJSON_GetArraySize(arr) == 0) {
        cJSON_DeleteItemFromObject(dvm, target);
        cJSON_DeleteItemFromArray(to, pos);
        *emptied = true;
    }
    return ACK_OK;
}

// req null: the whole rule.
int rule_del(const std::string &src, const cJSON *req)
{
    guard g(s_ts.mu);
    int e = 0;
    cJSON *rule = read_rule(src, &e);
    if (!rule) {
        if (e == -8) {
            PR_ERR("rule_js is null.");
            return ACK_BAD_RULE;
        }
        PR_DEBUG("from device:%s have not transfer db.", src.c_str());
        return ACK_NO_RECORD;
    }
    const cJSON *rto = req ? cJSON_GetObjectItem(req, "toResId") : nullptr;
    if (req && !rto) {
        PR_ERR("js_to_dev_id_array is null.");
        cJSON_Delete(rule);
        return ACK_BAD_REQ;
    }
    cJSON *to = cJSON_GetObjectItem(rule, "toResId");
    if (!cJSON_IsArray(to)) {
        PR_ERR("rule_js_to_dev_id is null.");
        cJSON_Delete(rule);
        return ACK_BAD_RULE;
    }
    if (!req || cJSON_GetArraySize(rto) == 0) {
        PR_NOTICE("from device %s all full delete.", src.c_str());
        gw_dp_sync_transfer_db_delete(src.c_str());
        forget_rule(src, to);
        cJSON_Delete(rule);
        return ACK_OK;
    }
    const cJSON *rdpm = cJSON_GetObjectItem(req, "dpMapping");
    const cJSON *rdvm = cJSON_GetObjectItem(req, "devMapping");
    int ret = ACK_OK;
    if (rdpm && rdvm) {
        if (!cJSON_IsObject(rdvm) || cJSON_GetArraySize(rdvm) != cJSON_GetArraySize(rto)) {
            ret = ACK_OTHER;
        } else {
            const cJSON *m = nullptr;
            cJSON_ArrayForEach(m, rdvm) {
                bool emptied = false;
                if (!m->string || del_dev(src, m->string, rule, rdpm, m, &emptied) != 0) {
                    ret = ACK_OTHER;
                    break;
                }
                if (emptied)
                    data_operate(m->string, src, true);
            }
        }
    } else if (!rdpm && !rdvm) {
        const cJSON *t = nullptr;
        cJSON_ArrayForEach(t, rto) {
            bool emptied = false;
            // The target's set keeps the rule id: the engine finds no mapping for it.
            if (!cJSON_IsString(t) || del_dev(src, t->valuestring, rule, nullptr, nullptr, &emptied) != 0) {
                ret = ACK_OTHER;
                break;
            }
        }
    } else {
        PR_ERR("rule array error");
        ret = ACK_BAD_RULE;
    }
    if (ret == ACK_OK && cJSON_GetArraySize(to) == 0) {
        PR_WARN("from device %s not have to_devices info, del it", src.c_str());
        gw_dp_sync_transfer_db_delete(src.c_str());
        data_operate(src.c_str(), src, true);
        remove_keys(src);
        s_ts.rules.erase(src);
        cJSON_Delete(rule);
        return ACK_OK;
    }
    ts_rule parsed;
    if (ret == ACK_OK && parse_rule(src, rule, &parsed) != ACK_OK)
        ret = ACK_OTHER;
    if (ret == ACK_OK) {
        print_rule("rule_js after del:%s.", rule);
        if (write_rule(src, rule) != 0)
            ret = ACK_STORE;
    }
    if (ret == ACK_OK)
        s_ts.rules[src] = std::move(parsed);
    else
        reindex(src);
    cJSON_Delete(rule);
    return ret;
}

void ack(const cJSON *req_type, int ack_no, int code)
{
    cJSON *a = cJSON_CreateObject();
    if (!a)
        return;
    cJSON_AddStringToObject(a, "reqType", req_type->valuestring);
    cJSON_AddNumberToObject(a, "ack_no", ack_no);
    cJSON_AddNumberToObject(a, "ack", code);
    char *t = cJSON_PrintUnformatted(a);
    cJSON_Delete(a);
    if (!t)
        return;
    int r = s_ts.publish(t, 1);
    if (r != 0)
        PR_ERR("ack publish err:%d", r);
    cJSON_free(t);
}

// ---- refresh, clean-up, timers, events ----

bool cloud_ready(void)
{
    if (get_gw_nw_status() == GW_NW_STAT_CLOUD && get_gw_active_stat() == 2)
        return true;
    PR_NOTICE("network is invaild or unactivated.");
    return false;
}

void write_stat(int stat)
{
    char buf[8] = {0};
    snprintf(buf, sizeof buf, "%d", stat);
    int r = wd_common_write(DP_SYNC_STAT_KEY, (const uint8_t *)buf, sizeof buf);
    if (r != 0)
        PR_ERR("call %s return %d", "wd_common_write", r);
}

int start_tm(GW_TM_MSG_S *tm, uint32_t ms)
{
    if (!s_ts.thr || !tm)
        return -1;
    return gw_thread_pool_start_tm_msg(s_ts.thr, tm, ms, 0);
}

cJSON *mapping_list(const char *dev_ids, int search_type, int *err)
{
    cJSON *b = cJSON_CreateObject();
    cJSON_AddStringToObject(b, "devIds", dev_ids);
    cJSON_AddNumberToObject(b, "searchType", search_type);
    char *t = cJSON_PrintUnformatted(b);
    cJSON_Delete(b);
    cJSON *res = nullptr;
    *err = t ? subdev_http_post(API_MAPPING_LIST, "1.0", t, &res) : -3;
    cJSON_free(t);
    if (*err == 0 && !res)
        *err = -1;
    if (*err != 0) {
        cJSON_Delete(res);
        return nullptr;
    }
    return res;
}

// The cloud's one config of a source, checked: 0, or 6 when it cannot be used.
const cJSON *config_of(const cJSON *res, const std::string &id)
{
    const cJSON *cfgs = cJSON_GetObjectItem(res, "configs");
    if (!cJSON_IsArray(cfgs)) {
        PR_ERR("rule parse error");
        return nullptr;
    }
    if (cJSON_GetArraySize(cfgs) != 1) {
        PR_ERR("config_cnts is not equal one.");
        return nullptr;
    }
    const cJSON *c = cJSON_GetArrayItem(cfgs, 0);
    const cJSON *from = cJSON_GetObjectItem(c, "fromDevId");
    const cJSON *to, *dpm, *dvm;
    if (!cJSON_IsString(from) || !rule_arrays(c, &to, &dpm, &dvm)) {
        PR_ERR("rule parse error");
        return nullptr;
    }
    if (id != from->valuestring) {
        PR_ERR("fatal error, id is wrong");
        return nullptr;
    }
    if (cJSON_GetArraySize(to) == 0) {
        PR_ERR("to_dev_cnt is zero.");
        return nullptr;
    }
    if (cJSON_GetArraySize(dvm) != cJSON_GetArraySize(to)) {
        PR_ERR("to_dev_id nums:%d not equal dev_mapping.", cJSON_GetArraySize(to));
        return nullptr;
    }
    return c;
}

// Puts back a record and its memory as they were before a failed replacement.
void restore_rule(const std::string &src, const std::string &old_text)
{
    if (old_text.empty())
        return;
    gw_dp_sync_transfer_db_write(src.c_str(), (const uint8_t *)old_text.c_str(), (uint32_t)old_text.size() + 1);
    reindex(src);
    cJSON *rule = cJSON_Parse(old_text.c_str());
    ts_rule parsed;
    if (rule && parse_rule(src, rule, &parsed) == ACK_OK)
        install_rule(src, std::move(parsed));
    cJSON_Delete(rule);
}

int collect_key(const char *key, const char *text, void *param)
{
    (void)text;
    ((std::vector<std::string> *)param)->emplace_back(key);
    return 0;
}

void refresh_job(GW_THREAD_POOL_TEMP_HDL_S *hdl, void *arg)
{
    (void)hdl;
    (void)arg;
    subdev_dp_sync_transfer_refresh_run();
}

void standard_job(GW_THREAD_POOL_TEMP_HDL_S *hdl, void *arg)
{
    (void)hdl;
    (void)arg;
    subdev_dp_sync_transfer_standard_run();
}

void tm_all_sync_cb(GW_TM_MSG_S *tm)
{
    (void)tm;
    if (!cloud_ready()) {
        start_tm(s_ts.tm_sync, REFRESH_DELAY_MS);
        return;
    }
    int r = subdev_base_temp_run(refresh_job, nullptr);
    if (r != 0)
        PR_ERR("call %s return %d", "gw_thread_pool_temp_add", r);
}

void tm_standard_cb(GW_TM_MSG_S *tm)
{
    (void)tm;
    if (start_tm(s_ts.tm_standard, STANDARD_PERIOD_MS) != 0)
        PR_ERR("gw_thread_pool_start_tm_msg inited fail");
    subdev_base_temp_run(standard_job, nullptr);
}

int load_cb(const char *key, const char *text, void *param)
{
    (void)param;
    std::string src = key;
    if (!is_subdev(src)) {
        PR_NOTICE("rule_id %s not vaild, rcd delete", key);
        gw_dp_sync_transfer_db_delete(key);
        return 0;
    }
    cJSON *rule = cJSON_Parse(text);
    cJSON *dpm = rule ? cJSON_GetObjectItem(rule, "dpMapping") : nullptr;
    cJSON *dvm = rule ? cJSON_GetObjectItem(rule, "devMapping") : nullptr;
    if (!rule || !cJSON_IsArray(dpm) || !cJSON_IsObject(dvm)) {
        PR_ERR(!rule ? "rule_js_to_dev_id is null." : !dpm ? "dp_mapping_array is null." : "dev_mapping_list is null.");
        cJSON_Delete(rule);
        return 0;
    }
    remove_keys(src);
    // The counts are rebuilt from the record's own arrays (walked on copies: the merge may add).
    cJSON *own = cJSON_Duplicate(dpm, 1);
    cJSON *walk = cJSON_Duplicate(dvm, 1);
    cJSON *m = nullptr;
    cJSON_ArrayForEach(m, walk) {
        if (m->string)
            merge_dev(src, m->string, m, rule, own, true);
    }
    cJSON_Delete(walk);
    cJSON_Delete(own);
    bool changed = false;
    int r = standardise(src, rule, &changed);
    ts_rule parsed;
    if (r != 0) {
        PR_ERR("rule standard update call error:%d.", r);
    } else if (parse_rule(src, rule, &parsed) == ACK_OK) {
        if (changed) {
            print_rule("rule_js after modify:%s.", rule);
            write_rule(src, rule);
        }
        install_rule(src, std::move(parsed));
    }
    cJSON_Delete(rule);
    return 0;
}

int ev_unbind(void *data)
{
    const char *id = data ? *(const char **)data : nullptr;
    if (!id || !s_ts.inited)
        return 0;
    std::string d = id;
    guard g(s_ts.mu);
    rule_del(d, nullptr);
    cJSON *req = cJSON_CreateObject();
    cJSON *to = cJSON_AddArrayToObject(req, "toResId");
    cJSON_AddItemToArray(to, cJSON_CreateString(d.c_str()));
    for (const std::string &rid : data_get(d.c_str()))
        if (rid != d)
            rule_del(rid, req);
    cJSON_Delete(req);
    return 0;
}

void schedule_refresh(void)
{
    start_tm(s_ts.tm_sync, REFRESH_DELAY_MS);
    write_stat(E_STAT_DP_SYNC);
}

int ev_rebind(void *data)
{
    const char *id = data ? *(const char **)data : nullptr;
    if (!id || !s_ts.inited)
        return 0;
    bool has;
    {
        guard g(s_ts.mu);
        has = !data_get(id).empty();
    }
    if (has) {
        PR_NOTICE("rebind dev %s exist dp rule", id);
        schedule_refresh();
    }
    return 0;
}

int ev_fault_rpl(void *data)
{
    (void)data;
    if (!s_ts.inited)
        return 0;
    PR_NOTICE("fault replace to start dp sync");
    schedule_refresh();
    return 0;
}

// ---- engine ----

const sf_dp_rept_cbs s_rept_cbs = {nullptr, nullptr, subdev_dp_sync_transfer_rept_cb, 1};

bool applies(bool is_src, uint8_t dpid, const ts_map &m)
{
    if (is_src)
        return m.from == dpid && m.type != 1;
    return m.to == dpid && m.type != 0;
}

cJSON *raw_value(const char *dev_id, const obj_dp_data *dp, const uint8_t *elem, uint32_t elen)
{
    std::vector<uint8_t> buf;
    buf.reserve(RAW_BUF);
    buf.push_back(1); // version
    if (dp) {
        std::vector<uint8_t> v;
        switch (dp->type) {
        case PROP_BOOL: v.push_back(dp->value.dp_bool ? 1 : 0); break;
        case PROP_VALUE:
        case PROP_BITMAP: {
            uint32_t x = dp->type == PROP_VALUE ? (uint32_t)dp->value.dp_value : dp->value.dp_bitmap;
            for (int s = 24; s >= 0; s -= 8)
                v.push_back((uint8_t)(x >> s));
            break;
        }
        case PROP_STR:
            if (dp->value.dp_str)
                v.assign(dp->value.dp_str, dp->value.dp_str + strlen(dp->value.dp_str));
            break;
        case PROP_ENUM: {
            DP_CNTL_S *c = sf_get_dp_cntl(dev_id, dp->dpid);
            if (!c) {
                PR_ERR("dp cntl is null, cid:%s, dp_id:%d.", dev_id, dp->dpid);
                return nullptr;
            }
            if ((int32_t)dp->value.dp_enum >= c->prop.prop_enum.cnt) {
                PR_ERR("obj enum over limit.");
                return nullptr;
            }
            const char *name = c->prop.prop_enum.pp_enum[dp->value.dp_enum];
            v.assign(name, name + strlen(name) + 1);
            break;
        }
        default: PR_ERR("data type error:%d.", dp->type); return nullptr;
        }
        buf.push_back(dp->dpid);
        buf.push_back(dp->type);
        buf.push_back((uint8_t)(v.size() >> 8));
        buf.push_back((uint8_t)v.size());
        buf.insert(buf.end(), v.begin(), v.end());
    } else {
        buf.insert(buf.end(), elem, elem + elen);
    }
    size_t olen = 0;
    mbedtls_base64_encode(nullptr, 0, &olen, buf.data(), buf.size());
    std::vector<unsigned char> out(olen + 1);
    if (mbedtls_base64_encode(out.data(), out.size(), &olen, buf.data(), buf.size()) != 0)
        return nullptr;
    return cJSON_CreateString((const char *)out.data());
}

// Sends the commands for one target; -1 when a raw payload cannot be built.
int single_target(const char *dev_id, const dp_sync_target *t, const obj_dp_data *dp, const uint8_t *elem)
{
    const uint8_t *ev = elem ? elem + 4 : nullptr;
    uint32_t elen = elem ? ((uint32_t)elem[2] << 8 | elem[3]) : 0;
    for (uint8_t k = 0; k < t->dp_cnt; k++) {
        uint8_t to = t->dps[k];
        if (elem && elem[0] != to)
            continue;
        if (elem)
            PR_DEBUG("raw data dpid find relation dp:%d.", to);
        DP_CNTL_S *c = sf_get_dp_cntl(t->id, to);
        if (!c) {
            PR_ERR("dp cntl is null, cid:%s, dp_id:%d.", t->id, to);
            continue;
        }
        uint8_t rel = c->dp_desc.type == T_RAW ? 5 : c->dp_desc.prop_tp;
        if (elem && elem[1] != rel) {
            PR_ERR("raw data dpid type:%d,relation type:%d.", elem[1], rel);
            continue;
        }
        if (dp && c->dp_desc.type == T_OBJ && dp->type != rel) {
            PR_ERR("obj data dpid type:%d,relation type:%d.", dp->type, rel);
            continue;
        }
        cJSON *val = nullptr;
        switch (rel) {
        case 5:
            val = raw_value(dev_id, dp, ev, elen);
            if (!val) {
                PR_ERR("call __build_once_raw_data error.:%d", -1);
                return -1;
            }
            break;
        case PROP_BOOL:
            if (elem && elen < 1)
                continue;
            val = cJSON_CreateBool(elem ? ev[0] != 0 : dp->value.dp_bool != 0);
            break;
        case PROP_VALUE:
        case PROP_BITMAP: {
            if (elem && elen < 4)
                continue;
            int32_t x = elem ? (int32_t)((uint32_t)ev[0] << 24 | (uint32_t)ev[1] << 16 | (uint32_t)ev[2] << 8 | ev[3])
                             : (rel == PROP_VALUE ? dp->value.dp_value : (int32_t)dp->value.dp_bitmap);
            val = cJSON_CreateNumber(x);
            break;
        }
        case PROP_STR:
            // The text goes in as an escaped JSON string: it cannot add members to the command.
            val = elem ? cJSON_CreateString(std::string((const char *)ev, elen).c_str())
                       : cJSON_CreateString(dp->value.dp_str ? dp->value.dp_str : "");
            break;
        case PROP_ENUM:
            if (elem) {
                val = cJSON_CreateString(std::string((const char *)ev, strnlen((const char *)ev, elen)).c_str());
            } else {
                DP_CNTL_S *own = sf_get_dp_cntl(dev_id, dp->dpid);
                if (!own) {
                    PR_ERR("dp cntl is null, cid:%s, dp_id:%d.", dev_id, dp->dpid);
                    continue;
                }
                if ((int32_t)dp->value.dp_enum >= own->prop.prop_enum.cnt) {
                    PR_ERR("obj enum over limit.");
                    continue;
                }
                val = cJSON_CreateString(own->prop.prop_enum.pp_enum[dp->value.dp_enum]);
            }
            break;
        default: PR_ERR("unsupport dp_tp:%d.", rel); continue;
        }
        cJSON *cmd = cJSON_CreateObject();
        cJSON *dps = cmd && cJSON_AddStringToObject(cmd, "cid", t->id) ? cJSON_AddObjectToObject(cmd, "dps") : nullptr;
        char name[8];
        snprintf(name, sizeof name, "%d", to);
        if (!val || !dps || !cJSON_AddItemToObject(dps, name, val)) {
            if (!dps || !cJSON_GetObjectItem(dps, name))
                cJSON_Delete(val);
            cJSON_Delete(cmd);
            PR_ERR("%s malloc is error.", "cmd_str");
            continue;
        }
        char *txt = cJSON_PrintUnformatted(cmd);
        PR_DEBUG("dp_subscribe<%d> start dp cmd:%s.", k, txt ? txt : "");
        cJSON_free(txt);
        if (sf_dp_equal_check(cmd) == 1) {
            PR_DEBUG("dp check equl,don't set");
            cJSON_Delete(cmd);
            continue;
        }
        sf_dp_cmd_desc desc = {DP_CMD_SCENE_LINKAGE, cmd};
        GW_DP_CMD_SEND_CB send = gw_base_get_dp_cmd_ops()->send_cmd;
        if (!send || send(&desc) != 0) {
            PR_ERR("sf_send_gw_dev_cmd error");
            cJSON_Delete(cmd);
        }
        pal_system_sleep(CMD_GAP_MS);
    }
    return 0;
}

} // namespace

int gw_subdev_dp_sync_transfer_ext_init(void)
{
    subdev_ext_func f = {slot_create, slot_free};
    return subdev_core_reg_extend_data_func(SUBDEV_EXT_DP_SYNC, &f);
}

int gw_subdev_dp_sync_transfer_init(void)
{
    if (s_ts.inited)
        return 0;
    s_ts.thr = subdev_base_get_thread();
    if (!s_ts.thr) {
        PR_ERR("call %s return %d", "subdev_base_get_thread", -1);
        return -1;
    }
    int r = gw_thread_pool_cr_tm_msg_hand(s_ts.thr, tm_all_sync_cb, nullptr, &s_ts.tm_sync);
    if (r == 0)
        r = gw_thread_pool_cr_tm_msg_hand(s_ts.thr, tm_standard_cb, nullptr, &s_ts.tm_standard);
    if (r != 0) {
        PR_ERR("call %s return %d", "gw_thread_pool_cr_tm_msg_hand", r);
        gw_subdev_dp_sync_transfer_deinit();
        return r;
    }
    r = gw_dp_sync_transfer_db_sto_init();
    if (r != 0)
        PR_ERR("call %s return %d", "gw_dp_sync_transfer_db_sto_init", r);
    {
        guard g(s_ts.mu);
        gw_dp_sync_transfer_db_traverse(load_cb, nullptr);
    }
    r = mqc_app_reg_ext_proto(MQTT_SYNC_TRANSFER_TYPE, subdev_dp_sync_transfer_mqtt_cb);
    if (r != 0 && r != -4)
        PR_ERR("call %s return %d", "mqc_app_reg_ext_proto", r);
    r = mqc_ng_reg_ext_proto(MQTT_NG_DP_SYNC_CMD_TYPE, subdev_dp_sync_transfer_ng_cmd_cb);
    if (r != 0 && r != -4)
        PR_ERR("call %s return %d", "mqc_ng_reg_ext_proto", r);
    r = sf_regist_dp_rept_cb(&s_rept_cbs);
    if (r != 0)
        PR_ERR("call %s return %d", "sf_regist_dp_rept_cb", r);
    start_tm(s_ts.tm_standard, STANDARD_PERIOD_MS);
    qx_subscribe_event(SUBDEV_EVT_UNBIND, GW_EVT_DESC_DP_SYNC, ev_unbind, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event("dev.rebind", GW_EVT_DESC_DP_SYNC, ev_rebind, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event(GW_EVT_FAULT_RPL, GW_EVT_DESC_DP_SYNC, ev_fault_rpl, SUBSCRIBE_TYPE_NORMAL);
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (wd_common_read(DP_SYNC_STAT_KEY, &d, &n) != 0) {
        PR_NOTICE("stat not found ,set dp sync normal.");
        write_stat(E_STAT_DP_NORMAL);
    } else {
        if (atoi(std::string((const char *)d, strnlen((const char *)d, n)).c_str()) == E_STAT_DP_SYNC)
            start_tm(s_ts.tm_sync, REFRESH_DELAY_MS);
        wd_common_free(d);
    }
    s_ts.inited = 1;
    return 0;
}

void gw_subdev_dp_sync_transfer_deinit(void)
{
    s_ts.inited = 0;
    qx_unsubscribe_event(SUBDEV_EVT_UNBIND, GW_EVT_DESC_DP_SYNC, ev_unbind);
    qx_unsubscribe_event("dev.rebind", GW_EVT_DESC_DP_SYNC, ev_rebind);
    qx_unsubscribe_event(GW_EVT_FAULT_RPL, GW_EVT_DESC_DP_SYNC, ev_fault_rpl);
    mqc_app_unreg_ext_proto(MQTT_SYNC_TRANSFER_TYPE);
    mqc_ng_unreg_ext_proto(MQTT_NG_DP_SYNC_CMD_TYPE);
    if (s_ts.thr) {
        if (s_ts.tm_sync)
            gw_thread_pool_release_tm_msg(s_ts.thr, s_ts.tm_sync);
        if (s_ts.tm_standard)
            gw_thread_pool_release_tm_msg(s_ts.thr, s_ts.tm_standard);
    }
    s_ts.tm_sync = s_ts.tm_standard = nullptr;
    s_ts.thr = nullptr;
    guard g(s_ts.mu);
    s_ts.rules.clear();
    s_ts.index.clear();
    dp_rule_db_forget(GW_DB_RCD_FILE_NAME_DP_SYNC_TRANSFER);
}

void subdev_dp_sync_transfer_set_publish(int (*pub)(const char *data, uint8_t qos))
{
    s_ts.publish = pub ? pub : mqc_app_ext_proto_data_rept;
}

int subdev_dp_sync_transfer_refresh_pending(void)
{
    return s_ts.tm_sync && pal_sw_timer_is_running(s_ts.tm_sync->timer) == 1 ? 1 : 0;
}

int subdev_dp_sync_transfer_mqtt_cb(cJSON *msg)
{
    const cJSON *rt = cJSON_GetObjectItem(msg, "reqType");
    if (!cJSON_IsString(rt)) {
        PR_ERR("not have req_type");
        return -9;
    }
    const cJSON *no = cJSON_GetObjectItem(msg, "ackNo");
    if (!cJSON_IsNumber(no)) {
        PR_ERR("not have ack_no");
        return -1;
    }
    int code = ACK_OK;
    const cJSON *op = cJSON_GetObjectItem(msg, "operate");
    const cJSON *from = cJSON_GetObjectItem(msg, "fromDevId");
    if (!cJSON_IsNumber(op) || op->valueint >= 3 || op->valueint < 0) {
        PR_ERR("rule operate error");
        code = ACK_BAD_REQ;
    } else if (!cJSON_IsArray(from) || !cJSON_GetObjectItem(msg, "toResId") || cJSON_GetArraySize(from) == 0) {
        PR_ERR("rule array error");
        code = ACK_BAD_REQ;
    } else if (op->valueint != 0 && op->valueint != 1) {
        PR_ERR("operate error:%d.", op->valueint);
        code = ACK_BAD_REQ;
    } else {
        const cJSON *s = nullptr;
        cJSON_ArrayForEach(s, from) {
            if (!cJSON_IsString(s)) {
                PR_ERR("from_item is null");
                code = ACK_BAD_REQ;
                break;
            }
            code = op->valueint == 1 ? rule_add(s->valuestring, msg) : rule_del(s->valuestring, msg);
        }
    }
    ack(rt, no->valueint, code);
    return 0;
}

int subdev_dp_sync_transfer_ng_cmd_cb(cJSON *msg)
{
    const cJSON *data = cJSON_GetObjectItem(msg, "data");
    if (!cJSON_IsObject(data))
        data = msg; // the dispatch hands the request's data object
    if (!data) {
        PR_ERR("data_json is null.");
        return -9;
    }
    const cJSON *cmd = cJSON_GetObjectItem(data, "cmd");
    if (!cJSON_IsNumber(cmd)) {
        PR_ERR("cmd_json is null.");
        return -9;
    }
    if (cmd->valueint != 1) {
        PR_ERR("not support cmd:%d.", cmd->valueint);
        return -1;
    }
    return start_tm(s_ts.tm_sync, 1000);
}

int gw_subdev_dp_sync_transfer_handle(const char *text)
{
    cJSON *j = text ? cJSON_Parse(text) : nullptr;
    if (!j)
        return -8;
    int r = subdev_dp_sync_transfer_mqtt_cb(j);
    cJSON_Delete(j);
    return r;
}

int gw_subdev_dp_sync_transfer_update(void) { return subdev_base_temp_run(refresh_job, nullptr); }

void subdev_dp_sync_transfer_refresh_run(void)
{
    if (!cloud_ready())
        return;
    int e = 0;
    cJSON *list = mapping_list("", 0, &e);
    if (!list) {
        PR_ERR("http get rule_key info error.");
        return;
    }
    const cJSON *ids = cJSON_GetObjectItem(list, "devIds");
    if (!cJSON_IsArray(ids)) {
        PR_ERR("devIds get error");
        cJSON_Delete(list);
        return;
    }
    PR_NOTICE("updata dp_sync nums:%d.", cJSON_GetArraySize(ids));
    bool failed = false;
    std::set<std::string> listed;
    const cJSON *it = nullptr;
    cJSON_ArrayForEach(it, ids) {
        if (!cJSON_IsString(it)) {
            PR_ERR("get item error.");
            failed = true;
            break;
        }
        std::string id = it->valuestring;
        listed.insert(id);
        PR_NOTICE("%s start updata dp_sync.", id.c_str());
        cJSON *res = mapping_list(id.c_str(), 1, &e);
        const cJSON *cfg = res ? config_of(res, id) : nullptr;
        if (!res)
            PR_ERR("%s get dp sync info error.", id.c_str());
        int code = 6;
        if (cfg) {
            // The new rule replaces the old one only once it is in: a failed add keeps the old.
            guard g(s_ts.mu);
            std::string old;
            uint8_t *d = nullptr;
            uint32_t n = 0;
            if (gw_dp_sync_transfer_db_read(id.c_str(), &d, &n) == 0) {
                old.assign((const char *)d, strnlen((const char *)d, n));
                pal_free(d);
            }
            rule_del(id, nullptr);
            code = rule_add(id, cfg) == ACK_OK ? 0 : 7;
            if (code != 0)
                restore_rule(id, old);
        }
        if (code != 0) {
            PR_ERR("%s dp all sync error:%d.", id.c_str(), code);
            failed = true;
        }
        cJSON_Delete(res);
    }
    cJSON_Delete(list);
    if (!failed) {
        // Rules of sources the cloud no longer lists go.
        guard g(s_ts.mu);
        std::vector<std::string> keys;
        gw_dp_sync_transfer_db_traverse(collect_key, &keys);
        for (const std::string &k : keys)
            if (!listed.count(k)) {
                int r = rule_del(k, nullptr);
                if (r != 0)
                    PR_ERR("del from dev:%s info error:%d.", k.c_str(), r);
            }
        write_stat(E_STAT_DP_NORMAL);
    }
}

void subdev_dp_sync_transfer_standard_run(void)
{
    guard g(s_ts.mu);
    std::vector<std::string> keys;
    gw_dp_sync_transfer_db_traverse(collect_key, &keys);
    for (const std::string &k : keys) {
        int e = 0;
        cJSON *rule = read_rule(k, &e);
        if (!rule) {
            PR_ERR("rule_js_to_dev_id is null.");
            continue;
        }
        bool changed = false;
        ts_rule parsed;
        if (standardise(k, rule, &changed) == 0 && changed && parse_rule(k, rule, &parsed) == ACK_OK) {
            print_rule("rule_js after modify:%s.", rule);
            if (write_rule(k, rule) == 0)
                s_ts.rules[k] = std::move(parsed);
            else
                reindex(k);
        } else if (!changed) {
            PR_DEBUG("don't need modify rule data");
        }
        cJSON_Delete(rule);
    }
}

int subdev_dp_sync_transfer_get_rules(const char *dev_id, uint8_t dpid, dp_sync_target **list, uint32_t *cnt)
{
    if (!dev_id || !list || !cnt) {
        PR_ERR("%s is null!", !dev_id ? "dev_id" : !list ? "list" : "cnt");
        return -2;
    }
    if (!s_ts.inited) {
        PR_ERR("not init dp subscribe");
        return -1;
    }
    std::vector<std::string> ids;
    {
        guard g(s_ts.mu);
        ids = data_get(dev_id);
    }
    if (ids.empty())
        return -1;
    std::vector<dp_sync_target> out;
    {
        guard g(s_ts.mu);
        uint32_t now = uni_time_get_posix();
        for (const std::string &rid : ids) {
            auto r = s_ts.rules.find(rid);
            if (r == s_ts.rules.end() || !is_subdev(rid)) {
                PR_DEBUG("rule %s is not valid", rid.c_str());
                data_operate(dev_id, rid, true);
                continue;
            }
            bool is_src = rid == dev_id;
            for (ts_dev &d : r->second.devs) {
                if (!is_src && d.id != dev_id)
                    continue;
                dp_sync_target t = {};
                std::vector<uint8_t> dps;
                for (ts_map &m : d.maps) {
                    if (!applies(is_src, dpid, m))
                        continue;
                    uint8_t set = is_src ? m.to : m.from;
                    PR_DEBUG("match:%s,dp:%d.", is_src ? d.id.c_str() : rid.c_str(), set);
                    dps.push_back(set);
                    t.type = m.type;
                    t.time = m.time;
                    m.time = now;
                }
                if (dps.empty())
                    continue;
                snprintf(t.id, sizeof t.id, "%.25s", is_src ? d.id.c_str() : rid.c_str());
                t.dp_cnt = (uint8_t)dps.size();
                t.dps = (uint8_t *)pal_malloc(dps.size());
                if (!t.dps) {
                    for (dp_sync_target &o : out)
                        pal_free(o.dps);
                    PR_ERR("Malloc failed");
                    return -3;
                }
                memcpy(t.dps, dps.data(), dps.size());
                out.push_back(t);
            }
        }
    }
    if (out.empty()) {
        PR_DEBUG("%s:%d no dp subscribe rule", dev_id, dpid);
        return -1;
    }
    *list = (dp_sync_target *)pal_calloc(out.size(), sizeof(dp_sync_target));
    if (!*list) {
        for (dp_sync_target &o : out)
            pal_free(o.dps);
        PR_ERR("Malloc failed");
        return -3;
    }
    memcpy(*list, out.data(), out.size() * sizeof(dp_sync_target));
    *cnt = (uint32_t)out.size();
    return 0;
}

void subdev_dp_sync_transfer_free_rules(dp_sync_target *list, uint32_t cnt)
{
    if (!list)
        return;
    for (uint32_t i = 0; i < cnt; i++)
        pal_free(list[i].dps);
    pal_free(list);
}

int subdev_dp_sync_transfer_rept_cb(int result, const dp_rept_cb_data *d)
{
    (void)result;
    if (!d || !d->rept || !d->dps_str || !gw_base_get_dp_cmd_ops()->send_cmd)
        return 0;
    if (d->rept_type == DP_REPT_OBJ) {
        const obj_dp_rept *r = (const obj_dp_rept *)d->rept;
        if (!r->dev_id)
            return 0;
        for (uint32_t i = 0; i < r->dps_cnt; i++) {
            dp_sync_target *ts = nullptr;
            uint32_t n = 0;
            if (subdev_dp_sync_transfer_get_rules(r->dev_id, r->dps[i].dpid, &ts, &n) != 0)
                continue;
            int e = 0;
            for (uint32_t k = 0; k < n && e == 0; k++)
                e = single_target(r->dev_id, &ts[k], &r->dps[i], nullptr);
            subdev_dp_sync_transfer_free_rules(ts, n);
            if (e != 0) {
                PR_ERR("call %s return %d", "__signle_devices_transfer_handler", e);
                return 0;
            }
        }
    } else if (d->rept_type == DP_REPT_RAW) {
        const raw_dp_rept *r = (const raw_dp_rept *)d->rept;
        if (!r->dev_id || !r->data || !r->len || r->data[0] == 0)
            return 0;
        dp_sync_target *ts = nullptr;
        uint32_t n = 0;
        if (subdev_dp_sync_transfer_get_rules(r->dev_id, r->dpid, &ts, &n) != 0)
            return 0;
        bool stop = false;
        for (uint32_t k = 0; k < n && !stop; k++) {
            uint32_t off = 1;
            while (r->len - off > 3) {
                uint32_t vlen = (uint32_t)r->data[off + 2] << 8 | r->data[off + 3];
                if (vlen > r->len - off - 4) {
                    PR_ERR("abnormal raw data.");
                    stop = true;
                    break;
                }
                int e = single_target(r->dev_id, &ts[k], nullptr, r->data + off);
                if (e != 0) {
                    PR_ERR("call %s return %d", "__signle_devices_transfer_handler", e);
                    stop = true;
                    break;
                }
                off += 4 + vlen;
            }
        }
        subdev_dp_sync_transfer_free_rules(ts, n);
    }
    return 0;
}
