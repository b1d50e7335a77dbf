// Device control records built from schema texts, their look-ups and the report rate rules.
#include "dev_cntl.h"

#include "gw_cntl.h"
#include "pal_log.h"
#include "uni_utilities.h"

#include <stdlib.h>
#include <string.h>

#define DP_OBJ_SCRATCH 2048
#define SHORT_RULE_PERIOD 60
#define SHORT_RULE_LIMIT 200

namespace {

DP_RATE_RULE_S s_all_rule;
DP_CPLX_HOOKS_S s_cplx_hooks;

size_t dev_size(uint8_t n)
{
    return sizeof(DEV_CNTL_N_S) + (size_t)n * sizeof(DP_CNTL_S);
}

void free_names(char **names, int32_t cnt)
{
    if (!names)
        return;
    for (int32_t i = 0; i < cnt; i++)
        pal_free(names[i]);
    pal_free(names);
}

// Releases what one DP owns (texts, names, mutexes); the DP's bytes stay.
void dp_release(DP_CNTL_S *dp)
{
    switch (dp->dp_desc.prop_tp) {
    case PROP_STR:
        pal_free(dp->prop.prop_str.value);
        if (dp->prop.prop_str.mutex)
            pal_mutex_release(dp->prop.prop_str.mutex);
        pal_free(dp->set_prop.prop_str.value);
        break;
    case PROP_ENUM:
        free_names(dp->prop.prop_enum.pp_enum, dp->prop.prop_enum.cnt);
        free_names(dp->set_prop.prop_enum.pp_enum, dp->set_prop.prop_enum.cnt);
        break;
    case PROP_STRUCT:
    case PROP_ARRAY:
        if (s_cplx_hooks.release)
            s_cplx_hooks.release(dp);
        break;
    default:
        break;
    }
    if (dp->dp_desc.type == T_OBJ)
        memset(&dp->prop, 0, sizeof dp->prop);
}

void dps_release(DEV_CNTL_N_S *dev, uint8_t n)
{
    for (uint8_t i = 0; i < n; i++)
        dp_release(&dev->dp[i]);
}

// A copy of every name of a JSON array of texts; -3 without memory, -9 for a missing element.
int copy_names(const cJSON *range, int32_t cnt, char ***out, const char *oom)
{
    char **names = (char **)pal_malloc(sizeof(char *) * (size_t)cnt);
    if (!names) {
        PR_ERR("%s", oom);
        return -3;
    }
    memset(names, 0, sizeof(char *) * (size_t)cnt);
    for (int32_t i = 0; i < cnt; i++) {
        const cJSON *e = cJSON_GetArrayItem(range, i);
        if (!e || !cJSON_IsString(e)) {
            PR_ERR("get array null");
            free_names(names, cnt);
            return DEV_CNTL_ERR_MEMBER;
        }
        names[i] = mm_strdup(e->valuestring);
        if (!names[i]) {
            PR_ERR("%s", oom);
            free_names(names, cnt);
            return -3;
        }
    }
    *out = names;
    return 0;
}

bool number_of(const cJSON *item, int32_t *out)
{
    if (cJSON_IsNumber(item)) {
        *out = (int32_t)item->valuedouble;
        return true;
    }
    if (cJSON_IsString(item) && item->valuestring) {
        *out = (int32_t)strtol(item->valuestring, nullptr, 10);
        return true;
    }
    return false;
}

int parse_property(DP_CNTL_S *dp, const cJSON *obj)
{
    const cJSON *prop = cJSON_GetObjectItem(obj, "property");
    if (!prop) {
        PR_ERR("get property null");
        return DEV_CNTL_ERR_MEMBER;
    }
    const cJSON *tp = cJSON_GetObjectItem(prop, "type");
    if (!tp || !cJSON_IsString(tp)) {
        PR_ERR("get type null");
        return DEV_CNTL_ERR_MEMBER;
    }
    const char *t = tp->valuestring;
    if (!strcmp(t, "bool")) {
        dp->dp_desc.prop_tp = PROP_BOOL;
        return 0;
    }
    if (!strcmp(t, "value")) {
        dp->dp_desc.prop_tp = PROP_VALUE;
        const cJSON *max = cJSON_GetObjectItem(prop, "max");
        const cJSON *min = cJSON_GetObjectItem(prop, "min");
        const cJSON *scale = cJSON_GetObjectItem(prop, "scale");
        if (!max || !min) {
            PR_ERR("get property null");
            return DEV_CNTL_ERR_MEMBER;
        }
        DP_PROP_VAL_S v = {};
        number_of(max, &v.max);
        number_of(min, &v.min);
        int32_t sc = 0;
        if (scale)
            number_of(scale, &sc);
        v.scale = (int16_t)sc;
        dp->prop.prop_value = v;
        dp->set_prop.prop_value = v;
        return 0;
    }
    if (!strcmp(t, "string") || !strcmp(t, "bitmap")) {
        bool is_str = t[0] == 's';
        dp->dp_desc.prop_tp = is_str ? PROP_STR : PROP_BITMAP;
        const cJSON *maxlen = cJSON_GetObjectItem(prop, "maxlen");
        int32_t ml = 0;
        if (!maxlen || !number_of(maxlen, &ml)) {
            PR_ERR("get maxlen null");
            return DEV_CNTL_ERR_MEMBER;
        }
        if (!is_str) {
            dp->prop.prop_bitmap.max_len = (uint32_t)ml;
            dp->set_prop.prop_bitmap.max_len = (uint32_t)ml;
            return 0;
        }
        dp->prop.prop_str.max_len = (uint32_t)ml;
        dp->set_prop.prop_str.max_len = (uint32_t)ml;
        int rt = pal_mutex_create_init(&dp->prop.prop_str.mutex);
        if (rt != 0) {
            dp->prop.prop_str.mutex = nullptr;
            PR_ERR("mutex init fail:%d", rt);
            return DEV_CNTL_ERR_MUTEX;
        }
        return 0;
    }
    if (!strcmp(t, "enum")) {
        dp->dp_desc.prop_tp = PROP_ENUM;
        const cJSON *range = cJSON_GetObjectItem(prop, "range");
        if (!range || !cJSON_IsArray(range)) {
            PR_ERR("get range null");
            return DEV_CNTL_ERR_MEMBER;
        }
        int32_t cnt = cJSON_GetArraySize(range);
        if (cnt <= 0) {
            PR_ERR("get array size null");
            return DEV_CNTL_ERR_MEMBER;
        }
        int rt = copy_names(range, cnt, &dp->prop.prop_enum.pp_enum, "malloc fail");
        if (rt != 0)
            return rt;
        dp->prop.prop_enum.cnt = cnt;
        rt = copy_names(range, cnt, &dp->set_prop.prop_enum.pp_enum, "malloc error");
        if (rt != 0)
            return rt;
        dp->set_prop.prop_enum.cnt = cnt;
        return 0;
    }
    if (!strcmp(t, "struct") || !strcmp(t, "array")) {
        dp->dp_desc.prop_tp = t[0] == 's' ? PROP_STRUCT : PROP_ARRAY;
        return s_cplx_hooks.parse ? s_cplx_hooks.parse(dp, prop) : 0;
    }
    return DEV_CNTL_ERR_PROP_TYPE;
}

int parse_one(DP_CNTL_S *dp, const cJSON *obj, uint32_t *has_passive)
{
    int32_t id = 0;
    const cJSON *item = cJSON_GetObjectItem(obj, "id");
    if (!item || !number_of(item, &id)) {
        PR_ERR("get id null");
        return DEV_CNTL_ERR_MEMBER;
    }
    dp->dp_desc.id = (uint8_t)id;

    item = cJSON_GetObjectItem(obj, "mode");
    if (!item || !cJSON_IsString(item)) {
        PR_ERR("get mode null");
        return DEV_CNTL_ERR_MEMBER;
    }
    dp->dp_desc.mode = !strcmp(item->valuestring, "rw") ? 0 : !strcmp(item->valuestring, "ro") ? 2 : 1;
    dp->short_rule.period = SHORT_RULE_PERIOD;
    dp->short_rule.limit = SHORT_RULE_LIMIT;

    item = cJSON_GetObjectItem(obj, "passive");
    if (item) {
        *has_passive = 1;
        dp->dp_desc.passive = cJSON_IsTrue(item) ? 1 : 0;
    }
    item = cJSON_GetObjectItem(obj, "trigger");
    if (item)
        dp->dp_desc.trig_t = cJSON_IsString(item) && !strcmp(item->valuestring, "pulse") ? 0 : 1;
    item = cJSON_GetObjectItem(obj, "route");
    if (item && cJSON_IsNumber(item) && (item->valueint == 1 || item->valueint == 2))
        dp->dp_desc.route = (uint8_t)item->valueint;
    item = cJSON_GetObjectItem(obj, "stat");
    if (item)
        dp->dp_desc.stat = cJSON_IsString(item) && !strcmp(item->valuestring, "total") ? 2 : 1;

    item = cJSON_GetObjectItem(obj, "type");
    if (item && !(cJSON_IsString(item) && !strcmp(item->valuestring, "obj"))) {
        dp->dp_desc.type = cJSON_IsString(item) && !strcmp(item->valuestring, "raw") ? T_RAW : T_FILE;
        return 0;
    }
    dp->dp_desc.type = T_OBJ;
    return parse_property(dp, obj);
}

} // namespace

