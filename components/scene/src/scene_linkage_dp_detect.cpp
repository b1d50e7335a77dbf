// DP change detection: the detection table and report filter (any thread, under the table's
// mutex), and the detect handler with the per-kind condition steps (scene pool thread).
#include "scene_linkage_dp_detect.h"

#include "gw_base.h"
#include "home_security.h"
#include "pal_log.h"
#include "pal_system.h"
#include "scene_linkage_rule_exe.h"
#include "scene_linkage_rule_sta_cond.h"
#include "scene_linkage_seq_log_upload.h"
#include "scene_linkage_svc.h"
#include "smart_frame.h"

#include <stdlib.h>
#include <stdio.h>
#include <string.h>

namespace {

typedef struct detect_node {
    struct detect_node *next;
    struct detect_node *prev;
    uint8_t dps[32];
    char dev_id[COND_DEV_ID_LEN + 1];
    char *gw_id; // linkage type 1 only
} detect_node;

typedef struct {
    uint8_t type;
    uint32_t is_query;
    char *dev_id;
    char *json;
    char *gw_id;
} detect_msg;

typedef struct {
    char rule_id[SCENE_LINKAGE_ID_LEN + 1];
    uint8_t type;
    uint16_t seq;
    char *dev_id;
    condition *cond;
} duration_msg;

struct {
    int inited;
    MUTEX_HANDLE mutex;
    QX_HASHMAP_S *map[2];
    detect_node *list[2];
} s_dt;

// The first multi-control action set handled in the current detect message.
const action_set *s_multi_first = nullptr;

detect_node *__find_node(const char *gw_id, const char *dev_id, uint8_t type)
{
    void **cur = nullptr;
    while (hashmap_get_next(s_dt.map[type], dev_id, &cur) == 0) {
        detect_node *n = (detect_node *)*cur;
        if (type == 0)
            return n;
        if (gw_id && n->gw_id && strcmp(gw_id, n->gw_id) == 0)
            return n;
    }
    return nullptr;
}

void __node_free(detect_node *n)
{
    pal_free(n->gw_id);
    pal_free(n);
}

void __exe_err(int code, const char *text)
{
    scene_linkage_seq_log_error(nullptr, SL_LOG_KIND_EXE, code, text);
}

// The decimal DP id of a member name; -1 for another text.
int __dp_of(const char *name)
{
    if (!name || !name[0])
        return -1;
    char *end = nullptr;
    long v = strtol(name, &end, 10);
    if (*end || v < 0 || v > 255)
        return -1;
    return (int)v;
}

rule_exe *__exe_of(const condition *c)
{
    scene_linkage *rule = c && c->set ? (scene_linkage *)c->set->owner : nullptr;
    return rule ? (rule_exe *)rule->rule_exe : nullptr;
}

void __stop_duration(condition *c)
{
    if (!c->duration_timer)
        return;
    PR_DEBUG("stop_tm_duration_proc");
    GW_TM_MSG_S *tm = (GW_TM_MSG_S *)c->duration_timer;
    duration_msg *m = (duration_msg *)tm->data;
    if (m) {
        pal_free(m->dev_id);
        pal_free(m);
    }
    gw_thread_pool_release_tm_msg(scene_linkage_base_get_hdl(), tm);
    c->duration_timer = nullptr;
}

int __scene_linkage_detect_proc(condition *c, const char *dev_id, const cJSON *member);

void __scene_duration_execute_cb(GW_TM_MSG_S *tm)
{
    PR_DEBUG("__scene_duration_execute_cb");
    duration_msg *m = (duration_msg *)tm->data;
    if (!m)
        return;
    rule_exe *exe = __scene_linkage_rule_exe_find(m->rule_id, m->type);
    if (!exe) {
        PR_WARN("rule_id:%s %d not find", m->rule_id, m->type);
    } else if (exe->seq != m->seq) {
        PR_WARN("rule_id:%s %d seq not match %d %d", m->rule_id, m->type, exe->seq, m->seq);
    } else {
        condition *c = m->cond;
        c->state = CS_READY;
        __scene_linkage_detect_proc(c, m->dev_id, nullptr);
        // The procedure may have stopped the timer already (which frees the message).
        if (c->duration_timer == tm) {
            c->duration_timer = nullptr;
            pal_free(m->dev_id);
            pal_free(m);
            gw_thread_pool_release_tm_msg(scene_linkage_base_get_hdl(), tm);
        }
        return;
    }
    // No live rule holds this timer any more.
    pal_free(m->dev_id);
    pal_free(m);
    gw_thread_pool_release_tm_msg(scene_linkage_base_get_hdl(), tm);
}

int __start_tm_duration_proc(condition *c, const char *dev_id, uint32_t seconds)
{
    if (c->duration_timer)
        return 0;
    PR_DEBUG("__start_tm_duration_proc delayTime = %d", (int)seconds);
    rule_exe *exe = __exe_of(c);
    duration_msg *m = (duration_msg *)pal_malloc(sizeof(duration_msg));
    if (!exe || !m) {
        PR_ERR("malloc error");
        pal_free(m);
        return -3;
    }
    memset(m, 0, sizeof(*m));
    snprintf(m->rule_id, SCENE_LINKAGE_ID_LEN + 1, "%s", exe->rule->rule_id);
    m->type = exe->rule->linkage_type;
    m->seq = exe->seq;
    m->dev_id = mm_strdup(dev_id);
    m->cond = c;
    GW_TM_MSG_S *tm = nullptr;
    GW_THREAD_POOL_HDL_S *hdl = scene_linkage_base_get_hdl();
    int ret = gw_thread_pool_cr_tm_msg_hand(hdl, __scene_duration_execute_cb, m, &tm);
    if (ret != 0) {
        PR_ERR("gw_thread_pool_cr_tm_msg_hand error:%d", ret);
        pal_free(m->dev_id);
        pal_free(m);
        return ret;
    }
    c->duration_timer = tm;
    ret = gw_thread_pool_start_tm_msg(hdl, tm, seconds * 1000u, TIMER_ONCE);
    if (ret != 0) {
        PR_ERR("sys_start_timer error.");
        c->duration_timer = nullptr;
        pal_free(m->dev_id);
        pal_free(m);
        int r2 = gw_thread_pool_release_tm_msg(hdl, tm);
        if (r2 != 0)
            PR_ERR("sys_delete_timer error:%d.", r2);
        return ret;
    }
    return 0;
}

// Stores a reported value as the condition's current value: 0, or -1 for a value of another type.
int __store_value(condition *c, int dp, const cJSON *v)
{
    dp_exp *e = &c->exp;
    if (e->tp == DP_EXP_TP_BOOL && cJSON_IsBool(v)) {
        e->tmp_val.val = cJSON_IsTrue(v) ? 1 : 0;
        PR_DEBUG("dp:%d set new bool-val:%d", dp, e->tmp_val.val);
    } else if (e->tp == DP_EXP_TP_VALUE && cJSON_IsNumber(v)) {
        e->tmp_val.val = v->valueint;
        PR_DEBUG("dp:%d set new num-val:%d", dp, e->tmp_val.val);
    } else if (e->tp == DP_EXP_TP_STR && cJSON_IsString(v)) {
        char *copy = mm_strdup(v->valuestring);
        if (!copy)
            return -1;
        pal_free(e->tmp_val.str);
        e->tmp_val.str = copy;
        PR_DEBUG("dp:%d set new str-val:%s", dp, copy);
    } else {
        PR_DEBUG("type error tp:%d nxt->type:%d", e->tp, v->type);
        return -1;
    }
    return 0;
}

int __dp_express_proc(condition *c, const char *dev_id)
{
    int ret = __dp_express_proc_cond(c);
    if (ret != 0)
        return ret;
    if (c->trig_tp == COND_TRIG_TIME_WINDOW) {
        if (c->state == CS_READY) {
            c->state = CS_INVALID;
            PR_DEBUG("set delay time:%d seconds", (int)c->duration);
            ret = __start_tm_duration_proc(c, dev_id, (uint32_t)c->duration);
            if (ret != 0) {
                PR_ERR("__start_tm_duration_proc error:%d", ret);
                return ret;
            }
        } else {
            __stop_duration(c);
        }
    }
    return 0;
}

int __pir_none_duration_proc(condition *c, const char *dev_id, const cJSON *v, int *matched)
{
    bool motion = cJSON_IsTrue(v) || (cJSON_IsString(v) && strcmp(v->valuestring, "pir") == 0);
    if (c->duration <= 0) {
        if (motion) {
            c->state = CS_READY;
            *matched = 1;
        } else {
            c->state = CS_INVALID;
        }
    } else if (motion) {
        c->state = CS_INVALID;
        __stop_duration(c);
    } else if (c->state == CS_INVALID) {
        int ret = __start_tm_duration_proc(c, dev_id, (uint32_t)c->duration * 60u);
        if (ret != 0) {
            PR_ERR("__start_tm_duration_proc error:%d", ret);
            return ret;
        }
    } else if (c->state == CS_EXECUTED) {
        c->state = CS_READY;
    }
    PR_DEBUG("cond_stat %d, set tmp_val:%d, delay time:%d min", c->state, motion ? 1 : 0, (int)c->duration);
    return 0;
}

int __spec_express_proc(condition *c, const char *dev_id, const cJSON *member)
{
    PR_DEBUG("spec express cid: %s.", dev_id);
    if ((c->exp.tp == DP_EXP_TP_BOOL || c->exp.tp == DP_EXP_TP_STR) && c->exp.oper != 3) {
        PR_ERR("condition is invalid dp_exp.tp:%d dp_exp.oper:%d", c->exp.tp, c->exp.oper);
        return -2;
    }
    if (!c->spc_str) {
        PR_ERR("condition cond->trig.dp_exp.spc_str is null");
        return -2;
    }
    if (strcmp(c->spc_str, "$mode") != 0 || c->exp.tp != DP_EXP_TP_STR || !c->exp.fix_val.str) {
        PR_ERR("condition don't support, spc_str:%s, tp:%d.", c->spc_str, c->exp.tp);
        return -4;
    }
    if (home_security_dev_is_ignored(dev_id)) {
        PR_DEBUG("home security dev:%s is ignore.", dev_id);
        return -1300;
    }
    char mode[33] = {0};
    if (home_security_mode_get(mode, sizeof(mode)) != 0)
        return -1;
    int eq = strcmp(mode, c->exp.fix_val.str) == 0;
    PR_DEBUG("== %s %s", mode, c->exp.fix_val.str);
    if (!eq)
        c->state = CS_INVALID;
    else if (!(c->strategy == COND_STRATEGY_EDGE && c->state != CS_INVALID))
        c->state = CS_READY;
    PR_DEBUG("cond:%d strategy:%d curr_stat:%d", eq, c->strategy, c->state);
    if (c->state == CS_READY)
        home_security_alarm_dev_new(dev_id, member, 0);
    PR_DEBUG("calc cond.and stat:%d", c->state);
    return 0;
}

int __security_pass(cond_set *set, const char *dev_id, const cJSON *member)
{
    bool has_mode = false;
    for (uint32_t i = 0; i < set->count; i++) {
        condition *c = &set->conds[i];
        if (c->trig_tp != COND_TRIG_SPECIAL)
            continue;
        has_mode = true;
        int ret = __spec_express_proc(c, dev_id, member);
        if (ret == -1300)
            return ret;
        if (ret != 0) {
            PR_ERR("__spec_express_proc is error:%d.", ret);
            return ret;
        }
    }
    if (!has_mode)
        home_security_alarm_dev_new(dev_id, member, 1);
    return 0;
}

int __scene_linkage_detect_proc(condition *c, const char *dev_id, const cJSON *member)
{
    PR_DEBUG("cond stat: %d.", c->state);
    rule_exe *exe = __exe_of(c);
    if (!exe)
        return -2;
    if (c->state == CS_READY && c->set->rule_type == 4) {
        int ret = __security_pass(c->set, dev_id, member);
        if (ret == -1300) {
            c->state = CS_INVALID;
            PR_DEBUG("ignore cond");
            return 0;
        }
    }
    return __scene_linkage_rule_check(exe, c);
}

// The property type and enum range of a DP: from the DP engine (type 0) or from the group's
// action of the device (type 1). 0 or -2.
int __dp_prop_of(const action_set *acts, const char *dev_id, uint8_t dp_id, uint8_t type, uint8_t *prop,
                 uint32_t *enum_cnt, char ***enums)
{
    if (type == 0) {
        DP_CNTL_S *dp = sf_get_dp_cntl(dev_id, dp_id);
        if (!dp) {
            PR_ERR("get dp info error, cid:%s, dp:%d.", dev_id, dp_id);
            return -2;
        }
        *prop = dp->dp_desc.prop_tp;
        *enum_cnt = dp->dp_desc.prop_tp == PROP_ENUM ? (uint32_t)dp->prop.prop_enum.cnt : 0;
        *enums = dp->dp_desc.prop_tp == PROP_ENUM ? dp->prop.prop_enum.pp_enum : nullptr;
        return 0;
    }
    for (uint32_t i = 0; i < acts->count; i++) {
        const action *a = &acts->acts[i];
        if (strcmp(a->dev_id, dev_id) == 0) {
            *prop = a->dp_prop_tp;
            *enum_cnt = a->enum_cnt;
            *enums = a->enum_names;
            return 0;
        }
    }
    PR_ERR("dp [%s] not found.", dev_id);
    return -2;
}

int __multi_value_proc(const char *dev_id, int dp, const cJSON *v, condition *c, uint8_t type)
{
    scene_linkage *rule = (scene_linkage *)c->set->owner;
    action_set *acts = rule->acts;
    if (!acts || acts->count < 1) {
        PR_ERR("Multi action num err.");
        return -2;
    }
    action *first = &acts->acts[0];
    if (first->type != ACT_TP_MULTI_CTRL)
        return 0;
    uint8_t src = 0, dst = 0;
    uint32_t ecnt = 0;
    char **enames = nullptr;
    if (__dp_prop_of(acts, dev_id, (uint8_t)dp, type, &src, &ecnt, &enames) != 0)
        return -2;
    int enum_idx = -1;
    if (src == PROP_ENUM) {
        if (!cJSON_IsString(v)) {
            PR_ERR("get dp info error, cid:%s, dp:%d.", dev_id, dp);
            return -2;
        }
        for (uint32_t i = 0; i < ecnt && enames; i++)
            if (enames[i] && strcmp(enames[i], v->valuestring) == 0) {
                enum_idx = (int)i;
                break;
            }
        if (enum_idx < 0) {
            PR_ERR("dp enum value[%s] invalid", v->valuestring);
            return -2;
        }
    }
    uint32_t dcnt = 0;
    char **dnames = nullptr;
    if (__dp_prop_of(acts, first->dev_id, first->dp_id, type, &dst, &dcnt, &dnames) != 0)
        return -2;
    if (type == 1) {
        dst = first->dp_prop_tp;
    }
    uint8_t kind = 0;
    int32_t val = 0;
    const char *str = nullptr;
    if (dst == PROP_BOOL) {
        kind = 0;
        if (cJSON_IsBool(v))
            val = cJSON_IsTrue(v);
        else if (cJSON_IsNumber(v))
            val = v->valueint != 0;
        else if (enum_idx >= 0)
            val = enum_idx != 0;
        else {
            PR_ERR("Multi invaild err.type:%d", v->type);
            return -2;
        }
    } else if (dst == PROP_VALUE || dst == PROP_ENUM || dst == PROP_BITMAP) {
        kind = 1;
        if (cJSON_IsBool(v))
            val = cJSON_IsTrue(v);
        else if (enum_idx >= 0)
            val = enum_idx;
        else if (cJSON_IsNumber(v))
            val = v->valueint;
        else {
            PR_ERR("Multi invaild err.type:%d", v->type);
            return -2;
        }
    } else if (dst == PROP_STR) {
        kind = 2;
        if (!cJSON_IsString(v) || enum_idx >= 0) {
            PR_ERR("Multi invaild err.type:%d", v->type);
            return -2;
        }
        str = v->valuestring;
    } else {
        PR_ERR("Multi invaild err.");
        return -2;
    }
    if (first->mc_set && first->mc_kind == kind) {
        bool same = kind == 2 ? (first->mc_str && strcmp(first->mc_str, str) == 0) : first->mc_val == val;
        if (same) {
            PR_DEBUG("multi is same.");
            return -1;
        }
    }
    if (kind == 2) {
        char *copy = mm_strdup(str);
        if (!copy)
            return -2;
        pal_free(first->mc_str);
        first->mc_str = copy;
    } else {
        pal_free(first->mc_str);
        first->mc_str = nullptr;
        first->mc_val = val;
    }
    first->mc_kind = kind;
    first->mc_set = 1;
    return 0;
}

// 1 when the set shares a multi-control member (device and DP) with the first set handled.
bool __multi_same_group(const action_set *acts)
{
    if (!s_multi_first || !acts) {
        if (s_multi_first && !acts)
            PR_ERR("Param is null.");
        return false;
    }
    if (acts == s_multi_first)
        return true;
    for (uint32_t i = 0; i < acts->count; i++) {
        const action *a = &acts->acts[i];
        if (a->type != ACT_TP_MULTI_CTRL)
            continue;
        for (uint32_t k = 0; k < s_multi_first->count; k++) {
            const action *b = &s_multi_first->acts[k];
            if (b->type == ACT_TP_MULTI_CTRL && b->dp_id == a->dp_id && strcmp(a->dev_id, b->dev_id) == 0)
                return true;
        }
    }
    return false;
}

void __detect_msg_free(detect_msg *m)
{
    if (!m)
        return;
    pal_free(m->dev_id);
    pal_free(m->json);
    pal_free(m->gw_id);
    pal_free(m);
}

// Walks the report's members for one condition. 0 to go on with the next condition; an error
// ends the handling of the message.
int __detect_one(condition *c, detect_msg *m, const cJSON *root)
{
    if (c->trig_tp == COND_TRIG_TIMER) {
        PR_ERR("condition trigger type is error trig_tp:%d", c->trig_tp);
        return -1;
    }
    int matched = 0;
    const cJSON *hit = nullptr;
    for (const cJSON *it = root ? root->child : nullptr; it; it = it->next) {
        if (m->gw_id && c->parentDevId && strcmp(m->gw_id, c->parentDevId) != 0)
            continue;
        int dp = __dp_of(it->string);
        PR_DEBUG("cond->trig_tp: %d.", c->trig_tp);
        if (c->trig_tp == COND_TRIG_DP_EXP || c->trig_tp == COND_TRIG_TIME_WINDOW) {
            if (dp != c->exp.dp_id)
                continue;
            if (__store_value(c, dp, it) != 0)
                continue;
            int ret = __dp_express_proc(c, m->dev_id);
            if (ret != 0) {
                PR_ERR("__dp_express_proc error:%d", ret);
                return ret;
            }
            PR_DEBUG("trig_tp : %d [dp_exp is 1] , is_cond_only_judge : %d", c->trig_tp, (int)c->cond_only_judge);
            if (c->trig_tp == COND_TRIG_DP_EXP && !c->cond_only_judge)
                matched = 1;
            hit = it;
            break;
        }
        if (c->trig_tp == COND_TRIG_SPECIAL) {
            int ret = __spec_express_proc(c, m->dev_id, it);
            if (ret != 0) {
                PR_ERR("__spec_express_proc error:%d", ret);
                return ret;
            }
            matched = 1;
            hit = it;
            break;
        }
        if (c->trig_tp == COND_TRIG_DELAY) {
            if (dp != c->exp.dp_id)
                continue;
            if (!cJSON_IsBool(it) && !cJSON_IsString(it)) {
                PR_DEBUG("type error nxt->type:%d", it->type);
                continue;
            }
            int ret = __pir_none_duration_proc(c, m->dev_id, it, &matched);
            if (ret != 0) {
                PR_ERR("__pir_none_duration_proc error:%d", ret);
                return ret;
            }
            hit = it;
            break;
        }
        // A DP report of a multi-control group.
        if (dp != c->exp.dp_id)
            continue;
        PR_DEBUG("dp:%d triggerd", dp);
        scene_linkage *rule = (scene_linkage *)c->set->owner;
        if (__multi_same_group(rule->acts)) {
            PR_DEBUG("this action_set don't handle");
            continue;
        }
        if (__multi_value_proc(m->dev_id, dp, it, c, m->type) == 0) {
            if (!s_multi_first)
                s_multi_first = rule->acts;
            c->state = CS_READY;
            PR_DEBUG("calc cond.and result:%d", c->state);
            matched = 1;
            hit = it;
            break;
        }
    }
    if (m->is_query && matched) {
        if (c->state == CS_READY)
            c->state = CS_EXECUTED;
        PR_DEBUG("dp is query. no exe");
        return 0;
    }
    if (!matched) {
        PR_DEBUG("No conditon mactch.");
        return 0;
    }
    int ret = __scene_linkage_detect_proc(c, m->dev_id, hit);
    if (ret != 0 && ret != -1300) {
        PR_ERR("__scene_linkage_detect_proc error:%d", ret);
        return ret;
    }
    return 0;
}

int __dp_rept_post_cb(int result, const dp_rept_cb_data *d)
{
    (void)result;
    if (!d || (d->rept_type != DP_REPT_OBJ && d->rept_type != DP_REPT_STAT) || !d->rept || !d->dps_str)
        return 0;
    const char *id = *(const char *const *)d->rept;
    char gw[GW_BASE_ID_LEN + 1] = {0};
    if (!id || !id[0] || gw_base_is_gw_id(id)) {
        if (gw_base_get_gw_id(gw) != 0)
            return 0;
        id = gw;
    } else if (!scene_linkage_svc_dev_is_bound(id)) {
        PR_DEBUG("devid:%s dp desc is null", id);
        return 0;
    }
    // A report that answers a read, the cloud's ("query") or the gateway's own ("sync"), runs no rule.
    scene_linkage_dp_rept_detect(id, d->dps_str, nullptr, 0, d->form != 0);
    return 0;
}

// The next top-level member name of an object text at *p (the text after the opening brace or a
// value): its decimal DP id, -1 for another name, -2 at the end or on malformed text. *p moves
// past the member's value.
int __next_member_dp(const char **p)
{
    const char *s = *p;
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == ',')
        s++;
    if (*s != '"')
        return -2;
    s++;
    int dp = 0, digits = 0;
    bool num = true;
    while (*s && *s != '"') {
        if (*s == '\\') {
            num = false;
            if (!s[1])
                return -2;
            s += 2;
            continue;
        }
        if (*s >= '0' && *s <= '9' && digits < 4) {
            dp = dp * 10 + (*s - '0');
            digits++;
        } else {
            num = false;
        }
        s++;
    }
    if (*s != '"')
        return -2;
    s++;
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')
        s++;
    if (*s != ':')
        return -2;
    s++;
    // Skip the value: strings with escapes, nested objects and arrays, or a scalar.
    int depth = 0;
    bool in_str = false;
    for (; *s; s++) {
        if (in_str) {
            if (*s == '\\' && s[1])
                s++;
            else if (*s == '"')
                in_str = false;
            continue;
        }
        if (*s == '"')
            in_str = true;
        else if (*s == '{' || *s == '[')
            depth++;
        else if (*s == '}' || *s == ']') {
            if (depth == 0)
                break;
            depth--;
        } else if (*s == ',' && depth == 0)
            break;
    }
    *p = s;
    if (!*s || in_str)
        return -2;
    if (!num || digits == 0 || dp > 255)
        return -1;
    return dp;
}

} // namespace

