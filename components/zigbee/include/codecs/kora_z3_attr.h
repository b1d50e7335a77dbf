// ZCL attribute parsers: the data-type table, the value decoder, the single-attribute lookup and
// the splitter of Report Attributes (0x0A) and Read Attributes Response (0x01) payloads. Pure
// functions over the caller's payload; warnings go to standard output.
#pragma once

#include <stdint.h>

#define Z3_ATTR_KIND_ERR 254
#define Z3_ATTR_VAL_MAX 128 // the lookup's scratch buffer

typedef struct {
    uint16_t attr_id;
    uint16_t len;        // value length without a length prefix
    const uint8_t *val;  // first value byte inside the payload
} z3_attr_item;

// Value decoder: copies the value at p of data type tp into dst (at least 128 bytes); sets
// *consumed and *kind (fixed size, 9 for a key, 10/11 for short/long strings, 254 on error). Type
// 0x00 leaves both alone.
void attributer_analysis_function(const uint8_t *p, uint8_t tp, uint8_t *dst, int32_t *consumed, uint8_t *kind);
// Value length including a length prefix (0 for 0x00), or -1 (unsupported type, or more than the
// remain bytes at p). *prefix gets 1/2 for strings, else 0.
int32_t attributer_analysis_function2(const uint8_t *p, int32_t remain, uint8_t tp, uint8_t *prefix);

// One attribute of the payload copied to dst (no length prefix, no terminator); 0 and *out_len, -1
// when absent or on any error.
int kora_z3_GetAttributerVal(const uint8_t *payload, uint16_t len, uint16_t attr_id, uint8_t *dst, int32_t dst_size,
                             int32_t *out_len, uint8_t cmd_id);
// All attributes with a value, at most cap; 0 and *count (at least 1), else -1 (count untouched).
int kora_z3_GetAttributerList(const uint8_t *payload, uint16_t len, uint8_t cmd_id, z3_attr_item *items, int32_t cap,
                              int32_t *count);
// Size of a data type's value: 1-16 for fixed sizes, 0 for no data (0x00), Z3_ATTR_SIZE_STR for
// strings (and arrays), -1 unsupported.
#define Z3_ATTR_SIZE_STR 0x100
int kora_z3_attr_type_size(uint8_t tp);
// Whether a record of data type tp carries the value a caller wants.
typedef bool (*z3_attr_take_fn)(uint8_t tp, const void *ctx);
// The first record of attr_id that holds a value of a type take() accepts (take null: any type
// with a value). A record of that id without data (type 0x00, an empty string) or of a refused
// type is skipped with one line and the next record of the id is tried; one that runs past the
// payload's end (or of an unsupported type) ends the search with one line. 0 and *out (value
// inside the payload, without a length prefix) and *out_type, else -1.
int kora_z3_attr_find(const uint8_t *payload, uint16_t len, uint8_t cmd_id, uint16_t attr_id, z3_attr_take_fn take,
                      const void *ctx, z3_attr_item *out, uint8_t *out_type);
const z3_attr_item *kora_z3_attr_list_find(const z3_attr_item *items, int32_t count, uint16_t attr_id);

int kora_z3_str_equal(const char *a, const char *b);
int kora_z3_u16_list_contains(const uint16_t *list, uint8_t count, uint16_t v);
void kora_z3_hex_print(const uint8_t *p, uint16_t count);
// A new buffer (pal_free) holding text with a backslash before each double quote; null for an
// absent text, no memory or 64 quotes or more.
void kora_z3_str_escape_quotes(const char *text, char **out);
