// Group scenes: the component's start with the key-value store's folder, and the wipe of its
// stored data on a gateway reset.
#pragma once

#include "group_scene_serve.h"

// Starts group scenes once: pool threads, the folder, the serve core, the commands and the cloud
// handlers. 0 (also for later calls) or the failing step's code; -2 for a null folder.
int group_scene_init(const char *sto_path);
// 1 once started.
int group_scene_is_inited(void);
// Deletes the per-device records and clears the table files (the table in memory stays). 0.
int group_scene_clear_all(void);
// Forgets the start (tests).
void group_scene_deinit(void);
