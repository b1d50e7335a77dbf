// Stored groups and scenes. No group or scene table is kept yet, so a device is in none.
#include "group_scene_store.h"

int group_scene_del_store_by_dev(const char *dev_id) { return dev_id ? 0 : -2; }
