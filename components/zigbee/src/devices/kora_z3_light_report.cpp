// Uplink of the dimmable and colour lights (kit types 11 and 12): attribute reports, read
// responses and default responses into DPs, and the scene-button command of On/Off. The brightness
// a colour report takes as V is cached per device, from that device's own level report.
#include "kora_z3_codec.h"
#include "kora_z3_mixlight.h"

#include "pal_log.h"
#include "pal_system.h"

#include <mutex>
#include <stdio.h>
#include <string.h>

namespace {

// Limits both the attributes taken from one frame and the DPs of one report. The two counts
// differ, as one attribute can yield several DPs, nine for 0xF008 in occupancy().
constexpr int kMaxItems = 20;
constexpr int kCacheSize = 64;

// Last brightness (0-1000) per light and kind (0 home automation, 1 ZLL); a light without its own
// level report reads 0.
struct colour_v_slot {
    char dev[17];
    uint8_t kind;
    uint32_t v;
    // 0 marks an unused slot; otherwise it is the clock value of the last set, so a smaller number
    // means an older entry. Reading does not refresh it.
    uint32_t age;
};
std::mutex s_cv_mu;
colour_v_slot s_cv[kCacheSize];
uint32_t s_cv_clock;

void colour_v_set(const char *dev_id, uint32_t v) { kora_z3_light_colour_v_set(0, dev_id, v); }
uint32_t colour_v_get(const char *dev_id) { return kora_z3_light_colour_v_get(0, dev_id); }

uint32_t conv(uint32_t v, float div, float mul) { return (uint32_t)((float)v / div * mul + 0.5f); }
// Low byte first: 2C 01 gives 300. Nothing is checked here, so the caller must have made sure that
// len is at least off + 2.
uint32_t u16(const z3_attr_item *it, uint16_t off = 0) { return (uint32_t)(it->val[off] | it->val[off + 1] << 8); }

struct report {
    obj_dp_data dps[kMaxItems];
    // Backing store for colour texts: add_colour points dp_str of entry i into text[i]. A report
    // must therefore stay in place until send_report is done; a copy would still point into the
    // first one.
    char text[kMaxItems][64];
    uint32_t cnt;
};

void add(report *r, uint8_t dpid, uint8_t type, int32_t v)
{
    if (r->cnt >= kMaxItems)
        return;
    obj_dp_data *d = &r->dps[r->cnt++];
    d->dpid = dpid;
    d->type = type;
    d->value.dp_value = v;
}

void add_colour(report *r, uint32_t h, uint32_t s, uint32_t v)
{
    if (r->cnt >= kMaxItems)
        return;
    // The masks keep each part at four digits, 12 in all. H 120, S 1000 and V 502 give
    // "007803e801f6".
    snprintf(r->text[r->cnt], sizeof r->text[0], "%04x%04x%04x", h & 0xFFFF, s & 0xFFFF, v & 0xFFFF);
    PR_DEBUG("DEC:get colour colour_H:%d colour_S:%d colour_V:%d buff:%s", (int)h, (int)s, (int)v, r->text[r->cnt]);
    obj_dp_data *d = &r->dps[r->cnt];
    d->dpid = 5;
    d->type = PROP_STR;
    d->value.dp_str = r->text[r->cnt];
    r->cnt++;
}

void raw_out(const char *dev_id, uint8_t dpid, const z3_attr_item *it)
{
    int r = kora_z3_dev_dp_report_sync(dev_id, dpid, it->val, it->len, 3);
    if (r != 0)
        PR_ERR("report raw dp %d op_ret:%d", dpid, r);
}

void warn_onoff(uint16_t a) { PR_WARN("HaDimmableLight don't support attribute ID 0x%04X in on/off cluster", a); }

// Each handler returns 0 to go on to the report, 1 when the frame ends here.
int on_off(const z3_zcl_msg *msg, uint8_t st, const z3_attr_item *items, int32_t n, report *r)
{
    bool timed = false;
    uint32_t on = 0, off = 0;
    for (int32_t i = 0; i < n; i++) {
        const z3_attr_item *it = &items[i];
        switch (it->attr_id) {
        case 0x0000:
            if (it->len >= 1)
                add(r, 1, PROP_BOOL, it->val[0]);
            break;
        case 0x4001:
        case 0x4002:
            if (it->len < 2)
                break;
            (it->attr_id == 0x4001 ? on : off) = u16(it);
            // Set even for a time of 0, so that a timer that has run out is reported as 0 instead
            // of being left out.
            timed = true;
            break;
        case 0x8002:
            if (it->len >= 1)
                add(r, 14, PROP_ENUM, it->val[0]);
            break;
        case 0xF000:
            if (it->len >= 4)
                add(r, 7, PROP_VALUE, (int32_t)(u16(it) | u16(it, 2) << 16));
            break;
        default:
            warn_onoff(it->attr_id);
        }
    }
    (void)msg;
    // The two times may come in either order, so the DP is made after the loop. The off wait time
    // stands in when the on time is 0: on 0 with off 120 reports 120. Sub-type 0x71 has its timer
    // on DP 6, as in s_rows_71.
    if (timed) {
        PR_DEBUG("####  dp_data[offset].value.dp_value = %x.", on ? on : off);
        add(r, st == 0x71 ? 6 : 7, PROP_VALUE, (int32_t)(on ? on : off));
    }
    return 0;
}

int level(const z3_zcl_msg *msg, const char *dev_id, uint8_t st, const z3_attr_item *items, int32_t n, report *r)
{
    // These sub-types carry the brightness as 16 bits in 0xF000, which needs no scaling. A frame
    // without it ends here, even if it holds the standard level in 0x0000.
    if (st == 6 || st == 7 || st == 11 || st == 12) {
        const z3_attr_item *it = kora_z3_attr_list_find(items, n, 0xF000);
        if (!it || it->len < 2) {
            PR_ERR("get WHITE_BRIGHT failed.");
            return 1;
        }
        PR_DEBUG("Report V1.1 WHITE_BRIGHT LEVEL:%d", (int)u16(it));
        add(r, 3, PROP_VALUE, (int32_t)u16(it));
        return 0;
    }
    if (st == 0x71) {
        for (int32_t i = 0; i < n; i++) {
            const z3_attr_item *it = &items[i];
            uint8_t dp = it->attr_id == 0x0000 ? 2 : it->attr_id == 0x0002 ? 3 : it->attr_id == 0x0003 ? 5 : 0;
            if (!dp) {
                warn_onoff(it->attr_id);
                continue;
            }
            if (it->len < 1)
                continue;
            uint32_t v = (uint32_t)((float)it->val[0] * 1000 / 254 + 0.5f);
            // Level 127 reports 500, but levels 0 and 2, which scale to 0 and 8, both report 10.
            if (v < 10)
                v = 10;
            PR_DEBUG("####uiValTmp:%d", (int)v);
            add(r, dp, PROP_VALUE, (int32_t)v);
        }
        return 0;
    }
    const z3_attr_item *it = kora_z3_attr_list_find(items, n, 0x0000);
    if (!it || it->len < 1) {
        PR_ERR("get colour_s 0x0000 failed.");
        return 1;
    }
    uint8_t lv = it->val[0];
    // For these sub-types the source endpoint tells what a level means. That of endpoint 2 is the
    // V of the colour: it is cached and not reported, because DP 5 also needs hue and saturation.
    // That of endpoint 3 is the work mode, unscaled as in the DP 2 row of s_rows_all.
    if (st == 0 || st == 2) {
        switch (msg->src_endpoint) {
        case 1:
            add(r, 3, PROP_VALUE, (int32_t)conv(lv, 255, 1000));
            return 0;
        case 2:
            colour_v_set(dev_id, conv(lv, 255, 1000));
            return 1;
        case 3:
            add(r, 2, PROP_ENUM, lv);
            return 0;
        default:
            PR_ERR("Don't support dev EP: 0x%x.\n", msg->src_endpoint);
            return 1;
        }
    }
    if (st == 16 || st == 5) {
        add(r, 3, PROP_VALUE, st == 16 ? lv : (int32_t)conv(lv, 255, 1000));
        return 0;
    }
    PR_ERR("Don't support dev type: 0x%x.\n", st);
    return 1;
}

// Light scene (0xF003) and single-colour scene (0xF004) attributes: unpacked and reported alone at
// once; the frame ends here. A single-colour scene sent to a group is left for the group report.
int scene_text_out(z3_zcl_msg *msg, const char *dev_id, const z3_attr_item *it)
{
    const bool single = it->attr_id == 0xF004;
    char text[256] = {0};
    PR_DEBUG("LightSceneDataBufLen = %d, valLen = %d", (int)sizeof text, (int)it->len);
    int e = single ? kora_z3_single_color_scene_unzip(it->val, it->len, text)
                   : kora_z3_light_scene_unzip(it->val, it->len, text);
    if (e != 0) {
        PR_ERR("Light Scene unzip error. LightSceneDataBufLen = %d", (int)it->len);
        return 1;
    }
    obj_dp_data d;
    memset(&d, 0, sizeof d);
    d.dpid = single ? 103 : 6;
    d.type = PROP_STR;
    d.value.dp_str = text;
    // dp_id tells the caller which DP the group answer was about, as kora_z3_light_report_global
    // does for the other DPs. A light scene (0xF003) is reported even with a group id.
    if (single && msg->group_id) {
        msg->dp_id = d.dpid;
        PR_DEBUG("Group scene don't report.\n");
        return 1;
    }
    int r = kora_z3_dev_dp_report(dev_id, &d, 1, (uint8_t)msg->read_mode);
    if (r != 0)
        PR_ERR("report_dev_dp_json_cycle op_ret:%d", r);
    return 1;
}

// The ceiling light announces its mix-light scene (0xF010): the raw DP kept for it goes out again
// when its scene number is the announced one, with work mode 2.
void mixlight_answer(const char *dev_id, const z3_attr_item *it, report *r)
{
    if (it->len < 2 || it->val[1] != 1) {
        PR_WARN("device  mixlight  Parsing error");
        return;
    }
    uint8_t *rec = nullptr;
    // On success the record belongs to this method, which releases it with pal_free after use.
    int e = ceilinglight_get_mixlight(dev_id, &rec);
    if (e != 0 || !rec) {
        PR_ERR("get mixlight data error: %d", e);
        return;
    }
    // The record starts with the length of the raw DP, low byte first, so 05 00 means that five
    // bytes follow. The second of those is the scene number, and the length is tested before it is
    // read.
    uint16_t len = (uint16_t)(rec[0] | rec[1] << 8);
    const uint8_t *raw = rec + 2;
    if (len >= 2 && raw[1] == it->val[0]) {
        int ret = kora_z3_dev_dp_report_sync(dev_id, 36, raw, len, 3);
        if (ret != 0)
            PR_ERR("report raw dp %d op_ret:%d", 36, ret);
        add(r, 2, PROP_ENUM, 2);
    } else {
        PR_ERR("device Scene number does not match: %d, %d", len >= 2 ? raw[1] : -1, it->val[0]);
    }
    pal_free(rec);
}

int colour(z3_zcl_msg *msg, const char *dev_id, uint8_t st, const z3_attr_item *items, int32_t n, report *r)
{
    if (st == 0) {
        if (msg->src_endpoint == 1) {
            const z3_attr_item *it = kora_z3_attr_list_find(items, n, 0x0007);
            if (!it || it->len < 2) {
                PR_ERR("get colur_bright 0x0007 failed.");
                return 1;
            }
            add(r, 4, PROP_VALUE, (int32_t)conv(u16(it), 255, 1000));
        } else if (msg->src_endpoint == 2) {
            const z3_attr_item *h = kora_z3_attr_list_find(items, n, 0x0000);
            if (!h || h->len < 1) {
                PR_ERR("get colour_H 0x0000 failed.");
                return 1;
            }
            const z3_attr_item *s = kora_z3_attr_list_find(items, n, 0x0001);
            if (!s || s->len < 1) {
                PR_ERR("get colour_s 0x0001 failed.");
                return 1;
            }
            // The frame has no V, so the cached one is used: after a level of 128 (502), hue 85
            // and saturation 254 report H 120, S 1000, V 502. V is 0 until the light has sent its
            // level from endpoint 2.
            add_colour(r, conv(h->val[0], 254, 360), conv(s->val[0], 254, 1000), colour_v_get(dev_id));
        }
        return 0;
    }
    if (st != 5 && st != 6 && st != 7 && st != 11 && st != 12) {
        PR_ERR("Don't support dev type: 0x%x.\n", st);
        return 1;
    }
    // -1 marks a part not seen, since 0 is a valid value for all three. They may arrive in any
    // order and are joined after the loop; if one is absent, they yield no colour DP.
    int hue = -1, sat = -1, val = -1;
    for (int32_t i = 0; i < n; i++) {
        const z3_attr_item *it = &items[i];
        const uint8_t *b = it->val;
        uint16_t a = it->attr_id;
        if (it->len < 1)
            continue;
        switch (a) {
        case 0x0000: hue = b[0]; break;
        case 0x0001: sat = b[0]; break;
        case 0xF001: val = b[0]; break;
        case 0x0007:
            if (it->len >= 2)
                add(r, 4, PROP_VALUE, (int32_t)conv(u16(it), 255, 1000));
            break;
        case 0xE000:
            if (it->len >= 2) {
                PR_DEBUG("Report WHITE_TEMP colur:%d", (int)u16(it));
                add(r, 4, PROP_VALUE, (int32_t)u16(it));
            }
            break;
        case 0xE001:
        case 0xE100:
            // A short 0xE001 is skipped and the other attributes still count; a short 0xE100 ends
            // the frame, and what was gathered so far is not reported.
            if (it->len < 6) {
                PR_ERR("attr lenth error.");
                if (a == 0xE100)
                    return 1;
                break;
            }
            add_colour(r, u16(it), u16(it, 2), u16(it, 4));
            break;
        case 0xF000: add(r, 2, PROP_ENUM, b[0]); break;
        // A packed state of 7 bytes: mode, hue, saturation, V, brightness and a 16-bit temperature
        // at offset 5. All but the mode are scaled to the DP ranges.
        case 0xF002:
            if (it->len < 7) {
                PR_ERR("attr lenth error.");
                return 1;
            }
            add(r, 2, PROP_ENUM, b[0]);
            add_colour(r, conv(b[1], 254, 360), conv(b[2], 254, 1000), conv(b[3], 255, 1000));
            add(r, 3, PROP_VALUE, (int32_t)conv(b[4], 255, 1000));
            add(r, 4, PROP_VALUE, (int32_t)conv(u16(it, 5), 255, 1000));
            break;
        // A packed state of 12 bytes: on/off and mode, then H, S, V, brightness and temperature
        // with 16 bits each from offset 2, taken over unscaled.
        case 0xF102:
            if (it->len < 12) {
                PR_ERR("attr lenth error.");
                return 1;
            }
            add(r, 1, PROP_BOOL, b[0]);
            add(r, 2, PROP_ENUM, b[1]);
            add_colour(r, u16(it, 2), u16(it, 4), u16(it, 6));
            add(r, 3, PROP_VALUE, (int32_t)u16(it, 8));
            add(r, 4, PROP_VALUE, (int32_t)u16(it, 10));
            break;
        // From here to 0xF012 the value is passed on whole as a raw DP. The first such attribute
        // ends the frame, so DPs gathered before it are not sent.
        case 0xF005: raw_out(dev_id, 104, it); return 1;
        case 0xF006: raw_out(dev_id, 105, it); return 1;
        case 0xF007: raw_out(dev_id, 31, it); return 1;
        case 0xF008: raw_out(dev_id, 32, it); return 1;
        case 0xF009: raw_out(dev_id, 30, it); return 1;
        case 0xF00A: raw_out(dev_id, 210, it); return 1;
        case 0xF00B: raw_out(dev_id, 209, it); return 1;
        case 0xF00C: raw_out(dev_id, 33, it); return 1;
        case 0xF00E: raw_out(dev_id, 35, it); return 1;
        case 0xF00F: raw_out(dev_id, 51, it); return 1;
        case 0xF012: raw_out(dev_id, 52, it); return 1;
        case 0xF003:
        case 0xF004: return scene_text_out(msg, dev_id, it);
        // Goes on instead of returning, so that the DP 2 added by mixlight_answer gets reported.
        case 0xF010: mixlight_answer(dev_id, it, r); break;
        case 0xF00D: add(r, 34, PROP_BOOL, b[0]); break;
        case 0xF011: add(r, 53, PROP_BOOL, b[0]); break;
        case 0xF013:
        case 0xF014:
            if (it->len >= 3)
                add(r, a == 0xF013 ? 48 : 49, PROP_VALUE, b[0] << 16 | b[1] << 8 | b[2]);
            break;
        default:
            PR_WARN("HaDimmableLight don't support attribute ID 0x%04X in colorcontrol cluster", a);
        }
    }
    if (hue >= 0 && sat >= 0 && val >= 0)
        add_colour(r, conv((uint32_t)hue, 254, 360), conv((uint32_t)sat, 254, 1000), conv((uint32_t)val, 255, 1000));
    return 0;
}

int occupancy(uint8_t st, const z3_attr_item *items, int32_t n, report *r)
{
    for (int32_t i = 0; i < n; i++) {
        const z3_attr_item *it = &items[i];
        const uint8_t *b = it->val;
        uint16_t a = it->attr_id;
        // The three 16-bit attributes need two bytes, and shorter items are skipped. 0xF008 passes
        // with one byte and tests for its 12 below.
        if (it->len < (a == 0xF003 || a == 0xF005 || a == 0xF006 ? 2 : 1))
            continue;
        switch (a) {
        case 0x0000:
            // Bit 0 means occupied. DP 52 reports it inverted, so occupied gives 0 and unoccupied
            // gives 1; DP 101 of the other sub-types reports it as it is.
            if (st == 6 || st == 12)
                add(r, 52, PROP_ENUM, !(b[0] & 1));
            else
                add(r, 101, PROP_BOOL, b[0] & 1);
            break;
        case 0x0010: add(r, 102, PROP_ENUM, b[0]); break;
        case 0xF000: add(r, 51, PROP_ENUM, b[0]); break;
        case 0xF001: add(r, 53, PROP_ENUM, b[0]); break;
        case 0xF002: add(r, 54, PROP_ENUM, b[0]); break;
        case 0xF003: add(r, 55, PROP_VALUE, (int32_t)u16(it)); break;
        case 0xF004: add(r, 56, PROP_BOOL, b[0]); break;
        case 0xF005: add(r, 58, PROP_VALUE, (int32_t)u16(it)); break;
        case 0xF006: add(r, 59, PROP_VALUE, (int32_t)u16(it)); break;
        case 0xF007: add(r, 61, PROP_BOOL, b[0]); break;
        case 0xF008:
            PR_DEBUG("sensor light 0xF008");
            if (it->len < 12) {
                PR_ERR("attr lenth error.");
                break;
            }
            // The same DPs as the single attributes, packed without padding, so after the one-byte
            // DP 56 the 16-bit values start at the odd offsets 7 and 9.
            add(r, 51, PROP_ENUM, b[0]);
            add(r, 52, PROP_ENUM, !(b[1] & 1));
            add(r, 53, PROP_ENUM, b[2]);
            add(r, 54, PROP_ENUM, b[3]);
            add(r, 55, PROP_VALUE, (int32_t)u16(it, 4));
            add(r, 56, PROP_BOOL, b[6]);
            add(r, 58, PROP_VALUE, (int32_t)u16(it, 7));
            add(r, 59, PROP_VALUE, (int32_t)u16(it, 9));
            add(r, 61, PROP_BOOL, b[11]);
            break;
        default:
            PR_WARN("KORA_ZCL_OCCUPANCY_SENSING_CLUSTER_ID Don't support this attr %X", a);
        }
    }
    return 0;
}

// Low byte first, for values of one to four bytes: 10 27 gives 10000. Bytes beyond the fourth are
// ignored.
uint32_t u32(const z3_attr_item *it)
{
    uint32_t v = 0;
    for (uint16_t k = 0; k < it->len && k < 4; k++)
        v |= (uint32_t)it->val[k] << (8 * k);
    return v;
}

int private_e001(const z3_attr_item *items, int32_t n, report *r)
{
    for (int32_t i = 0; i < n; i++) {
        const z3_attr_item *it = &items[i];
        uint16_t a = it->attr_id;
        if (it->len < 1)
            continue;
        // 0xD001 is tested apart because its DP 68 lies outside the run: 0xD002 to 0xD005 map to
        // DPs 64 to 67, so 0xD003 gives 65.
        if (a == 0xD000)
            add(r, 63, PROP_VALUE, it->val[0]);
        else if (a == 0xD001)
            add(r, 68, PROP_BITMAP, (int32_t)u32(it));
        else if (a >= 0xD002 && a <= 0xD005)
            add(r, (uint8_t)(64 + a - 0xD002), PROP_VALUE, (int32_t)u32(it));
        else if (a == 0xE002)
            add(r, 30, PROP_ENUM, it->val[0]);
        else
            warn_onoff(a);
    }
    return 0;
}

int private_e003(const char *dev_id, uint8_t st, const z3_attr_item *items, int32_t n, report *r)
{
    for (int32_t i = 0; i < n; i++) {
        const z3_attr_item *it = &items[i];
        uint16_t a = it->attr_id;
        bool two = it->len >= 2;
        // Sub-type 12 uses the same attribute ids for other DPs: 0xF012 is raw DP 37 here and 52
        // below, 0xF014 is DP 71 here and 47 below. The branch must therefore end with continue.
        if (st == 12) {
            switch (a) {
            // DPs 40, 62 and 39 are reported as ten times the attribute, so 25 becomes 250; DP 61
            // is taken as it is.
            case 0xF000: if (two) add(r, 40, PROP_VALUE, (int32_t)u16(it) * 10); break;
            case 0xF001: if (two) add(r, 62, PROP_VALUE, (int32_t)u16(it) * 10); break;
            case 0xF003: if (two) add(r, 39, PROP_VALUE, (int32_t)u16(it) * 10); break;
            case 0xF002: if (two) add(r, 61, PROP_VALUE, (int32_t)u16(it)); break;
            case 0xF014: if (it->len) add(r, 71, PROP_BOOL, it->val[0]); break;
            case 0xF017: if (it->len) add(r, 76, PROP_VALUE, it->val[0]); break;
            case 0xF012: raw_out(dev_id, 37, it); return 1;
            case 0xF013: raw_out(dev_id, 38, it); return 1;
            case 0xF015: raw_out(dev_id, 73, it); return 1;
            case 0xF016: raw_out(dev_id, 74, it); return 1;
            case 0xF018: raw_out(dev_id, 72, it); return 1;
            default: warn_onoff(a);
            }
            continue;
        }
        switch (a) {
        case 0xF010: raw_out(dev_id, 61, it); return 1;
        case 0xF011: raw_out(dev_id, 51, it); return 1;
        case 0xF012: raw_out(dev_id, 52, it); return 1;
        case 0xF013: if (two) add(r, 46, PROP_VALUE, (int32_t)u16(it)); break;
        case 0xF014: if (two) add(r, 47, PROP_VALUE, (int32_t)u16(it)); break;
        case 0xF015: if (two) add(r, 53, PROP_VALUE, (int32_t)u16(it)); break;
        default: warn_onoff(a);
        }
    }
    return 0;
}

void send_report(const char *dev_id, const z3_zcl_msg *msg, const report *r)
{
    int ret = kora_z3_dev_dp_report(dev_id, r->dps, r->cnt, (uint8_t)msg->read_mode);
    if (ret != 0)
        PR_ERR("report_dev_dp_json_cycle op_ret:%d", ret);
}

} // namespace

