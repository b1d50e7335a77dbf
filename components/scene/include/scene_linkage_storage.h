// Rule storage: the linkage rules of each linkage type as JSON texts under their rule ids in the
// record database "linkage_<type>", with the meta records "cnt" and "last_time"; at start the rules
// of the older key-value layouts are removed or, with the transfer flag on, carried over.
#pragma once

#include <stdint.h>

#define LINKAGE_RULE_NUM 2
#define SCENE_LINKAGE_RULE_ID_LEN 20
#define SCENE_LINKAGE_STO_META_CNT "cnt"
#define SCENE_LINKAGE_STO_META_TIME "last_time"

// Settings of the rule storage: {"rule_max": n}, the rules stored per linkage type (1 to 10000,
// 512 by default); read at init when the file exists.
#define SCENE_LINKAGE_SETTINGS_FILE "/appconfigs/scene.json"
#define SCENE_LINKAGE_RULE_MAX_DEF 512u
#define SCENE_LINKAGE_RULE_MAX_TOP 10000u
// A new rule refused because the type holds rule_max rules.
#define SCENE_LINKAGE_STO_FULL (-31)

typedef struct {
    uint32_t cnt;       // rules counted by the storage (persisted with a flushed meta write)
    uint32_t real_cnt;  // rule records, kept in step with cnt; never persisted
    uint32_t last_time; // modify time of the rule set (engineering mode, old layout)
} scene_linkage_sto_meta;

// Called for every stored rule with its id and text; a non-zero result ends the walk. It runs with
// the storage lock held and must not call the storage.
typedef int (*scene_linkage_sto_walk_cb)(const char *rule_id, const char *text, void *user);

// Opens both databases and cleans up the old layouts. 0 or the failing step's code.
int scene_linkage_storage_init(void);
// Carry rules of the old key-value layout over at the next init (off by default). 0.
int scene_linkage_storage_trans_old_rule_set(int flag);
// Every operation below: -2 before init, for a type of LINKAGE_RULE_NUM or more, or a null argument.
int scene_linkage_storage_get_meta(uint8_t type, scene_linkage_sto_meta *meta);
// Replaces the meta; with flush also writes "cnt" and "last_time". 0.
int scene_linkage_storage_set_meta(uint8_t type, const scene_linkage_sto_meta *meta, int flush);
// The rule's text in a new buffer (*text, freed with pal_free). 0 or the database's code.
int scene_linkage_storage_rule_read(uint8_t type, const char *rule_id, char **text);
int scene_linkage_storage_rule_walk(uint8_t type, scene_linkage_sto_walk_cb cb, void *user);
// 0 when the rule is stored, else -2.
int scene_linkage_storage_rule_exist(uint8_t type, const char *rule_id);
// Rule records in the database. 0 or the database's code.
int scene_linkage_storage_rule_cnt(uint8_t type, uint32_t *cnt);
// Writes or replaces the rule (ids of 1 to 20 characters other than the meta keys). The database's
// result; -2 for a bad id; SCENE_LINKAGE_STO_FULL for a new id while the type holds rule_max rules.
int scene_linkage_storage_rule_write(uint8_t type, const char *rule_id, const char *text);
// Removes the rule when it is stored. 0.
int scene_linkage_storage_rule_remove(uint8_t type, const char *rule_id);
// Drops and re-creates the type's database with zero meta. 0.
int scene_linkage_storage_rule_remove_all(uint8_t type);
// The type's rules and meta on the disk now (the database otherwise syncs 1 s after its last
// change): called before the cloud is told which rules the gateway holds. 0, -2 for a bad type or
// before init, or -1 when the sync fails.
int scene_linkage_storage_sync(uint8_t type);
// The bound on stored rules per type: 0, or -2 outside 1 to SCENE_LINKAGE_RULE_MAX_TOP.
int scene_linkage_storage_rule_max_set(uint32_t max);
uint32_t scene_linkage_storage_rule_max_get(void);
// Reads "rule_max" from the settings file (a logical path); a missing file keeps the bound, a value
// out of range is logged and the bound kept.
void scene_linkage_storage_load_settings(const char *path);
// Closes both databases and forgets the module (tests: a restart of the process).
void scene_linkage_storage_deinit(void);
