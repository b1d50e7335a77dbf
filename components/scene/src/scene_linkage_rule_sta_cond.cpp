// Status conditions of a linkage rule: parse, judge and release, and the state-condition cache.
#include "scene_linkage_rule_sta_cond.h"

#include "gw_base.h"
#include "lan_dp_report_check_master.h"
#include "pal_log.h"
#include "pal_system.h"
#include "scene_linkage_dp_detect.h"
#include "scene_linkage_rule_exe.h"
#include "scene_linkage_svc.h"

#include <stdio.h>
#include <stdlib.h>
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

// ---------------------------------------------------------------------------------------------
// The state-condition cache: per linkage type a map from "<gateway>_<device>" (or the device id)
// to the status conditions watching that key and the DP values cached for it.

namespace {

#define STA_KEY_LEN 65
#define STA_MAP_BUCKETS 19

typedef struct sta_watch {
    struct sta_watch *next;
    sta_cond *cond;
} sta_watch;

typedef struct sta_val {
    struct sta_val *next;
    uint8_t dp_id;
    uint8_t valid;
    uint8_t tp; // 0 bool, 1 number, 2 text
    int32_t val;
    char *str;
} sta_val;

typedef struct {
    char key[STA_KEY_LEN + 1];
    sta_watch *watchers;
    sta_val *vals;
} sta_entry;

typedef struct {
    char gw_id[COND_DEV_ID_LEN + 1];
    char json[1];
} sta_dp_msg;

struct {
    int inited;
    uint16_t msg_id;
    QX_HASHMAP_S *map[2];
} s_sc;

void __sta_key(const char *gw_id, const char *dev_id, char *key)
{
    if (gw_id && gw_id[0])
        snprintf(key, STA_KEY_LEN + 1, "%s_%s", gw_id, dev_id);
    else
        snprintf(key, STA_KEY_LEN + 1, "%s", dev_id);
}

sta_entry *__sta_entry(uint8_t type, const char *key)
{
    void *v = nullptr;
    if (!s_sc.map[type] || hashmap_get(s_sc.map[type], key, &v) != 0)
        return nullptr;
    return (sta_entry *)v;
}

void __sta_entry_free(sta_entry *e)
{
    while (e->watchers) {
        sta_watch *w = e->watchers;
        e->watchers = w->next;
        pal_free(w);
    }
    while (e->vals) {
        sta_val *v = e->vals;
        e->vals = v->next;
        pal_free(v->str);
        pal_free(v);
    }
    pal_free(e);
}

bool __is_local(const sta_cond *c)
{
    return !c->parentDevId || !c->parentDevId[0] || gw_base_is_gw_id(c->parentDevId);
}

// Sets the current value from a cached one; a value of another type never matches.
int __sta_from_cache(sta_cond *c, const sta_val *v)
{
    if (c->exp.tp == DP_EXP_TP_STR) {
        if (v->tp != 2 || !v->str)
            return 0;
        return scene_linkage_dp_exp_val_set(&c->exp, v->str);
    }
    if (v->tp == 2 || (c->exp.tp == DP_EXP_TP_BOOL && v->tp != 0) || (c->exp.tp == DP_EXP_TP_VALUE && v->tp != 1))
        return 0;
    return scene_linkage_dp_exp_val_set(&c->exp, &v->val);
}

void __sta_judge(sta_cond *c, sta_entry *e, int allow_req)
{
    if (__is_local(c)) {
        if (scene_linkage_dp_exp_local_get(&c->exp)) {
            c->match = (uint32_t)__dp_express_judge(&c->exp);
            PR_DEBUG("sta cond dev %s dp %d match %d", c->exp.dev_id, c->exp.dp_id, (int)c->match);
        } else if (allow_req) {
            scene_linkage_svc_dp_sync_push_dp("", c->exp.dev_id, c->exp.dp_id);
        }
        return;
    }
    for (sta_val *v = e ? e->vals : nullptr; v; v = v->next) {
        if (v->dp_id != c->exp.dp_id)
            continue;
        if (v->valid) {
            c->match = __sta_from_cache(c, v) ? (uint32_t)__dp_express_judge(&c->exp) : 0;
            PR_DEBUG("sta cond dev %s dp %d match %d", c->exp.dev_id, c->exp.dp_id, (int)c->match);
        }
        return;
    }
    if (!allow_req || !e)
        return;
    sta_val *v = (sta_val *)pal_malloc(sizeof(sta_val));
    if (!v) {
        PR_ERR("Malloc err.");
        return;
    }
    memset(v, 0, sizeof(*v));
    v->dp_id = c->exp.dp_id;
    sta_val **tail = &e->vals;
    while (*tail)
        tail = &(*tail)->next;
    *tail = v;
    PR_DEBUG("cache miss. gw %s dev %s dp %d", c->parentDevId, c->exp.dev_id, c->exp.dp_id);
    scene_linkage_svc_dp_sync_push_dp(c->parentDevId, c->exp.dev_id, c->exp.dp_id);
}

void __sta_update_one(const char *gw_id, const char *dev_id, uint8_t dp_id, const cJSON *val)
{
    char key[STA_KEY_LEN + 1];
    __sta_key(gw_id, dev_id, key);
    for (uint8_t type = 0; type < 2; type++) {
        sta_entry *e = __sta_entry(type, key);
        if (!e)
            continue;
        for (sta_val *v = e->vals; v; v = v->next) {
            if (v->dp_id != dp_id)
                continue;
            if (cJSON_IsBool(val)) {
                v->tp = 0;
                v->val = cJSON_IsTrue(val) ? 1 : 0;
            } else if (cJSON_IsNumber(val)) {
                v->tp = 1;
                v->val = val->valueint;
            } else if (cJSON_IsString(val)) {
                if (!v->str || strcmp(v->str, val->valuestring) != 0) {
                    char *copy = mm_strdup(val->valuestring);
                    if (!copy)
                        break;
                    pal_free(v->str);
                    v->str = copy;
                }
                v->tp = 2;
            } else {
                break;
            }
            v->valid = 1;
            PR_DEBUG("cache dev %s dp %d up", dev_id, dp_id);
            break;
        }
        for (sta_watch *w = e->watchers; w; w = w->next)
            if (w->cond->exp.dp_id == dp_id)
                __sta_judge(w->cond, e, 0);
    }
}

void __sta_update_dps(const char *gw_id, const char *dev_id, const cJSON *dps)
{
    for (const cJSON *it = dps->child; it; it = it->next) {
        char *end = nullptr;
        long dp = strtol(it->string ? it->string : "", &end, 10);
        if (!it->string || !it->string[0] || *end || dp < 0 || dp > 255)
            continue;
        __sta_update_one(gw_id, dev_id, (uint8_t)dp, it);
    }
}

void __sta_dp_msg_cb(GW_UNI_MSG_S *msg)
{
    sta_dp_msg *m = msg ? (sta_dp_msg *)msg->data : nullptr;
    if (!m)
        return;
    cJSON *root = cJSON_Parse(m->json);
    if (!root) {
        PR_ERR("qx_cJSON_Parse error:%s", m->json);
        pal_free(m);
        return;
    }
    const cJSON *cid = cJSON_GetObjectItem(root, "cid");
    const cJSON *dps = cJSON_GetObjectItem(root, "dps");
    if (!cJSON_IsString(cid) || !cJSON_IsObject(dps))
        PR_ERR("qx_cJSON_Parse field error");
    else
        __sta_update_dps(m->gw_id, cid->valuestring, dps);
    cJSON_Delete(root);
    pal_free(m);
}

} // namespace

