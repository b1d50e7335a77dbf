// Conditions of a linkage rule: the condition objects of a rule's "conditions" array and its
// "timeCond" window, parsed into a condition set.
#pragma once

#include "scene_linkage_exep.h"

#include <cjson/cJSON.h>
#include <stdint.h>

#define CS_INVALID 1
#define CS_READY 2
#define CS_EXECUTED 3

#define COND_MATCH_ANY 1
#define COND_MATCH_ALL 2
#define COND_MATCH_EXPR 3

// Kinds of condition (trig_tp).
#define COND_TRIG_DP_EXP 1
#define COND_TRIG_DP_REPORT 2
#define COND_TRIG_TIME_WINDOW 3
#define COND_TRIG_DELAY 4
#define COND_TRIG_TIMER 5
#define COND_TRIG_SPECIAL 6

#define COND_STRATEGY_EDGE 1
#define COND_STRATEGY_REPEAT 2

#define COND_DEV_ID_LEN 25
#define COND_SET_MAX_CNT 255

// Operators: ">" 1, ">=" 2, "==" 3, "<" 4, "<=" 5. Value types: 0 bool, 1 value, 2 string.
#define DP_EXP_TP_BOOL 0
#define DP_EXP_TP_VALUE 1
#define DP_EXP_TP_STR 2

typedef union {
    int32_t val;
    char *str;
} dp_exp_val;

// A DP expression: the device's DP compared with a fixed value; tmp_val is the current value.
typedef struct {
    char dev_id[COND_DEV_ID_LEN + 1];
    uint8_t dp_id;
    uint8_t oper;
    uint8_t tp;
    dp_exp_val fix_val;
    dp_exp_val tmp_val;
} dp_exp;

// A timer condition: weekday mask (bit 6 Sunday), or the date when the mask is 0, and the time.
typedef struct {
    uint8_t loops;
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
} cond_timer;

typedef struct cond_set cond_set;

typedef struct {
    uint8_t strategy; // 1 edge, 2 repeat; 0 (repeat) for kinds 2 and 5
    uint8_t trig_tp;
    dp_exp exp;       // kinds 1 to 4 (the DP), 6 (operator and value)
    cond_timer timer; // kind 5
    char *spc_str;    // kind 6: the special variable's name
    int32_t duration; // kind 3 seconds, kind 4 minutes
    void *duration_timer;
    uint32_t cond_only_judge;
    char *parentDevId;
    uint8_t state;
    uint8_t skip_check; // 1: left out of the pre-arming check
    cond_set *set;
} condition;

struct cond_set {
    void *owner; // the rule record
    uint8_t match_tp;
    exep *expr;
    uint32_t time_cond;       // 1 when the rule has a time window
    uint8_t tc_loops;         // weekday mask of the window, 0 for a one-off window
    uint32_t tc_start_s;      // one-off window, seconds since 1970
    uint32_t tc_end_s;
    uint8_t tc_start_hour;    // weekly window
    uint8_t tc_start_min;
    uint8_t tc_end_hour;
    uint8_t tc_end_min;
    uint32_t has_timer;
    uint32_t rule_type;
    uint8_t count;
    condition conds[];
};

// Check of a gateway id: 0 when acceptable.
typedef int (*scene_linkage_gwid_check_cb)(const char *gw_id);

// Parses the "conditions" array for the match type (expr_text for match type 3) into a new set.
// 0; -2 null arguments; -8 not an array or empty; -3 no memory; -1 a condition that does not
// parse, more than COND_SET_MAX_CNT conditions; or the expression parser's code.
int __conditions_parse(uint8_t match_tp, const char *expr_text, const cJSON *conditions, cond_set **out);
// Reads the rule's "timeCond" into the set. 0 (also without one); -1 an invalid member.
int scene_linkage_time_cond_parse(const cJSON *rule, cond_set *set);
void scene_linkage_cond_set_free(cond_set *set);
void scene_linkage_cond_set_dump(const cond_set *set);
// The gateway's virtual id (at most 25 characters). 0; -2 for a null or empty id (kept unchanged).
int scene_linkage_cond_vid_set(const char *vid);
// The gateway-id and state-condition checks used while parsing (null removes them).
void scene_linkage_cond_gwid_hook_reg(scene_linkage_gwid_check_cb cb);
void scene_linkage_cond_sta_hook_reg(scene_linkage_gwid_check_cb cb);
scene_linkage_gwid_check_cb scene_linkage_cond_gwid_hook_get(void);
scene_linkage_gwid_check_cb scene_linkage_cond_sta_hook_get(void);
// The "expr" of a DP expression ([["$dp<id>", operator, value]]) of obj into exp; a string value
// is a new copy owned by exp. 0; -1 malformed; -3 no memory; -2 null arguments.
int scene_linkage_dp_exp_parse(const cJSON *obj, int idx, dp_exp *exp);
// 1 when the current value satisfies the operator against the fixed value, else 0.
int __dp_express_judge(const dp_exp *exp);
// Judges the condition's expression and moves its state by its strategy. 0; -2 an operator the
// value type does not allow (the state is kept) or a null condition.
int __dp_express_proc_cond(condition *c);
// Loads tmp_val from the gateway's own current DP values: 1 when loaded, else 0.
int scene_linkage_dp_exp_local_get(dp_exp *exp);
// Sets tmp_val from a reported value (an int32_t, or a text for a string expression). 1; 0 for an
// unknown value type.
int scene_linkage_dp_exp_val_set(dp_exp *exp, const void *val);
// Whether the set holds now (changed: the condition whose report led here, or null). *result 1/0.
// 0; -2 null set or result; or the time service's error with result 0.
int cond_set_detect(cond_set *set, const condition *changed, int *result);
// The wall-clock time (posix seconds) at which the calling thread judges time windows, timers and
// pre-conditions; 0 (the default) judges them now. The executor sets it while it catches up a
// minute that passed without a master, and sets 0 again at once.
void scene_linkage_cond_judge_time_set(uint32_t posix);
uint32_t scene_linkage_cond_judge_time_get(void);
// Sets the set's timer conditions invalid, so that a minute judged after others that were never
// judged starts from no match (null: nothing).
void scene_linkage_cond_timers_invalidate(cond_set *set);
// The device id of a condition object by the nodeId / entityId rule into id (26 bytes). 0; -1 none.
// The device a condition or an action names: nodeId, or entityId when nodeId is empty; a gateway
// (the one named vid, or one the hook accepts) is named by its entityId. `what` ("cond", "act")
// and the two error texts are the caller's log lines. 0, or -1 for a missing id.
int scene_linkage_pick_dev_id(const cJSON *obj, const char *vid, scene_linkage_gwid_check_cb hook, const char *what,
                              const char *node_err, const char *entity_err, char *id);
int scene_linkage_cond_dev_id_get(const cJSON *obj, char *id);
