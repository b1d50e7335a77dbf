// Group and scene commands: running a stored group scene.
#pragma once

// Runs the stored scene sce_id of group grp_id on its devices. The group-scene command module has
// not landed: -2.
int group_scene_cmd_exec(const char *grp_id, const char *sce_id);
