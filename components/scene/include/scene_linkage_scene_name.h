// One-click scene name table: the names of the tap-to-run scenes of linkage type 0 mapped to their
// rule ids, matched without regard to upper-case ASCII letters and blanks, so that a scene can be
// found and run by its name.
#pragma once

#include <stdint.h>

#define SCENE_NAME_RULE_ID_LEN 20
#define SCENE_NAME_MAX_LEN 128
#define SCENE_NAME_MAP_BUCKETS 47

// One (rule id, fixed name) pair of a name list: the fixed name follows the id in the same block.
typedef struct {
    char rule_id[SCENE_NAME_RULE_ID_LEN + 1];
    char name[1]; // the fixed name, NUL-terminated, as long as it is
} scene_linkage_name_item;

typedef struct {
    uint32_t rule_num;
    scene_linkage_name_item **items;
} scene_linkage_name_list;

typedef void (*scene_linkage_name_notify_cb)(int changed);
// Told the (trigger device, DP) and (action device, DP) of each DP command a rule sends.
typedef void (*scene_linkage_cond_act_hook)(const char *cond_dev_id, uint8_t cond_dp_id,
                                            const char *act_dev_id, uint8_t act_dp_id);

// Creates the table once. 0, -3, or the mutex code.
int scene_linkage_name_init(void);
// Switches the table on for the rest of the run (there is no way back). Returns enable.
int scene_linkage_oneclick_name_enable_set(int enable);
// 1 when the table is on, else 0 (the second name is the one the panel application uses).
int scene_linkage_oneclick_get_name_enable_get(void);
int scene_linkage_oneclick_name_enable_get(void);
// 0 for a valid name; -2 for none, an empty one or one of 128 characters or more; -4 (table off)
// for one holding a character of "'!@#$%^&*()_+-={}[];:,.
int scene_linkage_name_check(const char *name);
// Adds a name or points it at a new rule id. Types other than 0 are ignored (0). 0, -1, -2, -3.
int scene_linkage_name_add(uint8_t linkage_type, const char *name, const char *rule_id);
// Removes the newest name of the rule id. 0 or -2.
int scene_linkage_name_del(uint8_t linkage_type, const char *rule_id);
// Removes every name. 0, -2 or -3.
int scene_linkage_name_del_all(uint8_t linkage_type);
// Copies the rule id of the name into id (cut to size - 1 characters). 0, -2, -3 or -6 (no name).
int scene_linkage_name_id_get(const char *name, uint32_t size, char *id);
// Runs the one-click scene of the name. 0 or the lookup's code.
int scene_linkage_scene_exe_by_name(const char *name);
// Every (rule id, fixed name) pair, newest first; null while the table is off or out of memory.
scene_linkage_name_list *scene_linkage_name_list_get(void);
void scene_linkage_name_list_free(scene_linkage_name_list *list);
void scene_linkage_name_notify_cb_set(scene_linkage_name_notify_cb cb);
// Called after every rule change the executor applies: tells the registered callback (table on).
void scene_linkage_name_id_update_notify(void);
// Stores the hook the executor calls before each DP action. 0.
int scene_linkage_cond_act_hook_register(scene_linkage_cond_act_hook hook);
scene_linkage_cond_act_hook scene_linkage_cond_act_hook_get(void);
// Frees the table and forgets the switch, the callback and the hook (tests: a restart).
void scene_linkage_name_deinit(void);
