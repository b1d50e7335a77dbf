// Built-in transition functions of translation files (function numbers 1 to 22): numeric
// parameters with scaling and the illuminance encoding, raw copies, and the colour and scene
// texts of lights (kora_mt_light.h). Each takes (DP side, frame side, direction, "MFmt") and
// returns 0 or -1; diagnostics go to standard output.
//
// Ownership: a payload made from DP to frame passes to the frame side (pal_free); a text or blob
// made from frame to DP passes to the DP side, replacing (and freeing with pal_free) a text the DP
// side already owned. From DP to frame the DP's text is only read.
#pragma once

#include "kora_matter_types.h"

#include <stdint.h>

#define MT_TRANS_FUNC_NUM 22

// Value modes of mt_param_trans.
#define MT_ACC_ASSIGN 0       // unchanged
#define MT_ACC_1000_TO_254 1  // v / 1000 * 254, rounded
#define MT_ACC_254_TO_1000 2  // v / 254 * 1000, rounded
#define MT_ACC_DIV_2 3        // v / 2
#define MT_ACC_MUL_2 4        // v * 2
#define MT_ACC_ILLUM_TO_LUX 5 // 10 ^ ((v - 1) / 10000)
#define MT_ACC_LUX_TO_ILLUM 6 // 10000 * log10(v) + 1

typedef struct {
    uint32_t id;
    const char *name;
    mt_trans_func func;
} mt_trans_func_entry;

extern const mt_trans_func_entry mt_trans_func_table[MT_TRANS_FUNC_NUM];

// Lookups in the table; null when there is no row (id 0 or a null name prints "Param is null.").
mt_trans_func mt_trans_func_get_by_id(uint32_t id);
mt_trans_func mt_trans_func_get_by_name(const char *name);
const char *mt_trans_func_name_get(uint32_t id);

// A parsed message format: parameters in payload order, len the sum of all L.
typedef struct {
    uint8_t L;
    uint8_t T;
    uint8_t F;
} mt_param;

typedef struct {
    uint32_t num;
    uint32_t len;
    mt_param param[MATTER_FMT_PARAM_MAX];
} mt_param_fmt;

// Parses "MFmt" (a JSON array of at most 32 {"L","F","T"} objects; "L" required, 0 to 255).
// 0 or -1.
int _mt_param_json_parse(const char *fmt, mt_param_fmt *out);

// Converts the 32-bit DP value v by mode into *out; -1 for an unknown mode or a result that is not
// finite or does not fit 32 bits (mode 6 needs v > 0).
int mt_acc_convert(int32_t v, int mode, int32_t *out);

// The common body of ids 1 to 5, 21 and 22.
int mt_param_trans(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt, int mode);

// Write the mode-converted DP value into one parameter of 1, 2 or 4 bytes (little-endian).
int _dp_to_mt_param_num1(const mt_trans_dp *dp, uint8_t *out, int mode);
int _dp_to_mt_param_num2(const mt_trans_dp *dp, uint8_t *out, int mode);
int _dp_to_mt_param_num4(const mt_trans_dp *dp, uint8_t *out, int mode);

// Reads one parameter (length L, type T) at param into the DP value (or, L 0, its text);
// payload_len is the whole payload's length and avail the bytes from param to its end.
int _mt_to_dp_param_handle(uint8_t L, uint8_t T, uint32_t payload_len, const uint8_t *param, uint32_t avail,
                           int mode, mt_trans_dp *dp);

// The numeric functions of the table.
int kora_assignment_operation(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);
int kora_accuracy_1000_to_255(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);
int kora_accuracy_255_to_1000(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);
int kora_math_division_2(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);
int kora_math_multiplication_2(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);
int qx_illum_attr_to_lux(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);
int qx_illum_lux_to_attr(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);

// Id 20: raw DP bytes copied unchanged in both directions.
int kora_raw_copy(mt_trans_dp *dp, mt_data *data, int direct, const char *fmt);

// The argument checks every function but kora_raw_copy makes first; 0 or -1.
int mt_trans_args_check(const mt_trans_dp *dp, const mt_data *data, int direct, const char *fmt);
