// What the two directions of the transition core share.
#pragma once

#include "matter_trans.h"

#include "pal_log.h"

#define MATTER_RULES_MAX MATTER_TRANS_LIST_MAX

// Whether debug lines are printed: what only such a line needs is worked out only then.
static inline bool mt_debug_on(void)
{
    LOG_LEVEL level = LOG_LEVEL_ERR;
    return pal_log_get_level(&level) == 0 && level >= LOG_LEVEL_DEBUG;
}

static inline const trans_list *mt_rule_list(const MATTER_DP_T *file, int direct)
{
    return direct == MATTER_DIRECT_DOWN ? &file->down_list : &file->up_list;
}

static inline const char *mt_direct_name(int direct) { return direct == MATTER_DIRECT_DOWN ? "DOWN" : "UP"; }

// The debug line of a rule a search takes; its function name is looked up only here.
void mt_log_rule_taken(const char *what, const char *dp_or_key, uint32_t num);

// The rules of a list whose key text equals key, the "%04X_%08X_%08X" of ep, cid and id; the
// count (0: none). The key text only names the rules in debug lines: "" when the caller found
// those off, so that the level is not read again for every rule. Inline: a report runs it once
// per attribute.
static inline uint32_t mt_rules_by_key(const trans_list *list, const char *key, uint16_t ep, uint32_t cid,
                                       uint32_t id, const transition_node **out)
{
    uint32_t n = 0;
    // The key text is made of these three numbers in fixed widths: equal numbers, equal keys.
    for (uint32_t at = list->key_head[mt_trans_key_slot(ep, cid, id)]; at != 0 && n < MATTER_RULES_MAX;
         at = list->key_next[at - 1]) {
        uint32_t i = at - 1;
        if (list->sid[i] != id || list->cid[i] != cid || list->ep[i] != ep) {
            continue;
        }
        const transition_node *node = list->node[i];
        if (key != nullptr && key[0] != 0 && mt_debug_on()) {
            mt_log_rule_taken("frame_to_dp key", key, node->dp_mname);
        }
        out[n++] = node;
    }
    return n;
}

// The frame-to-DP conversions on a translation file the caller holds (null: the file was not
// found, every frame fails as it would without it).
int mt_frames_to_dps_of(const char *file_key, const MATTER_DP_T *file, const matter_frame_list *in,
                        obj_dp_data **obj, uint32_t *obj_cnt, mt_raw_dp_record **raws, uint32_t *raw_cnt,
                        uint32_t raw_cap, int direct);
int mt_frames_to_read_json_of(const char *file_key, const MATTER_DP_T *file, const matter_frame_list *in,
                              char **out, uint32_t *out_len);

// The translation file of a key with one reference for the caller (kora_dp_eng_file_node_free),
// or null when there is none. One look-up serves a whole call: the record stays as it was while
// it is held.
MATTER_DP_T *mt_file_hold(const char *file_key);