int kora_devos_json_obj_split(const char *text, DP_OBJ_POS_S *pos, int cap)
{
    if (!text || !pos || cap <= 0)
        return 0;
    int depth = 0, cnt = 0;
    for (uint32_t i = 0; text[i] && i <= DEV_CNTL_SCHEMA_MAX; i++) {
        if (text[i] == '{') {
            if (depth == 0)
                pos[cnt].start = (uint16_t)i;
            depth++;
        } else if (text[i] == '}') {
            if (depth > 0 && --depth == 0)
                pos[cnt++].end = (uint16_t)i;
            if (cnt >= cap)
                break;
        }
    }
    return cnt;
}

int gw_device_schema_parse(const char *schema, const DP_OBJ_POS_S *pos, int num, DP_CNTL_S *dp,
                           uint32_t *has_passive)
{
    if (!schema || (num > 0 && (!pos || !dp)) || !has_passive)
        return -2;
    char *scratch = (char *)pal_malloc(DP_OBJ_SCRATCH);
    if (!scratch) {
        PR_ERR("malloc fail");
        return -1;
    }
    int rt = 0;
    for (int i = 0; i < num && rt == 0; i++) {
        memset(scratch, 0, DP_OBJ_SCRATCH);
        uint32_t len = (uint32_t)pos[i].end - pos[i].start + 1;
        cJSON *obj = nullptr;
        // An object longer than the scratch area cannot be read whole.
        if (pos[i].end >= pos[i].start && len <= DEV_CNTL_DP_OBJ_MAX) {
            memcpy(scratch, schema + pos[i].start, len);
            obj = cJSON_Parse(scratch);
        }
        if (!obj) {
            PR_ERR("cjson NULL:%.64s", scratch);
            rt = DEV_CNTL_ERR_PARSE;
            break;
        }
        rt = parse_one(&dp[i], obj, has_passive);
        cJSON_Delete(obj);
    }
    pal_free(scratch);
    return rt;
}

