// DP subscribe rules.
//
// A stored rule is {"from_dev_id":[the request's sources], "to_dev_id":[subscribers],
// "dp_mapping":[{"from":"1","to":"2","type":0}], "index": source id}. In memory each source has
// its parsed rule (the tree and its mappings) and every device a set (node slot 5) of the rule ids
// that concern it. A new rule is checked whole and written before it replaces the old one, so a
// failed add leaves the old rule in place.
#include "subdev_dp_subscribe.h"
#include "subdev_sto_dp_rule.h"

#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_core.h"
#include "subdev_inner_api.h"
#include "uni_time.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

#define ACK_OK 1
#define ACK_FAIL 2

struct sub_map {
    uint8_t from, to, type;
    uint32_t time;
};
struct sub_rule {
    cJSON *tree = nullptr;
    std::vector<sub_map> maps;
    std::vector<std::string> targets;
};
struct rule_ids {
    std::set<std::string> ids;
};

struct sub_state {
    std::atomic<int> inited{0};
    std::mutex mu;
    std::map<std::string, sub_rule> rules;
    DP_SUBSCRIBE_RULE_CB cb = nullptr;
    int (*publish)(const char *data, uint8_t qos) = mqc_app_ext_proto_data_rept;
};
sub_state s_sb;

void free_rule(sub_rule &r)
{
    cJSON_Delete(r.tree);
    r.tree = nullptr;
}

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

rule_ids *slot_of(const char *dev_id)
{
    subdev_node *n = nullptr;
    int r = subdev_core_find_node(dev_id, &n);
    if (r != 0) {
        PR_DEBUG("call %s return %d", "subdev_core_find_node", r);
        return nullptr;
    }
    rule_ids *h = (rule_ids *)n->ext[SUBDEV_EXT_DP_SUBSCRIBE];
    if (!h)
        PR_ERR("node %s data is err ", dev_id);
    return h;
}

void data_operate(const char *dev_id, const std::string &rule_id, bool remove)
{
    rule_ids *h = slot_of(dev_id);
    if (!h)
        return;
    PR_DEBUG("dev:%s rule[%s] operator %s ", dev_id, rule_id.c_str(), remove ? "delete" : "inster");
    if (remove)
        h->ids.erase(rule_id);
    else
        h->ids.insert(rule_id);
}

std::vector<std::string> data_get(const char *dev_id)
{
    rule_ids *h = slot_of(dev_id);
    if (!h)
        return {};
    return std::vector<std::string>(h->ids.begin(), h->ids.end());
}

bool is_subdev(const std::string &id)
{
    int exist = 0;
    return gw_subdev_is_exist(id.c_str(), &exist) == 0 && exist == 1;
}

bool dp_text(const cJSON *v, uint8_t *out)
{
    if (!cJSON_IsString(v))
        return false;
    char *end = nullptr;
    long n = strtol(v->valuestring, &end, 10);
    if (end == v->valuestring || *end || n < 0 || n > 255)
        return false;
    *out = (uint8_t)n;
    return true;
}

// Checks a stored text and builds its parsed form without touching the module state: 0 or -1.
int parse_rule(const std::string &src, const char *text, sub_rule *out)
{
    if (!is_subdev(src)) {
        PR_NOTICE("rule_id %s not vaild, rcd delete", src.c_str());
        gw_dp_subscscribe_db_delete(src.c_str());
        return -1;
    }
    cJSON *tree = cJSON_Parse(text);
    if (!tree) {
        PR_ERR("cJSON parse error, skip rule");
        return -1;
    }
    sub_rule r;
    r.tree = tree;
    const cJSON *dpm = cJSON_GetObjectItem(tree, "dp_mapping");
    const cJSON *to = cJSON_GetObjectItem(tree, "to_dev_id");
    bool ok = cJSON_IsArray(dpm);
    if (!ok)
        PR_ERR("dp_list parse error, skip rule");
    const cJSON *it = nullptr;
    if (ok) {
        cJSON_ArrayForEach(it, dpm) {
            sub_map m = {};
            const cJSON *y = cJSON_GetObjectItem(it, "type");
            if (!dp_text(cJSON_GetObjectItem(it, "from"), &m.from) || !dp_text(cJSON_GetObjectItem(it, "to"), &m.to) ||
                !cJSON_IsNumber(y)) {
                PR_ERR("dev_dp_node parse error, skip rule");
                ok = false;
                break;
            }
            m.type = (uint8_t)y->valueint;
            r.maps.push_back(m);
        }
    }
    if (ok && !cJSON_IsArray(to)) {
        PR_ERR("to_dev_list parse error, skip rule");
        ok = false;
    }
    if (ok) {
        cJSON_ArrayForEach(it, to) {
            if (!cJSON_IsString(it)) {
                PR_ERR("dev_node parse error, skip rule");
                ok = false;
                break;
            }
            r.targets.emplace_back(it->valuestring, strnlen(it->valuestring, 25));
        }
    }
    if (!ok) {
        free_rule(r);
        return -1;
    }
    *out = std::move(r);
    return 0;
}

