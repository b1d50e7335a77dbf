// Linkage cloud calls: the JSON bodies of the rule list, detail, takeover and ability requests,
// the text bodies of the query, localize and fail-back requests, and the action-type table.
#include "scene_linkage_http_intf.h"

#include "gw_cntl.h"
#include "iot_httpc.h"
#include "pal_log.h"
#include "pal_system.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

#define SL_API_LIST "kora.device.linkage.rule.list"
#define SL_API_DETAIL "kora.device.linkage.rule.detail"
#define SL_API_TAKEOVER_SINGLE "kora.device.linkage.rule.takeover.single"
#define SL_API_TAKEOVER_ALL "kora.device.linkage.rule.takeover.all"
#define SL_API_ABILITY "kora.device.linkage.ability"
#define SL_API_QUERY "kora.device.linkage.rule.query"
#define SL_API_LOCALIZE "kora.device.linkage.rule.localize"
#define SL_API_FAIL_BACK "kora.device.linkage.rule.fail.back"
#define SL_LAN_NODE_TIMEOUT_DEFAULT 180u

struct action_type {
    const char *name;
    uint8_t supported;
    uint8_t ability_id;
};

const action_type s_action_start[] = {
    {"dpStep", 1, SL_HTTP_ACTION_ABILITY_FIXED},
    {"deviceGroupDpIssue", 1, SL_HTTP_ACTION_ABILITY_FIXED},
    {"irIssue", 0, 0},
    {"irIssueVii", 0, 1},
};
#define SL_ACTION_TYPE_NUM (sizeof(s_action_start) / sizeof(s_action_start[0]))

std::mutex s_action_mutex;
action_type s_action[SL_ACTION_TYPE_NUM] = {s_action_start[0], s_action_start[1], s_action_start[2],
                                            s_action_start[3]};
std::atomic<uint32_t> s_node_timeout{SL_LAN_NODE_TIMEOUT_DEFAULT};

const char *__gw_id(void)
{
    const char *id = get_gw_dev_id();
    return (id && id[0]) ? id : nullptr;
}

// Prints the body, frees the tree and posts the text for the gateway's own id.
int __post_tree(const char *api, cJSON *root, cJSON **result)
{
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!text) {
        PR_ERR("Malloc Fail.");
        return -3;
    }
    int rt = iot_httpc_gw_common_post(api, "1.0", text, nullptr, result);
    cJSON_free(text);
    if (rt != 0)
        PR_ERR("%s post err:%d", api, rt);
    return rt;
}

cJSON *__new_root(const char *dev_id, uint8_t linkage_type)
{
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        PR_ERR("[%s] wrong, error !!!", "root != NULL");
        return nullptr;
    }
    cJSON_AddStringToObject(root, "devId", dev_id);
    cJSON_AddNumberToObject(root, "linkageType", linkage_type + 1);
    return root;
}

// Posts a text body built from fmt (the caller sized buf_len for the longest result).
int __post_text(const char *api, const char *ver, uint32_t buf_len, cJSON **result, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

int __post_text(const char *api, const char *ver, uint32_t buf_len, cJSON **result, const char *fmt, ...)
{
    char *buf = (char *)pal_malloc(buf_len);
    if (!buf) {
        PR_ERR("Malloc Fail");
        return -3;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, buf_len, fmt, ap);
    va_end(ap);
    if (n < 0 || (uint32_t)n >= buf_len) { // cannot happen with a buffer sized to the result
        pal_free(buf);
        return -3;
    }
    int rt = iot_httpc_common_post(api, ver, nullptr, __gw_id(), buf, nullptr, result);
    pal_free(buf);
    return rt;
}

} // namespace

char *scene_linkage_json_escape(const char *text)
{
    if (!text)
        return nullptr;
    cJSON *s = cJSON_CreateString(text);
    char *quoted = s ? cJSON_PrintUnformatted(s) : nullptr;
    cJSON_Delete(s);
    if (!quoted)
        return nullptr;
    size_t n = strlen(quoted); // at least the two quotes
    char *out = (char *)pal_malloc(n - 1);
    if (out) {
        memcpy(out, quoted + 1, n - 2);
        out[n - 2] = '\0';
    }
    cJSON_free(quoted);
    return out;
}

int http_gw_linkage_rule_list_get(uint8_t linkage_type, cJSON **result)
{
    const char *dev_id = __gw_id();
    if (!dev_id || linkage_type >= 2)
        return -2;
    cJSON *root = __new_root(dev_id, linkage_type);
    if (!root)
        return -3;
    return __post_tree(SL_API_LIST, root, result);
}

