// Scene linkage rule executor: rule tables per linkage type, the rule operations, the cyclic
// timer of timer conditions, the rule check with its flow control and delayed runs, the run
// handler and tap-to-run. Everything but the posting operations runs on "lkg_rule_exe".
#include "scene_linkage_rule_exe.h"

#include "gw_cntl.h"
#include "lan_cluster_base.h"
#include "lan_dp_report_check_master.h"
#include "pal_log.h"
#include "pal_system.h"
#include "scene_linkage_dp_detect.h"
#include "scene_linkage_offline_exe_cntl.h"
#include "scene_linkage_pre_cond.h"
#include "scene_linkage_rule_sta_cond.h"
#include "scene_linkage_scene_name.h"
#include "scene_linkage_seq_log_upload.h"
#include "scene_linkage_storage.h"
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <map>
#include <string>

namespace {

#define COND_MAP_BUCKETS 256
#define RULE_MAP_BUCKETS 79
#define TIME_VALID_AFTER 1651334399u
#define FLOW_DEF_DELAY_MS 10000

enum { OP_UPDATE_ONE = 0, OP_UPDATE_ALL = 1, OP_DELETE_ONE = 2, OP_DELETE_ALL = 3 };

// The operation as it travels to __rule_op_cb. rule is used by OP_UPDATE_ONE, rules and cnt by
// OP_UPDATE_ALL, and rule_id by OP_DELETE_ONE. Once posted, the handler takes over the rules and
// the array that the message points to.
typedef struct {
    uint32_t op;
    uint8_t type;
    scene_linkage *rule;
    scene_linkage **rules;
    uint16_t cnt;
    char rule_id[SCENE_LINKAGE_ID_LEN + 1];
} rule_op_msg;

// Names the rule by id, type and seq instead of by pointer, because the entry may be replaced or
// freed while the message waits in the queue. __rule_alive resolves it again on arrival.
typedef struct {
    char rule_id[SCENE_LINKAGE_ID_LEN + 1];
    uint8_t type;
    uint16_t seq;
} run_msg;

typedef struct {
    char rule_id[SCENE_LINKAGE_ID_LEN + 1];
    uint8_t type;
    uint16_t seq;
    // 1 for a short delay that only spaces two runs, 0 for a hold by flow control. It decides the
    // state in which __delay_run_due checks the rule again.
    uint32_t once;
} delay_run_msg;

// State of the executor. The rule lists, maps and timer marks have no lock and depend on being
// changed on the worker thread; the flag and the hooks are atomic because they are also used from
// outside it.
struct {
    std::atomic<int> inited;
    GW_THREAD_POOL_HDL_S *hdl;
    uint16_t msg_op, msg_detect, msg_run, msg_scene, msg_alarm, msg_catch_up;
    GW_TM_MSG_S *cyc_tm;
    rule_exe *list[LINKAGE_RULE_NUM];
    // Keyed by device id. Conditions of several rules can share a key, which is why removal passes
    // the condition itself along with the id.
    QX_HASHMAP_S *cond_map[LINKAGE_RULE_NUM];
    QX_HASHMAP_S *rule_map[LINKAGE_RULE_NUM];
    // Source of rule_exe.seq. A replaced rule gets a new number, which makes the messages and
    // timers of its former entry stale.
    uint16_t node_seq;
    uint32_t flow_rot;
    uint32_t tick;
    // The cyclic timer's view of the master role: an epoch that changes whenever the role it sees
    // changes to or from master (1 at start: no rule was judged as master in it).
    uint32_t role_epoch;
    bool was_master;
    // The catch-up window of the last claim: its id (0: none open), the first second whose minute
    // may be caught up, and the monotonic end of the window.
    uint32_t cu_win, cu_seq;
    uint32_t cu_from;
    uint64_t cu_until_ms;
    // __scene_linkage_rule_check returns 0 both when it posts a run and when the conditions do not
    // hold. The catch-up compares this counter before and after the check to tell the two apart.
    uint32_t posted_runs; // runs posted by the rule check
    std::atomic<scene_linkage_lan_dp_issue_cb> dp_issue_hook;
    std::atomic<scene_linkage_lan_act_cb> hooks[5];
} s_exe;

GW_THREAD_POOL_HDL_S *s_base_hdl = nullptr;

bool __is_dev_cond(const condition *c)
{
    // A range test, so it depends on the order of the enumerators: a trigger type placed between
    // these two counts as a device condition and goes into the condition map.
    return c->trig_tp >= COND_TRIG_DP_EXP && c->trig_tp <= COND_TRIG_DELAY;
}

void __exe_err(const char *rule_id, int code, const char *text)
{
    scene_linkage_seq_log_error(rule_id, SL_LOG_KIND_EXE, code, text);
    if (rule_id)
        scene_linkage_seq_log_err_print(rule_id, code);
}

// The entry must already be out of the list and the maps, since nothing is unlinked here. The
// timer's data is freed before the timer is released, and the timers of the conditions are stopped
// before the rule holding them goes. The rule itself is freed too.
void __rule_exe_free(rule_exe *exe)
{
    if (!exe)
        return;
    if (exe->delay_tm) {
        pal_free(exe->delay_tm->data);
        gw_thread_pool_release_tm_msg(s_exe.hdl, exe->delay_tm);
        exe->delay_tm = nullptr;
    }
    if (exe->rule) {
        if (exe->rule->conds)
            __scene_linkage_cond_timers_stop(exe->rule->conds);
        scene_linkage_rule_free(exe->rule);
    }
    pal_free(exe);
}

// Ties the rule to a new entry, which owns it from then on. On a null return the rule is untouched
// and the caller still has to free it.
rule_exe *__cr_init_rule_exe(scene_linkage *rule)
{
    rule_exe *exe = (rule_exe *)pal_malloc(sizeof(rule_exe));
    if (!exe)
        return nullptr;
    memset(exe, 0, sizeof(*exe));
    exe->rule = rule;
    rule->rule_exe = exe;
    exe->seq = s_exe.node_seq++;
    exe->match_idx = -1;
    return exe;
}

const char *__cond_gw(const condition *c, uint8_t type)
{
    return type == 0 ? "" : c->parentDevId;
}

// Takes the rule's device conditions out of the condition map (and the devices no longer used out
// of the detection table).
void __conds_unmap(rule_exe *exe, uint8_t type)
{
    cond_set *set = exe->rule->conds;
    if (!set || !s_exe.cond_map[type])
        return;
    for (uint32_t i = 0; i < set->count; i++) {
        condition *c = &set->conds[i];
        if (!__is_dev_cond(c))
            continue;
        int ret = hashmap_remove(s_exe.cond_map[type], c->exp.dev_id, c);
        if (ret != 0) {
            PR_ERR("hashmap_remove err:%d trig_tp:%d id:%s", ret, c->trig_tp, c->exp.dev_id);
            continue;
        }
        void *left = nullptr;
        const char *gw = __cond_gw(c, type);
        // The device leaves the detection table only when no condition in the map names it any
        // more and no status condition caches it. Two rules on one device therefore keep its
        // detection until the second one is removed.
        if (hashmap_get(s_exe.cond_map[type], c->exp.dev_id, &left) != 0 &&
            !scene_linkage_rule_sta_cond_is_cached(c->exp.dev_id, gw ? gw : "", type)) {
            if (type == 0) {
                ret = scene_linkage_dp_del_id("", c->exp.dev_id, type);
                if (ret != 0)
                    PR_ERR("scene_linkage_dp_del_id:%d", ret);
            } else if (gw) {
                scene_linkage_dp_del_id(gw, c->exp.dev_id, type);
            }
        }
        PR_DEBUG("cond[%u] dev_id:%s dpid:%d remove from hashmap.", i, c->exp.dev_id, c->exp.dp_id);
    }
}

void __rule_remove(rule_exe *exe, uint8_t type)
{
    // The status conditions go first, because __conds_unmap asks whether they still cache a device
    // before it drops that device from detection.
    if (exe->rule->sta_conds)
        scene_linkage_rule_sta_cond_del(exe->rule->sta_conds, type);
    __conds_unmap(exe, type);
    int ret = hashmap_remove(s_exe.rule_map[type], exe->rule->rule_id, exe);
    if (ret != 0)
        PR_ERR("hashmap_remove err:%d , ruleId:%s", ret, exe->rule->rule_id);
    // Without a predecessor the entry is either the head or not linked at all; the comparison with
    // the head keeps an unlinked entry from disturbing the list.
    if (exe->prev)
        exe->prev->next = exe->next;
    else if (s_exe.list[type] == exe)
        s_exe.list[type] = exe->next;
    if (exe->next)
        exe->next->prev = exe->prev;
    exe->next = exe->prev = nullptr;
}

rule_exe *__find(const char *rule_id, uint8_t type)
{
    if (!rule_id || type >= LINKAGE_RULE_NUM || !s_exe.rule_map[type])
        return nullptr;
    void *val = nullptr;
    int ret = hashmap_get(s_exe.rule_map[type], rule_id, &val);
    if (ret != 0) {
        // -2 is the map's ordinary miss and stays quiet; other codes are logged. The caller gets
        // null in both cases.
        if (ret != -2)
            PR_ERR("hashmap_get error:%d ruleId:%s", ret, rule_id);
        return nullptr;
    }
    return (rule_exe *)val;
}

// Registers the conditions, then the status conditions, then the rule id, and links the entry
// last. A condition that cannot be mapped is logged and skipped, while a failure of the rule id
// undoes the earlier steps and returns -1. The entry then still belongs to the caller, who frees
// it.
int __add_scene_linkage_2_manage(rule_exe *exe, uint8_t type)
{
    scene_linkage *rule = exe->rule;
    exe->next = exe->prev = nullptr;
    PR_DEBUG("add scene[%s] [%d]to scene-list.", rule->rule_id, type);
    cond_set *set = rule->conds;
    for (uint32_t i = 0; set && i < set->count; i++) {
        condition *c = &set->conds[i];
        if (!__is_dev_cond(c))
            continue;
        int ret = hashmap_put(s_exe.cond_map[type], c->exp.dev_id, c);
        if (ret != 0) {
            PR_ERR("hashmap_put err:%d trig_tp:%d id:%s", ret, c->trig_tp, c->exp.dev_id);
            continue;
        }
        if (type == 0) {
            ret = scene_linkage_dp_add("", c->exp.dev_id, c->exp.dp_id, type);
        } else if (c->parentDevId) {
            // For LAN rules the device is identified together with its parent gateway. It is also
            // announced to the LAN report check, but only after the detection table has accepted
            // it.
            ret = scene_linkage_dp_add(c->parentDevId, c->exp.dev_id, c->exp.dp_id, type);
            if (ret == 0) {
                int lr = lan_dp_report_add_subdev(c->parentDevId, c->exp.dev_id);
                if (lr != 0)
                    PR_ERR("lan_dp_report_add_subdev:%d", lr);
            }
        }
        if (ret != 0)
            PR_ERR("scene_linkage_dp_add:%d", ret);
        PR_DEBUG("cond[%u] dev_id:%s dpid:%d add to hashmap.", i, c->exp.dev_id, c->exp.dp_id);
    }
    if (rule->sta_conds)
        scene_linkage_rule_sta_cond_add(rule->sta_conds, type);
    int ret = hashmap_put(s_exe.rule_map[type], rule->rule_id, exe);
    if (ret != 0) {
        PR_ERR("hashmap_put err:%d,ruleId:%s ", ret, rule->rule_id);
        if (rule->sta_conds)
            scene_linkage_rule_sta_cond_del(rule->sta_conds, type);
        __conds_unmap(exe, type);
        return -1;
    }
    PR_DEBUG("ruleId:%s add to hashmap.", rule->rule_id);
    exe->next = s_exe.list[type];
    if (exe->next)
        exe->next->prev = exe;
    s_exe.list[type] = exe;
    // A rule id lives under one type at a time and the latest addition wins. The copy under the
    // other type is unlinked, freed and also removed from storage, so that it does not come back
    // from there.
    uint8_t other = type ? 0 : 1;
    rule_exe *dup = __find(rule->rule_id, other);
    if (dup) {
        PR_NOTICE("ruleId:%s also in type:%d. delete", rule->rule_id, other);
        __rule_remove(dup, other);
        __rule_exe_free(dup);
        scene_linkage_storage_rule_remove(other, rule->rule_id);
    }
    return 0;
}

// On failure one of the two maps may exist while the other is null; scene_linkage_rule_exe_init
// clears such a half pair before it tries again.
int __maps_make(uint8_t type)
{
    s_exe.cond_map[type] = hashmap_new(COND_MAP_BUCKETS);
    s_exe.rule_map[type] = hashmap_new(RULE_MAP_BUCKETS);
    if (!s_exe.cond_map[type] || !s_exe.rule_map[type]) {
        PR_ERR("hashmap inited fail");
        return -3;
    }
    return 0;
}

// Every entry is unlinked before it is freed, then the emptied maps are replaced by new ones. With
// no rule of the type it returns 0 and keeps the present maps.
int __rule_delete_all(uint8_t type)
{
    PR_DEBUG("__rule_delete_all, rule_type[%d]", type);
    if (!s_exe.list[type]) {
        PR_DEBUG("no record now");
        return 0;
    }
    while (s_exe.list[type]) {
        rule_exe *exe = s_exe.list[type];
        // Advances the loop as well: removing the head makes its successor the new head.
        __rule_remove(exe, type);
        __rule_exe_free(exe);
    }
    hashmap_free(s_exe.cond_map[type]);
    hashmap_free(s_exe.rule_map[type]);
    s_exe.cond_map[type] = s_exe.rule_map[type] = nullptr;
    return __maps_make(type);
}

void __rule_delete_one(const char *rule_id, uint8_t type)
{
    rule_exe *exe = __find(rule_id, type);
    if (!exe) {
        PR_DEBUG("rule %s type %d no exist", rule_id, type);
        return;
    }
    __rule_remove(exe, type);
    __rule_exe_free(exe);
}

// Takes over the rule whatever the result: it ends up in the tables or is freed here, directly or
// through __rule_exe_free.
int __rule_update_one(scene_linkage *rule, uint8_t type)
{
    // A replaced rule keeps what the timer and a catch-up judged of it, so that neither runs a
    // minute of it twice.
    rule_exe_timer_mark mark;
    memset(&mark, 0, sizeof(mark));
    rule_exe *old = __find(rule->rule_id, type);
    // Copied out now, because the old entry that holds the mark is freed by the delete just below.
    if (old)
        mark = old->tm_mark;
    __rule_delete_one(rule->rule_id, type);
    rule_exe *exe = __cr_init_rule_exe(rule);
    if (!exe) {
        PR_ERR("__cr_init_rule_exe fail:%d ", -3);
        scene_linkage_rule_free(rule);
        return -3;
    }
    exe->tm_mark = mark;
    int ret = __add_scene_linkage_2_manage(exe, type);
    if (ret != 0) {
        PR_ERR("__add_scene_linkage_2_manage fail:%d ", ret);
        __rule_exe_free(exe);
    }
    return ret;
}

void __rule_op_cb(GW_UNI_MSG_S *msg)
{
    rule_op_msg *m = msg ? (rule_op_msg *)msg->data : nullptr;
    if (!m) {
        PR_ERR("param is invalid");
        return;
    }
    switch (m->op) {
    case OP_UPDATE_ONE:
        __rule_update_one(m->rule, m->type);
        break;
    case OP_UPDATE_ALL: {
        std::map<std::string, rule_exe_timer_mark> marks; // kept across the replacement, as above
        // Only entries with something judged are worth saving. A rule id missing from the new set
        // drops its mark along with the map.
        for (rule_exe *e = s_exe.list[m->type]; e; e = e->next)
            if (e->tm_mark.tick_epoch || e->tm_mark.cu_win)
                marks[e->rule->rule_id] = e->tm_mark;
        __rule_delete_all(m->type);
        uint16_t i = 0;
        while (i < m->cnt) {
            // The index moves on before the record is handled, so a record that fails and is freed
            // here is not freed again by the loop that clears up the rest.
            scene_linkage *rule = m->rules[i++];
            if (!rule)
                continue;
            rule_exe *exe = __cr_init_rule_exe(rule);
            if (!exe) {
                PR_ERR("__cr_init_rule_exe fail:%d  ", -3);
                scene_linkage_rule_free(rule);
                break;
            }
            auto mk = marks.find(rule->rule_id);
            if (mk != marks.end())
                exe->tm_mark = mk->second;
            if (__add_scene_linkage_2_manage(exe, m->type) != 0) {
                PR_ERR("__add_scene_linkage_2_manage fail:%d  ", -1);
                __rule_exe_free(exe);
                break;
            }
        }
        // The records not reached when the operation ended early.
        for (; i < m->cnt; i++)
            scene_linkage_rule_free(m->rules[i]);
        // Only the array of pointers goes. The rules it listed now belong to their entries or were
        // freed above.
        pal_free(m->rules);
        break;
    }
    case OP_DELETE_ONE:
        __rule_delete_one(m->rule_id, m->type);
        break;
    case OP_DELETE_ALL:
        __rule_delete_all(m->type);
        break;
    }
    pal_free(m);
    scene_linkage_name_id_update_notify();
}

// On failure only the message is freed; the rule or array it points to is left as it was.
int __post_op(rule_op_msg *m)
{
    int ret = gw_thread_pool_post_msg(s_exe.hdl, s_exe.msg_op, m, sizeof(*m));
    if (ret != 0) {
        PR_ERR("gw_thread_pool_post_msg fail:%d  ", ret);
        pal_free(m);
    }
    return ret;
}

rule_op_msg *__op_new(uint32_t op, uint8_t type)
{
    rule_op_msg *m = (rule_op_msg *)pal_malloc(sizeof(rule_op_msg));
    if (!m) {
        PR_ERR("Malloc is error.");
        return nullptr;
    }
    memset(m, 0, sizeof(*m));
    m->op = op;
    m->type = type;
    return m;
}

// Monotonic now as whole seconds and the milliseconds within the second.
void __now(uint32_t *s, uint32_t *ms)
{
    uni_get_system_time(s, ms);
}

void __delay_run_cancel(rule_exe *exe)
{
    if (!exe->delay_tm)
        return;
    pal_free(exe->delay_tm->data);
    gw_thread_pool_release_tm_msg(s_exe.hdl, exe->delay_tm);
    exe->delay_tm = nullptr;
}

void __delay_run_due(GW_TM_MSG_S *tm);

// A rule has at most one delayed run, so a new one replaces the one pending. A positive delay is
// used as given; zero asks for a flow-control hold of default length. run_st changes only once the
// timer runs, so a failure leaves the state as it was.
void __delay_run_start(rule_exe *exe, int32_t delay_ms)
{
    __delay_run_cancel(exe);
    delay_run_msg *m = (delay_run_msg *)pal_malloc(sizeof(delay_run_msg));
    if (!m) {
        PR_ERR("malloc error");
        return;
    }
    memset(m, 0, sizeof(*m));
    snprintf(m->rule_id, SCENE_LINKAGE_ID_LEN + 1, "%s", exe->rule->rule_id);
    m->type = exe->rule->linkage_type;
    m->seq = exe->seq;
    // Has to be read before delay_ms is replaced below, after which both kinds of delay would look
    // alike.
    m->once = delay_ms > 0 ? 1 : 0;
    int ret = gw_thread_pool_cr_tm_msg_hand(s_exe.hdl, __delay_run_due, m, &exe->delay_tm);
    if (ret != 0) {
        PR_ERR("gw_thread_pool_cr_tm_msg_hand error:%d", ret);
        exe->delay_tm = nullptr;
        pal_free(m);
        return;
    }
    // The hold rotates through 10, 12 and 14 seconds across all rules, so rules held at the same
    // moment are spread out instead of all coming due together.
    if (delay_ms < 1)
        delay_ms = FLOW_DEF_DELAY_MS + 2000 * (int32_t)(s_exe.flow_rot++ % 3);
    PR_DEBUG("rule %s delay exe:%d ms", exe->rule->rule_id, (int)delay_ms);
    ret = gw_thread_pool_start_tm_msg(s_exe.hdl, exe->delay_tm, (uint32_t)delay_ms, TIMER_ONCE);
    if (ret != 0) {
        PR_ERR("sys_start_timer error.");
        int r2 = gw_thread_pool_release_tm_msg(s_exe.hdl, exe->delay_tm);
        if (r2 != 0)
            PR_ERR("sys_delete_timer error:%d.", r2);
        exe->delay_tm = nullptr;
        pal_free(m);
        return;
    }
    exe->run_st = RULE_ST_DELAY_PENDING;
    PR_DEBUG("rule %s exe st:%d ", exe->rule->rule_id, exe->run_st);
}

// 1 when flow control holds the run back.
int __flow_ctrl(rule_exe *exe)
{
    // The usual cycle is idle, posted, idle. A rule held by flow control goes through delay
    // pending, flow due, flow posted and flow ran, then returns to idle. LS and LM are the time of
    // the last actual run, noted by __run_cb and not at posting.
    uint32_t S = 0, M = 0;
    __now(&S, &M);
    uint32_t LS = exe->last_s, LM = exe->last_ms;
    const char *id = exe->rule->rule_id;
    PR_DEBUG("rule %s exe st:%d ", id, exe->run_st);
    if (exe->run_st == RULE_ST_FLOW_RAN) {
        // After a run that flow control had held, further ones are refused, not delayed, until ten
        // seconds have passed: a run at second 100 blocks through 109, and 110 clears the flags
        // and goes on.
        if (S - LS <= 9) {
            PR_WARN("stop exe rule after flow ctrl:%lu %lu", (unsigned long)S, (unsigned long)LS);
            return 1;
        }
        exe->run_st = RULE_ST_IDLE;
        exe->short_active = exe->long_active = 0;
        PR_DEBUG("flow over. rule is idle");
    }
    // The hold has been served, so the released run passes without being measured again; otherwise
    // the checks below could hold it once more.
    if (exe->run_st == RULE_ST_FLOW_DUE)
        return 0;
    if (exe->run_st == RULE_ST_POSTED || exe->run_st == RULE_ST_DELAY_PENDING ||
        exe->run_st == RULE_ST_FLOW_POSTED) {
        // Keeps a lost message or timer from blocking the rule for good. The 30 seconds count from
        // the last run, not from the moment this state was entered.
        if (S - LS > 30) {
            PR_DEBUG("cur st: %d. recover to idle, %lu %lu", exe->run_st, (unsigned long)S, (unsigned long)LS);
            exe->run_st = RULE_ST_IDLE;
        } else {
            PR_DEBUG("cur st: %d not alow to exe", exe->run_st);
            return 1;
        }
    }
    // Less than a second since the last run: this one is put off until the second is full. With
    // the last run at 100.800 and now 101.300, the delay is 0 * 1000 + 800 - 300 = 500 ms. The
    // result is positive in both cases, so the timer counts as a once delay.
    if (LS == S || (LS + 1 == S && LM > M)) {
        int32_t delay = (int32_t)(LS - S + 1) * 1000 + ((int32_t)LM - (int32_t)M);
        PR_DEBUG("cur:%lu %lu. last:%lu %lu need delay: %ld s %ld ms", (unsigned long)S, (unsigned long)M,
                 (unsigned long)LS, (unsigned long)LM, (long)(delay / 1000), (long)(delay % 1000));
        __delay_run_start(exe, delay);
        return 1;
    }
    PR_DEBUG("rule %s exe st:%d ", id, exe->run_st);
    int held_short = 0, held_long = 0;
    if (!exe->short_active) {
        // Catches runs no more than 2 seconds apart that go on for over 20 seconds; one longer gap
        // starts the count afresh. Counting from second 100 with a run every 2 seconds, the check
        // at 120 still passes and the one at 122 is held.
        if (S - LS > 2) {
            exe->short_started = exe->short_active = 0;
        } else if (!exe->short_started) {
            exe->short_started = 1;
            exe->short_start = S;
        } else if (S - exe->short_start > 20) {
            PR_WARN("Short flow control of scene.");
            exe->short_active = 1;
            __delay_run_start(exe, 0);
            held_short = 1;
        }
    }
    if (!exe->long_active) {
        // The same scheme for a slower stream: gaps of up to 5 seconds lasting over 60 seconds.
        // Runs 4 seconds apart never trip the short control but do trip this one.
        if (S - LS > 5) {
            exe->long_started = exe->long_active = 0;
        } else if (!exe->long_started) {
            exe->long_started = 1;
            exe->long_start = S;
        } else if (S - exe->long_start > 60) {
            PR_WARN("Long flow control of scene.");
            exe->long_active = 1;
            __delay_run_start(exe, 0);
            held_long = 1;
        }
    }
    if (exe->short_active || exe->long_active) {
        // More than 9 seconds without a run end both controls and let this run through at once.
        // Otherwise the default delay starts over, replacing a timer that was started above.
        if (S - LS > 9) {
            exe->short_started = exe->short_active = exe->long_started = exe->long_active = 0;
            __delay_run_cancel(exe);
            held_short = held_long = 0;
        } else {
            if (exe->short_active) {
                held_short = 1;
                PR_WARN("Short flow control of scene.");
            } else {
                held_long = 1;
                PR_WARN("Long flow control of scene.");
            }
            __delay_run_start(exe, 0);
        }
    }
    return held_short || held_long;
}

// Guards everything that arrives late. The id may be gone, or it may belong to a replacement whose
// seq differs; both are logged and refused. out is written only when the result is true.
bool __rule_alive(const char *rule_id, uint8_t type, uint16_t seq, rule_exe **out, const char *miss_text,
                  const char *seq_text)
{
    rule_exe *exe = __find(rule_id, type);
    if (!exe) {
        PR_WARN("rule_id:%s %d not find", rule_id, type);
        __exe_err(rule_id, SL_EXE_ERR_NOT_FIND, miss_text);
        return false;
    }
    if (exe->seq != seq) {
        PR_WARN("rule_id:%s %d seq not match %d %d", rule_id, type, exe->seq, seq);
        __exe_err(rule_id, SL_EXE_ERR_SEQ, seq_text);
        return false;
    }
    *out = exe;
    return true;
}

// Runs when a delay is over. It does not run the actions itself but has the conditions judged
// again without a trigger, so a rule whose conditions no longer hold is not run.
void __delay_run_due(GW_TM_MSG_S *tm)
{
    delay_run_msg *m = (delay_run_msg *)tm->data;
    rule_exe *exe = nullptr;
    if (!m)
        return;
    if (!__rule_alive(m->rule_id, m->type, m->seq, &exe, "rule id not find", "rule seq not match")) {
        // No live entry holds this timer any more.
        pal_free(m);
        gw_thread_pool_release_tm_msg(s_exe.hdl, tm);
        return;
    }
    // Read before the message is freed, as the state below depends on it.
    uint32_t once = m->once;
    pal_free(m);
    exe->delay_tm->data = nullptr;
    gw_thread_pool_release_tm_msg(s_exe.hdl, exe->delay_tm);
    // Cleared before the rule check, which may start another delay. __delay_run_start would
    // otherwise cancel a timer that is already released.
    exe->delay_tm = nullptr;
    PR_DEBUG("rule %s exe st:%d ", exe->rule->rule_id, exe->run_st);
    if (exe->run_st == RULE_ST_DELAY_PENDING) {
        PR_DEBUG("is_once_flow: %d ", (int)once);
        // A spacing delay goes back to idle and passes through the flow checks again. A served
        // hold becomes flow due, which __flow_ctrl lets through.
        exe->run_st = once ? RULE_ST_IDLE : RULE_ST_FLOW_DUE;
        __scene_linkage_rule_check(exe, nullptr);
    }
    PR_DEBUG("rule %s exe st:%d ", exe->rule->rule_id, exe->run_st);
}

uint32_t __local_time(void)
{
    POSIX_TM_S tm;
    if (uni_sum_time_get(0, &tm) != 0)
        return 0;
    return uni_mktime(&tm);
}

// Logs the run with the index of the condition that triggered it, -1 if none did, so match_idx has
// to be set before the call. The time is the local clock, or 0 when it cannot be read.
void __exe_record(rule_exe *exe, int32_t sta_idx)
{
    scene_linkage_seq_log_rec rec;
    memset(&rec, 0, sizeof(rec));
    snprintf(rec.rule_id, SCENE_LINKAGE_ID_LEN + 1, "%s", exe->rule->rule_id);
    rec.linkage_type = exe->rule->linkage_type;
    rec.cond_idx = exe->match_idx;
    rec.sta_cond_idx = sta_idx;
    rec.time = __local_time();
    scene_linkage_seq_log_append(&rec);
    scene_linkage_seq_log_exe_print(&rec);
}

// The second half of a run that __scene_linkage_rule_check posted. Conditions are not judged again
// here; only the rule's identity is checked, so a rule replaced in the meantime does not run on
// its predecessor's message.
void __run_cb(GW_UNI_MSG_S *msg)
{
    run_msg *m = msg ? (run_msg *)msg->data : nullptr;
    if (!m)
        return;
    rule_exe *exe = nullptr;
    if (!__rule_alive(m->rule_id, m->type, m->seq, &exe, "rule id not find_2", "rule seq not match_2")) {
        pal_free(m);
        return;
    }
    PR_DEBUG("in work-queue. execute scene:%s begin", m->rule_id);
    cond_set *set = exe->rule->conds;
    for (uint32_t i = 0; set && i < set->count; i++)
        if (set->conds[i].state != CS_INVALID)
            set->conds[i].state = CS_EXECUTED;
    // Flow control measures from this moment. Time spent waiting in the queue therefore does not
    // shorten the gap to the next run.
    __now(&exe->last_s, &exe->last_ms);
    // Only a run released from a hold enters flow ran, which begins the ten-second refusal in
    // __flow_ctrl.
    exe->run_st = exe->run_st == RULE_ST_FLOW_POSTED ? RULE_ST_FLOW_RAN : RULE_ST_IDLE;
    PR_DEBUG("rule %s exe st:%d ", m->rule_id, exe->run_st);
    int ret = __action_set_execute(exe, 0);
    if (ret != 0) {
        __exe_err(m->rule_id, ret, "action set execute");
        PR_ERR("__action_set_execute error:%d", ret);
    }
    PR_DEBUG("rule %s exe st:%d ", m->rule_id, exe->run_st);
    pal_free(m);
}

// Evaluates the rule's conditions with no trigger: 1 when they hold (always without conditions).
int __holds_now(rule_exe *exe, int *holds)
{
    *holds = 1;
    if (!exe->rule->conds)
        return 0;
    int ret = cond_set_detect(exe->rule->conds, nullptr, holds);
    if (ret != 0)
        PR_ERR("cond_set_detect error:%d", ret);
    return ret;
}

// Tap-to-run calls the actions directly. Only the rule's own conditions are judged: the time
// pre-condition, the status conditions and flow control are not consulted, and run_st and the last
// run time stay as they are.
void __scene_cb(GW_UNI_MSG_S *msg)
{
    char *id = msg ? (char *)msg->data : nullptr;
    if (!id) {
        PR_ERR("param is invalid");
        return;
    }
    if (scene_linkage_offline_exe_cntl_is_stopped()) {
        PR_NOTICE("linkage was stopped");
        pal_free(id);
        return;
    }
    bool found = false;
    // The id is looked up under each type, and an error in one does not stop the next. A rule that
    // was found but does not hold is passed over without being reported as not found.
    for (uint8_t type = 0; type < LINKAGE_RULE_NUM; type++) {
        rule_exe *exe = __find(id, type);
        if (!exe)
            continue;
        found = true;
        PR_NOTICE("Will exe scene:%s.", id);
        int holds = 0;
        int ret = __holds_now(exe, &holds);
        if (ret != 0) {
            __exe_err(id, SL_EXE_ERR_COND_DETECT, "cond set detect");
            continue;
        }
        if (!holds)
            continue;
        exe->match_idx = -1;
        __exe_record(exe, 0);
        ret = __action_set_execute(exe, 0);
        if (ret != 0) {
            PR_ERR("__action_set_execute error:%d.", ret);
            __exe_err(id, ret, "action set execute_2");
        }
    }
    if (!found) {
        PR_NOTICE("not found exe scene:%s.", id);
        __exe_err(id, SL_EXE_ERR_NOT_FIND, "not found exe scene");
    }
    pal_free(id);
}

bool __time_valid(void)
{
    return uni_time_check_status() == 0 || uni_time_get_posix() > TIME_VALID_AFTER;
}

bool __is_master(void)
{
    // Preset to no role, so that a call that leaves it unwritten reads as not master.
    uint8_t role = LAN_CLUSTER_ROLE_NONE;
    lan_cluster_base_master_get(&role, nullptr);
    return role == LAN_CLUSTER_ROLE_MASTER;
}

// Local hours and minutes of a minute (posix seconds / 60) for the log.
void __hm(uint32_t minute, int *h, int *m)
{
    POSIX_TM_S tm;
    memset(&tm, 0, sizeof(tm));
    uni_sum_time_get(minute * 60u, &tm);
    *h = tm.tm_hour;
    *m = tm.tm_min;
}

// One pass of the claim's catch-up at now (posix seconds): every LAN rule with a timer that the
// window has not run yet is judged at each minute of the window that neither this pass's earlier
// judgements nor the cyclic timer as master covered, oldest first, and runs at most once.
void __lan_catch_up_pass(uint32_t now)
{
    // Called when the window opens and again from each tick as master. The repeats serve rules
    // loaded after the claim: their empty mark differs from the window id, so they are judged from
    // the first minute on.
    if (!s_exe.cu_win)
        return;
    // The window closes after its time or when the master role is lost. Uptime is used for the
    // end, so a correction of the wall clock neither stretches nor shortens it.
    if (uni_time_get_uptime_ms() >= s_exe.cu_until_ms || !__is_master()) {
        PR_NOTICE("timed LAN rules: the catch-up of the claim ended");
        s_exe.cu_win = 0;
        return;
    }
    uint32_t lo = now > SCENE_LINKAGE_CATCH_UP_S ? now - SCENE_LINKAGE_CATCH_UP_S : 0;
    if (s_exe.cu_from > lo)
        lo = s_exe.cu_from;
    // Rounded up, so that a minute begun before the window is left out: from second 125 it gives
    // 184 / 60 = 3, the minute starting at 180, while 120 gives exactly 2.
    uint32_t first = (lo + 59) / 60, cur = now / 60;
    rule_exe *exe = s_exe.list[1];
    while (exe) {
        rule_exe *next = exe->next;
        rule_exe_timer_mark *mk = &exe->tm_mark;
        if (!exe->rule->conds || !exe->rule->conds->has_timer) {
            exe = next;
            continue;
        }
        // The mark belongs to an earlier window, or to none, and starts over for this one. A rule
        // that ran in an earlier claim may thus run once in this one.
        if (mk->cu_win != s_exe.cu_win) {
            mk->cu_win = s_exe.cu_win;
            mk->cu_through = 0;
            mk->cu_fired = 0;
        }
        uint32_t from = mk->cu_through >= first ? mk->cu_through + 1 : first;
        uint32_t end = cur; // the current minute is the cyclic timer's
        // In the current term the cyclic timer has covered this rule from tick_min on, so the
        // catch-up stops before that minute. A mark from an older epoch says nothing about this
        // term and is ignored.
        if (mk->tick_epoch == s_exe.role_epoch && mk->tick_min < end)
            end = mk->tick_min;
        if (!mk->cu_fired && from < end) {
            // cu_through is 0 only before the first minute judged in this window, so the condition
            // timers are reset once per rule and not between its minutes.
            if (!mk->cu_through)
                scene_linkage_cond_timers_invalidate(exe->rule->conds);
            // With from 100 and end 103 it judges 100, 101 and 102, and stops at the first that
            // posts a run. cu_through advances even when nothing fires, so a later pass does not
            // judge the minute again.
            for (uint32_t m = from; m < end && !mk->cu_fired; m++) {
                mk->cu_through = m;
                uint32_t posted = s_exe.posted_runs;
                scene_linkage_cond_judge_time_set(m * 60u);
                __scene_linkage_rule_check(exe, nullptr);
                // Back to 0 right after the check, as the judge time is shared: left set, it would
                // make the next ordinary check use the old minute.
                scene_linkage_cond_judge_time_set(0);
                if (s_exe.posted_runs != posted) {
                    int h = 0, mi = 0;
                    __hm(m, &h, &mi);
                    PR_NOTICE("timed LAN rule %s: its minute %02d:%02d passed without a master, run once now",
                              exe->rule->rule_id, h, mi);
                    mk->cu_fired = 1;
                }
            }
        }
        exe = next;
    }
}

void __catch_up_cb(GW_UNI_MSG_S *msg)
{
    uint32_t *from = msg ? (uint32_t *)msg->data : nullptr;
    if (!from) {
        PR_ERR("param is invalid");
        return;
    }
    uint32_t f = *from;
    pal_free(from);
    if (!__time_valid()) {
        PR_NOTICE("time is not sync: no timed LAN rule caught up");
        return;
    }
    uint32_t now = uni_time_get_posix();
    // Skips 0 when the counter wraps, because 0 in cu_win means that no window is open and is also
    // what a new rule's mark holds.
    if (++s_exe.cu_seq == 0)
        s_exe.cu_seq = 1;
    s_exe.cu_win = s_exe.cu_seq;
    s_exe.cu_from = f;
    s_exe.cu_until_ms = uni_time_get_uptime_ms() + SCENE_LINKAGE_CATCH_UP_S * 1000ull;
    uint32_t back = now > f ? now - f : 0;
    PR_NOTICE("timed LAN rules: the minutes of the last %u s (at most %d s) passed without a master: caught up once",
              back > SCENE_LINKAGE_CATCH_UP_S ? SCENE_LINKAGE_CATCH_UP_S : back, SCENE_LINKAGE_CATCH_UP_S);
    // Judges the missed minutes at once instead of waiting for the next tick; the pass itself
    // drops the window if this gateway is not master.
    __lan_catch_up_pass(now);
}

// Each tick checks the rules that have a timer, without a trigger. The tick counter only thins out
// the log: messages appear at ticks 1, 31, 61 and so on.
void __cyc_timer_cb(GW_TM_MSG_S *tm)
{
    (void)tm;
    s_exe.tick++;
    if (!__time_valid()) {
        if (s_exe.tick % 30 == 1)
            PR_NOTICE("time is not sync");
        return;
    }
    // A LAN rule (type 1) runs once in the home, on the master: every member hands its DP reports to
    // the master and runs none of them against LAN rules, and so the master alone fires their
    // timers. A gateway without a cluster role (in an election, alone before it has elected itself,
    // or with the LAN multi-gateway feature off) takes no trigger of a LAN rule either.
    uint8_t role = LAN_CLUSTER_ROLE_NONE;
    lan_cluster_base_master_get(&role, nullptr);
    bool master = role == LAN_CLUSTER_ROLE_MASTER;
    // A change of role starts a new epoch, which outdates the tick marks of the LAN rules in one
    // step, without walking the list.
    if (master != s_exe.was_master) {
        s_exe.was_master = master;
        s_exe.role_epoch++;
    }
    uint32_t now = uni_time_get_posix();
    for (uint8_t type = 0; type < LINKAGE_RULE_NUM; type++) {
        if (type == 1 && !master) {
            s_exe.cu_win = 0; // a claim's catch-up ends with its term
            if (s_exe.list[type] && s_exe.tick % 30 == 1)
                PR_DEBUG("role %d: timers of the LAN rules run on the master", role);
            continue;
        }
        if (type == 1)
            __lan_catch_up_pass(now); // the minutes before this one first
        rule_exe *exe = s_exe.list[type];
        while (exe) {
            // The check may not remove rules, but take the next link first all the same.
            rule_exe *next = exe->next;
            if (exe->rule->conds && exe->rule->conds->has_timer) {
                if (s_exe.tick % 30 == 1)
                    PR_DEBUG("linkage:%s has timer. detect", exe->rule->rule_id);
                // Written at the first tick of a term and then kept, so tick_min is the earliest
                // minute this timer judged as master, not the latest. It is the upper limit of the
                // catch-up.
                if (type == 1 && exe->tm_mark.tick_epoch != s_exe.role_epoch) {
                    exe->tm_mark.tick_epoch = s_exe.role_epoch;
                    exe->tm_mark.tick_min = now / 60;
                }
                __scene_linkage_rule_check(exe, nullptr);
            }
            exe = next;
        }
    }
}

bool __type_ok(uint8_t type)
{
    if (!s_exe.inited) {
        PR_ERR("module uninit");
        return false;
    }
    if (type >= LINKAGE_RULE_NUM) {
        PR_ERR("param is invalid");
        return false;
    }
    return true;
}

} // namespace