void __scene_linkage_cond_timers_stop(cond_set *set)
{
    for (uint32_t i = 0; set && i < set->count; i++)
        __stop_duration(&set->conds[i]);
}

int scene_linkage_dp_detect_init(void)
{
    if (s_dt.inited) {
        PR_DEBUG("already init");
        return 0;
    }
    int ret = pal_mutex_create_init(&s_dt.mutex);
    if (ret != 0) {
        PR_ERR("mutex inited fail");
        return ret;
    }
    for (int t = 0; t < 2; t++) {
        s_dt.map[t] = hashmap_new(SL_DETECT_MAP_BUCKETS);
        s_dt.list[t] = nullptr;
        if (!s_dt.map[t]) {
            PR_ERR("hashmap inited fail");
            return -3;
        }
    }
    sf_dp_rept_cbs cbs = {nullptr, nullptr, __dp_rept_post_cb, 1};
    sf_regist_dp_rept_cb(&cbs);
    s_dt.inited = 1;
    return 0;
}

int scene_linkage_dp_add(const char *gw_id, const char *dev_id, uint8_t dp_id, uint8_t linkage_type)
{
    if (!s_dt.inited || !gw_id || !dev_id || linkage_type >= 2) {
        PR_ERR("param is invalid.");
        return -2;
    }
    pal_mutex_lock(s_dt.mutex);
    detect_node *n = __find_node(gw_id, dev_id, linkage_type);
    if (n) {
        n->dps[dp_id / 8] |= (uint8_t)(1u << (dp_id % 8));
        PR_DEBUG("%p add id:%s dp:%d type:%d", (void *)n, dev_id, dp_id, linkage_type);
        pal_mutex_unlock(s_dt.mutex);
        return 0;
    }
    n = (detect_node *)pal_malloc(sizeof(detect_node));
    if (!n) {
        pal_mutex_unlock(s_dt.mutex);
        PR_ERR("__alloc_detect_node %s is error.", dev_id);
        return -3;
    }
    memset(n, 0, sizeof(*n));
    strncpy(n->dev_id, dev_id, COND_DEV_ID_LEN);
    if (linkage_type == 1) {
        n->gw_id = mm_strdup(gw_id);
        if (!n->gw_id)
            PR_ERR("mm_strdup is error.");
    }
    n->dps[dp_id / 8] |= (uint8_t)(1u << (dp_id % 8));
    int ret = hashmap_put(s_dt.map[linkage_type], n->dev_id, n);
    if (ret != 0) {
        pal_mutex_unlock(s_dt.mutex);
        PR_ERR("hashmap_put err:%d id:%s %d", ret, dev_id, dp_id);
        PR_ERR("__add_detect_node err:%d id:%s %d %d", ret, dev_id, dp_id, linkage_type);
        __node_free(n);
        return -1;
    }
    n->next = s_dt.list[linkage_type];
    if (n->next)
        n->next->prev = n;
    s_dt.list[linkage_type] = n;
    pal_mutex_unlock(s_dt.mutex);
    PR_DEBUG("add %p id:%s dp:%d type:%d", (void *)n, dev_id, dp_id, linkage_type);
    return 0;
}

