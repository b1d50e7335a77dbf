// Dimmable and colour lights of the home-automation profile (kit types 11 and 12): the group entry
// that splits a command to a group of mixed light kinds, and the general light codec whose rows are
// chosen by sub-type. Rows the table engine cannot build (colour text, colour temperature, the
// unscaled levels, the timed-off threshold, the 21-character texts, 24-bit values) are light
// transforms built here.
#include "kora_z3_codec.h"
#include "kora_z3_mixlight.h"

#include "pal_log.h"
#include "subdev_grp_scene.h"

#include <stdio.h>
#include <string.h>

namespace {

// Light transforms, outside the engine's closed set.
enum {
    // light_obj sends a row with an xf of 0x80 or more to light_xf_send and a lower one to
    // kora_z3_dn_row_send, so the values must start here. A new light transform goes after the
    // first entry and needs a case in light_xf_send, whose default refuses the DP.
    LGT_XF_LEVEL_RAW = 0x80, // Move to Level [v low byte, 0, 0]
    LGT_XF_COLOR_TEMP,       // Move to Color Temperature [t as u16, 0, 0], t = v / 1000 x 255
    LGT_XF_HS_LEVEL,         // Move to Level of V, then Move to Hue and Saturation [hue, sat, 0, 0]
    LGT_XF_HS5,              // Move to Hue and Saturation [hue, sat, 0, 0, level of V]
    LGT_XF_HSV16,            // [H, S, V] as three u16 little-endian
    LGT_XF_TIMED_OFF4,       // On With Timed Off [0, v as 4 bytes little-endian]
    LGT_XF_TIMED_OR_READ,    // v <= 43200: On With Timed Off [0, v, v]; above: Read Attributes 0x4001, 0x4002
    LGT_XF_U32,              // v as 4 bytes little-endian
    LGT_XF_TEXT21,           // the 21 characters of the text
    LGT_XF_BE24,             // [v >> 16, v >> 8, v]
    LGT_XF_SCENE,            // the packed light scene text
    LGT_XF_SCENE1,           // the packed single-colour scene text
};

constexpr uint8_t B = PROP_BOOL, S = PROP_STR;

// A cluster command (type 2) for exactly one DP, as both ends of the DP range are dp. Rows whose
// transform reads dp_str pass S as dtype, so that light_obj refuses a DP of another type before
// its text pointer is used.
constexpr z3_dn_row row(uint8_t dp, uint16_t cl, uint8_t cmd, uint8_t xf, uint16_t arg = 0, uint8_t dtype = Z3_DT_ANY)
{
    return {dp, dp, cl, 2, cmd, xf, 0, 0, arg, Z3_SEND_BY_DP, 0, Z3_SCE_NONE, 0, dtype};
}
// A Write Attributes frame: type 1 is a general ZCL command and 0x02 its id. The type argument is
// the ZCL data type of the attribute: 0x20 an 8-bit and 0x21 a 16-bit unsigned number, 0x30 an
// 8-bit enumeration.
constexpr z3_dn_row wa(uint8_t dp, uint16_t cl, uint16_t attr, uint8_t type, uint8_t xf = Z3_DN_WRITE)
{
    return {dp, dp, cl, 1, 0x02, xf, attr, type, 0, Z3_SEND_BY_DP, 0, Z3_SCE_NONE, 0, Z3_DT_ANY};
}
// light_row stops at a dp_hi of 0, so a row table must end with this row, and DP 0 cannot have a
// row.
constexpr z3_dn_row END = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Move to Level arg: scale in the high byte, transition byte in the low one.
constexpr z3_dn_row s_rows_71[] = {
    row(2, 0x0008, 0x00, Z3_DN_MOVE_LEVEL, 254 << 8 | 0x01),
    wa(3, 0x0008, 0x0002, 0x20, Z3_DN_WRITE_LEVEL), // minimum level
    wa(5, 0x0008, 0x0003, 0x20, Z3_DN_WRITE_LEVEL), // maximum level
    row(6, 0x0006, 0x42, LGT_XF_TIMED_OFF4),
    END,
};
constexpr z3_dn_row s_rows_5[] = {
    row(2, 0x0300, 0xF0, Z3_DN_U8), // work mode
    row(5, 0x0300, 0x06, LGT_XF_HS5, 0, S),
    END,
};
constexpr z3_dn_row s_rows_6[] = {
    row(2, 0x0300, 0xF0, Z3_DN_U8),
    row(3, 0x0008, 0xF0, Z3_DN_U16_LE), // brightness 0-1000
    row(4, 0x0300, 0xE0, Z3_DN_U16_LE), // temperature 0-1000
    row(5, 0x0300, 0xE1, LGT_XF_HSV16, 0, S),
    row(7, 0x0006, 0xF0, LGT_XF_U32), // countdown
    END,
};
constexpr z3_dn_row s_rows_12[] = {
    row(2, 0x0300, 0xF0, Z3_DN_U8),
    row(3, 0x0008, 0xF0, Z3_DN_U16_LE),
    row(4, 0x0300, 0xE0, Z3_DN_U16_LE),
    END,
};
// The level passes through unscaled, and level() on the report side takes attribute 0x0000 of
// sub-type 16 as it is, so 200 sent comes back as 200. Change both together.
constexpr z3_dn_row s_rows_16[] = {
    row(3, 0x0008, 0x00, LGT_XF_LEVEL_RAW),
    END,
};
// Second choice after the variant's own rows, for the sub-types other than 7 and 11. A DP added
// here becomes accepted for all of those unless a table of sub_rows shadows it, but not for the
// RGB or ceiling light.
constexpr z3_dn_row s_rows_all[] = {
    row(1, 0x0006, 0x00, Z3_DN_ONOFF),
    row(2, 0x0008, 0x00, LGT_XF_LEVEL_RAW), // work mode as the level of the mode endpoint
    row(3, 0x0008, 0x00, Z3_DN_MOVE_LEVEL, 255 << 8),
    row(4, 0x0300, 0x0A, LGT_XF_COLOR_TEMP),
    row(5, 0x0300, 0x06, LGT_XF_HS_LEVEL, 0, S),
    row(6, 0x0300, 0xF1, LGT_XF_SCENE, 0, S),
    row(7, 0x0006, 0x42, LGT_XF_TIMED_OR_READ),
    row(8, 0x0300, 0xF2, LGT_XF_TEXT21, 0, S),
    row(9, 0x0300, 0xF2, LGT_XF_TEXT21, 0, S),
    wa(14, 0x0006, 0x8002, 0x30),
    wa(30, 0xE001, 0xE002, 0x30),
    row(34, 0x0300, 0xFA, Z3_DN_U8, 0, B),
    row(48, 0x0300, 0xFD, LGT_XF_BE24),
    row(49, 0x0300, 0xFE, LGT_XF_BE24),
    row(51, 0x0406, 0xF0, Z3_DN_U8),
    row(52, 0x0406, 0xE0, Z3_DN_U8),
    row(53, 0x0406, 0xF1, Z3_DN_U8),
    row(54, 0x0406, 0xF2, Z3_DN_U8),
    row(55, 0x0406, 0xF3, Z3_DN_U16_LE),
    row(56, 0x0406, 0xF4, Z3_DN_U8),
    row(58, 0x0406, 0xF5, Z3_DN_U16_LE),
    row(59, 0x0406, 0xF6, Z3_DN_U16_LE),
    row(61, 0x0406, 0xF7, Z3_DN_U8),
    row(71, 0xE003, 0x13, Z3_DN_U8),
    row(75, 0xE003, 0x16, Z3_DN_U8),
    row(76, 0xE003, 0x17, Z3_DN_U8),
    wa(102, 0x0406, 0x0010, 0x21),
    row(103, 0x0300, 0xF3, LGT_XF_SCENE1, 0, S),
    END,
};

// RGB light (sub-type 11): private commands throughout.
constexpr z3_dn_row s_rows_rgb[] = {
    row(1, 0x0006, 0x00, Z3_DN_ONOFF),
    row(2, 0x0300, 0xF0, Z3_DN_U8),
    row(3, 0x0008, 0xF0, Z3_DN_U16_LE),
    row(4, 0x0300, 0xE0, Z3_DN_U16_LE),
    row(5, 0x0300, 0xE1, LGT_XF_HSV16, 0, S),
    row(7, 0x0006, 0xF0, LGT_XF_U32),
    row(8, 0x0300, 0xF2, LGT_XF_TEXT21, 0, S),
    row(9, 0x0300, 0xF2, LGT_XF_TEXT21, 0, S),
    row(53, 0xE003, 0xF5, Z3_DN_U16_LE),
    END,
};
// Ceiling light (sub-type 7): the RGB light's rows but DP 53, with the scene, 34 and 53 of its own.
constexpr z3_dn_row s_rows_ceiling[] = {
    row(6, 0x0300, 0xF1, LGT_XF_SCENE, 0, S),
    row(34, 0x0300, 0xFA, Z3_DN_U8, 0, B),
    row(53, 0x0300, 0xE4, Z3_DN_U8, 0, B),
    END,
};
constexpr z3_dn_raw_row s_raw_rgb[] = {
    {51, 0xE003, 0xF1, Z3_SEND_BY_DP, 0}, {52, 0xE003, 0xF2, Z3_SEND_BY_DP, 0}, {61, 0xE003, 0xF0, Z3_SEND_BY_DP, 0}};
// The raw DP whose payload is compressed before sending. mixlight_answer on the report side uses
// the plain number 36 for it, so the two must agree.
constexpr uint8_t kMixLightDp = 36;
constexpr z3_dn_raw_row s_raw_ceiling[] = {
    {30, 0x0300, 0xF6, Z3_SEND_BY_DP, 0}, {31, 0x0300, 0xF4, Z3_SEND_BY_DP, 0},  {32, 0x0300, 0xF5, Z3_SEND_BY_DP, 0},
    {33, 0x0300, 0xF9, Z3_SEND_BY_DP, 0}, {35, 0x0300, 0xFB, Z3_SEND_BY_DP, 0},  {51, 0x0300, 0xE2, Z3_SEND_BY_DP, 0},
    {52, 0x0300, 0xE5, Z3_SEND_BY_DP, 0}, {209, 0x0300, 0xF8, Z3_SEND_BY_DP, 0}, {210, 0x0300, 0xF7, Z3_SEND_BY_DP, 0},
    {kMixLightDp, 0x0300, 0xE3, Z3_SEND_BY_DP, 0}};

// The cluster is a parameter so that sub-type 12 can use the same DPs on 0xE003; DP 37 stays on
// 0xE003 in both tables. DPs 31 and 104 share command 0xF4, and 32 and 105 share 0xF5; colour()
// tells them apart by attribute.
#define RAW_ROWS(CL)                                                                                              \
    {30, CL, 0xF6, Z3_SEND_BY_DP, 0}, {31, CL, 0xF4, Z3_SEND_BY_DP, 0}, {104, CL, 0xF4, Z3_SEND_BY_DP, 0},        \
        {32, CL, 0xF5, Z3_SEND_BY_DP, 0}, {105, CL, 0xF5, Z3_SEND_BY_DP, 0}, {33, CL, 0xF9, Z3_SEND_BY_DP, 0},    \
        {35, CL, 0xFB, Z3_SEND_BY_DP, 0}, {37, 0xE003, 0x12, Z3_SEND_BY_DP, 0}, {72, CL, 0x14, Z3_SEND_BY_DP, 0}, \
        {74, CL, 0x15, Z3_SEND_BY_DP, 0}, {209, CL, 0xF8, Z3_SEND_BY_DP, 0}, {210, CL, 0xF7, Z3_SEND_BY_DP, 0}
constexpr z3_dn_raw_row s_raw_color[] = {RAW_ROWS(0x0300)};
constexpr z3_dn_raw_row s_raw_e003[] = {RAW_ROWS(0xE003)};

const z3_dn_codec s_raw_codec = {"Dimmable Light set", nullptr, nullptr, 0, s_raw_color,
                                 (uint8_t)(sizeof s_raw_color / sizeof s_raw_color[0]), Z3_UNK_STOP, Z3_FAIL_STOP,
                                 Z3_WT_SKIP, Z3_SCE_OFF};
const z3_dn_codec s_raw_codec_12 = {"Dimmable Light set", nullptr, nullptr, 0, s_raw_e003,
                                    (uint8_t)(sizeof s_raw_e003 / sizeof s_raw_e003[0]), Z3_UNK_STOP, Z3_FAIL_STOP,
                                    Z3_WT_SKIP, Z3_SCE_OFF};
const z3_dn_codec s_obj_codec = {"Dimmable Light set", "MsgSendApi error.", nullptr, 0, nullptr, 0,
                                 Z3_UNK_STOP, Z3_FAIL_STOP, Z3_WT_SKIP, Z3_SCE_OFF};

const z3_dn_row *sub_rows(uint8_t st)
{
    switch (st) {
    case 0x71: return s_rows_71;
    case 5: return s_rows_5;
    case 6: return s_rows_6;
    case 12: return s_rows_12;
    case 16: return s_rows_16;
    default: return nullptr;
    }
}

// The variant's own rows first, then the rows it shares: the ceiling light's DP 53 shadows the RGB
// light's.
const z3_dn_row *light_row(uint8_t st, uint8_t dpid)
{
    const z3_dn_row *tables[2] = {sub_rows(st), s_rows_all};
    // The RGB light has no second table, so a DP outside s_rows_rgb, such as 6 or 34, is refused
    // even though s_rows_all has a row for it.
    if (st == 11) {
        tables[0] = s_rows_rgb;
        tables[1] = nullptr;
    } else if (st == 7) {
        tables[0] = s_rows_ceiling;
        tables[1] = s_rows_rgb;
    }
    // The first match wins. For sub-type 7, DP 53 stops at the ceiling row with command 0xE4,
    // while DP 3 finds nothing there and goes on to s_rows_rgb. The test of r skips a null table.
    for (const z3_dn_row *t : tables)
        for (const z3_dn_row *r = t; r && r->dp_hi; r++)
            if (dpid >= r->dp_lo && dpid <= r->dp_hi)
                return r;
    return nullptr;
}

// Conversions in single precision, rounded by adding 0.5 and cutting the fraction.
uint32_t scale(uint32_t v, float div, float mul) { return (uint32_t)((float)v / div * mul + 0.5f); }

// Reads four digits of either case, most significant first: "03E8" runs through 0, 3 and 62 to
// 1000. On a bad digit, the end of the text included, it returns -1 and leaves *out as it was.
int hex4(const char *s, uint32_t *out)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        char c = s[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            return -1;
        v = v << 4 | (uint32_t)d;
    }
    *out = v;
    return 0;
}

