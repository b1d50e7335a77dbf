// Warning devices (kit type 15) on the IAS WD cluster 0x0502: the plain sirens and sub-type 0x91,
// the siren with a light (on/off, colour on 0x0300, another volume scale). Every downlink frame
// goes from endpoint 1 to endpoint 1.
#include "kora_z3_codec.h"

#include "pal_log.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr uint8_t DIRECT = Z3_SEND_DIRECT, ANY = Z3_DT_ANY;
// These numbers are compared with the incoming dp->type and are also the type given to each
// reported DP, so both directions share them.
constexpr uint8_t V_BOOL = 0, V_VALUE = 1, V_STRING = 2, V_ENUM = 3;
constexpr uint16_t WD = 0x0502;
constexpr uint8_t WD_LIGHT = 0x91;

#define WD_F_SKIP_TYPE 0x01  // a DP of another type is skipped without a frame
#define WD_F_SKIP_RANGE 0x02 // a value out of range is skipped without a frame
#define WD_F_END 0x04        // the command ends with this DP's send

// One downlink rule: the DP number and type it accepts, the check and mapping of the value, and
// the frame to send. wd_down applies the fields in that order: type, range, map, send.
struct wd_row {
    uint8_t dpid;
    uint8_t dp_type;
    int16_t lo, hi;      // accepted values; hi < lo: any
    uint8_t map_n;       // values 0..map_n-1 are sent as map[value], others as map_default
    int16_t map[4];
    int16_t map_default;
    uint8_t flags;
    z3_dn_row row;
};

// Attribute write on the WD cluster, with 0x02 being the ZCL Write Attributes command. tp is the
// ZCL data type, for example 0x10 boolean, 0x20 one unsigned byte, 0x21 two bytes.
#define WR(attr, tp) {0, 0, WD, 1, 0x02, Z3_DN_WRITE, attr, tp, 0, DIRECT, 1, Z3_SCE_NONE, 0, ANY}
#define WARN(duty) {0, 0, WD, 2, 0x00, Z3_DN_START_WARNING, 0, 0, duty, DIRECT, 1, Z3_SCE_NONE, 0, ANY}
// With lo 1 and hi 0 the test hi >= lo fails, so wd_down skips the range check for these rows.
constexpr int16_t NO_RANGE_LO = 1, NO_RANGE_HI = 0;

