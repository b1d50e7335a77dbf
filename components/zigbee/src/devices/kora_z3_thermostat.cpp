// Kit type 6 entry: the selection of the mapping (standard bit, XM model and sub-type), and the
// plain, standard and XM thermostat mappings. Sub-type bit 7 sends power as an On/Off command;
// base sub-types 15 and 28 are thermostats (SystemMode), 5 fan coils (FanMode).
#include "kora_z3_thermostat.h"

#include "pal_log.h"

namespace {

// ---- Value maps ----
constexpr z3_ts_map kSysModeDn = {3, {0, 1, 2}, {3, 4, 8}, Z3_TS_MAP_CONST, 7, nullptr};
constexpr z3_ts_map kSysModeDnXm = {3, {0, 1, 2}, {3, 4, 7}, Z3_TS_MAP_CONST, 8, nullptr};
constexpr z3_ts_map kSysPowerDn = {1, {1}, {0x0A}, Z3_TS_MAP_CONST, 0, nullptr};
constexpr z3_ts_map kFanPowerDn = {1, {1}, {4}, Z3_TS_MAP_CONST, 0, nullptr};
constexpr z3_ts_map kPlus1 = {0, {}, {}, Z3_TS_MAP_PLUS1, 0, nullptr};
constexpr z3_ts_map kFanSpeedDn = {1, {3}, {5}, Z3_TS_MAP_PLUS1, 0, nullptr};

// SystemMode: power from 0 and 0x0A, else the mode DP (other values give no DP).
constexpr z3_ts_map kSysPowerUp = {2, {0, 0x0A}, {0, 1}, Z3_TS_MAP_NONE, 0, nullptr};
constexpr z3_ts_map kSysModeUp = {4, {3, 4, 8, 7}, {0, 1, 2, 3}, Z3_TS_MAP_NONE, 0, "don't support the value %d"};
constexpr z3_ts_map kSysModeUpXm = {4, {3, 4, 7, 8}, {0, 1, 2, 3}, Z3_TS_MAP_NONE, 0, "don't support the value %d"};
// FanMode: power from 0 and 4, else the speed; any other value drops the frame.
constexpr z3_ts_map kFanPowerUp = {2, {0, 4}, {0, 1}, Z3_TS_MAP_NONE, 0, nullptr};
constexpr z3_ts_map kFanSpeedUp3 = {3, {1, 2, 3}, {0, 1, 2}, Z3_TS_MAP_DROP, 0, "dp_data value err. %d\n"};
constexpr z3_ts_map kFanSpeedUp4 = {4, {1, 2, 3, 5}, {0, 1, 2, 3}, Z3_TS_MAP_DROP, 0, "dp_data value err. %d\n"};
constexpr z3_ts_map kFault = {3, {0, 1, 2}, {0, 1, 2}, Z3_TS_MAP_CONST, 1, nullptr};
constexpr z3_ts_map kFault61C = {2, {1, 2}, {1, 2}, Z3_TS_MAP_CONST, 0, nullptr};
constexpr z3_ts_map kLevelStd = {1, {0xFF}, {6}, Z3_TS_MAP_MINUS1, 0, nullptr};
constexpr z3_ts_map kMinus1 = {0, {}, {}, Z3_TS_MAP_MINUS1, 0, nullptr};

constexpr uint16_t kThermo = 15 | 28 << 8; // base sub-types of thermostats
constexpr uint16_t kFanCoil = 5;

constexpr z3_ts_dn_row dn(uint8_t dp, uint8_t frame, uint16_t cl, uint16_t attr, uint8_t type, uint8_t vx,
                          const z3_ts_map *m = nullptr, uint8_t cond = Z3_TS_C_ANY, uint16_t cv = 0)
{
    return {dp, frame, cl, attr, type, vx, m, cond, cv};
}
constexpr z3_ts_up_row up(uint16_t cl, uint16_t attr, uint8_t dp, uint8_t type, uint8_t xf, int16_t arg = 0,
                          const z3_ts_map *m = nullptr, uint8_t cond = Z3_TS_C_ANY, uint16_t cv = 0, uint8_t flags = 0)
{
    return {cl, attr, dp, type, xf, arg, m, cond, cv, flags};
}

#define W Z3_TS_F_WRITE
#define ONOFF_DP1 dn(1, Z3_TS_F_ONOFF, 0, 0, 0, Z3_TS_V_SAME, nullptr, Z3_TS_C_BIT7)
#define SETPOINT_DP2 dn(2, W, 0x0201, 0x0012, 0x29, Z3_TS_V_X100)

// ---- Plain mapping ----
constexpr z3_ts_dn_row kPlainDn[] = {
    ONOFF_DP1,
    dn(1, W, 0x0201, 0x001C, 0x30, Z3_TS_V_MAP, &kSysPowerDn, Z3_TS_C_BASE, kThermo),
    dn(1, W, 0x0202, 0x0000, 0x30, Z3_TS_V_MAP, &kFanPowerDn, Z3_TS_C_BASE, kFanCoil),
    dn(4, W, 0x0201, 0x001C, 0x30, Z3_TS_V_MAP, &kSysModeDn, Z3_TS_C_BASE, kThermo),
    dn(4, W, 0x0202, 0x0000, 0x30, Z3_TS_V_MAP, &kPlus1, Z3_TS_C_BASE, kFanCoil),
    SETPOINT_DP2,
    dn(5, W, 0x0202, 0x0000, 0x30, Z3_TS_V_MAP, &kPlus1),
    dn(108, W, 0x0201, 0x9000, 0x30, Z3_TS_V_SAME),
    dn(109, W, 0x0201, 0x9002, 0x10, Z3_TS_V_SAME),
    dn(115, W, 0x0201, 0x9004, 0x30, Z3_TS_V_SAME),
};

// ---- Standard mapping ----
constexpr z3_ts_dn_row kStdDn[] = {
    ONOFF_DP1,
    dn(1, W, 0x0201, 0x001C, 0x30, Z3_TS_V_MAP, &kSysPowerDn, Z3_TS_C_BASE, kThermo),
    dn(1, W, 0x0202, 0x0000, 0x30, Z3_TS_V_MAP, &kFanPowerDn, Z3_TS_C_BASE, kFanCoil),
    dn(4, W, 0x0201, 0x001C, 0x30, Z3_TS_V_MAP, &kSysModeDn, Z3_TS_C_BASE, kThermo),
    dn(4, W, 0x0202, 0x0000, 0x30, Z3_TS_V_MAP, &kPlus1, Z3_TS_C_BASE, kFanCoil),
    SETPOINT_DP2,
    dn(22, W, 0x0201, 0x9000, 0x30, Z3_TS_V_SAME),
    dn(30, W, 0x0202, 0x9003, 0x30, Z3_TS_V_SAME),
    dn(31, W, 0x0202, 0x9004, 0x30, Z3_TS_V_SAME),
    dn(32, Z3_TS_F_NOTHING, 0, 0, 0, Z3_TS_V_SAME),
    dn(35, Z3_TS_F_NOTHING, 0, 0, 0, Z3_TS_V_SAME),
    dn(33, W, 0x0202, 0x9001, 0x10, Z3_TS_V_SAME),
    dn(34, W, 0x0202, 0x9002, 0x10, Z3_TS_V_SAME),
    dn(36, W, 0x0202, 0x9000, 0x10, Z3_TS_V_NOT),
    dn(57, W, 0x0202, 0x0000, 0x30, Z3_TS_V_MAP, &kFanSpeedDn),
    dn(58, W, 0x0201, 0x9003, 0x30, Z3_TS_V_MAP, &kPlus1),
    dn(59, W, 0x0201, 0x9004, 0x30, Z3_TS_V_SAME),
};

// ---- XM thermostat mapping: thermostats are base 15 and the devices 0x614, 0x61F, 0x61C ----
#define XM_THERMO_ROWS(dp, vx, m614, m61f)                                                                      \
    dn(dp, W, 0x0201, 0x001C, 0x30, vx, m61f, Z3_TS_C_DEV, 0x61F),                                            \
        dn(dp, W, 0x0201, 0x001C, 0x30, vx, m614, Z3_TS_C_BASE, 15),                                          \
        dn(dp, W, 0x0201, 0x001C, 0x30, vx, m614, Z3_TS_C_DEV, 0x614),                                        \
        dn(dp, W, 0x0201, 0x001C, 0x30, vx, m614, Z3_TS_C_DEV, 0x61C)
constexpr z3_ts_dn_row kXmDn[] = {
    ONOFF_DP1,
    XM_THERMO_ROWS(1, Z3_TS_V_MAP, &kSysPowerDn, &kSysPowerDn),
    dn(1, W, 0x0202, 0x0000, 0x30, Z3_TS_V_MAP, &kFanPowerDn, Z3_TS_C_BASE, kFanCoil),
    SETPOINT_DP2,
    XM_THERMO_ROWS(4, Z3_TS_V_MAP, &kSysModeDnXm, &kSysModeDn),
    dn(4, W, 0x0202, 0x0000, 0x30, Z3_TS_V_MAP, &kPlus1, Z3_TS_C_BASE, kFanCoil),
    dn(102, W, 0x0201, 0x9000, 0x30, Z3_TS_V_SAME),
    dn(103, W, 0x0202, 0x0000, 0x30, Z3_TS_V_MAP, &kFanSpeedDn),
    dn(105, W, 0x0202, 0x9000, 0x10, Z3_TS_V_NOT),
    dn(107, W, 0x0201, 0x9003, 0x30, Z3_TS_V_MAP, &kPlus1),
    dn(110, W, 0x0202, 0x9003, 0x10, Z3_TS_V_SAME),
    dn(111, W, 0x0202, 0x9004, 0x30, Z3_TS_V_SAME),
    dn(112, Z3_TS_F_NOTHING, 0, 0, 0, Z3_TS_V_SAME),
    dn(116, Z3_TS_F_NOTHING, 0, 0, 0, Z3_TS_V_SAME),
    dn(113, W, 0x0202, 0x9001, 0x10, Z3_TS_V_SAME),
    dn(114, W, 0x0202, 0x9002, 0x10, Z3_TS_V_SAME),
    dn(115, W, 0x0201, 0x9004, 0x30, Z3_TS_V_SAME),
};
#undef XM_THERMO_ROWS

#define TS_DN_CODEC(banner, rows)                                                                              \
    {banner, "Thermostat set", rows, sizeof rows / sizeof rows[0], Z3_UNK_STOP, 1, nullptr, nullptr,          \
     "Don't support uddd: 0x%x.\n", 1, 1}
constexpr z3_ts_dn_codec kPlainCodec = TS_DN_CODEC("HaHermostat plain", kPlainDn);
constexpr z3_ts_dn_codec kStdCodec = TS_DN_CODEC("Standard handle", kStdDn);
constexpr z3_ts_dn_codec kXmCodec = TS_DN_CODEC("XM HaHermostat handle", kXmDn);

// ---- Uplink ----
#define SYSMODE_ROWS(mode_map, cond, cv)                                                                       \
    up(0x0201, 0x001C, 1, PROP_BOOL, Z3_TS_X_MAP, 0, &kSysPowerUp, cond, cv),                                 \
        up(0x0201, 0x001C, 4, PROP_ENUM, Z3_TS_X_MAP, 0, mode_map, cond, cv, Z3_TS_UF_ELSE)
#define FANPOWER_ROW up(0x0202, 0x0000, 1, PROP_BOOL, Z3_TS_X_MAP, 0, &kFanPowerUp)
#define SETPOINT_ROWS                                                                                          \
    up(0x0201, 0x0012, 2, PROP_VALUE, Z3_TS_X_S16, 100),                                                      \
        up(0x0201, 0x0011, 2, PROP_VALUE, Z3_TS_X_S16, 100, nullptr, Z3_TS_C_ANY, 0, Z3_TS_UF_ALT)
#define ONOFF_ROW up(0x0006, 0x0000, 1, PROP_BOOL, Z3_TS_X_BYTE)

constexpr z3_ts_up_row kPlainUp[] = {
    up(0x0405, 0x0000, 101, PROP_VALUE, Z3_TS_X_U16),
    FANPOWER_ROW,
    up(0x0202, 0x0000, 4, PROP_ENUM, Z3_TS_X_MAP, 0, &kFanSpeedUp3, Z3_TS_C_BASE, kFanCoil, Z3_TS_UF_ELSE),
    up(0x0202, 0x0000, 5, PROP_ENUM, Z3_TS_X_MAP, 0, &kFanSpeedUp3, Z3_TS_C_ANY, 0, Z3_TS_UF_ELSE),
    up(0x0201, 0x0000, 3, PROP_VALUE, Z3_TS_X_S16, 100),
    SYSMODE_ROWS(&kSysModeUp, Z3_TS_C_ANY, 0),
    SETPOINT_ROWS,
    up(0x0201, 0x9000, 108, PROP_ENUM, Z3_TS_X_BYTE),
    up(0x0201, 0x9001, 101, PROP_BOOL, Z3_TS_X_BYTE),
    up(0x0201, 0x9002, 109, PROP_BOOL, Z3_TS_X_BYTE),
    up(0x0201, 0x9004, 115, PROP_ENUM, Z3_TS_X_BYTE),
    ONOFF_ROW,
};

constexpr z3_ts_up_row kStdUp[] = {
    up(0x0000, 0x8000, 13, PROP_BITMAP, Z3_TS_X_MAP, 0, &kFault),
    up(0x0000, 0x8001, 35, PROP_ENUM, Z3_TS_X_BYTE),
    FANPOWER_ROW,
    up(0x0202, 0x0000, 57, PROP_ENUM, Z3_TS_X_MAP, 0, &kFanSpeedUp4, Z3_TS_C_ANY, 0, Z3_TS_UF_ELSE),
    up(0x0202, 0x9000, 36, PROP_BOOL, Z3_TS_X_EQ0),
    up(0x0202, 0x9001, 33, PROP_BOOL, Z3_TS_X_NE0),
    up(0x0202, 0x9002, 34, PROP_BOOL, Z3_TS_X_NE0),
    up(0x0202, 0x9003, 30, PROP_BOOL, Z3_TS_X_NE0),
    up(0x0202, 0x9004, 31, PROP_VALUE, Z3_TS_X_BYTE),
    up(0x0202, 0x9005, 32, PROP_BOOL, Z3_TS_X_BYTE),
    up(0x0201, 0x0000, 3, PROP_VALUE, Z3_TS_X_S16, 10),
    SYSMODE_ROWS(&kSysModeUp, Z3_TS_C_ANY, 0),
    SETPOINT_ROWS,
    up(0x0201, 0x9000, 22, PROP_BOOL, Z3_TS_X_NE0),
    up(0x0201, 0x9001, 20, PROP_BOOL, Z3_TS_X_NE0),
    up(0x0201, 0x9003, 58, PROP_ENUM, Z3_TS_X_MAP, 0, &kLevelStd),
    up(0x0201, 0x9004, 59, PROP_ENUM, Z3_TS_X_BYTE),
    up(0x0201, 0x9006, 101, PROP_ENUM, Z3_TS_X_BYTE),
    ONOFF_ROW,
};

constexpr z3_ts_up_row kXmUp[] = {
    up(0x0000, 0x8000, 12, PROP_BITMAP, Z3_TS_X_MAP, 0, &kFault61C, Z3_TS_C_DEV, 0x61C),
    up(0x0000, 0x8000, 12, PROP_BITMAP, Z3_TS_X_ZERO_TO, 2, nullptr, Z3_TS_C_DEV, 0x61F),
    up(0x0000, 0x8000, 12, PROP_BITMAP, Z3_TS_X_CONST, 0, nullptr, Z3_TS_C_ANY, 0, Z3_TS_UF_ELSE),
    FANPOWER_ROW,
    up(0x0202, 0x0000, 103, PROP_ENUM, Z3_TS_X_MAP, 0, &kFanSpeedUp4, Z3_TS_C_ANY, 0, Z3_TS_UF_ELSE),
    up(0x0202, 0x9000, 105, PROP_BOOL, Z3_TS_X_EQ0),
    up(0x0202, 0x9001, 113, PROP_BOOL, Z3_TS_X_NE0),
    up(0x0202, 0x9002, 114, PROP_BOOL, Z3_TS_X_NE0),
    up(0x0202, 0x9003, 110, PROP_BOOL, Z3_TS_X_NE0),
    up(0x0202, 0x9004, 111, PROP_VALUE, Z3_TS_X_BYTE),
    up(0x0202, 0x9005, 112, PROP_BOOL, Z3_TS_X_BYTE),
    up(0x0201, 0x0000, 3, PROP_VALUE, Z3_TS_X_S16, 10),
    up(0x0201, 0x001C, 1, PROP_BOOL, Z3_TS_X_MAP, 0, &kSysPowerUp),
    up(0x0201, 0x001C, 4, PROP_ENUM, Z3_TS_X_MAP, 0, &kSysModeUp, Z3_TS_C_DEV, 0x61F, Z3_TS_UF_ELSE),
    up(0x0201, 0x001C, 4, PROP_ENUM, Z3_TS_X_MAP, 0, &kSysModeUpXm, Z3_TS_C_ANY, 0, Z3_TS_UF_ELSE),
    SETPOINT_ROWS,
    up(0x0201, 0x9000, 102, PROP_BOOL, Z3_TS_X_NE0),
    up(0x0201, 0x9001, 101, PROP_BOOL, Z3_TS_X_NE0),
    up(0x0201, 0x9003, 107, PROP_ENUM, Z3_TS_X_MAP, 0, &kMinus1),
    up(0x0201, 0x9004, 115, PROP_ENUM, Z3_TS_X_BYTE),
    up(0x0201, 0x9005, 116, PROP_ENUM, Z3_TS_X_BYTE),
    ONOFF_ROW,
};

#define TS_UP_CODEC(banner, rows, cluster_text)                                                                \
    {banner, rows, sizeof rows / sizeof rows[0], 0, 1, cluster_text, 1, nullptr}
constexpr z3_ts_up_codec kPlainUpCodec = TS_UP_CODEC("HaThermostat report", kPlainUp,
                                                     "HaThermostat don't suspport cluster id: 0x%04x.\n");
constexpr z3_ts_up_codec kStdUpCodec = TS_UP_CODEC("HaThermostat std report", kStdUp,
                                                   "HaThermostat_std don't suspport cluster id: 0x%04x.\n");
constexpr z3_ts_up_codec kXmUpCodec = TS_UP_CODEC("HaThermostat XM report", kXmUp,
                                                  "HaThermostat_XM_ don't suspport cluster id: 0x%04x.\n");

// The XM model's codec pair by sub-type.
enum { XM_THERMO, XM_CTRL1, XM_CTRL2, XM_M3, XM_AIO };
int xm_kind(uint32_t uddd)
{
    const uint8_t sub = kora_z3_uddd_subtype(uddd);
    if (!(sub & 0x20))
        return XM_THERMO;
    if (sub == 0x21)
        return XM_CTRL1;
    if (sub == 0x22)
        return XM_CTRL2;
    if (sub >= 0x23 && sub <= 0x26)
        return XM_M3;
    return XM_AIO;
}

} // namespace