int gw_create_dev_cntl(const char *dev_id, const char *schema, DEV_CNTL_N_S **out)
{
    if (!dev_id || !schema || !out)
        return -2;
    if (strlen(schema) > DEV_CNTL_SCHEMA_MAX) {
        PR_ERR("schema too long:%u", (unsigned)strlen(schema));
        return DEV_CNTL_ERR_PARSE;
    }
    DP_OBJ_POS_S *pos = (DP_OBJ_POS_S *)pal_malloc(sizeof(DP_OBJ_POS_S) * (DEV_CNTL_DP_MAX + 1));
    if (!pos) {
        PR_ERR("malloc fail");
        return -3;
    }
    int num = kora_devos_json_obj_split(schema, pos, DEV_CNTL_DP_MAX + 1);
    if (num > DEV_CNTL_DP_MAX) {
        PR_ERR("dp num parse err:%d", num);
        pal_free(pos);
        return DEV_CNTL_ERR_TOO_MANY_DP;
    }
    DEV_CNTL_N_S *dev = (DEV_CNTL_N_S *)pal_malloc(dev_size((uint8_t)num));
    if (!dev) {
        PR_ERR("malloc fail:%d", num);
        pal_free(pos);
        return -3;
    }
    memset(dev, 0, dev_size((uint8_t)num));
    int rt = pal_mutex_create_init(&dev->mutex);
    if (rt != 0) {
        PR_ERR("mutex create fail:%d", rt);
        pal_free(dev);
        pal_free(pos);
        return rt;
    }
    dev->dp_num = (uint8_t)num;
    uint32_t has_passive = 0;
    pal_mutex_lock(dev->mutex);
    rt = gw_device_schema_parse(schema, pos, num, dev->dp, &has_passive);
    if (rt != 0)
        dps_release(dev, dev->dp_num);
    pal_mutex_unlock(dev->mutex);
    pal_free(pos);
    if (rt != 0) {
        PR_ERR("gw_device_schema_parse fail:%d", rt);
        pal_mutex_release(dev->mutex);
        pal_free(dev);
        return rt;
    }
    dev->has_passive = has_passive;
    dev->created = 1;
    snprintf(dev->id, sizeof dev->id, "%.25s", dev_id);
    PR_DEBUG("create dev_cntl Success ");
    *out = dev;
    return 0;
}

