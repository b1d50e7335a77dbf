// Scene linkage: the switches other subsystems set at start-up.
#pragma once

// The one-click scene name table on (non-zero) or off. 0.
int scene_linkage_oneclick_name_enable_set(int enable);
int scene_linkage_oneclick_name_enable_get(void);