void kora_z3_light_colour_v_set(uint8_t kind, const char *dev_id, uint32_t v)
{
    std::lock_guard<std::mutex> g(s_cv_mu);
    // One loop looks for the device's slot and remembers the oldest on the way; unused slots have
    // age 0 and go first. With ages 1 to 64 all taken, a new light gets the slot of age 1, and the
    // light that loses it reads 0 until its next level report.
    colour_v_slot *slot = &s_cv[0];
    for (colour_v_slot &s : s_cv) {
        // The age test keeps empty slots from matching. The comparison stops at the 16 characters
        // dev can hold, so an id cut on storing is still found.
        if (s.age && s.kind == kind && !strncmp(s.dev, dev_id, sizeof s.dev - 1)) {
            slot = &s;
            break;
        }
        if (s.age < slot->age)
            slot = &s; // the least recently set slot gives way
    }
    snprintf(slot->dev, sizeof slot->dev, "%s", dev_id);
    slot->kind = kind;
    slot->v = v;
    // Counts before storing, so the first entry gets 1 and is not taken for an unused slot.
    slot->age = ++s_cv_clock;
}

// 0 stands both for a stored 0 and for an unknown light. The lock is the one the set takes, so a
// slot is not read half written.
uint32_t kora_z3_light_colour_v_get(uint8_t kind, const char *dev_id)
{
    std::lock_guard<std::mutex> g(s_cv_mu);
    for (const colour_v_slot &s : s_cv)
        if (s.age && s.kind == kind && !strncmp(s.dev, dev_id, sizeof s.dev - 1))
            return s.v;
    return 0;
}

