// Action execution of the scene executor: DP commands, group scenes, rule triggers, delays,
// multi-control groups, toggles, DP steps, group commands and the security mode. Runs on the
// scene pool thread; commands are built as JSON trees and handed to the DP command sender.
#include "scene_linkage_rule_exe.h"

#include "gw_base.h"
#include "group_scene_cmd.h"
#include "home_security.h"
#include "pal_log.h"
#include "pal_system.h"
#include "scene_linkage_scene_name.h"
#include "smart_frame.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

#define ACT_GAP_MS 30
#define MULTI_END_MS 200
// Longest chain of rules that trigger each other from one run.
#define RULE_TRIGGER_DEPTH 8

typedef struct {
    uint32_t rule_type;
    uint32_t index;
    char rule_id[SCENE_LINKAGE_ID_LEN + 1];
    uint8_t type;
    uint16_t seq;
} delay_act_msg;

typedef struct {
    char gw_id[COND_DEV_ID_LEN + 1];
    uint16_t gid;
    uint8_t sid;
} lan_scene_slot;

// Per execution of an action set (the pool thread runs one at a time; a triggered rule's actions
// run inside the chain of the rule that triggered it).
rule_exe *s_chain[RULE_TRIGGER_DEPTH];
uint32_t s_depth = 0;
int s_grp_seen = 0;
uint32_t s_grp_gid = 0, s_grp_sid = 0;
lan_scene_slot *s_lan_slots = nullptr;
uint16_t s_lan_cap = 0, s_lan_cnt = 0;

bool __names_gw(const action *a)
{
    return a->parentDevId && a->parentDevId[0];
}

int __send_cmd(cJSON *js)
{
    gw_dp_cmd_ops *ops = gw_base_get_dp_cmd_ops();
    if (!ops || !ops->send_cmd)
        return -1;
    sf_dp_cmd_desc desc = {DP_CMD_SCENE_LINKAGE, js};
    return ops->send_cmd(&desc);
}

// Applies the check flag, tells the observer and sends the command (which it takes over).
void __issue(rule_exe *exe, cJSON *js, uint32_t check, const char *check_log, const char *fail_log)
{
    if (check) {
        int eq = sf_dp_equal_check(js);
        PR_DEBUG("action check equl status: %d.", eq);
        if (eq == 1) {
            PR_DEBUG("%s", check_log);
            cJSON_Delete(js);
            return;
        }
    }
    scene_linkage_cond_act_hook obs = scene_linkage_cond_act_hook_get();
    cond_set *set = exe->rule->conds;
    if (obs && set && exe->match_idx >= 0 && exe->match_idx < set->count) {
        const condition *c = &set->conds[exe->match_idx];
        const cJSON *cid = cJSON_GetObjectItem(js, "cid");
        const cJSON *dps = cJSON_GetObjectItem(js, "dps");
        if ((c->trig_tp == COND_TRIG_DP_EXP || c->trig_tp == COND_TRIG_DP_REPORT) && cJSON_IsString(cid) && dps) {
            PR_DEBUG("cond is %s %d", c->exp.dev_id, c->exp.dp_id);
            for (const cJSON *it = dps->child; it; it = it->next) {
                int dp = atoi(it->string ? it->string : "0");
                PR_DEBUG("act is %s %d", cid->valuestring, dp);
                obs(c->exp.dev_id, c->exp.dp_id, cid->valuestring, (uint8_t)dp);
            }
        }
    }
    int ret = __send_cmd(js);
    if (ret != 0) {
        PR_ERR("%s", fail_log);
        cJSON_Delete(js);
    }
}

// {"cid":dev,"dps":{"<dp>":value}} with value taken over.
cJSON *__cmd_new(const char *dev_id, uint8_t dp_id, cJSON *value)
{
    cJSON *js = cJSON_CreateObject();
    cJSON *dps = cJSON_CreateObject();
    char key[4];
    snprintf(key, sizeof(key), "%u", dp_id);
    if (!js || !dps || !value) {
        cJSON_Delete(js);
        cJSON_Delete(dps);
        cJSON_Delete(value);
        return nullptr;
    }
    cJSON_AddStringToObject(js, "cid", dev_id);
    cJSON_AddItemToObject(dps, key, value);
    cJSON_AddItemToObject(js, "dps", dps);
    return js;
}

