// The linkage rule record and the rule parser: one rule text (or an array of rules) becomes a rule
// record with its condition set, action set, pre-condition and status-condition set.
#pragma once

#include "action.h"
#include "condition.h"
#include "scene_linkage_pre_cond.h"
#include "scene_linkage_rule_sta_cond.h"

#include <stdint.h>

#define SCENE_LINKAGE_ID_LEN 20

typedef struct scene_linkage {
    char rule_id[SCENE_LINKAGE_ID_LEN + 1]; // first member: a record pointer is its id text
    int64_t gmt_modified;
    uint8_t linkage_type;
    cond_set *conds;
    action_set *acts;
    pre_cond_set *pre_cond;
    sta_cond_set *sta_conds;
    void *rule_exe; // set by the executor when it takes the rule
} scene_linkage;

// Parses the rule text of the linkage type. A disabled rule makes no record (result 0, its id in
// rule_id). rule_id (21 bytes), out and gmt_modified may be null. 0; -2 no text or a
// "preConditions" that is not an array; -8 not JSON, or an empty condition, status-condition or
// action array; -1 malformed; -9 "id" or "actions" missing or a match type out of range; -3 no
// memory or an id over 20 characters; others from the sub-parsers and the gateway-id checks.
int __scene_linkage_parse_and_add_2_mag(const char *text, uint8_t linkage_type, int name_flag, char *rule_id,
                                        scene_linkage **out, int64_t *gmt_modified);
// A new record of the parts, which it then owns; null without an id or actions, for an id over 20
// characters, or without memory.
scene_linkage *__cr_and_init_scene_linkage(const char *rule_id, cond_set *conds, action_set *acts,
                                           pre_cond_set *pre_cond, sta_cond_set *sta_conds);
// Releases a record and its four parts.
void scene_linkage_rule_free(scene_linkage *rule);
// The check of gateway ids of freshly downloaded type-1 rules (off by default).
void scene_linkage_rule_parse_check_set(int on);
int scene_linkage_rule_parse_check_get(void);
// Gateway-id checks of a type-1 rule: kind 0 conditions, kind 1 status conditions. 0 when every
// element passes (also without a check hook); the hooks are those of the condition module.
int conditions_check_gw_id(const cJSON *arr, int kind);
int actions_check_gw_id(const cJSON *arr);
// Registers the two checks below with the condition and action modules. 0.
int scene_linkage_rule_parse_init(void);
// 0 when the gateway id is this gateway or a node of the LAN cluster, else that lookup's negative
// code; with the check flag off, a gateway in the LAN device base's saved nodes also passes.
int scene_linkage_gwid_check(const char *gw_id);
// 0 when the id is empty or this gateway's own; otherwise the gateway-id check must pass (its
// code), and the gateway's LAN capability must be known and support state conditions (bit 2),
// else -4. -2 for null.
int scene_linkage_sta_cond_gwid_check(const char *gw_id);
