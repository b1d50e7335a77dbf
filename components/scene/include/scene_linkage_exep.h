// User-defined condition expressions: the text of a rule of match type 3 ("c1&&(c2||C3)") as a
// tree of levels, and its evaluation over the states of the rule's conditions.
//
// Grammar (white space allowed between tokens):
//   level   := chain ("||" chain)*
//   chain   := primary ("&&" primary)*
//   primary := ("c" | "C") digits | "(" level ")"
// "&&" binds tighter than "||", so c1&&c2||c3&&c4 is (c1&&c2)||(c3&&c4). A reference is the
// 1-based position of a condition; references outside 1..count, more than EXEP_MAX_DEPTH nested
// brackets and any text outside the grammar are refused.
#pragma once

#include <stdint.h>

#define EXEP_MAX_DEPTH 16

// Condition state values read by the evaluator (only ready counts as true).
#define EXEP_CS_READY 2

typedef struct exep_item exep_item;
typedef struct exep_bkt exep_bkt;

// One operand of a list: a condition (idx counted from 0) or, with idx -1, a bracketed level.
struct exep_item {
    int32_t idx;
    exep_item *next;
    exep_bkt *bkt;
};

// A bracketed level: its own OR list and AND list.
struct exep_bkt {
    exep_bkt *next;
    exep_item *or_list;
    exep_item *and_list;
};

// The root level. A level holds when its AND list is non-empty and all its items hold, or its OR
// list is non-empty and one of its items holds.
typedef struct {
    exep_item *or_list;
    exep_item *and_list;
} exep;

// What the evaluator reads of a condition set: the states of its cnt conditions, and an optional
// test that may turn a true AND item false (the first-match rule of a changed edge condition;
// null keeps every true item).
typedef struct {
    const uint8_t *states;
    uint32_t cnt;
    int (*keep_match)(const void *set, int changed_idx);
    const void *set;
} exep_cond_view;

// Parses text for a set of cond_cnt conditions into a new tree (*out). 0; -2 null text or out;
// -3 no memory; -1 malformed text, a reference outside 1..cond_cnt or too deep nesting.
int __cond_exep_parse(const char *text, uint32_t cond_cnt, exep **out);
// Evaluates one level over the view; changed_idx is the condition whose report led here (-1 for
// none). *out 1 or 0. 0; -2 null view or out.
int __cond_exep_brk_rd_exec(const exep_item *or_list, const exep_item *and_list, const exep_cond_view *view,
                            int changed_idx, int *out);
void scene_linkage_exep_free(exep *tree);
// Logs the tree at debug level.
void scene_linkage_exep_dump(const exep *tree);
