// LAN scene linkage: the rules gateways of one home run among themselves.
#pragma once

// Starts LAN scene linkage once for the gateway's device id. 0; -2 for a null or empty id.
int lan_scene_linkage_init(const char *gw_id);
// 1 once started.
int lan_scene_linkage_is_inited(void);
void lan_scene_linkage_deinit(void);
