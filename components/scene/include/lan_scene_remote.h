// Commands to the devices and scenes of the home's other gateways, through the cloud broker with
// each gateway's own local key.
#pragma once

#include "lan_dp_report.h"

#define LAN_SCENE_REMOTE_BODY_MAX 63

// Starts the gateway-to-gateway sender once with the cluster's caches as its key source. 0.
int lan_scene_remote_cmd_init(void);
// The sender's result.
int lan_scene_remote_dp_cmd_send(const char *gw_id, const char *dp_cmd);
// Protocol 403 {"sceneId":...}: the sender's result; -2 for a missing argument or a body over
// 63 characters.
int lan_scene_remote_scene_exec(const char *gw_id, const char *sce_id);
// Protocol 206 {"gid":..., "sid":...}: as above.
int lan_scene_remote_group_scene_exec(const char *gw_id, const char *grp_id, const char *sce_id);
// Where the cluster hands the answers of the master's LAN DP queries: (sender gateway id, answer
// text). A null hook turns the forwarding off.
void lan_dp_report_rsp_hook_set(LAN_DP_REPORT_RSP_HOOK hook);