// DP numbers must stay unique within a table, since the lookup in wd_down yields a single row. DP
// 7 and DP 18 write the same attribute 0x0000, and plain_attr reports that attribute under both
// numbers.
constexpr wd_row k_plain[] = {
    {4, V_BOOL, NO_RANGE_LO, NO_RANGE_HI, 0, {}, 0, 0, WR(0x0003, 0x10)},
    {5, V_ENUM, 0, 3, 4, {0, 10, 30, 50}, 0, 0, WR(0x0002, 0x20)},
    {7, V_VALUE, 0, 3600, 0, {}, 0, 0, WR(0x0000, 0x21)},
    {18, V_VALUE, 0, 3600, 0, {}, 0, 0, WR(0x0000, 0x21)},
    {13, V_BOOL, NO_RANGE_LO, NO_RANGE_HI, 2, {0x00, 0x20}, 0, 0, WARN(0)},
    {16, V_BOOL, NO_RANGE_LO, NO_RANGE_HI, 0, {}, 0, 0, WR(0xE000, 0x20)},
    {17, V_ENUM, 0, 3, 4, {0, 30, 60, 100}, 0, 0, WR(0x0001, 0x20)},
    {101, V_ENUM, 0, 3, 4, {0x11, 0x05, 0x15, 0x00}, 0, WD_F_SKIP_TYPE | WD_F_SKIP_RANGE | WD_F_END,
     WARN(50)},
};
// The level maps run differently from the plain table: DP 5 value 0 sends 10 here and value 3
// sends 0, while DP 26 counts down from 50. The k tables in light_attr are the inverse and must
// change together with these. DP 24 and 25 have no row because light_colour takes them.
constexpr wd_row k_light[] = {
    {1, V_ENUM, NO_RANGE_LO, NO_RANGE_HI, 3, {0x10, 0x20, 0x30}, 0x00, WD_F_SKIP_TYPE, WARN(0)},
    {5, V_ENUM, 0, 3, 4, {10, 30, 50, 0}, 0, 0, WR(0x0002, 0x20)},
    {7, V_VALUE, 60, 3600, 0, {}, 0, 0, WR(0x0000, 0x21)},
    {8, V_BOOL, NO_RANGE_LO, NO_RANGE_HI, 0, {}, 0, 0, WR(0x0004, 0x20)},
    {16, V_BOOL, NO_RANGE_LO, NO_RANGE_HI, 0, {}, 0, 0, WR(0xE000, 0x20)},
    {21, V_ENUM, NO_RANGE_LO, NO_RANGE_HI, 0, {}, 0, 0, WR(0x0005, 0x30)},
    {22, V_BOOL, NO_RANGE_LO, NO_RANGE_HI, 0, {}, 0, 0,
     {0, 0, 0x0006, 2, 0x00, Z3_DN_ONOFF, 0, 0, 0, DIRECT, 1, Z3_SCE_NONE, 0, ANY}},
    {26, V_ENUM, 0, 3, 4, {50, 30, 10, 0}, 0, 0, WR(0x0006, 0x20)},
};
#undef WR
#undef WARN
// The colour strings: HSV text to command 0xE1 (three u16 little-endian), control text to 0xF2.
constexpr z3_dn_row k_hsv = {24, 24, 0x0300, 2, 0xE1, Z3_DN_HEX_TEXT, 0, 0, 0, DIRECT, 1, Z3_SCE_NONE, 0, ANY};
constexpr z3_dn_row k_ctrl = {25, 25, 0x0300, 2, 0xF2, Z3_DN_TEXT, 0, 0, 0, DIRECT, 1, Z3_SCE_NONE, 0, ANY};

// The codec carries no row tables of its own; wd_down and light_colour choose the row and hand it
// to kora_z3_dn_row_send with this codec.
constexpr z3_dn_codec c_wd = {"Ias WD set", nullptr, nullptr, 0, nullptr, 0,
                              Z3_UNK_STOP, Z3_FAIL_LAST, Z3_WT_UNSUPPORTED, Z3_SCE_EP1_FIRST};

// DP 24 and 25 of the light: -2 on a wrong type, length or digit, else the send's result.
int light_colour(const obj_dp_data *dp, z3_zcl_msg *msg)
{
    if (dp->type != V_STRING) {
        PR_ERR("dp type err");
        return -2;
    }
    const char *s = dp->value.dp_str ? dp->value.dp_str : "";
    // DP 24 holds three values of four hex digits, hence 12 characters; DP 25 must have exactly
    // 21.
    const size_t want = dp->dpid == 24 ? 12 : 21;
    // Scanning one character past the wanted length is enough to tell a longer string from an
    // exact one: for DP 24 any longer text gives 13.
    const size_t len = strnlen(s, want + 1);
    if (len != want) {
        PR_ERR("control_data  len error.len:%zu. ", len);
        return -2;
    }
    // The control text is passed on unchanged, and only its length has been checked by now, not
    // its digits.
    if (dp->dpid == 25) {
        PR_DEBUG("control_data:str: %s.", s);
        return kora_z3_dn_row_send(&c_wd, &k_ctrl, dp, msg) == 0 ? 0 : -1;
    }
    // All digits are checked before sscanf, because %x would also take blanks, a sign or an 0x
    // prefix and could leave a later field unread. The cast keeps a negative char out of isxdigit,
    // where it would be undefined.
    for (size_t i = 0; i < want; i++)
        if (!isxdigit((unsigned char)s[i])) {
            PR_ERR("control_data  hex error:%s", s);
            return -2;
        }
    unsigned h = 0, sat = 0, v = 0;
    sscanf(s, "%04x%04x%04x", &h, &sat, &v);
    PR_DEBUG("HEX:str:%s H:%x S:%x V:%x ", s, h, sat, v);
    // The byte swap is done on text: "00B403E803E8" gives 0xB4, 0x3E8 and 0x3E8, and becomes
    // "b400e803e803". The 12 digits and the terminator fit the 16 bytes.
    char le[16]; // each 16-bit value little-endian
    snprintf(le, sizeof le, "%02x%02x%02x%02x%02x%02x", h & 0xFF, (h >> 8) & 0xFF, sat & 0xFF, (sat >> 8) & 0xFF,
             v & 0xFF, (v >> 8) & 0xFF);
    // The copy lets the text be replaced without touching the caller's DP. It points to the local
    // le, so it must not be used after this function returns.
    obj_dp_data d = *dp;
    d.value.dp_str = le;
    return kora_z3_dn_row_send(&c_wd, &k_hsv, &d, msg) == 0 ? 0 : -1;
}

