// Window coverings and curtain motors (kit type 7): the plain mapping of sub-types 0-2 on endpoint
// 1, the standard one- and two-channel mapping (second channel on endpoint 2) and the curtain motor
// (standard sub-type 4, with the private cluster 0xE001).
#include "kora_z3_codec.h"

#include "pal_log.h"

#include <string.h>

namespace {

constexpr uint8_t BY_DP = Z3_SEND_BY_DP, DIRECT = Z3_SEND_DIRECT, ANY = Z3_DT_ANY;
constexpr uint8_t V_BOOL = 0, V_VALUE = 1, V_ENUM = 3, V_BITMAP = 4;
constexpr uint16_t WC = 0x0102;
constexpr uint8_t GO_TO_LIFT = 0x05;
constexpr uint32_t STD_MAX_DPS = 15, MOTOR_MAX_DPS = 10;

// ---- Plain mapping: each DP checked for its type and range before its frame ----
struct plain_row {
    uint8_t dpid;
    uint8_t subs;  // bit n: sub-type n; 0xFF: every sub-type
    uint8_t dp_type;
    int16_t lo, hi; // accepted values; hi < lo: no range
    const char *range_text;
    z3_dn_row row;
};
const char *const k_enum_range = "the value %d is not be between %d and %d!\n";
const char *const k_pct_range = "the value %d is not be between %d and %d!";

#define P_CMD(dp, subs) {dp, subs, V_ENUM, 0, 2, k_enum_range, \
    {dp, dp, WC, 2, 0, Z3_DN_CMD_VALUE, 0, 0, 0, DIRECT, 1, Z3_SCE_NONE, 0, ANY}}
#define P_LIFT(dp, subs) {dp, subs, V_VALUE, 0, 100, k_pct_range, \
    {dp, dp, WC, 2, GO_TO_LIFT, Z3_DN_U8, 0, 0, 0, DIRECT, 1, Z3_SCE_NONE, 0, ANY}}
#define P_MODE(dp, subs, xf) {dp, subs, V_BOOL, 1, 0, nullptr, \
    {dp, dp, WC, 1, 0x02, xf, 0x0017, 0x18, 0, DIRECT, 1, Z3_SCE_NONE, 0, ANY}}
constexpr plain_row k_plain[] = {
    P_CMD(101, 0x01),
    P_LIFT(101, 0x06),
    P_MODE(102, 0x01, Z3_DN_WRITE_NOT), // Mode 0 when true
    P_CMD(102, 0x06),
    P_MODE(103, 0xFF, Z3_DN_WRITE),     // Mode 1 when true, every sub-type
};
#undef P_CMD
#undef P_LIFT
#undef P_MODE
constexpr z3_dn_codec c_plain = {"Window covering set", nullptr, nullptr, 0, nullptr, 0,
                                 Z3_UNK_STOP, Z3_FAIL_LAST, Z3_WT_UNSUPPORTED, Z3_SCE_EP1_FIRST};

int plain_down(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (kind == 0) {
        PR_ERR("raw dp not taken by window covering");
        return -1;
    }
    const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
    if (kora_z3_sce_list_ep1(obj) != 0)
        return -1;
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    int last = 0;
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        const obj_dp_data *dp = &obj->dps[i];
        const plain_row *row = nullptr;
        bool known = false;
        for (const plain_row &r : k_plain) {
            if (r.dpid != dp->dpid)
                continue;
            known = true;
            if (r.subs == 0xFF || (st < 8 && (r.subs >> st & 1)))
                row = &r;
        }
        if (!known) {
            PR_ERR("Dp id is invalid, dpid = %d.\n", dp->dpid);
            return -1;
        }
        if (!row) {
            PR_ERR("Don't support the type 0x%x.\n.!", st);
            return -4;
        }
        if (dp->type != row->dp_type) {
            PR_ERR("the dp don't support the value type %d!\n", dp->type);
            return -4;
        }
        const int32_t v = dp->value.dp_value;
        if (row->hi >= row->lo && (v < row->lo || v > row->hi)) {
            PR_ERR(row->range_text, (int)v, row->lo, row->hi);
            return -1;
        }
        last = kora_z3_dn_row_send(&c_plain, &row->row, dp, msg) == 0 ? 0 : -1;
    }
    return last;
}

