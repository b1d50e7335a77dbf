// Group scenes: the service's start with the key-value store's folder, and the reset of its storage.
#pragma once

#define GRP_SCE_EVT_STO "grp.sce.sto"

// Starts group scenes once with the storage folder; later calls keep the first start. 0; -2 for a
// null folder.
int group_scene_init(const char *sto_path);
// 1 once started.
int group_scene_is_inited(void);
// Empties the group-scene storage and publishes "grp.sce.sto". 0.
int group_scene_sto_reset(void);
// Forgets the start (tests).
void group_scene_deinit(void);