// Walks the DPs in order and sends a frame for each accepted one. Frames already sent are not
// taken back when a later DP ends the command with an error. Returns -4 for a wrong DP type, -1
// for other errors, and otherwise the result of the last send, or 0 if nothing was sent.
int wd_down(const wd_row *rows, size_t nrows, bool light, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!cmd || !*cmd || !msg)
        return -1;
    if (kind == 0) {
        PR_ERR("raw dp not taken by warning device");
        return -1;
    }
    const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
    // This runs before the loop, so a failure here ends the command with no DP frame sent.
    if (kora_z3_sce_list_ep1(obj) != 0)
        return -1;
    int last = 0;
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        const obj_dp_data *dp = &obj->dps[i];
        // These two must be caught before the table search, which would reject them as
        // unsupported.
        if (light && (dp->dpid == 24 || dp->dpid == 25)) {
            int r = light_colour(dp, msg);
            if (r == -2)
                return -1; // a bad colour DP ends the command
            // A failed send (-1) is only remembered and the next DP still runs, unlike the -2 of a
            // malformed string.
            last = r;
            continue;
        }
        const wd_row *row = nullptr;
        for (size_t k = 0; k < nrows; k++)
            if (rows[k].dpid == dp->dpid)
                row = &rows[k];
        if (!row) {
            PR_ERR("Don't support dpid:%d.\n", dp->dpid);
            return -1;
        }
        if (dp->type != row->dp_type) {
            if (row->flags & WD_F_SKIP_TYPE)
                continue;
            PR_ERR("the dp don't support the value type %d!\n", dp->type);
            return -4;
        }
        int32_t v = dp->value.dp_value;
        if (row->hi >= row->lo && (v < row->lo || v > row->hi)) {
            if (row->flags & WD_F_SKIP_RANGE)
                continue;
            PR_ERR("the value %d is not be between %d and %d!\n", (int)v, row->lo, row->hi);
            return -1;
        }
        // Any non-zero bool becomes 1, so that it can serve as a map index: DP 13 of the plain
        // siren sends 0x00 for off and 0x20 for on.
        if (row->dp_type == V_BOOL)
            v = v ? 1 : 0;
        // Plain DP 5 with value 2 sends 30. Light DP 1 has no range check, so a value such as 7
        // reaches this line and takes map_default, 0x00. A row with map_n 0 sends the value as it
        // came.
        if (row->map_n)
            v = v >= 0 && v < row->map_n ? row->map[v] : row->map_default;
        obj_dp_data d = *dp;
        d.value.dp_value = v;
        // The table is constant, so a copy of its frame row receives the DP number as both ends of
        // the DP range.
        z3_dn_row fr = row->row;
        fr.dp_lo = fr.dp_hi = dp->dpid;
        last = kora_z3_dn_row_send(&c_wd, &fr, &d, msg) == 0 ? 0 : -1;
        // After DP 101 is sent, the remaining DPs of the command are not looked at. A DP 101
        // skipped for its type or range does not get here, so the loop goes on.
        if (row->flags & WD_F_END)
            return last;
    }
    return last;
}

// ---- Uplink ----
void append_i(uint8_t dpid, uint8_t tp, int32_t v, obj_dp_data *dps, uint32_t *cnt)
{
    kora_z3_dp_data_append(dpid, tp, &v, 4, 0, dps, cnt);
}

