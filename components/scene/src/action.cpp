// Actions of a linkage rule: parse of the action objects, release and dump.
#include "action.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

namespace {

// Empty until scene_linkage_action_vid_set runs, and scene_linkage_pick_dev_id skips the
// own-gateway comparison while it is empty. condition.cpp keeps a separate copy under the same
// name, so setting one does not set the other.
char s_vid[COND_DEV_ID_LEN + 1];
scene_linkage_gwid_check_cb s_gwid_hook = nullptr;

// Returns a pal_malloc copy that the caller owns, or null when memory runs out. strlen reads s at
// once, so callers test cJSON_IsString before they pass a valuestring.
char *__dup(const char *s)
{
    size_t n = strlen(s) + 1;
    char *d = (char *)pal_malloc(n);
    if (d)
        memcpy(d, s, n);
    return d;
}

// dst needs room for max + 1 bytes. A longer src is cut to max characters rather than refused, so
// the caller must check the length first where a cut id would be wrong, as __parse_one does for
// rule ids.
void __copy_id(char *dst, const char *src, size_t max)
{
    size_t n = strlen(src);
    n = n > max ? max : n;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The target device: nodeId, or entityId when nodeId is empty; a gateway (this one or one the
// hook accepts) is named by its entityId.
int __act_dev_id_get(const cJSON *obj, char *id)
{
    return scene_linkage_pick_dev_id(obj, s_vid, s_gwid_hook, "act", "nodeId is invalid ", "entityId is invalid", id);
}

// The strategy is optional: without the object, or with a "check" that is not true, a->check keeps
// the 0 from the zeroed action set and the parse goes on.
void __read_check(const cJSON *obj, action *a)
{
    const cJSON *strategy = cJSON_GetObjectItem(obj, "strategyProperty");
    if (!cJSON_IsObject(strategy))
        return;
    if (cJSON_IsTrue(cJSON_GetObjectItem(strategy, "check"))) {
        a->check = 1;
        PR_DEBUG("check is true");
    }
}

// A decimal text of a delay member; a member that is not a text counts 0.
int __delay_part(const cJSON *node, uint64_t *out)
{
    *out = 0;
    if (!cJSON_IsString(node))
        return 0;
    const char *s = node->valuestring;
    size_t n = strlen(s);
    // Nine digits bound the later sum: 999999999 minutes are 59999999940000 ms, which fits 64
    // bits, so __parse_delay can compare the total with UINT32_MAX without a wrap. An empty text
    // is an error, unlike a missing member.
    if (n == 0 || n > 9)
        return -1;
    for (size_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9')
            return -1;
        *out = *out * 10 + (uint64_t)(s[i] - '0');
    }
    return 0;
}

// Turns executorProperty into the command text for one device: device id "d1" with {"1":true}
// gives {"cid":"d1","dps":{"1":true}}. Returns -1 for bad input and -3 for lack of memory. What
// was allocated up to then stays in the action, and __actions_parse releases it with the whole
// set.
int __parse_dp_issue(const cJSON *obj, int idx, action *a)
{
    const cJSON *extra = cJSON_GetObjectItem(obj, "extraProperty");
    if (cJSON_IsObject(extra)) {
        const cJSON *gid = cJSON_GetObjectItem(extra, "gid");
        const cJSON *sid = cJSON_GetObjectItem(extra, "sid");
        if (cJSON_IsString(gid) && cJSON_IsString(sid)) {
            a->gid = __dup(gid->valuestring);
            a->sid = __dup(sid->valuestring);
            // Both pointers are already stored in the action, so when one copy fails the other is
            // still released with the set. grp_scene is raised only after this test, which means
            // that a set flag guarantees both texts.
            if (!a->gid || !a->sid)
                return -3;
            a->grp_scene = 1;
        }
    } else {
        PR_DEBUG("extraProperty is null.");
    }
    if (__act_dev_id_get(obj, a->dev_id) != 0) {
        PR_ERR("entityId is invalid idx:%d", idx);
        return -1;
    }
    const cJSON *prop = cJSON_GetObjectItem(obj, "executorProperty");
    if (!cJSON_IsObject(prop)) {
        PR_ERR("idx:%d is dpIssue but executorProperty is NULL", idx);
        return -1;
    }
    cJSON *cmd = cJSON_CreateObject();
    // The property object still belongs to the parsed rule, so a deep copy goes into the command;
    // linking the original would give it two owners and free it twice.
    cJSON *dps = cJSON_Duplicate(prop, 1);
    if (!cmd || !dps || !cJSON_AddStringToObject(cmd, "cid", a->dev_id)) {
        // dps is not linked to cmd yet, so each tree needs its own delete. cJSON_Delete accepts
        // null, which covers the case where just one of them was created.
        cJSON_Delete(cmd);
        cJSON_Delete(dps);
        PR_ERR("cjson create fail ");
        return -3;
    }
    // From here cmd owns dps, and the single delete after printing releases both.
    cJSON_AddItemToObject(cmd, "dps", dps);
    a->cmd = cJSON_PrintUnformatted(cmd);
    cJSON_Delete(cmd);
    if (!a->cmd) {
        PR_ERR("idx:%d is dpIssue but CMD parse fail", idx);
        return -3;
    }
    __read_check(obj, a);
    if (a->grp_scene)
        PR_DEBUG("act idx:%d is <dpIssue>. cmd: gid:%s, sid:%s.", idx, a->gid, a->sid);
    PR_DEBUG("act idx:%d is <dpIssue>. cmd:%s", idx, a->cmd);
    return 0;
}

int __parse_delay(const cJSON *obj, int idx, action *a)
{
    const cJSON *prop = cJSON_GetObjectItem(obj, "executorProperty");
    if (!cJSON_IsObject(prop) || !prop->child) {
        PR_ERR("actionExecutor AND delay is ALL missing. cannot decide the actoin type");
        return -1;
    }
    const cJSON *min = cJSON_GetObjectItem(prop, "minutes");
    const cJSON *sec = cJSON_GetObjectItem(prop, "seconds");
    if (!min && !sec) {
        PR_ERR("Cann't find delay minutes and seconds.");
        return -1;
    }
    uint64_t m = 0, s = 0;
    if (__delay_part(min, &m) != 0 || __delay_part(sec, &s) != 0) {
        PR_ERR("idx:%d delay texts are not decimal", idx);
        return -1;
    }
    // "minutes" "1" with "seconds" "30" gives 60000 + 30000 = 90000 ms. The sum is made in 64 bits
    // because delay_ms has 32: 71582 minutes (4294920000 ms) still fit, 71583 are refused.
    uint64_t ms = m * 60000 + s * 1000;
    if (ms > UINT32_MAX) {
        PR_ERR("idx:%d delay too long", idx);
        return -1;
    }
    a->delay_ms = (uint32_t)ms;
    PR_DEBUG("act idx:%d is <delay>. delay:%ums", idx, a->delay_ms);
    return 0;
}

int __dp_id_of(const cJSON *node, uint8_t *dp_id)
{
    // The range is tested on the double before the cast, since a cast alone would wrap: 300 would
    // become DP 44.
    if (!cJSON_IsNumber(node) || node->valuedouble < 0 || node->valuedouble > 255)
        return -1;
    *dp_id = (uint8_t)node->valueint;
    return 0;
}

// Picks the action type from "actionExecutor" and fills the fields that type uses. The action must
// come in zeroed, because unused fields are left alone and __act_free later reads its pointers and
// enum_cnt. On an error the action may be half filled; the caller frees it.
int __parse_one(const cJSON *obj, int idx, action *a)
{
    const cJSON *exe = cJSON_GetObjectItem(obj, "actionExecutor");
    if (!cJSON_IsString(exe))
        return 0; // an empty action: the executor stops there
    const cJSON *parent = cJSON_GetObjectItem(obj, "parentDevId");
    if (cJSON_IsString(parent)) {
        a->parentDevId = (char *)pal_malloc(COND_DEV_ID_LEN + 1);
        if (!a->parentDevId) {
            PR_ERR("Malloc error:%d", COND_DEV_ID_LEN + 1);
            return -3;
        }
        __copy_id(a->parentDevId, parent->valuestring, COND_DEV_ID_LEN);
    }
    const char *kind = exe->valuestring;
    const cJSON *prop = cJSON_GetObjectItem(obj, "executorProperty");
    if (strcmp(kind, "dpIssue") == 0) {
        a->type = ACT_TP_DP_ISSUE;
        return __parse_dp_issue(obj, idx, a);
    }
    if (strcmp(kind, "ruleTrigger") == 0) {
        a->type = ACT_TP_RULE_TRIGGER;
        const cJSON *entity = cJSON_GetObjectItem(obj, "entityId");
        // A rule id that is too long is refused instead of cut, because a shortened id could name
        // a different rule.
        if (!cJSON_IsString(entity) || !entity->valuestring[0] || strlen(entity->valuestring) > ACT_RULE_ID_LEN) {
            PR_ERR("entityId is invalid idx:%d", idx);
            return -1;
        }
        __copy_id(a->rule_id, entity->valuestring, ACT_RULE_ID_LEN);
        PR_DEBUG("act idx:%d is <ruleTrigger>. ruleID:%s", idx, a->rule_id);
        return 0;
    }
    if (strcmp(kind, "delay") == 0) {
        a->type = ACT_TP_DELAY;
        return __parse_delay(obj, idx, a);
    }
    if (strcmp(kind, "multiContrilGroup") == 0) {
        a->type = ACT_TP_MULTI_CTRL;
        // "dpProperty" is required only when the action names a parent device. Its -9 and -920 are
        // passed up unchanged, and __actions_parse keeps these codes apart from the general -1.
        if (a->parentDevId) {
            int ret = scene_linkage_action_dp_prop_parse(obj, a);
            if (ret != 0) {
                PR_ERR("parse dp property error %d", ret);
                return ret;
            }
        }
        if (__act_dev_id_get(obj, a->dev_id) != 0) {
            PR_ERR("entityId is invalid idx:%d", idx);
            return -1;
        }
        if (!cJSON_IsObject(prop) || __dp_id_of(cJSON_GetObjectItem(prop, "dpId"), &a->dp_id) != 0) {
            PR_ERR("dpId is invalid idx:%d", idx);
            return -1;
        }
        __read_check(obj, a);
        PR_DEBUG("act idx:%d is <mutil>. cid:%s dpid:%d.", idx, a->dev_id, a->dp_id);
        return 0;
    }
    if (strcmp(kind, "toggle") == 0) {
        a->type = ACT_TP_TOGGLE;
        if (__act_dev_id_get(obj, a->dev_id) != 0) {
            PR_ERR("entityId is invalid idx:%d", idx);
            return -1;
        }
        // The key of the first member is the DP id; its value and later members are not read.
        // {"20":"x"} therefore toggles DP 20.
        if (!cJSON_IsObject(prop) || !prop->child || !prop->child->string) {
            PR_ERR("idx:%d is toggle but executorProperty is NULL", idx);
            return -1;
        }
        const char *key = prop->child->string;
        size_t n = strlen(key);
        int dp = 0;
        // A character that is not a digit sets dp to 256, and later digits can only raise it, so
        // the test dp > 255 catches bad characters and large numbers alike: "1a" ends at 256, "a1"
        // at 2561. Keys over three characters skip the loop, which keeps dp small.
        for (size_t i = 0; i < n && n <= 3; i++)
            dp = (key[i] >= '0' && key[i] <= '9') ? dp * 10 + (key[i] - '0') : 256;
        if (n == 0 || n > 3 || dp > 255) {
            PR_ERR("idx:%d toggle dp id %s is invalid", idx, key);
            return -1;
        }
        a->dp_id = (uint8_t)dp;
        PR_DEBUG("act idx:%d is <toggle>. cid:%s dpid:%d.", idx, a->dev_id, a->dp_id);
        return 0;
    }
    if (strcmp(kind, "armedState") == 0) {
        a->type = ACT_TP_ARMED_STATE;
        if (!cJSON_IsObject(prop)) {
            PR_ERR("idx:%d is set mode but executorProperty is NULL", idx);
            return -1;
        }
        const cJSON *mode = cJSON_GetObjectItem(prop, "mode");
        if (!cJSON_IsNumber(mode)) {
            PR_ERR("idx:%d is set mode but mode is NULL", idx);
            return -1;
        }
        a->mode = mode->valueint;
        PR_DEBUG("act idx:%d is <securemode>,mode:%d", idx, a->mode);
        return 0;
    }
    // A prefix match: a kind that starts with "dpStep" and has more text behind it is taken as
    // well. The comparison covers six characters, so it must stay in step with the literal.
    if (strncmp(kind, "dpStep", 6) == 0) {
        a->type = ACT_TP_DP_STEP;
        if (__act_dev_id_get(obj, a->dev_id) != 0) {
            PR_ERR("entityId is invalid idx:%d", idx);
            return -1;
        }
        if (!cJSON_IsObject(prop)) {
            PR_ERR("idx:%d is dpstep but executorProperty is NULL", idx);
            return -1;
        }
        if (__dp_id_of(cJSON_GetObjectItem(prop, "dpId"), &a->dp_id) != 0) {
            PR_ERR("dpId is invalid idx:%d", idx);
            return -1;
        }
        // Names and targets are paired by index, so the two arrays must keep the same order. A
        // missing or non-numeric member fails the action; there is no default.
        const char *names[3] = {"min", "max", "step"};
        int32_t *vals[3] = {&a->min, &a->max, &a->step};
        for (int i = 0; i < 3; i++) {
            const cJSON *v = cJSON_GetObjectItem(prop, names[i]);
            if (!cJSON_IsNumber(v)) {
                PR_ERR("%s is invalid idx:%d", names[i], idx);
                return -1;
            }
            *vals[i] = v->valueint;
        }
        const cJSON *tp = cJSON_GetObjectItem(prop, "type");
        if (!cJSON_IsString(tp)) {
            PR_ERR("type is invalid idx:%d", idx);
            return -1;
        }
        if (strncmp(tp->valuestring, "low", 3) == 0)
            a->step_high = 0;
        else if (strncmp(tp->valuestring, "high", 4) == 0)
            a->step_high = 1;
        else {
            PR_ERR("type value is invalid:%d", idx);
            return -1;
        }
        return 0;
    }
    if (strcmp(kind, "deviceGroupDpIssue") == 0) {
        a->type = ACT_TP_GROUP_DP_ISSUE;
        if (!cJSON_IsObject(prop)) {
            PR_ERR("idx:%d is deviceGroupDpIssue but executorProperty is NULL", idx);
            return -1;
        }
        // These four members are checked for their types, then the whole executorProperty is
        // printed, so further members also reach the command text.
        if (!cJSON_IsString(cJSON_GetObjectItem(prop, "cid")) || !cJSON_IsNumber(cJSON_GetObjectItem(prop, "ctype")) ||
            !cJSON_IsObject(cJSON_GetObjectItem(prop, "dps")) || !cJSON_IsString(cJSON_GetObjectItem(prop, "mbid"))) {
            PR_ERR("idx:%d executorProperty data is err", idx);
            return -1;
        }
        a->cmd = cJSON_PrintUnformatted(prop);
        if (!a->cmd)
            return -3;
        PR_DEBUG("act idx:%d is <group>. dp_cmd:%s .", idx, a->cmd);
        return 0;
    }
    PR_ERR("actionExecutor is invalid %s . cannot decide the action type", kind);
    return -1;
}

// Frees what the action points to but not the action itself, which lies inside the block of its
// action_set.
void __act_free(action *a)
{
    pal_free(a->cmd);
    pal_free(a->gid);
    pal_free(a->sid);
    pal_free(a->parentDevId);
    for (uint32_t i = 0; i < a->enum_cnt; i++)
        pal_free(a->enum_names[i]);
    pal_free(a->enum_names);
    pal_free(a->mc_str);
}

} // namespace

// Reads the DP's type and, for "enum", copies the names in "range". Returns -9 for a missing or
// malformed member, -920 for a type that is not in the list and -3 for lack of memory.
int scene_linkage_action_dp_prop_parse(const cJSON *obj, action *a)
{
    const cJSON *prop = cJSON_GetObjectItem(obj, "dpProperty");
    if (!cJSON_IsObject(prop)) {
        PR_ERR("get property null");
        return -9;
    }
    const cJSON *tp = cJSON_GetObjectItem(prop, "type");
    if (!cJSON_IsString(tp)) {
        PR_ERR("get type null");
        return -9;
    }
    static const struct {
        const char *name;
        uint8_t tp;
    } plain[] = {{"bool", ACT_DP_PROP_BOOL}, {"value", ACT_DP_PROP_VALUE}, {"string", ACT_DP_PROP_STR},
                 {"bitmap", ACT_DP_PROP_BITMAP}};
    for (const auto &p : plain)
        if (strcmp(tp->valuestring, p.name) == 0) {
            a->dp_prop_tp = p.tp;
            return 0;
        }
    if (strcmp(tp->valuestring, "enum") != 0)
        return -920;
    a->dp_prop_tp = ACT_DP_PROP_ENUM;
    const cJSON *range = cJSON_GetObjectItem(prop, "range");
    if (!cJSON_IsArray(range)) {
        PR_ERR("get range null");
        return -9;
    }
    int n = cJSON_GetArraySize(range);
    if (n <= 0) {
        PR_ERR("get array size error");
        return -9;
    }
    char **names = (char **)pal_malloc(sizeof(char *) * (size_t)n);
    if (!names) {
        PR_ERR("malloc error");
        return -3;
    }
    memset(names, 0, sizeof(char *) * (size_t)n);
    for (int i = 0; i < n; i++) {
        const cJSON *item = cJSON_GetArrayItem(range, i);
        int ret = 0;
        if (!cJSON_IsString(item)) {
            PR_ERR("get array null");
            ret = -9;
        } else if (!(names[i] = __dup(item->valuestring))) {
            PR_ERR("malloc error");
            ret = -3;
        }
        if (ret != 0) {
            // Entry i itself is null in both failure cases, so only the entries before it hold
            // copies to free.
            for (int k = 0; k < i; k++)
                pal_free(names[k]);
            pal_free(names);
            return ret;
        }
    }
    // The list reaches the action only when it is complete. After a failure enum_names and
    // enum_cnt are unchanged, so __act_free never walks a list that was already released here.
    a->enum_names = names;
    a->enum_cnt = (uint32_t)n;
    return 0;
}

// Builds the whole set or nothing: *out is null unless 0 is returned. Returns -2 for a null out
// and -8 for something other than an array with 1 to 65535 entries. On success the caller owns the
// set and ends it with scene_linkage_action_set_free.
int __actions_parse(const cJSON *actions, action_set **out)
{
    if (!out)
        return -2;
    *out = nullptr;
    int cnt = cJSON_IsArray(actions) ? cJSON_GetArraySize(actions) : 0;
    if (cnt <= 0 || cnt > UINT16_MAX) {
        PR_ERR("action json is not array");
        return -8;
    }
    PR_DEBUG("action cnt:%d", cnt);
    // Header and actions share one block, so pal_free on the set also releases the array.
    size_t size = sizeof(action_set) + sizeof(action) * (size_t)cnt;
    action_set *set = (action_set *)pal_malloc(size);
    if (!set) {
        PR_ERR("Malloc Actions Fail. action cnt:%d", cnt);
        return -3;
    }
    memset(set, 0, size);
    // The count is stored before the first parse so that the free after a failure visits each
    // action; those not reached yet are still zeroed.
    set->count = (uint16_t)cnt;
    for (int i = 0; i < cnt; i++) {
        int ret = __parse_one(cJSON_GetArrayItem(actions, i), i, &set->acts[i]);
        if (ret != 0) {
            scene_linkage_action_set_free(set);
            // Codes with a meaning of their own pass through; anything else becomes -1.
            return (ret == -3 || ret == -9 || ret == -920) ? ret : -1;
        }
    }
    *out = set;
    return 0;
}

void scene_linkage_action_set_free(action_set *set)
{
    if (!set)
        return;
    for (uint32_t i = 0; i < set->count; i++)
        __act_free(&set->acts[i]);
    pal_free(set);
}

void scene_linkage_action_set_dump(const action_set *set)
{
    if (!set)
        return;
    PR_DEBUG("--------- actions begin ---------");
    PR_DEBUG("count:%d", set->count);
    for (uint32_t i = 0; i < set->count; i++) {
        const action *a = &set->acts[i];
        if (a->type == ACT_TP_DP_ISSUE)
            PR_DEBUG("idx:%d is DP. cmd:%s", i, a->cmd);
        else if (a->type == ACT_TP_RULE_TRIGGER)
            PR_DEBUG("idx:%d is Rule. rule:%s", i, a->rule_id);
        else if (a->type == ACT_TP_DELAY)
            PR_DEBUG("idx:%d is Delay. delayMS:%u", i, a->delay_ms);
    }
    PR_DEBUG("--------- actions end ---------");
}

// Returns -2 and keeps the former id when vid is null or empty. An id over COND_DEV_ID_LEN is cut,
// and entityId is then compared with the cut form.
int scene_linkage_action_vid_set(const char *vid)
{
    if (!vid || !vid[0])
        return -2;
    __copy_id(s_vid, vid, COND_DEV_ID_LEN);
    return 0;
}

// Null removes the hook; only an entityId equal to the own id then counts as a gateway.
void scene_linkage_action_gwid_hook_reg(scene_linkage_gwid_check_cb cb)
{
    s_gwid_hook = cb;
}
