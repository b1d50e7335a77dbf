// Typed records: a table of named, typed fields written as one flat JSON object text and read back
// into the same table (see kora_ws_db_kv.h).
//
// Text form: "{", then for every field "\"name\":value,", the last comma replaced by one blank,
// then "}"; an empty table gives "{}". Strings are JSON-escaped, so a quote or a backslash in a
// name or SSID stays inside its string.
#include "kora_ws_db_kv.h"

#include "pal_log.h"
#include "pal_system.h"

#include <cjson/cJSON.h>
#include <mbedtls/base64.h>
#include <stdio.h>
#include <string.h>

// Bytes of the JSON string body of n text bytes once escaped.
static size_t escaped_len(const char *s, size_t n)
{
    size_t len = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            len += 2;
        else if (c < 0x20)
            len += 6;
        else
            len += 1;
    }
    return len;
}

static char *put_escaped(char *p, const char *s, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        switch (c) {
        case '"': *p++ = '\\'; *p++ = '"'; break;
        case '\\': *p++ = '\\'; *p++ = '\\'; break;
        case '\b': *p++ = '\\'; *p++ = 'b'; break;
        case '\f': *p++ = '\\'; *p++ = 'f'; break;
        case '\n': *p++ = '\\'; *p++ = 'n'; break;
        case '\r': *p++ = '\\'; *p++ = 'r'; break;
        case '\t': *p++ = '\\'; *p++ = 't'; break;
        default:
            if (c < 0x20) {
                memcpy(p, "\\u00", 4);
                p += 4;
                *p++ = hex[c >> 4];
                *p++ = hex[c & 15];
            } else {
                *p++ = (char)c;
            }
        }
    }
    return p;
}

static size_t str_field_len(const wd_field_desc *f) { return f->value ? strnlen((const char *)f->value, f->len) : 0; }

static int number_of(const wd_field_desc *f, int32_t *v)
{
    switch (f->type) {
    case WD_FT_INT8: { int8_t x; memcpy(&x, f->value, 1); *v = x; return 0; }
    case WD_FT_UINT8: { uint8_t x; memcpy(&x, f->value, 1); *v = x; return 0; }
    case WD_FT_INT16: { int16_t x; memcpy(&x, f->value, 2); *v = x; return 0; }
    case WD_FT_UINT16: { uint16_t x; memcpy(&x, f->value, 2); *v = x; return 0; }
    case WD_FT_INT32: case WD_FT_BOOL: { int32_t x; memcpy(&x, f->value, 4); *v = x; return 0; }
    default: return -1;
    }
}

int wd_utils_serialize(const wd_field_desc *fields, uint32_t cnt, char **out, uint32_t *out_len)
{
    if (!out || !out_len || (cnt && !fields))
        return -2;
    *out = nullptr;
    *out_len = 0;
    size_t size = 3;
    for (uint32_t i = 0; i < cnt; i++) {
        const wd_field_desc *f = &fields[i];
        const char *name = f->name ? f->name : "";
        size += escaped_len(name, strlen(name)) + 4; // quotes, colon, comma
        switch (f->type) {
        case WD_FT_INT8: case WD_FT_UINT8: case WD_FT_INT16: case WD_FT_UINT16: case WD_FT_INT32:
            size += 12;
            break;
        case WD_FT_BOOL:
            size += 5;
            break;
        case WD_FT_STRING:
            size += escaped_len((const char *)f->value, str_field_len(f)) + 4;
            break;
        case WD_FT_RAW:
            size += 4 * (((size_t)f->len + 2) / 3) + 4;
            break;
        default:
            PR_ERR("type invalid %d", f->type);
            return -1;
        }
    }
    char *buf = (char *)pal_malloc(size);
    if (!buf) {
        PR_ERR("maloc fails %d", (int)size);
        return -3;
    }
    char *p = buf;
    *p++ = '{';
    for (uint32_t i = 0; i < cnt; i++) {
        const wd_field_desc *f = &fields[i];
        const char *name = f->name ? f->name : "";
        *p++ = '"';
        p = put_escaped(p, name, strlen(name));
        *p++ = '"';
        *p++ = ':';
        int32_t v = 0;
        switch (f->type) {
        case WD_FT_INT8: case WD_FT_UINT8: case WD_FT_INT16: case WD_FT_UINT16: case WD_FT_INT32:
            number_of(f, &v);
            p += snprintf(p, 12, "%d", (int)v);
            break;
        case WD_FT_BOOL:
            number_of(f, &v);
            memcpy(p, v ? "true" : "false", v ? 4 : 5);
            p += v ? 4 : 5;
            break;
        case WD_FT_STRING: {
            size_t n = str_field_len(f);
            if (n == 0) {
                memcpy(p, "null", 4);
                p += 4;
            } else {
                *p++ = '"';
                p = put_escaped(p, (const char *)f->value, n);
                *p++ = '"';
            }
            break;
        }
        case WD_FT_RAW:
            if (f->len == 0 || !f->value) {
                memcpy(p, "null", 4);
                p += 4;
            } else {
                size_t olen = 0;
                *p++ = '"';
                mbedtls_base64_encode((unsigned char *)p, size - (size_t)(p - buf), &olen,
                                      (const unsigned char *)f->value, f->len);
                p += olen;
                *p++ = '"';
            }
            break;
        }
        *p++ = ',';
    }
    if (cnt > 0)
        p[-1] = ' ';
    *p++ = '}';
    *p = 0;
    *out = buf;
    *out_len = (uint32_t)(p - buf);
    return 0;
}

