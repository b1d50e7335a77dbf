// Helpers shared by the built-in transition functions.
#pragma once

#include "kora_matter_types.h"

#include <stdint.h>

// Bool, value, enum and bitmap DPs carry their number in the 32-bit value word.
bool mt_dp_is_num_type(uint8_t type);
int32_t mt_dp_num_get(const mt_obj_value *v);
void mt_dp_num_set(mt_obj_value *v, int32_t num);

// Gives the DP side's string the text (ownership passes), freeing the text it owned before.
void mt_dp_text_replace(mt_obj_value *v, char *text);

// Length of the text at p, at most max bytes (a payload need not hold a zero byte).
uint32_t mt_bounded_strlen(const uint8_t *p, uint32_t max);

// Value of a hexadecimal digit (either case), -1 for any other character.
int mt_hex_val(char c);

// Reads consecutive hexadecimal fields of up to widths[i] digits each, as sscanf's "%0Nx" would
// but without sign, blanks or "0x" prefix; stops at the first field without a digit. Returns the
// number of fields read.
unsigned mt_read_hex_fields(const char *s, const unsigned *widths, unsigned n, uint32_t *vals);

// The argument checks of the built-in functions plus a string DP; 0 or -1.
int mt_trans_str_args_check(const mt_trans_dp *dp, const mt_data *data, int direct, const char *fmt);
