// The linkage rule parser: rule texts into rule records, and the gateway-id checks of LAN rules.
#include "scene_linkage_rule_parse.h"

#include "gw_base.h"
#include "lan_cluster_base.h"
#include "lan_cluster_multi_home.h"
#include "lan_cluster_node.h"
#include "lan_dev_base_topo.h"
#include "pal_log.h"
#include "pal_system.h"

#include <atomic>
#include <string.h>

namespace {

std::atomic<int> s_check{0};

void __copy_rule_id(char *dst, const char *src)
{
    size_t n = strlen(src);
    n = n > SCENE_LINKAGE_ID_LEN ? SCENE_LINKAGE_ID_LEN : n;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The parts of one rule while it is built.
struct rule_parts {
    cond_set *conds = nullptr;
    action_set *acts = nullptr;
    pre_cond_set *pre = nullptr;
    sta_cond_set *sta = nullptr;
    void release()
    {
        scene_linkage_cond_set_free(conds);
        scene_linkage_action_set_free(acts);
        scene_linkage_pre_cond_set_free(pre);
        scene_linkage_sta_cond_set_free(sta);
        conds = nullptr;
        acts = nullptr;
        pre = nullptr;
        sta = nullptr;
    }
};

int __parse_one_rule(const cJSON *obj, int idx, uint8_t linkage_type, char *rule_id, scene_linkage **out,
                     int64_t *gmt_modified)
{
    const cJSON *actions = cJSON_GetObjectItem(obj, "actions");
    const cJSON *id = cJSON_GetObjectItem(obj, "id");
    if (!actions || !cJSON_IsString(id)) {
        PR_ERR("qx_cJSON_GetObjectItem error,str:%s", !actions ? "actions" : "id");
        return -9;
    }
    const cJSON *gmt = cJSON_GetObjectItem(obj, "gmtModified");
    int64_t modified = cJSON_IsNumber(gmt) ? (int64_t)gmt->valuedouble : 0;
    if (!cJSON_IsNumber(gmt))
        PR_DEBUG("no gmtModified in rule");
    if (gmt_modified)
        *gmt_modified = modified;
    const cJSON *name = cJSON_GetObjectItem(obj, "name");
    if (cJSON_IsFalse(cJSON_GetObjectItem(obj, "enabled"))) {
        if (cJSON_IsString(name))
            PR_NOTICE("rule name:%s is false.", name->valuestring);
        else
            PR_NOTICE("rule is false.");
        if (rule_id)
            __copy_rule_id(rule_id, id->valuestring);
        return 0;
    }
    bool check = linkage_type == 1 && s_check.load();
    rule_parts parts;
    int ret = 0;
    const cJSON *match = cJSON_GetObjectItem(obj, "matchType");
    if (match) {
        int mt = cJSON_IsNumber(match) ? match->valueint : 0;
        const cJSON *expr = cJSON_GetObjectItem(obj, "expr");
        if (mt < COND_MATCH_ANY || mt > COND_MATCH_EXPR) {
            PR_ERR("matchType value invalid,matchType:%d", mt);
            return -9;
        }
        if (mt == COND_MATCH_EXPR && !cJSON_IsString(expr)) {
            PR_ERR("expr is null,invalid");
            return -1;
        }
        PR_DEBUG("scene idx:%d has conditions match type:%d", idx, mt);
        const cJSON *conds = cJSON_GetObjectItem(obj, "conditions");
        if (cJSON_IsArray(conds) && cJSON_GetArraySize(conds) > 0) {
            ret = __conditions_parse((uint8_t)mt, mt == COND_MATCH_EXPR ? expr->valuestring : nullptr, conds,
                                     &parts.conds);
            if (ret != 0)
                PR_ERR("__conditions_parse error:%d", ret);
            if (ret == 0 && check && (ret = conditions_check_gw_id(conds, 0)) != 0)
                PR_ERR("conditions_check_gw_id error:%d", ret);
            if (ret == 0 && scene_linkage_time_cond_parse(obj, parts.conds) != 0)
                ret = -1;
        }
    } else {
        PR_DEBUG("scene idx:%d does not have conditions", idx);
    }
    const cJSON *sub = cJSON_GetObjectItem(obj, "subMatchType");
    int smt = cJSON_IsNumber(sub) ? sub->valueint : 0;
    if (ret == 0 && sub && (!cJSON_IsNumber(sub) || smt != 0)) {
        if (smt != STA_COND_SUB_MATCH_ANY && smt != STA_COND_SUB_MATCH_ALL) {
            PR_ERR("subMatchType value invalid,subMatchType:%d", smt);
            ret = -9;
        } else {
            PR_DEBUG("scene idx:%d has statusConditions match type:%d", idx, smt);
            const cJSON *sta = cJSON_GetObjectItem(obj, "statusConditions");
            if (cJSON_IsArray(sta) && cJSON_GetArraySize(sta) > 0) {
                if ((ret = sta_conditions_parse((uint8_t)smt, sta, &parts.sta)) != 0)
                    PR_ERR("sta_conditions_parse error:%d", ret);
                else if (check && (ret = conditions_check_gw_id(sta, 1)) != 0)
                    PR_ERR("conditions_check_gw_id error:%d", ret);
            }
        }
    }
    const cJSON *rule_type = cJSON_GetObjectItem(obj, "ruleType");
    uint32_t rtype = cJSON_IsNumber(rule_type) ? (uint32_t)rule_type->valueint : 0;
    if (!cJSON_IsNumber(rule_type))
        PR_DEBUG("ruleType is null.");
    else
        PR_DEBUG("ruleType is:%d.", (int)rtype);
    if (ret == 0 && (ret = __actions_parse(actions, &parts.acts)) != 0)
        PR_ERR("__actions_parse error:%d", ret);
    if (ret == 0 && check && (ret = actions_check_gw_id(actions)) != 0)
        PR_ERR("actions_check_gw_id error:%d", ret);
    const cJSON *pre = cJSON_GetObjectItem(obj, "preConditions");
    if (ret == 0 && pre) {
        PR_DEBUG("Ready pre_condition_parse");
        if ((ret = pre_condition_parse(pre, &parts.pre)) != 0)
            PR_ERR("pre_condition_parse err, %d", ret);
    }
    if (ret != 0) {
        parts.release();
        return ret;
    }
    parts.acts->rule_type = rtype;
    if (parts.conds)
        parts.conds->rule_type = rtype;
    scene_linkage *rule = __cr_and_init_scene_linkage(id->valuestring, parts.conds, parts.acts, parts.pre, parts.sta);
    if (!rule) {
        PR_ERR("__cr_and_init_scene_linkage error");
        parts.release();
        return -3;
    }
    rule->linkage_type = linkage_type;
    rule->gmt_modified = modified;
    PR_DEBUG("idx:%d scene id:%s", idx, rule->rule_id);
    scene_linkage_cond_set_dump(rule->conds);
    scene_linkage_action_set_dump(rule->acts);
    *out = rule;
    if (rule_id)
        __copy_rule_id(rule_id, id->valuestring);
    return 0;
}

int __check_arr(const cJSON *arr, scene_linkage_gwid_check_cb hook, bool actions)
{
    if (!hook) {
        PR_DEBUG("no gwid check func");
        return 0;
    }
    int cnt = cJSON_IsArray(arr) ? cJSON_GetArraySize(arr) : 0;
    if (cnt <= 0) {
        PR_ERR(actions ? "actions json is not array" : "conditions json is not array");
        return -8;
    }
    PR_DEBUG(actions ? "actions cnt:%d" : "conditions cnt:%d", cnt);
    for (int i = 0; i < cnt; i++) {
        const cJSON *parent = cJSON_GetObjectItem(cJSON_GetArrayItem(arr, i), "parentDevId");
        if (!cJSON_IsString(parent))
            continue;
        int ret = hook(parent->valuestring);
        if (ret != 0) {
            PR_ERR("check gwid [%s] error %d", parent->valuestring, ret);
            return actions ? -8 : ret;
        }
    }
    return 0;
}

} // namespace

int __scene_linkage_parse_and_add_2_mag(const char *text, uint8_t linkage_type, int name_flag, char *rule_id,
                                        scene_linkage **out, int64_t *gmt_modified)
{
    (void)name_flag; // one-click names are added by the name table once it runs
    if (!text)
        return -2;
    if (linkage_type >= 2) {
        PR_ERR("param is invalid");
        return -2;
    }
    PR_DEBUG("__scene_linkage_parse_and_add_2_mag rule_type:%d %s", linkage_type, text);
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        PR_ERR("qx_cJSON_Parse error,string:%s", text);
        return -8;
    }
    bool is_arr = cJSON_IsArray(root);
    int num = is_arr ? cJSON_GetArraySize(root) : 1;
    if (num <= 0) {
        PR_ERR("no array size,string:%s", text);
        cJSON_Delete(root);
        return -1;
    }
    PR_DEBUG("scene num:%d", num);
    int ret = 0;
    scene_linkage *last = nullptr;
    for (int i = 0; i < num && ret == 0; i++) {
        const cJSON *obj = is_arr ? cJSON_GetArrayItem(root, i) : root;
        if (!cJSON_IsObject(obj)) {
            PR_ERR("qx_cJSON_GetArrayItem error,string:%s", text);
            ret = -9;
            break;
        }
        scene_linkage *rule = nullptr;
        ret = __parse_one_rule(obj, i, linkage_type, rule_id, &rule, gmt_modified);
        if (ret == 0 && rule) {
            // Of an array the caller receives the last record; earlier ones have no owner.
            scene_linkage_rule_free(last);
            last = rule;
        }
    }
    cJSON_Delete(root);
    if (ret != 0) {
        scene_linkage_rule_free(last);
        return ret;
    }
    if (out)
        *out = last;
    else
        scene_linkage_rule_free(last);
    return 0;
}

