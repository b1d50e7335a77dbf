// Text, number, colour and packing helpers of the mesh services, and the vendor DP payload codec.
#include "kora_mesh_utils.h"

#include "kora_gw_mesh_dev.h"
#include "pal_log.h"
#include "pal_system.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace {

// A field of hex digits; a bad character ends it with the digits read so far.
uint32_t hex_field(const char *t, uint32_t n)
{
    uint32_t v = 0;
    kora_mesh_hex_str_to_u32(t, n, &v);
    return v;
}

void hex4(char *out, uint16_t v) { kora_mesh_u16_to_hex(out, 4, v); }

void hex2(char *out, uint8_t v) { kora_mesh_u16_to_hex(out, 2, v); }

} // namespace

int kora_mesh_hex_char_val(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int kora_mesh_hex_str_to_u32(const char *text, uint32_t len, uint32_t *out)
{
    if (!out)
        return 0;
    *out = 0;
    if (!text)
        return 0;
    for (uint32_t i = 0; i < len; i++) {
        int d = kora_mesh_hex_char_val(text[i]);
        if (d < 0)
            return 0;
        *out = *out * 16 + (uint32_t)d;
    }
    return 1;
}

int kora_mesh_dec_str_to_int(const char *text, uint32_t len, uint32_t *out)
{
    if (!out)
        return 0;
    *out = 0;
    if (!text)
        return 0;
    for (uint32_t i = 0; i < len; i++) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        *out = *out * 10 + (uint32_t)(text[i] - '0');
    }
    return 1;
}

int kora_mesh_hex_str_to_bytes(const char *text, uint8_t len, uint8_t *out)
{
    if (!text || !out)
        return 0;
    for (uint32_t i = 0; i + 1 < len; i += 2) {
        int hi = kora_mesh_hex_char_val(text[i]), lo = kora_mesh_hex_char_val(text[i + 1]);
        if (hi < 0 || lo < 0)
            return 0;
        out[i / 2] = (uint8_t)(hi << 4 | lo);
    }
    return 1;
}

char kora_mesh_hex_digit_lower(uint8_t v) { return v < 16 ? "0123456789abcdef"[v] : 0; }

char kora_mesh_hex_digit_upper(uint8_t v) { return v < 16 ? "0123456789ABCDEF"[v] : 0; }

static int bytes_to_hex(char *out, uint8_t count, const uint8_t *bytes, char (*digit)(uint8_t))
{
    if (!out || !bytes)
        return 0;
    for (uint32_t i = 0; i < count; i++) {
        uint8_t b = bytes[i / 2];
        out[i] = digit(i % 2 ? (uint8_t)(b & 0x0F) : (uint8_t)(b >> 4));
    }
    return 1;
}

int kora_mesh_bytes_to_hex_lower(char *out, uint8_t count, const uint8_t *bytes)
{
    return bytes_to_hex(out, count, bytes, kora_mesh_hex_digit_lower);
}

int kora_mesh_bytes_to_hex_upper(char *out, uint8_t count, const uint8_t *bytes)
{
    return bytes_to_hex(out, count, bytes, kora_mesh_hex_digit_upper);
}

int kora_mesh_u16_to_hex(char *out, uint8_t width, uint16_t value)
{
    if (!out)
        return 0;
    for (uint32_t i = 0; i < width; i++) {
        uint32_t shift = 4 * (width - 1 - i);
        out[i] = shift < 16 ? kora_mesh_hex_digit_lower((uint8_t)((value >> shift) & 0x0F)) : '0';
    }
    return 1;
}

void kora_mesh_hex_lower(char *out, const uint8_t *bytes, uint32_t count)
{
    for (uint32_t i = 0; out && bytes && i < count; i++) {
        out[2 * i] = kora_mesh_hex_digit_lower(bytes[i] >> 4);
        out[2 * i + 1] = kora_mesh_hex_digit_lower(bytes[i] & 0x0F);
    }
}

void kora_mesh_hex_upper(char *out, const uint8_t *bytes, uint32_t count)
{
    for (uint32_t i = 0; out && bytes && i < count; i++) {
        out[2 * i] = kora_mesh_hex_digit_upper(bytes[i] >> 4);
        out[2 * i + 1] = kora_mesh_hex_digit_upper(bytes[i] & 0x0F);
    }
}

uint16_t kora_mesh_be16_get(const uint8_t *b) { return (uint16_t)(b[0] << 8 | b[1]); }

