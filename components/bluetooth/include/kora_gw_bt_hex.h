// Hex texts of the Bluetooth gateway: bytes to text and back, pure functions.
#pragma once

#include <stdint.h>

// n bytes to 2n upper-case (lower-case) hex digits and a terminating zero (out holds 2n + 1).
void kora_gw_bt_hex_to_str_upper(char *out, const uint8_t *in, uint32_t n);
void kora_gw_bt_hex_to_str_lower(char *out, const uint8_t *in, uint32_t n);
// n bytes from 2n hex digits of either case, high digit first.
void kora_gw_bt_str_to_hex(uint8_t *out, const char *text, uint32_t n);
// The whole text into a new buffer of half its length, which the caller frees with pal_free:
// 0, -2 for null arguments or an odd length, -3 when memory is short.
int kora_gw_bt_str_to_hex_alloc(const char *text, uint8_t **out, uint32_t *out_len);
