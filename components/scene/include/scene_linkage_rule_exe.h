// Scene linkage rule executor: the tables of loaded rules per linkage type, the one pool thread
// "lkg_rule_exe" on which every rule operation, detection, run, action and timer runs, the rule
// checks with their flow control, and tap-to-run.
#pragma once

#include "scene_linkage.h"
#include "scene_linkage_rule_parse.h"
#include "thread_pool.h"
#include "uni_utilities.h"

#include <stdint.h>

#define SCENE_LINKAGE_POOL_NAME "lkg_rule_exe"
#define SCENE_LINKAGE_POOL_STACK 8192
#define SCENE_LINKAGE_POOL_PRIO 3
#define SCENE_LINKAGE_TIMER_MS 20000

// Run states of a rule entry.
#define RULE_ST_IDLE 0
#define RULE_ST_POSTED 1
#define RULE_ST_DELAY_PENDING 2
#define RULE_ST_FLOW_DUE 3
#define RULE_ST_FLOW_POSTED 4
#define RULE_ST_FLOW_RAN 5

// Execution-log codes of rule execution.
#define SL_EXE_ERR_UNINIT (-0x3300)
#define SL_EXE_ERR_COND_DETECT 13057
#define SL_EXE_ERR_NOT_FIND 13058
#define SL_EXE_ERR_SEQ 13059
#define SL_EXE_ERR_FLOW_CTRL 13060
#define SL_EXE_ERR_POST 13061
#define SL_DETECT_NO_DEV 13062
#define SL_DETECT_NO_DP 13063

// What the rule check returns while linkage is stopped by the offline control.
#define SL_EXE_STOPPED (-4)

// A claim of the master role after a failover catches up at most this far back the minutes of the
// LAN rules' timers that passed without a master, and only during this long after the claim.
#define SCENE_LINKAGE_CATCH_UP_S 120

// What the executor knows of a LAN rule's timers across a claim of the master role: when the cyclic
// timer first judged them as master, and what the claim's catch-up judged.
typedef struct {
    uint32_t tick_epoch; // the executor's role epoch of that first judgement (0: never)
    uint32_t tick_min;   // its minute (posix seconds / 60)
    uint32_t cu_win;     // the catch-up window the two fields below belong to (0: none)
    uint32_t cu_through; // the last minute the catch-up judged (0: none yet)
    uint8_t cu_fired;    // the catch-up ran the rule in that window
} rule_exe_timer_mark;

typedef struct rule_exe {
    struct rule_exe *next;
    struct rule_exe *prev;
    scene_linkage *rule;
    GW_TM_MSG_S *delay_tm; // pending delayed run
    uint8_t short_started;
    uint8_t short_active;
    uint32_t short_start;
    uint8_t long_started;
    uint8_t long_active;
    uint32_t long_start;
    uint32_t last_s; // monotonic time at which the last run began
    uint32_t last_ms;
    uint16_t seq;
    int16_t match_idx;
    uint8_t run_st;
    rule_exe_timer_mark tm_mark; // LAN rules with timers; kept when the rule is replaced
} rule_exe;

// LAN action hooks (filled by LAN scene linkage). Each returns 0 with *local 1 when the action is
// to run on this gateway, 0 when it was forwarded; a non-zero result is an error.
typedef int (*scene_linkage_lan_dp_issue_cb)(const char *gw_id, const char *cmd, uint32_t check, int *local);
typedef int (*scene_linkage_lan_act_cb)(const action *act, int *local);

// The pool thread of the scene module. 0 or the pool's error.
int scene_linkage_base_init(void);
GW_THREAD_POOL_HDL_S *scene_linkage_base_get_hdl(void);

// Registers the pool messages, the 20-second timer and the tables. 0, the pool's error, or -3
// when a table cannot be made (the executor stays uninitialised).
int scene_linkage_rule_exe_init(void);
int scene_linkage_rule_exe_is_inited(void);

// Rule operations, posted to the pool thread. 0; -2 uninitialised, a null argument or a type of 2
// or more; -3 no memory; or the pool's post error. The records (and the array of update_all, made
// with pal_malloc) pass to the executor once posted.
int scene_linkage_rule_update_single(scene_linkage *rule, uint8_t linkage_type);
int scene_linkage_rule_update_all(scene_linkage **rules, uint16_t cnt, uint8_t linkage_type);
int scene_linkage_rule_delete_single(const char *rule_id, uint8_t linkage_type);
int scene_linkage_rule_delete_all(uint8_t linkage_type);

// A claim of the master role after a failover: each LAN rule with a timer condition whose minute
// began at from_posix (wall clock: when the predecessor was last heard, plus a margin) or later,
// before the minute of the run, at most SCENE_LINKAGE_CATCH_UP_S back, runs once, judged at that
// minute. The minutes the cyclic timer judged as master are left to it. Rules that arrive within
// SCENE_LINKAGE_CATCH_UP_S of the call are caught up at the timer's ticks. Posted to the pool
// thread: 0; -2 uninitialised; -3 no memory; or the pool's post error.
int scene_linkage_rule_exe_lan_catch_up(uint32_t from_posix);

int scene_linkage_lan_dp_issue_hook_reg(scene_linkage_lan_dp_issue_cb cb);
int scene_linkage_lan_toggle_hook_reg(scene_linkage_lan_act_cb cb);
int scene_linkage_lan_rule_trigger_hook_reg(scene_linkage_lan_act_cb cb);
int scene_linkage_lan_scene_hook_reg(scene_linkage_lan_act_cb cb);
int scene_linkage_lan_dpstep_hook_reg(scene_linkage_lan_act_cb cb);
int scene_linkage_lan_group_hook_reg(scene_linkage_lan_act_cb cb);

// Devices of the loaded rules of linkage type 0 whose current DP values already satisfy a device
// condition of a security rule of the mode: a JSON array text (new, freed with pal_free) or null.
// 0; -2 uninitialised or null arguments; -3 no memory; or the post error.
int secne_linkage_parse_alarm(const char *mode, char **result);

// Pool-thread internals shared by the executor's modules.
rule_exe *__scene_linkage_rule_exe_find(const char *rule_id, uint8_t linkage_type);
rule_exe *__scene_linkage_rule_exe_list(uint8_t linkage_type);
QX_HASHMAP_S *__scene_linkage_cond_map(uint8_t linkage_type);
// The rule check: 0, SL_EXE_STOPPED, or a condition evaluation's error.
int __scene_linkage_rule_check(rule_exe *exe, condition *trigger);
// Executes the entry's action set from action index first.
int __action_set_execute(rule_exe *exe, uint32_t first);
scene_linkage_lan_dp_issue_cb __scene_linkage_lan_dp_issue_hook(void);
scene_linkage_lan_act_cb __scene_linkage_lan_hook(int which);
// Message handlers of the detection and the pre-arming check, registered by the executor.
void __scene_linkage_detect_cb(GW_UNI_MSG_S *msg);
void __scene_linkage_alarm_check_cb(GW_UNI_MSG_S *msg);
uint16_t __scene_linkage_msg_id_detect(void);
uint16_t __scene_linkage_msg_id_alarm(void);
// Stops the duration timers of a rule's conditions (before the rule is freed).
void __scene_linkage_cond_timers_stop(cond_set *set);
#define SL_LAN_HOOK_TOGGLE 0
#define SL_LAN_HOOK_RULE 1
#define SL_LAN_HOOK_SCENE 2
#define SL_LAN_HOOK_DPSTEP 3
#define SL_LAN_HOOK_GROUP 4
