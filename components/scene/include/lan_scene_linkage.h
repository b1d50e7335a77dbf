// LAN scene linkage: the rules gateways of one home run among themselves.
#pragma once

// Starts LAN scene linkage once for the gateway's device id. 0; -2 for a null or empty id.
int lan_scene_linkage_init(const char *gw_id);
// 1 once started.
int lan_scene_linkage_is_inited(void);
void lan_scene_linkage_deinit(void);
// The cloud link's state (1 up, 0 down): when it comes back after a loss, a rule update of linkage
// type 1 is scheduled 60 to 119 s later.
void lan_scene_linkage_on_mqtt_online(int online);
// Registers the LAN commands of scene linkage (17 and 19). The LAN command handlers have not
// landed: 0.
int scene_linkage_lan_cmd_init(void);