int scene_linkage_dp_del_id(const char *gw_id, const char *dev_id, uint8_t linkage_type)
{
    if (!s_dt.inited || !gw_id || !dev_id || linkage_type >= 2) {
        PR_ERR("param is invalid.");
        return -2;
    }
    pal_mutex_lock(s_dt.mutex);
    detect_node *n = __find_node(gw_id, dev_id, linkage_type);
    if (n) {
        if (n->prev)
            n->prev->next = n->next;
        else
            s_dt.list[linkage_type] = n->next;
        if (n->next)
            n->next->prev = n->prev;
        hashmap_remove(s_dt.map[linkage_type], n->dev_id, n);
        __node_free(n);
    }
    pal_mutex_unlock(s_dt.mutex);
    return 0;
}

int scene_linkage_dp_remove_all(uint8_t linkage_type)
{
    if (!s_dt.inited || linkage_type >= 2)
        return -2;
    pal_mutex_lock(s_dt.mutex);
    while (s_dt.list[linkage_type]) {
        detect_node *n = s_dt.list[linkage_type];
        s_dt.list[linkage_type] = n->next;
        __node_free(n);
    }
    hashmap_free(s_dt.map[linkage_type]);
    s_dt.map[linkage_type] = hashmap_new(SL_DETECT_MAP_BUCKETS);
    int ret = s_dt.map[linkage_type] ? 0 : -3;
    pal_mutex_unlock(s_dt.mutex);
    if (ret != 0)
        PR_ERR("Param is null.");
    PR_DEBUG("remove all type:%d", linkage_type);
    return ret;
}

