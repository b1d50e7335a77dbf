// Pre-conditions of a linkage rule: parse of the "timeCheck" object and the test against the
// gateway's local time.
#include "scene_linkage_pre_cond.h"

#include "condition.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#include <string.h>

namespace {

// Returns -1 from the function it is used in, so it fits only functions that return int. Nothing
// is released on the way out: the set being filled stays with pre_condition_parse, which frees it
// on a non-zero result.
#define PRE_ASSERT(cond)                                                                                \
    do {                                                                                                \
        if (!(cond)) {                                                                                  \
            PR_ERR("\n\n assert fail: \n[ %s ] !!!\n\n", #cond);                                        \
            return -1;                                                                                  \
        }                                                                                               \
    } while (0)

bool __is_digits(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// Does no checking of its own, so callers run __is_digits over the same span first. "07" gives 0 *
// 10 + 0, then 0 * 10 + 7 = 7.
int __num(const char *s, size_t n)
{
    int v = 0;
    for (size_t i = 0; i < n; i++)
        v = v * 10 + (s[i] - '0');
    return v;
}

// A mask of n bits from n characters, the first character the highest bit ('1' sets a bit).
uint32_t __mask(const char *s, size_t n)
{
    uint32_t m = 0;
    // For n = 7, "1000000" sets bit 6 (0x40) and "0000001" sets bit 0. pre_cond_set_judge counts
    // down from the same top bit, so the two shifts must change together.
    for (size_t i = 0; i < n; i++)
        if (s[i] == '1')
            m |= 1u << (n - 1 - i);
    return m;
}

// "HH:MM": two digits of the hour, a separator, two digits of the minute.
int __hm(const cJSON *node, const char *name, uint8_t *hour, uint8_t *min)
{
    PRE_ASSERT(NULL != node && node->type == cJSON_String);
    const char *s = node->valuestring;
    // The length test comes first, so that s + 3 stays inside the string. "23:59" passes, while
    // "24:00" and "12:60" fail on the range tests.
    if (strlen(s) < 5 || !__is_digits(s, 2) || !__is_digits(s + 3, 2) || __num(s, 2) > 23 || __num(s + 3, 2) > 59) {
        PR_ERR("%s time:%s is not HH:MM", name, s);
        return -1;
    }
    *hour = (uint8_t)__num(s, 2);
    *min = (uint8_t)__num(s + 3, 2);
    return 0;
}

// Fills both masks and adjusts restricted, which __pre_cond_fill has set to 1 beforehand. Every
// weekday clears the flag and a narrower month mask sets it again, so an all-day rule on all days
// and months ends up unrestricted.
int __masks(const cJSON *expr, pre_cond_set *set)
{
    const cJSON *tmp_node = cJSON_GetObjectItem(expr, "loops");
    PRE_ASSERT(tmp_node != NULL && tmp_node->type == cJSON_String);
    const char *loops = tmp_node->valuestring;
    if (strlen(loops) < 7 || !__is_digits(loops, 7)) {
        PR_ERR("loops:%s is not seven digits", loops);
        return -1;
    }
    set->day_mask = (uint8_t)__mask(loops, 7);
    if (set->day_mask == 0x7f)
        set->restricted = 0;
    // Twelve set bits mean every month. This default stays when monthScope is absent, is no string
    // or is not twelve characters long; none of these fails the parse.
    set->month_mask = 4095;
    const cJSON *months = cJSON_GetObjectItem(expr, "monthScope");
    if (cJSON_IsString(months) && strlen(months->valuestring) == 12) {
        set->month_mask = (uint16_t)__mask(months->valuestring, 12);
        if (set->month_mask != 4095)
            set->restricted = 1;
    }
    return 0;
}

// An empty array is accepted and leaves the set without dates. After a bad entry the partly filled
// array stays attached to the set, and the caller's free releases it.
int __date_triggers(const cJSON *dateTriggers, pre_cond_set *set)
{
    int n = cJSON_GetArraySize(dateTriggers);
    if (n <= 0)
        return 0;
    set->date_triggers = (pre_cond_date_trigger *)pal_malloc(sizeof(pre_cond_date_trigger) * (size_t)n);
    if (!set->date_triggers) {
        PR_ERR("Malloc Fail");
        return -3;
    }
    memset(set->date_triggers, 0, sizeof(pre_cond_date_trigger) * (size_t)n);
    for (int i = 0; i < n; i++) {
        const cJSON *item = cJSON_GetArrayItem(dateTriggers, i);
        const cJSON *date = cJSON_GetObjectItem(item, "date");
        if (!cJSON_IsString(date) || strlen(date->valuestring) < 8 || !__is_digits(date->valuestring, 8)) {
            PR_ERR("dateTriggers[%d] has no eight-digit date", i);
            return -1;
        }
        // The count grows only after the entry's date has passed the check, so it covers exactly
        // the entries that were filled.
        pre_cond_date_trigger *dt = &set->date_triggers[set->date_trigger_cnt++];
        // "20240501" splits into 2024, 5 and 1. Month and day are not range-checked here; an
        // impossible date such as month 13 simply equals no calendar day in pre_cond_set_judge.
        dt->year = (int16_t)__num(date->valuestring, 4);
        dt->month = (uint8_t)__num(date->valuestring + 4, 2);
        dt->day = (uint8_t)__num(date->valuestring + 6, 2);
        const cJSON *trigger = cJSON_GetObjectItem(item, "trigger");
        // Only the string "1" lets the rule run on that date. A missing trigger, a number or
        // another string stores 0, which blocks the rule for the whole day.
        dt->run = (cJSON_IsString(trigger) && strcmp(trigger->valuestring, "1") == 0) ? 1 : 0;
    }
    return 0;
}

int __pre_cond_fill(const cJSON *elem, pre_cond_set *set)
{
    const cJSON *expr = cJSON_GetObjectItem(elem, "expr");
    PRE_ASSERT(expr != NULL && expr->type == cJSON_Object);
    const cJSON *timeItv = cJSON_GetObjectItem(expr, "timeInterval");
    PRE_ASSERT(timeItv != NULL && timeItv->type == cJSON_String);
    // Must precede __masks, which may clear the flag again for an all-day rule that has no limit
    // left.
    set->restricted = 1;
    if (strcmp(timeItv->valuestring, "allDay") == 0) {
        // The start stays 00:00 from the zeroed set, so with 23:59 as the end the window test in
        // pre_cond_set_judge lets every minute through.
        set->timeIntv = 1;
        set->end_hour = 23;
        set->end_min = 59;
        return __masks(expr, set);
    }
    if (strcmp(timeItv->valuestring, "custom") == 0) {
        set->timeIntv = 2;
        int ret = __masks(expr, set);
        // A window or special dates restrict the rule even on every day and month.
        set->restricted = 1;
        if (ret == 0)
            ret = __hm(cJSON_GetObjectItem(expr, "start"), "start", &set->start_hour, &set->start_min);
        if (ret == 0)
            ret = __hm(cJSON_GetObjectItem(expr, "end"), "end", &set->end_hour, &set->end_min);
        if (ret != 0)
            return ret;
        const cJSON *dateTriggers = cJSON_GetObjectItem(expr, "dateTriggers");
        PRE_ASSERT(dateTriggers == NULL || dateTriggers->type == cJSON_Array);
        return dateTriggers ? __date_triggers(dateTriggers, set) : 0;
    }
    PR_ERR("Unknown Type. Don't Support : %s", timeItv->valuestring);
    return -4;
}

} // namespace

// Returns 0 with a null set when the array is empty or its first element is not a timeCheck, and
// the rule then has no pre-condition. Only element 0 is looked at. On success the caller owns the
// set and releases it with scene_linkage_pre_cond_set_free.
int pre_condition_parse(const cJSON *pre_cond_arr_json, pre_cond_set **_pre_cond_s)
{
    if (!(pre_cond_arr_json != NULL && _pre_cond_s != NULL)) {
        PR_ERR("[%s] wrong, error !!!", "pre_cond_arr_json != NULL && _pre_cond_s != NULL");
        return -2;
    }
    if (!cJSON_IsArray(pre_cond_arr_json)) {
        PR_ERR("[%s] wrong, error !!!", "pre_cond_arr_json->type == qx_cJSON_Array");
        return -2;
    }
    *_pre_cond_s = nullptr;
    const cJSON *elem = cJSON_GetArrayItem(pre_cond_arr_json, 0);
    if (!elem)
        return 0;
    const cJSON *cond_type = cJSON_GetObjectItem(elem, "condType");
    if (!cJSON_IsString(cond_type) || strcmp(cond_type->valuestring, "timeCheck") != 0) {
        PR_NOTICE("condType error");
        return 0;
    }
    pre_cond_set *set = (pre_cond_set *)pal_malloc(sizeof(pre_cond_set));
    if (!set) {
        PR_ERR("Malloc Fail");
        return -3;
    }
    // Besides giving the defaults, this makes date_triggers null, which the free below relies on
    // when __pre_cond_fill fails before allocating the array.
    memset(set, 0, sizeof(*set));
    int ret = __pre_cond_fill(elem, set);
    if (ret != 0) {
        scene_linkage_pre_cond_set_free(set);
        return ret;
    }
    *_pre_cond_s = set;
    return 0;
}

// The answer is in result, while the return value tells only whether judging worked. A missing or
// unrestricted set holds; every error after that point leaves result at 0.
int pre_cond_set_judge(const pre_cond_set *set, int *result)
{
    if (!result)
        return -2;
    *result = 1;
    if (!set || !set->restricted)
        return 0;
    if (set->timeIntv != 1 && set->timeIntv != 2) {
        PR_ERR("\n\n assert fail: \n[ %s ] !!!\n\n", "pre_cond_set->timeIntv == 1 || pre_cond_set->timeIntv == 2");
        *result = 0;
        return -1;
    }
    if (!uni_time_check_status() && uni_time_get_posix() <= PRE_COND_TIME_VALID_AFTER) {
        PR_NOTICE("time is not sync, won't exec");
        *result = 0;
        return 0;
    }
    POSIX_TM_S tm;
    // The time judged is not necessarily the present: the executor's catch-up sets an earlier
    // minute around its rule check, and day, month and window are then tested against that minute.
    int ret = uni_sum_time_get(scene_linkage_cond_judge_time_get(), &tm);
    if (ret != 0) {
        PR_ERR("uni_sum_time_get error:%d", ret);
        *result = 0;
        return ret;
    }
    PR_DEBUG("timeInterval : %s", set->timeIntv == 1 ? "allDay" : "custom");
    bool special = false;
    // A matching date with run set does not end the loop, so a later entry for the same date with
    // run 0 still blocks the rule. With run set the date overrides the weekday and month masks,
    // but the time window below still applies.
    for (uint32_t i = 0; set->timeIntv == 2 && i < set->date_trigger_cnt; i++) {
        const pre_cond_date_trigger *dt = &set->date_triggers[i];
        // The broken-down time counts years from 1900 and months from 0, whereas the parsed date
        // holds calendar numbers.
        if (dt->year != tm.tm_year + 1900 || dt->month != tm.tm_mon + 1 || dt->day != tm.tm_mday)
            continue;
        if (!dt->run) {
            PR_NOTICE("Special Date, Not Trigger");
            *result = 0;
            return 0;
        }
        PR_NOTICE("Special Day, Data Trigger");
        special = true;
    }
    if (!special) {
        // Sunday is tm_wday 0 and tests bit 6, the first character of loops. "0111110" gives 0x3e,
        // which is Monday to Friday.
        if (!(set->day_mask & (1u << (6 - tm.tm_wday)))) {
            PR_NOTICE("pre_cond ,  loop not match,loop:0x%x tm_wday:%d", set->day_mask, tm.tm_wday);
            *result = 0;
            return 0;
        }
        if (!(set->month_mask & (1u << (11 - tm.tm_mon)))) {
            PR_NOTICE("pre_cond ,  month not match,month:0x%X tm_mon:%d", set->month_mask, tm.tm_mon);
            *result = 0;
            return 0;
        }
    }
    // Minutes since midnight, with both ends included. An end before the start wraps over
    // midnight: 22:00 to 06:00 is 1320 to 360, so 23:00 (1380) is in and 12:00 (720) is out. Equal
    // ends put no limit on the time.
    int start = set->start_hour * 60 + set->start_min;
    int end = set->end_hour * 60 + set->end_min;
    int now = tm.tm_hour * 60 + tm.tm_min;
    bool in = true;
    if (start < end)
        in = now >= start && now <= end;
    else if (end < start)
        in = !(now > end && now < start);
    if (!in) {
        PR_NOTICE("pre_cond not match,cur_minute:%d start_minute:%d end_minute:%d", now, start, end);
        *result = 0;
    }
    return 0;
}

void scene_linkage_pre_cond_set_free(pre_cond_set *set)
{
    if (!set)
        return;
    pal_free(set->date_triggers);
    pal_free(set);
}
