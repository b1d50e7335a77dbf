// The engine's special DP handlers. Down (DP to frame): src is the mt_trans_dp, dst the mt_data;
// up (frame to DP): src is the mt_data, dst the mt_trans_dp.
#include "gw_dp_eng_special.h"

#include "dev_cntl.h"
#include "kora_cmd_utils.h"
#include "kora_matter_eng_inf.h"
#include "kora_mt_trans_func.h"
#include "pal_log.h"
#include "pal_system.h"

#include <stdio.h>
#include <string.h>

namespace {

#define DEFAULT_COLOUR "016803E803E8" // hue 360, saturation 1000, brightness 1000
#define DIMMER_FMT "[{\"L\":1,\"F\":1,\"T\":4},{\"L\":1,\"T\":4},{\"L\":1,\"T\":4},{\"L\":1,\"T\":4}]"

mt_obj_value *obj_of(void *p)
{
    mt_trans_dp *dp = (mt_trans_dp *)p;
    return dp ? dp->mt_obj_dp : nullptr;
}

int32_t input_value(void *src)
{
    const mt_obj_value *v = obj_of(src);
    return v ? v->value.dp_value : 0;
}

int out_byte(void *dst, uint8_t b)
{
    mt_data *d = (mt_data *)dst;
    uint8_t *p = d ? (uint8_t *)pal_malloc(1) : nullptr;
    if (!p) {
        PR_ERR("malloc fail");
        return -1;
    }
    p[0] = b;
    d->payload = p;
    d->payload_len = 1;
    return 0;
}

int out_num(void *dst, uint8_t type, int32_t v)
{
    mt_obj_value *o = obj_of(dst);
    if (!o)
        return -1;
    o->type = type;
    o->value.dp_value = v;
    return 0;
}

int out_text(void *dst, const char *text)
{
    mt_obj_value *o = obj_of(dst);
    if (!o)
        return -1;
    size_t n = strlen(text);
    char *t = (char *)pal_malloc(n + 1);
    if (!t) {
        PR_ERR("malloc fail");
        return -1;
    }
    memcpy(t, text, n + 1);
    if (o->type == PROP_STR)
        pal_free(o->value.dp_str);
    o->type = PROP_STR;
    o->value.dp_str = t;
    return 0;
}

const uint8_t *payload_of(void *src, int32_t *len)
{
    const mt_data *d = (const mt_data *)src;
    *len = d ? d->payload_len : 0;
    return d ? d->payload : nullptr;
}

DP_CNTL_S *record(const char *dev_id, uint8_t dpid)
{
    DP_CNTL_S *c = kora_iot_ext_get_dp_cntl(dev_id, dpid);
    if (!c)
        PR_ERR("dp engine get iot set dp fail");
    return c;
}

int32_t last_set(const DP_CNTL_S *c)
{
    switch (c->dp_desc.prop_tp) {
    case PROP_BOOL:
        return c->set_prop.dp_bool;
    case PROP_VALUE:
        return c->set_prop.prop_value.value;
    case PROP_ENUM:
        return c->set_prop.prop_enum.value;
    case PROP_BITMAP:
        return (int32_t)c->set_prop.prop_bitmap.value;
    default:
        return 0;
    }
}

// The last set value of another DP as a mode: 0 and *m, -1 when the record is missing.
int last_set_of(const char *dev_id, uint8_t dpid, int32_t *m)
{
    PR_DEBUG("dp_engine get dp dev_id[%s] dpid[%d]", dev_id, dpid);
    DP_CNTL_S *c = record(dev_id, dpid);
    if (!c)
        return -1;
    *m = last_set(c);
    PR_DEBUG("dp_engine cur_set %d dp_cntl->prop.prop_enum.value %d.", (int)*m, (int)c->prop.prop_enum.value);
    return 0;
}

bool hsv_parse(const char *t, unsigned *h, unsigned *s, unsigned *v)
{
    return t && sscanf(t, "%4x%4x%4x", h, s, v) == 3;
}

// Brightness 0-1000 from a level byte through the built-in 255-to-1000 function.
int level_to_brightness(void *src, int32_t *b)
{
    mt_obj_value v = {PROP_VALUE, {0}};
    mt_trans_dp tmp = {&v, nullptr, MT_TRANS_DP_OBJ};
    if (kora_accuracy_255_to_1000(&tmp, (mt_data *)src, MATTER_DIRECT_UP, DIMMER_FMT) != 0) {
        PR_ERR("special handing trans fail");
        return -1;
    }
    *b = v.value.dp_value;
    return 0;
}

#define CHECK_DEV(id)                                                                                              \
    do {                                                                                                           \
        if (!(id)) {                                                                                               \
            PR_ERR("INVALID PARAM");                                                                               \
            return -1;                                                                                             \
        }                                                                                                          \
    } while (0)

int f1(const char *dev_id, uint8_t *dpid, void *, void *dst)
{
    CHECK_DEV(dev_id);
    PR_DEBUG("spc-------log:get dp dev_id[%s] dpid[%d]", dev_id, *dpid);
    DP_CNTL_S *c = record(dev_id, *dpid);
    if (!c)
        return -1;
    uint8_t tp = c->dp_desc.prop_tp;
    if (tp == PROP_BOOL || tp == PROP_VALUE || tp == PROP_ENUM || tp == PROP_BITMAP) {
        PR_DEBUG("dp_value[%d]", (int)last_set(c));
        return out_num(dst, tp, last_set(c));
    }
    if (tp == PROP_STR) {
        const char *t = c->set_prop.prop_str.value;
        if (!t) {
            mt_obj_value *o = obj_of(dst);
            if (o) {
                o->type = PROP_STR;
                o->value.dp_str = nullptr;
            }
            PR_ERR("dp_value_str == NULL");
            return -1;
        }
        PR_DEBUG("dp_value[%s]", t);
        return out_text(dst, t);
    }
    return 0;
}

int f2(const char *dev_id, uint8_t *dpid, void *src, void *dst)
{
    CHECK_DEV(dev_id);
    PR_DEBUG("spc-------log:get dp dev_id[%s] dpid[%d]", dev_id, *dpid);
    DP_CNTL_S *c = kora_iot_ext_get_dp_cntl(dev_id, *dpid);
    char last[13] = DEFAULT_COLOUR;
    if (c && c->prop.prop_str.value)
        snprintf(last, sizeof last, "%s", c->prop.prop_str.value);
    unsigned h = 0, s = 0, v = 0;
    hsv_parse(last, &h, &s, &v);
    PR_DEBUG("get last_rept dp HEX_STR:str:%s H:%x S:%x V:%x.", last, h, s, v);
    int32_t n = 0;
    const uint8_t *p = payload_of(src, &n);
    if (!p || n < 2)
        return -1;
    h = (unsigned)(p[0] * 360.0 / 254 + 0.5);
    s = (unsigned)(p[1] * 1000.0 / 254 + 0.5);
    char out[16];
    snprintf(out, sizeof out, "%04x%04x%04x", h, s, v);
    PR_DEBUG("get last_v and set hs. dp HEX_STR:str:%s H:%x S:%x V:%x.", out, h, s, v);
    return out_text(dst, out);
}

int f3(const char *dev_id, uint8_t *dpid, void *src, void *dst)
{
    CHECK_DEV(dev_id);
    PR_DEBUG("spc-------log:get dp dev_id[%s] dpid[%d]", dev_id, *dpid);
    DP_CNTL_S *c = record(dev_id, *dpid);
    if (!c)
        return -1;
    int32_t mode = c->prop.prop_enum.value;
    PR_DEBUG("get last_rept dimmerLight mode:%d.", (int)mode);
    int32_t b = 0;
    if (level_to_brightness(src, &b) != 0)
        return -1;
    PR_DEBUG("dimmer light set value:%d %x", (int)b, (unsigned)b);
    if (b <= 9) {
        *dpid = 1;
        PR_DEBUG("dp_engine dimmer light set value <10 send off");
        return out_num(dst, PROP_BOOL, 0);
    }
    if (mode == 0) {
        *dpid = 3;
        mt_obj_value *o = obj_of(dst);
        if (o)
            o->value.dp_value = b;
        return 0;
    }
    if (mode != 1)
        return 0;
    *dpid = 5;
    DP_CNTL_S *col = record(dev_id, 5);
    if (!col)
        return -1;
    const char *t = col->prop.prop_str.value;
    if (!t) {
        PR_ERR("dp_value_str == NULL");
        return -1;
    }
    unsigned h = 0, s = 0, v = 0;
    hsv_parse(t, &h, &s, &v);
    PR_DEBUG("get last_rept dp HEX_STR:str:%s H:%x S:%x V:%x-->%x.", t, h, s, v, (unsigned)b);
    char out[16];
    // Each part is four hex digits: brightness is 0-1000, hue and saturation came from four digits.
    snprintf(out, sizeof out, "%04x%04x%04x", h & 0xffffu, s & 0xffffu, (unsigned)b & 0xffffu);
    return out_text(dst, out);
}

int f4(const char *dev_id, uint8_t *dpid, void *src, void *dst)
{
    CHECK_DEV(dev_id);
    PR_DEBUG("spc-------log:get dp dev_id[%s] dpid[%d]", dev_id, *dpid);
    DP_CNTL_S *c = record(dev_id, *dpid);
    if (!c)
        return -1;
    const char *t = c->prop.prop_str.value;
    if (!t) {
        PR_ERR("dp_value_str == NULL");
        return -1;
    }
    unsigned h = 0, s = 0, v = 0;
    hsv_parse(t, &h, &s, &v);
    int32_t b = 0;
    if (level_to_brightness(src, &b) != 0)
        return -1;
    PR_DEBUG("get last_rept dp HEX_STR:str:%s H:%x S:%x V:%x-->%x.", t, h, s, v, (unsigned)b);
    char out[16];
    snprintf(out, sizeof out, "%04x%04x%04x", h, s, (unsigned)b);
    return out_text(dst, out);
}

// func_name_5 (saturation) and func_name_6 (hue) into the 4-digit colour text.
int hs_component(const char *dev_id, uint8_t *dpid, void *src, void *dst, bool sat)
{
    CHECK_DEV(dev_id);
    PR_DEBUG("spc-------log:get dp dev_id[%s] dpid[%d]", dev_id, *dpid);
    DP_CNTL_S *c = record(dev_id, *dpid);
    if (!c)
        return -1;
    unsigned h = 0, s = 0;
    const char *t = c->prop.prop_str.value;
    if (!t || sscanf(t, "%2x%2x", &h, &s) != 2) {
        PR_DEBUG("dp_value_str == NULL set default value 0x0000");
        h = s = 0;
    } else if (sat) {
        PR_DEBUG("get last_rept dp HEX_STR:str:%s H:%x S:%x .", t, h, s);
    }
    int32_t n = 0;
    const uint8_t *p = payload_of(src, &n);
    if (!p || n < 1)
        return -1;
    mt_obj_value *o = obj_of(dst);
    if (!o)
        return -1;
    char out[16];
    const char *held = o->type == PROP_STR ? o->value.dp_str : nullptr;
    if (held && held[0] && strlen(held) >= 4) {
        unsigned oh = 0, os = 0;
        sscanf(held, "%2x%2x", &oh, &os);
        snprintf(out, sizeof out, "%s", held);
        char head[8];
        if (sat) {
            snprintf(head, sizeof head, "%02x%02X", oh, p[0]);
            memcpy(out, head, 4);
            PR_DEBUG("spc_log dp HEX_STR:str:%s H:%x S_old:%x S_new:%x. now:%s", held, oh, os, p[0], out);
        } else {
            snprintf(head, sizeof head, "%02x%02X", p[0], os);
            memcpy(out, head, 4);
            PR_DEBUG("spc_log dp HEX_STR:str:%s H_old:%x H_new:%x S:%x. now:%s", held, oh, p[0], os, out);
        }
    } else if (sat) {
        snprintf(out, sizeof out, "%02x%02x", h, p[0]);
    } else {
        snprintf(out, sizeof out, "%02x%02x", p[0], s);
    }
    PR_DEBUG(sat ? "get last_h and set hs. dp HEX_STR:str:%s." : "get last_s and set hs. dp HEX_STR:str:%s.", out);
    return out_text(dst, out);
}

int f5(const char *d, uint8_t *id, void *s, void *t) { return hs_component(d, id, s, t, true); }
int f6(const char *d, uint8_t *id, void *s, void *t) { return hs_component(d, id, s, t, false); }

int f7(const char *dev_id, uint8_t *dpid, void *src, void *dst)
{
    CHECK_DEV(dev_id);
    int32_t mode = 0;
    if (input_value(src) != 0 && (*dpid == 101 || *dpid == 104)) {
        int32_t m = 0;
        if (last_set_of(dev_id, *dpid == 101 ? 105 : 107, &m) != 0)
            return -1;
        if (*dpid == 101) {
            static const int32_t k[][2] = {{0, 0}, {1, 3}, {2, 7}, {4, 8}, {8, 4}};
            mode = -1;
            for (const auto &e : k)
                if (e[0] == m)
                    mode = e[1];
        } else {
            mode = m == 0 ? 3 : m == 1 ? 4 : -1;
        }
        if (mode < 0) {
            mt_data *d = (mt_data *)dst;
            if (d) {
                d->payload = nullptr;
                d->payload_len = 0;
            }
            return -1;
        }
    }
    PR_DEBUG("dp_engine get last_set mode:%d.", (int)mode);
    return out_byte(dst, (uint8_t)mode);
}

// func_name_8 (3 steps) and func_name_12 (5 steps): speed percentage to a speed enum.
int speed_to_mode(const char *dev_id, uint8_t *dpid, void *src, void *dst, bool five)
{
    CHECK_DEV(dev_id);
    int32_t n = 0;
    const uint8_t *p = payload_of(src, &n);
    if (!p || n != 1)
        return -1;
    uint8_t s = p[0];
    PR_DEBUG("dp_engine speed_to_mode speed[%d] mode dp[%d]", s, *dpid);
    if (s == 0) {
        *dpid = *dpid == 103 ? 102 : *dpid == 26 ? 104 : (!five && *dpid == 137) ? 102 : 1;
        return out_num(dst, PROP_BOOL, 0);
    }
    if (s > 100)
        return 0;
    int32_t e;
    if (five)
        e = (s - 1) / 20;
    else
        e = (s <= 33 ? 0 : s <= 66 ? 1 : 2) + ((*dpid == 26 || *dpid == 137) ? 1 : 0);
    return out_num(dst, PROP_ENUM, e);
}

int f8(const char *d, uint8_t *id, void *s, void *t) { return speed_to_mode(d, id, s, t, false); }
int f12(const char *d, uint8_t *id, void *s, void *t) { return speed_to_mode(d, id, s, t, true); }

// The fan mode for func_name_9 and func_name_10: 0, -1 when another DP has no mode (func 10).
int fan_mode(const char *dev_id, uint8_t dpid, void *src, bool any_dp, int32_t *m)
{
    if (input_value(src) == 0) {
        *m = -1;
        return 0;
    }
    if (dpid == 1)
        return last_set_of(dev_id, 4, m);
    if (dpid == 102 || dpid == 104) {
        if (last_set_of(dev_id, dpid == 102 ? 137 : 26, m) != 0)
            return -1;
        *m -= 1;
        return 0;
    }
    if (any_dp) {
        *m = 0;
        return 0;
    }
    PR_ERR("dp_engine fan onoff_to_mode fail.");
    return -1;
}

int f9(const char *dev_id, uint8_t *dpid, void *src, void *dst)
{
    CHECK_DEV(dev_id);
    int32_t m = 0;
    if (fan_mode(dev_id, *dpid, src, true, &m) != 0)
        return -1;
    PR_DEBUG("dp_engine mode_to_speed mode[%d]", (int)m);
    return out_byte(dst, m == -1 ? 0 : m == 0 ? 33 : m == 1 ? 66 : m == 2 ? 100 : 1);
}

int f10(const char *dev_id, uint8_t *dpid, void *src, void *dst)
{
    CHECK_DEV(dev_id);
    int32_t m = 0;
    if (fan_mode(dev_id, *dpid, src, false, &m) != 0)
        return -1;
    PR_DEBUG("dp_engine onoff_to_mode mode[%d]", (int)m);
    return out_byte(dst, m == -1 ? 0 : m == 0 ? 1 : m == 1 ? 2 : m == 2 ? 3 : 1);
}

int f11(const char *dev_id, uint8_t *dpid, void *src, void *dst)
{
    CHECK_DEV(dev_id);
    int32_t n = 0;
    const uint8_t *p = payload_of(src, &n);
    if (!p || n < 2)
        return -1;
    int pct = p[0] | p[1] << 8;
    PR_DEBUG("dp_engine special set onoff by percentage dev_id[%s] dpid[%d] percentage[%d]", dev_id, *dpid, pct);
    return out_num(dst, PROP_ENUM, pct ? 2 : 0);
}

int f13(const char *dev_id, uint8_t *dpid, void *src, void *dst)
{
    CHECK_DEV(dev_id);
    int32_t speed = 0;
    if (*dpid == 1) {
        if (input_value(src) == 0) {
            speed = -1;
        } else {
            PR_DEBUG("dp_engine get dp dev_id[%s] dpid[4]", dev_id);
            DP_CNTL_S *c = record(dev_id, 4);
            if (!c)
                return -1;
            speed = c->prop.prop_value.value;
            PR_DEBUG("dp_engine cur_set %d dp_cntl->prop.prop_value.value %d.", (int)last_set(c), (int)speed);
        }
    }
    PR_DEBUG("dp_engine onoff_to_speed speed[%d]", (int)speed);
    return out_byte(dst, speed == -1 ? 0 : (uint8_t)(speed & 0xFF));
}

int f14(const char *dev_id, uint8_t *dpid, void *src, void *dst)
{
    CHECK_DEV(dev_id);
    int32_t m = 0;
    if (*dpid == 1) {
        if (input_value(src) == 0)
            m = -1;
        else if (last_set_of(dev_id, 3, &m) != 0)
            return -1;
    }
    PR_DEBUG("dp_engine onoff_to_mode mode[%d]", (int)m);
    uint8_t b = m == -1 ? 0 : (m == 0 || m == 1) ? 1 : (m == 2 || m == 3) ? 2 : m == 4 ? 3 : 1;
    return out_byte(dst, b);
}

int f15(const char *dev_id, uint8_t *dpid, void *src, void *dst)
{
    CHECK_DEV(dev_id);
    if (*dpid != 105) {
        PR_ERR("dp_engine __air_conditioner_set_on_by_mode not support dpid[%d]", *dpid);
        return -1;
    }
    PR_DEBUG("dp_engine ac get current on/off mode [%s] dpid[101]", dev_id);
    DP_CNTL_S *c = record(dev_id, 101);
    if (!c)
        return -1;
    int32_t on = last_set(c);
    PR_DEBUG("dp_engine ac current_onoff is %d", (int)on);
    if (!on)
        return -1;
    int32_t mode = input_value(src);
    int32_t b = mode == 1 ? 3 : mode == 0 ? 0 : mode == 8 ? 4 : -1;
    if (b < 0)
        return -1;
    return out_byte(dst, (uint8_t)b);
}

int f16(const char *dev_id, uint8_t *, void *, void *)
{
    CHECK_DEV(dev_id);
    PR_ERR("dp_engine: doorlock bridge not open");
    return -1;
}

const mt_user_trans_func kFuncs[DP_ENG_SPECIAL_NUM] = {f1, f2, f3, f4, f5, f6, f7, f8,
                                                       f9, f10, f11, f12, f13, f14, f15, f16};

} // namespace

mt_user_trans_func dp_eng_special_func(int n) { return n >= 1 && n <= DP_ENG_SPECIAL_NUM ? kFuncs[n - 1] : nullptr; }

int dp_eng_special_register(int count)
{
    int first = 0;
    for (int i = 1; i <= count && i <= DP_ENG_SPECIAL_NUM; i++) {
        char name[24];
        snprintf(name, sizeof name, "func_name_%d", i);
        int r = kora_dp_eng_user_func_register(name, kFuncs[i - 1]);
        if (r != 0 && first == 0)
            first = r;
    }
    return first;
}