int scene_linkage_dp_is_watched(const char *gw_id, const char *dev_id, uint8_t dp_id, uint8_t linkage_type)
{
    if (!s_dt.inited || !dev_id || linkage_type >= 2)
        return 0;
    pal_mutex_lock(s_dt.mutex);
    detect_node *n = __find_node(gw_id ? gw_id : "", dev_id, linkage_type);
    int on = n && (n->dps[dp_id / 8] & (1u << (dp_id % 8)));
    pal_mutex_unlock(s_dt.mutex);
    return on ? 1 : 0;
}

int scene_linkage_dp_rept_detect(const char *dev_id, const char *dp_json, const char *gw_id, uint8_t linkage_type,
                                 uint32_t is_query)
{
    if (!s_dt.inited || !dev_id || !dp_json || linkage_type >= 2)
        return -2;
    PR_DEBUG("rev id:%s cmd:%s type:%d", dev_id, dp_json, linkage_type);
    uint8_t dps[32];
    pal_mutex_lock(s_dt.mutex);
    detect_node *n = __find_node(gw_id, dev_id, linkage_type);
    if (n)
        memcpy(dps, n->dps, sizeof(dps));
    pal_mutex_unlock(s_dt.mutex);
    if (!n) {
        PR_DEBUG("no id match");
        scene_linkage_seq_log_detect_print(dev_id, dp_json, linkage_type, SL_DETECT_NO_DEV);
        return 0;
    }
    // The member names are read in place; the value tree is built once, on the pool thread.
    const char *p = dp_json;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        p++;
    if (*p != '{') {
        PR_ERR("qx_cJSON_Parse error id:%s dp_cmd:%s", dev_id, dp_json);
        return -8;
    }
    p++;
    for (;;) {
        const char *q = p;
        while (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r')
            q++;
        if (*q == '}')
            break;
        int dp = __next_member_dp(&p);
        if (dp == -2) {
            PR_ERR("qx_cJSON_Parse error id:%s dp_cmd:%s", dev_id, dp_json);
            return -8;
        }
        if (dp >= 0 && (dps[dp / 8] & (1u << (dp % 8)))) {
            PR_DEBUG("dp %d match", dp);
            int ret = scene_linkage_dp_detect(dev_id, dp_json, gw_id, linkage_type, is_query);
            if (ret != 0)
                PR_ERR("scene_linkage_dp_detect :%d", ret);
            return ret;
        }
        if (*p != ',')
            break;
    }
    PR_DEBUG("no dp  match");
    scene_linkage_seq_log_detect_print(dev_id, dp_json, linkage_type, SL_DETECT_NO_DP);
    return 0;
}

int scene_linkage_dp_detect(const char *dev_id, const char *dp_json, const char *gw_id, uint8_t linkage_type,
                            uint32_t is_query)
{
    if (!scene_linkage_rule_exe_is_inited() || !dev_id || !dp_json || linkage_type >= 2)
        return -2;
    detect_msg *m = (detect_msg *)pal_malloc(sizeof(detect_msg));
    if (m) {
        memset(m, 0, sizeof(*m));
        m->type = linkage_type;
        m->is_query = is_query;
        m->dev_id = mm_strdup(dev_id);
        m->json = mm_strdup(dp_json);
        m->gw_id = gw_id ? mm_strdup(gw_id) : nullptr;
    }
    if (!m || !m->dev_id || !m->json || (gw_id && !m->gw_id)) {
        PR_ERR("__detect_node_alloc error.");
        __exe_err(-3, "detect node alloc");
        __detect_msg_free(m);
        return -3;
    }
    int ret = gw_thread_pool_post_msg(scene_linkage_base_get_hdl(), __scene_linkage_msg_id_detect(), m, sizeof(*m));
    if (ret != 0) {
        PR_ERR("gw_thread_pool_post_msg error:%d.", ret);
        __detect_msg_free(m);
        __exe_err(ret, "gw thread pool post");
    }
    return ret;
}

void __scene_linkage_detect_cb(GW_UNI_MSG_S *msg)
{
    detect_msg *m = msg ? (detect_msg *)msg->data : nullptr;
    if (!m) {
        PR_ERR("param is invalid");
        return;
    }
    scene_linkage_rule_sta_cond_dp_update(m->gw_id ? m->gw_id : "", m->dev_id, m->json, m->type);
    QX_HASHMAP_S *map = __scene_linkage_cond_map(m->type);
    void **cur = nullptr;
    int ret = map ? hashmap_get_next(map, m->dev_id, &cur) : -2;
    if (ret != 0) {
        if (ret == -2)
            PR_DEBUG("cid:%s don't find scene linkage.", m->dev_id);
        else
            PR_ERR("hashmap_get error:%d cid:%s", ret, m->dev_id);
        __detect_msg_free(m);
        return;
    }
    cJSON *root = cJSON_Parse(m->json);
    if (!root) {
        PR_ERR("qx_cJSON_Parse error id:%s dp_cmd:%s", m->dev_id, m->json);
        __detect_msg_free(m);
        return;
    }
    // A rule check never changes the tables, so the cursor stays valid over the walk.
    s_multi_first = nullptr;
    do {
        condition *c = (condition *)*cur;
        if (__detect_one(c, m, root) != 0)
            break;
    } while (hashmap_get_next(map, m->dev_id, &cur) == 0);
    s_multi_first = nullptr;
    cJSON_Delete(root);
    __detect_msg_free(m);
}
