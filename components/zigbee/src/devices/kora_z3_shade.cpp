// Shades (kit type 16, XM models only): Level Control and Shade Configuration on one or two
// endpoints. PM2.5 and sensor-light reports (kit types 17 and 19): the PM2.5 measurement of the
// legacy mapping, illuminance, temperature and humidity of the standard type-19 sensor, and the
// tamper bit of the IAS zone status.
#include "kora_z3_codec.h"

#include "pal_log.h"

#include <math.h>
#include <string.h>

namespace {

constexpr uint8_t DIRECT = Z3_SEND_DIRECT, ANY = Z3_DT_ANY;
constexpr uint8_t V_BOOL = 0, V_VALUE = 1, V_ENUM = 3;
constexpr uint16_t LEVEL = 0x0008, SHADE_CFG = 0x0100, SHADE_PRIV = 0xFC56;
constexpr uint32_t SCE_MAX = 8;
// append_i in this file has no bound of its own. The largest user, the legacy PM2.5 mapping,
// appends three entries, so an added DP must be counted against this size.
constexpr uint32_t UP_MAX = 8;

// Unlike the switch rows, a shade row names one DP and a fixed endpoint, and both the type and the
// range lo to hi are mandatory.
struct shade_row {
    uint8_t dpid, ep, dp_type;
    int16_t lo, hi;
    bool scene; // adds its endpoint to a scene command's list
    z3_dn_row f;
};
#define F(cl, ct, cmd, xf, attr, tp) {0, 0, cl, ct, cmd, xf, attr, tp, 0, DIRECT, 0, Z3_SCE_NONE, 0, ANY}
// Direction and percentage of one shade both go to the Level cluster and both add the endpoint to
// a scene. Limits are inclusive: 0 to 2 here and 0 to 100 for PCT.
#define MOVE(dp, ep) {dp, ep, V_ENUM, 0, 2, true, F(LEVEL, 2, 0x04, Z3_DN_LEVEL_DIR, 0, 0)}
#define PCT(dp, ep) {dp, ep, V_VALUE, 0, 100, true, F(LEVEL, 2, 0x04, Z3_DN_LEVEL_PCT, 0, 0)}
// The configuration row is marked as not belonging to scenes, so its endpoint stays off the list
// even when the DP arrives in a scene command.
#define CFG(dp, ep) {dp, ep, V_ENUM, 0, 1, false, F(SHADE_CFG, 1, 0x02, Z3_DN_WRITE_NOT, 0x0011, 0x30)}
constexpr shade_row k_shade[] = {
    MOVE(1, 1), MOVE(103, 2), PCT(2, 1), PCT(104, 2), CFG(101, 1), CFG(105, 2),
};
#undef F
#undef MOVE
#undef PCT
#undef CFG
// No row tables are given, since the XM handler looks up k_shade itself and passes the chosen
// frame along with this codec.
constexpr z3_dn_codec c_shade = {"Shade set", nullptr, nullptr, 0, nullptr, 0,
                                 Z3_UNK_STOP, Z3_FAIL_STOP, Z3_WT_UNSUPPORTED, Z3_SCE_OFF};

void append_i(uint8_t dpid, uint8_t tp, int32_t v, obj_dp_data *dps, uint32_t *cnt)
{
    kora_z3_dp_data_append(dpid, tp, &v, 4, 0, dps, cnt);
}

void report(z3_zcl_msg *msg, const char *dev_id, obj_dp_data *dps, uint32_t cnt)
{
    if (cnt)
        kora_z3_up_report(msg, dev_id, dps, cnt, 0);
}

// The four value bytes as a signed 32-bit integer, through single precision.
bool pm25_value(const z3_zcl_msg *msg, const uint8_t *payload, uint16_t attr, int32_t *out)
{
    uint32_t v = 0;
    int32_t n = 0;
    if (kora_z3_attr_u32(msg, payload, attr, &v, &n) != 0 || n < 1)
        return false;
    // Single precision holds integers exactly up to 16777216, so larger readings can shift
    // slightly: 16777217 comes back as 16777216.
    float f = (float)(int32_t)v;
    *out = (int32_t)f;
    PR_DEBUG("pm2.5 = %f, dp_value = %d\n", (double)f, (int)*out);
    return true;
}

} // namespace

int kora_z3_DevDataDown_Shade(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!cmd || !*cmd || !msg)
        return -1;
    // The low 16 bits of uddd decide the model. For other models the command counts as handled: 0
    // is returned and nothing is sent.
    if (!kora_z3_uddd_is_xm_model(uddd & 0xFFFF))
        return 0;
    return kora_z3_DevDataDown_Shade_XM(uddd, cmd, kind, msg);
}

