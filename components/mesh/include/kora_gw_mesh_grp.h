// The mesh group action: a mesh device added to a group or removed from it, with the heartbeat
// checks paused meanwhile, a repeated successful add answered from a one-entry cache, and a full
// subscription list cleaned of groups the cloud no longer knows.
#pragma once

#include <stdint.h>

// Action 0 adds, any other removes. -2 a null id; else the add's result (0, 1 no room even after
// the clean-up, -20 no answer, -3 no memory) or 0 for a remove.
int kora_gw_mesh_grp_action(int action, const char *dev_id, const char *grp_id);
// Tests: the cache emptied.
void kora_gw_mesh_grp_cache_reset(void);
