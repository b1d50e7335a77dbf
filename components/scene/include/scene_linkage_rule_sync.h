// Rule synchronisation with the cloud: the stored rules handed to the executor at start, full
// comparisons of the cloud's rule list with the stored one, single-rule updates from the cloud's
// change notices, the takeover and ability reports, rule lists and the engineering store.
#pragma once

#include "scene_linkage_mq.h"
#include "scene_linkage_rule_parse.h"

#include <stdint.h>

#include <cjson/cJSON.h>

#define RULE_ID_AND_MOD_MAX_LEN 84
#define SL_SYNC_POOL_NAME "lkg_rule_up"
#define SL_SYNC_ERR_TIMER (-0x6800)
#define SL_SYNC_STORAGE_ERR (-10113)

// What the synchronisation asks of the rule executor (its rule operations); scene linkage start-up
// fills it before scene_linkage_rule_sync_init. Each call posts the change to the executor's
// thread. With 0 the executor owns the records it was given, and for update_all also the array
// (made with pal_malloc); on another result they stay the caller's. An empty slot gives -1 (not
// ready) and takes nothing.
typedef struct {
    int (*update_single)(scene_linkage *rule, uint8_t linkage_type);
    int (*delete_single)(const char *rule_id, uint8_t linkage_type);
    int (*update_all)(scene_linkage **rules, uint16_t cnt, uint8_t linkage_type);
    int (*delete_all)(uint8_t linkage_type);
} scene_linkage_rule_sync_exe_ops;

void scene_linkage_rule_sync_exe_ops_set(const scene_linkage_rule_sync_exe_ops *ops);

// Whether the start-up synchronisation runs (default on; off while a fault-replacement restore runs).
void scene_linkage_set_init_sync_cloud(int flag);
int scene_linkage_get_init_sync_cloud(void);
// Start-up: timers on "lkg_rule_up", the stored type-0 rules loaded, the first full update and the
// ability report scheduled. 0 or the failing code; a second call gives 0.
int scene_linkage_rule_sync_init(void);
int scene_linkage_rule_sync_is_inited(void);
// Schedules a full update of the type after delay_ms (every pending type waits for the last delay).
void scene_linkage_update_from_server(int linkage_type, uint32_t delay_ms);
// The same without the restore test: 0, -23 not started, -2 bad type, -0x6800 timer failure.
int scene_linkage_update_from_server_ret(int linkage_type, uint32_t delay_ms);
// 1 with the delay of the type's last scheduling while its full update waits, else 0.
int scene_linkage_update_pending(int linkage_type, uint32_t *delay_ms);
// 1 when no full update waits or runs and no notice waits for its single update (diagnostics, tests).
int scene_linkage_rule_sync_idle(void);
// Loads the stored rules of the type into the executor and reports the takeover result.
void scene_linkage_rule_load(uint8_t linkage_type);
// Unless the type is loaded, loads its stored rules on a temporary thread without report.
void scene_linkage_rule_load_async(uint8_t linkage_type);
// 1 when the stored rules of the type were handed to the executor.
int scene_linkage_rule_is_loaded(uint8_t linkage_type);

// "The rules of the type are current": 1 when the executor holds the rules of the type that a run
// may use, that is once, since start or since the type's rules were cleared (scene_linkage_rule_clear,
// also by an empty cloud list or the engineering clear), one of these ended:
// - a load that found stored rules of the type (at least one parsed; their records are in the
//   executor's queue);
// - a full update of the type that left rules a run may use: rules of the type in storage, or the
//   cloud's word that it has none (one whose listed rules were all refused, as LAN rules naming
//   gateways a new master does not know yet, leaves the state as it was; an unreachable cloud or a
//   failed list loads what is stored, as the load above);
// - a single-rule update batch that put a rule of the type in the executor.
// 0 before. The last step of the load or update sets it, on the thread that ran it, after the
// rules went to the executor's queue and right before the rules-done callback; so a DP report
// posted to the executor after a reader saw 1 is detected against those rules.
int scene_linkage_rule_sync_rules_current(uint8_t linkage_type);
// The epoch the type's rules became current in (a new one at each of the ends above), 0 while they
// are not: a reader that saw an older epoch knows the executor may not hold the newer rules yet.
uint32_t scene_linkage_rule_sync_rules_epoch(uint8_t linkage_type);
// Tests: called right after the state above is set, before the rules-done callback.
typedef void (*SCENE_LINKAGE_RULES_GAP_HOOK)(uint8_t linkage_type);
void scene_linkage_rule_sync_set_gap_hook(SCENE_LINKAGE_RULES_GAP_HOOK hook);
// The rules of the type in the executor may be incomplete (a gateway that takes the LAN master role
// holds only the LAN rules it could take as a member): not current, until the next load or update
// of the type ends; they stay in the executor, and the next load parses the stored ones again.
void scene_linkage_rule_sync_rules_stale(uint8_t linkage_type);
// For a caller that has a report waiting for the rules of the type (a new LAN master): asks for a
// full update of the type about 1 s from now. Nothing when the type's rules are current, when a
// full update of the type runs (it sets the state when it ends) or is due within that second, when
// one was asked for already, while a restore runs, or before init. So calling it at every report
// makes at most one update. The routine updates (the first role's, the cloud return's, the
// cycle) are not moved: this update comes beside them.
void scene_linkage_rule_sync_fetch_soon(uint8_t linkage_type);