int http_gw_linkage_rule_detail_get(const cJSON *rule_ids, uint8_t linkage_type, cJSON **result)
{
    const char *dev_id = __gw_id();
    if (!dev_id || !cJSON_IsArray(rule_ids) || linkage_type >= 2)
        return -2;
    cJSON *root = __new_root(dev_id, linkage_type);
    if (!root)
        return -3;
    cJSON *ids = cJSON_Duplicate(rule_ids, 1);
    if (!ids) {
        cJSON_Delete(root);
        return -3;
    }
    cJSON_AddItemToObject(root, "ruleIds", ids);
    return __post_tree(SL_API_DETAIL, root, result);
}

int http_gw_linkage_sig_rule_takeover(const char *rule_id, int64_t gmt_modified, uint8_t linkage_type,
                                      const char *code)
{
    const char *dev_id = __gw_id();
    if (!dev_id || !rule_id || linkage_type >= 2)
        return -2;
    cJSON *root = __new_root(dev_id, linkage_type);
    if (!root)
        return -3;
    cJSON *res = cJSON_AddObjectToObject(root, "result");
    if (!res) {
        cJSON_Delete(root);
        return -3;
    }
    cJSON_AddStringToObject(res, "ruleId", rule_id);
    cJSON_AddNumberToObject(res, "gmtModified", (double)gmt_modified);
    cJSON_AddBoolToObject(res, "success", code && strcmp(code, "200") == 0);
    if (code)
        cJSON_AddStringToObject(res, "code", code);
    return __post_tree(SL_API_TAKEOVER_SINGLE, root, nullptr);
}

int http_gw_linkage_rule_takeover_all(uint8_t linkage_type, const cJSON *success_list, const cJSON *fail_list)
{
    const char *dev_id = __gw_id();
    if (!dev_id || (!success_list && !fail_list) || linkage_type >= 2)
        return -2;
    cJSON *root = __new_root(dev_id, linkage_type);
    if (!root)
        return -3;
    const cJSON *lists[2] = {success_list, fail_list};
    const char *names[2] = {"successList", "failList"};
    for (int i = 0; i < 2; i++) {
        if (!lists[i])
            continue;
        cJSON *copy = cJSON_Duplicate(lists[i], 1);
        if (!copy) {
            cJSON_Delete(root);
            return -3;
        }
        cJSON_AddItemToObject(root, names[i], copy);
    }
    return __post_tree(SL_API_TAKEOVER_ALL, root, nullptr);
}

int http_gw_linkage_ability_report(cJSON **result)
{
    const char *dev_id = __gw_id();
    if (!dev_id)
        return -2;
    cJSON *root = cJSON_CreateObject();
    if (root)
        cJSON_AddStringToObject(root, "gwId", dev_id);
    cJSON *prop = root ? cJSON_AddObjectToObject(root, "abilityProperty") : nullptr;
    if (!prop) {
        cJSON_Delete(root);
        PR_ERR("[%s] wrong, error !!!", "root != NULL");
        return -3;
    }
    const int cond_types[] = {7, 13};
    cJSON_AddItemToObject(prop, "condType", cJSON_CreateIntArray(cond_types, 2));
    cJSON *sup = cJSON_AddArrayToObject(prop, "actionType");
    cJSON *unsup = cJSON_AddArrayToObject(prop, "unSupportActionType");
    {
        std::lock_guard<std::mutex> g(s_action_mutex);
        for (const action_type &a : s_action)
            cJSON_AddItemToArray(a.supported ? sup : unsup, cJSON_CreateString(a.name));
    }
    const char *pre[] = {"allDay", "custom"};
    cJSON_AddItemToObject(prop, "preConditionSupport", cJSON_CreateStringArray(pre, 2));
    cJSON_AddNumberToObject(prop, "offlineDelayTime", s_node_timeout.load());
    cJSON_AddBoolToObject(prop, "allDpIssueForSimpleType", 1);
    cJSON_AddNumberToObject(prop, "statusCondType", 3);
    const int strategy[] = {1};
    cJSON_AddItemToObject(prop, "condStrategyType", cJSON_CreateIntArray(strategy, 1));
    cJSON_AddBoolToObject(prop, "mqttAck", 1);
    cJSON_AddBoolToObject(prop, "supportMonthScope", 1);
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!text) {
        PR_ERR("Malloc Fail.");
        return -3;
    }
    PR_INFO("post_data: %s", text);
    int rt = iot_httpc_gw_common_post(SL_API_ABILITY, "1.0", text, nullptr, result);
    cJSON_free(text);
    return rt;
}