// The LAN hook of an action that names a gateway: true when the action runs here.
bool __lan_local(int which, const action *a)
{
    if (!__names_gw(a))
        return true;
    scene_linkage_lan_act_cb hook = __scene_linkage_lan_hook(which);
    if (!hook)
        return true;
    int local = 0;
    int ret = hook(a, &local);
    return ret == 0 && local;
}

int __exec(rule_exe *exe, uint32_t first);

void __act_group_scene(const action_set *set, uint32_t idx, const action *a, bool *end_set, int *err)
{
    if (__names_gw(a) && __scene_linkage_lan_hook(SL_LAN_HOOK_SCENE)) {
        if (!s_lan_slots) {
            s_lan_cap = (uint16_t)(set->count - idx);
            s_lan_slots = (lan_scene_slot *)pal_malloc(sizeof(lan_scene_slot) * s_lan_cap);
            s_lan_cnt = 0;
            if (!s_lan_slots) {
                PR_ERR("Malloc %d is error.", (int)(sizeof(lan_scene_slot) * s_lan_cap));
                *end_set = true;
                *err = -3;
                return;
            }
        }
        uint16_t gid = (uint16_t)strtoul(a->gid, nullptr, 10);
        uint8_t sid = (uint8_t)strtoul(a->sid, nullptr, 10);
        for (uint16_t i = 0; i < s_lan_cnt; i++) {
            lan_scene_slot *s = &s_lan_slots[i];
            if (s->gid == gid && s->sid == sid && strcmp(s->gw_id, a->parentDevId) == 0) {
                PR_DEBUG("The same of gwid[%s] gid[%d] sid[%d] in one scence, don't send.", a->parentDevId, gid, sid);
                return;
            }
        }
        if (s_lan_cnt >= s_lan_cap) {
            PR_ERR("cap num %d is full", s_lan_cap);
        } else {
            lan_scene_slot *s = &s_lan_slots[s_lan_cnt++];
            memset(s, 0, sizeof(*s));
            strncpy(s->gw_id, a->parentDevId, COND_DEV_ID_LEN);
            s->gid = gid;
            s->sid = sid;
        }
        if (!__lan_local(SL_LAN_HOOK_SCENE, a))
            return;
    }
    uint32_t gid = (uint32_t)strtoul(a->gid, nullptr, 10);
    uint32_t sid = (uint32_t)strtoul(a->sid, nullptr, 10);
    if (s_grp_seen && s_grp_gid == gid && s_grp_sid == sid) {
        PR_DEBUG("The same of gid and sid in one scence, don't send.");
        return;
    }
    if (!s_grp_seen) {
        s_grp_seen = 1;
        s_grp_gid = gid;
        s_grp_sid = sid;
    }
    PR_DEBUG("action<%u> is scene gid:%s sid:%s", idx, a->gid, a->sid);
    group_scene_cmd_exec(a->gid, a->sid);
}

void __act_dp_issue(rule_exe *exe, uint32_t idx, const action *a)
{
    if (!a->cmd) {
        PR_ERR("no dp command");
        return;
    }
    cJSON *js = cJSON_Parse(a->cmd);
    if (!js) {
        PR_ERR("qx_cJSON_Parse error mlk_dp_cmd:%s", a->cmd);
        return;
    }
    PR_DEBUG("action<%u> is dp cmd:%s", idx, a->cmd);
    scene_linkage_lan_dp_issue_cb hook = __scene_linkage_lan_dp_issue_hook();
    if (__names_gw(a) && hook) {
        int local = 0;
        int ret = hook(a->parentDevId, a->cmd, a->check, &local);
        if (ret != 0)
            PR_ERR("lan_action_set_execute error:%d", ret);
        if (ret != 0 || !local) {
            cJSON_Delete(js);
            return;
        }
    }
    __issue(exe, js, a->check, "this cmd don't set.", "sf_send_gw_dev_cmd error");
}

