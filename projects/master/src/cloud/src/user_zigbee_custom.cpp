// The panel's own Zigbee switch: the On/Off state in a ZCL frame, and the On/Off command of a
// boolean data point.
#include "user_zigbee.h"

#include "quarn_log.h"

#include <stdio.h>
#include <string.h>

namespace app {

int user_zigbee_onoff_value(const kora_z3_app_frame *f)
{
    if (!f || f->cmd_type != ZCL_CMD_TYPE_GLOBAL || f->cluster_id != ZCL_CLUSTER_ON_OFF)
        return -1;
    if (f->msg_len && !f->msg)
        return -1;
    if (f->cmd_id == ZCL_CMD_READ_ATTR_RSP) {
        // attribute id (2), status (1), then on success type (1) and value.
        if (f->msg_len < 3 || f->msg[2] != ZCL_STATUS_SUCCESS) {
            QUARN_LOG_W("read attribute response without a value");
            return -1;
        }
        if (f->msg_len < 5)
            return -1;
        return f->msg[4] ? 1 : 0;
    }
    if (f->cmd_id == ZCL_CMD_REPORT_ATTR) {
        // attribute id (2), type (1), value.
        if (f->msg_len < 4)
            return -1;
        return f->msg[3] ? 1 : 0;
    }
    return -1;
}

int user_zigbee_onoff_cmd(const char *dev_id, int dpid, bool on, kora_z3_app_frame *out)
{
    if (!dev_id || !out || strlen(dev_id) >= sizeof out->id)
        return -2;
    if (dpid < 1 || dpid > 6) {
        QUARN_LOG_W("dpid: %d is not supported", dpid);
        return -1;
    }
    memset(out, 0, sizeof *out);
    snprintf(out->id, sizeof out->id, "%s", dev_id);
    out->profile_id = ZB_PROFILE_HA;
    out->cluster_id = ZCL_CLUSTER_ON_OFF;
    out->src_ep = 1;
    out->dst_ep = (uint8_t)dpid;
    out->cmd_type = ZCL_CMD_TYPE_SPECIFIC;
    out->cmd_id = on ? 1 : 0; // On / Off
    return 0;
}

} // namespace app
