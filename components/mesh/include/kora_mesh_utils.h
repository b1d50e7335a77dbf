// Plain helpers of the mesh services: hexadecimal and decimal text, byte order, the range map of
// brightness and colour temperature, HSV/HSL, the packed light scene and music texts, the vendor
// DP payload codec, and the readers of a device's UUID and composition data.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "mesh_dp.h"

int kora_mesh_hex_char_val(char c); // 0-15, -1 for another character
// 1, or 0 at the first bad character with the digits read so far in *out.
int kora_mesh_hex_str_to_u32(const char *text, uint32_t len, uint32_t *out);
int kora_mesh_dec_str_to_int(const char *text, uint32_t len, uint32_t *out);
// Two characters a byte, an odd last one dropped: 1, 0 for a bad character.
int kora_mesh_hex_str_to_bytes(const char *text, uint8_t len, uint8_t *out);
char kora_mesh_hex_digit_lower(uint8_t v); // 0 for 16 and above
char kora_mesh_hex_digit_upper(uint8_t v);
// count characters (not terminated): character i is a nibble of byte i / 2, the high one first.
int kora_mesh_bytes_to_hex_lower(char *out, uint8_t count, const uint8_t *bytes);
int kora_mesh_bytes_to_hex_upper(char *out, uint8_t count, const uint8_t *bytes);
int kora_mesh_u16_to_hex(char *out, uint8_t width, uint16_t value);
void kora_mesh_hex_lower(char *out, const uint8_t *bytes, uint32_t count);
void kora_mesh_hex_upper(char *out, const uint8_t *bytes, uint32_t count);
uint16_t kora_mesh_be16_get(const uint8_t *b);
uint32_t kora_mesh_be32_get(const uint8_t *b);
void kora_mesh_be32_put(uint8_t *out, uint32_t v);
void kora_mesh_le32_put(uint8_t *out, uint32_t v);
uint32_t kora_mesh_u32_get(const uint8_t *b);
int kora_mesh_char_find(const char *buf, uint32_t len, char c);
// Appends to a list whose nodes start with their link.
void kora_mesh_utils_list_append(void **head, void *node);

// value clamped to in_min..in_max, mapped linearly and rounded onto out_min..out_max.
uint16_t kora_mesh_range_map(uint32_t value, uint32_t in_max, uint32_t in_min, uint32_t out_max, uint32_t out_min);
// Components in 0..1; the hue passes through.
void kora_mesh_hsv_to_hsl(double h, double s, double v, double *oh, double *os, double *ol);
void kora_mesh_hsl_to_hsv(double h, double s, double l, double *oh, double *os, double *ov);

// Scene text "nn" + n units of 26 hex digits <-> 2 + 4 n packed bytes. *out_len holds the room
// on entry and the length written on return. Pack: 0, -1 bad length (or no room), 1 no text.
// Unpack: 0, 1 bad input or no room.
int kora_mesh_scene_pack(const char *text, uint32_t len, uint8_t *out, uint8_t *out_len);
int kora_mesh_scene_unpack(const uint8_t *packed, uint8_t len, char *out, uint16_t *out_len);
void kora_mesh_scene_unit_pack(const char unit[26], uint8_t out[4]);
void kora_mesh_scene_unit_unpack(const uint8_t unit[4], uint8_t mode, uint8_t speed, char out[26]);
// Music text: mode character, hue, saturation, value (4 hex digits each) -> 4 bytes. 0, 1 no
// text, -1 shorter than 13 characters.
#define KORA_MESH_MUSIC_TEXT_LEN 13
int kora_mesh_music_pack(const char *text, uint32_t len, uint8_t out[4], uint8_t *out_len);

// Vendor DP payload: 0x01, then dp id, type, value. Pack writes one DP; *out_len holds the room
// on entry and the length on return: 0, -1 when it does not fit (or a null argument).
int kora_mesh_vendor_dp_pack(const mesh_dp_item *item, uint8_t *out, uint16_t *out_len);
// The same with a DP of another type than bool, enum and value written as its packed scene.
int kora_mesh_vendor_scene_dp_pack(const mesh_dp_item *item, uint8_t *out, uint16_t *out_len);
// Appends a node per DP: 0, -1 for a first byte other than 0x01 or no memory.
int kora_mesh_vendor_dp_parse(const uint8_t *payload, uint16_t len, mesh_dp_node **list);

// UUID: class word (byte 6 without bits 7-6, byte 7 << 8) and the 8-character product id (into
// a buffer of at least 8). 0 or -2.
int kora_mesh_uuid_data_transmit(const uint8_t *uuid, uint32_t len, char *pid, uint32_t pid_size,
                                 uint16_t *class_word);
// Composition data page 0: version text "a.b", the OEM bit, the product id. 0 or -2.
int kora_mesh_compsition_data_transmit(const uint8_t *data, uint32_t len, char *ver, uint32_t ver_size,
                                       uint8_t *is_oem, uint16_t *pid);

// A key's value in a flat {"key":value,...} text: 1 with the value copied (terminated when it
// fits), 0 when absent.
int kora_mesh_json_value_find(char *text, uint32_t len, const char *key, char *out, uint32_t out_size,
                              uint32_t *out_len);
// DP entries with 4-byte heads (dp id, type, 0, length, data).
typedef struct {
    uint8_t dp_id;
    uint8_t type;
    uint8_t len;
    const uint8_t *data;
} kora_mesh_dp_entry;
// Bytes consumed, 0 when the entry does not fit.
uint32_t kora_mesh_dp_entry_parse(const uint8_t *buf, uint32_t len, kora_mesh_dp_entry *out);
uint32_t kora_mesh_dp_entries_parse(const uint8_t *buf, uint32_t len, kora_mesh_dp_entry *out, uint32_t max);
// Total length written, 0 when the room is short.
uint32_t kora_mesh_dp_entries_build(const kora_mesh_dp_entry *in, uint32_t count, uint8_t *out, uint32_t size);
