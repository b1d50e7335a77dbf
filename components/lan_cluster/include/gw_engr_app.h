// The engineering LAN extension: two commands of the engineering LAN agent. Command 34 routes the
// tool's JSON requests by their "reqType" to handlers that other subsystems register; command 64
// serves the cluster's own requests. Reports of either go to every engineering LAN client.
#pragma once

#include <stdint.h>

#define GW_ENGR_APP_EXT_MAX 20
#define GW_ENGR_APP_EXT_NAME_MAX 31
#define FRM_LAN_EXTRA_PROTOCOL_ENGR 34
#define FRM_LAN_EXT_STREAM_ENGR 64
#define GW_ENGR_APP_EXT_FRAME FRM_LAN_EXTRA_PROTOCOL_ENGR

typedef int (*GW_ENGR_APP_EXT_CB)(const char *text);

// Registers the command-64 handler, then the command-34 handler, with the agent: the second
// registration's result.
int engr_sdk_lan_ext_cmd_init(void);
// 0; -2 when the 20 entries are taken or for a bad name or handler. A name registered again gets
// a second entry; the first one answers.
int kora_iot_engr_reg_extra_lan(const char *name, GW_ENGR_APP_EXT_CB handler);
// The first handler registered under name, or null.
GW_ENGR_APP_EXT_CB gw_engr_app_ext_reqtype_find(const char *name);
// The text (without its zero) to every engineering LAN client as frame 34 / 64: the agent's
// result (-940 without a client); -2 for a null text.
int gw_engr_app_ext_data_report(const char *text);
int engr_sdk_lan_ext_cmd_report(const char *text);
// The two request handlers (request text, out error text): 0 or the error's code.
int engr_lan_ext_cmd34_handle(const char *text, const char **err);
int engr_lan_ext_cmd64_handle(const char *text, const char **err);
// Replaces the sender to the clients (tests; null restores the agent's).
typedef int (*GW_ENGR_APP_SEND_CB)(uint32_t frame, const char *text, uint32_t len);
void gw_engr_app_set_clients_sender(GW_ENGR_APP_SEND_CB cb);
// "eng_lan_join" is served only while this hook answers non-zero (the agent works under the
// gateway's local key) and the node report takes the acknowledgement: the hook's result.
typedef int (*GW_ENGR_LAN_JOIN_CB)(const struct cJSON *data);
void gw_engr_app_set_lan_join(GW_ENGR_LAN_JOIN_CB cb);
