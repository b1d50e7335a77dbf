// XM all-in-one thermostat (SM0308X): thermostat with fan, floor heating and fresh-air unit on the
// Thermostat and Fan Control clusters, the whole unit's power on On/Off. The thermostat setpoint is
// in whole degrees, the floor-heating setpoint in hundredths both ways.
#include "kora_z3_thermostat.h"

namespace {

constexpr z3_ts_map kModeDn = {4, {0, 1, 2, 3}, {3, 4, 8, 7}, Z3_TS_MAP_KEEP, 0, "Thermostat mode not in range:%d"};
constexpr z3_ts_map kFanSpeedDn = {1, {3}, {5}, Z3_TS_MAP_PLUS1, 0, nullptr};
constexpr z3_ts_map kFanDirDn = {1, {0}, {0xFF}, Z3_TS_MAP_KEEP, 0, nullptr};
constexpr z3_ts_map kPlus1 = {0, {}, {}, Z3_TS_MAP_PLUS1, 0, nullptr};

constexpr z3_ts_map kModeUp = {4, {3, 4, 8, 7}, {0, 1, 2, 3}, Z3_TS_MAP_KEEP, 0, "Thermostat mode not in range:%d"};
constexpr z3_ts_map kFanSpeedUp = {2, {5, 0}, {3, 0}, Z3_TS_MAP_MINUS1, 0, nullptr};
constexpr z3_ts_map kFanDirUp = {1, {0xFF}, {0}, Z3_TS_MAP_KEEP, 0, nullptr};
constexpr z3_ts_map kFreshAirUp = {1, {0}, {Z3_TS_NO_DP}, Z3_TS_MAP_MINUS1, 0, nullptr};

constexpr z3_ts_dn_row dn(uint8_t dp, uint16_t cl, uint16_t attr, uint8_t type, uint8_t vx = Z3_TS_V_SAME,
                          const z3_ts_map *m = nullptr)
{
    return {dp, Z3_TS_F_WRITE, cl, attr, type, vx, m, Z3_TS_C_ANY, 0};
}

constexpr z3_ts_dn_row kAioDn[] = {
    dn(1, 0x0201, 0x9002, 0x10),
    dn(2, 0x0201, 0x0011, 0x29, Z3_TS_V_X100),
    dn(4, 0x0201, 0x001C, 0x30, Z3_TS_V_MAP, &kModeDn),
    dn(103, 0x0202, 0x0000, 0x30, Z3_TS_V_MAP, &kFanSpeedDn),
    dn(107, 0x0202, 0x9000, 0x30, Z3_TS_V_MAP, &kFanDirDn),
    dn(115, 0x0201, 0x9009, 0x30),
    dn(118, 0x0201, 0x9004, 0x10),
    dn(119, 0x0201, 0x9005, 0x30),
    dn(120, 0x0201, 0x0012, 0x29),
    dn(124, 0x0202, 0x9002, 0x10),
    dn(125, 0x0202, 0x9003, 0x30, Z3_TS_V_MAP, &kPlus1),
    dn(126, 0x0202, 0x9004, 0x30, Z3_TS_V_MAP, &kPlus1),
    dn(128, 0x0202, 0x9006, 0x10),
    {130, Z3_TS_F_ONOFF, 0, 0, 0, Z3_TS_V_SAME, nullptr, Z3_TS_C_ANY, 0},
    dn(131, 0x0202, 0x9007, 0x10),
    dn(132, 0x0201, 0x9003, 0x30),
};

constexpr z3_ts_dn_codec kAio = {"XM All-in-one thermostat report",
                                 "XM temperature controller set",
                                 kAioDn,
                                 sizeof kAioDn / sizeof kAioDn[0],
                                 Z3_UNK_SKIP,
                                 0,
                                 "tempctr all power error%d",
                                 nullptr,
                                 nullptr,
                                 0,
                                 0};

constexpr z3_ts_up_row u(uint16_t cl, uint16_t attr, uint8_t dp, uint8_t type, uint8_t xf = Z3_TS_X_BYTE,
                         int16_t arg = 0, const z3_ts_map *m = nullptr)
{
    return {cl, attr, dp, type, xf, arg, m, Z3_TS_C_ANY, 0, 0};
}
constexpr uint8_t MAP = Z3_TS_X_MAP;

constexpr z3_ts_up_row kAioUp[] = {
    u(0x0201, 0x9002, 1, PROP_BOOL),
    u(0x0201, 0x0011, 2, PROP_VALUE, Z3_TS_X_S16, 100),
    u(0x0201, 0x0000, 3, PROP_VALUE, Z3_TS_X_S16, 10),
    u(0x0201, 0x001C, 4, PROP_ENUM, MAP, 0, &kModeUp),
    u(0x0201, 0x9001, 12, PROP_BITMAP, Z3_TS_X_NE0),
    u(0x0201, 0x9009, 115, PROP_ENUM),
    u(0x0201, 0x900A, 116, PROP_ENUM),
    u(0x0201, 0x9000, 117, PROP_BOOL),
    u(0x0201, 0x9004, 118, PROP_BOOL),
    u(0x0201, 0x9005, 119, PROP_ENUM),
    u(0x0201, 0x0012, 120, PROP_VALUE, Z3_TS_X_S16),
    u(0x0201, 0x9006, 121, PROP_BOOL),
    u(0x0201, 0x9007, 122, PROP_ENUM),
    u(0x0201, 0x9008, 129, PROP_BOOL),
    u(0x0201, 0x9003, 132, PROP_ENUM),
    u(0x0202, 0x0000, 103, PROP_ENUM, MAP, 0, &kFanSpeedUp),
    u(0x0202, 0x9000, 107, PROP_ENUM, MAP, 0, &kFanDirUp),
    u(0x0202, 0x9001, 123, PROP_BOOL),
    u(0x0202, 0x9002, 124, PROP_BOOL),
    u(0x0202, 0x9003, 125, PROP_ENUM, MAP, 0, &kFreshAirUp),
    u(0x0202, 0x9004, 126, PROP_ENUM, MAP, 0, &kFreshAirUp),
    u(0x0202, 0x9005, 127, PROP_BOOL),
    u(0x0202, 0x9006, 128, PROP_BOOL),
    u(0x0202, 0x9007, 131, PROP_BOOL),
    u(0x0006, 0x0000, 130, PROP_BOOL),
};

constexpr z3_ts_up_codec kAioUpCodec = {"XM All-in-one thermostat report",
                                        kAioUp,
                                        sizeof kAioUp / sizeof kAioUp[0],
                                        0,
                                        130,
                                        "Temperature_controller_XM don't suspport cluster id: 0x%04x.\n",
                                        1,
                                        nullptr};

} // namespace

int kora_z3_DevDataDown_AllInOneThermostat_XM(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    return kora_z3_ts_dn_run(&kAio, uddd, cmd, kind, msg);
}

void kora_z3_data_report_all_in_one_thermostat_XM(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd,
                                                  const uint8_t *payload)
{
    kora_z3_ts_up_run(&kAioUpCodec, msg, dev_id, uddd, payload);
}
