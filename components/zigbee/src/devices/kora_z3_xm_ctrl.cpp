// XM temperature controllers 1 (SM0308A, sub-type 0x21) and 2 (SM0308B, sub-type 0x22): Thermostat
// and Fan Control clusters with manufacturer attributes 0x9000-0x900F and Basic 0x8000-0x8003.
// Mode attributes carry two DPs in their nibbles (0xF: no value); swing attributes two nibbles and
// a mask of the nibbles set.
#include "kora_z3_thermostat.h"

namespace {

constexpr z3_ts_map kNo0xFF = {1, {0xFF}, {Z3_TS_NO_DP}, Z3_TS_MAP_KEEP, 0, nullptr};

constexpr z3_ts_dn_row dn(uint8_t dp, uint8_t frame, uint16_t cl, uint16_t attr, uint8_t type, uint8_t vx)
{
    return {dp, frame, cl, attr, type, vx, nullptr, Z3_TS_C_ANY, 0};
}
constexpr z3_ts_up_row up(uint16_t cl, uint16_t attr, uint8_t dp, uint8_t type, uint8_t xf, int16_t arg = 0,
                          const z3_ts_map *m = nullptr)
{
    return {cl, attr, dp, type, xf, arg, m, Z3_TS_C_ANY, 0, 0};
}

#define W Z3_TS_F_WRITE
#define V Z3_TS_V_SAME
#define COMMON_DN                                                                                              \
    dn(1, Z3_TS_F_ONOFF, 0, 0, 0, V), dn(39, Z3_TS_F_BASIC, 0, 0, 0, V), dn(102, W, 0x0202, 0x0000, 0x30, V), \
        dn(103, W, 0x0201, 0x001C, 0x30, V)

constexpr z3_ts_dn_row kCtrl1Dn[] = {
    COMMON_DN,
    dn(16, W, 0x0201, 0x0012, 0x29, Z3_TS_V_X100),
    dn(104, W, 0x0201, 0x9003, 0x20, Z3_TS_V_NIB_LO),
    dn(105, W, 0x0201, 0x9003, 0x20, Z3_TS_V_NIB_HI),
    dn(106, W, 0x0201, 0x9004, 0x30, V),
};

constexpr z3_ts_dn_row kCtrl2Dn[] = {
    COMMON_DN,
    dn(16, W, 0x0201, 0x0011, 0x29, Z3_TS_V_X100),
    dn(104, W, 0x0202, 0x9000, 0x30, Z3_TS_V_NIB_LO),
    dn(105, W, 0x0202, 0x9000, 0x30, Z3_TS_V_NIB_HI),
    dn(106, W, 0x0201, 0x9009, 0x30, V),
    dn(118, W, 0x0201, 0x9002, 0x10, V),
    dn(119, W, 0x0201, 0x9004, 0x10, V),
    dn(120, W, 0x0201, 0x0012, 0x29, Z3_TS_V_X100),
    dn(121, W, 0x0201, 0x9005, 0x30, V),
    dn(125, W, 0x0202, 0x9002, 0x10, V),
    dn(126, W, 0x0202, 0x9003, 0x30, V),
    dn(127, W, 0x0202, 0x9004, 0x30, V),
    dn(130, W, 0x0202, 0x9005, 0x10, V),
    dn(131, W, 0x0202, 0x9007, 0x10, V),
    dn(132, W, 0x0202, 0x9006, 0x30, V),
    dn(135, W, 0x0201, 0x900F, 0x10, V),
};

#define DN_CODEC(banner, rows)                                                                                 \
    {banner, "XM temperature controller set", rows, sizeof rows / sizeof rows[0], Z3_UNK_IGNORE, 0,           \
     "tempctr switch error %d", "tempctr reset factory error %d", nullptr, 0, 0}
constexpr z3_ts_dn_codec kCtrl1 = DN_CODEC("XM Teperature controller_1 send", kCtrl1Dn);
constexpr z3_ts_dn_codec kCtrl2 = DN_CODEC("XM Teperature controller_2 send", kCtrl2Dn);

#define B Z3_TS_X_BYTE
#define U16 Z3_TS_X_U16
#define MODE_ROWS(cl, attr)                                                                                    \
    up(cl, attr, 104, PROP_VALUE, Z3_TS_X_NIB_LO, 255), up(cl, attr, 105, PROP_VALUE, Z3_TS_X_NIB_HI, 255)
#define SWING_ROWS(attr)                                                                                       \
    up(0x0201, attr, 108, PROP_VALUE, Z3_TS_X_NIB_LO, 0), up(0x0201, attr, 109, PROP_VALUE, Z3_TS_X_NIB_HI, 0), \
        up(0x0201, attr, 107, PROP_VALUE, Z3_TS_X_SWING)
#define TWO_BIT_ROWS(attr)                                                                                     \
    up(0x0201, attr, 112, PROP_VALUE, Z3_TS_X_BITS2, 0), up(0x0201, attr, 113, PROP_VALUE, Z3_TS_X_BITS2, 2)

constexpr z3_ts_up_row kCtrl1Up[] = {
    up(0x0006, 0x0000, 1, PROP_BOOL, B),
    up(0x0201, 0x0000, 24, PROP_VALUE, Z3_TS_X_S16, 10),
    up(0x0201, 0x0012, 16, PROP_VALUE, Z3_TS_X_S16, 100),
    up(0x0201, 0x001C, 103, PROP_VALUE, Z3_TS_X_MAP, 0, &kNo0xFF),
    MODE_ROWS(0x0201, 0x9003),
    up(0x0201, 0x9004, 106, PROP_VALUE, B),
    TWO_BIT_ROWS(0x9006),
    up(0x0201, 0x9007, 114, PROP_VALUE, B),
    SWING_ROWS(0x9008),
    up(0x0201, 0x9009, 110, PROP_VALUE, U16),
    up(0x0201, 0x900A, 111, PROP_VALUE, U16),
    up(0x0202, 0x0000, 102, PROP_VALUE, B),
    up(0x0202, 0x9001, 115, PROP_VALUE, B),
    up(0x0000, 0x8000, 116, PROP_VALUE, U16),
    up(0x0000, 0x8001, 117, PROP_BOOL, B),
    up(0x0000, 0x8002, 39, PROP_BOOL, B),
    up(0x0000, 0x8003, 101, PROP_VALUE, B),
};

constexpr z3_ts_up_row kCtrl2Up[] = {
    up(0x0006, 0x0000, 1, PROP_BOOL, B),
    up(0x0201, 0x0000, 24, PROP_VALUE, Z3_TS_X_S16, 10),
    up(0x0201, 0x0011, 16, PROP_VALUE, Z3_TS_X_S16, 100),
    up(0x0201, 0x0012, 120, PROP_VALUE, Z3_TS_X_S16, 100),
    up(0x0201, 0x001C, 103, PROP_VALUE, Z3_TS_X_MAP, 0, &kNo0xFF),
    up(0x0201, 0x9001, 116, PROP_VALUE, U16),
    up(0x0201, 0x9002, 118, PROP_BOOL, B),
    TWO_BIT_ROWS(0x9003),
    up(0x0201, 0x9004, 119, PROP_BOOL, B),
    up(0x0201, 0x9005, 121, PROP_VALUE, B),
    up(0x0201, 0x9006, 122, PROP_BOOL, B),
    up(0x0201, 0x9007, 123, PROP_VALUE, B),
    up(0x0201, 0x9008, 124, PROP_BOOL, B),
    up(0x0201, 0x9009, 106, PROP_VALUE, B),
    up(0x0201, 0x900A, 117, PROP_VALUE, B),
    up(0x0201, 0x900B, 114, PROP_VALUE, B),
    SWING_ROWS(0x900C),
    up(0x0201, 0x900D, 110, PROP_VALUE, U16),
    up(0x0201, 0x900E, 111, PROP_VALUE, U16),
    up(0x0201, 0x900F, 135, PROP_BOOL, B),
    up(0x0202, 0x0000, 102, PROP_VALUE, B),
    MODE_ROWS(0x0202, 0x9000),
    up(0x0202, 0x9001, 129, PROP_BOOL, B),
    up(0x0202, 0x9002, 125, PROP_BOOL, B),
    up(0x0202, 0x9003, 126, PROP_VALUE, B),
    up(0x0202, 0x9004, 127, PROP_VALUE, B),
    up(0x0202, 0x9005, 130, PROP_BOOL, B),
    up(0x0202, 0x9006, 132, PROP_VALUE, B),
    up(0x0202, 0x9007, 131, PROP_BOOL, B),
    up(0x0202, 0x9008, 115, PROP_VALUE, B),
    up(0x0202, 0x9009, 133, PROP_VALUE, B),
    up(0x0202, 0x900A, 134, PROP_VALUE, B),
    up(0x0202, 0x900B, 128, PROP_VALUE, B),
    up(0x0000, 0x8002, 39, PROP_BOOL, B),
    up(0x0000, 0x8003, 101, PROP_VALUE, B),
};

#define UP_CODEC(banner, rows)                                                                                 \
    {banner, rows, sizeof rows / sizeof rows[0], 1, 0, "don't support CLUSTER ID 0x%04X.", 1, nullptr}
constexpr z3_ts_up_codec kCtrl1UpCodec = UP_CODEC("XM Teperature controller_1 report", kCtrl1Up);
constexpr z3_ts_up_codec kCtrl2UpCodec = UP_CODEC("XM Teperature controller_2 report", kCtrl2Up);

} // namespace

int kora_z3_DevDataDown_TempController1_XM(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    return kora_z3_ts_dn_run(&kCtrl1, uddd, cmd, kind, msg);
}

int kora_z3_DevDataDown_TempController2_XM(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    return kora_z3_ts_dn_run(&kCtrl2, uddd, cmd, kind, msg);
}

void kora_z3_data_report_temp_controller1_XM(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd,
                                             const uint8_t *payload)
{
    kora_z3_ts_up_run(&kCtrl1UpCodec, msg, dev_id, uddd, payload);
}

void kora_z3_data_report_temp_controller2_XM(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd,
                                             const uint8_t *payload)
{
    kora_z3_ts_up_run(&kCtrl2UpCodec, msg, dev_id, uddd, payload);
}