void kora_z3_light_report_global(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    uint8_t st = kora_z3_uddd_subtype(uddd);
    report r;
    memset(&r, 0, sizeof r);
    // A default response begins with the id of the command it answers. On this cluster 0x00 is Off
    // and 0x01 is On, so the byte serves as the switch state.
    if (msg->cluster_id == 0x0006 && msg->cmd_id == 0x0B) {
        if (msg->data_len < 1)
            return;
        PR_DEBUG("ucOnOffVal = %u.", payload[0]);
        add(&r, 1, PROP_BOOL, payload[0]);
    } else {
        z3_attr_item items[kMaxItems];
        int32_t n = 0;
        // A payload that cannot be parsed counts as one without attributes: the handler adds no
        // DP, and the frame ends at one of the tests below.
        if (kora_z3_GetAttributerList(payload, msg->data_len, msg->cmd_id, items, kMaxItems, &n) != 0)
            n = 0;
        int end = 0;
        switch (msg->cluster_id) {
        case 0x0006: end = on_off(msg, st, items, n, &r); break;
        case 0x0008: end = level(msg, dev_id, st, items, n, &r); break;
        case 0x0300: end = colour(msg, dev_id, st, items, n, &r); break;
        case 0x0406: end = occupancy(st, items, n, &r); break;
        case 0xE001: end = private_e001(items, n, &r); break;
        case 0xE003: end = private_e003(dev_id, st, items, n, &r); break;
        default: PR_DEBUG("Don't support cluster %x", msg->cluster_id); end = 1;
        }
        if (end)
            return;
    }
    if (!r.cnt) {
        PR_DEBUG("Don't support this attr");
        return;
    }
    // An answer with a group id is not reported for the single light; dp_id hands the DP to the
    // caller instead, the first one if there are several.
    if (msg->group_id) {
        msg->dp_id = r.dps[0].dpid;
        PR_DEBUG("Group scene don't report.\n");
        return;
    }
    send_report(dev_id, msg, &r);
}