// The colour text "HHHHSSSSVVVV": exactly 12 hexadecimal digits.
int color_text(const obj_dp_data *dp, uint32_t *h, uint32_t *s, uint32_t *v)
{
    const char *t = dp->value.dp_str ? dp->value.dp_str : "";
    // The limit is one above the accepted length, so a longer text shows up as 13 without being
    // scanned to its end. A null text became an empty one and fails with length 0.
    size_t l = strnlen(t, 13);
    if (l != 12) {
        PR_ERR("control_data  len error.len:%zu. ", l);
        return -1;
    }
    // "007803E803E8" gives H 120, S 1000 and V 1000. After -1 some outputs may be unset, so
    // callers must not use them.
    if (hex4(t, h) || hex4(t + 4, s) || hex4(t + 8, v)) {
        PR_ERR("colour text not hexadecimal: %s", t);
        return -1;
    }
    PR_DEBUG("HEX:str:%s H:%x S:%x V:%x ", t, *h, *s, *v);
    PR_DEBUG("DEC:str:%s H:%d S:%d V:%d ", t, (int)*h, (int)*s, (int)*v);
    return 0;
}

int light_send(uint8_t dpid, z3_zcl_msg *msg)
{
    msg->src_endpoint = 1;
    if (kora_z3_set_apps_frame(dpid, msg) != 0)
        return -1;
    kora_z3_zcl_frame_print(msg, "Dimmable Light set");
    int r = kora_z3_zcl_send_by_dp_group(dpid, msg);
    // The data belongs to the caller and can be a local buffer, so the message must not keep
    // pointing to it after the send.
    msg->data = nullptr;
    return r == 0 ? 0 : -1;
}