void __act_rule_trigger(uint32_t idx, const action *a)
{
    PR_DEBUG("action<%u> is rule:%s . begin to execute scene", idx, a->rule_id);
    if (!__lan_local(SL_LAN_HOOK_RULE, a))
        return;
    uint8_t types = __names_gw(a) ? 2 : 1;
    for (uint8_t type = 0; type < types; type++) {
        rule_exe *target = __scene_linkage_rule_exe_find(a->rule_id, type);
        if (!target)
            continue;
        bool in_chain = false;
        for (uint32_t i = 0; i < s_depth; i++)
            in_chain = in_chain || s_chain[i] == target;
        if (in_chain) {
            PR_WARN("rule %s is already in the trigger chain, not run again", a->rule_id);
            continue;
        }
        if (s_depth >= RULE_TRIGGER_DEPTH) {
            PR_WARN("rule trigger chain reached depth %d, rule %s not run", RULE_TRIGGER_DEPTH, a->rule_id);
            continue;
        }
        int holds = 1;
        if (target->rule->conds) {
            int ret = cond_set_detect(target->rule->conds, nullptr, &holds);
            if (ret != 0) {
                PR_ERR("cond_set_detect error:%d", ret);
                continue;
            }
        }
        if (!holds)
            continue;
        s_chain[s_depth++] = target;
        int ret = __exec(target, 0);
        s_depth--;
        if (ret != 0)
            PR_ERR("__action_set_execute error:%d id:%s", ret, a->rule_id);
    }
    PR_DEBUG("action<%u> rule<%s> execute finish", idx, a->rule_id);
}

void __delay_act_due(GW_TM_MSG_S *tm)
{
    delay_act_msg *m = (delay_act_msg *)tm->data;
    if (!m)
        return;
    if (m->rule_type == 4 && home_security_alarm_delay_status_get() == 1)
        home_security_alarm_delay_status_set(2);
    rule_exe *exe = __scene_linkage_rule_exe_find(m->rule_id, m->type);
    if (!exe) {
        PR_WARN("rule_id:%s %d not find", m->rule_id, m->type);
    } else if (exe->seq != m->seq) {
        PR_WARN("rule_id:%s %d seq not match %d %d", m->rule_id, m->type, exe->seq, m->seq);
    } else if (!exe->rule->acts) {
        PR_ERR("action_set is null.");
    } else {
        PR_DEBUG("delay_action_set.action_set:%s.", m->rule_id);
        PR_DEBUG("index:%u.", m->index);
        __action_set_execute(exe, m->index + 1);
    }
    if (m->rule_type == 4) {
        PR_DEBUG("alarm delay don't del.");
        pal_free(m);
        tm->data = nullptr;
        return;
    }
    pal_free(m);
    gw_thread_pool_release_tm_msg(scene_linkage_base_get_hdl(), tm);
}

int __action_delay_execute(uint32_t delay_ms, delay_act_msg *m)
{
    PR_DEBUG("delay_action_set->ruleType is:%d.", (int)m->rule_type);
    GW_THREAD_POOL_HDL_S *hdl = scene_linkage_base_get_hdl();
    GW_TM_MSG_S *tm = nullptr;
    if (m->rule_type == 4) {
        if (home_security_alarm_status_get()) {
            PR_NOTICE("Home is waring...");
            return -1301;
        }
        int st = home_security_alarm_delay_status_get();
        if (st == 1) {
            PR_NOTICE("delay is doing, don't delay.");
            return -1300;
        }
        if (st == 2) {
            PR_NOTICE("delay is did, alarm.");
            return -1301;
        }
        int ret = gw_thread_pool_cr_tm_msg_hand(hdl, __delay_act_due, m, &tm);
        if (ret == 0)
            ret = home_security_alarm_delay_begin(hdl, delay_ms, tm, m);
        if (ret != 0) {
            PR_ERR("sys_add_timer error, op_ret:%d.", ret);
            if (tm)
                gw_thread_pool_release_tm_msg(hdl, tm);
            return -1;
        }
        return 0;
    }
    int ret = gw_thread_pool_cr_tm_msg_hand(hdl, __delay_act_due, m, &tm);
    if (ret != 0) {
        PR_ERR("gw_thread_pool_cr_tm_msg_hand error.");
        return ret;
    }
    ret = gw_thread_pool_start_tm_msg(hdl, tm, delay_ms, TIMER_ONCE);
    if (ret != 0) {
        PR_ERR("gw_thread_pool_start_tm_msg error.:%d", ret);
        int r2 = gw_thread_pool_release_tm_msg(hdl, tm);
        if (r2 != 0)
            PR_ERR("gw_thread_pool_release_tm_msg error:%d.", r2);
        return ret;
    }
    return 0;
}

