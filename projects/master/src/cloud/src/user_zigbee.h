// The panel's Zigbee hooks into the gateway layer.
#pragma once

#include "kora_zigbee_frame.h"

namespace app {

// Custom device hooks of the panel's own device kinds. 0.
int user_zigbee_custom_init();
// The Zigbee service's set-up (the permit-join notice among its callbacks). 0.
int user_zigbee_svc_init();
// Starts the Zigbee service. 0.
int user_zigbee_svc_start();

// The On/Off state of a frame from the switch: 1 on, 0 off, -1 when the frame carries none (not a
// profile-wide On/Off read response or report, too short, or a failed status).
int user_zigbee_onoff_value(const kora_z3_app_frame *frame);
// The frame that switches endpoint dpid (1 to 6) of the device: 0; -1 other DP id; -2 bad argument.
int user_zigbee_onoff_cmd(const char *dev_id, int dpid, bool on, kora_z3_app_frame *out);

} // namespace app