uint32_t kora_mesh_be32_get(const uint8_t *b)
{
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

void kora_mesh_be32_put(uint8_t *out, uint32_t v)
{
    out[0] = (uint8_t)(v >> 24);
    out[1] = (uint8_t)(v >> 16);
    out[2] = (uint8_t)(v >> 8);
    out[3] = (uint8_t)v;
}

void kora_mesh_le32_put(uint8_t *out, uint32_t v)
{
    out[0] = (uint8_t)v;
    out[1] = (uint8_t)(v >> 8);
    out[2] = (uint8_t)(v >> 16);
    out[3] = (uint8_t)(v >> 24);
}

uint32_t kora_mesh_u32_get(const uint8_t *b)
{
    uint32_t v;
    memcpy(&v, b, 4);
    return v;
}

int kora_mesh_char_find(const char *buf, uint32_t len, char c)
{
    for (uint32_t i = 0; buf && i < len; i++)
        if (buf[i] == c)
            return (int)i;
    return -1;
}

void kora_mesh_utils_list_append(void **head, void *node) { kora_mesh_list_append(head, node); }

uint16_t kora_mesh_range_map(uint32_t value, uint32_t in_max, uint32_t in_min, uint32_t out_max, uint32_t out_min)
{
    if (value > in_max)
        value = in_max;
    if (value < in_min)
        value = in_min;
    if (in_max == in_min) {
        PR_ERR("INPUT_MAX can not equal to INPUT_MIN!!!");
        return 0;
    }
    double part = (double)(value - in_min) / (double)(in_max - in_min) * 100.0 * (double)(out_max - out_min) / 100.0;
    uint32_t r = out_min + (uint32_t)(part + 0.5);
    if (r < out_min)
        r = out_min;
    if (r > out_max)
        r = out_max;
    return (uint16_t)r;
}

void kora_mesh_hsv_to_hsl(double h, double s, double v, double *oh, double *os, double *ol)
{
    double l2 = (2.0 - s) * v;
    double div = l2 <= 1.0 ? l2 : 2.0 - l2;
    *oh = h;
    *os = div == 0.0 ? 0.0 : s * v / div;
    *ol = l2 / 2.0;
}

void kora_mesh_hsl_to_hsv(double h, double s, double l, double *oh, double *os, double *ov)
{
    double c = 2.0 * l;
    double b = s * (c <= 1.0 ? c : 2.0 - c);
    *oh = h;
    *ov = (c + b) / 2.0;
    *os = (c + b) == 0.0 ? 0.0 : 2.0 * b / (c + b);
}

void kora_mesh_scene_unit_pack(const char unit[26], uint8_t out[4])
{
    uint32_t hue = hex_field(unit + 6, 4), sat = hex_field(unit + 10, 4), val = hex_field(unit + 14, 4);
    uint32_t bright = hex_field(unit + 18, 4), temp = hex_field(unit + 22, 4);
    if (bright || temp) {
        out[0] = (uint8_t)(((bright >> 8) & 3) << 2 | ((temp >> 8) & 3));
        out[1] = (uint8_t)bright;
        out[2] = (uint8_t)temp;
        out[3] = 0;
    } else {
        out[0] = (uint8_t)(0x80 | ((hue >> 8) & 1) << 4 | ((sat >> 8) & 3) << 2 | ((val >> 8) & 3));
        out[1] = (uint8_t)hue;
        out[2] = (uint8_t)sat;
        out[3] = (uint8_t)val;
    }
}

void kora_mesh_scene_unit_unpack(const uint8_t u[4], uint8_t mode, uint8_t speed, char out[26])
{
    uint16_t hue = 0, sat = 0, val = 0, bright = 0, temp = 0;
    if (u[0] & 0x80) {
        hue = (uint16_t)(((u[0] >> 4) & 1) << 8 | u[1]);
        sat = (uint16_t)(((u[0] >> 2) & 3) << 8 | u[2]);
        val = (uint16_t)((u[0] & 3) << 8 | u[3]);
    } else {
        bright = (uint16_t)(((u[0] >> 2) & 3) << 8 | u[1]);
        temp = (uint16_t)((u[0] & 3) << 8 | u[2]);
    }
    hex2(out, speed);
    hex2(out + 2, speed);
    hex2(out + 4, mode);
    hex4(out + 6, hue);
    hex4(out + 10, sat);
    hex4(out + 14, val);
    hex4(out + 18, bright);
    hex4(out + 22, temp);
}

int kora_mesh_scene_pack(const char *text, uint32_t len, uint8_t *out, uint8_t *out_len)
{
    if (!text)
        return 1;
    if (!out || !out_len || len < 2 || len % 2 || (len - 2) % 26)
        return -1;
    uint32_t units = (len - 2) / 26;
    if (2 + 4 * units > *out_len)
        return -1;
    out[0] = (uint8_t)(hex_field(text, 2) << 4);
    out[1] = 0;
    if (units) {
        out[1] = (uint8_t)(hex_field(text + 2, 2) & 0x7F);
        out[0] |= (uint8_t)((hex_field(text + 6, 2) & 3) << 2);
    }
    for (uint32_t k = 0; k < units; k++)
        kora_mesh_scene_unit_pack(text + 2 + 26 * k, out + 2 + 4 * k);
    *out_len = (uint8_t)(2 + 4 * units);
    return 0;
}

int kora_mesh_scene_unpack(const uint8_t *packed, uint8_t len, char *out, uint16_t *out_len)
{
    if (!packed || !out || !out_len || len < 2 || (len - 2) % 4)
        return 1;
    uint32_t units = (uint32_t)(len - 2) / 4;
    if (2 + 26 * units > *out_len)
        return 1;
    hex2(out, (uint8_t)(packed[0] >> 4));
    uint8_t mode = (packed[0] >> 2) & 3, speed = packed[1] & 0x7F;
    for (uint32_t k = 0; k < units; k++)
        kora_mesh_scene_unit_unpack(packed + 2 + 4 * k, mode, speed, out + 2 + 26 * k);
    *out_len = (uint16_t)(2 + 26 * units);
    return 0;
}

int kora_mesh_music_pack(const char *text, uint32_t len, uint8_t out[4], uint8_t *out_len)
{
    if (!text)
        return 1;
    if (len < KORA_MESH_MUSIC_TEXT_LEN || !out) {
        PR_ERR("music text too short:%u", len);
        return -1;
    }
    uint32_t hue = hex_field(text + 1, 4), sat = hex_field(text + 5, 4), val = hex_field(text + 9, 4);
    out[0] = (uint8_t)((text[0] & 1) << 7 | ((hue >> 8) & 1) << 6 | ((sat >> 8) & 3) << 2 | ((val >> 8) & 3));
    out[1] = (uint8_t)hue;
    out[2] = (uint8_t)sat;
    out[3] = (uint8_t)val;
    if (out_len)
        *out_len = 4;
    return 0;
}

// bool, enum and value: 0x01, id, type, the value; 0 with the length, or -1 when not one of them.
static int dp_pack_fixed(const mesh_dp_item *item, uint8_t *out, uint16_t room, uint16_t *len)
{
    uint16_t need;
    if (item->type == MESH_DP_BOOL || item->type == MESH_DP_ENUM)
        need = 4;
    else if (item->type == MESH_DP_VALUE)
        need = 7;
    else
        return -1;
    if (room < need)
        return -2;
    out[0] = 0x01;
    out[1] = item->dp_id;
    out[2] = item->type;
    if (need == 4)
        out[3] = (uint8_t)item->value.u;
    else
        kora_mesh_be32_put(out + 3, item->value.u);
    *len = need;
    return 0;
}

// One DP with a head: the fixed types as they are, the others written by tail (0 with the length,
// or -1).
typedef int (*DP_TAIL)(const mesh_dp_item *item, uint8_t *out, uint16_t room, uint16_t *len);

static int dp_pack(const mesh_dp_item *item, uint8_t *out, uint16_t *out_len, DP_TAIL tail)
{
    if (!item || !out || !out_len)
        return -1;
    uint16_t len = 0;
    int rt = dp_pack_fixed(item, out, *out_len, &len);
    if (rt == -1)
        rt = *out_len < 4 ? -1 : tail(item, out, *out_len, &len);
    if (rt != 0)
        return -1;
    out[0] = 0x01;
    out[1] = item->dp_id;
    out[2] = item->type;
    *out_len = len;
    return 0;
}

// Bitmap: its 1, 2 or 4 bytes big-endian; raw, string and the rest: the bytes.
static int tail_bytes(const mesh_dp_item *item, uint8_t *out, uint16_t room, uint16_t *len)
{
    if (item->type == MESH_DP_BITMAP) {
        uint8_t n = item->len == 1 || item->len == 2 ? item->len : 4;
        if (room < n + 4)
            return -1;
        out[3] = n;
        for (uint8_t i = 0; i < n; i++)
            out[4 + i] = (uint8_t)(item->value.u >> (8 * (n - 1 - i)));
        *len = (uint16_t)(n + 4);
        return 0;
    }
    if (room < item->len + 4 || (item->len && !item->value.p))
        return -1;
    out[3] = item->len;
    if (item->len)
        memcpy(out + 4, item->value.p, item->len);
    *len = (uint16_t)(item->len + 4);
    return 0;
}

static int tail_scene(const mesh_dp_item *item, uint8_t *out, uint16_t room, uint16_t *len)
{
    uint8_t n = (uint8_t)(room - 4 > 255 ? 255 : room - 4);
    if (kora_mesh_scene_pack((const char *)item->value.p, item->len, out + 4, &n) != 0) {
        PR_ERR("scene pack error, len:%u", item->len);
        return -1;
    }
    out[3] = n;
    *len = (uint16_t)(n + 4);
    return 0;
}

int kora_mesh_vendor_dp_pack(const mesh_dp_item *item, uint8_t *out, uint16_t *out_len)
{
    return dp_pack(item, out, out_len, tail_bytes);
}

int kora_mesh_vendor_scene_dp_pack(const mesh_dp_item *item, uint8_t *out, uint16_t *out_len)
{
    return dp_pack(item, out, out_len, tail_scene);
}

void dp_control_node_list_free(mesh_dp_node **head)
{
    if (!head)
        return;
    while (*head) {
        mesh_dp_node *n = *head;
        *head = n->next;
        if (n->type != MESH_DP_BOOL && n->type != MESH_DP_VALUE && n->type != MESH_DP_ENUM &&
            n->type != MESH_DP_BITMAP)
            pal_free(n->value.p);
        PR_DEBUG("dp control memory free %p", (void *)n);
        pal_free(n);
    }
}

int kora_mesh_vendor_dp_parse(const uint8_t *payload, uint16_t len, mesh_dp_node **list)
{
    if (!payload || !list || len < 1 || payload[0] != 0x01)
        return -1;
    uint32_t pos = 1;
    // Bytes past the end read as zero.
    auto at = [&](uint32_t i) -> uint8_t { return i < len ? payload[i] : 0; };
    while (len - pos >= 3) {
        mesh_dp_node *n = (mesh_dp_node *)pal_malloc(sizeof(*n));
        if (!n) {
            PR_ERR("malloc fail!");
            return -1;
        }
        memset(n, 0, sizeof(*n));
        n->dp_id = payload[pos];
        n->type = payload[pos + 1];
        uint32_t size;
        bool keep = true;
        switch (n->type) {
        case MESH_DP_BOOL:
        case MESH_DP_ENUM:
            n->len = 1;
            n->value.u = payload[pos + 2];
            if (n->type == MESH_DP_BOOL && n->value.u)
                n->value.u = 1;
            size = 3;
            break;
        case MESH_DP_VALUE:
            n->len = 4;
            n->value.u = (uint32_t)at(pos + 2) << 24 | (uint32_t)at(pos + 3) << 16 | (uint32_t)at(pos + 4) << 8 |
                         at(pos + 5);
            size = 6;
            break;
        case MESH_DP_BITMAP: {
            uint8_t l = payload[pos + 2];
            size = 3u + l;
            if (l == 1 || l == 2 || l == 4) {
                n->len = 4;
                for (uint8_t i = 0; i < l; i++)
                    n->value.u = n->value.u << 8 | at(pos + 3 + i);
            } else {
                keep = false;
            }
            break;
        }
        default: {
            uint8_t l = payload[pos + 2];
            size = 3u + l;
            if (pos + size > len) {
                PR_ERR("not enough data");
                pal_free(n);
                return 0;
            }
            n->len = l;
            n->value.p = (uint8_t *)pal_malloc((size_t)l + 1);
            if (!n->value.p) {
                PR_ERR("malloc fail!");
                pal_free(n);
                return -1;
            }
            memcpy(n->value.p, payload + pos + 3, l);
            n->value.p[l] = 0;
            break;
        }
        }
        if (keep) {
            PR_DEBUG("dp control memory malloc %p", (void *)n);
            kora_mesh_list_append((void **)list, n);
        } else {
            pal_free(n);
        }
        pos += size;
        if (pos >= len)
            break;
    }
    return 0;
}

int kora_mesh_uuid_data_transmit(const uint8_t *uuid, uint32_t len, char *pid, uint32_t pid_size,
                                 uint16_t *class_word)
{
    if (!uuid || len <= 15) {
        PR_ERR("data_len: %u error", len);
        return -2;
    }
    if (class_word)
        *class_word = (uint16_t)((uuid[6] & 0x3F) | uuid[7] << 8);
    if (pid && pid_size >= 8) {
        memset(pid, 0, pid_size);
        memcpy(pid, uuid + 8, 8);
    }
    return 0;
}

int kora_mesh_compsition_data_transmit(const uint8_t *data, uint32_t len, char *ver, uint32_t ver_size,
                                       uint8_t *is_oem, uint16_t *pid)
{
    if (!data || len <= 6) {
        PR_ERR("data_len: %u error", len);
        return -2;
    }
    if (data[0] != 0) {
        PR_ERR("page: %u error", data[0]);
        return -2;
    }
    if (is_oem)
        *is_oem = data[4] & 1;
    if (ver && ver_size) {
        memset(ver, 0, ver_size);
        // The version is two digit characters ("1", "2": 1.2); a device whose version id holds
        // plain numbers (1, 0) gets them in decimal, not control characters no bind takes.
        bool chars = data[5] >= '0' && data[5] <= '9' && data[6] >= '0' && data[6] <= '9';
        snprintf(ver, ver_size, chars ? "%c.%c" : "%u.%u", data[5], data[6]);
    }
    if (pid)
        *pid = (uint16_t)(data[4] << 8 | data[3]);
    return 0;
}

// A text without its enclosing double quotes (when it has both and more than one character).
static void unquote(const char **s, uint32_t *n)
{
    if (*n > 1 && (*s)[0] == '"' && (*s)[*n - 1] == '"') {
        (*s)++;
        *n -= 2;
    }
}

int kora_mesh_json_value_find(char *text, uint32_t len, const char *key, char *out, uint32_t out_size,
                              uint32_t *out_len)
{
    if (!text || !key || !out || !out_len)
        return 0;
    uint32_t klen = (uint32_t)strlen(key);
    if (len < klen || len < 2)
        return 0;
    char first = text[0], last = text[len - 1];
    text[0] = ',';
    text[len - 1] = ',';
    int found = 0;
    uint32_t start = 1;
    for (uint32_t i = 1; i < len && !found; i++) {
        if (text[i] != ',')
            continue;
        const char *pair = text + start;
        uint32_t plen = i - start;
        start = i + 1;
        int colon = kora_mesh_char_find(pair, plen, ':');
        if (colon < 0)
            continue;
        const char *k = pair, *v = pair + colon + 1;
        uint32_t kn = (uint32_t)colon, vn = plen - (uint32_t)colon - 1;
        unquote(&k, &kn);
        unquote(&v, &vn);
        if (kn == klen && memcmp(k, key, kn) == 0) {
            uint32_t n = vn < out_size ? vn : (out_size ? out_size - 1 : 0);
            memcpy(out, v, n);
            if (n < out_size)
                out[n] = 0;
            *out_len = n;
            found = 1;
        }
    }
    text[0] = first;
    text[len - 1] = last;
    return found;
}

uint32_t kora_mesh_dp_entry_parse(const uint8_t *buf, uint32_t len, kora_mesh_dp_entry *out)
{
    if (!buf || !out || len <= 4 || (uint32_t)buf[3] + 4 > len)
        return 0;
    out->dp_id = buf[0];
    out->type = buf[1];
    out->len = buf[3];
    out->data = buf + 4;
    return (uint32_t)buf[3] + 4;
}

uint32_t kora_mesh_dp_entries_parse(const uint8_t *buf, uint32_t len, kora_mesh_dp_entry *out, uint32_t max)
{
    uint32_t n = 0, pos = 0;
    while (n < max) {
        uint32_t used = kora_mesh_dp_entry_parse(buf + pos, len - pos, &out[n]);
        if (!used)
            break;
        pos += used;
        n++;
    }
    return n;
}

uint32_t kora_mesh_dp_entries_build(const kora_mesh_dp_entry *in, uint32_t count, uint8_t *out, uint32_t size)
{
    uint32_t pos = 0;
    for (uint32_t i = 0; in && out && i < count; i++) {
        if (pos + 4u + in[i].len > size || (in[i].len && !in[i].data))
            return 0;
        out[pos] = in[i].dp_id;
        out[pos + 1] = in[i].type;
        out[pos + 2] = 0;
        out[pos + 3] = in[i].len;
        if (in[i].len)
            memcpy(out + pos + 4, in[i].data, in[i].len);
        pos += 4u + in[i].len;
    }
    return pos;
}