// 1 when the set ends at the delay (its timer continues it).
int __act_delay(rule_exe *exe, uint32_t idx, const action *a, uint32_t rule_type)
{
    PR_DEBUG("action<%u> is sleep:%u", idx, a->delay_ms);
    if (a->delay_ms == 0) {
        PR_DEBUG("delay time is 0");
        return 0;
    }
    delay_act_msg *m = (delay_act_msg *)pal_malloc(sizeof(delay_act_msg));
    if (!m) {
        PR_ERR("delay_action_set is null.");
        pal_system_sleep(a->delay_ms);
        return 0;
    }
    memset(m, 0, sizeof(*m));
    m->rule_type = rule_type;
    m->index = idx;
    snprintf(m->rule_id, SCENE_LINKAGE_ID_LEN + 1, "%s", exe->rule->rule_id);
    m->type = exe->rule->linkage_type;
    m->seq = exe->seq;
    PR_DEBUG("rule_id:%s, action_set->ruleType:%d.", m->rule_id, (int)rule_type);
    int ret = __action_delay_execute(a->delay_ms, m);
    if (ret == 0)
        return 1;
    pal_free(m);
    if (ret == -1301)
        return 0;
    if (ret == -1300)
        return 1;
    PR_ERR("__action_delay_execute error:%d.", ret);
    pal_system_sleep(a->delay_ms);
    return 0;
}

// The property type and enum range of a member: stored with a member of another gateway, else the
// DP engine's. 0 or -1.
int __member_prop(const action *a, uint8_t *prop, uint32_t *ecnt, char ***enames)
{
    if (__names_gw(a)) {
        *prop = a->dp_prop_tp;
        *ecnt = a->enum_cnt;
        *enames = a->enum_names;
        return 0;
    }
    DP_CNTL_S *dp = sf_get_dp_cntl(a->dev_id, a->dp_id);
    if (!dp) {
        PR_ERR("dp cntl is null, cid:%s, dp_id:%d.", a->dev_id, a->dp_id);
        return -1;
    }
    *prop = dp->dp_desc.prop_tp;
    *ecnt = dp->dp_desc.prop_tp == PROP_ENUM ? (uint32_t)dp->prop.prop_enum.cnt : 0;
    *enames = dp->dp_desc.prop_tp == PROP_ENUM ? dp->prop.prop_enum.pp_enum : nullptr;
    return 0;
}

int __act_multi(rule_exe *exe)
{
    action_set *set = exe->rule->acts;
    action *first = &set->acts[0];
    if (first->type != ACT_TP_MULTI_CTRL) {
        PR_ERR("multi action have other ac_tp:%d.", first->type);
        return -1;
    }
    if (first->mc_kind > 2) {
        PR_ERR("multi com type error:%d.", first->mc_kind);
        return -1;
    }
    if (first->mc_kind == 2 && !first->mc_str) {
        PR_ERR("string is null.");
        return -1;
    }
    for (uint32_t i = 0; i < set->count; i++) {
        const action *a = &set->acts[i];
        if (a->type != ACT_TP_MULTI_CTRL) {
            PR_ERR("multi action have other ac_tp:%d.", a->type);
            continue;
        }
        uint8_t prop = 0;
        uint32_t ecnt = 0;
        char **enames = nullptr;
        if (__member_prop(a, &prop, &ecnt, &enames) != 0)
            continue;
        PR_DEBUG("mutli: cid:%s, dpid:%d, dp_type:%d, com_type:%d.", a->dev_id, a->dp_id, prop, first->mc_kind);
        cJSON *value = nullptr;
        if (first->mc_kind == 2) {
            value = cJSON_CreateString(first->mc_str);
        } else if (prop == PROP_BOOL) {
            value = cJSON_CreateBool(first->mc_val != 0);
        } else if (prop == PROP_VALUE || prop == PROP_BITMAP) {
            value = cJSON_CreateNumber(first->mc_val);
        } else if (prop == PROP_ENUM) {
            if (first->mc_val < 0 || (uint32_t)first->mc_val >= ecnt || !enames || !enames[first->mc_val]) {
                PR_ERR("Multi error prop_tp:%d.", prop);
                continue;
            }
            value = cJSON_CreateString(enames[first->mc_val]);
        } else {
            PR_ERR("Multi error prop_tp:%d.", prop);
            continue;
        }
        cJSON *js = __cmd_new(a->dev_id, a->dp_id, value);
        if (!js) {
            PR_ERR("Malloc is error.");
            return -3;
        }
        char *text = cJSON_PrintUnformatted(js);
        PR_DEBUG("action<%u> is dp cmd:%s", i, text ? text : "");
        scene_linkage_lan_dp_issue_cb hook = __scene_linkage_lan_dp_issue_hook();
        if (__names_gw(a) && hook && text) {
            int local = 0;
            int ret = hook(a->parentDevId, text, a->check, &local);
            if (ret != 0)
                PR_ERR("lan_action_set_execute error:%d", ret);
            if (ret != 0 || !local) {
                cJSON_free(text);
                cJSON_Delete(js);
                continue;
            }
        }
        cJSON_free(text);
        bool skip = a->check && sf_dp_equal_check(js) == 1;
        __issue(exe, js, a->check, "this cmd don't set.", "sf_send_gw_dev_cmd error");
        if (!skip && i + 1 < set->count)
            pal_system_sleep(ACT_GAP_MS);
    }
    pal_system_sleep(MULTI_END_MS);
    return 0;
}

