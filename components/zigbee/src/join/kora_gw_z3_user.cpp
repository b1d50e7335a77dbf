// Zigbee gateway core: user-registered Zigbee devices.
//
// The list text z3_dev_db is read and replaced under one mutex: a look-up on the delay-queue
// thread never parses a text that a join on the receiver thread frees, and two changes never
// lose each other.
#include "kora_gw_z3_user.h"

#include "kora_ws_db_kv.h"
#include "pal_log.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

std::mutex s_mu;
char *s_db = nullptr; // z3_dev_db: the list's printed text, or null before loading
z3_user_dev_cbs s_cbs = {};
bool s_all = false;
bool s_policy_set = false;
std::vector<std::pair<std::string, std::string>> s_policy;

int wd_write(const char *text, uint32_t len)
{
    int r = wd_common_write(Z3_USER_DEV_KEY, (const uint8_t *)text, len);
    if (r != 0)
        PR_WARN("wd_common_write error, key: %s, ret: %d", Z3_USER_DEV_KEY, r);
    return r;
}

int wd_read(char **text, uint32_t *len)
{
    uint8_t *d = nullptr;
    int r = wd_common_read(Z3_USER_DEV_KEY, &d, len);
    if (r != 0) {
        PR_WARN("wd_common_read error, key: %s, ret: %d", Z3_USER_DEV_KEY, r);
        return r;
    }
    *text = (char *)d;
    return 0;
}

int wd_del(void)
{
    int r = wd_common_delete(Z3_USER_DEV_KEY);
    if (r != 0)
        PR_WARN("wd_common_delete error, key: %s, ret: %d", Z3_USER_DEV_KEY, r);
    return r;
}

void set_db(const char *text)
{
    free(s_db);
    s_db = strdup(text);
}

// Prints the array as the new z3_dev_db and stores it with its NUL. Under s_mu.
int wd_del_update(cJSON *arr)
{
    char *text = cJSON_PrintUnformatted(arr);
    if (!text) {
        PR_ERR("g_z3_dev_db update failed, restore to default");
        set_db("[]");
        return -1;
    }
    set_db(text);
    cJSON_free(text);
    if (!s_db)
        return -1;
    int r = wd_write(s_db, (uint32_t)strlen(s_db) + 1);
    if (r != 0)
        PR_ERR("__z3_user_wd_write error, ret: %d", r);
    return r;
}

bool listed(const cJSON *arr, const char *id)
{
    const cJSON *it;
    cJSON_ArrayForEach(it, arr) if (cJSON_IsString(it) && strcmp(it->valuestring, id) == 0) return true;
    return false;
}

void text_field(char *out, const char *src, size_t n)
{
    memcpy(out, src, n);
    out[n - 1] = 0;
}

} // namespace

int kora_z3_user_dev_register(const z3_user_dev_policy *policy, const z3_user_dev_cbs *cbs)
{
    if (!cbs) {
        PR_ERR("invalid param");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    if (!policy) {
        PR_NOTICE("z3 dev mgr policy is all");
        s_all = true;
        s_cbs = *cbs;
        return 0;
    }
    if (policy->cnt == 0 || !policy->entries) {
        PR_ERR("invalid param");
        return -2;
    }
    if (s_policy_set) {
        PR_WARN("z3 user dev mgr had been registered");
        return 0;
    }
    PR_NOTICE("z3 user dev num: %d", policy->cnt);
    try {
        std::vector<std::pair<std::string, std::string>> p;
        for (uint16_t i = 0; i < policy->cnt; i++) {
            const z3_user_dev_policy_entry &e = policy->entries[i];
            p.emplace_back(e.manu_name ? e.manu_name : "", e.model_id ? e.model_id : "");
            PR_NOTICE("index[%d], manufacture name: %s, model id: %s", i + 1, p.back().first.c_str(),
                      p.back().second.c_str());
        }
        s_policy.swap(p);
    } catch (const std::bad_alloc &) {
        PR_ERR("Malloc failed");
        return -3;
    }
    s_policy_set = true;
    s_cbs = *cbs;
    return 0;
}

int kora_z3_user_dev_load(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    free(s_db);
    s_db = nullptr;
    PR_NOTICE("z3 user dev loading...");
    char *text = nullptr;
    uint32_t len = 0;
    if (wd_read(&text, &len) != 0 || !text || len == 0 || !memchr(text, 0, len)) {
        wd_common_free(text);
        set_db("[]");
        if (s_db)
            wd_write(s_db, (uint32_t)strlen(s_db) + 1);
    } else {
        set_db(text);
        wd_common_free(text);
    }
    PR_NOTICE("z3_dev_db: %s", s_db ? s_db : "");
    return 0;
}

int kora_z3_user_dev_match(const char *manu_name, const char *model_id)
{
    if (!manu_name || !model_id) {
        PR_ERR("invalid param");
        return 0;
    }
    std::lock_guard<std::mutex> g(s_mu);
    if (s_all)
        return 1;
    for (const auto &p : s_policy)
        if (p.first == manu_name && p.second == model_id) {
            PR_DEBUG("z3 user device matched");
            return 1;
        }
    return 0;
}

int kora_z3_user_dev_find(const char *dev_id)
{
    if (!dev_id) {
        PR_ERR("invalid param");
        return 0;
    }
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_db)
        return 0;
    cJSON *arr = cJSON_Parse(s_db);
    if (!arr) {
        PR_ERR("parse json failed, data: %s", s_db);
        return 0;
    }
    int found = listed(arr, dev_id) ? 1 : 0;
    cJSON_Delete(arr);
    if (found)
        PR_DEBUG("z3 user device found, dev_id: %s", dev_id);
    return found;
}