// Builds and sends the frame(s) of a light transform: 0, or -1 (refused or not sent).
int light_xf_send(const z3_dn_row *r, const obj_dp_data *dp, z3_zcl_msg *msg)
{
    uint8_t buf[Z3_BUF_MAX];
    uint16_t n = 0;
    int32_t v = dp->value.dp_value;
    uint32_t u = (uint32_t)v;
    msg->cluster_id = r->cluster;
    msg->cmd_type = r->cmd_type;
    msg->cmd_id = r->cmd_id;
    switch (r->xf) {
    case LGT_XF_LEVEL_RAW:
        buf[0] = (uint8_t)v;
        buf[1] = buf[2] = 0;
        n = 3;
        break;
    case LGT_XF_COLOR_TEMP: {
        // A negative value counts as 0, since its unsigned form would be huge. 500 gives 127.5,
        // rounded to 128 and sent as 80 00 00 00, the last two bytes being the transition time.
        // The report side turns 128 into 502, so a value need not return unchanged.
        uint32_t t = scale(v < 0 ? 0 : u, 1000.0f, 255.0f);
        buf[0] = (uint8_t)t;
        buf[1] = (uint8_t)(t >> 8);
        buf[2] = buf[3] = 0;
        n = 4;
        break;
    }
    case LGT_XF_HS_LEVEL:
    case LGT_XF_HS5:
    case LGT_XF_HSV16: {
        uint32_t h, s, val;
        // The text is parsed before anything is sent, so a malformed colour changes neither the
        // level nor the hue.
        if (color_text(dp, &h, &s, &val) != 0)
            return -1;
        if (r->xf == LGT_XF_HSV16) {
            const uint32_t w[3] = {h, s, val};
            for (uint32_t x : w) {
                buf[n++] = (uint8_t)x;
                buf[n++] = (uint8_t)(x >> 8);
            }
            break;
        }
        uint8_t level = (uint8_t)scale(val, 1000.0f, 255.0f);
        if (r->xf == LGT_XF_HS_LEVEL) {
            // The level of V goes first on Level Control; its failure does not end the DP.
            uint8_t lv[3] = {level, 0, 0};
            msg->cluster_id = 0x0008;
            msg->cmd_id = 0x00;
            msg->data = lv;
            msg->data_len = 3;
            if (light_send(dp->dpid, msg) != 0)
                PR_ERR("call msg send api failed.");
            // The level frame overwrote cluster and command in the shared message. Without putting
            // the row's values back, hue and saturation would go out as another Move to Level.
            msg->cluster_id = r->cluster;
            msg->cmd_type = r->cmd_type;
            msg->cmd_id = r->cmd_id;
        }
        // 254 is the top of the ZCL hue and saturation range. H 120 gives 84.67 and goes out as
        // 85, which the report side turns back into 120.
        buf[0] = (uint8_t)scale(h, 360.0f, 254.0f);
        buf[1] = (uint8_t)scale(s, 1000.0f, 254.0f);
        buf[2] = buf[3] = 0;
        n = 4;
        if (r->xf == LGT_XF_HS5)
            buf[n++] = level;
        break;
    }
    case LGT_XF_TIMED_OFF4:
        PR_DEBUG("####  dp->obj_dp->dps[i].value.dp_value = %d.  ,dpid =%d", v, dp->dpid);
        // 3600 (0x0E10) leaves as 00 10 0E 00 00. In the standard layout the low half of the value
        // falls on the on time and the high half on the off wait time.
        buf[0] = 0x00;
        for (int k = 0; k < 4; k++)
            buf[1 + k] = (uint8_t)(u >> (8 * k));
        PR_DEBUG("####  buf[1] = %d buf[2] = %d  buf[3] = %d  buf[4] = %d", buf[1], buf[2], buf[3], buf[4]);
        n = 5;
        break;
    case LGT_XF_TIMED_OR_READ:
        // Up to the limit the value fits the 16-bit time fields (43200 is 0xA8C0). Above it no
        // timer is set: the on time and off wait time are read instead, ids low byte first, and
        // on_off turns the answer into the timer DP.
        if (v > 43200) {
            msg->cmd_type = 1;
            msg->cmd_id = 0x00;
            const uint8_t rd[4] = {0x01, 0x40, 0x02, 0x40};
            memcpy(buf, rd, sizeof rd);
            n = 4;
            break;
        }
        buf[0] = 0x00;
        buf[1] = buf[3] = (uint8_t)v;
        buf[2] = buf[4] = (uint8_t)(v >> 8);
        n = 5;
        break;
    case LGT_XF_U32:
        for (int k = 0; k < 4; k++)
            buf[n++] = (uint8_t)(u >> (8 * k));
        break;
    case LGT_XF_TEXT21: {
        const char *t = dp->value.dp_str ? dp->value.dp_str : "";
        size_t l = strnlen(t, 22);
        if (l != 21) {
            PR_ERR("control_data  len error.len:%zu. ", l);
            return -1;
        }
        memcpy(buf, t, l);
        n = 21;
        break;
    }
    case LGT_XF_BE24:
        // High byte first, unlike the other numbers here, with the top 8 bits dropped: 0x123456
        // leaves as 12 34 56. colour() joins attributes 0xF013 and 0xF014 in the same order.
        buf[0] = (uint8_t)(u >> 16);
        buf[1] = (uint8_t)(u >> 8);
        buf[2] = (uint8_t)u;
        n = 3;
        break;
    case LGT_XF_SCENE:
    case LGT_XF_SCENE1: {
        uint32_t l = 0;
        memset(buf, 0, sizeof buf);
        const char *t = dp->value.dp_str ? dp->value.dp_str : "";
        int e = r->xf == LGT_XF_SCENE ? __zip_DimmableLight_SceneStr(t, buf, &l) : SingleColorSceneStr(t, buf, &l);
        if (e != 0 || l > Z3_BUF_MAX) {
            PR_ERR("__zip_DimmableLight_SceneStr error.");
            return -1;
        }
        n = (uint16_t)l;
        break;
    }
    default:
        return -1;
    }
    msg->data = buf;
    msg->data_len = n;
    return light_send(dp->dpid, msg);
}

