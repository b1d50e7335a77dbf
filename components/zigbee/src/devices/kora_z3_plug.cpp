// Smart plugs (types 3 and 4): the standard, XM and plain tables of both directions, the private
// 0xE001 commands and the daily energy statistics.
#include "kora_z3_codec.h"

#include "pal_log.h"

#include <string.h>

namespace {

constexpr uint8_t BY_DP = Z3_SEND_BY_DP, ANY = Z3_DT_ANY;
constexpr uint8_t V_BOOL = 0, V_VALUE = 1, V_STR = 2, V_ENUM = 3, V_BITMAP = 4;

// dp_lo dp_hi cluster cmd_type cmd_id xf attr zcl_type arg send ep sce sce_arg dp_type
constexpr z3_dn_row k_std[] = {
    {1, 8, 0x0006, 2, 0x01, Z3_DN_ONOFF, 0, 0, 0, BY_DP, 0, Z3_SCE_DP, 0, ANY},
    {9, 16, 0x0006, 2, 0x42, Z3_DN_TIMED_ON, 0, 0, 0, BY_DP, 0, Z3_SCE_DP_MINUS, 8, ANY},
    {27, 27, 0x0006, 1, 0x02, Z3_DN_WRITE, 0x8002, 0x30, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {28, 28, 0x0006, 1, 0x02, Z3_DN_WRITE, 0x8001, 0x30, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {29, 29, 0x0006, 1, 0x02, Z3_DN_WRITE, 0x8000, 0x10, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {30, 30, 0x0006, 1, 0x02, Z3_DN_WRITE_NOT, 0x8003, 0x10, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {31, 31, 0x0006, 1, 0x02, Z3_DN_WRITE, 0x5000, 0x30, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {43, 43, 0xE000, 2, 0xFB, Z3_DN_TEXT, 0, 0, 0, BY_DP, 0, Z3_SCE_CONST, 1, V_STR},
    {45, 45, 0xE001, 2, 0xE4, Z3_DN_U8, 0, 0, 0, BY_DP, 0, Z3_SCE_NONE, 0, ANY},
    {66, 66, 0xE001, 2, 0xE8, Z3_DN_CMD_BOOL, 0, 0, 0xE9, BY_DP, 0, Z3_SCE_NONE, 0, ANY},
    {},
};
constexpr z3_dn_raw_row k_std_raw[] = {
    {46, 0xE001, 0xE5, BY_DP, 0}, {48, 0xE001, 0xE6, BY_DP, 0}, {49, 0xE001, 0xE7, BY_DP, 0},
    {209, 0xE000, 0xF8, BY_DP, 0}, {210, 0xE000, 0xF7, BY_DP, 0},
};
constexpr z3_dn_row k_xm[] = {
    {1, 1, 0x0006, 2, 0x01, Z3_DN_ONOFF_NZ, 0, 0, 0, BY_DP, 0, Z3_SCE_DP, 0, ANY},
    {11, 11, 0x0006, 2, 0x42, Z3_DN_TIMED_OR_READ, 0, 0, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {105, 105, 0x0006, 1, 0x02, Z3_DN_WRITE, 0x8000, 0x10, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {106, 106, 0x0006, 1, 0x02, Z3_DN_WRITE, 0x8001, 0x30, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {108, 108, 0x0006, 1, 0x02, Z3_DN_WRITE_NOT, 0x8003, 0x10, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {},
};
constexpr z3_dn_row k_plain[] = {
    {0, 255, 0x0006, 2, 0x01, Z3_DN_ONOFF, 0, 0, 0, BY_DP, 0, Z3_SCE_NONE, 0, ANY},
    {},
};
constexpr const z3_dn_row *t_std[] = {k_std};
constexpr const z3_dn_row *t_xm[] = {k_xm};
constexpr const z3_dn_row *t_plain[] = {k_plain};

constexpr z3_dn_codec c_std = {"Smart plut on/off set", "smartplug on/off error", t_std, 1, k_std_raw,
                               (uint8_t)(sizeof k_std_raw / sizeof k_std_raw[0]), Z3_UNK_STOP, Z3_FAIL_STOP,
                               Z3_WT_SKIP, Z3_SCE_AFTER};
constexpr z3_dn_codec c_xm = {"Smart plut on/off set", "SmartPlug_XM error", t_xm, 1, nullptr, 0,
                              Z3_UNK_STOP, Z3_FAIL_STOP, Z3_WT_SKIP, Z3_SCE_AFTER};
constexpr z3_dn_codec c_plain = {"Smart plut on/off set", nullptr, t_plain, 1, nullptr, 0,
                                 Z3_UNK_STOP, Z3_FAIL_LAST, Z3_WT_SKIP, Z3_SCE_IDS_FIRST};

// cluster attr dp_rule a b dp_type xf mul div flags
constexpr z3_up_row k_up_std[] = {
    {0x0702, 0x0000, Z3_UP_DP_FIXED, 17, 0, V_VALUE, Z3_UP_U32, 10, 0, 0, 0, 0x25},
    {0x0402, 0x0000, Z3_UP_DP_FIXED, 47, 0, V_VALUE, Z3_UP_S16, 0, 100, 0, 0, 0x29},
    {0x0B04, 0x0508, Z3_UP_DP_FIXED, 18, 0, V_VALUE, Z3_UP_U16, 0, 0, 0, 0, 0x21},
    {0x0B04, 0x050B, Z3_UP_DP_FIXED, 19, 0, V_VALUE, Z3_UP_U16, 10, 0, 0, 0, 0x29},
    {0x0B04, 0x0505, Z3_UP_DP_FIXED, 20, 0, V_VALUE, Z3_UP_U16, 10, 0, 0, 0, 0x21},
    {0x0006, 0x0000, Z3_UP_DP_EP_PLUS, 0, 0, V_BOOL, Z3_UP_BYTE, 0, 0, 0, 0, 0x10},
    {0x0006, 0x4001, Z3_UP_DP_EP_PLUS, 8, 0, V_VALUE, Z3_UP_U16, 0, 0, 0, 0, 0x21},
    {0x0006, 0x4002, Z3_UP_DP_EP_PLUS, 8, 0, V_VALUE, Z3_UP_U16, 0, 0, Z3_UP_F_ALT_PREV, 0, 0x21},
    {0x0006, 0x8000, Z3_UP_DP_FIXED, 29, 0, V_BOOL, Z3_UP_BYTE, 0, 0, 0},
    {0x0006, 0x8001, Z3_UP_DP_FIXED, 28, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0},
    {0x0006, 0x8002, Z3_UP_DP_FIXED, 27, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0},
    {0x0006, 0x8003, Z3_UP_DP_FIXED, 30, 0, V_BOOL, Z3_UP_NOT_BYTE, 0, 0, 0},
    {0x0006, 0x5000, Z3_UP_DP_FIXED, 31, 0, V_BOOL, Z3_UP_BYTE, 0, 0, 0},
    {0xE000, 0xD003, Z3_UP_DP_FIXED, 43, 0, V_STR, Z3_UP_TEXT, 0, 0, 0},
};
constexpr z3_up_row k_up_xm[] = {
    {0x0702, 0x0000, Z3_UP_DP_FIXED, 101, 0, V_VALUE, Z3_UP_U32, 10, 0, 0, 0, 0x25},
    {0x0B04, 0x0508, Z3_UP_DP_FIXED, 102, 0, V_VALUE, Z3_UP_U16, 0, 0, 0, 0, 0x21},
    {0x0B04, 0x050B, Z3_UP_DP_FIXED, 103, 0, V_VALUE, Z3_UP_U16, 10, 0, 0, 0, 0x29},
    {0x0B04, 0x0505, Z3_UP_DP_FIXED, 104, 0, V_VALUE, Z3_UP_U16, 0, 0, 0, 0, 0x21},
    {0x0006, 0x0000, Z3_UP_DP_EP_PLUS, 0, 0, V_BOOL, Z3_UP_BYTE, 0, 0, 0, 0, 0x10},
    {0x0006, 0x8000, Z3_UP_DP_FIXED, 105, 0, V_BOOL, Z3_UP_BYTE, 0, 0, 0},
    {0x0006, 0x8001, Z3_UP_DP_FIXED, 106, 0, V_ENUM, Z3_UP_BYTE, 0, 0, Z3_UP_F_EP1_ONLY},
    {0x0006, 0x8003, Z3_UP_DP_FIXED, 108, 0, V_BOOL, Z3_UP_NOT_BYTE, 0, 0, 0},
};
constexpr struct {
    uint16_t attr;
    uint8_t dpid;
    uint8_t type;
    uint8_t bytes;
} k_up_e001[] = {{0xD000, 21, V_VALUE, 1}, {0xD001, 26, V_BITMAP, 4}, {0xD002, 25, V_VALUE, 4},
                 {0xD003, 22, V_VALUE, 4}, {0xD004, 23, V_VALUE, 4}, {0xD005, 24, V_VALUE, 4}};

void append_i(uint8_t dpid, uint8_t tp, int32_t v, obj_dp_data *dps, uint32_t *cnt)
{
    if (*cnt < Z3_DP_REPORT_MAX)
        kora_z3_dp_data_append(dpid, tp, &v, 4, 0, dps, cnt);
}

bool known_cluster(uint16_t cl)
{
    return cl == 0x0702 || cl == 0x0B04 || cl == 0x0006 || cl == 0x0402 || cl == 0xE000 || cl == 0xE001;
}

void std_attr(z3_zcl_msg *msg, const char *dev_id, const uint8_t *payload)
{
    const uint16_t cl = msg->cluster_id;
    if (!known_cluster(cl)) {
        PR_ERR("SmartPlug don't suspport cluster id: 0x%04x.\n", cl);
        return;
    }
    obj_dp_data dps[Z3_DP_REPORT_MAX];
    uint32_t cnt = 0;
    if (kora_z3_up_onoff_shared(msg, dev_id, payload))
        return;
    size_t n0 = cnt;
    kora_z3_up_run(k_up_std, sizeof k_up_std / sizeof k_up_std[0], msg, dev_id, payload, dps, &cnt, Z3_DP_REPORT_MAX);
    // An alarm-management answer of 0 (DP 30 false) is followed by DP 26 = 1.
    for (size_t i = n0; i < cnt; i++)
        if (dps[i].dpid == 30 && dps[i].value.dp_bool == 0) {
            append_i(26, V_BITMAP, 1, dps, &cnt);
            break;
        }
    if (cl == 0xE001) {
        z3_attr_item items[20];
        int32_t n = 0;
        if (kora_z3_GetAttributerList(payload, msg->data_len, msg->cmd_id, items, 20, &n) == 0)
            for (int32_t i = 0; i < n; i++) {
                bool found = false;
                for (const auto &m : k_up_e001)
                    if (m.attr == items[i].attr_id) {
                        uint32_t v = 0;
                        for (uint16_t k = 0; k < items[i].len && k < m.bytes; k++)
                            v |= (uint32_t)items[i].val[k] << (8 * k);
                        append_i(m.dpid, m.type, (int32_t)v, dps, &cnt);
                        found = true;
                    }
                if (!found)
                    PR_ERR("don't support attr:%0x.", items[i].attr_id);
            }
    }
    kora_z3_up_report(msg, dev_id, dps, cnt, 1);
}

void xm_attr(z3_zcl_msg *msg, const char *dev_id, const uint8_t *payload)
{
    const uint16_t cl = msg->cluster_id;
    if (cl != 0x0702 && cl != 0x0B04 && cl != 0x0006) {
        PR_ERR("SmartPlug don't suspport cluster id: 0x%04x.\n", cl);
        return;
    }
    obj_dp_data dps[Z3_DP_REPORT_MAX];
    uint32_t cnt = 0;
    if (cl == 0x0006 && msg->cmd_id == 0x0B) {
        if (msg->data_len >= 1)
            append_i(msg->src_endpoint, V_BOOL, payload[0], dps, &cnt);
        kora_z3_up_report(msg, dev_id, dps, cnt, 1);
        return;
    }
    kora_z3_up_run(k_up_xm, sizeof k_up_xm / sizeof k_up_xm[0], msg, dev_id, payload, dps, &cnt, Z3_DP_REPORT_MAX);
    if (cl == 0x0006) {
        uint32_t on = 0, off = 0;
        bool has_on = kora_z3_attr_u32(msg, payload, 0x4001, &on, nullptr) == 0;
        bool has_off = kora_z3_attr_u32(msg, payload, 0x4002, &off, nullptr) == 0;
        if (has_on || has_off)
            append_i(11, V_VALUE, (int32_t)(uint16_t)(has_on && !((uint16_t)on == 0 && has_off) ? on : off), dps,
                     &cnt);
    }
    kora_z3_up_report(msg, dev_id, dps, cnt, 1);
}

void plain_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    const uint16_t cl = msg->cluster_id;
    if (cl != 0x0702 && cl != 0x0B04 && cl != 0x0006) {
        PR_ERR("SmartPlug don't suspport cluster id: 0x%04x.\n", cl);
        return;
    }
    int32_t val[5] = {0};
    uint8_t flags = 0;
    uint32_t v = 0;
    if (cl == 0x0702 && kora_z3_attr_u32(msg, payload, 0x0000, &v, nullptr) == 0) {
        val[0] = (int32_t)(v * 10);
        flags |= 1;
    }
    if (cl == 0x0B04) {
        if (kora_z3_attr_u32(msg, payload, 0x0508, &v, nullptr) == 0) {
            val[1] = (uint16_t)v;
            flags |= 2;
        }
        if (kora_z3_attr_u32(msg, payload, 0x050B, &v, nullptr) == 0) {
            val[2] = (uint16_t)v * 10;
            flags |= 4;
        }
        if (kora_z3_attr_u32(msg, payload, 0x0505, &v, nullptr) == 0) {
            val[3] = (uint16_t)v * 10;
            flags |= 8;
        }
    }
    if (cl == 0x0006) {
        if (msg->cmd_id == 0x0B && msg->data_len >= 1) {
            val[4] = payload[0];
            flags |= 16;
        } else if (msg->cmd_id != 0x0B && kora_z3_attr_u32(msg, payload, 0x0000, &v, nullptr) == 0) {
            val[4] = (uint8_t)v;
            flags |= 16;
        }
    }
    obj_dp_data dps[5];
    uint32_t cnt = 0;
    for (int bit = 0; bit < 5; bit++) {
        if (!(flags & (1 << bit)))
            continue;
        if (bit == 4) {
            append_i(msg->src_endpoint, V_BOOL, val[4], dps, &cnt);
            continue;
        }
        uint8_t dp = kora_z3_uddd_subtype(uddd) == 9 ? (uint8_t)(101 + bit) : (uint8_t)(msg->src_endpoint + 2 + bit);
        PR_DEBUG("isUpdateFlag = 0x%x, i = %d.", flags, bit);
        append_i(dp, V_VALUE, val[bit], dps, &cnt);
    }
    kora_z3_up_report(msg, dev_id, dps, cnt, 1);
}

void plug_cmd(z3_zcl_msg *msg, const char *dev_id, const uint8_t *payload)
{
    if (msg->cluster_id != 0xE001) {
        PR_ERR("SmartPlug don't support cluster id: 0x%04x.\n", msg->cluster_id);
        return;
    }
    switch (msg->cmd_id) {
    case 0xE1:
        kora_z3_daily_stat_report(msg, dev_id, payload, 17);
        break;
    case 0xE4: {
        if (msg->data_len < 1)
            return;
        obj_dp_data d[1];
        uint32_t cnt = 0;
        PR_DEBUG("####buffer[0] = %d. command :%x", payload[0], msg->cmd_id);
        append_i(45, V_BOOL, payload[0], d, &cnt);
        int r = kora_z3_dev_dp_report(dev_id, d, cnt, (uint8_t)msg->read_mode);
        if (r != 0)
            PR_ERR("report_dev_dp_json_cycle op_ret:%d", r);
        break;
    }
    case 0xE5:
    case 0xE6:
    case 0xE7: {
        static const uint8_t dp[] = {46, 48, 49};
        int r = kora_z3_dev_dp_report_sync(dev_id, dp[msg->cmd_id - 0xE5], payload, msg->data_len, 3);
        if (r != 0)
            PR_ERR("report_dev_dp_raw_sync op_ret:%d", r);
        break;
    }
    default:
        PR_ERR("Waring: don't susport qx command :0x%x.\n", msg->cmd_id);
    }
}

} // namespace

int kora_z3_DevDataDown_SmartPlug_Standard(uint32_t, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    PR_DEBUG("HaSmartPlug Standard handle");
    return kora_z3_dn_run(&c_std, cmd, kind, msg);
}

int SmartPlug_XM(uint32_t, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    PR_DEBUG("XM handle");
    return kind ? kora_z3_dn_run(&c_xm, cmd, kind, msg) : -1; // no raw mapping: refused
}

int kora_z3_DevDataDown_SmartPlug(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (kora_z3_uddd_is_std_dev(uddd))
        return kora_z3_DevDataDown_SmartPlug_Standard(uddd, cmd, kind, msg);
    if (kora_z3_uddd_is_xm_model(uddd))
        return SmartPlug_XM(uddd, cmd, kind, msg);
    return kind ? kora_z3_dn_run(&c_plain, cmd, kind, msg) : -1; // no raw mapping: refused
}

void kora_z3_data_report_smart_plug(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (msg->cmd_type == 1) {
        if (kora_z3_uddd_is_std_dev(uddd))
            std_attr(msg, dev_id, payload);
        else if (kora_z3_uddd_is_xm_model(uddd))
            xm_attr(msg, dev_id, payload);
        else
            plain_attr(msg, dev_id, uddd, payload);
    } else if (msg->cmd_type == 2) {
        plug_cmd(msg, dev_id, payload);
    } else {
        PR_ERR("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
    }
}
