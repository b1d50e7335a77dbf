// Pre-arming device check: the devices whose current DP values already satisfy a device condition
// of a security rule of the mode being armed. The check reads the rule tables, so it runs on the
// scene pool thread; a caller on another thread waits for its answer.
#include "scene_linkage_rule_exe.h"

#include "gw_base.h"
#include "pal_log.h"
#include "pal_system.h"
#include "scene_linkage_svc.h"
#include "smart_frame.h"

#include <string.h>

namespace {

typedef struct {
    const char *mode;
    char **result;
    SEM_HANDLE sem;
    int ret;
} alarm_req;

const condition *__mode_cond(const cond_set *set, const char *mode)
{
    for (uint32_t i = 0; i < set->count; i++) {
        const condition *c = &set->conds[i];
        if (c->trig_tp == COND_TRIG_SPECIAL && c->exp.tp == DP_EXP_TP_STR && c->exp.fix_val.str &&
            strcmp(c->exp.fix_val.str, mode) == 0)
            return c;
    }
    return nullptr;
}

// 1 when the DP's current value equals the condition's expected value.
int __dp_equals(const condition *c, DP_CNTL_S *dp)
{
    const dp_exp *e = &c->exp;
    switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL:
        if (e->tp != DP_EXP_TP_BOOL)
            break;
        PR_DEBUG("prop_bool:%d, val:%d.", dp->prop.dp_bool, e->fix_val.val);
        return (dp->prop.dp_bool != 0) == (e->fix_val.val != 0);
    case PROP_VALUE:
        if (e->tp != DP_EXP_TP_VALUE)
            break;
        PR_DEBUG("prop_value:%d, val:%d.", dp->prop.prop_value.value, e->fix_val.val);
        return dp->prop.prop_value.value == e->fix_val.val;
    case PROP_ENUM: {
        if (e->tp != DP_EXP_TP_STR || !e->fix_val.str)
            break;
        int32_t idx = dp->prop.prop_enum.value;
        const char *name = idx >= 0 && idx < dp->prop.prop_enum.cnt ? dp->prop.prop_enum.pp_enum[idx] : nullptr;
        PR_DEBUG("prop_enum:%s, str:%s.", name ? name : "", e->fix_val.str);
        return name && strcmp(name, e->fix_val.str) == 0;
    }
    case PROP_BITMAP:
        if (e->tp != DP_EXP_TP_VALUE)
            break;
        return (int32_t)dp->prop.prop_bitmap.value == e->fix_val.val;
    case PROP_STR: {
        if (e->tp != DP_EXP_TP_STR || !e->fix_val.str)
            break;
        pal_mutex_lock(dp->prop.prop_str.mutex);
        const char *v = dp->prop.prop_str.value;
        PR_DEBUG("str1:%s, str2:%s.", v ? v : "", e->fix_val.str);
        int eq = v && strcmp(v, e->fix_val.str) == 0;
        pal_mutex_unlock(dp->prop.prop_str.mutex);
        return eq;
    }
    default:
        PR_DEBUG("dp type don't support type:%d.", dp->dp_desc.prop_tp);
        return 0;
    }
    PR_DEBUG("type is mismatch,type:%d.", e->tp);
    return 0;
}

bool __in_list(const cJSON *arr, const char *id)
{
    for (const cJSON *it = arr ? arr->child : nullptr; it; it = it->next)
        if (cJSON_IsString(it) && strcmp(it->valuestring, id) == 0)
            return true;
    return false;
}