// Fetches the pool handle once and returns 0 on later calls. After a failure the handle is null
// again, so another call tries anew.
int scene_linkage_base_init(void)
{
    if (s_base_hdl)
        return 0;
    THREAD_CFG_T cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.stack_size = SCENE_LINKAGE_POOL_STACK;
    cfg.priority = SCENE_LINKAGE_POOL_PRIO;
    cfg.name = SCENE_LINKAGE_POOL_NAME;
    int ret = gw_thread_pool_get_self(&cfg, &s_base_hdl);
    if (ret != 0) {
        PR_ERR("gw_thread_pool_get_self fail %d", ret);
        s_base_hdl = nullptr;
    }
    return ret;
}

GW_THREAD_POOL_HDL_S *scene_linkage_base_get_hdl(void)
{
    return s_base_hdl;
}

int scene_linkage_rule_exe_init(void)
{
    if (s_exe.inited) {
        PR_DEBUG("already init");
        return 0;
    }
    GW_DESC_IF_S *gw = get_gw_if();
    if (gw && gw->id[0]) {
        scene_linkage_cond_vid_set(gw->id);
        scene_linkage_action_vid_set(gw->id);
        PR_DEBUG("set vid %s", gw->id);
    }
    if (!s_base_hdl) {
        int ret = scene_linkage_base_init();
        if (ret != 0)
            return ret;
    }
    s_exe.hdl = s_base_hdl;
    if (!s_exe.msg_op) {
        // Registered once per process: the pool keeps the ids for the thread's life.
        GW_MSG_HANDLER cbs[6] = {__rule_op_cb, __scene_linkage_detect_cb, __run_cb, __scene_cb,
                                 __scene_linkage_alarm_check_cb, __catch_up_cb};
        // Pairs with cbs by position: each id must stand at the index of its handler, or messages
        // reach the wrong one.
        uint16_t *ids[6] = {&s_exe.msg_op,    &s_exe.msg_detect, &s_exe.msg_run,
                            &s_exe.msg_scene, &s_exe.msg_alarm,  &s_exe.msg_catch_up};
        for (int i = 0; i < 6; i++) {
            int ret = gw_thread_pool_reg_msgcb(s_exe.hdl, cbs[i], ids[i]);
            if (ret != 0) {
                PR_ERR("gw_thread_pool_reg_msgcb fail %d", ret);
                return ret;
            }
        }
    }
    if (!s_exe.cyc_tm) {
        int ret = gw_thread_pool_cr_tm_msg_hand(s_exe.hdl, __cyc_timer_cb, nullptr, &s_exe.cyc_tm);
        if (ret != 0) {
            PR_ERR("gw_thread_pool_cr_tm_msg_hand fail %d", ret);
            s_exe.cyc_tm = nullptr;
            return ret;
        }
    }
    for (uint8_t type = 0; type < LINKAGE_RULE_NUM; type++) {
        s_exe.list[type] = nullptr;
        if (!s_exe.cond_map[type] || !s_exe.rule_map[type]) {
            hashmap_free(s_exe.cond_map[type]);
            hashmap_free(s_exe.rule_map[type]);
            s_exe.cond_map[type] = s_exe.rule_map[type] = nullptr;
            // A map that cannot be made is a failed start (not a silent 0).
            if (__maps_make(type) != 0)
                return -3;
        }
    }
    if (!s_exe.role_epoch)
        s_exe.role_epoch = 1; // rules start in epoch 0: never judged as master
    int ret = gw_thread_pool_start_tm_msg(s_exe.hdl, s_exe.cyc_tm, SCENE_LINKAGE_TIMER_MS, TIMER_CYCLE);
    if (ret != 0) {
        PR_ERR("gw_thread_pool_start_tm_msg fail %d", ret);
        return ret;
    }
    // Set last: the functions that post work refuse until the message ids, maps and timer are in
    // place.
    s_exe.inited = 1;
    return 0;
}