// Forgets a source's rule in memory and in the sets of its devices (and of extra ids).
void forget_rule(const std::string &src, const cJSON *extra_to)
{
    auto f = s_sb.rules.find(src);
    if (f != s_sb.rules.end()) {
        for (const std::string &t : f->second.targets)
            data_operate(t.c_str(), src, true);
        free_rule(f->second);
        s_sb.rules.erase(f);
    }
    const cJSON *it = nullptr;
    cJSON_ArrayForEach(it, extra_to) {
        if (cJSON_IsString(it))
            data_operate(it->valuestring, src, true);
    }
    data_operate(src.c_str(), src, true);
}

void install_rule(const std::string &src, sub_rule &&r)
{
    forget_rule(src, nullptr);
    for (const std::string &t : r.targets)
        data_operate(t.c_str(), src, false);
    data_operate(src.c_str(), src, false);
    s_sb.rules[src] = std::move(r);
}

int load_cb(const char *key, const char *text, void *param)
{
    (void)param;
    sub_rule r;
    if (parse_rule(key, text, &r) != 0) {
        PR_ERR("call %s return %d", "__parse_dp_subscscribe_rule", -1);
        return 0;
    }
    install_rule(key, std::move(r));
    return 0;
}

void ack(int ack_no, int code)
{
    char buf[96];
    cJSON *a = cJSON_CreateObject();
    if (!a)
        return;
    cJSON_AddStringToObject(a, "reqType", MQTT_BIND_RELATION_TYPE);
    cJSON_AddNumberToObject(a, "ack_no", ack_no);
    cJSON_AddNumberToObject(a, "ack", code);
    if (!cJSON_PrintPreallocated(a, buf, sizeof buf, 0)) {
        cJSON_Delete(a);
        return;
    }
    cJSON_Delete(a);
    int r = s_sb.publish(buf, 1);
    if (r != 0)
        PR_ERR("ack publish err:%d", r);
}

bool non_empty_array(const cJSON *j) { return cJSON_IsArray(j) && cJSON_GetArraySize(j) > 0; }

} // namespace

int gw_subdev_dp_subscribe_ext_init(void)
{
    subdev_ext_func f = {slot_create, slot_free};
    return subdev_core_reg_extend_data_func(SUBDEV_EXT_DP_SUBSCRIBE, &f);
}

int gw_subdev_dp_subscribe_init(DP_SUBSCRIBE_RULE_CB cb)
{
    if (s_sb.inited)
        return 0;
    int r = dp_rule_db_open(GW_DB_RCD_FILE_NAME_DP_SUBSCRIBE, DP_SUBSCRIBE_DB_SIZE);
    if (r != 0)
        PR_ERR("call %s return %d", "gw_dp_subscscribe_db_init", r);
    {
        std::lock_guard<std::mutex> g(s_sb.mu);
        gw_dp_subscscribe_db_traverse(load_cb, nullptr);
    }
    s_sb.cb = cb;
    r = mqc_app_reg_ext_proto(MQTT_BIND_RELATION_TYPE, subdev_dp_subscribe_mqtt_cb);
    if (r != 0 && r != -4)
        PR_ERR("call %s return %d", "mqc_app_reg_ext_proto", r);
    s_sb.inited = 1;
    return 0;
}

