// XM M3 temperature controllers (SM0308C-F, sub-types 0x23-0x26): one codec pair whose rows name
// the sub-types they apply to. Temperatures travel in hundredths of a degree, unscaled.
#include "kora_z3_thermostat.h"

namespace {

// Sub-type masks: bit (sub-type & 0x1F).
constexpr uint16_t C = 1 << 3, D = 1 << 4, E = 1 << 5, F = 1 << 6, ALL = C | D | E | F;

// One listed pair, 0xFF and 22, with Z3_TS_MAP_MINUS1 as the mode of the map. The report row for
// attribute 0x8001 of cluster 0x0000 is its one user and yields the enum of DP 101.
constexpr z3_ts_map kLevel = {1, {0xFF}, {22}, Z3_TS_MAP_MINUS1, 0, nullptr};

// Builds a row that writes one DP to one attribute, value unchanged, for the sub-types in mask.
// type is the ZCL data type that goes with the value: 0x10 boolean, 0x20 and 0x21 unsigned 8 and
// 16 bit, 0x29 signed 16 bit, 0x30 enum8. It has to match the type the device gives the attribute.
constexpr z3_ts_dn_row dn(uint8_t dp, uint16_t mask, uint16_t cl, uint16_t attr, uint8_t type)
{
    return {dp, Z3_TS_F_WRITE, cl, attr, type, Z3_TS_V_SAME, nullptr, Z3_TS_C_SUBMASK, mask};
}

// A DP may have several rows as long as their masks do not overlap. Sub-type 0x26 gives bit 0x26 &
// 0x1F = 6, which is F, so its DP 102 goes to attribute 0x9000 as an enum, while 0x25 (E) sends DP
// 102 to 0x900E as a uint8. Sub-type 0x24 (D) has no row for DPs 102, 103 and 119. Different DPs
// may also share an attribute, as 2 and 120 share 0x0012. The DP 1 row has no mask and stands for
// the on/off switch, not for an attribute write.
constexpr z3_ts_dn_row kM3Dn[] = {
    {1, Z3_TS_F_ONOFF, 0, 0, 0, Z3_TS_V_SAME, nullptr, Z3_TS_C_ANY, 0},
    dn(2, ALL, 0x0201, 0x0012, 0x29),
    dn(16, ALL, 0x0201, 0x0011, 0x29),
    dn(39, ALL, 0x0000, 0x8002, 0x10),
    dn(64, ALL, 0x0202, 0x9009, 0x30),
    dn(101, ALL, 0x0202, 0x900A, 0x30),
    dn(102, C | F, 0x0202, 0x9000, 0x30),
    dn(102, E, 0x0202, 0x900E, 0x20),
    dn(103, C | F, 0x0201, 0x001C, 0x30),
    dn(103, E, 0x0202, 0x9008, 0x30),
    dn(104, ALL, 0x0202, 0x9001, 0x30),
    dn(105, ALL, 0x0202, 0x9002, 0x30),
    dn(108, ALL, 0x0201, 0x900B, 0x30),
    dn(109, ALL, 0x0201, 0x900C, 0x10),
    dn(112, ALL, 0x0202, 0x900D, 0x30),
    dn(118, ALL, 0x0201, 0x9001, 0x10),
    dn(119, C, 0x0201, 0x9002, 0x30),
    dn(119, F, 0x0201, 0x900A, 0x10),
    dn(120, ALL, 0x0201, 0x0012, 0x29),
    dn(121, ALL, 0x0201, 0x900B, 0x30),
    dn(125, ALL, 0x0202, 0x9007, 0x10),
    dn(126, ALL, 0x0202, 0x9009, 0x30),
    dn(127, ALL, 0x0202, 0x9008, 0x30),
    dn(128, F, 0x0202, 0x9011, 0x21), // the 16-bit attribute the report of DP 128 reads
    dn(131, ALL, 0x0202, 0x900D, 0x30),
    dn(135, ALL, 0x0201, 0x900C, 0x10),
    dn(141, ALL, 0x0202, 0x900A, 0x30),
    dn(143, ALL, 0x0201, 0x9002, 0x30),
};

// The row count is computed from the table, so a row can be added or dropped above without
// touching this record.
constexpr z3_ts_dn_codec kM3 = {"XM Teperature controller_M3 send",
                                "XM temperature controller set",
                                kM3Dn,
                                sizeof kM3Dn / sizeof kM3Dn[0],
                                Z3_UNK_IGNORE,
                                0,
                                "tempctr switch error %d",
                                nullptr,
                                "don't support ucType 0x%04X.",
                                0,
                                0};

// Builds one report row. The mask comes third here so that the table reads by sub-type, though the
// record stores it near its end. Without the optional arguments the value is taken as a single
// byte; for BIT rows arg is the bit number, and a map goes with Z3_TS_X_MAP.
constexpr z3_ts_up_row u(uint16_t cl, uint16_t attr, uint16_t mask, uint8_t dp, uint8_t type,
                         uint8_t xf = Z3_TS_X_BYTE, int16_t arg = 0, const z3_ts_map *m = nullptr)
{
    return {cl, attr, dp, type, xf, arg, m, Z3_TS_C_SUBMASK, mask, 0};
}
constexpr uint8_t U16 = Z3_TS_X_U16, S16 = Z3_TS_X_S16, BIT = Z3_TS_X_BIT;
constexpr uint8_t BO = PROP_BOOL, VA = PROP_VALUE, EN = PROP_ENUM;

// One attribute can feed several DPs: the three BIT rows of 0x8000 give DPs 106, 124 and 129 from
// bits 0, 1 and 2. The DP can also depend on the sub-type: 0x0012 is reported as DP 2 for D and as
// DP 120 for F, though the downlink table takes both DPs from all four sub-types. A DP changed
// here may have a row in kM3Dn that must change with it.
constexpr z3_ts_up_row kM3Up[] = {
    u(0x0006, 0x0000, ALL, 1, BO),
    u(0x0000, 0x8000, ALL, 106, BO, BIT, 0),
    u(0x0000, 0x8000, ALL, 124, BO, BIT, 1),
    u(0x0000, 0x8000, ALL, 129, BO, BIT, 2),
    u(0x0000, 0x8001, ALL, 101, EN, Z3_TS_X_MAP, 0, &kLevel),
    u(0x0000, 0x8002, ALL, 39, BO),
    u(0x0000, 0x8007, C, 117, BO, BIT, 0),
    u(0x0000, 0x8007, E, 110, BO, BIT, 1),
    u(0x0000, 0x8007, F, 117, VA),
    u(0x0000, 0x8008, C, 121, VA, U16),
    u(0x0000, 0x8008, D | E, 103, VA, U16),
    u(0x0000, 0x8008, F, 123, VA, U16),
    u(0x0000, 0x8009, C, 118, VA),
    u(0x0000, 0x8009, D | E, 101, VA),
    u(0x0000, 0x8009, F, 122, VA),
    u(0x0201, 0x0000, C | E | F, 24, VA, S16),
    u(0x0201, 0x0000, D, 3, VA, S16),
    u(0x0201, 0x0011, ALL, 16, VA, S16),
    u(0x0201, 0x0012, D, 2, VA, S16),
    u(0x0201, 0x0012, F, 120, VA, S16),
    u(0x0201, 0x001C, ALL, 103, EN),
    u(0x0201, 0x9000, ALL, 34, VA, U16),
    u(0x0201, 0x9001, ALL, 118, BO),
    u(0x0201, 0x9002, C, 119, EN),
    u(0x0201, 0x9002, F, 143, EN),
    u(0x0201, 0x9003, ALL, 116, VA, U16),
    u(0x0201, 0x9004, ALL, 114, VA, U16),
    u(0x0201, 0x9005, C, 120, VA),
    u(0x0201, 0x9005, F, 144, VA),
    u(0x0201, 0x9006, ALL, 110, VA, U16),
    u(0x0201, 0x9007, ALL, 111, VA, U16),
    u(0x0201, 0x9008, ALL, 113, EN),
    u(0x0201, 0x9009, ALL, 112, EN),
    u(0x0201, 0x900A, ALL, 119, BO),
    u(0x0201, 0x900B, D, 108, EN),
    u(0x0201, 0x900B, F, 121, EN),
    u(0x0201, 0x900C, D, 109, BO),
    u(0x0201, 0x900C, F, 135, BO),
    u(0x0201, 0x900D, D, 102, BO),
    u(0x0201, 0x900D, F, 140, BO),
    u(0x0202, 0x9000, ALL, 102, EN),
    u(0x0202, 0x9001, ALL, 104, EN),
    u(0x0202, 0x9002, ALL, 105, EN),
    u(0x0202, 0x9004, ALL, 115, VA),
    u(0x0202, 0x9005, ALL, 109, VA),
    u(0x0202, 0x9006, ALL, 108, VA),
    u(0x0202, 0x9007, ALL, 125, BO),
    u(0x0202, 0x9008, E, 103, EN),
    u(0x0202, 0x9008, F, 127, EN),
    u(0x0202, 0x9009, E, 64, EN),
    u(0x0202, 0x9009, F, 126, EN),
    u(0x0202, 0x900A, E, 101, EN),
    u(0x0202, 0x900A, F, 141, EN),
    u(0x0202, 0x900D, E, 112, EN),
    u(0x0202, 0x900D, F, 131, EN),
    u(0x0202, 0x900E, E, 102, VA),
    u(0x0202, 0x900E, F, 133, VA),
    u(0x0202, 0x900F, E, 104, VA),
    u(0x0202, 0x900F, F, 134, VA),
    u(0x0202, 0x9010, E, 106, VA),
    u(0x0202, 0x9010, F, 142, VA),
    u(0x0202, 0x9011, E, 105, VA, U16),
    u(0x0202, 0x9011, F, 128, VA, U16),
    u(0x0202, 0x9012, E, 107, VA, U16),
    u(0x0202, 0x9012, F, 137, VA, U16),
    u(0x0202, 0x9013, E, 108, VA, U16),
    u(0x0202, 0x9013, F, 138, VA, U16),
    u(0x0202, 0x9014, E, 109, VA, U16),
    u(0x0202, 0x9014, F, 139, VA, U16),
    u(0x0202, 0x9015, E, 113, VA),
    u(0x0202, 0x9015, F, 136, VA),
};

constexpr z3_ts_up_codec kM3UpCodec = {"XM M3 Teperature controller report",
                                       kM3Up,
                                       sizeof kM3Up / sizeof kM3Up[0],
                                       1,
                                       0,
                                       "don't support cluster ID 0x%04X.",
                                       0,
                                       "don't support ucType 0x%04X."};

} // namespace

int kora_z3_DevDataDown_TempControllerM3_XM(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    return kora_z3_ts_dn_run(&kM3, uddd, cmd, kind, msg);
}

void kora_z3_data_report_temp_controller_m3_XM(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd,
                                               const uint8_t *payload)
{
    kora_z3_ts_up_run(&kM3UpCodec, msg, dev_id, uddd, payload);
}