int __act_toggle(rule_exe *exe, const action *a)
{
    DP_CNTL_S *dp = sf_get_dp_cntl(a->dev_id, a->dp_id);
    if (!dp) {
        PR_ERR("dp cntl is null, cid:%s, dp_id:%d.", a->dev_id, a->dp_id);
        return -1;
    }
    if (dp->dp_desc.prop_tp != PROP_BOOL) {
        PR_WARN("cid:%s, dp id:%d, dp type:%d, don't support toggle.", a->dev_id, a->dp_id, dp->dp_desc.prop_tp);
        return 0;
    }
    int cur = 0;
    if (dp->is_set_flag)
        cur = dp->set_prop.dp_bool;
    else if (dp->pv_stat != 0)
        cur = dp->prop.dp_bool;
    else
        cur = 0; // nothing known: the toggle sends true
    cJSON *js = __cmd_new(a->dev_id, a->dp_id, cJSON_CreateBool(!cur));
    if (!js) {
        PR_ERR("Malloc is error.");
        return -3;
    }
    PR_DEBUG("toggle action: %s", !cur ? "true" : "false");
    __issue(exe, js, a->check, "check this cmd don't set.", "sf_send_gw_dev_cmd error");
    return 0;
}

int __act_dpstep(rule_exe *exe, const action *a)
{
    DP_CNTL_S *dp = sf_get_dp_cntl(a->dev_id, a->dp_id);
    if (!dp) {
        PR_ERR("dp cntl is null, cid:%s, dp_id:%d.", a->dev_id, a->dp_id);
        return -1;
    }
    if (dp->dp_desc.prop_tp != PROP_VALUE) {
        PR_WARN("cid:%s, dp id:%d, dp type:%d, don't support dpstep.", a->dev_id, a->dp_id, dp->dp_desc.prop_tp);
        return -1;
    }
    int64_t v = 0;
    if (dp->pv_stat != 0) {
        v = dp->prop.prop_value.value;
    } else {
        PR_WARN("dpStep pv_stat is invalid");
        v = ((int64_t)a->min + a->max) / 2;
    }
    PR_DEBUG("dp_value:%d", (int)v);
    int64_t change = (int64_t)a->step * a->max / 100;
    if (a->step_high == 0)
        v -= change;
    else if (a->step_high == 1)
        v += change;
    else {
        PR_ERR("not vild type.");
        return -1;
    }
    if (v > a->max)
        v = a->max;
    if (v < a->min)
        v = a->min;
    PR_DEBUG("after step,dp_value:%d", (int)v);
    cJSON *js = __cmd_new(a->dev_id, a->dp_id, cJSON_CreateNumber((double)v));
    if (!js) {
        PR_ERR("Malloc is error.");
        return -3;
    }
    __issue(exe, js, a->check, "check this cmd don't set.", "gw_sf_send_gw_dev_cmd error:-1");
    return 0;
}