int scene_linkage_rule_exe_is_inited(void)
{
    return s_exe.inited.load();
}

// A return of 0 means the update was queued, not that it is done. From then on the worker owns the
// rule, and the caller must neither change nor free it.
int scene_linkage_rule_update_single(scene_linkage *rule, uint8_t linkage_type)
{
    if (!__type_ok(linkage_type) || !rule) {
        if (!rule)
            PR_ERR("param is invalid");
        return -2;
    }
    PR_DEBUG("scene_linkage_rule_update_single, rule_type[%d] id[%s]", linkage_type, rule->rule_id);
    rule_op_msg *m = __op_new(OP_UPDATE_ONE, linkage_type);
    if (!m)
        return -3;
    // Set on the rule as well as in the message, because run and delay messages later take the
    // type from the rule to find it again.
    rule->linkage_type = linkage_type;
    m->rule = rule;
    return __post_op(m);
}

int scene_linkage_rule_update_all(scene_linkage **rules, uint16_t cnt, uint8_t linkage_type)
{
    if (!__type_ok(linkage_type))
        return -2;
    // An empty set means that no rule of this type remains, so it turns into a delete-all. The
    // array is freed here since no handler will see it.
    if (!rules || cnt == 0) {
        pal_free(rules);
        return scene_linkage_rule_delete_all(linkage_type);
    }
    PR_DEBUG("scene_linkage_rule_update_all, rule_type[%d] num[%d]", linkage_type, cnt);
    rule_op_msg *m = __op_new(OP_UPDATE_ALL, linkage_type);
    if (!m)
        return -3;
    // Null entries are allowed; the handler skips them too.
    for (uint16_t i = 0; i < cnt; i++)
        if (rules[i])
            rules[i]->linkage_type = linkage_type;
    m->rules = rules;
    m->cnt = cnt;
    return __post_op(m);
}