// True only if the attribute was read and holds at least one byte. Callers mask v to the width
// they expect.
bool attr_of(const z3_zcl_msg *msg, const uint8_t *payload, uint16_t attr, uint32_t *v)
{
    int32_t n = 0;
    return kora_z3_attr_u32(msg, payload, attr, v, &n) == 0 && n >= 1;
}

// A level byte as one of four steps: 0, up to a, up to b, above b, reported as out[0..3].
int32_t step_of(uint32_t x, uint32_t a, uint32_t b, const int32_t out[4])
{
    // The limits belong to the lower step: with a = 10 and b = 30, 10 gives out[1], 25 and 30 give
    // out[2], and 31 gives out[3].
    return x == 0 ? out[0] : x <= a ? out[1] : x <= b ? out[2] : out[3];
}

// Reports nothing for sub-type 0. The attributes are tested one after another, so a single frame
// can yield several DPs in one report; the WD branch adds at most seven, which fits dps[8].
void plain_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (kora_z3_uddd_subtype(uddd) == 0)
        return;
    obj_dp_data dps[8];
    uint32_t cnt = 0;
    uint32_t v = 0;
    if (msg->cluster_id == WD) {
        if (attr_of(msg, payload, 0x0000, &v)) {
            v &= 0xFFFF;
            PR_DEBUG("Warning time = 0x%x.\n", (unsigned)v);
            append_i(18, V_VALUE, (int32_t)v, dps, &cnt);
            append_i(7, V_VALUE, (int32_t)v, dps, &cnt);
        }
        if (attr_of(msg, payload, 0x0001, &v)) {
            // Inverse of the DP 17 map: the levels 0, 30, 60 and 100 come back as 0, 1, 2 and 3,
            // and levels in between fall to the step above.
            static const int32_t k[4] = {0, 1, 2, 3};
            PR_DEBUG("Alarm light = 0x%d.\n", (int)(v & 0xFF));
            append_i(17, V_ENUM, step_of(v & 0xFF, 30, 60, k), dps, &cnt);
        }
        if (attr_of(msg, payload, 0x0002, &v)) {
            static const int32_t k[4] = {0, 1, 2, 3};
            PR_DEBUG("Vol = 0d%x.\n", (unsigned)(v & 0xFF));
            append_i(5, V_ENUM, step_of(v & 0xFF, 10, 30, k), dps, &cnt);
        }
        if (attr_of(msg, payload, 0x0003, &v)) {
            PR_DEBUG("Warning time = 0x%x.\n", (unsigned)(v & 0xFF));
            append_i(4, V_BOOL, (int32_t)(v & 0xFF), dps, &cnt);
        }
        if (attr_of(msg, payload, 0xE000, &v))
            append_i(16, V_BOOL, (int32_t)(v & 0xFF), dps, &cnt);
        if (attr_of(msg, payload, 0xF000, &v)) {
            PR_DEBUG("Heiman handle");
            v &= 0xFF;
            PR_DEBUG("ucWarningMode = 0x%x.\n", (unsigned)v);
            // Mode 0 is reported as 3 and modes 1 to 3 as 0 to 2. The table has four entries, so
            // the check for v > 3 must come before the lookup.
            static const int32_t k[4] = {3, 0, 1, 2};
            if (v > 3) {
                PR_ERR("Unsupport warning type %d", (int)v);
                // This path bypasses kora_z3_up_report, so the DPs gathered so far are released
                // here.
                kora_z3_dp_data_free(dps, cnt);
                return; // nothing of this frame is reported
            }
            append_i(1, V_ENUM, k[v], dps, &cnt);
        }
    } else if (msg->cluster_id == 0x0000 && attr_of(msg, payload, 0x0007, &v)) {
        PR_DEBUG("SUPPLY_STATE = %d.\n", (int)(v & 0xFF));
        // The two device kinds compare with different values: 6 here and 0x83 in light_attr. A
        // reading of 0x83 is therefore true for a plain siren and false for the light.
        append_i(6, V_BOOL, (v & 0xFF) != 6, dps, &cnt);
    }
    kora_z3_up_report(msg, dev_id, dps, cnt, 0);
}