int kora_z3_DevDataDown_Thermostat(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (kora_z3_uddd_is_std_dev(uddd))
        return kora_z3_DevDataDown_Thermostat_Standard(uddd, cmd, kind, msg);
    PR_DEBUG("HaHermostat ucType:%02x", kora_z3_uddd_subtype(uddd));
    if (kora_z3_uddd_is_xm_model(uddd)) {
        switch (xm_kind(uddd)) {
        case XM_THERMO:
            return kora_z3_DevDataDown_Thermostat_XM(uddd, cmd, kind, msg);
        case XM_CTRL1:
            return kora_z3_DevDataDown_TempController1_XM(uddd, cmd, kind, msg);
        case XM_CTRL2:
            return kora_z3_DevDataDown_TempController2_XM(uddd, cmd, kind, msg);
        case XM_M3:
            return kora_z3_DevDataDown_TempControllerM3_XM(uddd, cmd, kind, msg);
        default:
            return kora_z3_DevDataDown_AllInOneThermostat_XM(uddd, cmd, kind, msg);
        }
    }
    if (kora_z3_uddd_subtype(uddd) == 0) {
        if (!cmd || !*cmd || !msg)
            return -1;
        if (kora_z3_ts_scene_update(*cmd, kind) != 0)
            return -1;
        return temp_ctrl_data_down(uddd, cmd, kind, msg);
    }
    return kora_z3_ts_dn_run(&kPlainCodec, uddd, cmd, kind, msg);
}