// Dereferences cmd without testing it, so the null checks in kora_z3_DevDataDown_Shade have to
// come first for any caller.
int kora_z3_DevDataDown_Shade_XM(uint32_t, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (kind != 1) {
        PR_ERR("raw dp not taken by shades");
        return -1;
    }
    const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
    const bool scene = obj->dtt_tp == DTT_SCT_SCENE;
    uint8_t sce[SCE_MAX];
    uint32_t nsce = 0;
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        const obj_dp_data *dp = &obj->dps[i];
        PR_DEBUG("the dp id = %d", dp->dpid);
        const shade_row *r = nullptr;
        for (const shade_row &k : k_shade)
            if (k.dpid == dp->dpid)
                r = &k;
        if (!r) {
            PR_ERR("Dp id is invalid, dpid = %d.\n", dp->dpid);
            return -1;
        }
        // Type, range and send are settled for one DP before the next is looked at. A bad second
        // DP therefore returns an error after the first frame has gone out, with the scene list
        // untouched.
        if (dp->type != r->dp_type) {
            PR_ERR("the dp don't support the value type %d!\n", dp->type);
            return -4;
        }
        const int32_t v = dp->value.dp_value;
        if (v < r->lo || v > r->hi) {
            PR_ERR("the value %d is not be between %d and %d!\n", (int)v, r->lo, r->hi);
            return -1;
        }
        // k_shade is constant and its frames carry endpoint 0, so the row's endpoint is filled
        // into a copy.
        z3_dn_row f = r->f;
        f.ep = r->ep;
        if (kora_z3_dn_row_send(&c_shade, &f, dp, msg) != 0)
            return -1;
        // The comparison with SCE_MAX keeps the write inside sce, since the number of DPs is not
        // limited beforehand. DPs 1 and 2 in one scene both add endpoint 1; duplicates are not
        // removed.
        if (scene && r->scene && nsce < SCE_MAX)
            sce[nsce++] = r->ep;
    }
    // Reached after each DP has been sent successfully, so the list is not changed by a command
    // that failed midway.
    if (nsce) {
        int rc = __update_sce_list(obj->cid, nsce, sce);
        if (rc != 0) {
            PR_ERR("__update_sce_list err:%d", rc);
            return -1;
        }
    }
    return 0;
}

// A frame with a length but no payload is dropped here, because the attribute parser works on that
// pointer. Cluster commands are ignored without a message; other types are logged.
void kora_z3_data_report_shade(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (!msg || !dev_id || (msg->data_len && !payload))
        return;
    if (msg->cmd_type == 1)
        kora_z3_data_report_shade_attr(msg, dev_id, uddd, payload);
    else if (msg->cmd_type != 2)
        PR_ERR("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
}

void kora_z3_data_report_shade_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (kora_z3_uddd_is_xm_model(uddd & 0xFFFF))
        kora_z3_data_report_shade_attr_XM(msg, dev_id, uddd, payload);
}

void kora_z3_data_report_shade_attr_XM(z3_zcl_msg *msg, const char *dev_id, uint32_t, const uint8_t *payload)
{
    obj_dp_data dps[UP_MAX];
    uint32_t cnt = 0;
    const int ep = msg->src_endpoint;
    // Turns the source endpoint into the DP pair used for sending: endpoint 1 gives 102 - 101 = 1
    // and 102 - 100 = 2, endpoint 2 gives 204 - 101 = 103 and 204 - 100 = 104. These must stay in
    // step with k_shade.
    const uint8_t enum_dp = (uint8_t)(ep * 102 - 101), value_dp = (uint8_t)(ep * 102 - 100);
    uint32_t v = 0;
    int32_t n = 0;
    if (msg->cluster_id == LEVEL) {
        if (kora_z3_attr_u32(msg, payload, 0x0000, &v, &n) == 0 && n >= 1) {
            const uint32_t level = v & 0xFF;
            PR_DEBUG("uiCurLevel = %u.", level);
            // The cast to signed comes before the subtraction, otherwise level 0 would wrap. Level
            // 127 gives 126 * 100 / 252 = 50 and level 253 gives 100; 254 and 255 also truncate to
            // 100.
            const int32_t pct = ((int32_t)level - 1) * 100 / 252; // toward zero: levels 0 and 1 are 0 %
            // A level report sets both DPs of the shade: the enum always to 1 and the value to the
            // percentage.
            append_i(enum_dp, V_ENUM, 1, dps, &cnt);
            append_i(value_dp, V_VALUE, pct, dps, &cnt);
        }
    } else if (msg->cluster_id == SHADE_PRIV) {
        // Doubling maps the attribute onto the enum of the direction DP: 0 stays 0 and 1 becomes
        // 2.
        if (kora_z3_attr_u32(msg, payload, 0x0005, &v, &n) == 0 && n >= 1)
            append_i(enum_dp, V_ENUM, (int32_t)(v & 0xFF) * 2, dps, &cnt);
    } else {
        PR_ERR("Shade don't suspport cluster id: 0x%04x.\n", msg->cluster_id);
        return;
    }
    report(msg, dev_id, dps, cnt);
}

