// Scene linkage: start-up and the switches other subsystems set at start-up.
#pragma once

#include "scene_linkage_rule_sync.h"
#include "scene_linkage_scene_name.h"

#include <stdint.h>

// Runs a loaded tap-to-run scene by id on the scene pool thread (any thread may call it); failures
// go to the execution log only.
void scene_linkage_scene_exe_by_id(const char *rule_id);

// Starts scene linkage once; a second call logs "the scene linkage is inited" and gives 0.
int scene_linkage_init(void);
// 1 once started.
int scene_linkage_is_inited(void);
// Forgets the start and the switches (tests).
void scene_linkage_deinit(void);
