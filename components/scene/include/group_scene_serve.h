// Group-scene service: the group-scene table (groups, their devices and the DPs of each stored
// scene) with its two files and selector, the staging list of scene stores, and the command list
// whose group scenes have their silent devices queried once they have had time to act.
#pragma once

#include <stdint.h>

#define GRP_SCE_DEV_ID_LEN 25
#define GRP_SCE_DP_MAX 64
#define GRP_SCE_PATH_MAX 127
#define GRP_SCE_DEV_TP_MAX 20
#define GRP_SCE_DFT_DELAY_MS 15000u

#define GRP_SCE_FLAG_FILE "grp_sce_flag_file"
#define GRP_SCE_SAVE_FILE "grp_sce_save_file"
#define GRP_SCE_SAVE_BAK_FILE "grp_sce_save_bak_file"
#define GRP_SCE_OLD_KV_KEY "grp_sce_list"
#define GRP_SCE_EVT_STO "grp.sce.sto"

// Group id texts: mode 0 reads decimal; mode 1 reads hexadecimal for a Bluetooth sub-device.
#define GRP_SCE_MODE_DEC 0
#define GRP_SCE_MODE_DEV 1

// Results: 0; -2 missing argument or a device id over 25 characters; -1 table text that does not
// parse; -9 malformed entry; -6 not found.

// Adds the device with DP 0 to the membership entry (group, scene 0).
int group_add_store(const char *grp_id, int mode, const char *dev_id);
// Removes the device from the first entry of the group; an emptied entry goes.
int group_scene_del_store(const char *grp_id, int mode, const char *dev_id);
// Moves the DPs staged for the device into the entry (group, scene); -1 when none are staged.
int scene_add_store(const char *grp_id, const char *sce_id, const char *dev_id);
// Stages (device, DP) for the next scene store.
int group_scene_serve_query_dp_add(const char *dev_id, uint8_t dpid);
// Removes the device from every entry.
int group_scene_serve_dev_del(const char *dev_id);
// Removes every entry of the group (0 also without a table).
int group_scene_serve_grp_del(uint16_t grp_id);
// Adds a tag to the group's first entry (0 also when there is no such group or the tag is there).
int group_scene_serve_grp_flag_add(uint16_t grp_id, const char *flag);
// A new array of new copies of the tags of the group's first entry, or null.
char **group_scene_serve_grp_flag_get(uint16_t grp_id, uint32_t *count);
void group_scene_serve_grp_flag_free(char **flags, uint32_t count);
// The device id at index of the first (group, scene) entry into dev_id (26 bytes): 0; -1 index
// beyond the list; -6 no entry; -2 no table.
int group_scene_serve_dev_get_by_index(uint16_t grp_id, uint16_t sce_id, uint32_t index, char *dev_id);
// The ids of the n-th entry (from 0) holding the device: 0 (outputs untouched when fewer match);
// -2 no table.
int group_scene_serve_grp_sce_get_by_dev(uint16_t *grp_id, uint16_t *sce_id, uint32_t n, const char *dev_id);
// 1 when an entry has the group, 0 when none (or the text does not parse), -2 without a table.
int group_scene_serve_grp_is_exist(uint16_t grp_id);
// A new copy of the table text (pal_free), or null without a table.
char *group_scene_serve_list_dup(void);

// Starts the service on the folder once: state, lock, files, serve thread. 0 or the failing code.
int group_scene_core_init(const char *folder);
// Records the folder of the table files once (a heap copy). 0; -2 null; -3 no memory; -1 repeat.
int group_scene_serve_sto_path_set(const char *folder);
// The folder recorded, or null.
const char *group_scene_path_get(void);
// Truncates both table files, writes selector 0 and publishes "grp.sce.sto". 0.
int clear_group_scene_file(void);
// Writes a pending table change to the file the selector does not name (the serve thread's check).
void group_scene_serve_save_check(void);
// 1 while a change waits for its save.
int group_scene_serve_save_pending(void);

// Queues the query of a group scene's devices (scene 0: a multicast of dpid to the group), due
// after the device type's delay (15 s by default). 0; -2 missing argument; -1 no memory.
int group_scene_serve_cmd_add(const char *grp_id, uint16_t sce_id, const char *dev_id, uint8_t dpid);
// Delay of a sub-device type: 0, or -4 for a type of 20 or more.
int group_scene_serve_dev_delay_set(uint8_t tp, uint32_t delay_ms);
void group_scene_serve_pause_set(int value);
int group_scene_serve_pause_get(void);
uint32_t group_scene_serve_cmd_num(void);
// Due time (monotonic ms) of the first command; 0 when none.
uint64_t group_scene_serve_cmd_first_due(void);

// One pass of the serve thread: the save check, then the first command when it is due. Returns
// the milliseconds the thread sleeps before the next pass (0: at once).
uint32_t group_scene_serve_run_once(void);
// The sleep of the serve thread (pal_system_sleep unless replaced; null restores it).
void group_scene_serve_sleep_fn_set(void (*fn)(uint32_t ms));
// 0 keeps group_scene_core_init from starting the serve thread (tests drive passes themselves).
void group_scene_serve_thread_enable(int on);
// Forgets the state, the table in memory and the start (tests).
void group_scene_serve_deinit(void);
