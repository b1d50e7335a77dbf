// Scene linkage: the switches other subsystems set at start-up.
#pragma once

#include "scene_linkage_scene_name.h"

#include <stdint.h>

// One stored rule of a linkage type, in a singly linked list.
typedef struct scene_linkage_rule_info {
    char rule_id[21];
    char *rule_name;
    struct scene_linkage_rule_info *next;
} scene_linkage_rule_info;

// All stored rules of the linkage type (0 or 1) as a list (null when there is none; release it with
// scene_linkage_rule_info_free). No rule store runs in this build yet, so the list is empty. 0.
int scene_linkage_rule_info_get_all(int linkage_type, scene_linkage_rule_info **out);
void scene_linkage_rule_info_free(scene_linkage_rule_info *list);
// Runs a stored tap-to-run scene: -6 for an id that no stored rule has.
int scene_linkage_scene_exe_by_id(const char *rule_id);

// Starts scene linkage once; a second call logs "the scene linkage is inited" and gives 0.
int scene_linkage_init(void);
// 1 once started.
int scene_linkage_is_inited(void);
// Whether the rule module synchronises its rules with the cloud at start (default 1).
void scene_linkage_set_init_sync_cloud(int flag);
int scene_linkage_get_init_sync_cloud(void);
// Deletes every stored linkage rule of both linkage types. 0.
int scene_linkage_storage_clear_all(void);
// Schedules a rule update of the linkage type (0 or 1) from the cloud after delay_ms; a later call
// replaces the pending delay. Before the start, and for another type, it logs and does nothing.
// The rule engine that fetches the rules has not landed: the request is kept as pending.
void scene_linkage_update_from_server(int linkage_type, uint32_t delay_ms);
// 1 with the delay of the last request when an update of the type is pending, else 0.
int scene_linkage_update_pending(int linkage_type, uint32_t *delay_ms);
// Forgets the start and the switches (tests).
void scene_linkage_deinit(void);
