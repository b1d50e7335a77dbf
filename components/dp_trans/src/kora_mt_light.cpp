// Colour texts of lights and their cluster payloads. The DP carries one lower-case hexadecimal
// text (HSV, X-Y or hue-saturation); several rules of one DP each carry one part of it, so from
// frame to DP most functions update their part of the DP's text in place.
#include "kora_mt_light.h"

#include "kora_mt_trans_func.h"
#include "kora_mt_trans_priv.h"
#include "pal_system.h"

#include <stdio.h>
#include <string.h>

namespace {

enum light_text { TEXT_HSV, TEXT_XY, TEXT_HS };

struct text_form {
    unsigned chars;      // length of the full text
    unsigned parts;      // 3, 2 or 2
    unsigned width;      // hexadecimal digits per part
    uint32_t missing;    // the other part of a new one-part text
};

const text_form k_forms[] = {
    {12, 3, 4, 0},      // "%04x%04x%04x": hue 0-360, saturation and value 0-1000
    {8, 2, 4, 0xfef0},  // "%04x%04x": X, Y
    {4, 2, 2, 0xfe},    // "%02x%02x": hue, saturation
};

void read_form(light_text kind, const char *s, uint32_t *vals, uint32_t missing)
{
    const text_form &f = k_forms[kind];
    unsigned widths[3] = {f.width, f.width, f.width};
    for (unsigned i = 0; i < f.parts; i++)
        vals[i] = missing;
    mt_read_hex_fields(s, widths, f.parts, vals);
}

uint8_t to_254(uint32_t v, double full)
{
    return (uint8_t)(uint32_t)((double)v * 254.0 / full + 0.5);
}

uint32_t from_254(uint8_t b, double full)
{
    return (uint32_t)((double)b * full / 254.0 + 0.5);
}

void print_text(light_text kind, const char *s)
{
    uint32_t v[3] = {0, 0, 0};
    read_form(kind, s, v, 0);
    if (kind == TEXT_HSV)
        printf("HEX_STR:str:%s H:%x S:%x V:%x.\n", s, v[0], v[1], v[2]);
    else if (kind == TEXT_XY)
        printf("XY_STR:str:%s X:%x Y:%x .\n", s, v[0], v[1]);
    else
        printf("NEW_HS_STR:str:%s H:%x S:%x .\n", s, v[0], v[1]);
}

struct light_func {
    int id;
    light_text kind;
    unsigned out_len;   // payload bytes from DP to frame
    unsigned in_min;    // payload bytes needed from frame to DP
    unsigned new_chars; // size of a new text from frame to DP
};

const light_func k_funcs[] = {
    {6, TEXT_HSV, 6, 6, 12},  {7, TEXT_HSV, 5, 5, 12}, {8, TEXT_HSV, 4, 2, 12},  {9, TEXT_HSV, 1, 1, 12},
    {10, TEXT_HSV, 1, 1, 12}, {11, TEXT_HSV, 1, 1, 12}, {12, TEXT_HSV, 3, 1, 12}, {14, TEXT_XY, 8, 4, 8},
    {15, TEXT_XY, 2, 2, 8},   {16, TEXT_XY, 2, 2, 8},   {17, TEXT_HS, 6, 2, 6},   {18, TEXT_HS, 1, 1, 4},
    {19, TEXT_HS, 1, 1, 4},
};

const light_func *func_of(int id)
{
    for (const light_func &f : k_funcs) {
        if (f.id == id)
            return &f;
    }
    return nullptr;
}

void put_le16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

uint32_t get_le16(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8);
}

int light_dp_to_frame(const light_func &f, const char *text, mt_data *data)
{
    // A part missing from a short text: the neutral colour for the one-part functions, else 0.
    uint32_t missing = (f.id == 15 || f.id == 16 || f.id == 18 || f.id == 19) ? k_forms[f.kind].missing : 0;
    uint32_t v[3];
    read_form(f.kind, text, v, missing);
    print_text(f.kind, text);
    uint8_t *p = (uint8_t *)pal_calloc(f.out_len + 1, 1);
    if (!p) {
        printf("malloc is error.\n");
        return -1;
    }
    switch (f.id) {
    case 6:
        put_le16(p, v[0]);
        put_le16(p + 2, v[1]);
        put_le16(p + 4, v[2]);
        break;
    case 7:
        p[0] = to_254(v[0], 360);
        p[1] = to_254(v[1], 1000);
        p[4] = to_254(v[2], 1000);
        break;
    case 8:
        p[0] = to_254(v[0], 360);
        p[1] = to_254(v[1], 1000);
        break;
    case 9:
        p[0] = to_254(v[0], 360);
        break;
    case 10:
        p[0] = to_254(v[1], 1000);
        break;
    case 11:
    case 12:
        p[0] = to_254(v[2], 1000);
        break;
    case 14:
        put_le16(p, v[0]);
        put_le16(p + 2, v[1]);
        break;
    case 15:
        put_le16(p, v[0]);
        break;
    case 16:
        put_le16(p, v[1]);
        break;
    case 17:
        p[0] = (uint8_t)v[0];
        p[1] = (uint8_t)v[1];
        break;
    case 18:
        p[0] = (uint8_t)v[0];
        break;
    default: // 19
        p[0] = (uint8_t)v[1];
        break;
    }
    data->payload = p;
    data->payload_len = (int32_t)f.out_len;
    return 0;
}