void gw_subdev_dp_subscribe_deinit(void)
{
    s_sb.inited = 0;
    mqc_app_unreg_ext_proto(MQTT_BIND_RELATION_TYPE);
    std::lock_guard<std::mutex> g(s_sb.mu);
    for (auto &e : s_sb.rules)
        free_rule(e.second);
    s_sb.rules.clear();
    s_sb.cb = nullptr;
    dp_rule_db_forget(GW_DB_RCD_FILE_NAME_DP_SUBSCRIBE);
}

void subdev_dp_subscribe_set_publish(int (*pub)(const char *data, uint8_t qos))
{
    s_sb.publish = pub ? pub : mqc_app_ext_proto_data_rept;
}

int subdev_dp_subscribe_mqtt_cb(cJSON *req)
{
    char *all = cJSON_PrintUnformatted(req);
    PR_DEBUG("%s", all ? all : "");
    cJSON_free(all);
    const cJSON *no = cJSON_GetObjectItem(req, "ack_no");
    if (!cJSON_IsNumber(no)) {
        PR_ERR("not have ack_no");
        return -1;
    }
    const cJSON *op = cJSON_GetObjectItem(req, "operate");
    const cJSON *from = cJSON_GetObjectItem(req, "from_dev_id");
    const cJSON *to = cJSON_GetObjectItem(req, "to_dev_id");
    const cJSON *dpm = cJSON_GetObjectItem(req, "dp_mapping");
    if (!cJSON_IsNumber(op) || op->valueint > 2) {
        PR_ERR("rule operate error");
        ack(no->valueint, ACK_FAIL);
        return 0;
    }
    bool add = op->valueint >= 1;
    if (!non_empty_array(from) || !non_empty_array(to) || (add && !non_empty_array(dpm))) {
        PR_ERR("rule array error");
        ack(no->valueint, ACK_FAIL);
        return 0;
    }
    int code = ACK_OK;
    std::unique_lock<std::mutex> g(s_sb.mu);
    const cJSON *s = nullptr;
    cJSON_ArrayForEach(s, from) {
        if (!cJSON_IsString(s))
            continue;
        std::string src = s->valuestring;
        if (!add) {
            gw_dp_subscscribe_db_delete(src.c_str());
            forget_rule(src, to);
            continue;
        }
        cJSON *rule = cJSON_CreateObject();
        char *text = nullptr;
        if (rule && cJSON_AddItemToObject(rule, "from_dev_id", cJSON_Duplicate(from, 1)) &&
            cJSON_AddItemToObject(rule, "to_dev_id", cJSON_Duplicate(to, 1)) &&
            cJSON_AddItemToObject(rule, "dp_mapping", cJSON_Duplicate(dpm, 1)) &&
            cJSON_AddStringToObject(rule, "index", src.c_str()))
            text = cJSON_PrintUnformatted(rule);
        cJSON_Delete(rule);
        if (!text) {
            PR_ERR("Malloc err.");
            code = ACK_FAIL;
            break;
        }
        PR_DEBUG("%s", text);
        sub_rule parsed;
        if (parse_rule(src, text, &parsed) != 0) {
            cJSON_free(text);
            code = ACK_FAIL; // the old rule of this source stays
            break;
        }
        int r = gw_dp_subscscribe_db_write(src.c_str(), (const uint8_t *)text, (uint32_t)strlen(text) + 1);
        if (r != 0) {
            PR_ERR("call %s return %d", "gw_dp_subscscribe_db_write", r);
            free_rule(parsed);
            cJSON_free(text);
            code = ACK_FAIL; // neither the record nor the memory changed
            break;
        }
        forget_rule(src, to);
        install_rule(src, std::move(parsed));
        DP_SUBSCRIBE_RULE_CB cb = s_sb.cb;
        if (cb) {
            cJSON *copy = cJSON_Parse(text);
            g.unlock();
            if (copy)
                cb(copy);
            g.lock();
        }
        cJSON_free(text);
    }
    g.unlock();
    ack(no->valueint, code);
    return 0;
}