// Sub-type 16 reads its state back from endpoint 0x40 after switching or dimming.
void light_read_back(uint16_t cluster, z3_zcl_msg *msg)
{
    uint8_t attr[2] = {0x00, 0x00};
    msg->cluster_id = cluster;
    msg->cmd_type = 1;
    msg->cmd_id = 0x00;
    msg->src_endpoint = 1;
    msg->dst_endpoint = 0x40;
    msg->data = attr;
    msg->data_len = 2;
    kora_z3_zcl_frame_print(msg, "Dimmable Light set");
    // Sent to the endpoint set above, without a DP number. A failure is logged and goes no
    // further, since the DP itself has already left.
    if (kora_z3_zcl_send(msg) != 0)
        PR_ERR("read back of cluster 0x%04x not sent", cluster);
    msg->data = nullptr;
}

// eui64 is read from its last byte to its first, so an eui64[7] of 0xA4 makes the id begin with
// "a4". The id is the key for the endpoint lookup of scenes and for the stored mix-light scene.
void dev_id_text(const z3_zcl_msg *msg, char id[17])
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; i++) {
        id[2 * i] = hex[msg->eui64[7 - i] >> 4];
        id[2 * i + 1] = hex[msg->eui64[7 - i] & 0xF];
    }
    id[16] = '\0';
}