int gw_dup_dev_cntl(const DEV_CNTL_N_S *src, DEV_CNTL_N_S **out)
{
    if (!src || !out) {
        PR_ERR("Invalid Param");
        return -2;
    }
    DEV_CNTL_N_S *dev = (DEV_CNTL_N_S *)pal_malloc(dev_size(src->dp_num));
    if (!dev) {
        PR_ERR("malloc fail:%d", src->dp_num);
        return -3;
    }
    memcpy(dev, src, dev_size(src->dp_num));
    dev->mutex = nullptr;
    int rt = pal_mutex_create_init(&dev->mutex);
    if (rt != 0) {
        PR_ERR("mutex create fail:%d", rt);
        pal_free(dev);
        return rt;
    }
    memset(dev->id, 0, sizeof dev->id);
    // Everything a DP owns is made anew; until then it owns nothing, so a failure releases
    // exactly what was made.
    uint8_t done = 0;
    for (; done < dev->dp_num && rt == 0; done++) {
        DP_CNTL_S *dp = &dev->dp[done];
        const DP_CNTL_S *s = &src->dp[done];
        if (dp->dp_desc.type != T_OBJ)
            continue;
        switch (dp->dp_desc.prop_tp) {
        case PROP_STR:
            dp->prop.prop_str.value = nullptr;
            dp->prop.prop_str.cur_len = 0;
            dp->set_prop.prop_str.value = nullptr;
            dp->set_prop.prop_str.cur_len = 0;
            dp->prop.prop_str.mutex = nullptr;
            rt = pal_mutex_create_init(&dp->prop.prop_str.mutex);
            if (rt != 0) {
                dp->prop.prop_str.mutex = nullptr;
                PR_ERR("mutex init fail:%d", rt);
                rt = DEV_CNTL_ERR_MUTEX;
            }
            break;
        case PROP_ENUM: {
            int32_t cnt = s->prop.prop_enum.cnt;
            dp->prop.prop_enum.pp_enum = nullptr;
            dp->set_prop.prop_enum.pp_enum = nullptr;
            dp->set_prop.prop_enum.cnt = 0;
            dp->prop.prop_enum.cnt = 0;
            char **a = nullptr, **b = nullptr;
            rt = -3;
            a = (char **)pal_malloc(sizeof(char *) * (size_t)cnt);
            b = (char **)pal_malloc(sizeof(char *) * (size_t)s->set_prop.prop_enum.cnt);
            if (a && b) {
                memset(a, 0, sizeof(char *) * (size_t)cnt);
                memset(b, 0, sizeof(char *) * (size_t)s->set_prop.prop_enum.cnt);
                dp->prop.prop_enum.pp_enum = a;
                dp->prop.prop_enum.cnt = cnt;
                dp->set_prop.prop_enum.pp_enum = b;
                dp->set_prop.prop_enum.cnt = s->set_prop.prop_enum.cnt;
                rt = 0;
                for (int32_t k = 0; k < cnt && rt == 0; k++)
                    rt = (a[k] = mm_strdup(s->prop.prop_enum.pp_enum[k])) ? 0 : -3;
                for (int32_t k = 0; k < s->set_prop.prop_enum.cnt && rt == 0; k++)
                    rt = (b[k] = mm_strdup(s->set_prop.prop_enum.pp_enum[k])) ? 0 : -3;
            } else {
                pal_free(a);
                pal_free(b);
            }
            if (rt != 0)
                PR_ERR("malloc fail");
            break;
        }
        case PROP_STRUCT:
        case PROP_ARRAY:
            memset(&dp->prop, 0, sizeof dp->prop);
            memset(&dp->set_prop, 0, sizeof dp->set_prop);
            rt = s_cplx_hooks.dup ? s_cplx_hooks.dup(dp, s) : 0;
            break;
        default:
            break;
        }
    }
    if (rt != 0) {
        dps_release(dev, done);
        pal_mutex_release(dev->mutex);
        pal_free(dev);
        return rt;
    }
    dev->created = 1;
    *out = dev;
    return 0;
}