// One hook, called on the synchronisation's thread after the state above is set each time a load
// (start-up, scene_linkage_rule_load, the asynchronous load), a full update or a batch of
// single-rule updates of a type ended (its changes are queued to the executor ahead of anything
// posted after). It may call the accessors of this module.
typedef void (*SCENE_LINKAGE_RULES_DONE_CB)(uint8_t linkage_type);
void scene_linkage_rule_sync_reg_done_cb(SCENE_LINKAGE_RULES_DONE_CB cb);

// 1 when no full update or asynchronous load of the type waits or runs (exact: a handed-off update
// counts as running before its pending flag goes down).
int scene_linkage_rule_sync_settled(uint8_t linkage_type);

// Drops the stored rules of the type, clears its loaded flag and its rules' current state.
void scene_linkage_rule_clear(uint8_t linkage_type);
// Drops the stored rules of both types. 0.
int scene_linkage_storage_clear_all(void);
// Parses a type-0 rule text and updates or (disabled) deletes it in the executor only. 0 or a code.
int scene_linkage_rule_update_by_text(const char *text);

// Change notices: the "data" object of a protocol-49 message. 0, -2 or -9.
int scene_linkage_update_from_mq(const cJSON *data);

// Takeover report: queues the list text of the type (the slot takes a copy) and sends it.
void scene_linkage_takeover_text_post(const char *text, uint8_t linkage_type);
// Builds the takeover list of every stored rule of the type and queues it. 0, -1, -3 or the code.
int __upload_takeover_result_from_disk(uint8_t linkage_type);
// 1 when the ability report went through in this run.
int scene_linkage_ability_reported(void);

// 1 when the stored "last_time" cannot be read or differs from modify_time, else 0.
int scene_linkage_modify_time_changed(uint8_t linkage_type, uint32_t modify_time);
// Stores the "rules" array of an engineering download and sets the meta. 0 or a code.
int scene_linkage_update_from_engr(uint8_t linkage_type, uint32_t total_cnt, uint32_t modify_time,
                                   const cJSON *json);

// The stored rules of a type for the panel application.
typedef struct {
    char rule_id[21];
    char rule_name[128];
    int32_t has_conditions; // 1 when "conditions" holds at least one element
    int32_t enabled;        // 0 only when "enabled" is false
} rule_info_item;

typedef struct {
    uint32_t rule_num;
    uint8_t linkage_type;
    rule_info_item **items;
} all_rule_info;

typedef struct {
    uint32_t rule_num;
    char **rule_ids;
} all_rule_id;

// 0 (an empty list without rules), -2 null list or bad type, -3 no memory, -1 walk failed, or
// the storage's code. The caller frees the list with the matching free (not the head).
int scene_linkage_rule_info_get_all(uint8_t linkage_type, all_rule_info *list);
void scene_linkage_rule_info_free(all_rule_info *list);
int scene_linkage_rule_id_get_all(uint8_t linkage_type, all_rule_id *list);
void scene_linkage_rule_id_free(all_rule_id *list);

// Engineering entry points (each refuses a type of 2 or more).
void scene_linkage_engr_rule_clear(uint8_t linkage_type);
int scene_linkage_engr_modify_time_check(uint8_t linkage_type, uint32_t modify_time);
void scene_linkage_engr_rule_load(uint8_t linkage_type);
int scene_linkage_engr_update(uint8_t linkage_type, uint32_t total_cnt, uint32_t modify_time, const cJSON *json);
void scene_linkage_engr_rule_clear_0(void);
int scene_linkage_engr_modify_time_check_0(uint32_t modify_time);
void scene_linkage_engr_rule_load_0(void);
int scene_linkage_engr_update_0(uint32_t total_cnt, uint32_t modify_time, const cJSON *json);

// Stops the timers and forgets the module state (tests: a restart of the process).
void scene_linkage_rule_sync_deinit(void);
// Tests: called on the worker thread right after a full update of the type was handed to its
// temporary thread (a test widens the window between the hand-off and what follows it).
typedef void (*SCENE_LINKAGE_HAND_OFF_HOOK)(uint8_t linkage_type);
void scene_linkage_rule_sync_hand_off_hook_set(SCENE_LINKAGE_HAND_OFF_HOOK hook);