int kora_z3_user_dev_add(const char *dev_id)
{
    if (!dev_id) {
        PR_ERR("invalid param");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_db) {
        PR_ERR("z3_dev_db is null");
        return -1;
    }
    cJSON *arr = cJSON_Parse(s_db);
    if (!cJSON_IsArray(arr)) {
        cJSON_Delete(arr);
        return -8;
    }
    if (listed(arr, dev_id)) {
        PR_WARN("z3 user device existed, dev_id: %s", dev_id);
        cJSON_Delete(arr);
        return 0;
    }
    cJSON_AddItemToArray(arr, cJSON_CreateString(dev_id));
    int r = wd_del_update(arr);
    if (r != 0)
        PR_WARN("__z3_user_wd_del_update err: %d", r);
    cJSON_Delete(arr);
    return r;
}

int kora_z3_user_dev_del(const char *dev_id)
{
    if (!dev_id) {
        PR_ERR("invalid param");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_db) {
        PR_ERR("z3_dev_db is null");
        return -1;
    }
    cJSON *arr = cJSON_Parse(s_db);
    if (!cJSON_IsArray(arr)) {
        cJSON_Delete(arr);
        return -8;
    }
    cJSON *out = cJSON_CreateArray();
    if (!out) {
        PR_ERR("qx_cJSON_CreateArray failed");
        cJSON_Delete(arr);
        return -1;
    }
    bool found = false;
    const cJSON *it;
    cJSON_ArrayForEach(it, arr)
    {
        if (cJSON_IsString(it) && strcmp(it->valuestring, dev_id) == 0)
            found = true;
        else
            cJSON_AddItemToArray(out, cJSON_Duplicate(it, 1));
    }
    int r = 0;
    if (found) {
        PR_DEBUG("z3 user device found, dev_id: %s", dev_id);
        r = wd_del_update(out);
    }
    cJSON_Delete(out);
    cJSON_Delete(arr);
    return r;
}

void kora_z3_user_dev_info_build(const z3_dev_join_info *rec, z3_user_dev_info *info)
{
    memset(info, 0, sizeof *info);
    text_field(info->dev_id, rec->EuiStr, sizeof info->dev_id);
    text_field(info->manu_name, rec->manuName, sizeof info->manu_name);
    text_field(info->model_id, rec->modeId, sizeof info->model_id);
    info->node_id = rec->nodeId;
    info->rejoin = rec->cRejoinFlag;
    info->power_source = rec->power_source;
    info->app_ver = rec->appVer;
    uint32_t eps = rec->ucEndNum;
    if (eps > Z3_USER_MAX_EP) {
        PR_WARN("endpoint count is out of limit, %d -> %d", (int)eps, Z3_USER_MAX_EP);
        eps = Z3_USER_MAX_EP;
    }
    // The record has no cluster count: the most non-zero slots of a copied endpoint.
    uint32_t cls = 0;
    for (uint32_t i = 0; i < eps; i++) {
        uint32_t n = 0;
        for (uint32_t j = 0; j < Z3_JOIN_MAX_CLUSTER; j++)
            n += rec->cluster[i][j] != 0;
        cls = n > cls ? n : cls;
    }
    if (cls > Z3_USER_MAX_CLUSTER) {
        PR_WARN("cluster count is out of limit, %d -> %d", (int)cls, Z3_USER_MAX_CLUSTER);
        cls = Z3_USER_MAX_CLUSTER;
    }
    info->ep_num = (uint8_t)eps;
    info->cluster_num = (uint8_t)cls;
    for (uint32_t i = 0; i < eps; i++) {
        info->profile_id[i] = rec->profileId[i];
        info->dev_id_ep[i] = rec->devid[i];
        info->endpoint[i] = rec->endpoint[i];
        uint32_t k = 0;
        for (uint32_t j = 0; j < Z3_JOIN_MAX_CLUSTER && k < cls; j++)
            if (rec->cluster[i][j] != 0)
                info->cluster_id[i][k++] = rec->cluster[i][j];
    }
}

