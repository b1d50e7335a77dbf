// Actions of a linkage rule: the action objects of a rule's "actions" array parsed into an action
// set that the executor runs in order.
#pragma once

#include "condition.h"

#include <cjson/cJSON.h>
#include <stdint.h>

#define ACT_TP_NONE 0
#define ACT_TP_DP_ISSUE 1
#define ACT_TP_RULE_TRIGGER 2
#define ACT_TP_DELAY 3
#define ACT_TP_MULTI_CTRL 4
#define ACT_TP_TOGGLE 5
#define ACT_TP_ARMED_STATE 6
#define ACT_TP_DP_STEP 7
#define ACT_TP_GROUP_DP_ISSUE 8

#define ACT_RULE_ID_LEN 20

// DP value types of a multi-control target of another gateway.
#define ACT_DP_PROP_BOOL 0
#define ACT_DP_PROP_VALUE 1
#define ACT_DP_PROP_STR 2
#define ACT_DP_PROP_ENUM 3
#define ACT_DP_PROP_BITMAP 4

typedef struct {
    uint8_t type;
    char *cmd;                              // kinds 1 and 8: compact JSON text
    char rule_id[ACT_RULE_ID_LEN + 1];      // kind 2
    uint32_t delay_ms;                      // kind 3
    char dev_id[COND_DEV_ID_LEN + 1];       // kinds 1, 4, 5, 7
    int32_t mode;                           // kind 6
    uint32_t grp_scene;                     // kind 1: gid and sid given
    char *gid;
    char *sid;
    uint8_t dp_id;                          // kinds 4, 5, 7
    int32_t min, max, step;                 // kind 7
    uint32_t step_high;                     // kind 7: 0 low, 1 high
    uint32_t check;                         // kinds 1, 4
    char *parentDevId;
    uint8_t dp_prop_tp;                     // kind 4 with parentDevId
    uint32_t enum_cnt;
    char **enum_names;
    // The multi-control group's last value, kept by the detection in the set's first action.
    int32_t mc_val;
    char *mc_str;
    uint8_t mc_kind;
    uint8_t mc_set;
} action;

typedef struct {
    uint32_t rule_type;
    uint16_t count;
    action acts[];
} action_set;

// Parses the "actions" array into a new set. 0; -2 null out; -8 not an array or empty; -3 no
// memory; -1 an action that does not parse; -9 / -920 a "dpProperty" that does not parse.
int __actions_parse(const cJSON *actions, action_set **out);
// The "dpProperty" of a multi-control action. 0; -9 missing members; -3 no memory; -920 an
// unknown type.
int scene_linkage_action_dp_prop_parse(const cJSON *obj, action *act);
void scene_linkage_action_set_free(action_set *set);
void scene_linkage_action_set_dump(const action_set *set);
// The gateway's virtual id for actions. 0; -2 for a null or empty id.
int scene_linkage_action_vid_set(const char *vid);
void scene_linkage_action_gwid_hook_reg(scene_linkage_gwid_check_cb cb);
