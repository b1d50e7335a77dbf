// Light scene strings: the light scene text and the single-colour scene text packed into the
// lights' private Color Control payloads, and unpacked from the attributes that carry them back.
#include "kora_z3_mixlight.h"

#include "pal_log.h"

#include <stdio.h>
#include <string.h>

namespace {

int hexdig(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// n hexadecimal digits at s; -1 when one is not a digit.
int hexn(const char *s, int n, uint32_t *v)
{
    uint32_t r = 0;
    for (int i = 0; i < n; i++) {
        int d = hexdig(s[i]);
        if (d < 0)
            return -1;
        r = r << 4 | (uint32_t)d;
    }
    *v = r;
    return 0;
}

} // namespace

int kora_z3_light_scene_unit_encode(const char *unit, uint8_t out[8], uint8_t *mode)
{
    if (!unit || !out || strnlen(unit, 26) < 26) {
        PR_ERR("parm is null.");
        return -1;
    }
    // A, B, C of two digits, D-H of four; a field that cannot be read, and those after it, stay 0.
    static const int width[8] = {2, 2, 2, 4, 4, 4, 4, 4};
    uint32_t f[8] = {0};
    for (int i = 0, off = 0; i < 8; off += width[i], i++)
        if (hexn(unit + off, width[i], &f[i]) != 0)
            break;
    out[0] = (uint8_t)((f[0] & 0x7F) | (f[2] & 1) << 7);
    out[1] = (uint8_t)((f[1] & 0x7F) | ((f[3] >> 8) & 1) << 7);
    out[2] = (uint8_t)f[3];
    out[3] = (uint8_t)(((f[4] >> 8) & 3) << 6 | ((f[5] >> 8) & 3) << 4 | ((f[6] >> 8) & 3) << 2 | ((f[7] >> 8) & 3));
    for (int i = 0; i < 4; i++)
        out[4 + i] = (uint8_t)f[4 + i];
    if (mode)
        *mode = (uint8_t)f[2];
    return 0;
}

int kora_z3_light_scene_unit_decode(const uint8_t in[8], uint8_t flag, char out[26])
{
    if (!in || !out) {
        PR_ERR("parm is null.");
        return -1;
    }
    uint32_t a = in[0] & 0x7F, b = in[1] & 0x7F, c = (uint32_t)(flag & 1) << 1 | in[0] >> 7;
    uint32_t d = (uint32_t)(in[1] >> 7) << 8 | in[2];
    uint32_t e[4];
    for (int i = 0; i < 4; i++)
        e[i] = (uint32_t)((in[3] >> (6 - 2 * i)) & 3) << 8 | in[4 + i];
    if (a > 100 || b > 100 || d > 360 || e[0] > 1000 || e[1] > 1000 || e[2] > 1000 || e[3] > 1000) {
        PR_ERR("parm is error.");
        return -1;
    }
    char t[27];
    snprintf(t, sizeof t, "%02x%02x%02x%04x%04x%04x%04x%04x", a, b, c, d, e[0], e[1], e[2], e[3]);
    memcpy(out, t, 26);
    return 0;
}

int __zip_DimmableLight_SceneStr(const char *str, uint8_t *out, uint32_t *out_len)
{
    if (!str || !out || !out_len) {
        PR_ERR("parm is null.");
        return -1;
    }
    size_t len = strnlen(str, 212);
    if (len % 2 || (len - 2) % 26 || len < 28 || len > 210) {
        PR_ERR("str lenth[%d] check error!", (int)len);
        return -1;
    }
    uint32_t scene = 0; // stays 0 when the digits cannot be read, as the unit fields do
    hexn(str, 2, &scene);
    size_t n = (len - 2) / 26;
    for (size_t i = 0; i < n; i++) {
        uint8_t mode = 0;
        if (kora_z3_light_scene_unit_encode(str + 2 + 26 * i, out + 2 + 8 * i, &mode) != 0) {
            PR_ERR("unit encode error!\n");
            return -1;
        }
        out[1] = (uint8_t)(out[1] | ((mode >> 1) & 1) << i);
    }
    out[0] = (uint8_t)scene;
    *out_len = (uint32_t)(8 * n + 2);
    return 0;
}

int kora_z3_light_scene_unzip(const uint8_t *in, uint32_t len, char *out)
{
    if (!in || !out || len < 10 || len > 66 || (len - 2) % 8) {
        PR_ERR("parm is null.");
        return -1;
    }
    snprintf(out, 3, "%02x", in[0]);
    for (uint32_t i = 0; i < (len - 2) / 8; i++) {
        uint8_t flag = i < 8 ? (uint8_t)((in[1] >> i) & 1) : 0;
        if (kora_z3_light_scene_unit_decode(in + 2 + 8 * i, flag, out + 2 + 26 * i) != 0) {
            PR_ERR("unit decode error.");
            return -1;
        }
    }
    out[2 + 26 * ((len - 2) / 8)] = '\0';
    return 0;
}

int SingleColorSceneStr(const char *str, uint8_t *out, uint32_t *out_len)
{
    if (!str || !out || !out_len) {
        PR_ERR("parm is null.");
        return -1;
    }
    size_t len = strnlen(str, 105);
    if (len % 10 != 4 || len > 104) {
        PR_ERR("SingleColorSceneStr: len:%d. ", (int)len);
        return -1;
    }
    // Every digit pair is one byte, in order: the header's two, then per group 1 + 2 + 2.
    for (size_t i = 0; i < len / 2; i++) {
        uint32_t v;
        if (hexn(str + 2 * i, 2, &v) != 0) {
            PR_ERR("SingleColorSceneStr: not hexadecimal at %d. ", (int)(2 * i));
            return -1;
        }
        out[i] = (uint8_t)v;
    }
    *out_len = (uint32_t)(len / 2);
    PR_DEBUG("SingleColorScene down lenth = %d", (int)*out_len);
    return 0;
}

int kora_z3_single_color_scene_unzip(const uint8_t *in, uint32_t cnt, char *out)
{
    if (!in || !out || cnt < 7 || cnt > 52 || cnt % 5 != 2) {
        PR_ERR("parm is null.");
        return -1;
    }
    for (uint32_t i = 0; i < cnt; i++)
        snprintf(out + 2 * i, 3, "%02x", in[i]);
    return 0;
}