int scene_linkage_rule_sta_cond_init(void)
{
    if (s_sc.inited)
        return 0;
    GW_THREAD_POOL_HDL_S *hdl = scene_linkage_base_get_hdl();
    if (!hdl)
        return -2;
    if (!s_sc.msg_id) {
        int ret = gw_thread_pool_reg_msgcb(hdl, __sta_dp_msg_cb, &s_sc.msg_id);
        if (ret != 0)
            return ret;
    }
    for (int t = 0; t < 2; t++) {
        if (!s_sc.map[t])
            s_sc.map[t] = hashmap_new(STA_MAP_BUCKETS);
        if (!s_sc.map[t])
            return -3;
    }
    int ret = scene_linkage_svc_dp_sync_init();
    if (ret != 0 && ret != SCENE_LINKAGE_SVC_NONE) {
        PR_ERR("call %s return %d", "gw_dp_sync_init()", ret);
        return ret;
    }
    scene_linkage_svc_dp_sync_cond_cb_reg(scene_linkage_rule_sta_cond_sync_cb);
    s_sc.inited = 1;
    return 0;
}

int scene_linkage_rule_sta_cond_add(sta_cond_set *set, uint8_t linkage_type)
{
    if (!set || linkage_type >= 2 || !s_sc.map[linkage_type])
        return -2;
    for (uint32_t i = 0; i < set->count; i++) {
        sta_cond *c = &set->conds[i];
        char key[STA_KEY_LEN + 1];
        __sta_key(c->parentDevId, c->exp.dev_id, key);
        sta_entry *e = __sta_entry(linkage_type, key);
        if (!e) {
            e = (sta_entry *)pal_malloc(sizeof(sta_entry));
            if (!e) {
                PR_ERR("Malloc err.");
                return -3;
            }
            memset(e, 0, sizeof(*e));
            memcpy(e->key, key, sizeof(key));
            if (hashmap_put(s_sc.map[linkage_type], e->key, e) != 0) {
                pal_free(e);
                PR_ERR("Malloc err.");
                return -3;
            }
        }
        sta_watch *w = (sta_watch *)pal_malloc(sizeof(sta_watch));
        if (!w) {
            PR_ERR("Malloc err.");
            return -3;
        }
        w->cond = c;
        w->next = e->watchers;
        e->watchers = w;
        __sta_judge(c, e, 1);
        int ret = 0;
        if (linkage_type == 0) {
            ret = scene_linkage_dp_add("", c->exp.dev_id, c->exp.dp_id, 0);
        } else if (c->parentDevId) {
            ret = scene_linkage_dp_add(c->parentDevId, c->exp.dev_id, c->exp.dp_id, 1);
            int lr = lan_dp_report_add_subdev(c->parentDevId, c->exp.dev_id);
            if (lr != 0)
                PR_ERR("lan_dp_report_add_subdev:%d", lr);
        }
        if (ret != 0)
            PR_ERR("scene_linkage_dp_add:%d", ret);
        PR_DEBUG("sta cond[%u] dev_id:%s dpid:%d add to hashmap.", i, c->exp.dev_id, c->exp.dp_id);
    }
    return 0;
}

