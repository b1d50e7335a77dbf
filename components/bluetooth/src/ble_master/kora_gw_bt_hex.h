// Hex texts of the Bluetooth gateway: bytes to text and back, pure functions.
#pragma once

#include <stdint.h>

#include "pal_log.h"

// n bytes to 2n upper-case (lower-case) hex digits and a terminating zero (out holds 2n + 1).
void kora_gw_bt_hex_to_str_upper(char *out, const uint8_t *in, uint32_t n);
void kora_gw_bt_hex_to_str_lower(char *out, const uint8_t *in, uint32_t n);
// n bytes from 2n hex digits of either case, high digit first.
void kora_gw_bt_str_to_hex(uint8_t *out, const char *text, uint32_t n);
// The whole text into a new buffer of half its length, which the caller frees with pal_free:
// 0, -2 for null arguments or an odd length, -3 when memory is short.
int kora_gw_bt_str_to_hex_alloc(const char *text, uint8_t **out, uint32_t *out_len);

// The text of pal_log_hex_dump (the "title length" line at level, then "%02x " a byte with a line
// break after every width bytes, width as u8 and at least 64, and an empty line at the end), written
// a row at a time instead of a byte at a time: the dumps on the command paths cost one write a row.
void kora_gw_bt_hex_dump(LOG_LEVEL level, const char *file, int line, const char *title, int width,
                         const uint8_t *data, int len);
#define KORA_GW_BT_HEX_DUMP(level, title, width, data, len)                                             \
    kora_gw_bt_hex_dump(level, __FILE__, __LINE__, title, width, (const uint8_t *)(data), len)