int kora_z3_DevDataDown_Thermostat_Standard(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    return kora_z3_ts_dn_run(&kStdCodec, uddd, cmd, kind, msg);
}

int kora_z3_DevDataDown_Thermostat_XM(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    return kora_z3_ts_dn_run(&kXmCodec, uddd, cmd, kind, msg);
}

void kora_z3_data_report_thermostat(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (!msg)
        return;
    switch (msg->cmd_type) {
    case 1:
        kora_z3_data_report_thermostat_attr(msg, dev_id, uddd, payload);
        break;
    case TEMP_CTRL_CMD_TYPE:
        DataReport_TempCtrl(msg, dev_id, uddd, payload);
        break;
    case 2:
        PR_ERR("HaThermostat cluster command 0x%02x not handled.", msg->cmd_id);
        break;
    default:
        PR_ERR("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
    }
}

void kora_z3_data_report_thermostat_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (kora_z3_uddd_is_std_dev(uddd)) {
        kora_z3_data_report_thermostat_std(msg, dev_id, uddd, payload);
        return;
    }
    if (kora_z3_uddd_is_xm_model(uddd)) {
        switch (xm_kind(uddd)) {
        case XM_THERMO:
            kora_z3_data_report_thermostat_XM(msg, dev_id, uddd, payload);
            return;
        case XM_CTRL1:
            kora_z3_data_report_temp_controller1_XM(msg, dev_id, uddd, payload);
            return;
        case XM_CTRL2:
            kora_z3_data_report_temp_controller2_XM(msg, dev_id, uddd, payload);
            return;
        case XM_M3:
            kora_z3_data_report_temp_controller_m3_XM(msg, dev_id, uddd, payload);
            return;
        default:
            kora_z3_data_report_all_in_one_thermostat_XM(msg, dev_id, uddd, payload);
            return;
        }
    }
    kora_z3_ts_up_run(&kPlainUpCodec, msg, dev_id, uddd, payload);
}

void kora_z3_data_report_thermostat_std(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    kora_z3_ts_up_run(&kStdUpCodec, msg, dev_id, uddd, payload);
}

void kora_z3_data_report_thermostat_XM(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    kora_z3_ts_up_run(&kXmUpCodec, msg, dev_id, uddd, payload);
}
