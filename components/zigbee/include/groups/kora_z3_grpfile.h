// Group-membership file "grpIds.txt": tokens "<device id>_<group id>," naming the Zigbee groups of
// a device. Read, pruned and rewritten here (through a working copy in the cache folder, under one
// lock); the group index of a DP for group-addressed frames.
#pragma once

#include "z3_host_msg.h"

#include <stdint.h>

#define Z3_GRP_FILE_NAME "grpIds.txt"

// Logical paths of the file and its working copy (default: the configuration's storage path and
// cache path followed by "grpIds.txt").
void kora_z3_grp_file_paths_set(const char *file, const char *work);
int kora_z3_grp_file_dev_gid_get(uint16_t *gid, const char *dev_id);
int kora_z3_grp_file_has(const char *dev_id, uint16_t gid, int *found);
int kora_z3_grp_file_token_del(const char *dev_id, uint16_t gid);
int kora_z3_grp_file_dev_del(const char *dev_id, int remove);
// Removes the file (the local-data clear of the Zigbee side).
int kora_z3_grp_file_remove(void);
// Broadcast Groups command of the id list (least form of the core's group sender: Remove Group).
int kora_z3_group_cmd_send(const char *dev_id, uint8_t cmd, const uint16_t *gids, uint8_t cnt, const char *name,
                           uint8_t dst_ep);
