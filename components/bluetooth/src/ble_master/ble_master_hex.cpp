#include <string.h>

#include "kora_gw_bt_hex.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_utilities.h"

void kora_gw_bt_hex_to_str_upper(char *out, const uint8_t *in, uint32_t n)
{
    if (!out || !in) {
        PR_ERR("param is err");
        return;
    }
    uni_bytes2hexstr_case(out, in, n, 1);
}

void kora_gw_bt_hex_to_str_lower(char *out, const uint8_t *in, uint32_t n)
{
    if (!out || !in) {
        PR_ERR("param is err");
        return;
    }
    uni_bytes2hexstr_case(out, in, n, 0);
}

// Digit value by the character's range: a-f above 0x60, 0-9 up to 0x40, A-F otherwise.
static uint8_t digit(char c)
{
    uint8_t u = (uint8_t)c;
    if (u > 0x60)
        return (uint8_t)(u - 87);
    if (u <= 0x40)
        return (uint8_t)(u - 0x30);
    return (uint8_t)(u - 55);
}

void kora_gw_bt_str_to_hex(uint8_t *out, const char *text, uint32_t n)
{
    if (!out || !text) {
        PR_ERR("param is err");
        return;
    }
    for (uint32_t i = 0; i < n; i++)
        out[i] = (uint8_t)(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
}

int kora_gw_bt_str_to_hex_alloc(const char *text, uint8_t **out, uint32_t *out_len)
{
    if (!text || !out || !out_len) {
        PR_ERR("param is err");
        return -2;
    }
    size_t len = strlen(text);
    if (len % 2) {
        PR_ERR("must something wrong! src string is not even!");
        return -2;
    }
    uint32_t n = (uint32_t)(len / 2);
    PR_DEBUG("str len is %d,buf_len is %d\n", (int)len, (int)n);
    uint8_t *b = (uint8_t *)pal_malloc(n ? n : 1);
    if (!b) {
        PR_ERR("malloc failed\n");
        return -3;
    }
    kora_gw_bt_str_to_hex(b, text, n);
    *out = b;
    *out_len = n;
    return 0;
}

void kora_gw_bt_hex_dump(LOG_LEVEL level, const char *file, int line, const char *title, int width,
                         const uint8_t *data, int len)
{
    LOG_LEVEL now;
    if (pal_log_get_level(&now) != 0 || level > now)
        return;
    uint32_t w = (uint8_t)width < 64 ? 64 : (uint8_t)width;
    uint16_t n = (uint16_t)len;
    pal_log_print(level, file, line, "%s %d", title ? title : "", (int)n);
    // At most 64 bytes a write (192 characters and the line ends: within any line buffer the log
    // manager is made with); a wider row goes out in pieces, without breaks between them.
    static const char digits[] = "0123456789abcdef";
    char text[64 * 3 + 2 + 4 + 1];
    uint32_t used = 0, in_text = 0;
    for (uint32_t i = 0; data && i < n; i++) {
        text[used++] = digits[data[i] >> 4];
        text[used++] = digits[data[i] & 15];
        text[used++] = ' ';
        bool row_end = (i + 1) % w == 0;
        if (row_end) {
            text[used++] = '\r';
            text[used++] = '\n';
        }
        if (row_end || ++in_text == 64) {
            text[used] = 0;
            pal_log_print_raw("%s", text);
            used = in_text = 0;
        }
    }
    memcpy(text + used, "\r\n\r\n", 5);
    pal_log_print_raw("%s", text);
}