int gw_free_dev_cntl(DEV_CNTL_N_S *dev)
{
    if (!dev)
        return -2;
    if (dev->created == 1) {
        pal_mutex_lock(dev->mutex);
        dps_release(dev, dev->dp_num);
        pal_mutex_unlock(dev->mutex);
    }
    pal_mutex_release(dev->mutex);
    pal_free(dev);
    return 0;
}

DEV_CNTL_N_S *get_gw_dev_cntl(void)
{
    GW_CNTL_S *c = get_gw_cntl();
    if (!c->inited) {
        PR_WARN("gw intf module is not init");
        return nullptr;
    }
    if (c->gw_wsm.stat == 0)
        return nullptr;
    return c->gw_dev_cntl;
}

DEV_CNTL_N_S *get_dev_cntl(const char *dev_id)
{
    GW_CNTL_S *c = get_gw_cntl();
    if (!c->inited) {
        PR_WARN("gw intf module is not init");
        return nullptr;
    }
    if (!dev_id || !strcmp(dev_id, c->gw_if.id))
        return c->gw_dev_cntl;
    return c->get_subdev_cntl ? c->get_subdev_cntl(dev_id) : nullptr;
}

DP_CNTL_S *get_dev_dp_cntl(const char *dev_id, uint8_t dpid)
{
    DEV_CNTL_N_S *dev = get_dev_cntl(dev_id);
    if (!dev)
        return nullptr;
    for (uint8_t i = 0; i < dev->dp_num; i++) {
        if (dev->dp[i].dp_desc.id == dpid)
            return &dev->dp[i];
    }
    return nullptr;
}

uint32_t get_gw_dev_cntl_flag(void)
{
    DEV_CNTL_N_S *dev = get_gw_cntl()->gw_dev_cntl;
    return dev ? dev->created : 0;
}

void gw_dev_cntl_set_cplx_hooks(const DP_CPLX_HOOKS_S *hooks)
{
    if (hooks)
        s_cplx_hooks = *hooks;
    else
        memset(&s_cplx_hooks, 0, sizeof s_cplx_hooks);
}

int kora_devos_reset_dp_rate_rule(void)
{
    DEV_CNTL_N_S *dev = get_gw_cntl()->gw_dev_cntl;
    if (!dev)
        return -1;
    pal_mutex_lock(dev->mutex);
    for (uint8_t i = 0; i < dev->dp_num; i++) {
        memset(&dev->dp[i].short_rule, 0, sizeof(DP_RATE_RULE_S));
        memset(&dev->dp[i].long_rule, 0, sizeof(DP_RATE_RULE_S));
        dev->dp[i].short_rule.period = SHORT_RULE_PERIOD;
        dev->dp[i].short_rule.limit = SHORT_RULE_LIMIT;
    }
    pal_mutex_unlock(dev->mutex);
    memset(&s_all_rule, 0, sizeof s_all_rule);
    PR_DEBUG("reset dp rate rule finish.");
    return 0;
}