int scene_linkage_rule_delete_single(const char *rule_id, uint8_t linkage_type)
{
    if (!__type_ok(linkage_type) || !rule_id) {
        if (!rule_id)
            PR_ERR("param is invalid");
        return -2;
    }
    PR_DEBUG("scene_linkage_rule_delete_single, rule_type[%d] id[%s]", linkage_type, rule_id);
    rule_op_msg *m = __op_new(OP_DELETE_ONE, linkage_type);
    if (!m)
        return -3;
    // Copied into the message, so the caller's string may go away before the worker reads it. An
    // id longer than SCENE_LINKAGE_ID_LEN is cut.
    snprintf(m->rule_id, SCENE_LINKAGE_ID_LEN + 1, "%s", rule_id);
    return __post_op(m);
}

int scene_linkage_rule_delete_all(uint8_t linkage_type)
{
    if (!__type_ok(linkage_type))
        return -2;
    PR_DEBUG("scene_linkage_rule_delete_all, rule_type[%d]", linkage_type);
    rule_op_msg *m = __op_new(OP_DELETE_ALL, linkage_type);
    if (!m)
        return -3;
    return __post_op(m);
}

// Opens a catch-up window for timed LAN rules, starting at from_posix. The value travels in its
// own heap block, which __catch_up_cb frees, or this function if posting fails.
int scene_linkage_rule_exe_lan_catch_up(uint32_t from_posix)
{
    if (!s_exe.inited) {
        PR_ERR("module uninit");
        return -2;
    }
    uint32_t *m = (uint32_t *)pal_malloc(sizeof(uint32_t));
    if (!m) {
        PR_ERR("Malloc is error.");
        return -3;
    }
    *m = from_posix;
    int ret = gw_thread_pool_post_msg(s_exe.hdl, s_exe.msg_catch_up, m, sizeof(*m));
    if (ret != 0) {
        PR_ERR("gw_thread_pool_post_msg fail:%d  ", ret);
        pal_free(m);
    }
    return ret;
}

