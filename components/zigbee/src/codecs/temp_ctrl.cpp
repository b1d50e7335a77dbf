// Thermostat DPs as tag-length-value frames: the 29-row DP table, encoding and decoding, the
// downlink of object and raw commands, and the uplink report of one DP per frame.
#include "temp_ctrl.h"

#include "kora_iot_com_api.h"
#include "kora_z3_codec.h"
#include "kora_z3_hooks.h"
#include "pal_log.h"
#include "upload_notification.h"

#include <string.h>

#include <atomic>

namespace {

constexpr temp_ctrl_dp_row kRows[] = {
    {1, 1, PROP_BOOL},   {2, 2, PROP_VALUE},  {3, 1, PROP_ENUM},   {4, 1, PROP_BITMAP}, {5, 2, PROP_VALUE},
    {6, 1, PROP_BOOL},   {7, 1, PROP_BOOL},   {8, 2, PROP_VALUE},  {9, 2, PROP_VALUE},  {10, 1, PROP_VALUE},
    {11, 1, PROP_BOOL},  {12, 1, PROP_VALUE}, {13, 2, PROP_VALUE}, {14, 1, PROP_ENUM},  {15, 2, PROP_VALUE},
    {16, 2, PROP_VALUE}, {17, 2, PROP_VALUE}, {18, 1, PROP_VALUE}, {19, 2, PROP_ENUM},  {20, 1, PROP_ENUM},
    {21, 1, PROP_BOOL},  {22, 2, PROP_VALUE}, {23, 2, PROP_VALUE}, {25, 1, PROP_ENUM},  {26, 1, PROP_BOOL},
    {27, 2, PROP_VALUE}, {28, 1, PROP_VALUE}, {29, 1, PROP_VALUE}, {30, 1, PROP_BOOL},
};
static_assert(sizeof kRows / sizeof kRows[0] == 29, "29 table DPs");

// Shared by every sender of these frames; one atomic step reads and advances it.
std::atomic<uint8_t> s_seq{0};

void msg_prepare(z3_zcl_msg *msg)
{
    msg->cmd_type = TEMP_CTRL_CMD_TYPE;
    msg->src_endpoint = 0;
    msg->dst_endpoint = 0;
    msg->cluster_id = TEMP_CTRL_CLUSTER;
    msg->cmd_id = 0;
}

int frame_send(z3_zcl_msg *msg, uint8_t *frame, const uint8_t *tlv, int n)
{
    frame[0] = temp_ctrl_seq_next();
    memcpy(frame + 1, tlv, (size_t)n);
    msg->data = frame;
    msg->data_len = (uint16_t)(n + 1);
    kora_z3_zcl_frame_print(msg, "Thermostat set");
    int r = kora_z3_zcl_send(msg);
    msg->data = nullptr; // the frame lives on the sender's stack
    return r == 0 ? 0 : -1;
}

} // namespace

uint8_t temp_ctrl_seq_next(void) { return (uint8_t)(s_seq.fetch_add(1) % 127); }

void temp_ctrl_seq_set(uint8_t v) { s_seq = v; }

const temp_ctrl_dp_row *temp_ctrl_dp_lookup(uint8_t dpid)
{
    for (const temp_ctrl_dp_row &r : kRows)
        if (r.dpid == dpid)
            return &r;
    return nullptr;
}

int temp_ctrl_dp_to_tlv(const obj_dp_data *dp, uint8_t *out)
{
    if (!dp || !out)
        return 0;
    memset(out, 0, TEMP_CTRL_TLV_BUF);
    out[0] = dp->dpid;
    const temp_ctrl_dp_row *row = temp_ctrl_dp_lookup(dp->dpid);
    if (!row) {
        PR_ERR("dpid:%02x error", dp->dpid);
        return 0;
    }
    uint32_t n = row->len;
    int32_t v = 0;
    switch (dp->type) {
    case PROP_BOOL:
    case PROP_VALUE:
    case PROP_ENUM:
    case PROP_BITMAP:
        v = dp->value.dp_value;
        break;
    case PROP_STR: {
        const char *s = dp->value.dp_str ? dp->value.dp_str : "";
        n = (uint32_t)strnlen(s, 256);
        if (n + 2 <= 255)
            memcpy(out + 2, s, n);
        break;
    }
    default:
        PR_ERR("dps type:%d error", row->type);
        break;
    }
    if (dp->type != PROP_STR) {
        if (n == 1) {
            out[2] = (uint8_t)v;
        } else {
            out[2] = (uint8_t)((uint32_t)v >> 8);
            out[3] = (uint8_t)v;
        }
    }
    if (n + 2 > 255) {
        PR_ERR("data_len[%d] error", (int)(n + 2));
        return 0;
    }
    out[1] = (uint8_t)n;
    return (int)(n + 2);
}

