// Scene linkage: the switches other subsystems set at start-up.
#pragma once

// The one-click scene name table on (non-zero) or off. 0.
int scene_linkage_oneclick_name_enable_set(int enable);
int scene_linkage_oneclick_name_enable_get(void);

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
