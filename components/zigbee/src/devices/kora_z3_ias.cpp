// IAS zone sensors (type 0): the downlink rows per sub-type, the zone-status translation, and the
// report rows of the measurement and private clusters; the PM2.5 and formaldehyde floats, the
// illuminance conversion and the extended status are code.
#include "kora_z3_codec.h"

#include "pal_log.h"
#include "uni_utilities.h"

#include <math.h>
#include <string.h>

namespace {

constexpr uint8_t D = Z3_SEND_DIRECT, G = Z3_SEND_DEV_GROUP, ANY = Z3_DT_ANY;
constexpr uint8_t V_BOOL = 0, V_VALUE = 1, V_STR = 2, V_ENUM = 3, V_BITMAP = 4;
constexpr uint8_t NONE = Z3_SCE_NONE;

#define W(dp, cl, attr, tp) {dp, dp, cl, 1, 0x02, Z3_DN_WRITE, attr, tp, 0, D, 1, NONE, 0, ANY}
#define WT(dp, cl, attr, tp, dt) {dp, dp, cl, 1, 0x02, Z3_DN_WRITE, attr, tp, 0, D, 1, NONE, 0, dt}
// dp_lo dp_hi cluster cmd_type cmd_id xf attr zcl_type arg send ep sce sce_arg dp_type
constexpr z3_dn_row k_pre[] = { // squawk for DP 16 = true (every sub-type but 1)
    {16, 16, 0x0502, 2, 0x01, Z3_DN_IF_TRUE, 0, 0, 0, D, 1, NONE, 0, V_BOOL},
    {},
};
constexpr z3_dn_row k_common[] = {
    WT(6, 0x0500, 0x0013, 0x20, V_VALUE),
    WT(9, 0x0500, 0x0013, 0x20, V_VALUE),
    {104, 104, 0x0003, 2, 0x00, Z3_DN_IDENTIFY_SECS, 0, 0, 0, D, 1, NONE, 0, ANY},
    // Known DPs without a row for the sub-type: no frame.
    {2, 16, 0, 0, 0, Z3_DN_SKIP, 0, 0, 0, D, 1, NONE, 0, ANY},
    {21, 22, 0, 0, 0, Z3_DN_SKIP, 0, 0, 0, D, 1, NONE, 0, ANY},
    {24, 24, 0, 0, 0, Z3_DN_SKIP, 0, 0, 0, D, 1, NONE, 0, ANY},
    {26, 27, 0, 0, 0, Z3_DN_SKIP, 0, 0, 0, D, 1, NONE, 0, ANY},
    {30, 30, 0, 0, 0, Z3_DN_SKIP, 0, 0, 0, D, 1, NONE, 0, ANY},
    {},
};
constexpr z3_dn_row k_s0[] = {
    WT(6, 0x0500, 0x0013, 0x20, V_ENUM), WT(9, 0x0500, 0x0013, 0x20, V_ENUM),
    WT(10, 0x0500, 0xF001, 0x20, V_ENUM), WT(11, 0x0500, 0xF002, 0x21, V_VALUE), {},
};
constexpr z3_dn_row k_s1[] = {
    W(9, 0xE002, 0xD000, 0x30), W(10, 0xE002, 0xD001, 0x20), W(13, 0xE002, 0xD002, 0x10),
    W(14, 0xE002, 0xD003, 0x30), W(15, 0xE002, 0xD004, 0x20), W(16, 0xE002, 0xD005, 0x10), {},
};
constexpr z3_dn_row k_s8[] = {
    W(21, 0xE002, 0xA002, 0x21),
    {22, 22, 0xE002, 2, 0x00, Z3_DN_U8, 0, 0, 0, D, 1, NONE, 0, ANY},
    {},
};
constexpr z3_dn_row k_s9[] = {
    {26, 26, 0xE002, 2, 0x00, Z3_DN_U16_BE, 0, 0, 0, D, 1, NONE, 0, ANY},
    {},
};
constexpr z3_dn_row k_s10[] = {
    W(4, 0xE002, 0xE00B, 0x21), W(12, 0xE002, 0xE001, 0x21), W(13, 0xE002, 0xE002, 0x21),
    W(14, 0xE002, 0xE003, 0x21), W(15, 0xE002, 0xE004, 0x20), W(16, 0xE002, 0xE005, 0x20),
    W(24, 0xE002, 0xE009, 0x20), W(27, 0xE002, 0xE00C, 0x10), {},
};
constexpr z3_dn_row k_s11[] = {
    W(2, 0xE002, 0xA001, 0x10), W(3, 0xE002, 0xF001, 0x30), W(4, 0xE002, 0xC001, 0x30),
    W(5, 0xE002, 0xD001, 0x21), W(6, 0xE002, 0xC002, 0x30),
    {7, 7, 0x0006, 2, 0x01, Z3_DN_ONOFF_NZ, 0, 0, 0, D, 1, NONE, 0, ANY},
    W(8, 0xE001, 0xD010, 0x30), W(9, 0xE002, 0xC003, 0x30),
    {10, 10, 0x0006, 2, 0x42, Z3_DN_TIMED_ON, 0, 0, 0, D, 1, NONE, 0, ANY},
    {11, 11, 0xE000, 2, 0xF8, Z3_DN_HEX_TEXT, 0, 0, 0, D, 1, NONE, 0, V_STR},
    {},
};
constexpr z3_dn_row k_s21[] = {
    W(4, 0xE002, 0xE200, 0x30),
    {5, 5, 0x0008, 2, 0xF0, Z3_DN_U16_LE, 0, 0, 0, G, 1, NONE, 0, ANY},
    {7, 7, 0x0006, 2, 0x01, Z3_DN_ONOFF, 0, 0, 0, G, 1, NONE, 0, ANY},
    W(9, 0xE002, 0xE201, 0x10), W(10, 0xE002, 0xE204, 0x10), W(22, 0xE002, 0xE202, 0x21),
    W(30, 0xE002, 0xE203, 0x21), {},
};
#undef W
#undef WT
constexpr z3_dn_row k_none[] = {{}};

#define CODEC(name, ...)                                                                                               \
    constexpr const z3_dn_row *t_##name[] = {__VA_ARGS__};                                                             \
    constexpr z3_dn_codec c_##name = {"Ias Zone set", nullptr, t_##name, (uint8_t)(sizeof t_##name / sizeof t_##name[0]), \
                                      nullptr, 0, Z3_UNK_STOP, Z3_FAIL_LAST, Z3_WT_SKIP, Z3_SCE_EP1_FIRST};
