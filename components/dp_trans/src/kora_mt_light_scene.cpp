// Light scene texts: a scene number and 1 to 8 steps of 26 hexadecimal digits ("%02x%02x%02x" of
// two timing values and the mode, "%04x" of hue, saturation, value and two more channels) packed
// into 2 + 8 bytes a step, and built-in function 13 over them.
#include "kora_mt_light.h"

#include "kora_mt_trans_func.h"
#include "kora_mt_trans_priv.h"
#include "pal_system.h"

#include <stdio.h>
#include <string.h>

namespace {

// Digits of the eight fields in text order, 3 * 2 + 5 * 4 = 26 for one step.
const unsigned k_step_widths[8] = {2, 2, 2, 4, 4, 4, 4, 4};

// Fields of a step: two timing values, mode, hue, saturation, value, fourth and fifth channel.
struct scene_step {
    // The unpacker accepts timing values up to 100, mode up to 3, hue up to 360 and the four
    // channels up to 1000.
    uint32_t t1, t2, mode, hue, sat, val, ch4, ch5;
};

} // namespace

// Packs the text into out: byte 0 is the scene number, byte 1 collects the upper mode bit of step
// k in its bit k, and 8 bytes follow for each step. out needs room for 2 + 8 * steps bytes. It is
// left untouched when the length check fails.
int zip_DimmableLight_SceneStr(const char *str, uint8_t *out, uint32_t *out_len)
{
    if (!str || !out || !out_len) {
        printf("parm is null.\n");
        return -1;
    }
    size_t len = strnlen(str, LIGHT_SCENE_TEXT_MAX + 1);
    // One step makes 28 digits and two make 54. strnlen looks one character past the maximum, so a
    // longer text is noticed without being read to its end.
    if (len % 2 != 0 || len < 2 + LIGHT_SCENE_STEP_CHARS || len > LIGHT_SCENE_TEXT_MAX ||
        (len - 2) % LIGHT_SCENE_STEP_CHARS != 0) {
        printf("str lenth[%d] check error!\n", (int)len);
        return -1;
    }
    unsigned steps = (unsigned)(len - 2) / LIGHT_SCENE_STEP_CHARS;
    // Byte 1 is built up by OR in the loop below and has to start from zero.
    memset(out, 0, 2 + 8 * steps);
    for (unsigned k = 0; k < steps; k++) {
        uint32_t f[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        if (mt_read_hex_fields(str + 2 + LIGHT_SCENE_STEP_CHARS * k, k_step_widths, 8, f) < 8)
            printf("rt_len < 0.\n"); // goes on with the fields read
        uint8_t *p = out + 2 + 8 * k;
        // Mode needs two bits: the lower goes on top of the 7-bit first timing value, the upper
        // into out[1]. Mode 2 in step 0 gives 0 here and sets bit 0 of out[1].
        p[0] = (uint8_t)(((f[2] & 1) << 7) | (f[0] & 0x7F));
        // Hue needs 9 bits: 300 is 0x12c, so the 1 goes on top of the second timing value and 0x2c
        // into p[2].
        p[1] = (uint8_t)((((f[3] >> 8) & 1) << 7) | (f[1] & 0x7F));
        p[2] = (uint8_t)f[3];
        // The upper two bits of four 10-bit values share this byte, saturation highest: 1000 is
        // 0x3e8, so 3 lands in bits 7-6 and 0xe8 in p[4].
        p[3] = (uint8_t)((((f[4] >> 8) & 3) << 6) | (((f[5] >> 8) & 3) << 4) | (((f[6] >> 8) & 3) << 2) |
                         ((f[7] >> 8) & 3));
        p[4] = (uint8_t)f[4];
        p[5] = (uint8_t)f[5];
        p[6] = (uint8_t)f[6];
        p[7] = (uint8_t)f[7];
        out[1] |= (uint8_t)(((f[2] >> 1) & 1) << k);
    }
    const unsigned num_width[1] = {2};
    uint32_t num = 0;
    mt_read_hex_fields(str, num_width, 1, &num);
    out[0] = (uint8_t)num;
    *out_len = 2 + 8 * steps;
    return 0;
}

// Reverses the packing. The length must be 2 plus a multiple of 8, with at least one step. out
// must hold the longest text and its terminator.
int unzip_DimmableLight_SceneStr(const uint8_t *payload, uint32_t len, char *out)
{
    if (!payload || !out || len % 8 != 2 || len < 10 || len > LIGHT_SCENE_PAYLOAD_MAX) {
        printf("parm is null.\n");
        return -1;
    }
    char text[LIGHT_SCENE_TEXT_MAX + 1];
    snprintf(text, sizeof text, "%02x", payload[0]);
    unsigned steps = (len - 2) / 8;
    for (unsigned k = 0; k < steps; k++) {
        const uint8_t *p = payload + 2 + 8 * k;
        scene_step s;
        s.mode = (((uint32_t)payload[1] >> k) & 1) << 1 | (p[0] >> 7);
        s.t1 = p[0] & 0x7F;
        s.t2 = p[1] & 0x7F;
        s.hue = ((uint32_t)(p[1] >> 7) << 8) | p[2];
        s.sat = ((uint32_t)(p[3] >> 6) & 3) << 8 | p[4];
        s.val = ((uint32_t)(p[3] >> 4) & 3) << 8 | p[5];
        s.ch4 = ((uint32_t)(p[3] >> 2) & 3) << 8 | p[6];
        s.ch5 = ((uint32_t)p[3] & 3) << 8 | p[7];
        // The packed fields can hold more than their ranges (7 bits reach 127, 9 bits 511, 10 bits
        // 1023), so one value out of range rejects the whole payload.
        if (s.t1 > 100 || s.t2 > 100 || s.mode > 3 || s.hue > 360 || s.sat > 1000 || s.val > 1000 || s.ch4 > 1000 ||
            s.ch5 > 1000) {
            printf("parm is error.\n");
            printf("unit decode error.\n");
            return -1;
        }
        // The terminator written after a step is overwritten by the first digit of the next one;
        // the last one ends the text.
        snprintf(text + 2 + LIGHT_SCENE_STEP_CHARS * k, LIGHT_SCENE_STEP_CHARS + 1, "%02x%02x%02x%04x%04x%04x%04x%04x",
                 s.t1, s.t2, s.mode, s.hue, s.sat, s.val, s.ch4, s.ch5);
    }
    // Copied only after all steps passed, so out keeps its content on failure.
    memcpy(out, text, strlen(text) + 1);
    return 0;
}

int kora_light_private_situation(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt)
{
    if (mt_trans_str_args_check(dp, data, direct, fmt) != 0)
        return -1;
    mt_obj_value *v = dp->mt_obj_dp;
    if (direct == MATTER_TRANS_FRAME_TO_DP) {
        char text[LIGHT_SCENE_TEXT_MAX + 1] = {};
        if (unzip_DimmableLight_SceneStr(data->payload, (uint32_t)data->payload_len, text) != 0) {
            printf("Light Scene unzip error. payload_len = %d\n", (int)data->payload_len);
            return -1;
        }
        size_t n = strlen(text);
        char *t = (char *)pal_malloc(n + 1);
        if (!t) {
            printf("malloc is error.\n");
            return -1;
        }
        memcpy(t, text, n + 1);
        mt_dp_text_replace(v, t); // a text of its own size: the old one may be shorter
        return 0;
    }
    uint8_t buf[LIGHT_SCENE_PAYLOAD_MAX] = {};
    uint32_t n = 0;
    if (zip_DimmableLight_SceneStr(v->value.dp_str, buf, &n) != 0) {
        printf("zip_DimmableLight_SceneStr error.\n");
        return -1;
    }
    // A buffer of the exact packed size is handed over through data; it is not freed here.
    uint8_t *p = (uint8_t *)pal_malloc(n);
    if (!p) {
        printf("malloc is error.\n");
        return -1;
    }
    memcpy(p, buf, n);
    data->payload = p;
    data->payload_len = (int32_t)n;
    return 0;
}
