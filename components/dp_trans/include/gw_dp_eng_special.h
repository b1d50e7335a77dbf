// The engine's 16 special DP handlers: translations that depend on another DP of the device, on
// the last reported or last set value, or that change the DP id with the value. Registered as user
// functions "func_name_1" to "func_name_16" (numbers 1001 to 1016) by the engine start.
#pragma once

#include "kora_matter_types.h"

#define DP_ENG_SPECIAL_NUM 16

#ifdef __cplusplus
extern "C" {
#endif

// The handler of func_name_<n> (1 to 16), or null.
mt_user_trans_func dp_eng_special_func(int n);
// Registers func_name_1 .. func_name_<count> in order; the first failing registration's code.
int dp_eng_special_register(int count);

#ifdef __cplusplus
}
#endif
