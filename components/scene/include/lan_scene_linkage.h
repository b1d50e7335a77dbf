// LAN scene linkage: the rules gateways of one home run among themselves. Actions for devices of
// another gateway travel as LAN_LINKAGE messages from the master; every gateway's DP reports go to
// the master as LAN_DP_REPORT messages, where they feed the detection of linkage type 1.
#pragma once

#include <stdint.h>

#include "action.h"

// Starts LAN scene linkage once for the gateway's device id. 0; -2 for a null or empty id.
int lan_scene_linkage_init(const char *gw_id);
// 1 once started.
int lan_scene_linkage_is_inited(void);
void lan_scene_linkage_deinit(void);
// The module block and the simple-MQ services: 0 or the failing step's code.
int lan_scene_linkage_base_init(const char *gw_id);
// The cloud link's state (1 up, 0 down): passed to the master node report; when it comes back
// after a loss, a rule update of linkage type 1 is scheduled 60 to 119 s later.
void lan_scene_linkage_on_mqtt_online(int online);
// Registers the LAN commands 17 (group scene) and 19 (scene by id): 0 or the registration error.
int scene_linkage_lan_cmd_init(void);

// Sends a LAN_LINKAGE message to a gateway; with as_is the text is the whole message, else it is
// wrapped as a DP-issue message ({"dp_cmd":<text>} with "check": true when check is set).
// 0; -2 null id or text; -1 before base init; -3 no memory; the send error.
int master_to_normal(const char *gw_id, int as_is, const char *text, uint32_t check);
// Sends a DP report of a device to the master as LAN_DP_REPORT: 0 or a code.
int normal_to_master(const char *dev_id, const char *dps, int query);
// Routes a DP report toward the master by this gateway's role: 0 or a code.
int scene_linkage_lan_dp_cmd_send(const char *dev_id, const char *dps, int query);
// The detection of a report from another gateway (query 0).
int scene_linkage_dp_detect_lan(const char *dev_id, const char *dps, const char *gw_id, uint8_t linkage_type);
// 1 when this gateway is master for more than 29 s and the id is this gateway or a known node.
int lan_linkage_dp_sync_node_check(const char *gw_id);
// The DP synchronisation's answer function for the LAN DP queries (the master's answers from the
// other gateways go to it): 0.
int lan_linkage_dp_sync_rsp_hook_set(void (*rsp)(const char *gw_id, const char *text));

// Executor hooks (installed by lan_scene_linkage_init).
int __lan_action_set_execute(const char *gw_id, const char *cmd, uint32_t check, int *local);
int __lan_action_toggle_execute(const action *act, int *local);
int __lan_action_dpstep_execute(const action *act, int *local);
int __lan_action_group_execute(const action *act, int *local);
int __lan_action_rule_trigger_execute(const action *act, int *local);
int __lan_action_scene_execute(const action *act, int *local);

// The resend hook of LAN_LINKAGE: at the second failed attempt, scene, group and plain DP
// messages go to the owning gateway through the cloud (protocols 403 and 5) while it is connected.
void lan_linkage_resend_hook(uint32_t cnt, const char *gw_id, const char *text);
// Merges 2 or 3 texts into a JSON array (freed with pal_free): 0 or -3.
int lan_linkage_msg_merge(const char **texts, int cnt, char **out);