// An object command through the variant's rows: the endpoints of a scene command recorded first,
// then one frame (or two) per DP; the first refusal or failed send ends it.
int light_obj(uint8_t st, const char *id, const recv_obj_dp_cmd *obj, z3_zcl_msg *msg)
{
    if (obj->dtt_tp == DTT_SCT_SCENE) {
        if (obj->dps_cnt > 8) {
            PR_ERR("dps cnt err dps_cnt:%d", (int)obj->dps_cnt);
            return -1;
        }
        uint8_t eps[8];
        for (uint32_t i = 0; i < obj->dps_cnt; i++) {
            // All endpoints are looked up before the list is recorded or a frame is sent, so one
            // DP without an endpoint stops the scene command with nothing done.
            if (kora_z3_get_dp_endpoint(id, obj->dps[i].dpid, &eps[i]) != 0) {
                PR_ERR("can't find the ep, dpid: %d.", obj->dps[i].dpid);
                return -1;
            }
        }
        int r = __update_sce_list(obj->cid, obj->dps_cnt, eps);
        if (r != 0) {
            PR_ERR("__update_sce_list err:%d", r);
            return -1;
        }
    }
    // The DPs go out in list order, and those before a refused one have already been sent: with
    // DPs 1, 200, 3 the light is switched, 200 has no row and 3 is not reached.
    for (uint32_t i = 0; i < obj->dps_cnt; i++) {
        const obj_dp_data *dp = &obj->dps[i];
        const z3_dn_row *r = light_row(st, dp->dpid);
        if (!r) {
            PR_ERR("Don't support dpid:%d.", dp->dpid);
            return -1;
        }
        if (r->dp_type != Z3_DT_ANY && dp->type != r->dp_type) {
            if (st == 7 || st == 11)
                PR_ERR("dp[%d] type err!", dp->dpid);
            else
                PR_ERR("dp type err");
            return -1;
        }
        if (st == 0x71 && dp->dpid <= 5)
            PR_DEBUG("####dp->obj_dp->dps[i].value.dp_value:%d", dp->value.dp_value);
        int res = r->xf >= LGT_XF_LEVEL_RAW ? light_xf_send(r, dp, msg) : kora_z3_dn_row_send(&s_obj_codec, r, dp, msg);
        if (res != 0) {
            if (res != -1 || r->xf < LGT_XF_LEVEL_RAW)
                PR_ERR("MsgSendApi error.");
            return -1;
        }
        if (st == 16 && (dp->dpid == 1 || dp->dpid == 3 || dp->dpid == 4))
            light_read_back(dp->dpid == 1 ? 0x0006 : 0x0008, msg);
    }
    return 0;
}