CODEC(s0, k_pre, k_s0, k_common)
CODEC(s1, k_s1, k_common)
CODEC(s8, k_pre, k_s8, k_common)
CODEC(s9, k_pre, k_s9, k_common)
CODEC(s10, k_pre, k_s10, k_common)
CODEC(s11, k_pre, k_s11, k_common)
CODEC(s21, k_pre, k_s21, k_common)
CODEC(other, k_pre, k_none, k_common)
#undef CODEC

void append_i(uint8_t dpid, uint8_t tp, int32_t v, obj_dp_data *dps, uint32_t *cnt)
{
    if (*cnt < 10)
        kora_z3_dp_data_append(dpid, tp, &v, 4, 0, dps, cnt);
}

void report(const char *dev_id, obj_dp_data *dps, uint32_t cnt, uint8_t kind, const char *fail)
{
    if (!cnt)
        return;
    int r = kora_z3_dev_dp_report(dev_id, dps, cnt, kind);
    if (r != 0)
        PR_ERR(fail ? fail : "report_dev_dp_json_cycle op_ret:%d", r);
    kora_z3_dp_data_free(dps, cnt);
}

} // namespace

int kora_z3_DevDataDown_IasZone(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!kind)
        return -1; // no raw mapping
    uint8_t st = kora_z3_uddd_subtype(uddd);
    PR_DEBUG("Sensor ucQxType:%d\n", st);
    const z3_dn_codec *c = st == 0    ? &c_s0
                           : st == 1  ? &c_s1
                           : st == 8  ? &c_s8
                           : st == 9  ? &c_s9
                           : st == 10 ? &c_s10
                           : st == 11 ? &c_s11
                           : st == 21 ? &c_s21
                                      : &c_other;
    return kora_z3_dn_run(c, cmd, kind, msg);
}

