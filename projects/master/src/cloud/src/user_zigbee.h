// The panel's Zigbee hooks into the gateway layer: its own switch kind (custom device hooks), the
// notices about locally handled devices, and the Zigbee service's set-up and start.
#pragma once

#include "kora_z3_app.h"
#include "kora_zigbee_api.h"
#include "kora_zigbee_frame.h"

#include <cjson/cJSON.h>
#include <stdint.h>

struct recv_obj_dp_cmd;
struct recv_raw_dp_cmd;
struct recv_dp_query;

namespace app {

// The panel's switch: a user device of protocol type 10 with the device-type word 0x0100, one
// endpoint per channel (DP id = endpoint, 1 to 6), bound when its model id begins with "VK0001".
#define USER_ZB_DEV_TP 10
#define USER_ZB_UDDD 0x0100
#define USER_ZB_MODEL_PREFIX "VK0001"
#define USER_ZB_PID "qnvksw01"
#define USER_ZB_DP_MIN 1
#define USER_ZB_DP_MAX 6
#define USER_ZB_HB_TIMEOUT_S 120
#define USER_ZB_HB_RETRIES 3

// Custom device hooks: NCP ready, the type-10 protocol set, the device kind's policy. 0 or the
// first failed registration's result.
int user_zigbee_custom_init();
// Notices of the Zigbee core about locally handled devices (logged). The registration's result.
int user_zigbee_local_init();
// The Zigbee service: local notices, permit join, NCP reset, then its start-up from the
// configuration's "kora"."zigbee" section. The start-up's result.
int user_zigbee_svc_init();
// After a set-up that ran beside the cloud's start: tells the Zigbee service the gateway's
// activation notice (active_stat, the last status the gateway announced, -1 for none) and cloud
// session, whose changes of that time may have come before its handlers were subscribed. The
// session only when the service holds another state; the activation handler is a refresh that a
// repeat leaves as it was. Nothing while Zigbee is off.
void user_zigbee_svc_sync_state(int active_stat);
int user_zigbee_svc_start();
const cJSON *user_zigbee_svc_cfg_get();
// The panel's gateway DP callback set (not registered by the start-up).
int user_zigbee_dp_cbs_init();

// The On/Off state of a frame from the switch: 1 on, 0 off, -1 when the frame carries none (not a
// profile-wide On/Off read response or report, its first record not a successful On/Off boolean,
// or too short).
int user_zigbee_onoff_value(const z3_user_dev_report *frame);
// The frame that switches endpoint dpid (1 to 6) of the device: 0; -1 other DP id; -2 bad argument.
int user_zigbee_onoff_cmd(const char *dev_id, int dpid, bool on, kora_zigbee_frame *out);
// The On/Off state query of every endpoint: 0, -1 not bound, -4 another device kind, or the send result.
int __z3_dev_get_status(const char *dev_id);

// Hooks (exposed for tests).
int __zig_ncp_ready_cb(const char *version);
void __z3_dev_hb_refresh_all(void *data);
void __z3_dev_join_cb(const z3_user_dev_info *info);
void __z3_dev_leave_cb(const char *dev_id);
void __z3_dev_zcl_report_cb(const z3_user_dev_report *frame);
void __gw_dev_del_cb(const char *dev_id, int type);
void __gw_dev_reset_cb(const char *dev_id, int type);
int __gw_dev_bind_ifm_cb(const char *dev_id, int result);
int __gw_dev_cmd_obj_cb(const recv_obj_dp_cmd *cmd);
int __gw_dev_hb_cb(const char *dev_id);
int __gw_dev_upgrade_cb(const char *dev_id, const void *fw);
void __zig_ncp_hard_reset_cb();
int __dp_cmd_obj(const recv_obj_dp_cmd *cmd);
int __dp_cmd_raw(const recv_raw_dp_cmd *cmd);
int __dp_cmd_query(const recv_dp_query *query);

} // namespace app