// A raw command of the RGB or ceiling light: its row, or "this dp type is error!" and -1.
const z3_dn_raw_row *variant_raw_row(const z3_dn_raw_row *rows, size_t n, const recv_raw_dp_cmd *raw)
{
    if (raw->len > Z3_BUF_MAX) {
        PR_ERR("data is too long, %d", (int)raw->len);
        return nullptr;
    }
    for (size_t i = 0; i < n; i++)
        if (rows[i].dpid == raw->dpid)
            return &rows[i];
    PR_ERR("this dp type is error!");
    return nullptr;
}

int variant_raw_send(const z3_dn_raw_row *row, const uint8_t *data, uint32_t len, z3_zcl_msg *msg)
{
    msg->cluster_id = row->cluster;
    msg->cmd_type = 2;
    msg->cmd_id = row->cmd_id;
    msg->data = (uint8_t *)data;
    msg->data_len = (uint16_t)len;
    return light_send(row->dpid, msg);
}

} // namespace

int kora_z3_DevDataDown_rgb_light(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!cmd || !*cmd || !msg)
        return -1;
    PR_DEBUG("RgbLight data down");
    char id[17];
    dev_id_text(msg, id);
    if (kind == 0) {
        const recv_raw_dp_cmd *raw = (const recv_raw_dp_cmd *)*cmd;
        const z3_dn_raw_row *row = variant_raw_row(s_raw_rgb, sizeof s_raw_rgb / sizeof s_raw_rgb[0], raw);
        return row ? variant_raw_send(row, raw->data, raw->len, msg) : -1;
    }
    return light_obj(kora_z3_uddd_subtype(uddd), id, (const recv_obj_dp_cmd *)*cmd, msg);
}

