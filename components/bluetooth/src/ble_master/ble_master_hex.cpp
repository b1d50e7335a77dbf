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