void light_attr(z3_zcl_msg *msg, const char *dev_id, const uint8_t *payload)
{
    obj_dp_data dps[8];
    uint32_t cnt = 0;
    uint32_t v = 0;
    // Declared outside the colour branch so that the text still exists when kora_z3_up_report
    // runs.
    char hsv[16];
    if (msg->cluster_id == WD) {
        if (attr_of(msg, payload, 0x0002, &v)) {
            // Inverse of the light's DP 5 map: level 0 gives 3, 10 gives 0, 30 gives 1 and 50
            // gives 2.
            static const int32_t k[4] = {3, 0, 1, 2};
            PR_DEBUG("Vol = 0d%x.\n", (unsigned)(v & 0xFF));
            append_i(5, V_ENUM, step_of(v & 0xFF, 10, 30, k), dps, &cnt);
        }
        if (attr_of(msg, payload, 0x0000, &v)) {
            PR_DEBUG("Warning time = 0x%x.\n", (unsigned)(v & 0xFFFF));
            append_i(7, V_VALUE, (int32_t)(v & 0xFFFF), dps, &cnt);
        }
        if (attr_of(msg, payload, 0x0004, &v))
            append_i(8, V_BOOL, (int32_t)(v & 0xFF), dps, &cnt);
        if (attr_of(msg, payload, 0xE000, &v))
            append_i(16, V_BOOL, (int32_t)(v & 0xFF), dps, &cnt);
        if (attr_of(msg, payload, 0x0005, &v))
            append_i(21, V_ENUM, (int32_t)(v & 0xFF), dps, &cnt);
        if (attr_of(msg, payload, 0x0006, &v)) {
            // DP 26 runs the other way: level 50 gives 0, 30 gives 1, 10 gives 2 and 0 gives 3.
            static const int32_t k[4] = {3, 2, 1, 0};
            PR_DEBUG("Vol = 0d%x.\n", (unsigned)(v & 0xFF));
            append_i(26, V_ENUM, step_of(v & 0xFF, 10, 30, k), dps, &cnt);
        }
    } else if (msg->cluster_id == 0x0000 && attr_of(msg, payload, 0x0007, &v)) {
        PR_DEBUG("SUPPLY_STATE = %d.\n", (int)(v & 0xFF));
        append_i(6, V_BOOL, (v & 0xFF) != 0x83, dps, &cnt);
    } else if (msg->cluster_id == 0x0006 && attr_of(msg, payload, 0x0000, &v)) {
        PR_DEBUG("Switch light= %d.\n", (int)(v & 0xFF));
        append_i(22, V_BOOL, (v & 0xFF) != 0, dps, &cnt);
    } else if (msg->cluster_id == 0x0300) {
        uint8_t b[32];
        int32_t n = 0;
        // Six bytes are needed for the three 16-bit values; with fewer, the tail of b would be
        // read without having been set.
        if (kora_z3_GetAttributerVal(payload, msg->data_len, 0xE100, b, sizeof b, &n, msg->cmd_id) == 0 && n >= 6) {
            // Reverses the swap of light_colour: the bytes B4 00 E8 03 E8 03 become
            // "00b403e803e8". Each value is at most 0xFFFF, so the text is exactly 12 characters.
            snprintf(hsv, sizeof hsv, "%04x%04x%04x", b[0] | b[1] << 8, b[2] | b[3] << 8, b[4] | b[5] << 8);
            PR_DEBUG("Color data:%p", (void *)hsv);
            kora_z3_dp_data_append(24, V_STRING, hsv, 12, 0, dps, &cnt);
        }
    }
    kora_z3_up_report(msg, dev_id, dps, cnt, 0);
}