// Kind 1 is an object command and any other kind is taken as raw; the RGB light does it the other
// way round, with kind 0 as raw.
int kora_z3_DevDataDown_ceiling_light(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!cmd || !*cmd || !msg)
        return -1;
    PR_DEBUG("PubCeiLingLight data down");
    char id[17];
    dev_id_text(msg, id);
    if (kind == 1)
        return light_obj(kora_z3_uddd_subtype(uddd), id, (const recv_obj_dp_cmd *)*cmd, msg);
    const recv_raw_dp_cmd *raw = (const recv_raw_dp_cmd *)*cmd;
    const z3_dn_raw_row *row = variant_raw_row(s_raw_ceiling, sizeof s_raw_ceiling / sizeof s_raw_ceiling[0], raw);
    if (!row)
        return -1;
    if (raw->dpid != kMixLightDp)
        return variant_raw_send(row, raw->data, raw->len, msg);
    // The mix-light scene goes out compressed; the raw DP is kept whole for the light's answer.
    uint8_t zip[64];
    // Compression comes before storing, so a scene that cannot be compressed is neither kept nor
    // sent. n is the used length of zip.
    int n = zip_MixLight_SceneStr(raw->data, raw->len, zip, sizeof zip);
    PR_DEBUG("mlSceneBufLen = %d", n);
    if (n < 0) {
        PR_ERR("mixlight scene not compressed: %d", n);
        return -1;
    }
    // Stored before the send, so that the copy is there when the light answers with 0xF010 and
    // mixlight_answer asks for it. A failed save is logged and the scene still goes out.
    int r = kora_z3_ceilinglight_save_mixlight(id, raw->data, raw->len);
    if (r != 0)
        PR_ERR("save mixlight error: %d", r);
    return variant_raw_send(row, zip, (uint32_t)n, msg);
}