// Each hook has a single slot: a later registration replaces the earlier one, and a null callback
// clears it. The stores are atomic, so registering needs no pass through the worker.
int scene_linkage_lan_dp_issue_hook_reg(scene_linkage_lan_dp_issue_cb cb)
{
    s_exe.dp_issue_hook = cb;
    return 0;
}
int scene_linkage_lan_toggle_hook_reg(scene_linkage_lan_act_cb cb)
{
    s_exe.hooks[SL_LAN_HOOK_TOGGLE] = cb;
    return 0;
}
int scene_linkage_lan_rule_trigger_hook_reg(scene_linkage_lan_act_cb cb)
{
    s_exe.hooks[SL_LAN_HOOK_RULE] = cb;
    return 0;
}
int scene_linkage_lan_scene_hook_reg(scene_linkage_lan_act_cb cb)
{
    s_exe.hooks[SL_LAN_HOOK_SCENE] = cb;
    return 0;
}
int scene_linkage_lan_dpstep_hook_reg(scene_linkage_lan_act_cb cb)
{
    s_exe.hooks[SL_LAN_HOOK_DPSTEP] = cb;
    return 0;
}
int scene_linkage_lan_group_hook_reg(scene_linkage_lan_act_cb cb)
{
    s_exe.hooks[SL_LAN_HOOK_GROUP] = cb;
    return 0;
}

