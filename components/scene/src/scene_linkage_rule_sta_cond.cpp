// Status conditions of a linkage rule: parse, judge and release.
#include "scene_linkage_rule_sta_cond.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

int sta_conditions_parse(uint8_t sub_match_tp, const cJSON *arr, sta_cond_set **out)
{
    if (!out)
        return -2;
    *out = nullptr;
    int cnt = cJSON_IsArray(arr) ? cJSON_GetArraySize(arr) : 0;
    if (cnt <= 0) {
        PR_ERR("sta conditions json is not array");
        return -8;
    }
    PR_DEBUG("sta conditions cnt:%d", cnt);
    if (cnt > STA_COND_MAX_CNT) {
        PR_ERR("sta conditions cnt:%d over %d", cnt, STA_COND_MAX_CNT);
        return -1;
    }
    size_t size = sizeof(sta_cond_set) + sizeof(sta_cond) * (size_t)cnt;
    sta_cond_set *set = (sta_cond_set *)pal_malloc(size);
    if (!set) {
        PR_ERR("Malloc err.");
        return -3;
    }
    memset(set, 0, size);
    set->count = (uint8_t)cnt;
    set->sub_match_tp = sub_match_tp;
    for (int i = 0; i < cnt; i++) {
        const cJSON *obj = cJSON_GetArrayItem(arr, i);
        sta_cond *c = &set->conds[i];
        c->set = set;
        int ret = -1;
        const cJSON *cond_type = cJSON_GetObjectItem(obj, "condType");
        const cJSON *entity_type = cJSON_GetObjectItem(obj, "entityType");
        const cJSON *parent = cJSON_GetObjectItem(obj, "parentDevId");
        if (!cJSON_IsNumber(cond_type)) {
            PR_ERR("condType  is invalid. idx:%d", i);
        } else if (!cJSON_IsNumber(entity_type)) {
            PR_ERR("entitytype_node  is invalid. idx:%d", i);
        } else if (cJSON_IsString(parent) && !(c->parentDevId = (char *)pal_malloc(COND_DEV_ID_LEN + 1))) {
            PR_ERR("Malloc err.");
            ret = -3;
        } else if (cond_type->valueint != 1) {
            PR_ERR("condtype:%d not support ", cond_type->valueint);
        } else if (scene_linkage_cond_dev_id_get(obj, c->exp.dev_id) != 0) {
            PR_ERR("nodeId is invalid. idx:%d", i);
        } else {
            ret = scene_linkage_dp_exp_parse(obj, i, &c->exp);
        }
        if (c->parentDevId) {
            size_t n = strlen(parent->valuestring);
            n = n > COND_DEV_ID_LEN ? COND_DEV_ID_LEN : n;
            memcpy(c->parentDevId, parent->valuestring, n);
            c->parentDevId[n] = '\0';
        }
        if (ret != 0) {
            scene_linkage_sta_cond_set_free(set);
            return ret == -3 ? -3 : -1;
        }
        c->cond_type = 1;
        PR_DEBUG("sta cond-idx:%d is <dp_exp> id:<%s> %d:%d:%d", i, c->exp.dev_id, c->exp.dp_id, c->exp.oper,
                 c->exp.tp);
    }
    *out = set;
    return 0;
}

int sta_cond_set_judge(const sta_cond_set *set, int *result, uint32_t *idx)
{
    if (!set || !result || !idx)
        return -2;
    PR_DEBUG("sta conditions check begin");
    *idx = 0xFFFFFFFFu;
    int res = 0;
    if (set->sub_match_tp == STA_COND_SUB_MATCH_ALL) {
        res = 1;
        for (uint32_t i = 0; i < set->count; i++)
            if (!set->conds[i].match) {
                PR_DEBUG("sta conditon idx:%u is not match", i);
                res = 0;
                break;
            }
    } else {
        for (uint32_t i = 0; i < set->count; i++)
            if (set->conds[i].match) {
                PR_DEBUG("sta conditon idx:%u is match", i);
                *idx = i;
                res = 1;
                break;
            }
    }
    *result = res;
    PR_DEBUG("sta conditions check finish. result:%s", res ? "true" : "false");
    return 0;
}

void scene_linkage_sta_cond_set_free(sta_cond_set *set)
{
    if (!set)
        return;
    for (uint32_t i = 0; i < set->count; i++) {
        sta_cond *c = &set->conds[i];
        pal_free(c->parentDevId);
        if (c->exp.tp == DP_EXP_TP_STR) {
            pal_free(c->exp.fix_val.str);
            pal_free(c->exp.tmp_val.str);
        }
    }
    pal_free(set);
}