int kora_z3_DevDataDown_light(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!cmd || !*cmd || !msg)
        return -1;
    if (kora_z3_uddd_is_dimmable_switch(uddd)) {
        PR_DEBUG("DimmableSwitch.");
        return HaDimmableSwitch(uddd, cmd, kind, msg);
    }
    uint8_t st = kora_z3_uddd_subtype(uddd);
    if (st == 11)
        return kora_z3_DevDataDown_rgb_light(uddd, cmd, kind, msg);
    if (st == 7)
        return kora_z3_DevDataDown_ceiling_light(uddd, cmd, kind, msg);
    char id[17];
    dev_id_text(msg, id);
    if (kind == 0)
        return kora_z3_dn_run(st == 12 ? &s_raw_codec_12 : &s_raw_codec, cmd, 0, msg);
    return light_obj(st, id, (const recv_obj_dp_cmd *)*cmd, msg);
}

// Sends one command up to three times, to group ids derived from the message's own, because the
// kinds in the group need different frames. Results of the sends are not passed on: 0 means that
// the list was worked through, -2 that there was none.
int kora_z3_DevDataDown_light_mixed_grp(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg, char **flags,
                                        uint32_t count)
{
    if (!flags) {
        PR_ERR("flag_list is invaild.");
        return -2;
    }
    uint16_t base = msg->group_id;
    uint8_t mask = 0;
    bool zll = false;
    for (uint32_t i = 0; i < count; i++) {
        const char *f = flags[i];
        if (!f || !*f)
            continue;
        // Each of the four TYA and TYB flags has its own bit, so order and duplicates in the list
        // do not matter. Null and empty entries were skipped.
        if (!strcmp(f, "LGT_TYA"))
            mask |= 1;
        else if (!strcmp(f, "LGT_TYA-LGT_TYB"))
            mask |= 2;
        else if (!strcmp(f, "LGT_TYB"))
            mask |= 4;
        else if (!strcmp(f, "LGT_TYB-LGT_TYA"))
            mask |= 8;
        else if (!strcmp(f, "LGT_LL"))
            zll = true;
    }
    uint32_t first = uddd, second = 0;
    // "LGT_TYA" with "LGT_TYA-LGT_TYB" gives 1 + 2 = 3: 0x200B05 goes to the base group and
    // 0x200B06 to base + 1. The other pair gives 4 + 8 = 12 and swaps the two. Any other mask,
    // such as 0 or 5, is logged, and the caller's own uddd is sent to the base group.
    switch (mask) {
    case 1: first = 0x200B05; break;
    case 3: first = 0x200B05; second = 0x200B06; break;
    case 4: first = 0x200B06; break;
    case 12: first = 0x200B06; second = 0x200B05; break;
    default: PR_ERR("send_flag err type: %x", mask); break;
    }
    kora_z3_DevDataDown_light(first, cmd, kind, msg);
    if (second) {
        msg->group_id = (uint16_t)(base + 1);
        kora_z3_DevDataDown_light(second, cmd, kind, msg);
    }
    // The ZLL frame goes to base + 9, so to 0x0109 for base 0x0100. It is left out when first
    // still equals the caller's uddd.
    if (zll && first != uddd) {
        msg->group_id = (uint16_t)(base + 9);
        kora_z3_DevDataDown_zll_light(0x10180, cmd, kind, msg);
    }
    msg->group_id = base;
    return 0;
}

int kora_z3_DevDataDown_light_grp(uint32_t uddd, void **cmd, uint8_t kind, z3_zcl_msg *msg)
{
    if (!cmd || !*cmd || !msg)
        return -1;
    // The flag list is fetched for object commands with address mode 1 that hold a DP from 3 to 5:
    // brightness, temperature or colour. A command with DP 1 alone goes straight to
    // kora_z3_DevDataDown_light.
    if (msg->addr_mode == 1 && kind == 1) {
        const recv_obj_dp_cmd *obj = (const recv_obj_dp_cmd *)*cmd;
        bool light_dp = false;
        for (uint32_t i = 0; i < obj->dps_cnt; i++)
            light_dp = light_dp || (obj->dps[i].dpid >= 3 && obj->dps[i].dpid <= 5);
        if (light_dp) {
            uint32_t n = 0;
            char **flags = kora_iot_get_group_flag_list(msg->group_id, &n);
            if (flags && n > 1) {
                kora_z3_DevDataDown_light_mixed_grp(uddd, cmd, kind, msg, flags, n);
                kora_iot_free_group_flag_list(flags, n);
                return 0;
            }
            if (flags)
                kora_iot_free_group_flag_list(flags, n);
        }
    }
    return kora_z3_DevDataDown_light(uddd, cmd, kind, msg);
}
