// Group-scene service: the device commands of each (group, scene) pair and the flags of each group.
#pragma once

#include <stdint.h>

#define GRP_SCE_DEV_ID_LEN 25

// Adds the device's command to the list of (group, scene); a device has one command per pair, so
// a second add replaces its extra text. 0; -2 null device id; -3 no memory.
int group_scene_serve_cmd_add(const char *dev_id, uint16_t grp_id, const char *extra, uint8_t sce_id);
// The id of the index-th device of (group, scene) into dev_id (26 bytes): 0; -2 null out; -6 none.
int group_scene_serve_dev_get_by_index(uint16_t grp_id, uint8_t sce_id, uint32_t index, char *dev_id);
// Up to count (group, scene) pairs that hold the device: the number filled; -2 bad arguments.
int group_scene_serve_grp_sce_get_by_dev(uint16_t *grp_ids, uint16_t *sce_ids, uint32_t count, const char *dev_id);
// Removes the group's entries and flags: 0.
int group_scene_serve_grp_del(uint16_t grp_id);
// Adds the flag to the group's flags unless it is there: 0; -2 null or empty flag; -3 no memory.
int group_scene_serve_grp_flag_add(uint16_t grp_id, const char *flag);
// A new array of copies of the group's flags and their count (null and 0 when it has none).
char **group_scene_serve_grp_flag_get(uint16_t grp_id, uint32_t *count);
void group_scene_serve_grp_flag_free(char **flags, uint32_t count);
// Forgets every entry and flag (tests).
void group_scene_serve_reset(void);
