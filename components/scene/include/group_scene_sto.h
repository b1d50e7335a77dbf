// Per-device records of groups and (group, scene) pairs, kept as key-value items "grp-<dev>" and
// "scene-<dev>".
#pragma once

#include <stdint.h>

#define GRP_SCE_STO_MAX 64
#define GRP_SCE_STO_GID_LEN 6
#define GRP_SCE_STO_SID_LEN 4

typedef struct {
    char gid[GRP_SCE_STO_MAX][GRP_SCE_STO_GID_LEN];
    uint8_t num;
} grp_sto_rec;

typedef struct {
    struct {
        char sid[GRP_SCE_STO_SID_LEN];
        char gid[GRP_SCE_STO_GID_LEN];
    } pair[GRP_SCE_STO_MAX];
    uint8_t num;
} sce_sto_rec;

// 0 or the store's error; -2 missing argument; -3 no memory. Read: -8 not JSON, -1 a scene element
// that is not an object with a member; arrays over 64 elements give their first 64.
int group_scene_sto_grp_write(const char *dev_id, const grp_sto_rec *rec);
int group_scene_sto_grp_read(const char *dev_id, grp_sto_rec *rec);
int group_scene_sto_grp_delete(const char *dev_id);
int group_scene_sto_scene_write(const char *dev_id, const sce_sto_rec *rec);
int group_scene_sto_scene_read(const char *dev_id, sce_sto_rec *rec);
int group_scene_sto_scene_delete(const char *dev_id);
// Deletes every item whose key begins with "grp" / "scene": the store's result.
int group_scene_sto_grp_clear(void);
int group_scene_sto_scene_clear(void);