scene_linkage *__cr_and_init_scene_linkage(const char *rule_id, cond_set *conds, action_set *acts,
                                           pre_cond_set *pre_cond, sta_cond_set *sta_conds)
{
    if (!rule_id || !acts)
        return nullptr;
    if (strlen(rule_id) > SCENE_LINKAGE_ID_LEN) {
        PR_ERR("rule_id %s %d is to long.", rule_id, SCENE_LINKAGE_ID_LEN);
        return nullptr;
    }
    scene_linkage *rule = (scene_linkage *)pal_malloc(sizeof(scene_linkage));
    if (!rule) {
        PR_ERR("malloc error");
        return nullptr;
    }
    memset(rule, 0, sizeof(*rule));
    __copy_rule_id(rule->rule_id, rule_id);
    rule->conds = conds;
    if (conds)
        conds->owner = rule;
    rule->sta_conds = sta_conds;
    if (sta_conds)
        sta_conds->owner = rule;
    rule->acts = acts;
    rule->pre_cond = pre_cond;
    PR_DEBUG("create scene-linkage success.rule_id:%s", rule->rule_id);
    return rule;
}

void scene_linkage_rule_free(scene_linkage *rule)
{
    if (!rule)
        return;
    scene_linkage_cond_set_free(rule->conds);
    scene_linkage_action_set_free(rule->acts);
    scene_linkage_pre_cond_set_free(rule->pre_cond);
    scene_linkage_sta_cond_set_free(rule->sta_conds);
    pal_free(rule);
}

