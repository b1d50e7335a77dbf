// Heating-cooling units (kit type 5): Thermostat 0x0201, Fan Control 0x0202 and On/Off frames with
// a few manufacturer attributes, in the standard DP numbering (uddd bit 21) and the plain one; the
// plain device 0x51C has its own system mode, error codes and temperature scale.
#include "kora_z3_codec.h"

#include "pal_log.h"

#include <string.h>

namespace {

constexpr uint8_t DIRECT = Z3_SEND_DIRECT, ANY = Z3_DT_ANY;
constexpr uint8_t V_BOOL = 0, V_VALUE = 1, V_ENUM = 3, V_BITMAP = 4;
constexpr uint16_t TSTAT = 0x0201, FAN = 0x0202, ONOFF = 0x0006;
constexpr uint32_t XM_51C = 0x51C; // the low 20 bits of the device with its own mapping
constexpr uint32_t UP_MAX = 32;

struct hc_map {
    uint8_t setpoint, work_mode, low_temp, backlight; // DP ids of the writable attributes
};
constexpr hc_map k_std_ids = {2, 4, 29, 59};
constexpr hc_map k_plain_ids = {2, 108, 109, 115};

#define W(attr, tp, mul) {0, 0, TSTAT, 1, 0x02, Z3_DN_WRITE, attr, tp, mul, DIRECT, 1, Z3_SCE_NONE, 0, ANY}
// dp_lo dp_hi cluster cmd_type cmd_id xf attr zcl_type arg send ep sce sce_arg dp_type
constexpr z3_dn_row k_sys_mode = W(0x001C, 0x30, 0);
constexpr z3_dn_row k_setpoint = W(0x0012, 0x29, 100); // hundredths of a degree
constexpr z3_dn_row k_work_mode = W(0x9000, 0x30, 0);
constexpr z3_dn_row k_low_temp = W(0x9002, 0x10, 0);
constexpr z3_dn_row k_backlight = W(0x9004, 0x30, 0);
constexpr z3_dn_row k_onoff = {0, 0, ONOFF, 2, 0, Z3_DN_ONOFF_NZ, 0, 0, 0, DIRECT, 1, Z3_SCE_NONE, 0, ANY};
#undef W
constexpr z3_dn_codec c_hc = {"Heating cooling set", nullptr, nullptr, 0, nullptr, 0,
                              Z3_UNK_STOP, Z3_FAIL_STOP, Z3_WT_SKIP, Z3_SCE_OFF};

// cluster attr dp_rule a b dp_type xf mul div flags arg
constexpr z3_up_row k_up_std[] = {
    {0x0402, 0x0000, Z3_UP_DP_FIXED, 3, 0, V_VALUE, Z3_UP_S16, 0, 10, 0, 0, 0x29},
    {TSTAT, 0x0000, Z3_UP_DP_FIXED, 3, 0, V_VALUE, Z3_UP_S16, 0, 10, 0, 0, 0x29},
    {TSTAT, 0x001C, Z3_UP_DP_FIXED, 1, 0, V_BOOL, Z3_UP_NE, 0, 0, 0, 0, 0x30},
    {TSTAT, 0x0012, Z3_UP_DP_FIXED, 2, 0, V_VALUE, Z3_UP_S16, 0, 100, 0, 0, 0x29},
    {TSTAT, 0x9000, Z3_UP_DP_FIXED, 4, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
    {TSTAT, 0x9001, Z3_UP_DP_FIXED, 20, 0, V_BOOL, Z3_UP_NE, 0, 0, 0, 0},
    {TSTAT, 0x9002, Z3_UP_DP_FIXED, 29, 0, V_BOOL, Z3_UP_NE, 0, 0, 0, 0},
    {TSTAT, 0x9004, Z3_UP_DP_FIXED, 59, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
};
// The plain mapping's LocalTemperature row is chosen by the device (tenths on 0x51C).
constexpr z3_up_row k_up_plain[] = {
    {0x0402, 0x0000, Z3_UP_DP_FIXED, 3, 0, V_VALUE, Z3_UP_S16, 0, 100, 0, 0, 0x29},
    {0x0405, 0x0000, Z3_UP_DP_FIXED, 101, 0, V_VALUE, Z3_UP_U16, 0, 0, 0, 0, 0x21},
    {TSTAT, 0x001C, Z3_UP_DP_FIXED, 1, 0, V_BOOL, Z3_UP_NE, 0, 0, 0, 0, 0x30},
    {TSTAT, 0x0012, Z3_UP_DP_FIXED, 2, 0, V_VALUE, Z3_UP_S16, 0, 100, 0, 0, 0x29},
    {TSTAT, 0x9000, Z3_UP_DP_FIXED, 108, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
    {TSTAT, 0x9001, Z3_UP_DP_FIXED, 101, 0, V_BOOL, Z3_UP_NE, 0, 0, 0, 0},
    {TSTAT, 0x9002, Z3_UP_DP_FIXED, 109, 0, V_BOOL, Z3_UP_NE, 0, 0, 0, 0},
    {TSTAT, 0x9004, Z3_UP_DP_FIXED, 115, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
};
constexpr z3_up_row k_up_local_10 = {TSTAT, 0x0000, Z3_UP_DP_FIXED, 3, 0, V_VALUE, Z3_UP_S16, 0, 10, 0, 0, 0x29};
constexpr z3_up_row k_up_local_100 = {TSTAT, 0x0000, Z3_UP_DP_FIXED, 3, 0, V_VALUE, Z3_UP_S16, 0, 100, 0, 0, 0x29};

bool is_51c(uint32_t uddd) { return (uddd & 0xFFFFF) == XM_51C; }

int write_dp(const z3_dn_row *row, const obj_dp_data *dp, int32_t v, z3_zcl_msg *msg)
{
    obj_dp_data d = *dp;
    d.value.dp_value = v;
    return kora_z3_dn_row_send(&c_hc, row, &d, msg) == 0 ? 0 : -1;
}

int down(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg, const hc_map &ids, bool plain)
{
    if (kind != 1) {
        PR_ERR("raw dp not taken by heating cooling units");
        return -1;
    }
    const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
    if (kora_z3_sce_list_ep1(obj) != 0)
        return -1;
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    PR_DEBUG("ucType:%02x", st);
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        const obj_dp_data *dp = &obj->dps[i];
        const int32_t v = dp->value.dp_value;
        const uint8_t d = dp->dpid;
        if (d == 1) {
            // Sub-types from 0x80 on have no system mode: only the on/off frame.
            if (!(st & 0x80)) {
                const int32_t heat = plain && is_51c(uddd) ? 10 : 4;
                if (write_dp(&k_sys_mode, dp, v == 1 ? heat : 0, msg) != 0)
                    return -1;
            }
            PR_DEBUG("************ on/off light set ***************");
            write_dp(&k_onoff, dp, v == 1, msg); // its result is not the command's
            continue;
        }
        const z3_dn_row *row = d == ids.setpoint    ? &k_setpoint
                               : d == ids.work_mode ? &k_work_mode
                               : d == ids.low_temp  ? &k_low_temp
                               : d == ids.backlight ? &k_backlight
                                                    : nullptr;
        if (!row) {
            PR_ERR("Don't support dpid:%d.\n", d);
            return -1;
        }
        if (write_dp(row, dp, v, msg) != 0)
            return -1;
    }
    return 0;
}

void append_i(uint8_t dpid, uint8_t tp, int32_t v, obj_dp_data *dps, uint32_t *cnt)
{
    kora_z3_dp_data_append(dpid, tp, &v, 4, 0, dps, cnt);
}

// On/Off: a Default Response's first byte, else attribute 0x0000. False without either.
bool onoff_dp(const z3_zcl_msg *msg, const uint8_t *payload, obj_dp_data *dps, uint32_t *cnt)
{
    uint32_t v = 0;
    if (msg->cmd_id == 0x0B) {
        if (msg->data_len < 1)
            return false;
        v = payload[0];
    } else if (kora_z3_attr_u32(msg, payload, 0x0000, &v, nullptr) != 0) {
        return false;
    }
    append_i(1, V_BOOL, (int32_t)(v & 0xFF), dps, cnt);
    return true;
}

// FanMode: off and on as DP 1, low-medium-high as the speed DP; false for any other mode.
bool fan_dp(const z3_zcl_msg *msg, const uint8_t *payload, uint8_t speed_dp, obj_dp_data *dps, uint32_t *cnt)
{
    uint32_t m = 0;
    if (kora_z3_attr_u32(msg, payload, 0x0000, &m, nullptr) != 0)
        return true;
    m &= 0xFF;
    PR_DEBUG("ucFanMode = 0x%x.\n", m);
    if (m == 0 || m == 4)
        append_i(1, V_BOOL, m == 4, dps, cnt);
    else if (m >= 1 && m <= 3)
        append_i(speed_dp, V_ENUM, (int32_t)m - 1, dps, cnt);
    else {
        PR_ERR("dp_data value err.\n");
        return false;
    }
    return true;
}

} // namespace

int kora_z3_DevDataDown_HeatingCooling(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!cmd || !*cmd || !msg)
        return -1;
    if (kora_z3_uddd_is_std_dev(uddd))
        return kora_z3_DevDataDown_HeatingCooling_Standard(uddd, cmd, kind, msg);
    return down(uddd, cmd, kind, msg, k_plain_ids, true);
}

int kora_z3_DevDataDown_HeatingCooling_Standard(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    PR_DEBUG("Standard handle");
    if (!cmd || !*cmd || !msg)
        return -1;
    return down(uddd, cmd, kind, msg, k_std_ids, false);
}

void kora_z3_data_report_heat_cool(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (!msg || !dev_id || (msg->data_len && !payload))
        return;
    if (msg->cmd_type == 1)
        kora_z3_data_report_heat_cool_attr(msg, dev_id, uddd, payload);
    else if (msg->cmd_type == 2)
        PR_WARN("Waring: don't susport private up cmd in ha HeatCool.\n");
    else
        PR_ERR("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
}

void kora_z3_data_report_heat_cool_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (kora_z3_uddd_is_std_dev(uddd)) {
        kora_z3_data_report_heat_cool_std(msg, dev_id, uddd, payload);
        return;
    }
    obj_dp_data dps[UP_MAX];
    uint32_t cnt = 0;
    const uint16_t cl = msg->cluster_id;
    uint32_t v = 0;
    switch (cl) {
    case 0x0000:
        if (kora_z3_attr_u32(msg, payload, 0x8000, &v, nullptr) == 0) {
            v &= 0xFF;
            PR_DEBUG("xm uddd :0x%08x errorCode = %u.\n", uddd, v);
            int32_t e = 0;
            if (is_51c(uddd))
                e = v == 3 ? 1 : (v == 4 || v == 5) ? 2 : 0;
            append_i(12, V_BITMAP, e, dps, &cnt);
        }
        break;
    case ONOFF:
        if (!onoff_dp(msg, payload, dps, &cnt))
            return;
        break;
    case FAN:
        if (!fan_dp(msg, payload, 5, dps, &cnt))
            return;
        break;
    case 0x0402:
    case 0x0405:
    case TSTAT:
        if (cl == TSTAT)
            kora_z3_up_run(is_51c(uddd) ? &k_up_local_10 : &k_up_local_100, 1, msg, dev_id, payload, dps, &cnt, UP_MAX);
        kora_z3_up_run(k_up_plain, sizeof k_up_plain / sizeof k_up_plain[0], msg, dev_id, payload, dps, &cnt, UP_MAX);
        break;
    default:
        PR_ERR("HeatCool don't suspport cluster id: 0x%04x.\n", cl);
        return;
    }
    kora_z3_up_report(msg, dev_id, dps, cnt, 0);
}

void kora_z3_data_report_heat_cool_std(z3_zcl_msg *msg, const char *dev_id, uint32_t, const uint8_t *payload)
{
    obj_dp_data dps[UP_MAX];
    uint32_t cnt = 0;
    const uint16_t cl = msg->cluster_id;
    uint32_t v = 0;
    switch (cl) {
    case 0x0000:
        if (kora_z3_attr_u32(msg, payload, 0x8000, &v, nullptr) == 0) {
            v &= 0xFF;
            PR_DEBUG("error code = %u.\n", v);
            append_i(13, V_BITMAP, v == 0 ? 0 : (v == 4 || v == 5) ? 2 : 1, dps, &cnt);
        }
        break;
    case ONOFF:
        if (!onoff_dp(msg, payload, dps, &cnt))
            return;
        break;
    case FAN:
        if (!fan_dp(msg, payload, 57, dps, &cnt))
            return;
        break;
    case 0x0402:
    case TSTAT:
        kora_z3_up_run(k_up_std, sizeof k_up_std / sizeof k_up_std[0], msg, dev_id, payload, dps, &cnt, UP_MAX);
        break;
    default:
        PR_ERR("HeatCool don't suspport cluster id: 0x%04x.\n", cl);
        return;
    }
    if (!cnt) {
        PR_DEBUG("no data report!");
        return;
    }
    kora_z3_up_report(msg, dev_id, dps, cnt, 0);
}