// ---- Standard mapping: channel pairs, the channel endpoint in the scene list ----
// The move command of DP 1/4: 0 Up/Open, 1 Stop, 3 command 0x03, anything else Down/Close.
#define S_MOVE(dp, ch) \
    {dp, dp, WC, 2, 0x00, Z3_DN_CMD_IF_VALUE, 0, 0, 0, BY_DP, 0, Z3_SCE_CONST, ch, ANY}, \
    {dp, dp, WC, 2, 0x02, Z3_DN_CMD_IF_VALUE, 0, 0, 1, BY_DP, 0, Z3_SCE_CONST, ch, ANY}, \
    {dp, dp, WC, 2, 0x03, Z3_DN_CMD_IF_VALUE, 0, 0, 3, BY_DP, 0, Z3_SCE_CONST, ch, ANY}, \
    {dp, dp, WC, 2, 0x01, Z3_DN_CMD, 0, 0, 0, BY_DP, 0, Z3_SCE_CONST, ch, ANY}
#define S_LIFT(dp, ch) {dp, dp, WC, 2, GO_TO_LIFT, Z3_DN_U8, 0, 0, 0, BY_DP, 0, Z3_SCE_CONST, ch, ANY}
#define S_W(dp, cl, attr, tp, mul, ch) {dp, dp, cl, 1, 0x02, Z3_DN_WRITE, attr, tp, mul, BY_DP, 0, Z3_SCE_CONST, ch, ANY}
// dp_lo dp_hi cluster cmd_type cmd_id xf attr zcl_type arg send ep sce sce_arg dp_type
constexpr z3_dn_row k_std[] = {
    S_MOVE(1, 1), S_MOVE(4, 2),
    S_LIFT(2, 1), S_LIFT(5, 2),
    S_W(3, WC, 0xF001, 0x30, 0, 1), S_W(6, WC, 0xF001, 0x30, 0, 2),
    S_W(7, 0x0006, 0x5000, 0x30, 0, 1),
    S_W(8, WC, 0xF002, 0x30, 0, 1), S_W(9, WC, 0xF002, 0x30, 0, 2),
    S_W(10, WC, 0xF003, 0x21, 10, 1), S_W(11, WC, 0xF003, 0x21, 10, 2), // travel time in tenths
    S_W(12, WC, 0x8000, 0x30, 0, 1), S_W(13, WC, 0x8000, 0x30, 0, 2),
    S_W(14, 0x0006, 0x8001, 0x30, 0, 1),
    {},
};
// The curtain motor's move: 0 Up/Open, 1 Stop, 2 Down/Close, anything else command 0xF0.
constexpr z3_dn_row k_motor[] = {
    {1, 1, WC, 2, 0x00, Z3_DN_CMD_IF_VALUE, 0, 0, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {1, 1, WC, 2, 0x02, Z3_DN_CMD_IF_VALUE, 0, 0, 1, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {1, 1, WC, 2, 0x01, Z3_DN_CMD_IF_VALUE, 0, 0, 2, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    {1, 1, WC, 2, 0xF0, Z3_DN_CMD, 0, 0, 0, BY_DP, 0, Z3_SCE_CONST, 1, ANY},
    S_LIFT(2, 1),
    S_W(5, WC, 0xF002, 0x30, 0, 1),
    S_W(16, 0xE001, 0xE001, 0x30, 0, 1),
    {},
};
#undef S_MOVE
#undef S_LIFT
#undef S_W
constexpr const z3_dn_row *t_std[] = {k_std};
constexpr const z3_dn_row *t_motor[] = {k_motor};
constexpr z3_dn_codec c_std = {"Window covering set", nullptr, t_std, 1, nullptr, 0,
                               Z3_UNK_STOP, Z3_FAIL_LAST, Z3_WT_SKIP, Z3_SCE_AFTER};
constexpr z3_dn_codec c_motor = {"Window covering set", "Curtainmotor MsgSendApi error:-1", t_motor, 1, nullptr, 0,
                                 Z3_UNK_STOP, Z3_FAIL_STOP, Z3_WT_SKIP, Z3_SCE_AFTER};

// ---- Uplink ----
// cluster attr dp_rule a b dp_type xf mul div flags arg
constexpr z3_up_row k_up_plain0[] = {
    {WC, 0x0017, Z3_UP_DP_FIXED, 102, 0, V_BOOL, Z3_UP_BIT, 0, 0, 0, 0, 0x18},
};
constexpr z3_up_row k_up_plain12[] = {
    {WC, 0x0017, Z3_UP_DP_FIXED, 103, 0, V_BOOL, Z3_UP_BIT, 0, 0, 0, 0, 0x18},
};
constexpr z3_up_row k_up_std[] = {
    {WC, 0xF000, Z3_UP_DP_EP_MUL, 3, -2, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
    {WC, 0xF001, Z3_UP_DP_EP_MUL, 3, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
    {WC, 0xF002, Z3_UP_DP_EP_PLUS, 7, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
    {WC, 0xF003, Z3_UP_DP_EP_PLUS, 9, 0, V_VALUE, Z3_UP_U16, 0, 10, 0, 0},
    {WC, 0x8000, Z3_UP_DP_EP_PLUS, 11, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
    {0x0006, 0x5000, Z3_UP_DP_FIXED, 7, 0, V_BOOL, Z3_UP_BYTE, 0, 0, 0, 0},
    {0x0006, 0x8001, Z3_UP_DP_FIXED, 14, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
};
constexpr z3_up_row k_up_motor[] = {
    {WC, 0xF000, Z3_UP_DP_FIXED, 1, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
    {WC, 0x0008, Z3_UP_DP_FIXED, 2, 0, V_VALUE, Z3_UP_BYTE, 0, 0, 0, 0, 0x20},
    {WC, 0xF002, Z3_UP_DP_FIXED, 5, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
    {WC, 0xF003, Z3_UP_DP_FIXED, 10, 0, V_VALUE, Z3_UP_U16, 10, 0, 0, 0}, // 16 bits kept below
    {0xE001, 0xE000, Z3_UP_DP_FIXED, 11, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
    {0xE001, 0xF000, Z3_UP_DP_FIXED, 12, 0, V_BITMAP, Z3_UP_BYTE, 0, 0, 0, 0},
    {0xE001, 0xE001, Z3_UP_DP_FIXED, 16, 0, V_ENUM, Z3_UP_BYTE, 0, 0, 0, 0},
};

// A three-position covering's position as its enum: the value for 100 %, 50 % and 0 %.
bool position_enum(uint32_t pos, const uint8_t map[3], int32_t *e)
{
    const uint32_t at[3] = {100, 50, 0};
    for (int i = 0; i < 3; i++)
        if (pos == at[i]) {
            *e = map[i];
            return true;
        }
    PR_ERR("do not support the value");
    return false;
}

// The lift position (0x0008) of the frame: false without one or above 100.
bool lift_position(const z3_zcl_msg *msg, const uint8_t *payload, uint32_t *pos, const char *text)
{
    int32_t n = 0;
    if (kora_z3_attr_u32(msg, payload, 0x0008, pos, &n) != 0 || n < 1)
        return false;
    *pos &= 0xFF;
    PR_DEBUG(text, (int)*pos);
    if (*pos > 100) {
        PR_ERR("Wind covering position error.coverPos = %d", (int)*pos);
        return false;
    }
    return true;
}

void append_i(uint8_t dpid, uint8_t tp, int32_t v, obj_dp_data *dps, uint32_t *cnt)
{
    kora_z3_dp_data_append(dpid, tp, &v, 4, 0, dps, cnt);
}

void plain_report(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (msg->cluster_id != WC)
        return;
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    if (st > 2) {
        PR_ERR("Don't support type: ucQxType = 0x%x.\n", st);
        return;
    }
    obj_dp_data dps[4];
    uint32_t cnt = 0;
    uint32_t pos = 0;
    if (lift_position(msg, payload, &pos, "coverPos = %d.\n")) {
        static const uint8_t k_map0[3] = {0, 2, 1}; // 100 -> 0, 50 -> 2, 0 -> 1
        int32_t e = 0;
        if (st != 0)
            append_i(101, V_VALUE, (int32_t)pos, dps, &cnt);
        else if (position_enum(pos, k_map0, &e))
            append_i(101, V_ENUM, e, dps, &cnt);
    }
    if (st == 0)
        kora_z3_up_run(k_up_plain0, 1, msg, dev_id, payload, dps, &cnt, 4);
    else
        kora_z3_up_run(k_up_plain12, 1, msg, dev_id, payload, dps, &cnt, 4);
    kora_z3_up_report(msg, dev_id, dps, cnt, 0);
}

void std_report(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    const uint16_t cl = msg->cluster_id;
    if (cl != WC && cl != 0x0006) {
        PR_ERR("don't suspport cluster id: 0x%04x.\n", cl);
        return;
    }
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    const int e = msg->src_endpoint;
    obj_dp_data dps[STD_MAX_DPS];
    uint32_t cnt = 0;
    uint32_t pos = 0;
    if (cl == WC && lift_position(msg, payload, &pos, "Current Position Lift Percentage coverPos = %d")) {
        static const uint8_t k_map0[3] = {0, 1, 2}; // 100 -> 0, 50 -> 1, 0 -> 2
        int32_t en = 0;
        if (st == 1 || st == 3)
            append_i((uint8_t)(3 * e - 1), V_VALUE, (int32_t)pos, dps, &cnt);
        else if (st != 0)
            PR_ERR("Don't support type: ucQxType = 0x%x.\n", st);
        else if (position_enum(pos, k_map0, &en))
            append_i((uint8_t)(3 * e - 2), V_ENUM, en, dps, &cnt);
    }
    kora_z3_up_run(k_up_std, sizeof k_up_std / sizeof k_up_std[0], msg, dev_id, payload, dps, &cnt, STD_MAX_DPS);
    if (cnt >= STD_MAX_DPS)
        PR_WARN("window_cover_attr_num to reach max %d", (int)STD_MAX_DPS);
    kora_z3_up_report(msg, dev_id, dps, cnt, 0);
}

void motor_report(z3_zcl_msg *msg, const char *dev_id, const uint8_t *payload)
{
    obj_dp_data dps[MOTOR_MAX_DPS];
    uint32_t cnt = 0;
    if (!kora_z3_up_run(k_up_motor, sizeof k_up_motor / sizeof k_up_motor[0], msg, dev_id, payload, dps, &cnt,
                        MOTOR_MAX_DPS)) {
        PR_ERR("Curtainmotor don't suspport cluster id: 0x%04x.\n", msg->cluster_id);
        return;
    }
    for (uint32_t i = 0; i < cnt; i++)
        if (dps[i].dpid == 10 && msg->cluster_id == WC)
            dps[i].value.dp_value &= 0xFFFF; // the travel time stays a 16-bit value
    if (cnt >= MOTOR_MAX_DPS)
        PR_WARN("window_cover_curtain_motor_attr_num to reach max %d", (int)MOTOR_MAX_DPS);
    kora_z3_up_report(msg, dev_id, dps, cnt, 0);
}

} // namespace

int kora_z3_DevDataDown_WindowCovering(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!cmd || !*cmd || !msg)
        return -1;
    if (kora_z3_uddd_is_std_dev(uddd))
        return kora_z3_DevDataDown_WindowCovering_Standard(uddd, cmd, kind, msg);
    return plain_down(uddd, cmd, kind, msg);
}

int kora_z3_DevDataDown_WindowCovering_Standard(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (kora_z3_uddd_subtype(uddd) == 4)
        return kora_z3_DevDataDown_Curtainmotor(uddd, cmd, kind, msg);
    PR_DEBUG("HaWindowCovering Standard handle");
    return kora_z3_dn_run(&c_std, cmd, kind, msg);
}

int kora_z3_DevDataDown_Curtainmotor(uint32_t, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    PR_DEBUG("Curtainmotor datadown handle");
    return kora_z3_dn_run(&c_motor, cmd, kind, msg);
}

void kora_z3_data_report_window_covering(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (!msg || !dev_id || (msg->data_len && !payload))
        return;
    if (msg->cmd_type == 1)
        kora_z3_data_report_window_covering_attr(msg, dev_id, uddd, payload);
    else if (msg->cmd_type == 2)
        PR_WARN("Waring: don't susport private up cmd in ha window covering.\n");
    else
        PR_WARN("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
}

void kora_z3_data_report_window_covering_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd,
                                              const uint8_t *payload)
{
    if (kora_z3_uddd_is_std_dev(uddd))
        kora_z3_data_report_window_covering_std(msg, dev_id, uddd, payload);
    else
        plain_report(msg, dev_id, uddd, payload);
}

void kora_z3_data_report_window_covering_std(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd,
                                             const uint8_t *payload)
{
    if (kora_z3_uddd_subtype(uddd) == 4)
        kora_z3_data_report_curtain_motor(msg, dev_id, uddd, payload);
    else
        std_report(msg, dev_id, uddd, payload);
}

void kora_z3_data_report_curtain_motor(z3_zcl_msg *msg, const char *dev_id, uint32_t, const uint8_t *payload)
{
    motor_report(msg, dev_id, payload);
}