void kora_z3_light_report_cluster(z3_zcl_msg *msg, const char *dev_id, uint32_t, const uint8_t *payload)
{
    report r;
    memset(&r, 0, sizeof r);
    if (msg->cluster_id == 0x0006) {
        if (msg->cmd_id == 0xFD && msg->data_len >= 1) {
            PR_DEBUG("####ucOnOffVal = %u. command :%x", payload[0], msg->cmd_id);
            // The button's DP follows from the endpoint: endpoint 1 gives DP 31 and endpoint 4
            // gives DP 34.
            add(&r, (uint8_t)(msg->src_endpoint + 30), PROP_ENUM, payload[0]);
        }
    } else {
        PR_DEBUG("Don't support cluster %x", msg->cluster_id);
        PR_WARN("Waring: This CMD is not supported in HADimmableLight.\n");
    }
    if (!r.cnt) {
        PR_DEBUG("Don't support this attr");
        return;
    }
    send_report(dev_id, msg, &r);
}

void kora_z3_light_report(z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *payload)
{
    // The dimmable switch is taken out first because it has its own report method, just as
    // kora_z3_DevDataDown_light does for commands. For the lights, type 1 is a general ZCL command
    // and type 2 one of the cluster's own.
    if (kora_z3_uddd_is_dimmable_switch(uddd)) {
        kora_z3_dimmable_switch_report(msg, dev_id, uddd, payload);
        return;
    }
    if (msg->cmd_type == 1)
        kora_z3_light_report_global(msg, dev_id, uddd, payload);
    else if (msg->cmd_type == 2)
        kora_z3_light_report_cluster(msg, dev_id, uddd, payload);
    else
        PR_ERR("Waring: don't susport qx comdType :0x%x.\n", msg->cmd_type);
}