int wd_utils_free(char *buf)
{
    pal_free(buf);
    return 0;
}

static int read_field(const cJSON *item, wd_field_desc *f)
{
    static const int32_t lo[] = {-128, 0, -32768, 0};
    static const int32_t hi[] = {127, 255, 32767, 65535};
    switch (f->type) {
    case WD_FT_INT8: case WD_FT_UINT8: case WD_FT_INT16: case WD_FT_UINT16: {
        if (!cJSON_IsNumber(item))
            return -9;
        int32_t v = item->valueint;
        if (v < lo[f->type] || v > hi[f->type])
            return -1;
        if (f->type <= WD_FT_UINT8) {
            uint8_t b = (uint8_t)v;
            memcpy(f->value, &b, 1);
        } else {
            uint16_t h = (uint16_t)v;
            memcpy(f->value, &h, 2);
        }
        return 0;
    }
    case WD_FT_INT32: {
        if (!cJSON_IsNumber(item))
            return -9;
        int32_t v = item->valueint;
        memcpy(f->value, &v, 4);
        return 0;
    }
    case WD_FT_BOOL: {
        if (!cJSON_IsBool(item))
            return -9;
        uint32_t v = cJSON_IsTrue(item) ? 1 : 0;
        memcpy(f->value, &v, 4);
        return 0;
    }
    case WD_FT_STRING: {
        if (cJSON_IsNull(item)) {
            if (f->len)
                ((char *)f->value)[0] = 0;
            return 0;
        }
        if (!cJSON_IsString(item))
            return -9;
        size_t n = strlen(item->valuestring);
        if (n + 1 > f->len)
            return -1;
        memcpy(f->value, item->valuestring, n + 1);
        return 0;
    }
    case WD_FT_RAW: {
        if (cJSON_IsNull(item)) {
            f->len = 0;
            return 0;
        }
        if (!cJSON_IsString(item))
            return -9;
        // Decoded bytes must fit the field's storage: a longer value is refused, not cut.
        size_t olen = 0;
        const char *s = item->valuestring;
        int r = mbedtls_base64_decode((unsigned char *)f->value, f->value ? f->len : 0, &olen,
                                      (const unsigned char *)s, strlen(s));
        return r == 0 ? 0 : -1;
    }
    default:
        PR_ERR("type invalid %d", f->type);
        return -1;
    }
}

int wd_utils_deserialize(const char *text, wd_field_desc *fields, uint32_t cnt)
{
    if (!text || (cnt && !fields))
        return -2;
    cJSON *root = cJSON_Parse(text);
    if (!root)
        return -8;
    int r = 0;
    for (uint32_t i = 0; i < cnt && r == 0; i++) {
        wd_field_desc *f = &fields[i];
        const cJSON *item = f->name ? cJSON_GetObjectItem(root, f->name) : nullptr;
        if (!item) {
            if (f->value && f->len)
                memset(f->value, 0, f->len);
            continue;
        }
        r = read_field(item, f);
    }
    if (r != 0)
        PR_ERR("deserial fails %d", r);
    cJSON_Delete(root);
    return r;
}
