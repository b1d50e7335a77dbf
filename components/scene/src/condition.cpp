// Conditions of a linkage rule: parse of the condition objects, the time window, release and dump.
#include "condition.h"

#include "pal_log.h"
#include "pal_system.h"
#include "smart_frame.h"
#include "uni_time.h"

#include <stdlib.h>
#include <string.h>

namespace {

// The gateway's own id as conditions see it. While it is empty, scene_linkage_pick_dev_id does not
// compare entityId with it.
char s_vid[COND_DEV_ID_LEN + 1];
scene_linkage_gwid_check_cb s_gwid_hook = nullptr;
scene_linkage_gwid_check_cb s_sta_hook = nullptr;

bool __digits(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// Expects digits that __digits has checked and few enough to fit an int; the callers in this file
// pass at most six. __num("0315", 2) gives 3.
int __num(const char *s, size_t n)
{
    int v = 0;
    for (size_t i = 0; i < n; i++)
        v = v * 10 + (s[i] - '0');
    return v;
}

// Seven '0'/'1' digits, the first the highest bit.
int __loops(const char *s, uint8_t *mask)
{
    // Text behind the seventh digit is ignored. "0111110" gives 0x3e: the first digit goes to bit
    // 6 and the last to bit 0, the order that the tests with 6 - tm_wday rely on.
    if (strlen(s) < 7 || !__digits(s, 7))
        return -1;
    uint8_t m = 0;
    for (int i = 0; i < 7; i++)
        if (s[i] == '1')
            m |= (uint8_t)(1u << (6 - i));
    *mask = m;
    return 0;
}

// "HH:MM".
int __hm(const char *s, uint8_t *hour, uint8_t *min)
{
    // The length test comes first, so the digit tests stay inside the text. "07:05" gives 7 and 5,
    // "24:00" is refused, and text after the fifth character is ignored, so "09:30:15" reads as
    // 9:30.
    if (strlen(s) < 5 || !__digits(s, 2) || !__digits(s + 3, 2) || __num(s, 2) > 23 || __num(s + 3, 2) > 59)
        return -1;
    *hour = (uint8_t)__num(s, 2);
    *min = (uint8_t)__num(s + 3, 2);
    return 0;
}

// "$dp" and the DP id in decimal (0 to 255).
int __dp_ref(const char *s, uint8_t *dp_id)
{
    // "$dp" alone is refused by the test of s[3], and at most three digits may follow, so __num
    // cannot overflow. "$dp101" gives 101; "$dp256" and "$dp1a" fail.
    if (strncmp(s, "$dp", 3) != 0 || !s[3] || strlen(s + 3) > 3 || !__digits(s + 3, strlen(s + 3)) ||
        __num(s + 3, strlen(s + 3)) > 255)
        return -1;
    *dp_id = (uint8_t)__num(s + 3, strlen(s + 3));
    return 0;
}

// The result is the table position plus one, and __dp_express_judge switches on these numbers, so
// the order of the table must not change: ">" is 1, "==" is 3, "<=" is 5. 0 means an unknown
// operator.
int __oper(const char *s)
{
    static const char *ops[] = {">", ">=", "==", "<", "<="};
    for (int i = 0; i < 5; i++)
        if (strcmp(s, ops[i]) == 0)
            return i + 1;
    return 0;
}

char *__dup(const char *s)
{
    size_t n = strlen(s) + 1;
    char *d = (char *)pal_malloc(n);
    if (d)
        memcpy(d, s, n);
    return d;
}

// exp.tp tells whether fix_val and tmp_val hold texts or numbers, so it must not change while
// texts are held. The pointers are cleared afterwards, so a second call finds no stale ones. The
// condition itself is part of the set's block and is not freed here.
void __cond_free_texts(condition *c)
{
    pal_free(c->spc_str);
    pal_free(c->parentDevId);
    if (c->exp.tp == DP_EXP_TP_STR) {
        pal_free(c->exp.fix_val.str);
        pal_free(c->exp.tmp_val.str);
    }
    c->spc_str = c->parentDevId = nullptr;
    c->exp.fix_val.str = c->exp.tmp_val.str = nullptr;
}

// The "expr" array's first element, checked to be an array of n elements.
const cJSON *__expr_inner(const cJSON *obj, int idx, int n)
{
    const cJSON *expr = cJSON_GetObjectItem(obj, "expr");
    if (!cJSON_IsArray(expr)) {
        PR_ERR("expr array type invalid.idx:%d", idx);
        return nullptr;
    }
    const cJSON *inner = cJSON_GetArrayItem(expr, 0);
    if (!cJSON_IsArray(inner)) {
        PR_ERR("expr array type inside invalid.idx:%d", idx);
        return nullptr;
    }
    if (cJSON_GetArraySize(inner) != n) {
        PR_ERR("expr array count invalid.idx:%d size:%d", idx, cJSON_GetArraySize(inner));
        return nullptr;
    }
    // The result points into the parsed rule: the caller must not delete it or keep it after the
    // rule is gone.
    return inner;
}

// Reads expr[0] as an object with "loops", "time" and, for a one-time timer, "date". Weekday
// timers leave year, month and day at 0, and __timers_update does not look at them.
int __parse_timer(const cJSON *obj, int idx, condition *c)
{
    const cJSON *expr = cJSON_GetObjectItem(obj, "expr");
    if (!cJSON_IsArray(expr)) {
        PR_ERR("expr is invalid. idx:%d", idx);
        return -1;
    }
    const cJSON *t = cJSON_GetArrayItem(expr, 0);
    if (!cJSON_IsObject(t)) {
        PR_ERR("arr[0] is invalid. idx:%d", idx);
        return -1;
    }
    const cJSON *loops = cJSON_GetObjectItem(t, "loops");
    if (!cJSON_IsString(loops) || __loops(loops->valuestring, &c->timer.loops) != 0) {
        PR_ERR("loops is invalid. idx:%d", idx);
        return -1;
    }
    // No weekday selected means the timer fires on one date, so only then is "date" required:
    // "20240315" gives 2024, 3 and 15.
    if (c->timer.loops == 0) {
        const cJSON *date = cJSON_GetObjectItem(t, "date");
        if (!cJSON_IsString(date) || strlen(date->valuestring) < 8 || !__digits(date->valuestring, 8)) {
            PR_ERR("date is invalid. idx:%d", idx);
            return -1;
        }
        c->timer.year = (uint16_t)__num(date->valuestring, 4);
        c->timer.month = (uint8_t)__num(date->valuestring + 4, 2);
        c->timer.day = (uint8_t)__num(date->valuestring + 6, 2);
    }
    const cJSON *time = cJSON_GetObjectItem(t, "time");
    if (!cJSON_IsString(time) || __hm(time->valuestring, &c->timer.hour, &c->timer.minute) != 0) {
        PR_ERR("time is invalid. idx:%d", idx);
        return -1;
    }
    // The mark goes on the whole set, reached through c->set, so __conditions_parse has to link
    // the condition to its set before it parses it.
    c->set->has_timer = 1;
    PR_DEBUG("cond-idx:%d is <time> lp:%d %d:%d:%d:%d:%d", idx, c->timer.loops, c->timer.year, c->timer.month,
             c->timer.day, c->timer.hour, c->timer.minute);
    return 0;
}

// The "expr" of a DP expression: [["$dp<id>" or, with spc, a variable name, operator, value]].
int __expr_parse(const cJSON *obj, int idx, dp_exp *exp, char **spc)
{
    const cJSON *inner = __expr_inner(obj, idx, 3);
    if (!inner)
        return -1;
    const cJSON *e0 = cJSON_GetArrayItem(inner, 0);
    if (!cJSON_IsString(e0)) {
        PR_ERR("expr item 0 is invalid");
        return -1;
    }
    // With spc the left side is a free name, copied for the caller, and dp_id is not touched;
    // without it the text must be a "$dp" reference.
    if (spc) {
        if (!(*spc = __dup(e0->valuestring)))
            return -3;
        PR_DEBUG("p_exp->spc_str: %s.", *spc);
    } else if (__dp_ref(e0->valuestring, &exp->dp_id) != 0) {
        PR_ERR("dp exp parse fail. dp is invalid.%s", e0->valuestring);
        return -1;
    }
    const cJSON *e1 = cJSON_GetArrayItem(inner, 1);
    int oper = cJSON_IsString(e1) ? __oper(e1->valuestring) : 0;
    if (!oper) {
        PR_ERR("operate str invalid. idx:%d %s", idx, cJSON_IsString(e1) ? e1->valuestring : "");
        return -1;
    }
    exp->oper = (uint8_t)oper;
    const cJSON *e2 = cJSON_GetArrayItem(inner, 2);
    if (cJSON_IsNumber(e2)) {
        exp->tp = DP_EXP_TP_VALUE;
        exp->fix_val.val = e2->valueint;
        PR_DEBUG("value:%d", exp->fix_val.val);
    } else if (cJSON_IsString(e2)) {
        // The type of the JSON value decides how the expression is compared later: a number as a
        // number, a text as a text, and whatever remains as a bool, where anything but true counts
        // as 0.
        exp->tp = DP_EXP_TP_STR;
        if (!(exp->fix_val.str = __dup(e2->valuestring))) {
            PR_ERR("str copy fail. idx:%d %s", idx, e2->valuestring);
            return -3;
        }
        PR_DEBUG("str:%s", exp->fix_val.str);
    } else {
        exp->tp = DP_EXP_TP_BOOL;
        exp->fix_val.val = cJSON_IsTrue(e2) ? 1 : 0;
        PR_DEBUG("bool:%d", exp->fix_val.val);
    }
    return 0;
}

int __parse_dp_exp(const cJSON *obj, const cJSON *extra, int idx, condition *c)
{
    const cJSON *trigger = cJSON_GetObjectItem(obj, "trigger");
    if (!cJSON_IsNumber(trigger)) {
        PR_ERR("strategy is invalid. idx:%d, don't find trigger", idx);
        return -1;
    }
    // Only the number 1 selects repeat; other numbers give edge, which turns ready on the change
    // from false to true.
    c->strategy = trigger->valueint == 1 ? COND_STRATEGY_REPEAT : COND_STRATEGY_EDGE;
    // A special condition is identified by its variable name in spc_str, so it needs no nodeId and
    // its dev_id stays empty.
    if (c->trig_tp != COND_TRIG_SPECIAL && scene_linkage_cond_dev_id_get(obj, c->exp.dev_id) != 0) {
        PR_ERR("nodeId is invalid. idx:%d", idx);
        return -1;
    }
    if (c->trig_tp == COND_TRIG_TIME_WINDOW || c->trig_tp == COND_TRIG_DELAY) {
        if (!cJSON_IsObject(extra)) {
            PR_ERR("extraInfo is invalid. idx:%d", idx);
            return -1;
        }
        const cJSON *pir = cJSON_GetObjectItem(extra, "isNewPIR");
        // Only an explicit false is refused. A missing "isNewPIR" passes, since cJSON_IsFalse
        // returns false for null.
        if (cJSON_IsFalse(pir)) {
            PR_ERR("isNewPIR is false. idx:%d", idx);
            return -1;
        }
        if (c->trig_tp == COND_TRIG_DELAY) {
            const cJSON *d = cJSON_GetObjectItem(extra, "delayTime");
            size_t n = cJSON_IsString(d) ? strlen(d->valuestring) : 0;
            // Six digits keep the value at 999999 or less, so __num stays within an int.
            // "delayTime" is a text, whereas "timeWindow" below is a number; both end up in
            // duration.
            if (n == 0 || n > 6 || !__digits(d->valuestring, n)) {
                PR_ERR("delayTime is invalid. idx:%d", idx);
                return -1;
            }
            c->duration = __num(d->valuestring, n);
        } else {
            const cJSON *w = cJSON_GetObjectItem(extra, "timeWindow");
            if (!cJSON_IsNumber(w)) {
                PR_ERR("timeWindow is invalid. idx:%d", idx);
                return -1;
            }
            c->duration = w->valueint;
        }
    }
    int ret = __expr_parse(obj, idx, &c->exp, c->trig_tp == COND_TRIG_SPECIAL ? &c->spc_str : nullptr);
    if (ret != 0)
        return ret;
    PR_DEBUG("cond-idx:%d is <dp_exp> s:<%d> i:<%s> %d:%d:%d", idx, c->strategy, c->exp.dev_id, c->exp.dp_id,
             c->exp.oper, c->exp.tp);
    return 0;
}

// "skipCheck" of the condition, or of its "extraInfo": a number above 0 or true keeps the device
// out of the pre-arming check.
uint8_t __skip_check(const cJSON *obj, const cJSON *extra)
{
    const cJSON *v = cJSON_GetObjectItem(obj, "skipCheck");
    if (!v && cJSON_IsObject(extra))
        v = cJSON_GetObjectItem(extra, "skipCheck");
    return (cJSON_IsNumber(v) && v->valuedouble > 0) || cJSON_IsTrue(v) ? 1 : 0;
}

// Fills one zeroed condition. Texts stored before an error remain in it and are released with the
// whole set. Returns 0, -1 for bad input or -3 when memory runs out.
int __parse_one(const cJSON *obj, int idx, condition *c)
{
    const cJSON *cond_type = cJSON_GetObjectItem(obj, "condType");
    if (!cJSON_IsNumber(cond_type)) {
        PR_ERR("condType  is invalid. idx:%d", idx);
        return -1;
    }
    const cJSON *entity_type = cJSON_GetObjectItem(obj, "entityType");
    if (!cJSON_IsNumber(entity_type)) {
        PR_ERR("entitytype_node  is invalid. idx:%d", idx);
        return -1;
    }
    const cJSON *extra = cJSON_GetObjectItem(obj, "extraInfo");
    const cJSON *parent = cJSON_GetObjectItem(obj, "parentDevId");
    if (cJSON_IsString(parent)) {
        size_t n = strlen(parent->valuestring);
        n = n > COND_DEV_ID_LEN ? COND_DEV_ID_LEN : n;
        c->parentDevId = (char *)pal_malloc(COND_DEV_ID_LEN + 1);
        if (!c->parentDevId) {
            PR_ERR("Malloc error:%d", COND_DEV_ID_LEN + 1);
            return -3;
        }
        memcpy(c->parentDevId, parent->valuestring, n);
        c->parentDevId[n] = '\0';
    }
    int trig;
    // entityType takes priority for the four special kinds; otherwise condType is the trigger type
    // itself. With entityType 6 the condition is a timer whatever condType says.
    switch (entity_type->valueint) {
    case 6: trig = COND_TRIG_TIMER; break;
    case 12: trig = COND_TRIG_SPECIAL; break;
    case 7: trig = COND_TRIG_DELAY; break;
    case 13: trig = COND_TRIG_TIME_WINDOW; break;
    default: trig = cond_type->valueint; break;
    }
    PR_DEBUG("condtype:%d  entitytype:%d -->> trig_tp:%d", cond_type->valueint, entity_type->valueint, trig);
    // Each condition starts as not fulfilled, so an edge condition can become ready on its first
    // true value.
    c->state = CS_INVALID;
    if (trig < COND_TRIG_DP_EXP || trig > COND_TRIG_SPECIAL) {
        PR_ERR("condType is invalid. idx:%d condType:%d", idx, cond_type->valueint);
        return -1;
    }
    c->trig_tp = (uint8_t)trig;
    if (trig == COND_TRIG_DP_EXP && cJSON_IsObject(extra)) {
        const cJSON *st = cJSON_GetObjectItem(extra, "condStrategy");
        if (cJSON_IsNumber(st) && st->valueint == 1) {
            c->cond_only_judge = 1;
            PR_DEBUG("cond_only_judge");
        }
    }
    c->skip_check = __skip_check(obj, extra);
    if (c->skip_check)
        PR_DEBUG("skip check. idx:%d", idx);
    // A report condition holds just [["$dp<id>"]], without operator or value, so exp.oper stays 0
    // and __dp_express_proc_cond answers -2 for it without touching its state.
    if (trig == COND_TRIG_DP_REPORT) {
        if (scene_linkage_cond_dev_id_get(obj, c->exp.dev_id) != 0) {
            PR_ERR("nodeId is invalid. idx:%d", idx);
            return -1;
        }
        const cJSON *inner = __expr_inner(obj, idx, 1);
        const cJSON *ref = inner ? cJSON_GetArrayItem(inner, 0) : nullptr;
        if (!cJSON_IsString(ref) || __dp_ref(ref->valuestring, &c->exp.dp_id) != 0) {
            PR_ERR("dp exp parse fail. idx:%d", idx);
            return -1;
        }
        PR_DEBUG("cond-idx:%d is <dp> devid:%s dpid:%d", idx, c->exp.dev_id, c->exp.dp_id);
        return 0;
    }
    if (trig == COND_TRIG_TIMER)
        return __parse_timer(obj, idx, c);
    return __parse_dp_exp(obj, extra, idx, c);
}

} // namespace

// The public form without a variable name. It fills dp_id, oper, tp and fix_val but neither dev_id
// nor tmp_val, so start from a zeroed exp: scene_linkage_dp_exp_val_set later frees the old
// tmp_val text.
int scene_linkage_dp_exp_parse(const cJSON *obj, int idx, dp_exp *exp)
{
    return (obj && exp) ? __expr_parse(obj, idx, exp, nullptr) : -2;
}

// Shared by conditions and actions. nodeId must be present as a text even when it is empty. id
// needs COND_DEV_ID_LEN + 1 bytes and is written only on success; a longer id is cut.
int scene_linkage_pick_dev_id(const cJSON *obj, const char *vid, scene_linkage_gwid_check_cb hook, const char *what,
                              const char *node_err, const char *entity_err, char *id)
{
    const cJSON *node = cJSON_GetObjectItem(obj, "nodeId");
    if (!cJSON_IsString(node)) {
        PR_ERR("%s", node_err);
        return -1;
    }
    const cJSON *entity = cJSON_GetObjectItem(obj, "entityId");
    const char *pick = node->valuestring;
    if (!pick[0]) {
        if (!cJSON_IsString(entity)) {
            PR_ERR("%s", entity_err);
            return -1;
        }
        pick = entity->valuestring;
    }
    // For a gateway entityId wins even over a filled nodeId: with nodeId "n1" and entityId equal
    // to vid, the result is vid. The test of vid[0] keeps an unset own id from matching an empty
    // entityId.
    if (vid[0] && cJSON_IsString(entity) && strcmp(entity->valuestring, vid) == 0) {
        PR_DEBUG("%s is gw self", what);
        // The hook answers 0 for an id that is a gateway. It is asked only when the entity is not
        // this gateway itself.
        pick = entity->valuestring;
    } else if (cJSON_IsString(entity) && hook && hook(entity->valuestring) == 0) {
        PR_DEBUG("%s %s is gw not subdev", what, entity->valuestring);
        pick = entity->valuestring;
    }
    size_t n = strlen(pick);
    n = n > COND_DEV_ID_LEN ? COND_DEV_ID_LEN : n;
    memcpy(id, pick, n);
    id[n] = '\0';
    return 0;
}

int scene_linkage_cond_dev_id_get(const cJSON *obj, char *id)
{
    return scene_linkage_pick_dev_id(obj, s_vid, s_gwid_hook, "cond", "nodeId is invalid.", "entityId is invalid. ", id);
}

// Builds a complete set or leaves *out null. Returns -2 for a null out or a missing expression
// text, -8 for a missing or empty array, -1 for too many or malformed conditions, -3 for lack of
// memory, or the expression parser's code. The caller owns the set.
int __conditions_parse(uint8_t match_tp, const char *expr_text, const cJSON *conditions, cond_set **out)
{
    if (!out)
        return -2;
    *out = nullptr;
    int cnt = cJSON_IsArray(conditions) ? cJSON_GetArraySize(conditions) : 0;
    if (cnt <= 0) {
        PR_ERR("conditions json is not array");
        return -8;
    }
    PR_DEBUG("conditions cnt:%d", cnt);
    // cond_set_detect copies the states into an array of COND_SET_MAX_CNT entries, so a larger set
    // must never be built.
    if (cnt > COND_SET_MAX_CNT) {
        PR_ERR("conditions cnt:%d over %d", cnt, COND_SET_MAX_CNT);
        return -1;
    }
    // Set and conditions are one block, and each condition points back to the set. The block must
    // therefore not be moved or copied as raw bytes.
    size_t size = sizeof(cond_set) + sizeof(condition) * (size_t)cnt;
    cond_set *set = (cond_set *)pal_malloc(size);
    if (!set) {
        PR_ERR("Malloc Conditions Fail. condition cnt:%d", cnt);
        return -3;
    }
    memset(set, 0, size);
    set->count = (uint8_t)cnt;
    set->match_tp = match_tp;
    if (match_tp == COND_MATCH_EXPR) {
        int ret = expr_text ? __cond_exep_parse(expr_text, (uint32_t)cnt, &set->expr) : -2;
        if (ret != 0) {
            PR_ERR("__cond_exep_parse error:%d", ret);
            // No condition has been parsed yet, so the bare block is all there is to release.
            pal_free(set);
            return ret;
        }
    }
    for (int i = 0; i < cnt; i++) {
        condition *c = &set->conds[i];
        c->set = set;
        int ret = __parse_one(cJSON_GetArrayItem(conditions, i), i, c);
        if (ret != 0) {
            // count already covers the full array, and the conditions not reached are zeroed, so
            // the normal free also handles a half-parsed set.
            scene_linkage_cond_set_free(set);
            return ret == -3 ? -3 : -1;
        }
    }
    *out = set;
    return 0;
}

// Adds the optional time window of the rule to a set that is already built. No "timeCond" returns
// 0 and leaves the set without a window. On -1 some fields may be written, but the set stays owned
// by the caller.
int scene_linkage_time_cond_parse(const cJSON *rule, cond_set *set)
{
    if (!rule || !set)
        return -1;
    const cJSON *tc = cJSON_GetObjectItem(rule, "timeCond");
    if (!tc) {
        PR_DEBUG("timeCond is empty.");
        return 0;
    }
    PR_DEBUG("timeCond is not empty");
    const cJSON *loops = cJSON_GetObjectItem(tc, "loops");
    // Here "loops" is a number with the same bit order as the timer's text: 0x40 stands for
    // tm_wday 0, 0x01 for tm_wday 6.
    if (!cJSON_IsNumber(loops) || loops->valueint < 0 || loops->valueint > 0x7f) {
        PR_ERR("loops in timeCond is invalid.");
        return -1;
    }
    set->tc_loops = (uint8_t)loops->valueint;
    if (set->tc_loops) {
        const cJSON *s = cJSON_GetObjectItem(tc, "sTm");
        const cJSON *e = cJSON_GetObjectItem(tc, "eTm");
        if (!cJSON_IsString(s) || __hm(s->valuestring, &set->tc_start_hour, &set->tc_start_min) != 0) {
            PR_ERR("sTm in timeCond is invalid");
            return -1;
        }
        if (!cJSON_IsString(e) || __hm(e->valuestring, &set->tc_end_hour, &set->tc_end_min) != 0) {
            PR_ERR("eTm in timeCond is invalid");
            return -1;
        }
        PR_DEBUG("timeCond loops:0x%x sTm<%02d:%02d> eTm <%02d:%02d>", set->tc_loops, set->tc_start_hour,
                 set->tc_start_min, set->tc_end_hour, set->tc_end_min);
    } else {
        // Without weekdays the window is absolute, from sTms to eTms in seconds.
        const cJSON *s = cJSON_GetObjectItem(tc, "sTms");
        const cJSON *e = cJSON_GetObjectItem(tc, "eTms");
        if (!cJSON_IsNumber(s) || s->valuedouble < 0) {
            PR_ERR("sTms in timeCond is invalid");
            return -1;
        }
        if (!cJSON_IsNumber(e) || e->valuedouble < 0) {
            PR_ERR("eTms in timeCond is invalid");
            return -1;
        }
        // valuedouble is used because cJSON limits valueint to the int range, which would cut
        // times above 2147483647.
        set->tc_start_s = (uint32_t)s->valuedouble;
        set->tc_end_s = (uint32_t)e->valuedouble;
        PR_DEBUG("timeCond loops=0 sTms:%u eTms:%u", set->tc_start_s, set->tc_end_s);
    }
    // Set last, so a window that failed to parse is never checked by __time_cond_ok.
    set->time_cond = 1;
    return 0;
}

// Ends a set from __conditions_parse; null is accepted. Pointers to its conditions, such as the
// changed argument of cond_set_detect, are invalid afterwards.
void scene_linkage_cond_set_free(cond_set *set)
{
    if (!set)
        return;
    for (uint32_t i = 0; i < set->count; i++)
        __cond_free_texts(&set->conds[i]);
    scene_linkage_exep_free(set->expr);
    pal_free(set);
}

void scene_linkage_cond_set_dump(const cond_set *set)
{
    if (!set)
        return;
    PR_DEBUG("--------- conditions begin <match_tp:%d>---------", set->match_tp);
    PR_DEBUG("%s", set->match_tp == COND_MATCH_ANY   ? "conditions is OR"
                   : set->match_tp == COND_MATCH_ALL ? "conditions is AND"
                                                     : "conditions is User_Defined");
    if (set->expr)
        scene_linkage_exep_dump(set->expr);
    if (set->time_cond)
        PR_DEBUG("time_cond loops:0x%x %02d:%02d-%02d:%02d %u-%u", set->tc_loops, set->tc_start_hour,
                 set->tc_start_min, set->tc_end_hour, set->tc_end_min, set->tc_start_s, set->tc_end_s);
    PR_DEBUG("cond num:%d", set->count);
    for (uint32_t i = 0; i < set->count; i++) {
        const condition *c = &set->conds[i];
        PR_DEBUG("idx:%d type:%d strategy:%s stat:%d (1:invalid 2:ready 3:executed)", i, c->trig_tp,
                 c->strategy == COND_STRATEGY_EDGE ? "edge" : "repeat", c->state);
        if (c->trig_tp == COND_TRIG_TIMER)
            PR_DEBUG("timer lp:0x%x %d-%d-%d %d:%d", c->timer.loops, c->timer.year, c->timer.month, c->timer.day,
                     c->timer.hour, c->timer.minute);
        else
            PR_DEBUG("dev:%s dp:%d oper:%d tp:%d", c->spc_str ? c->spc_str : c->exp.dev_id, c->exp.dp_id,
                     c->exp.oper, c->exp.tp);
    }
    PR_DEBUG("--------- conditions end ---------");
}

// Returns -2 and keeps the former id for a null or empty vid. Ids over COND_DEV_ID_LEN are cut.
// Actions have their own setter, scene_linkage_action_vid_set.
int scene_linkage_cond_vid_set(const char *vid)
{
    if (!vid || !vid[0])
        return -2;
    size_t n = strlen(vid);
    n = n > COND_DEV_ID_LEN ? COND_DEV_ID_LEN : n;
    memcpy(s_vid, vid, n);
    s_vid[n] = '\0';
    PR_DEBUG("set vid %s", s_vid);
    return 0;
}

void scene_linkage_cond_gwid_hook_reg(scene_linkage_gwid_check_cb cb)
{
    s_gwid_hook = cb;
}

// The hook is only stored here and handed out by scene_linkage_cond_sta_hook_get; no function in
// this file calls it.
void scene_linkage_cond_sta_hook_reg(scene_linkage_gwid_check_cb cb)
{
    s_sta_hook = cb;
}

scene_linkage_gwid_check_cb scene_linkage_cond_sta_hook_get(void)
{
    return s_sta_hook;
}

scene_linkage_gwid_check_cb scene_linkage_cond_gwid_hook_get(void)
{
    return s_gwid_hook;
}

// Compares the current value in tmp_val with the rule's fix_val and returns 1 or 0. It changes
// nothing, so tmp_val must be set first, through scene_linkage_dp_exp_val_set or
// scene_linkage_dp_exp_local_get.
int __dp_express_judge(const dp_exp *exp)
{
    if (!exp)
        return 0;
    // Bools and texts have no order here, so only "==" (3) is allowed for them; other operators
    // count as not fulfilled.
    if (exp->tp != DP_EXP_TP_VALUE && exp->oper != 3) {
        PR_ERR("condition is invalid dp_exp.tp:%d dp_exp.oper:%d", exp->tp, exp->oper);
        return 0;
    }
    if (exp->tp == DP_EXP_TP_STR) {
        const char *cur = exp->tmp_val.str, *fix = exp->fix_val.str;
        PR_DEBUG("== %s %s", cur ? cur : "", fix ? fix : "");
        // A text that has not been set yet is null and gives 0 instead of reaching strcmp.
        return cur && fix && strcmp(cur, fix) == 0;
    }
    int32_t cur = exp->tmp_val.val, fix = exp->fix_val.val;
    switch (exp->oper) {
    case 1: PR_DEBUG("> %d %d", cur, fix); return cur > fix;
    case 2: PR_DEBUG(">= %d %d", cur, fix); return cur >= fix;
    case 3: PR_DEBUG("== %d %d", cur, fix); return cur == fix;
    case 4: PR_DEBUG("< %d %d", cur, fix); return cur < fix;
    case 5: PR_DEBUG("<= %d %d", cur, fix); return cur <= fix;
    default: return 0;
    }
}

// Moves the state after a new value. False always resets to CS_INVALID. True makes a repeat
// condition ready each time, but an edge condition only from CS_INVALID: for "> 30" the values 28,
// 31, 32 give invalid, ready, then no further change. An unusable operator returns -2 and leaves
// the state alone.
int __dp_express_proc_cond(condition *c)
{
    if (!c)
        return -2;
    if ((c->exp.tp != DP_EXP_TP_VALUE && c->exp.oper != 3) || c->exp.oper < 1 || c->exp.oper > 5)
        return -2;
    int ok = __dp_express_judge(&c->exp);
    PR_DEBUG("cond:%d strategy:%d curr_stat:%d", ok, c->strategy, c->state);
    if (!ok)
        c->state = CS_INVALID;
    else if (!(c->strategy == COND_STRATEGY_EDGE && c->state != CS_INVALID))
        c->state = CS_READY;
    PR_DEBUG("calc cond.and stat:%d", c->state);
    return 0;
}

// Returns 1 when the value was stored and 0 when not, unlike the parse functions, where 0 is
// success. exp->tp decides how val is read: an int32_t for bool and value, a terminated text for
// the text type, so the caller has to pass the matching pointer.
int scene_linkage_dp_exp_val_set(dp_exp *exp, const void *val)
{
    if (!exp || !val)
        return 0;
    switch (exp->tp) {
    case DP_EXP_TP_BOOL:
    case DP_EXP_TP_VALUE:
        exp->tmp_val.val = *(const int32_t *)val;
        return 1;
    case DP_EXP_TP_STR: {
        // The copy is made before the old text is freed: when memory runs out the old value stays,
        // and val may even point at the current text.
        char *copy = __dup((const char *)val);
        if (!copy)
            return 0;
        pal_free(exp->tmp_val.str);
        exp->tmp_val.str = copy;
        return 1;
    }
    default:
        PR_ERR("type %d is error", exp->tp);
        return 0;
    }
}

// Loads the DP's stored value into tmp_val and returns 1. It returns 0, with tmp_val unchanged,
// when the DP is unknown, has no valid value or has a type that does not fit the expression. The
// condition's state is not touched; __dp_express_proc_cond does that next.
int scene_linkage_dp_exp_local_get(dp_exp *exp)
{
    if (!exp)
        return 0;
    PR_DEBUG("query local cid:%s, dpid:%d", exp->dev_id, exp->dp_id);
    DP_CNTL_S *dp = sf_get_dp_cntl(exp->dev_id, exp->dp_id);
    if (!dp) {
        PR_DEBUG("Don't Find, cid:%s , dpid:%d", exp->dev_id, exp->dp_id);
        return 0;
    }
    if (dp->pv_stat == 0) {
        PR_DEBUG("cid:%s dpid:%d  pv_stat is invalid", exp->dev_id, exp->dp_id);
        return 0;
    }
    uint8_t prop = dp->dp_desc.prop_tp;
    if (exp->tp == DP_EXP_TP_BOOL && prop == PROP_BOOL) {
        exp->tmp_val.val = dp->prop.dp_bool;
        return 1;
    }
    if (exp->tp == DP_EXP_TP_VALUE && prop == PROP_VALUE) {
        exp->tmp_val.val = dp->prop.prop_value.value;
        return 1;
    }
    // A bitmap is compared as one signed number, so bits 0 and 2 set match an expression value of
    // 5.
    if (exp->tp == DP_EXP_TP_VALUE && prop == PROP_BITMAP) {
        exp->tmp_val.val = (int32_t)dp->prop.prop_bitmap.value;
        return 1;
    }
    if (exp->tp == DP_EXP_TP_STR && prop == PROP_STR) {
        DP_PROP_STR_S *ps = &dp->prop.prop_str;
        // The lock is held until the text has been copied, so a writer that takes the same mutex
        // cannot replace it during the copy.
        if (ps->mutex)
            pal_mutex_lock(ps->mutex);
        int ok = ps->value ? scene_linkage_dp_exp_val_set(exp, ps->value) : 0;
        if (ps->mutex)
            pal_mutex_unlock(ps->mutex);
        return ok;
    }
    if (exp->tp == DP_EXP_TP_STR && prop == PROP_ENUM) {
        DP_PROP_ENUM_S *pe = &dp->prop.prop_enum;
        // The value is an index into the name table, so it is range-checked before use.
        // Expressions name enum values by text: with the names "off" and "on", value 1 is compared
        // as "on".
        if (pe->value < 0 || pe->value >= pe->cnt || !pe->pp_enum || !pe->pp_enum[pe->value])
            return 0;
        int ok = scene_linkage_dp_exp_val_set(exp, pe->pp_enum[pe->value]);
        PR_DEBUG("tmp_val.str: %s", exp->tmp_val.str);
        return ok;
    }
    PR_DEBUG("type match error [%d][%d], Do Nothing", exp->tp, prop);
    return 0;
}

namespace {

// A condition without a parent device fits any other; only two different parents keep conditions
// apart.
bool __same_parent(const condition *a, const condition *b)
{
    return !a->parentDevId || !b->parentDevId || strcmp(a->parentDevId, b->parentDevId) == 0;
}

// A true result caused by an edge condition of a DP that an earlier condition of the set also
// names goes to that earlier condition only.
int __first_match_keep(const cond_set *set, const condition *changed)
{
    if (!changed || changed->trig_tp != COND_TRIG_DP_EXP || changed->strategy != COND_STRATEGY_EDGE || set->count <= 1)
        return 1;
    for (uint32_t i = 0; i < set->count; i++) {
        const condition *c = &set->conds[i];
        if (c->exp.dp_id != changed->exp.dp_id || strcmp(c->exp.dev_id, changed->exp.dev_id) != 0 ||
            !__same_parent(c, changed))
            continue;
        if (c != changed) {
            PR_DEBUG("other cond is 1st in %u.", i);
            PR_DEBUG("conditions change from true to false");
            return 0;
        }
        PR_DEBUG("cur cond is 1st in %u.", i);
        return 1;
    }
    PR_DEBUG("not found cond.");
    return 1;
}

// Adapter for the expression evaluator, which knows the set as a plain pointer and the condition
// by its index. An index outside the set, such as -1, becomes null and keeps the result.
int __exep_keep(const void *set, int changed_idx)
{
    const cond_set *s = (const cond_set *)set;
    return __first_match_keep(s, changed_idx >= 0 && changed_idx < s->count ? &s->conds[changed_idx] : nullptr);
}

// The judged time of this thread: 0 for now (see scene_linkage_cond_judge_time_set).
thread_local uint32_t t_judge_posix = 0;

// Returns 1 when the set has no window or the judged time lies inside it. A 0 with *err at 0 means
// outside the window; a 0 with *err set means that the time could not be read.
int __time_cond_ok(const cond_set *set, int *err)
{
    *err = 0;
    if (!set->time_cond)
        return 1;
    if (set->tc_loops) {
        POSIX_TM_S tm;
        int ret = uni_sum_time_get(t_judge_posix, &tm);
        if (ret != 0) {
            PR_ERR("uni_sum_time_get error:%d", ret);
            *err = ret;
            return 0;
        }
        // The bit matches the parse order: tm_wday 1 tests 0x20, the second digit of a loops text.
        if (!(set->tc_loops & (1u << (6 - tm.tm_wday)))) {
            PR_DEBUG("loop. time_cond not match,loop:0x%x tm_wday:%d", set->tc_loops, tm.tm_wday);
            return 0;
        }
        int start = set->tc_start_hour * 60 + set->tc_start_min;
        int end = set->tc_end_hour * 60 + set->tc_end_min;
        int now = tm.tm_hour * 60 + tm.tm_min;
        // A window that ends before it starts runs over midnight.
        bool in = start <= end ? (now >= start && now <= end) : !(now > end && now < start);
        // Both end minutes belong to the window. For 22:00 to 06:00, start is 1320 and end 360:
        // 23:00 (1380) is inside because it is not above 360 and below 1320 at once, while 12:00
        // (720) is outside.
        if (!in) {
            PR_DEBUG("not match,loop:0x%x cur_minute:%d start_minute:%d end_minute:%d", set->tc_loops, now, start, end);
            return 0;
        }
    } else {
        // A judged time inside the summer-time zone gets 3600 seconds added, so 1000 is compared
        // as 4600; without a judged time the clock's own summer-time value is used.
        uint32_t now = !t_judge_posix                              ? uni_sum_time_get_posix()
                       : uni_time_in_sum_zone(t_judge_posix) ? t_judge_posix + 3600
                                                             : t_judge_posix;
        if (now < set->tc_start_s || now > set->tc_end_s) {
            PR_DEBUG("no loop. time_cond not match. sum_time:%u s_time:%u e_time:%u", now, set->tc_start_s,
                     set->tc_end_s);
            return 0;
        }
    }
    PR_DEBUG("time_cond is enabled and check ok");
    return 1;
}

// Sets each timer condition from the judged minute. A match raises only CS_INVALID to ready, so a
// timer already marked executed does not fire again within its minute. A call in a minute that
// does not match resets it for the next time.
void __timers_update(cond_set *set)
{
    for (uint32_t i = 0; i < set->count; i++) {
        condition *c = &set->conds[i];
        if (c->trig_tp != COND_TRIG_TIMER)
            continue;
        POSIX_TM_S tm;
        int ret = uni_sum_time_get(t_judge_posix, &tm);
        if (ret != 0) {
            PR_ERR("uni_sum_time_get error:%d set condition %u invalid", ret, i);
            // Without a readable time the timer counts as not fulfilled, and the other timers are
            // still visited.
            c->state = CS_INVALID;
            continue;
        }
        const cond_timer *t = &c->timer;
        PR_DEBUG("timer %u check:0x%x %d-%d-%d %d:%d curr:%d-%d-%d %d:%d", i, t->loops, t->year, t->month, t->day,
                 t->hour, t->minute, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
        // tm_year counts from 1900 and tm_mon from 0, hence the offsets in the date test. With
        // weekdays set the date is ignored.
        bool match = t->hour == tm.tm_hour && t->minute == tm.tm_min;
        if (t->loops)
            match = match && (t->loops & (1u << (6 - tm.tm_wday)));
        else
            match = match && t->year == tm.tm_year + 1900 && t->month == tm.tm_mon + 1 && t->day == tm.tm_mday;
        if (!match)
            c->state = CS_INVALID;
        else if (c->state == CS_INVALID)
            c->state = CS_READY;
        PR_DEBUG("timer %u %s.stat:%d", i, match ? "match" : "no match", c->state);
    }
}

} // namespace

// Lets the caller judge a set as of a given moment; it holds for later checks on this thread until
// it is set back to 0, which means now.
void scene_linkage_cond_judge_time_set(uint32_t posix)
{
    t_judge_posix = posix;
}

uint32_t scene_linkage_cond_judge_time_get(void)
{
    return t_judge_posix;
}

// Makes the timers ready to fire again without waiting for a minute that does not match. Other
// condition types keep their state, and a null set does nothing.
void scene_linkage_cond_timers_invalidate(cond_set *set)
{
    for (uint32_t i = 0; set && i < set->count; i++)
        if (set->conds[i].trig_tp == COND_TRIG_TIMER)
            set->conds[i].state = CS_INVALID;
}

// Decides whether the rule should run now. changed is the condition that caused the check, or null
// for a general one. *result is 1 or 0, and it stays 0 when an error code is returned. Update the
// changed condition's state first, through __dp_express_proc_cond. Nothing here sets CS_EXECUTED,
// so that step is left to the caller.
int cond_set_detect(cond_set *set, const condition *changed, int *result)
{
    if (!set || !result)
        return -2;
    *result = 0;
    int err = 0;
    // Outside the window err is 0, so the call succeeds with a result of 0. The timers are not
    // updated in that case and keep their former states.
    if (!__time_cond_ok(set, &err))
        return err;
    // Must run before the states are read, since a timer gets its state only from this step.
    __timers_update(set);
    int res = 0;
    if (set->match_tp == COND_MATCH_ALL) {
        res = 1;
        bool any_ready = false;
        for (uint32_t i = 0; i < set->count; i++) {
            condition *c = &set->conds[i];
            // A condition that has had no true value yet is checked against the locally stored DP,
            // so a rule can complete without waiting for a new report from each device. Conditions
            // with a parent device are left out and keep their state.
            if (set->count > 1 && c->state == CS_INVALID && !c->parentDevId && c->trig_tp == COND_TRIG_DP_EXP) {
                PR_DEBUG("GET INTO");
                if (scene_linkage_dp_exp_local_get(&c->exp)) {
                    int ret = __dp_express_proc_cond(c);
                    if (ret != 0)
                        PR_ERR("__dp_express_proc_cond error:%d", ret);
                }
            }
            // The loop ends at the first unfulfilled condition, so later ones are not refreshed
            // from their local DP in this call.
            if (c->state != CS_READY && c->state != CS_EXECUTED) {
                PR_DEBUG("conditon is %d && but idx:%u is not true", c->state, i);
                res = 0;
                break;
            }
            any_ready = any_ready || c->state == CS_READY;
        }
        // At least one condition must be newly ready. States executed and ready give 1, but
        // executed and executed give 0, which stops a rule from running again while nothing has
        // changed.
        if (res && !any_ready) {
            PR_DEBUG("conditon is all  CS_EXECUTED");
            res = 0;
        }
        if (res && !__first_match_keep(set, changed))
            res = 0;
    } else if (set->match_tp == COND_MATCH_ANY) {
        // With a known cause only that condition counts, so another one that is still ready does
        // not start the rule. Without a cause the first ready condition is enough.
        if (changed) {
            res = changed->state == CS_READY;
        } else {
            for (uint32_t i = 0; i < set->count && !res; i++)
                if (set->conds[i].state == CS_READY) {
                    PR_DEBUG("condition idx:%u is true", i);
                    res = 1;
                }
        }
    } else if (set->match_tp == COND_MATCH_EXPR && set->expr) {
        // The evaluator works on a plain copy of the states, taken after the timers were updated.
        // The array relies on the limit that __conditions_parse enforces.
        uint8_t states[COND_SET_MAX_CNT];
        for (uint32_t i = 0; i < set->count; i++)
            states[i] = set->conds[i].state;
        // The pointer is turned into an index only when it lies inside this set; null or a
        // condition of another set gives -1, so the first-match rule is not applied.
        int changed_idx = changed && changed >= set->conds && changed < set->conds + set->count
                              ? (int)(changed - set->conds)
                              : -1;
        exep_cond_view view = {states, set->count, __exep_keep, set};
        int ret = __cond_exep_brk_rd_exec(set->expr->or_list, set->expr->and_list, &view, changed_idx, &res);
        if (ret != 0)
            return ret;
        PR_DEBUG("conditon is user_define. result:%d", res);
    }
    PR_DEBUG("conditions check finish. result:%s", res ? "true" : "false");
    *result = res;
    return 0;
}