scene_linkage_lan_dp_issue_cb __scene_linkage_lan_dp_issue_hook(void)
{
    return s_exe.dp_issue_hook.load();
}

scene_linkage_lan_act_cb __scene_linkage_lan_hook(int which)
{
    // The bound 5 is the size of s_exe.hooks and must grow with it. Null comes back for an index
    // outside it and for a hook nobody has registered, so callers test before calling.
    return which >= 0 && which < 5 ? s_exe.hooks[which].load() : nullptr;
}

uint16_t __scene_linkage_msg_id_detect(void)
{
    return s_exe.msg_detect;
}

uint16_t __scene_linkage_msg_id_alarm(void)
{
    return s_exe.msg_alarm;
}

rule_exe *__scene_linkage_rule_exe_find(const char *rule_id, uint8_t linkage_type)
{
    // The pointer is good only while no rule operation runs. Use it on the worker thread and do
    // not keep it across messages, because an update frees the entry.
    return __find(rule_id, linkage_type);
}

rule_exe *__scene_linkage_rule_exe_list(uint8_t linkage_type)
{
    return linkage_type < LINKAGE_RULE_NUM ? s_exe.list[linkage_type] : nullptr;
}

QX_HASHMAP_S *__scene_linkage_cond_map(uint8_t linkage_type)
{
    return linkage_type < LINKAGE_RULE_NUM ? s_exe.cond_map[linkage_type] : nullptr;
}