void kora_z3_ias_zone_status_to_dp(const char *dev_id, uint32_t uddd, uint16_t zs, uint8_t kind)
{
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    if ((st >> 4) == 1) {
        PR_DEBUG("Bosch sensor");
        kora_z3_bosch_ias_zone_report(dev_id, uddd, zs, kind);
        return;
    }
    const int a1 = zs & 1, a2 = (zs >> 1) & 1, tamper = (zs >> 2) & 1, trouble = (zs >> 6) & 1;
    obj_dp_data d[10];
    uint32_t n = 0;
    if (!kora_z3_uddd_is_std_dev(uddd)) {
        if (st == 3) {
            append_i(101, V_BOOL, tamper, d, &n);
            append_i(102, V_BOOL, a1, d, &n);
        } else if (st == 1) {
            append_i(101, V_BOOL, a1 || a2, d, &n);
            append_i(104, V_BOOL, tamper, d, &n);
        } else {
            append_i(101, V_BOOL, a1 || a2, d, &n);
        }
        report(dev_id, d, n, kind, nullptr);
        return;
    }
    switch (st) {
    case 6: {
        int v = !a1 ? 0 : (zs >> 11) & 1 ? 2 : (zs >> 12) & 1 ? 3 : (zs >> 10) & 1 ? 1 : trouble ? 4 : 0;
        append_i(1, V_ENUM, v, d, &n);
        append_i(5, V_BOOL, tamper, d, &n);
        break;
    }
    case 5:
        append_i(23, V_BOOL, a1, d, &n);
        append_i(24, V_BOOL, tamper, d, &n);
        report(dev_id, d, n, kind, "QX_TYPE_REMOTE_ALARM report_dev_dp_json_cycle op_ret:%d");
        return;
    case 8:
        append_i(23, V_BOOL, a2, d, &n);
        report(dev_id, d, n, kind, "QX_IAS_ZONE_REMOTE_ALARM_B report_dev_dp_json_cycle op_ret:%d");
        return;
    case 1:
        append_i(1, V_BOOL, a1, d, &n);
        append_i(4, V_BOOL, tamper, d, &n);
        break;
    case 9:
        append_i(4, V_BOOL, tamper, d, &n);
        break;
    case 10:
        append_i(1, V_ENUM, a1, d, &n);
        append_i(25, V_BOOL, tamper, d, &n);
        break;
    default: {
        // One report per DP, in order.
        obj_dp_data one[1];
        uint32_t k = 0;
        append_i(1, V_ENUM, !a1, one, &k);
        report(dev_id, one, k, kind, nullptr);
        struct {
            uint8_t dp, tp;
            int v;
        } more[2];
        int m = 0;
        if (st == 0)
            more[m++] = {5, V_BOOL, tamper};
        else if (st == 2) {
            more[m++] = {4, V_BOOL, tamper};
            more[m++] = {11, V_BITMAP, trouble};
        } else if (st == 3) {
            more[m++] = {6, V_ENUM, a2};
            more[m++] = {5, V_BOOL, tamper};
        } else if (st == 4)
            more[m++] = {11, V_BITMAP, trouble};
        for (int i = 0; i < m; i++) {
            k = 0;
            append_i(more[i].dp, more[i].tp, more[i].v, one, &k);
            report(dev_id, one, k, kind, nullptr);
        }
        return;
    }
    }
    report(dev_id, d, n, kind, nullptr);
}

