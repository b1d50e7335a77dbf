// Expand rules of translation files: a node with an "Exp" part is translated by its rule (1
// enumMap, 2 BitMap, 3 DP default, 4 math, 5 subMap, 6 HEX) with the parameters of its "Data"
// text, instead of by a transition function.
#pragma once

#include "kora_matter_types.h"

// Builds the frame side from the DP: 0 and data set (a payload of pal_malloc, or payload_len
// MT_DATA_SUB_ID with a 4-byte sub id), or -1 with data unchanged.
int kora_dp_trans_expand_dp2mt(const mt_trans_dp *dp, mt_data *data, const transition_node *node);

// Fills the DP value from the frame side: 0 (a DP default rule with an empty list leaves the value
// as it was), or -1 with the DP unchanged.
int kora_dp_trans_expand_mt2dp(const mt_data *data, mt_trans_dp *dp, const transition_node *node);
