// Linkage cloud calls: rule list and details, takeover results, the linkage ability report and the
// rule query, localize and fail-back requests, each through the gateway's signed cloud API. Also
// the optional action types and the LAN linkage node time-out that the ability report announces.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

#define SL_HTTP_ACTION_ABILITY_FIXED 2

// One (ability id, supported) pair of scene_linkage_action_ability_set.
typedef struct {
    uint8_t ability_id;
    uint8_t supported;
} scene_linkage_action_ability;

// Every call: the cloud request's code (0 on success), -2 for a missing argument or a linkage
// type of 2 or more, -3 without memory. *result, where given, is the answer's result tree for the
// caller to free (null when the answer carried none).
int http_gw_linkage_rule_list_get(uint8_t linkage_type, cJSON **result);
int http_gw_linkage_rule_detail_get(const cJSON *rule_ids, uint8_t linkage_type, cJSON **result);
// "success" is true exactly when code is "200"; a null code sends no "code".
int http_gw_linkage_sig_rule_takeover(const char *rule_id, int64_t gmt_modified, uint8_t linkage_type,
                                      const char *code);
// At least one of the lists; each is copied.
int http_gw_linkage_rule_takeover_all(uint8_t linkage_type, const cJSON *success_list, const cJSON *fail_list);
int http_gw_linkage_ability_report(cJSON **result);
// The text requests: rule_ids is a comma-separated id text (JSON-escaped into the body).
int http_gw_linkage_rule_query(int offset, int limit, const char *rule_ids, uint8_t linkage_type, cJSON **result);
int http_gw_linkage_rule_localize(const char *rule_ids, uint8_t linkage_type);
int http_gw_linkage_rule_fail_back(const char *rule_ids, uint8_t linkage_type, int take_over_type, int timestamp);

void kora_iot_lan_linkage_node_timeout_set(uint32_t seconds);
uint32_t kora_iot_lan_linkage_node_timeout_get(void);
// Sets the support of the action types whose ability id equals a pair's (id 2 is fixed). 0; -2
// for a null array.
int scene_linkage_action_ability_set(const scene_linkage_action_ability *pairs, uint32_t cnt);
// Back to the table's start values (tests: a new process).
void scene_linkage_http_intf_reset(void);

// The text as the inside of a JSON string (quotes and control characters escaped), in a new
// buffer freed with pal_free; null for null text or without memory.
char *scene_linkage_json_escape(const char *text);