namespace {

// cluster attr dp_rule a b dp_type xf mul div flags arg — rows per sub-type of the private cluster
#define R(attr, dp, tp, xf) {0xE002, attr, Z3_UP_DP_FIXED, dp, 0, tp, xf, 0, 0, 0, 0}
constexpr z3_up_row k_up_e002_1[] = {R(0xD000, 9, V_ENUM, Z3_UP_BYTE),  R(0xD001, 10, V_VALUE, Z3_UP_BYTE),
                                     R(0xD002, 13, V_BOOL, Z3_UP_BYTE), R(0xD003, 14, V_ENUM, Z3_UP_BYTE),
                                     R(0xD004, 15, V_VALUE, Z3_UP_BYTE), R(0xD005, 16, V_BOOL, Z3_UP_BYTE)};
constexpr z3_up_row k_up_e002_8[] = {R(0xA002, 21, V_VALUE, Z3_UP_U16)};
constexpr z3_up_row k_up_e002_21[] = {R(0xE200, 4, V_ENUM, Z3_UP_BYTE), R(0xE201, 9, V_BOOL, Z3_UP_BYTE),
                                      R(0xE204, 10, V_BOOL, Z3_UP_BYTE), R(0xE202, 22, V_VALUE, Z3_UP_U16),
                                      R(0xE203, 30, V_VALUE, Z3_UP_U16)};
#undef R
// Attribute-list mappings of sub-types 11 and 10: id, DP, type, bytes.
struct list_map {
    uint16_t attr;
    uint8_t dp, tp, bytes;
};
constexpr list_map k_list_11[] = {{0xA001, 2, V_BOOL, 1}, {0xF001, 3, V_ENUM, 1}, {0xC001, 4, V_ENUM, 1},
                                  {0xC002, 6, V_ENUM, 1}, {0xC003, 9, V_ENUM, 1}, {0xD001, 5, V_VALUE, 2}};
constexpr list_map k_list_10[] = {{0xE000, 11, V_ENUM, 1},  {0xE001, 12, V_VALUE, 2}, {0xE002, 13, V_VALUE, 2},
                                  {0xE003, 14, V_VALUE, 2}, {0xE004, 15, V_VALUE, 1}, {0xE005, 16, V_VALUE, 1},
                                  {0xE006, 17, V_VALUE, 1}, {0xE007, 18, V_VALUE, 1}, {0xE008, 21, V_VALUE, 2},
                                  {0xE009, 24, V_BOOL, 1},  {0xE00A, 19, V_VALUE, 2}, {0xE00B, 4, V_VALUE, 2},
                                  {0xE00C, 27, V_BOOL, 1}};

void list_run(const z3_zcl_msg *msg, const uint8_t *payload, const list_map *m, size_t nm, obj_dp_data *d,
              uint32_t *n)
{
    z3_attr_item items[20];
    int32_t cnt = 0;
    if (kora_z3_GetAttributerList(payload, msg->data_len, msg->cmd_id, items, 20, &cnt) != 0)
        return;
    for (int32_t i = 0; i < cnt; i++)
        for (size_t k = 0; k < nm; k++)
            if (m[k].attr == items[i].attr_id) {
                uint32_t v = 0;
                for (uint16_t b = 0; b < items[i].len && b < m[k].bytes; b++)
                    v |= (uint32_t)items[i].val[b] << (8 * b);
                append_i(m[k].dp, m[k].tp, (int32_t)v, d, n);
            }
}

// Four bytes taken as a big-endian IEEE-754 single.
bool be_float(const z3_zcl_msg *msg, const uint8_t *payload, float *f)
{
    uint8_t b[32];
    int32_t n = 0;
    if (kora_z3_GetAttributerVal(payload, msg->data_len, 0x0000, b, sizeof b, &n, msg->cmd_id) != 0 || n < 4) {
        PR_ERR("don't support attr.");
        return false;
    }
    uint32_t u = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    memcpy(f, &u, 4);
    PR_DEBUG("####ucVal[3]：0x%02x, ucVal[2]：0x%02x, ucVal[1]：0x%02x, ucVal[0]：0x%02x", b[0], b[1], b[2], b[3]);
    return true;
}

void ias_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    const bool std_dev = kora_z3_uddd_is_std_dev(uddd);
    obj_dp_data d[10];
    uint32_t n = 0;
    uint32_t u = 0;
    int32_t s = 0;
    switch (msg->cluster_id) {
    case 0x0500:
        if (kora_z3_attr_u32(msg, payload, 0x0002, &u, nullptr) == 0) {
            PR_DEBUG("attributer id: 0x%04x, ucZoneStatus val is: 0x%x.\n", 2, (unsigned)(u & 0xFFFF));
            kora_z3_ias_zone_status_to_dp(dev_id, uddd, (uint16_t)u, (uint8_t)msg->read_mode);
        }
        if (std_dev && kora_z3_attr_u32(msg, payload, 0x0013, &u, nullptr) == 0) {
            if (st == 6)
                append_i(6, V_VALUE, (uint8_t)u, d, &n);
            else if (st == 0)
                append_i(9, V_ENUM, (uint8_t)u, d, &n);
        }
        if (std_dev && st == 0 && kora_z3_attr_u32(msg, payload, 0xF001, &u, nullptr) == 0)
            append_i(10, V_ENUM, (uint8_t)u, d, &n);
        if (std_dev && st == 0 && kora_z3_attr_u32(msg, payload, 0xF002, &u, nullptr) == 0)
            append_i(11, V_VALUE, (uint16_t)u, d, &n);
        break;
    case 0x0400: {
        if (kora_z3_attr_u32(msg, payload, 0x0000, &u, nullptr) != 0)
            break;
        u &= 0xFFFF;
        if (u == 0xFFFF) {
            PR_ERR("error sMeasureVal = 0x%04x", (unsigned)u);
            return;
        }
        int32_t lux = u ? (int32_t)(pow(10.0, (double)((float)(u - 1) / 10000.0f)) + 0.5) : 0;
        PR_DEBUG("sMeasureVal = %d, tmp_value = %d", (int)u, (int)lux);
        if (st == 16)
            append_i(101, V_VALUE, lux, d, &n);
        else if (std_dev && st == 0)
            append_i(6, V_VALUE, lux, d, &n);
        else if (std_dev && st == 10)
            append_i(20, V_VALUE, lux, d, &n);
        else if (st != 21)
            PR_DEBUG("Don't support type.%x.", st);
        if (st == 21)
            append_i(21, V_VALUE, lux, d, &n);
        break;
    }
    case 0x0402:
        if (kora_z3_attr_u32(msg, payload, 0x0000, &u, nullptr) != 0) {
            PR_DEBUG("don't support attr.");
            break;
        }
        s = (int16_t)(uint16_t)u / 10;
        if (st == 0 || st == 16 || st == 17)
            append_i(7, V_VALUE, s, d, &n);
        else if (st == 19)
            append_i(101, V_VALUE, s, d, &n);
        else if (st == 9)
            append_i(18, V_VALUE, s, d, &n);
        else if (st == 10)
            append_i(22, V_VALUE, s, d, &n);
        else
            PR_DEBUG("Don't support type.%x.", st);
        break;
    case 0x0405:
        if (kora_z3_attr_u32(msg, payload, 0x0000, &u, nullptr) != 0) {
            PR_DEBUG("don't support attr.");
            break;
        }
        s = (int32_t)(uint16_t)u / 100;
        if (st == 0)
            append_i(8, V_VALUE, s, d, &n);
        else if (st == 9)
            append_i(19, V_VALUE, s, d, &n);
        else if (st == 10)
            append_i(23, V_VALUE, s, d, &n);
        else
            PR_DEBUG("Don't support type.%x.", st);
        break;
    case 0xE002:
        if (st == 1)
            kora_z3_up_run(k_up_e002_1, 6, msg, dev_id, payload, d, &n, 10);
        else if (st == 8)
            kora_z3_up_run(k_up_e002_8, 1, msg, dev_id, payload, d, &n, 10);
        else if (st == 21)
            kora_z3_up_run(k_up_e002_21, 5, msg, dev_id, payload, d, &n, 10);
        else if (st == 9) {
            if (kora_z3_attr_u32(msg, payload, 0xB002, &u, nullptr) == 0)
                append_i(1, V_ENUM, (uint8_t)u, d, &n);
            else if (kora_z3_attr_u32(msg, payload, 0xB001, &u, nullptr) == 0)
                append_i(26, V_VALUE, (uint16_t)u, d, &n);
            else if (kora_z3_attr_u32(msg, payload, 0xB003, &u, nullptr) == 0) {
                PR_DEBUG("####voc_val = %d", (int)(uint16_t)u);
                append_i(21, V_VALUE, (uint16_t)u, d, &n);
            } else
                PR_DEBUG("don't support attr.");
        } else if (st == 11)
            list_run(msg, payload, k_list_11, sizeof k_list_11 / sizeof k_list_11[0], d, &n);
        else if (st == 10)
            list_run(msg, payload, k_list_10, sizeof k_list_10 / sizeof k_list_10[0], d, &n);
        else {
            PR_ERR("KORA_ZCL_SENSOR_PRIVATE_CLUSTER_ID No matching ucQxType:%d", st);
            return;
        }
        break;
    case 0x0B05:
        if (st == 16 && kora_z3_attr_u32(msg, payload, 0x011D, &u, nullptr) == 0)
            append_i(102, V_VALUE, (uint8_t)u * 10, d, &n);
        break;
    case 0x040D:
        if (st != 9)
            PR_DEBUG("don't support type:%d.", st);
        else if (kora_z3_attr_u32(msg, payload, 0x0000, &u, nullptr) == 0)
            append_i(2, V_VALUE, (uint16_t)u, d, &n);
        break;
    case 0x042A:
    case 0x042B: {
        float f = 0;
        if (st != 9)
            PR_DEBUG("don't support type:%d.", st);
        else if (be_float(msg, payload, &f)) {
            bool pm = msg->cluster_id == 0x042A;
            double v = pm ? f : (double)f * 1000.0;
            PR_DEBUG(pm ? "####PM_val = %f" : "####val = %f", v);
            // Out-of-range floats (NaN, huge) report 0 rather than an undefined conversion.
            int32_t iv = (v == v && v > -2147483648.0 && v < 2147483648.0) ? (int32_t)v : 0;
            append_i(pm ? 20 : 22, V_VALUE, iv, d, &n);
        }
        break;
    }
    case 0xE001:
        if (st != 11)
            PR_DEBUG("don't support type:%d.", st);
        else if (kora_z3_attr_u32(msg, payload, 0xD010, &u, nullptr) == 0)
            append_i(8, V_ENUM, (uint8_t)u, d, &n);
        break;
    case 0xE000: {
        uint8_t b[32];
        int32_t l = 0;
        if (st == 11 &&
            kora_z3_GetAttributerVal(payload, msg->data_len, 0xD002, b, sizeof b, &l, msg->cmd_id) == 0) {
            char hex[2 * sizeof b + 1];
            uni_bytes2hexstr(hex, b, (uint32_t)l);
            if (n < 10)
                kora_z3_dp_data_append(11, V_STR, hex, (uint32_t)strlen(hex), 0, d, &n);
        }
        break;
    }
    case 0x0006: {
        static const list_map m[] = {{0x0000, 7, V_BOOL, 1}, {0x4001, 10, V_VALUE, 2}, {0x4002, 10, V_VALUE, 2}};
        if (st == 11)
            list_run(msg, payload, m, 3, d, &n);
        break;
    }
    default:
        PR_ERR("Wraing: Don't support cluster id: 0x%x.\n", msg->cluster_id);
        return;
    }
    report(dev_id, d, n, (uint8_t)msg->read_mode, nullptr);
}