int set_dp_rate_rule(uint8_t dpid, const DP_RATE_RULE_CFG_S *rule)
{
    DEV_CNTL_N_S *dev = get_gw_cntl()->gw_dev_cntl;
    if (!dev) {
        PR_ERR("dev_cntl null");
        return -2;
    }
    if (!rule)
        return -2;
    pal_mutex_lock(dev->mutex);
    DP_CNTL_S *dp = nullptr;
    for (uint8_t i = 0; i < dev->dp_num && !dp; i++) {
        if (dev->dp[i].dp_desc.id == dpid)
            dp = &dev->dp[i];
    }
    if (dp) {
        dp->short_rule.period = (uint32_t)rule->btime;
        dp->short_rule.limit = (uint32_t)rule->blimit;
        dp->long_rule.period = (uint32_t)rule->time;
        dp->long_rule.limit = (uint32_t)rule->limit;
        PR_DEBUG("<set_dp_rate_rule> dpId:%d, btime:%d, blimit:%d, time:%d, limit:%d", dpid, rule->btime,
                 rule->blimit, rule->time, rule->limit);
    } else {
        PR_WARN("no found dp id:%d", dpid);
    }
    pal_mutex_unlock(dev->mutex);
    return 0;
}

int set_all_dp_rate_rule(const DP_RATE_RULE_CFG_S *rule)
{
    if (!rule)
        return -2;
    s_all_rule.period = (uint32_t)rule->time;
    s_all_rule.limit = (uint32_t)rule->limit;
    PR_DEBUG("<set_all_dp_rate_rule> time:%d, limit:%d", rule->time, rule->limit);
    return 0;
}

namespace {

int32_t positive_member(const cJSON *obj, const char *name)
{
    const cJSON *v = cJSON_GetObjectItem(obj, name);
    return cJSON_IsNumber(v) && v->valuedouble > 0 ? (int32_t)v->valuedouble : 0;
}

} // namespace

int kora_devos_set_rate_rules(const cJSON *rules)
{
    if (!rules || !cJSON_IsArray(rules))
        return -2;
    int n = cJSON_GetArraySize(rules);
    for (int i = 0; i < n; i++) {
        const cJSON *r = cJSON_GetArrayItem(rules, i);
        if (!r) {
            PR_ERR("no find dp rate rule");
            continue;
        }
        DP_RATE_RULE_CFG_S cfg = {positive_member(r, "btime"), positive_member(r, "blimit"),
                                  positive_member(r, "time"), positive_member(r, "limit")};
        const cJSON *ids = cJSON_GetObjectItem(r, "dpIds");
        if (!ids || !cJSON_IsArray(ids))
            continue;
        int m = cJSON_GetArraySize(ids);
        if (m == 0) {
            set_all_dp_rate_rule(&cfg);
            continue;
        }
        for (int k = 0; k < m; k++) {
            int32_t dpid = 0;
            const cJSON *e = cJSON_GetArrayItem(ids, k);
            if (!e || !number_of(e, &dpid)) {
                PR_ERR("get dpid failed:%d.", k);
                continue;
            }
            set_dp_rate_rule((uint8_t)dpid, &cfg);
        }
    }
    return 0;
}

const char *kora_devos_rate_rule_parse(const cJSON *cfg)
{
    kora_devos_reset_dp_rate_rule();
    const cJSON *rr = cJSON_GetObjectItem(cfg, "rateRule");
    if (!rr)
        return nullptr;
    kora_devos_set_rate_rules(cJSON_GetObjectItem(rr, "rules"));
    const cJSON *ack = cJSON_GetObjectItem(rr, "ackId");
    return cJSON_IsString(ack) ? ack->valuestring : nullptr;
}

DP_RATE_RULE_S *kora_devos_get_all_dp_rate_rule(void)
{
    return &s_all_rule;
}
