// Codec of struct and array values shared by the two hook sets.
#pragma once

#include "kora_dp_cplx.h"

#include <cjson/cJSON.h>
#include <stdint.h>

// Lengths in bytes, or -2 for a schema error (missing key, unknown type, a field of length 0,
// a buffer longer than KORA_DP_CPLX_LEN_MAX).
int kora_dp_basic_field_len(const cJSON *type_spec);
int kora_dp_struct_len(const cJSON *properties);
int kora_dp_array_elem_len(const cJSON *elem_spec);
int kora_dp_struct_array_field_len(const cJSON *type_spec);

// Writers into buf[0..cap) at *off; 0 or a negative code.
int kora_dp_struct_encode(const cJSON *value, const cJSON *properties, uint8_t *buf, uint32_t cap, uint32_t *off);
int kora_dp_array_encode(const cJSON *value, const cJSON *elem_spec, int max_size, uint8_t *buf, uint32_t cap,
                         uint32_t *off);
// Readers from buf[0..len) at *off into a new node; 0 or a negative code.
int kora_dp_struct_decode(const uint8_t *buf, uint32_t len, uint32_t *off, const cJSON *properties, cJSON *out);
int kora_dp_array_decode(const uint8_t *buf, uint32_t len, uint32_t *off, const cJSON *elem_spec, int count,
                         cJSON *out);

// Replaces prop->value with the unformatted text of node; 0, or -3 when out of memory.
int kora_dp_cplx_set_value(DP_PROP_CPLX_S *prop, const cJSON *node);

void kora_dp_put_u32(uint8_t *p, uint32_t v);
uint32_t kora_dp_get_u32(const uint8_t *p);

// Puts the DP table's hooks for struct and array DPs in place.
void kora_dp_struct_hooks_install_table(void);