int kora_z3_user_dev_join(const z3_dev_join_info *rec)
{
    PR_DEBUG("z3 user dev join");
    if (!rec)
        return -2;
    z3_user_dev_info info;
    kora_z3_user_dev_info_build(rec, &info);
    int r = kora_z3_user_dev_add(info.dev_id);
    if (r != 0) {
        PR_ERR("kora_z3_user_dev_add err: %d", r);
        return r;
    }
    void (*join)(const z3_user_dev_info *);
    {
        std::lock_guard<std::mutex> g(s_mu);
        join = s_cbs.join;
    }
    if (join)
        join(&info);
    return 0;
}

int kora_z3_user_dev_leave(const char *dev_id)
{
    PR_DEBUG("z3 user dev leave");
    if (!dev_id)
        return -2;
    int r = kora_z3_user_dev_del(dev_id);
    if (r != 0) {
        PR_ERR("kora_z3_user_dev_del err: %d", r);
        return r;
    }
    void (*leave)(const char *);
    {
        std::lock_guard<std::mutex> g(s_mu);
        leave = s_cbs.leave;
    }
    if (leave)
        leave(dev_id);
    return 0;
}

int kora_z3_user_dev_report(const z3_zcl_msg *msg)
{
    PR_DEBUG("z3 user dev report");
    if (!msg || (msg->data_len && !msg->data)) {
        PR_ERR("invalid param");
        return -2;
    }
    z3_user_dev_report r;
    memset(&r, 0, sizeof r);
    for (int i = 0; i < 8; i++)
        snprintf(r.dev_id + 2 * i, 3, "%02x", msg->eui64[7 - i]);
    r.node_id = msg->node_id;
    r.profile_id = msg->profile_id;
    r.cluster_id = msg->cluster_id;
    r.src_ep = msg->src_endpoint;
    r.dst_ep = msg->dst_endpoint;
    r.group_id = msg->group_id;
    r.cmd_type = (uint8_t)(msg->cmd_type - 1);
    r.cmd_id = msg->cmd_id;
    r.addr_mode = msg->addr_mode;
    r.manufacturer_code = msg->manufacturer_code;
    r.no_retry = (uint8_t)msg->no_aps_retry;
    r.msg_len = msg->data_len;
    r.msg = msg->data;
    void (*report)(const z3_user_dev_report *);
    {
        std::lock_guard<std::mutex> g(s_mu);
        report = s_cbs.report;
    }
    if (report)
        report(&r);
    return 0;
}

int kora_z3_user_dev_notify(void)
{
    PR_DEBUG("z3 user dev notify");
    void (*notify)(void);
    {
        std::lock_guard<std::mutex> g(s_mu);
        notify = s_cbs.notify;
    }
    if (notify)
        notify();
    return 0;
}

int kora_z3_user_dev_upgrade_end(const char *dev_id, uint8_t status, uint8_t version)
{
    PR_DEBUG("z3 user dev upgrade end");
    void (*end)(const char *, uint8_t, uint8_t);
    {
        std::lock_guard<std::mutex> g(s_mu);
        end = s_cbs.upgrade_end;
    }
    if (end)
        end(dev_id, status, version);
    return 0;
}

int kora_z3_user_dev_clear(void)
{
    int r = wd_del();
    if (r != 0)
        PR_WARN("__z3_user_wd_del err: %d", r);
    return r;
}

int kora_z3_user_dev_none(void)
{
    uint8_t *d = nullptr;
    uint32_t len = 0;
    int r = wd_common_read(Z3_USER_DEV_KEY, &d, &len);
    wd_common_free(d);
    return r != 0 || len < 4 ? 1 : 0;
}

void kora_z3_user_dev_deinit(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_cbs = {};
    s_all = false;
    s_policy_set = false;
    s_policy.clear();
    free(s_db);
    s_db = nullptr;
}