void kora_z3_data_report_pm25(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (!msg || !dev_id || (msg->data_len && !payload))
        return;
    if (msg->cmd_type == 1)
        kora_z3_data_report_pm25_attr(msg, dev_id, uddd, payload);
    else if (msg->cmd_type == 2)
        kora_z3_data_report_pm25_cmd(msg, dev_id, uddd, payload);
    else
        PR_ERR("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
}

void kora_z3_data_report_pm25_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    obj_dp_data dps[UP_MAX];
    uint32_t cnt = 0;
    const uint16_t cl = msg->cluster_id;
    // Devices without the standard bit take just the PM2.5 cluster and leave here. The checks on
    // device type and the other clusters below apply to standard devices alone.
    if (!kora_z3_uddd_is_std_dev(uddd)) {
        if (cl != 0x042A)
            return;
        static const struct {
            uint16_t attr;
            uint8_t dp;
        } k_pm[] = {{0x0000, 33}, {0x0004, 102}, {0x0008, 103}};
        // Each attribute is looked up independently, so a frame carrying one of the three reports
        // one DP and a frame with none reports nothing.
        for (const auto &k : k_pm) {
            int32_t v = 0;
            if (pm25_value(msg, payload, k.attr, &v))
                append_i(k.dp, V_VALUE, v, dps, &cnt);
        }
        report(msg, dev_id, dps, cnt);
        return;
    }
    if (kora_z3_uddd_devtype(uddd) != 19)
        return;
    uint32_t v = 0;
    int32_t n = 0;
    switch (cl) {
    case 0x0400:
        if (kora_z3_attr_u32(msg, payload, 0x0000, &v, &n) == 0 && n >= 2) {
            v &= 0xFFFF;
            // The invalid mark leaves the function, so attribute 0xF001 of the same frame is not
            // reported either.
            if (v == 0xFFFF) {
                PR_ERR("error sMeasureVal = 0x%04x", v);
                return;
            }
            // MeasuredValue = 10000 x log10(lux) + 1.
            const int32_t lux = v == 0 ? 0 : (int32_t)(pow(10.0, ((double)v - 1) / 10000.0) + 0.5);
            // A reading of 10001 gives 10 to the power of 1 and is reported as 10 lux; a reading
            // of 0 is reported as 0 without using the formula.
            append_i(2, V_VALUE, lux, dps, &cnt);
        }
        if (kora_z3_attr_u32(msg, payload, 0xF001, &v, &n) == 0 && n >= 1)
            append_i(9, V_VALUE, (int32_t)(v & 0xFFFF), dps, &cnt);
        break;
    case 0x0402:
        // The casts bind tighter than the division, so the sign is restored first: 0xFF38 is -200
        // and is reported as -20.
        if (kora_z3_attr_u32(msg, payload, 0x0000, &v, &n) == 0 && n >= 2)
            append_i(6, V_VALUE, (int16_t)(uint16_t)v / 10, dps, &cnt);
        break;
    case 0x0405:
        // Humidity is kept unsigned, unlike temperature: 5630 is reported as 563.
        if (kora_z3_attr_u32(msg, payload, 0x0000, &v, &n) == 0 && n >= 2)
            append_i(7, V_VALUE, (int32_t)(v & 0xFFFF) / 10, dps, &cnt);
        break;
    default:
        PR_ERR("Wraing: Don't support cluster id: 0x%x.\n", cl);
        return;
    }
    report(msg, dev_id, dps, cnt);
}

void kora_z3_data_report_pm25_cmd(z3_zcl_msg *msg, const char *dev_id, uint32_t, const uint8_t *payload)
{
    if (msg->cluster_id != 0x0500)
        return;
    if (msg->cmd_id != 0x00) {
        PR_ERR("Waring: don't susport qx command :0x%x.\n", msg->cmd_id);
        return;
    }
    if (msg->data_len < 2) // the zone status must be in the frame
        return;
    // The status arrives low byte first, so the bytes 04 00 make 0x0004.
    const uint16_t zs = (uint16_t)(payload[0] | payload[1] << 8);
    PR_ERR("usZoneStatus :0x%04x.\n", zs);
    obj_dp_data dps[1];
    uint32_t cnt = 0;
    // Isolates bit 2: status 0x0004 reports DP 5 as 1 and 0x0003 reports it as 0. The DP is sent
    // for each status frame, so a cleared bit is passed on too.
    append_i(5, V_BOOL, (zs >> 2) & 1, dps, &cnt);
    report(msg, dev_id, dps, cnt);
}
