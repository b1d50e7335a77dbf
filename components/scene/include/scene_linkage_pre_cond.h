// Pre-conditions of a linkage rule: the days, months, daily window and special dates on which the
// rule may run at all.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

// Posix seconds up to which an unsynchronised clock is not trusted (30 April 2022, 15:59:59 UTC).
#define PRE_COND_TIME_VALID_AFTER 1651334399u

typedef struct {
    int16_t year;
    uint8_t month;
    uint8_t day;
    uint32_t run; // 1 runs the rule on that date, 0 keeps it from running all day
} pre_cond_date_trigger;

typedef struct {
    uint32_t restricted; // 0 never blocks
    uint8_t timeIntv;    // 1 all day, 2 custom
    uint8_t day_mask;    // bit 6 Sunday .. bit 0 Saturday
    uint16_t month_mask; // bit 11 January .. bit 0 December
    uint8_t start_hour;
    uint8_t start_min;
    uint8_t end_hour;
    uint8_t end_min;
    uint32_t date_trigger_cnt;
    pre_cond_date_trigger *date_triggers;
} pre_cond_set;

// Reads the first element of the rule's "preConditions" array into a new set (*out; null when the
// element is not a "timeCheck", or the array is empty). 0; -2 null or not an array; -3 no memory;
// -4 a "timeInterval" other than "allDay" or "custom"; -1 a member missing or of the wrong type,
// or a fixed-length text ("loops", "start", "end", "date") too short or not digits.
int pre_condition_parse(const cJSON *pre_cond_arr, pre_cond_set **out);
// *result 1 when the rule may run now (local time of the gateway clock), else 0. A null set never
// blocks. 0; -2 null result; -1 a set of unknown interval kind; or the time service's error.
int pre_cond_set_judge(const pre_cond_set *set, int *result);
void scene_linkage_pre_cond_set_free(pre_cond_set *set);