void __act_mode(rule_exe *exe, uint32_t idx, const action *a)
{
    PR_DEBUG("action<%u> is secure mode", idx);
    char mode[16];
    snprintf(mode, sizeof(mode), "%d", (int)a->mode);
    // A rule without conditions has no source node: the mode is set with an empty source.
    const cond_set *cs = exe->rule->conds;
    const char *node = cs && cs->count ? cs->conds[0].exp.dev_id : "";
    PR_DEBUG("set secure mode:%s,node_id:%s", mode, node);
    if (strcmp(mode, "0") != 0 && home_security_alarm_status_get()) {
        PR_WARN("Alarming, don't set dev mode.\n");
        return;
    }
    home_security_mode_set(mode, node, nullptr, nullptr, 1, 0);
}

void __act_group_cmd(rule_exe *exe, uint32_t idx, const action *a)
{
    if (!a->cmd) {
        PR_ERR("no dp command");
        return;
    }
    PR_DEBUG("action<%u> is group", idx);
    if (__names_gw(a) && __scene_linkage_lan_hook(SL_LAN_HOOK_GROUP)) {
        PR_DEBUG("gw id :%s", a->parentDevId);
        if (!__lan_local(SL_LAN_HOOK_GROUP, a))
            return;
    }
    PR_DEBUG("action is group cmd:%s", a->cmd);
    cJSON *js = cJSON_Parse(a->cmd);
    if (!js) {
        PR_ERR("qx_cJSON_Parse error mlk_dp_cmd:%s", a->cmd);
        return;
    }
    (void)exe;
    if (__send_cmd(js) != 0) {
        cJSON_Delete(js);
        PR_ERR("gw_sf_send_gw_dev_cmd error");
    }
}

int __exec(rule_exe *exe, uint32_t first)
{
    action_set *set = exe->rule->acts;
    if (!set) {
        PR_ERR("action_set is null.");
        return -2;
    }
    for (uint32_t i = first; i < set->count; i++) {
        const action *a = &set->acts[i];
        bool end_set = false;
        int err = 0;
        switch (a->type) {
        case ACT_TP_DP_ISSUE:
            if (a->grp_scene)
                __act_group_scene(set, i, a, &end_set, &err);
            else
                __act_dp_issue(exe, i, a);
            break;
        case ACT_TP_RULE_TRIGGER:
            __act_rule_trigger(i, a);
            break;
        case ACT_TP_DELAY:
            if (__act_delay(exe, i, a, set->rule_type))
                return 0;
            break;
        case ACT_TP_MULTI_CTRL:
            PR_DEBUG("action<%u> is multi.", i);
            return __act_multi(exe);
        case ACT_TP_TOGGLE:
            PR_DEBUG("action<%u> is toggle.", i);
            if (__lan_local(SL_LAN_HOOK_TOGGLE, a))
                __act_toggle(exe, a);
            break;
        case ACT_TP_ARMED_STATE:
            __act_mode(exe, i, a);
            break;
        case ACT_TP_DP_STEP:
            PR_DEBUG("action<%u> is dpstep.", i);
            if (__names_gw(a) && __scene_linkage_lan_hook(SL_LAN_HOOK_DPSTEP))
                PR_DEBUG("gw id :%s", a->parentDevId);
            if (__lan_local(SL_LAN_HOOK_DPSTEP, a))
                __act_dpstep(exe, a);
            break;
        case ACT_TP_GROUP_DP_ISSUE:
            __act_group_cmd(exe, i, a);
            break;
        default:
            PR_ERR("don't support ac_tp:%d.", a->type);
            return -2;
        }
        if (end_set)
            return err;
        if (i + 1 < set->count)
            pal_system_sleep(ACT_GAP_MS);
    }
    return 0;
}

} // namespace

int __action_set_execute(rule_exe *exe, uint32_t first)
{
    if (!exe || !exe->rule || !exe->rule->acts) {
        PR_ERR("action_set is null.");
        return -2;
    }
    if (s_depth > 0) // a rule triggered from a running set runs in that set's chain
        return __exec(exe, first);
    s_chain[0] = exe;
    s_depth = 1;
    s_grp_seen = 0;
    int ret = __exec(exe, first);
    s_depth = 0;
    pal_free(s_lan_slots);
    s_lan_slots = nullptr;
    s_lan_cap = s_lan_cnt = 0;
    return ret;
}