int temp_ctrl_tlv_to_dp(const uint8_t *p, uint32_t m, obj_dp_data *dp)
{
    if (!p || !dp || m < 1)
        return -2;
    const temp_ctrl_dp_row *row = temp_ctrl_dp_lookup(p[0]);
    if (!row) {
        PR_ERR("dpid:%d error", p[0]);
        return -1;
    }
    if (m < (uint32_t)row->len + 2) {
        PR_ERR("dpid:%d length:%d error", p[0], (int)m);
        return -1;
    }
    if (row->type > PROP_BITMAP || row->type == PROP_STR)
        return -2;
    memset(dp, 0, sizeof *dp);
    dp->dpid = p[0];
    dp->type = row->type;
    dp->time_stamp = 0;
    dp->value.dp_value = row->len == 1 ? p[2] : (int16_t)(uint16_t)(p[2] << 8 | p[3]);
    return 0;
}

int temp_ctrl_data_down(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    (void)uddd;
    if (!cmd || !*cmd || !msg)
        return -1;
    uint8_t frame[TEMP_CTRL_TLV_BUF + 1];
    uint8_t tlv[TEMP_CTRL_TLV_BUF];
    msg_prepare(msg);
    if (kind == 0) {
        const recv_raw_dp_cmd *raw = (const recv_raw_dp_cmd *)*cmd;
        if (raw->dpid != TEMP_CTRL_RAW_DP || raw->len != 6) {
            PR_ERR("Don't support raw dpid:%d.", raw->dpid);
            return -1;
        }
        tlv[0] = TEMP_CTRL_RAW_DP;
        tlv[1] = 6;
        memcpy(tlv + 2, raw->data, 6);
        return frame_send(msg, frame, tlv, 8);
    }
    const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        int n = temp_ctrl_dp_to_tlv(&obj->dps[i], tlv);
        if (n == 0) {
            PR_ERR("data_len:%d error", n);
            continue;
        }
        if (frame_send(msg, frame, tlv, n) != 0)
            return -1;
    }
    return 0;
}

void DataReport_TempCtrl(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (kora_z3_uddd_subtype(uddd) == 0)
        temp_ctrl_data_report(msg, dev_id, uddd, payload);
}

void temp_ctrl_data_report(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    (void)uddd;
    if (!msg || !dev_id || (msg->data_len && !payload))
        return;
    if (msg->cluster_id != TEMP_CTRL_CLUSTER) {
        PR_DEBUG("cluster id: 0x%04x don't support.", msg->cluster_id);
        return;
    }
    if (msg->data_len <= 3) { // sequence number, DP id, length: no value
        PR_ERR("length:%d error", msg->data_len);
        return;
    }
    const uint8_t *p = payload + 1;
    uint32_t m = msg->data_len - 1u;
    if (p[0] == TEMP_CTRL_RAW_DP) {
        uint32_t n = p[1];
        if (n > m - 2)
            n = m - 2;
        kora_z3_lc_raw_dp_report(dev_id, TEMP_CTRL_RAW_DP, p + 2, n);
        int r = dev_report_dp_raw_sync(dev_id, TEMP_CTRL_RAW_DP, p + 2, n, 3, 1);
        if (r != 0)
            PR_ERR("dev_report_dp_raw_sync op_ret:%d", r);
        return;
    }
    obj_dp_data dp;
    int r = temp_ctrl_tlv_to_dp(p, m, &dp);
    if (r != 0) {
        PR_ERR("parse_tc_data op_ret:%d", r);
        return;
    }
    kora_z3_lc_dp_report(dev_id, &dp, 1);
    r = dev_report_dp_json_async(dev_id, &dp, 1);
    if (r != 0)
        PR_ERR("dev_report_dp_json_async op_ret:%d", r);
}
