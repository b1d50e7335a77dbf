// What the two directions of the transition core share.
#pragma once

#include "matter_trans.h"

#define MATTER_RULES_MAX MATTER_TRANS_LIST_MAX

static inline const trans_list *mt_rule_list(const MATTER_DP_T *file, int direct)
{
    return direct == MATTER_DIRECT_DOWN ? &file->down_list : &file->up_list;
}

static inline const char *mt_direct_name(int direct) { return direct == MATTER_DIRECT_DOWN ? "DOWN" : "UP"; }

// The rules of a list whose key text equals key, the "%04X_%08X_%08X" of ep, cid and id; the
// count (0: none).
uint32_t mt_rules_by_key(const trans_list *list, const char *key, uint16_t ep, uint32_t cid, uint32_t id,
                         const transition_node **out);
