// Status conditions of a linkage rule: DP expressions that gate a run of the rule once its
// conditions hold.
#pragma once

#include "condition.h"

#include <cjson/cJSON.h>
#include <stdint.h>

#define STA_COND_SUB_MATCH_ANY 1
#define STA_COND_SUB_MATCH_ALL 2
#define STA_COND_MAX_CNT 255

typedef struct sta_cond_set sta_cond_set;

typedef struct {
    uint8_t cond_type; // always 1
    dp_exp exp;
    char *parentDevId;
    uint32_t match; // 1 when the expression holds on the latest known value
    sta_cond_set *set;
} sta_cond;

struct sta_cond_set {
    void *owner; // the rule record
    uint8_t sub_match_tp;
    uint8_t count;
    sta_cond conds[];
};

// Parses the "statusConditions" array into a new set. 0; -2 null out; -8 not an array or empty;
// -3 no memory; -1 a status condition that does not parse, or more than STA_COND_MAX_CNT.
int sta_conditions_parse(uint8_t sub_match_tp, const cJSON *arr, sta_cond_set **out);
// *result 1 when the set holds (all for sub-match 2, any otherwise); *idx the first matching
// position for sub-match 1, else 0xFFFFFFFF. 0; -2 null arguments.
int sta_cond_set_judge(const sta_cond_set *set, int *result, uint32_t *idx);
void scene_linkage_sta_cond_set_free(sta_cond_set *set);

// The state-condition cache (scene pool thread only). Registers the DP-value message, makes the
// two maps and starts the DP synchronisation with its answer callback. 0 or the sync's code.
int scene_linkage_rule_sta_cond_init(void);
// Puts every status condition of the set into the cache of the linkage type and judges it. 0; -2.
int scene_linkage_rule_sta_cond_add(sta_cond_set *set, uint8_t linkage_type);
// Takes every status condition of the set out of the cache. 0; -2.
int scene_linkage_rule_sta_cond_del(sta_cond_set *set, uint8_t linkage_type);
// 1 when the cache of the type has the key of (gateway id, device id), else 0.
int scene_linkage_rule_sta_cond_is_cached(const char *dev_id, const char *gw_id, uint8_t linkage_type);
// Refreshes the cache from a DP report (dps_json: {"<dp id>":value,...}).
void scene_linkage_rule_sta_cond_dp_update(const char *gw_id, const char *dev_id, const char *dps_json,
                                           uint8_t linkage_type);
// The DP synchronisation's answer callback: posts {"cid","dps"} of gw_id to the pool thread.
void scene_linkage_rule_sta_cond_sync_cb(const char *gw_id, const char *json);