int http_gw_linkage_rule_query(int offset, int limit, const char *rule_ids, uint8_t linkage_type, cJSON **result)
{
    const char *dev_id = __gw_id();
    if (!dev_id || linkage_type >= 2) {
        PR_ERR("Para null");
        return -2;
    }
    char *id = scene_linkage_json_escape(dev_id);
    char *ids = rule_ids ? scene_linkage_json_escape(rule_ids) : nullptr;
    int rt = -3;
    if (id && (ids || !rule_ids)) {
        uint32_t len = 200 + (uint32_t)strlen(id) + (ids ? (uint32_t)strlen(ids) : 0);
        if (ids)
            rt = __post_text(SL_API_QUERY, "4.0", len, result,
                             "{\"devId\":\"%s\",\"offset\":\"%d\",\"limit\":\"%d\",\"withScene\":true,\"ruleIds\":\"%s\","
                             "\"linkageType\":\"%d\"}",
                             id, offset, limit, ids, linkage_type + 1);
        else
            rt = __post_text(SL_API_QUERY, "4.0", len, result,
                             "{\"devId\":\"%s\",\"offset\":\"%d\",\"limit\":\"%d\",\"withScene\":true,"
                             "\"linkageType\":\"%d\"}",
                             id, offset, limit, linkage_type + 1);
    } else {
        PR_ERR("Malloc Fail");
    }
    pal_free(id);
    pal_free(ids);
    return rt;
}

int http_gw_linkage_rule_localize(const char *rule_ids, uint8_t linkage_type)
{
    const char *dev_id = __gw_id();
    if (!rule_ids || !dev_id || linkage_type >= 2) {
        PR_ERR("Para null");
        return -2;
    }
    char *id = scene_linkage_json_escape(dev_id);
    char *ids = scene_linkage_json_escape(rule_ids);
    int rt = -3;
    if (id && ids)
        rt = __post_text(SL_API_LOCALIZE, "4.0", 200 + (uint32_t)(strlen(id) + strlen(ids)), nullptr,
                         "{\"ruleIds\":\"%s\",\"gwId\":\"%s\",\"hasSecurity\":true,\"linkageType\":\"%d\"}", ids, id,
                         linkage_type + 1);
    else
        PR_ERR("Malloc Fail");
    pal_free(id);
    pal_free(ids);
    return rt;
}

int http_gw_linkage_rule_fail_back(const char *rule_ids, uint8_t linkage_type, int take_over_type, int timestamp)
{
    const char *dev_id = __gw_id();
    if (!rule_ids || !dev_id || linkage_type >= 2) {
        PR_ERR("Parm null");
        return -2;
    }
    char *id = scene_linkage_json_escape(dev_id);
    char *ids = scene_linkage_json_escape(rule_ids);
    int rt = -3;
    if (id && ids)
        rt = __post_text(SL_API_FAIL_BACK, "1.0", 192 + (uint32_t)(strlen(id) + strlen(ids)), nullptr,
                         "{\"ruleIds\":\"%s\",\"gwId\":\"%s\",\"linkageType\":\"%d\", \"takeOverType\":\"%d\", "
                         "\"timestamp\":%d}",
                         ids, id, linkage_type + 1, take_over_type, timestamp);
    else
        PR_ERR("Malloc Fail");
    pal_free(id);
    pal_free(ids);
    return rt;
}

void kora_iot_lan_linkage_node_timeout_set(uint32_t seconds)
{
    PR_INFO("kora_iot_lan_linkage_node_timeout_set %u", seconds);
    s_node_timeout = seconds;
}

uint32_t kora_iot_lan_linkage_node_timeout_get(void)
{
    return s_node_timeout.load();
}

int scene_linkage_action_ability_set(const scene_linkage_action_ability *pairs, uint32_t cnt)
{
    if (!pairs && cnt)
        return -2;
    std::lock_guard<std::mutex> g(s_action_mutex);
    for (uint32_t i = 0; i < cnt; i++)
        for (action_type &a : s_action)
            if (a.ability_id != SL_HTTP_ACTION_ABILITY_FIXED && a.ability_id == pairs[i].ability_id)
                a.supported = pairs[i].supported ? 1 : 0;
    return 0;
}

void scene_linkage_http_intf_reset(void)
{
    std::lock_guard<std::mutex> g(s_action_mutex);
    for (size_t i = 0; i < SL_ACTION_TYPE_NUM; i++)
        s_action[i] = s_action_start[i];
    s_node_timeout = SL_LAN_NODE_TIMEOUT_DEFAULT;
}
