// Struct and array data points: their schemas, and the conversion of their values between the
// cloud's JSON and the packed buffers of the device codecs.
//
// Buffer layout: the fields of a struct follow one another in "id" order without gaps; bool,
// value, enum and bitmap fields take 4 bytes (little-endian, or big-endian after the switch), a
// string field "maxlen" bytes (the text, then zero bytes), an array field "maxSize" elements, a
// nested struct its own length. An array value is its elements one after the other.
#pragma once

#include "dev_cntl.h"

#include <cjson/cJSON.h>
#include <stdint.h>

#define KORA_DP_CPLX_UNSUPPORTED (-4) // the conversion hooks are not installed
#define KORA_DP_CPLX_LEN_MAX 65535    // longest buffer of a struct DP or an array DP

// What a struct or array DP keeps in its DP_PROP_CPLX_S: desc points to this record, len is the
// struct length (0 for arrays) and value the current value as JSON text (between the report
// conversion and the printing of the report).
typedef struct {
    char *schema;  // struct: its "properties" object; array: its whole "property" object
    uint8_t *buf;  // struct: the current value (len bytes); array: null
} KORA_DP_CPLX_DESC_S;

// Binary value of a command or report entry: byte length and bytes.
typedef struct {
    uint32_t len;
    uint8_t *data;
} KORA_DP_BIN_S;

typedef int (*KORA_DP_STRUCT_CMD_CONV_CB)(const cJSON *value, uint32_t len, uint8_t *cur);

void kora_dp_complex_types_enable(void);
void kora_dp_struct_hooks_install(void);
void kora_dp_array_hooks_install(void);
void kora_dp_struct_set_cmd_conv(KORA_DP_STRUCT_CMD_CONV_CB conv);
void kora_dp_struct_set_big_endian(void);
int kora_dp_struct_is_big_endian(void);

// Hooks of the schema parse, the command path and the report composer; -4 until installed.
int kora_dp_struct_schema_hook(const cJSON *property, DP_PROP_CPLX_S *prop, uint8_t prop_tp);
int kora_dp_struct_cmd_hook(const DP_PROP_CPLX_S *prop, const cJSON *value, KORA_DP_BIN_S *out, int flag);
int kora_dp_struct_rept_hook(const KORA_DP_BIN_S *in, DP_PROP_CPLX_S *prop);
int kora_dp_array_schema_hook(const cJSON *property, DP_PROP_CPLX_S *prop, uint8_t prop_tp);
int kora_dp_array_cmd_hook(const DP_PROP_CPLX_S *prop, const cJSON *value, KORA_DP_BIN_S *out);
int kora_dp_array_rept_hook(const KORA_DP_BIN_S *in, DP_PROP_CPLX_S *prop);

// The conversions themselves.
int kora_dp_struct_schema_parse(const cJSON *property, DP_PROP_CPLX_S *prop);
int kora_dp_array_schema_parse(const cJSON *property, DP_PROP_CPLX_S *prop);
int kora_dp_struct_cmd_conv(const char *schema, uint32_t len, const uint8_t *cur, const cJSON *value,
                            KORA_DP_BIN_S *out);
int kora_dp_array_cmd_conv(const char *schema, const cJSON *value, KORA_DP_BIN_S *out);
int kora_dp_struct_rept_conv(const KORA_DP_BIN_S *in, DP_PROP_CPLX_S *prop);
int kora_dp_array_rept_conv(const KORA_DP_BIN_S *in, DP_PROP_CPLX_S *prop);

// Releases what a struct or array DP owns (description, buffer, JSON text).
void kora_dp_cplx_release(DP_PROP_CPLX_S *prop);
