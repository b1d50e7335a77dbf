// IR remotes (kit type 20): learnt codes and status values of the IR blasters' private cluster
// 0xE004 to the IR service. The sensor light's setting DP (type 19) and the identify request of
// type 17.
#include "kora_z3_codec.h"

#include "kora_z3_dev_status.h"
#include "gw_svc_ir_control.h"
#include "kora_z3_uddd.h"
#include "pal_log.h"

#include <string.h>

namespace {

// Carries data both ways for a few small device types: uplink frames of cluster 0xE004 go to the
// IR service, and downlink DP commands become identify requests or one attribute write. Uplink
// enters at kora_z3_data_report_ir_remote, which limits the length and splits by cmd_type into the
// command and the attribute handler; those two rely on its null and length checks. The downlink
// functions share no state with that path and walk the DPs of an object command, stopping at the
// first one they do not know.
constexpr uint16_t IR_CLUSTER = 0xE004;
constexpr uint8_t V_VALUE = 1;

// dp_lo dp_hi cluster cmd_type cmd_id xf attr zcl_type arg send ep sce sce_arg dp_type
constexpr z3_dn_row k_light_sens = {9, 9, 0x0400, 1, 0x02, Z3_DN_WRITE, 0xF001, 0x21, 0, Z3_SEND_DIRECT, 1,
                                    Z3_SCE_NONE, 0, V_VALUE};
constexpr z3_dn_codec c_light = {"SimpleSensorLight Set", nullptr, nullptr, 0, nullptr, 0,
                                 Z3_UNK_STOP, Z3_FAIL_IGNORE, Z3_WT_SKIP, Z3_SCE_OFF};

} // namespace

// Takes DP 101 only and sends any nonzero value as 1. Requests go out as the loop meets the DPs,
// so with 101 followed by 7 the identify request has already been sent when -4 is returned.
int kora_z3_DevDataDown_IdentifyDev(uint32_t, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!cmd || !*cmd || !msg)
        return -1;
    if (kind != 1) {
        PR_ERR("raw dp not taken by identify devices");
        return -1;
    }
    const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
    if (kora_z3_sce_list_ep1(obj) != 0)
        return -1;
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        const obj_dp_data *dp = &obj->dps[i];
        if (dp->dpid != 101) {
            PR_ERR("Don't support dpid:%d.\n", dp->dpid);
            return -4;
        }
        kora_z3_identify_send(1, 0, dp->value.dp_value ? 1 : 0, msg); // its result is not examined
    }
    return 0;
}

int kora_z3_DevDataDown_SimpleSensorLight(uint32_t, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!cmd || !*cmd || !msg)
        return -1;
    if (kind != 1) {
        PR_ERR("raw dp not taken by sensor lights");
        return -1;
    }
    const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        const obj_dp_data *dp = &obj->dps[i];
        if (dp->dpid != 9) {
            PR_ERR("Don't support dpid:%d.\n", dp->dpid);
            return -1;
        }
        kora_z3_dn_row_send(&c_light, &k_light_sens, dp, msg); // a DP 9 of another type sends nothing
    }
    return 0;
}

void kora_z3_data_report_ir_remote(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload,
                                   uint16_t len)
{
    if (!msg || !dev_id || (len && !payload))
        return;
    // The attribute handler takes its length from msg->data_len, not from len, so the field is cut
    // to the real payload size here: with data_len 40 and len 12 both handlers work on 12 bytes.
    if (msg->data_len > len)
        msg->data_len = len;
    PR_DEBUG("cmdType=%d", msg->cmd_type);
    if (msg->cmd_type == 1)
        kora_z3_data_report_ir_remote_attr(msg, dev_id, uddd, payload);
    else if (msg->cmd_type == 2)
        kora_z3_data_report_ir_remote_cmd(msg, dev_id, uddd, payload, msg->data_len);
    else
        PR_ERR("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
}

void kora_z3_data_report_ir_remote_cmd(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload,
                                       uint16_t len)
{
    if (msg->cluster_id != IR_CLUSTER) {
        PR_ERR("HaIR_REMOTE_CONTROL don't suspport cluster id: 0x%04x.\n", msg->cluster_id);
        return;
    }
    if (!kora_z3_uddd_is_ir_blaster(uddd))
        return;
    switch (msg->cmd_id) {
    case 0x04: // a code the device learnt
        gw_svc_ir_code_report(dev_id, payload, len);
        break;
    // Accepted without action; without this case the command would end in the error log below.
    case 0x05:
        break;
    default:
        PR_ERR("Don't support cmd:%x.\n", msg->cmd_id);
    }
}

void kora_z3_data_report_ir_remote_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (msg->cluster_id != IR_CLUSTER || !kora_z3_uddd_is_ir_blaster(uddd))
        return;
    uint8_t b[64];
    int32_t n = 0;
    // The n < 1 test keeps b[0] from being posted when the value is empty. Only the first byte of
    // the value goes on to the IR service.
    if (kora_z3_GetAttributerVal(payload, msg->data_len, 0x0000, b, sizeof b, &n, msg->cmd_id) != 0 || n < 1)
        return;
    int r = gw_svc_ir_handle_msg_post(2, b[0], dev_id);
    if (r != 0)
        PR_ERR("kora_svc_ir_attribute_report op_ret:%d", r);
}