// The DP's text for an update: the one it has (widened with "0" digits when shorter than its
// form, so that no part is written past its end) or a new zeroed one. *empty tells a text without
// content.
char *text_for_update(mt_obj_value *v, const light_func &f, bool *empty)
{
    const unsigned form = k_forms[f.kind].chars;
    char *old = v->value.dp_str;
    if (!old) {
        char *t = (char *)pal_calloc(f.new_chars + 1 > form + 1 ? f.new_chars + 1 : form + 1, 1);
        if (!t)
            return nullptr;
        *empty = true;
        mt_dp_text_replace(v, t);
        return t;
    }
    size_t len = strlen(old);
    *empty = (len == 0);
    if (len >= form)
        return old;
    char *t = (char *)pal_calloc(form + 1, 1);
    if (!t)
        return nullptr;
    memcpy(t, old, len);
    if (len)
        memset(t + len, '0', form - len);
    mt_dp_text_replace(v, t);
    return t;
}

void write_part(char *text, unsigned at, unsigned width, uint32_t val)
{
    char tmp[12];
    snprintf(tmp, sizeof tmp, width == 4 ? "%04x" : "%02x", (unsigned)(val & (width == 4 ? 0xFFFFu : 0xFFu)));
    memcpy(text + at, tmp, width);
}

// One part of an X-Y or hue-saturation text: into an empty text the whole text with the other
// part neutral; the second part in place; the first part rewrites the text with the old second
// part in upper case, as the devices' own gateways print it.
void write_two_part(char *t, light_text kind, bool first, bool empty, uint32_t val)
{
    const text_form &f = k_forms[kind];
    const uint32_t mask = f.width == 4 ? 0xFFFFu : 0xFFu;
    val &= mask;
    if (empty) {
        snprintf(t, f.chars + 1, f.width == 4 ? "%04x%04x" : "%02x%02x", first ? val : f.missing,
                 first ? f.missing : val);
    } else if (!first) {
        write_part(t, f.width, f.width, val);
    } else {
        uint32_t old[2];
        read_form(kind, t, old, f.missing);
        snprintf(t, f.chars + 1, f.width == 4 ? "%04x%04X" : "%02x%02X", val, old[1] & mask);
    }
}

int light_frame_to_dp(const light_func &f, mt_obj_value *v, const mt_data *data)
{
    if ((uint32_t)data->payload_len < f.in_min) {
        printf("Error: Param mt is error.\n");
        return -1;
    }
    const uint8_t *p = data->payload;
    if (f.id == 6 || f.id == 7 || f.id == 8) {
        char *t = (char *)pal_calloc(13, 1);
        if (!t) {
            printf("malloc is error.\n");
            return -1;
        }
        uint32_t h, s, val;
        if (f.id == 6) {
            h = get_le16(p);
            s = get_le16(p + 2);
            val = get_le16(p + 4);
        } else {
            h = from_254(p[0], 360);
            s = from_254(p[1], 1000);
            val = f.id == 7 ? from_254(p[4], 1000) : 0;
        }
        snprintf(t, 13, "%04x%04x%04x", h & 0xFFFF, s & 0xFFFF, val & 0xFFFF);
        mt_dp_text_replace(v, t);
        print_text(f.kind, t);
        return 0;
    }
    bool empty = false;
    char *t = text_for_update(v, f, &empty);
    if (!t) {
        printf("malloc is error.\n");
        return -1;
    }
    const unsigned form = k_forms[f.kind].chars;
    switch (f.id) {
    case 9:
    case 10:
    case 11:
    case 12: {
        uint32_t val = from_254(p[0], f.id == 9 ? 360 : 1000);
        unsigned at = f.id == 9 ? 0 : (f.id == 10 ? 4 : 8);
        if (empty)
            memset(t, '0', form), t[form] = '\0';
        write_part(t, at, 4, val);
        break;
    }
    case 14:
        snprintf(t, form + 1, "%04x%04x", get_le16(p), get_le16(p + 2));
        break;
    case 15:
    case 16:
        write_two_part(t, f.kind, f.id == 15, empty, get_le16(p));
        break;
    case 17:
        snprintf(t, form + 1, "%02x%02x", p[0], p[1]);
        break;
    default: // 18, 19
        write_two_part(t, f.kind, f.id == 18, empty, p[0]);
        break;
    }
    print_text(f.kind, t);
    return 0;
}

int light_conv(int id, mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    if (mt_trans_str_args_check(dp, data, direct, fmt) != 0)
        return -1;
    mt_obj_value *v = dp->mt_obj_dp;
    const light_func *f = func_of(id);
    if (!f)
        return -1;
    if (direct == MATTER_TRANS_DP_TO_FRAME) {
        if (!v->value.dp_str) {
            printf("Error:Param is null.\n");
            return -1;
        }
        return light_dp_to_frame(*f, v->value.dp_str, data);
    }
    return light_frame_to_dp(*f, v, data);
}

} // namespace

int kora_light_hsv(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return light_conv(6, dp, data, direct, fmt);
}

int kora_light_hs_v(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return light_conv(7, dp, data, direct, fmt);
}

int kora_light_hs(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return light_conv(8, dp, data, direct, fmt);
}

int kora_light_h(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return light_conv(9, dp, data, direct, fmt);
}

int kora_light_s(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return light_conv(10, dp, data, direct, fmt);
}

int kora_light_v(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return light_conv(11, dp, data, direct, fmt);
}

int kora_light_v_standard(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return light_conv(12, dp, data, direct, fmt);
}

int kora_light_xy(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return light_conv(14, dp, data, direct, fmt);
}

int kora_light_x(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return light_conv(15, dp, data, direct, fmt);
}

int kora_light_y(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return light_conv(16, dp, data, direct, fmt);
}

int kora_light_new_hs(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return light_conv(17, dp, data, direct, fmt);
}

int kora_light_new_h(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return light_conv(18, dp, data, direct, fmt);
}

int kora_light_new_s(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    return light_conv(19, dp, data, direct, fmt);
}