int scene_linkage_rule_sta_cond_del(sta_cond_set *set, uint8_t linkage_type)
{
    if (!set || linkage_type >= 2 || !s_sc.map[linkage_type])
        return -2;
    for (uint32_t i = 0; i < set->count; i++) {
        sta_cond *c = &set->conds[i];
        char key[STA_KEY_LEN + 1];
        __sta_key(c->parentDevId, c->exp.dev_id, key);
        sta_entry *e = __sta_entry(linkage_type, key);
        if (!e)
            continue;
        for (sta_watch **pp = &e->watchers; *pp; pp = &(*pp)->next) {
            if ((*pp)->cond == c) {
                sta_watch *w = *pp;
                *pp = w->next;
                pal_free(w);
                break;
            }
        }
        if (!e->watchers) {
            hashmap_remove(s_sc.map[linkage_type], e->key, e);
            __sta_entry_free(e);
            // The device leaves the detection too unless a rule condition still watches it.
            void *cond = nullptr;
            QX_HASHMAP_S *cmap = __scene_linkage_cond_map(linkage_type);
            if (!cmap || hashmap_get(cmap, c->exp.dev_id, &cond) != 0) {
                if (linkage_type == 0)
                    scene_linkage_dp_del_id("", c->exp.dev_id, 0);
                else if (c->parentDevId)
                    scene_linkage_dp_del_id(c->parentDevId, c->exp.dev_id, 1);
            }
        }
    }
    return 0;
}

int scene_linkage_rule_sta_cond_is_cached(const char *dev_id, const char *gw_id, uint8_t linkage_type)
{
    if (!dev_id || linkage_type >= 2)
        return 0;
    char key[STA_KEY_LEN + 1];
    __sta_key(gw_id, dev_id, key);
    return __sta_entry(linkage_type, key) ? 1 : 0;
}

void scene_linkage_rule_sta_cond_dp_update(const char *gw_id, const char *dev_id, const char *dps_json,
                                           uint8_t linkage_type)
{
    if (!dev_id || !dps_json || linkage_type >= 2 || !s_sc.map[linkage_type] ||
        hashmap_length(s_sc.map[linkage_type]) == 0)
        return;
    char key[STA_KEY_LEN + 1];
    __sta_key(gw_id, dev_id, key);
    if (!__sta_entry(linkage_type, key))
        return;
    cJSON *root = cJSON_Parse(dps_json);
    if (!root) {
        PR_ERR("qx_cJSON_Parse error id:%s dp_cmd:%s", dev_id, dps_json);
        return;
    }
    __sta_update_dps(gw_id, dev_id, root);
    cJSON_Delete(root);
}

void scene_linkage_rule_sta_cond_sync_cb(const char *gw_id, const char *json)
{
    if (!gw_id || !json) {
        PR_ERR("param is NULL");
        return;
    }
    size_t n = strlen(json);
    sta_dp_msg *m = (sta_dp_msg *)pal_malloc(sizeof(sta_dp_msg) + n);
    if (!m) {
        PR_ERR("Malloc err.");
        return;
    }
    memset(m->gw_id, 0, sizeof(m->gw_id));
    strncpy(m->gw_id, gw_id, COND_DEV_ID_LEN);
    memcpy(m->json, json, n + 1);
    if (gw_thread_pool_post_msg(scene_linkage_base_get_hdl(), s_sc.msg_id, m, (uint32_t)(sizeof(*m) + n)) != 0)
        pal_free(m);
}