void ias_cmd(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    const uint8_t st = kora_z3_uddd_subtype(uddd);
    if (msg->cluster_id == 0x0500) {
        if (msg->cmd_id == 0x01) {
            PR_DEBUG("Waring: don't handle???.\n");
            return;
        }
        if (msg->cmd_id != 0x00) {
            PR_ERR("Waring: don't susport qx command :0x%x.\n", msg->cmd_id);
            return;
        }
        if (msg->data_len < 2)
            return; // too short for a zone status
        uint16_t zs = (uint16_t)(payload[0] | payload[1] << 8);
        PR_DEBUG("usZoneStatus :0x%02x.\n", zs);
        if (st != 11) {
            kora_z3_ias_zone_status_to_dp(dev_id, uddd, zs, (uint8_t)msg->read_mode);
            return;
        }
        if (msg->data_len < 3)
            return;
        uint8_t ext = payload[2];
        PR_DEBUG("extend_status:%x.", ext);
        obj_dp_data d[2];
        uint32_t n = 0;
        if (ext & 2)
            append_i(1, V_ENUM, (zs & 2) ? 0 : 1, d, &n);
        if (ext & 4)
            append_i(12, V_BOOL, (zs >> 2) & 1, d, &n);
        report(dev_id, d, n, (uint8_t)msg->read_mode, nullptr);
        return;
    }
    if (msg->cluster_id == 0xE002) {
        if (st != 8) {
            PR_DEBUG("No't has match ucQxType:%d", st);
            return;
        }
        if (msg->data_len < 1)
            return;
        obj_dp_data d[1];
        uint32_t n = 0;
        append_i(22, V_ENUM, payload[0], d, &n);
        report(dev_id, d, n, (uint8_t)msg->read_mode, nullptr);
        return;
    }
    PR_ERR("Wraing: Don't support cluster id: 0x%x.\n", msg->cluster_id);
}

} // namespace

void kora_z3_data_report_ias_zone(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (msg->cmd_type == 1)
        ias_attr(msg, dev_id, uddd, payload);
    else if (msg->cmd_type == 2)
        ias_cmd(msg, dev_id, uddd, payload);
    else
        PR_ERR("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
}