void scene_linkage_rule_parse_check_set(int on)
{
    s_check = on ? 1 : 0;
}

int scene_linkage_rule_parse_check_get(void)
{
    return s_check.load();
}

int conditions_check_gw_id(const cJSON *arr, int kind)
{
    return __check_arr(arr, kind ? scene_linkage_cond_sta_hook_get() : scene_linkage_cond_gwid_hook_get(), false);
}

int actions_check_gw_id(const cJSON *arr)
{
    return __check_arr(arr, scene_linkage_cond_gwid_hook_get(), true);
}

namespace {

// A gateway of this home as this gateway knows it without being its master: one whose cluster key
// the cloud gave (the saved nodes), one the cloud lists as of this home (its home state), or the
// master this gateway follows.
bool __is_home_gw(const char *gw_id)
{
    if (lan_dev_base_topo_is_saved(gw_id) == 0)
        return true;
    lan_home_node_info home;
    memset(&home, 0, sizeof(home));
    if (lan_cluster_multi_home_get_node(gw_id, &home) == 0 && home.st == LAN_HOME_ST_SAME)
        return true;
    uint8_t role = LAN_CLUSTER_ROLE_NONE;
    lan_cluster_node master;
    memset(&master, 0, sizeof(master));
    lan_cluster_base_master_get(&role, &master);
    return role == LAN_CLUSTER_ROLE_NORMAL && master.id[0] && !strcmp(master.id, gw_id);
}

} // namespace

int scene_linkage_gwid_check(const char *gw_id)
{
    if (!gw_id)
        return -2;
    int ret = lan_cluster_node_info_is_known(gw_id);
    if (ret == 0)
        return 0;
    // A fetched rule is taken by the master only when the gateways it names are its members (what
    // it reports as taken over it can run). Any other gateway keeps the fetched LAN rules that name
    // the home's gateways, and every gateway loads the stored ones, so that a gateway made master by
    // a failover has its rules at once.
    if (s_check) {
        uint8_t role = LAN_CLUSTER_ROLE_NONE;
        lan_cluster_base_master_get(&role, nullptr);
        if (role == LAN_CLUSTER_ROLE_MASTER)
            return ret;
    }
    return __is_home_gw(gw_id) ? 0 : ret;
}

int scene_linkage_sta_cond_gwid_check(const char *gw_id)
{
    if (!gw_id)
        return -2;
    if (gw_base_is_gw_id(gw_id))
        return 0;
    int ret = scene_linkage_gwid_check(gw_id);
    if (ret != 0)
        return ret;
    uint32_t cap = 0;
    if (lan_dev_base_topo_get_ability(gw_id, &cap) != 0)
        return -4;
    if (!(cap & 2)) {
        PR_ERR("dev %s not support sta cond", gw_id);
        return -4;
    }
    return 0;
}

int scene_linkage_rule_parse_init(void)
{
    scene_linkage_cond_gwid_hook_reg(scene_linkage_gwid_check);
    scene_linkage_action_gwid_hook_reg(scene_linkage_gwid_check);
    scene_linkage_cond_sta_hook_reg(scene_linkage_sta_cond_gwid_check);
    return 0;
}