// Handles commands of the IAS Zone cluster 0x0500, of which only 0x00, the zone status change,
// leads to a report.
void wd_cmd(z3_zcl_msg *msg, const char *dev_id, bool light, const uint8_t *payload)
{
    if (msg->cluster_id != 0x0500)
        return;
    if (msg->cmd_id == 0x01) {
        PR_WARN("Waring: don't handle???.\n");
        return;
    }
    if (msg->cmd_id != 0x00) {
        PR_WARN("Waring: don't susport qx command :0x%x.\n", msg->cmd_id);
        return;
    }
    if (msg->data_len < 2)
        return; // the zone status is two bytes
    // The status is little-endian: bytes 05 00 give 0x0005, with bits 0 and 2 set. A plain siren
    // then reports DP 13 and DP 20 as true; the light reports DP 1 as 0 and DP 20 as true.
    const uint16_t st = (uint16_t)(payload[0] | payload[1] << 8);
    PR_DEBUG("usZoneStatus :0x%04x.\n", st);
    obj_dp_data dps[2];
    uint32_t cnt = 0;
    if (!light) {
        append_i(13, V_BOOL, st & 1, dps, &cnt);
        append_i(20, V_BOOL, (st >> 2) & 1, dps, &cnt);
        kora_z3_up_report(msg, dev_id, dps, cnt, 0);
        return;
    }
    static const int32_t k[4] = {3, 0, 1, 2}; // bits 0-1: 00, 01, 10, 11
    append_i(1, V_ENUM, k[st & 3], dps, &cnt);
    // For the light, DP 1 first goes out alone and then again together with DP 20, since both
    // calls use the same array. A failure of the first report is logged and does not stop the
    // second.
    int r = kora_z3_dev_dp_report(dev_id, dps, cnt, (uint8_t)msg->read_mode);
    if (r != 0)
        PR_ERR("report_dev_dp_json_cycle op_ret:%d", r);
    append_i(20, V_BOOL, (st >> 2) & 1, dps, &cnt);
    kora_z3_up_report(msg, dev_id, dps, cnt, 0);
}

} // namespace

// Callers need not know the sub-type: the light is passed on to its own table here, and every
// other sub-type uses the plain one.
int kora_z3_DevDataDown_IasWd(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (kora_z3_uddd_subtype(uddd) == WD_LIGHT)
        return kora_z3_DevDataDown_IasWdLight(uddd, cmd, kind, msg);
    return wd_down(k_plain, sizeof k_plain / sizeof k_plain[0], false, cmd, kind, msg);
}

int kora_z3_DevDataDown_IasWdLight(uint32_t, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    return wd_down(k_light, sizeof k_light / sizeof k_light[0], true, cmd, kind, msg);
}

void kora_z3_data_report_ias_wd(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    // A null payload is accepted only for an empty frame. The handlers below do not repeat these
    // checks, so a direct caller must meet the same conditions.
    if (!msg || !dev_id || (msg->data_len && !payload))
        return;
    // Type 1 carries attribute values and type 2 a cluster command; other types are logged and
    // dropped.
    if (msg->cmd_type == 1)
        kora_z3_data_report_ias_wd_attr(msg, dev_id, uddd, payload);
    else if (msg->cmd_type == 2)
        kora_z3_data_report_ias_wd_cmd(msg, dev_id, uddd, payload);
    else
        PR_WARN("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
}

void kora_z3_data_report_ias_wd_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (kora_z3_uddd_subtype(uddd) == WD_LIGHT)
        kora_z3_data_report_ias_wd_light_attr(msg, dev_id, uddd, payload);
    else
        plain_attr(msg, dev_id, uddd, payload);
}

void kora_z3_data_report_ias_wd_cmd(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    if (kora_z3_uddd_subtype(uddd) == WD_LIGHT)
        kora_z3_data_report_ias_wd_light_cmd(msg, dev_id, uddd, payload);
    else
        wd_cmd(msg, dev_id, false, payload);
}

void kora_z3_data_report_ias_wd_light_attr(z3_zcl_msg *msg, const char *dev_id, uint32_t, const uint8_t *payload)
{
    light_attr(msg, dev_id, payload);
}

void kora_z3_data_report_ias_wd_light_cmd(z3_zcl_msg *msg, const char *dev_id, uint32_t, const uint8_t *payload)
{
    wd_cmd(msg, dev_id, true, payload);
}