int gw_subdev_dp_subscribe_handle(const char *text)
{
    cJSON *j = text ? cJSON_Parse(text) : nullptr;
    if (!j)
        return -8;
    int r = subdev_dp_subscribe_mqtt_cb(j);
    cJSON_Delete(j);
    return r;
}

int subdev_dp_subscribe_get_rules(const char *dev_id, uint8_t dpid, dp_subscribe_target **list, uint32_t *cnt)
{
    if (!dev_id || !list || !cnt) {
        PR_ERR("%s is null!", !dev_id ? "dev_id" : !list ? "list" : "cnt");
        return -2;
    }
    if (!s_sb.inited) {
        PR_ERR("not init dp subscribe");
        return -1;
    }
    std::vector<dp_subscribe_target> out;
    {
        std::lock_guard<std::mutex> g(s_sb.mu);
        uint32_t now = uni_time_get_posix();
        for (const std::string &rid : data_get(dev_id)) {
            auto f = s_sb.rules.find(rid);
            if (f == s_sb.rules.end() || !is_subdev(rid)) {
                PR_DEBUG("rule %s is not valid", rid.c_str());
                data_operate(dev_id, rid, true);
                continue;
            }
            bool is_src = rid == dev_id;
            for (sub_map &m : f->second.maps) {
                PR_DEBUG("from %d to %d type %d", m.from, m.to, m.type);
                if ((is_src ? m.from : m.to) != dpid)
                    continue;
                // The first mapping of this DP decides for the whole rule.
                if ((is_src && m.type == 1) || (!is_src && m.type == 0))
                    break;
                if (is_src) {
                    for (const std::string &t : f->second.targets) {
                        dp_subscribe_target d = {};
                        d.type = m.type;
                        d.dpid = m.to;
                        d.time = m.time;
                        snprintf(d.id, sizeof d.id, "%.25s", t.c_str());
                        out.push_back(d);
                    }
                } else {
                    dp_subscribe_target d = {};
                    d.type = m.type;
                    d.dpid = m.from;
                    d.time = m.time;
                    snprintf(d.id, sizeof d.id, "%.25s", rid.c_str());
                    out.push_back(d);
                }
                m.time = now;
                break;
            }
        }
    }
    if (out.empty()) {
        PR_DEBUG("dev:%s no dp subscribe rule", dev_id);
        return -1;
    }
    PR_DEBUG("sync_dev_cnt = %d", (int)out.size());
    dp_subscribe_target *a = (dp_subscribe_target *)pal_calloc(out.size() + 1, sizeof(dp_subscribe_target));
    if (!a) {
        PR_ERR("Malloc failed");
        return -3;
    }
    memcpy(a, out.data(), out.size() * sizeof(dp_subscribe_target));
    *list = a;
    *cnt = (uint32_t)out.size();
    return 0;
}

int subdev_dp_subscribe_get_rule_map(const char *dev_id, cJSON **rule_map)
{
    if (!dev_id || !rule_map) {
        PR_ERR("%s is null!", !dev_id ? "dev_id" : "rule_map");
        return -2;
    }
    if (!s_sb.inited)
        return -1;
    std::lock_guard<std::mutex> g(s_sb.mu);
    std::vector<std::string> ids = data_get(dev_id);
    if (ids.empty())
        return -1;
    cJSON *arr = cJSON_CreateArray();
    if (!arr)
        return -7;
    for (const std::string &rid : ids) {
        auto f = s_sb.rules.find(rid);
        if (f == s_sb.rules.end() || !is_subdev(rid)) {
            PR_DEBUG("rule %s is not valid", rid.c_str());
            data_operate(dev_id, rid, true);
            continue;
        }
        cJSON_AddItemReferenceToArray(arr, f->second.tree);
    }
    if (cJSON_GetArraySize(arr) == 0) {
        cJSON_Delete(arr);
        return -1;
    }
    *rule_map = arr;
    return 0;
}
