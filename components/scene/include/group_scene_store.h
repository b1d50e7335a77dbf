// Stored groups and scenes of the gateway's devices (kept by the group-scene service).
#pragma once

// Removes the device from every stored group and scene entry and saves the table: 0 or a negative
// error (-2 for a null id).
int group_scene_del_store_by_dev(const char *dev_id);