// Judges conditions, time pre-condition and status conditions in this order, stopping at the first
// that fails, and then asks flow control. It posts the run instead of executing it. A return of 0
// covers a posted run, a rule that does not hold and one held back by flow control.
int __scene_linkage_rule_check(rule_exe *exe, condition *trigger)
{
    if (scene_linkage_offline_exe_cntl_is_stopped()) {
        PR_NOTICE("linkage was stopped");
        return SL_EXE_STOPPED;
    }
    scene_linkage *rule = exe->rule;
    int holds = 1;
    if (rule->conds) {
        int ret = cond_set_detect(rule->conds, trigger, &holds);
        if (ret != 0) {
            PR_ERR("cond_set_detect error:%d", ret);
            return ret;
        }
    }
    if (holds && rule->pre_cond) {
        int ok = 1;
        int ret = pre_cond_set_judge(rule->pre_cond, &ok);
        if (ret != 0) {
            PR_ERR("pre_cond_set_judge error :%d", ret);
            return ret;
        }
        if (!ok) {
            PR_DEBUG("not in right time to exec");
            holds = 0;
        }
    }
    int32_t sta_idx = -1;
    if (holds && rule->sta_conds) {
        int ok = 0;
        uint32_t idx = 0xFFFFFFFFu;
        sta_cond_set_judge(rule->sta_conds, &ok, &idx);
        if (!ok) {
            PR_DEBUG("sta cond is not match");
            holds = 0;
        }
        // The all-ones index is the preset for no particular status condition and is logged as -1.
        sta_idx = idx == 0xFFFFFFFFu ? -1 : (int32_t)idx;
    }
    if (!holds)
        return 0;
    PR_NOTICE("condition set is ok,then execute action set. scene:%s, %p", rule->rule_id, (void *)exe);
    if (__flow_ctrl(exe)) {
        __exe_err(rule->rule_id, SL_EXE_ERR_FLOW_CTRL, "flow ctrl");
        return 0;
    }
    run_msg *m = (run_msg *)pal_malloc(sizeof(run_msg));
    if (!m) {
        PR_ERR("malloc error");
        __exe_err(rule->rule_id, -3, "exe node malloc");
        return -3;
    }
    memset(m, 0, sizeof(*m));
    snprintf(m->rule_id, SCENE_LINKAGE_ID_LEN + 1, "%s", rule->rule_id);
    m->type = rule->linkage_type;
    m->seq = exe->seq;
    exe->match_idx = -1;
    // The index is formed only when the trigger lies inside this rule's own condition array: the
    // third condition gives 2, and a trigger from elsewhere keeps -1.
    if (trigger && rule->conds && trigger >= rule->conds->conds && trigger < rule->conds->conds + rule->conds->count)
        exe->match_idx = (int16_t)(trigger - rule->conds->conds);
    __exe_record(exe, sta_idx);
    // Carries the released hold on to __run_cb, which turns flow posted into flow ran and any
    // other state into idle.
    exe->run_st = exe->run_st == RULE_ST_FLOW_DUE ? RULE_ST_FLOW_POSTED : RULE_ST_POSTED;
    PR_DEBUG("rule %s exe st:%d ", rule->rule_id, exe->run_st);
    if (trigger && (trigger->trig_tp == COND_TRIG_DP_EXP || trigger->trig_tp == COND_TRIG_DP_REPORT))
        PR_DEBUG("cond match idx:%d cid:%s dp:%d ", exe->match_idx, trigger->exp.dev_id, trigger->exp.dp_id);
    int ret = gw_thread_pool_post_msg(s_exe.hdl, s_exe.msg_run, m, sizeof(*m));
    if (ret != 0) {
        PR_ERR("gw_thread_pool_post_msg op_ret:%d", ret);
        __exe_err(rule->rule_id, SL_EXE_ERR_POST, "gw thread pool post_2");
        pal_free(m);
        return ret;
    }
    // Counted only after the post succeeded, so a failed post does not make the catch-up treat the
    // rule as run.
    s_exe.posted_runs++;
    return 0;
}