int __alarm_check(const char *mode, char **out)
{
    cJSON *arr = nullptr;
    char gw_id[GW_BASE_ID_LEN + 1] = {0};
    gw_base_get_gw_id(gw_id);
    for (rule_exe *exe = __scene_linkage_rule_exe_list(0); exe; exe = exe->next) {
        const cond_set *set = exe->rule->conds;
        if (!exe->rule->acts || !set || !__mode_cond(set, mode))
            continue;
        PR_DEBUG("home security found ignore dev.");
        for (uint32_t i = 0; i < set->count; i++) {
            const condition *c = &set->conds[i];
            if (c->trig_tp < COND_TRIG_DP_EXP || c->trig_tp > COND_TRIG_DELAY)
                continue;
            PR_DEBUG("get cid:%s dpid:%d info.", c->exp.dev_id, c->exp.dp_id);
            if (c->skip_check) {
                PR_DEBUG("skip check is true.");
                continue;
            }
            if (gw_id[0] && strcmp(c->exp.dev_id, gw_id) == 0) {
                PR_DEBUG("gw id skip.");
                continue;
            }
            int online = 0;
            if (scene_linkage_svc_dev_online_get(c->exp.dev_id, &online) != 0 || !online) {
                PR_DEBUG("Dev:%s is offliine, will skip.", c->exp.dev_id);
                continue;
            }
            DP_CNTL_S *dp = sf_get_dp_cntl(c->exp.dev_id, c->exp.dp_id);
            if (!dp) {
                PR_DEBUG("get dp info error, cid:%s, dp:%d.", c->exp.dev_id, c->exp.dp_id);
                continue;
            }
            if (dp->pv_stat == 0) {
                PR_DEBUG("get dp info is invaild, cid:%s, dp:%d.", c->exp.dev_id, c->exp.dp_id);
                continue;
            }
            if (!__dp_equals(c, dp))
                continue;
            if (!arr && !(arr = cJSON_CreateArray())) {
                PR_ERR("Param is null.");
                return -2;
            }
            if (__in_list(arr, c->exp.dev_id)) {
                PR_DEBUG("cid:%s is in the ignore list.", c->exp.dev_id);
                continue;
            }
            cJSON_AddItemToArray(arr, cJSON_CreateString(c->exp.dev_id));
            PR_DEBUG("id:%s.", c->exp.dev_id);
        }
    }
    if (arr) {
        char *text = cJSON_PrintUnformatted(arr);
        cJSON_Delete(arr);
        if (text) {
            *out = mm_strdup(text);
            cJSON_free(text);
            PR_DEBUG("json_strt: %s, len: %d.\n", *out ? *out : "", *out ? (int)strlen(*out) : 0);
        }
        if (!*out)
            return -3;
    }
    PR_DEBUG("id_list:%p.", (void *)*out);
    return 0;
}

} // namespace

void __scene_linkage_alarm_check_cb(GW_UNI_MSG_S *msg)
{
    alarm_req *r = msg ? (alarm_req *)msg->data : nullptr;
    if (!r) {
        PR_ERR("param is invalid");
        return;
    }
    r->ret = __alarm_check(r->mode, r->result);
    PR_DEBUG("post parse alarm.");
    int ret = kora_hal_semaphore_post(r->sem);
    if (ret != 0)
        PR_ERR("kora_hal_semaphore_post error:%d", ret);
}

int secne_linkage_parse_alarm(const char *mode, char **result)
{
    if (!scene_linkage_rule_exe_is_inited()) {
        PR_ERR("module uninit");
        return -2;
    }
    if (!mode || !result) {
        PR_ERR("Alarmd mode is null.");
        return -2;
    }
    *result = nullptr;
    GW_THREAD_POOL_HDL_S *hdl = scene_linkage_base_get_hdl();
    uintptr_t cur = 0, pool = 0;
    if (gw_thread_pool_get_cur_thrd_id(&cur) == 0 && gw_thread_pool_get_thrd_id(hdl, &pool) == 0 && cur == pool) {
        PR_DEBUG("run in same thread");
        return __alarm_check(mode, result);
    }
    alarm_req *r = (alarm_req *)pal_malloc(sizeof(alarm_req));
    if (!r) {
        PR_ERR("Malloc %d is error.", (int)sizeof(alarm_req));
        return -3;
    }
    memset(r, 0, sizeof(*r));
    r->mode = mode;
    r->result = result;
    int ret = kora_hal_semaphore_create_init(&r->sem, 0, 1);
    if (ret != 0) {
        PR_ERR("kora_hal_semaphore_create_init error:%d", ret);
        pal_free(r);
        return ret;
    }
    ret = gw_thread_pool_post_instancy_msg(hdl, __scene_linkage_msg_id_alarm(), r, sizeof(*r));
    if (ret != 0) {
        PR_ERR("gw_thread_pool_post_instancy_msg error:%d", ret);
    } else {
        PR_DEBUG("wait parse alarm.");
        kora_hal_semaphore_wait(r->sem, PAL_SEM_WAIT_FOREVER);
        ret = r->ret;
        PR_DEBUG("wait parse alarm over, ret:%d", ret);
    }
    pal_semaphore_release(r->sem);
    pal_free(r);
    return ret;
}