// Queues a private copy of the id for __scene_cb, which frees it. There is no return value: a null
// id, a missing init or a failed post shows up only in the logs.
void scene_linkage_scene_exe_by_id(const char *rule_id)
{
    if (!rule_id) {
        PR_ERR("sceneId is null.");
        return;
    }
    if (!s_exe.inited) {
        PR_ERR("module uninit");
        __exe_err(nullptr, SL_EXE_ERR_UNINIT, "module uninit");
        return;
    }
    char *id = (char *)pal_malloc(SCENE_LINKAGE_ID_LEN + 1);
    if (!id) {
        PR_ERR("Malloc %d is error.", SCENE_LINKAGE_ID_LEN + 1);
        __exe_err(nullptr, -3, "rule exe scene malloc");
        return;
    }
    memset(id, 0, SCENE_LINKAGE_ID_LEN + 1);
    snprintf(id, SCENE_LINKAGE_ID_LEN + 1, "%s", rule_id);
    int ret = gw_thread_pool_post_msg(s_exe.hdl, s_exe.msg_scene, id, SCENE_LINKAGE_ID_LEN + 1);
    if (ret != 0) {
        PR_ERR("gw_thread_pool_post_msg error:%d.", ret);
        __exe_err(id, SL_EXE_ERR_POST, "gw thread pool post_3");
        pal_free(id);
    }
}
