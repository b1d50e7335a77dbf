// Frames to DPs: command frames and attribute reports become object and raw DPs by the rules of
// the translation file, and attribute frames become {"name":value} texts through its read table.
#include "matter_trans_priv.h"

#include "kora_matter_com_protocol.h"
#include "kora_matter_file_map.h"
#include "kora_mt_out.h"

#include "pal_log.h"
#include "pal_system.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#define ATTR_PAD 10 // zero bytes behind an attribute's copy, for functions that read past it

// The object DP records of one call: taken in turn, never given back (a call keeps at most
// MATTER_FRAME_DPS_MAX); records beyond them, and the common protocol's, are allocated.
typedef struct {
    obj_dp_data rec[MATTER_FRAME_DPS_MAX];
    uint32_t used;
} obj_pool;

typedef struct {
    obj_dp_data *obj[MATTER_FRAME_DPS_MAX];
    uint32_t obj_cnt;
    mt_raw_dp_record *raw[MATTER_FRAME_DPS_MAX];
    uint32_t raw_cnt;
    obj_pool *pool;
} dp_lists;

static bool in_pool(const obj_pool *pool, const obj_dp_data *d)
{
    uintptr_t at = (uintptr_t)d;
    return pool != nullptr && at >= (uintptr_t)pool->rec && at < (uintptr_t)(pool->rec + MATTER_FRAME_DPS_MAX);
}

void matter_raw_dp_record_free(mt_raw_dp_record *rec)
{
    if (rec == nullptr) {
        return;
    }
    pal_free(rec->data);
    pal_free(rec);
}

void matter_obj_dps_free(obj_dp_data *dps, uint32_t cnt)
{
    if (dps == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < cnt; i++) {
        if (dps[i].type == PROP_STR) {
            pal_free(dps[i].value.dp_str);
        }
    }
    pal_free(dps);
}

static void obj_record_free(const obj_pool *pool, obj_dp_data *d)
{
    if (d != nullptr && d->type == PROP_STR) {
        pal_free(d->value.dp_str);
    }
    if (!in_pool(pool, d)) {
        pal_free(d);
    }
}

static void lists_free(dp_lists *l)
{
    for (uint32_t i = 0; i < l->obj_cnt; i++) {
        obj_record_free(l->pool, l->obj[i]);
    }
    for (uint32_t i = 0; i < l->raw_cnt; i++) {
        matter_raw_dp_record_free(l->raw[i]);
    }
    l->obj_cnt = 0;
    l->raw_cnt = 0;
}

// Makes a record of a converted raw DP side and appends it; the DP side gives up its data.
static int prepare_raw_dp(mt_trans_dp *dp, uint8_t dpid, dp_lists *l)
{
    if (dp->raw == nullptr || dp->raw->len < 0) {
        mt_out_flush();
        PR_ERR("dp_engine raw dp[%d] without data", dpid);
        return -1;
    }
    if (l->raw_cnt >= MATTER_FRAME_DPS_MAX) {
        mt_out_flush();
        PR_ERR("dp_engine %d raw dps at most", MATTER_FRAME_DPS_MAX);
        return -1;
    }
    mt_raw_dp_record *r = (mt_raw_dp_record *)pal_calloc(1, sizeof(*r));
    uint32_t len = (uint32_t)dp->raw->len;
    uint8_t *bytes = len > 0 ? (uint8_t *)pal_malloc(len) : nullptr;
    if (r == nullptr || (len > 0 && bytes == nullptr)) {
        pal_free(r);
        pal_free(bytes);
        mt_out_flush();
        PR_ERR("malloc fail");
        return -3;
    }
    if (len > 0) {
        memcpy(bytes, dp->raw->data, len);
    }
    r->dpid = dpid;
    r->len = len;
    r->data = bytes;
    pal_free(dp->raw);
    dp->raw = nullptr;
    l->raw[l->raw_cnt++] = r;
    return 0;
}

// An object record beyond the call's pool, or a refused one: the error line and code, or the
// allocated record (*out).
static int obj_record_slow(const mt_trans_dp *dp, uint8_t dpid, const dp_lists *l, obj_dp_data **out)
{
    if (l->obj_cnt >= MATTER_FRAME_DPS_MAX) {
        mt_out_flush();
        PR_ERR("dp_engine %d object dps at most", MATTER_FRAME_DPS_MAX);
        return -1;
    }
    if (dp->mt_obj_dp->type == PROP_STR && dp->mt_obj_dp->value.dp_str == nullptr) {
        mt_out_flush();
        PR_ERR("dp_engine string dp[%d] without text", dpid);
        return -1;
    }
    obj_dp_data *d = (obj_dp_data *)pal_calloc(1, sizeof(*d));
    if (d == nullptr) {
        mt_out_flush();
        PR_ERR("malloc fail");
        return -3;
    }
    *out = d;
    return 0;
}

// Makes a record of a converted DP side and appends it; the DP side gives up what it owned. Its
// error lines come after the lines that the attribute's rule may hold (mt_out_flush). The common
// case, an object DP in the call's pool, runs inline in the attribute loop.
static inline int prepare_dp_data(mt_trans_dp *dp, uint8_t dpid, dp_lists *l)
{
    if (dp->type == MT_TRANS_DP_RAW) {
        return prepare_raw_dp(dp, dpid, l);
    }
    const mt_obj_value *v = dp->mt_obj_dp;
    obj_dp_data *d;
    if (l->obj_cnt < MATTER_FRAME_DPS_MAX && !(v->type == PROP_STR && v->value.dp_str == nullptr) &&
        l->pool != nullptr && l->pool->used < MATTER_FRAME_DPS_MAX) {
        d = &l->pool->rec[l->pool->used++];
        memset(d, 0, sizeof(*d));
    } else {
        int rc = obj_record_slow(dp, dpid, l, &d);
        if (rc != 0) {
            return rc;
        }
    }
    d->dpid = dpid;
    d->type = v->type;
    if (d->type <= PROP_BITMAP) {
        d->value = v->value;
        if (d->type == PROP_STR) {
            dp->mt_obj_dp->value.dp_str = nullptr; // the text passes to the record
        }
    }
    l->obj[l->obj_cnt++] = d;
    return 0;
}

// "%04X_%08X_%08X" of ep, cid and id, written directly: it is made for every frame and attribute.
static void frame_key(char *key, size_t cap, uint16_t ep, uint32_t cid, uint32_t id)
{
    static const char digits[] = "0123456789ABCDEF";
    if (cap < 23) {
        key[0] = 0;
        return;
    }
    for (int i = 0; i < 4; i++) {
        key[i] = digits[(ep >> (12 - 4 * i)) & 15];
    }
    key[4] = '_';
    for (int i = 0; i < 8; i++) {
        key[5 + i] = digits[(cid >> (28 - 4 * i)) & 15];
        key[14 + i] = digits[(id >> (28 - 4 * i)) & 15];
    }
    key[13] = '_';
    key[22] = 0;
}

static int command_frame_to_dp(const matter_frame *frame, const MATTER_DP_T *file, int direct, dp_lists *l)
{
    const trans_list *list = mt_rule_list(file, direct);
    char key[MATTER_NODE_KEY_LEN];
    frame_key(key, sizeof(key), frame->ep, frame->cid, frame->cmd);
    const transition_node *rules[MATTER_RULES_MAX];
    uint32_t n = mt_rules_by_key(list, key, frame->ep, frame->cid, frame->cmd, rules);
    if (n == 0) {
        PR_DEBUG("dp_engine not support Key:%s find by default", key);
        frame_key(key, sizeof(key), frame->ep, frame->cid, 0xFF);
        n = mt_rules_by_key(list, key, frame->ep, frame->cid, 0xFF, rules);
        if (n == 0) {
            PR_ERR("dp_engien frame_to_dp not support Key:%s", key);
            return -1;
        }
    }
    uint32_t len = frame->msg_len != 0 ? frame->msg_len : 1;
    uint8_t *payload = (uint8_t *)pal_malloc(len);
    if (payload == nullptr) {
        PR_ERR("malloc fail");
        return -3;
    }
    if (frame->msg_len != 0) {
        memcpy(payload, frame->msg, len);
    } else {
        payload[0] = (uint8_t)frame->cmd;
    }
    int rc = -1;
    for (uint32_t r = 0; r < n; r++) {
        const transition_node *node = rules[r];
        mt_obj_value holder = {};
        mt_trans_dp dp = {nullptr, nullptr, MT_TRANS_DP_RAW};
        if (node->DPType != MATTER_DPTYPE_RAW_CMD) {
            holder.type = (uint8_t)node->DPType;
            dp.mt_obj_dp = &holder;
            dp.type = MT_TRANS_DP_OBJ;
        }
        mt_data data = {payload, (int32_t)len};
        uint8_t dpid = (uint8_t)node->DPID;
        rc = matter_trans_one_rule(frame->dev_id, node, MATTER_TRANS_FRAME_TO_DP, &dpid, &dp, &data);
        if (rc != 0) {
            PR_ERR("dp_engine transition FRAME_TO_DP fail. dev_id[%s] zclKey[%s]",
                   frame->dev_id != nullptr ? frame->dev_id : "", key);
            mt_trans_dp_release(&dp);
            continue;
        }
        rc = prepare_dp_data(&dp, dpid, l);
        if (rc != 0) {
            PR_ERR("dp_engine command_to_dp prepare_dp_data fail");
        }
        mt_trans_dp_release(&dp);
    }
    pal_free(payload);
    return rc;
}

// An attribute's bytes into its copy: the usual numbers of 1 to 4 bytes without a library call.
static inline void attr_copy(uint8_t *dst, const uint8_t *src, uint32_t len)
{
    switch (len) {
    case 4: dst[3] = src[3]; // fall through
    case 3: dst[2] = src[2]; // fall through
    case 2: dst[1] = src[1]; // fall through
    case 1: dst[0] = src[0]; // fall through
    case 0: break;
    default: memcpy(dst, src, len); break;
    }
}

// mt_trans_dp_release when the DP side still owns something: after a record took it, nothing is
// left, and the attribute loop makes no call.
static inline void dp_release(mt_trans_dp *dp)
{
    bool owns = dp->type == MT_TRANS_DP_RAW
                    ? dp->raw != nullptr
                    : dp->mt_obj_dp != nullptr && dp->mt_obj_dp->type == PROP_STR && dp->mt_obj_dp->value.dp_str != nullptr;
    if (owns) {
        mt_trans_dp_release(dp);
    }
}

static obj_dp_data *find_obj(dp_lists *l, uint8_t dpid)
{
    for (uint32_t i = 0; i < l->obj_cnt; i++) {
        if (l->obj[i]->dpid == dpid) {
            return l->obj[i];
        }
    }
    return nullptr;
}

// debug: whether debug lines are on (read once for the frame).
static int one_attribute_to_dp(const matter_frame *frame, uint32_t idx, uint32_t offset, const MATTER_DP_T *file,
                               dp_lists *l, int direct, bool debug)
{
    // The key text only names the attribute in log lines: it is made when one is written.
    char key[MATTER_NODE_KEY_LEN];
    key[0] = 0;
    if (debug) {
        frame_key(key, sizeof(key), frame->ep, frame->cid, frame->aid[idx]);
    }
    const transition_node *rules[MATTER_RULES_MAX];
    uint32_t n = mt_rules_by_key(mt_rule_list(file, direct), key, frame->ep, frame->cid, frame->aid[idx], rules);
    if (n == 0) {
        mt_out_flush();
        frame_key(key, sizeof(key), frame->ep, frame->cid, frame->aid[idx]);
        PR_ERR("dp_engine attribute to dp not support Key:%s ", key);
        if (strcmp(key, MATTER_COM_KEY) == 0) {
            return kora_matter_com_frame_to_dp(frame, l->obj, &l->obj_cnt, MATTER_FRAME_DPS_MAX, l->raw, &l->raw_cnt,
                                               MATTER_FRAME_DPS_MAX);
        }
        return -1;
    }
    int rc = -1;
    uint32_t alen = frame->alen[idx];
    for (uint32_t r = 0; r < n; r++) {
        const transition_node *node = rules[r];
        mt_obj_value holder = {};
        mt_trans_dp dp = {nullptr, nullptr, MT_TRANS_DP_RAW};
        obj_dp_data *prev = nullptr;
        if (node->DPType != MATTER_DPTYPE_RAW_ATTR) {
            dp.mt_obj_dp = &holder;
            dp.type = MT_TRANS_DP_OBJ;
            prev = find_obj(l, (uint8_t)node->DPID);
            if (prev != nullptr) {
                // The holder takes the record's value (and its text) and gives it back below.
                holder.type = prev->type;
                holder.value = prev->value;
                if (prev->type == PROP_STR) {
                    prev->value.dp_str = nullptr;
                }
            } else {
                holder.type = (uint8_t)node->DPType;
            }
        }
        // Most attributes are a few bytes: their copy lives on the stack.
        uint8_t small[32 + ATTR_PAD];
        uint8_t *buf = alen <= 32 ? small : (uint8_t *)pal_malloc(alen + ATTR_PAD);
        if (buf == nullptr) {
            mt_out_flush();
            PR_ERR("dp_engine one attribute create_mt_data fail");
            rc = -3;
        } else {
            attr_copy(buf, frame->msg + offset, alen);
            memset(buf + alen, 0, ATTR_PAD);
            if (debug) {
                PR_DEBUG("dp_engine attribute frame create mt_data:now_index:%d attr_msg_len:%d", (int)offset,
                         (int)alen);
            }
            mt_data data = {buf, (int32_t)alen};
            uint8_t dpid = (uint8_t)node->DPID;
            rc = matter_trans_one_rule(frame->dev_id, node, MATTER_TRANS_FRAME_TO_DP, &dpid, &dp, &data);
            if (rc != 0) {
                mt_out_flush();
                frame_key(key, sizeof(key), frame->ep, frame->cid, frame->aid[idx]);
                PR_ERR("dp_engine attribute transition FRAME_TO_DP fail. dev_id[%s] Key[%s]",
                       frame->dev_id != nullptr ? frame->dev_id : "", key);
            } else if (prev == nullptr) {
                rc = prepare_dp_data(&dp, dpid, l);
                if (rc != 0) {
                    mt_out_flush();
                    PR_ERR("dp_engine attribute trans success but prepare fail");
                }
            }
            if (buf != small) {
                pal_free(buf);
            }
        }
        if (prev != nullptr) {
            // Several attributes build one DP: the value goes back into the record, also after a
            // failed rule (the holder then still has the record's own value).
            if (holder.type <= PROP_BITMAP) {
                prev->type = holder.type;
                prev->value = holder.value;
            } else if (prev->type == PROP_STR) {
                prev->value.dp_str = holder.value.dp_str;
            }
        } else {
            dp_release(&dp);
        }
    }
    return rc;
}

static int attribute_frame_to_dp(const matter_frame *frame, const MATTER_DP_T *file, int direct, dp_lists *l)
{
    if (frame->aNum > MATTER_FRAME_ATTR_MAX) {
        PR_ERR("dp_engine attribute frame of %u attributes refused", frame->aNum);
        return -1;
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < frame->aNum; i++) {
        total += frame->alen[i];
    }
    if (total > frame->msg_len || (total > 0 && frame->msg == nullptr)) {
        PR_ERR("dp_engine attribute lengths %llu past msg_len %d: frame refused", (unsigned long long)total,
               frame->msg_len);
        return -1;
    }
    int rc = -1;
    uint32_t offset = 0;
    // With debug lines off, the attributes' diagnostic lines go out in one write at the end.
    const bool debug = mt_debug_on();
    mt_out_hold held_lines(!debug);
    for (uint32_t i = 0; i < frame->aNum; i++) {
        rc = one_attribute_to_dp(frame, i, offset, file, l, direct, debug);
        if (rc != 0) {
            mt_out_flush();
            PR_ERR("__one_attribute_matter2dp fail.");
        }
        offset += frame->alen[i];
    }
    return rc;
}

static MATTER_DP_T *file_hold(const char *file_key, const matter_frame_list *in)
{
    return file_key != nullptr && in != nullptr && in->matter_frame_num > 0 ? mt_file_hold(file_key) : nullptr;
}

int matter_trans_frames_to_dps(const char *file_key, const matter_frame_list *in, obj_dp_data **obj,
                               uint32_t *obj_cnt, mt_raw_dp_record **raws, uint32_t *raw_cnt, uint32_t raw_cap,
                               int direct)
{
    MATTER_DP_T *file = file_hold(file_key, in);
    int rc = mt_frames_to_dps_of(file_key, file, in, obj, obj_cnt, raws, raw_cnt, raw_cap, direct);
    kora_dp_eng_file_node_free(file);
    return rc;
}

int mt_frames_to_dps_of(const char *file_key, const MATTER_DP_T *file, const matter_frame_list *in,
                        obj_dp_data **obj, uint32_t *obj_cnt, mt_raw_dp_record **raws, uint32_t *raw_cnt,
                        uint32_t raw_cap, int direct)
{
    if (file_key == nullptr || in == nullptr || obj == nullptr || obj_cnt == nullptr || raws == nullptr ||
        raw_cnt == nullptr) {
        return -1;
    }
    // Only the first cnt entries of a list are ever read.
    obj_pool pool;
    pool.used = 0;
    dp_lists all_lists, one_lists;
    dp_lists *all = &all_lists;
    dp_lists *one = &one_lists;
    all->obj_cnt = all->raw_cnt = 0;
    one->obj_cnt = one->raw_cnt = 0;
    all->pool = one->pool = &pool;
    for (uint32_t i = 0; i < in->matter_frame_num; i++) {
        const matter_frame *frame = in->frames[i];
        int rc = -1;
        if (file == nullptr) {
            PR_ERR("dp_engine not find trans_file_node.%s", file_key);
        } else {
            switch (frame->subTp) {
            case MATTER_STYPE_COMMAND:
                rc = command_frame_to_dp(frame, file, direct, one);
                if (rc != 0 && one->obj_cnt == 0 && one->raw_cnt == 0) {
                    PR_ERR("dp_engine command frame to dp fail.");
                }
                break;
            case MATTER_STYPE_ATTRIBUTE:
                rc = attribute_frame_to_dp(frame, file, direct, one);
                if (rc != 0 && one->obj_cnt == 0 && one->raw_cnt == 0) {
                    PR_ERR("dp_engine attritute frame to dp fail.");
                }
                break;
            case MATTER_STYPE_EVENT: PR_DEBUG("dp engine not support event transtion to dp."); break;
            default: break;
            }
        }
        bool gave = one->obj_cnt > 0 || one->raw_cnt > 0;
        if (rc != 0 && !gave) {
            PR_ERR("dp_engine frame_to_dp %s err, frameCnt[%d] i[%d]", mt_direct_name(direct),
                   (int)in->matter_frame_num, (int)i);
            continue;
        }
        if (all->obj_cnt + one->obj_cnt > MATTER_FRAME_DPS_MAX || all->raw_cnt + one->raw_cnt > MATTER_FRAME_DPS_MAX) {
            PR_ERR("dp_engine frame_to_dp %d dps at most: frame %d refused", MATTER_FRAME_DPS_MAX, (int)i);
            lists_free(one);
            continue;
        }
        memcpy(&all->obj[all->obj_cnt], one->obj, one->obj_cnt * sizeof(obj_dp_data *));
        all->obj_cnt += one->obj_cnt;
        memcpy(&all->raw[all->raw_cnt], one->raw, one->raw_cnt * sizeof(mt_raw_dp_record *));
        all->raw_cnt += one->raw_cnt;
        one->obj_cnt = 0;
        one->raw_cnt = 0;
    }

    if (*raw_cnt + all->raw_cnt > raw_cap) {
        PR_ERR("dp_engine raw dp list full: %u, room for %u", *raw_cnt + all->raw_cnt, raw_cap);
        for (uint32_t i = 0; i < all->raw_cnt; i++) {
            matter_raw_dp_record_free(all->raw[i]);
        }
        all->raw_cnt = 0;
    }
    memcpy(&raws[*raw_cnt], all->raw, all->raw_cnt * sizeof(mt_raw_dp_record *));
    *raw_cnt += all->raw_cnt;
    uint32_t raw_out = all->raw_cnt;
    all->raw_cnt = 0;

    uint32_t obj_out = 0;
    if (all->obj_cnt > 0) {
        // Every element is copied whole below: no zeroing.
        obj_dp_data *arr = (obj_dp_data *)pal_malloc((size_t)all->obj_cnt * sizeof(obj_dp_data));
        if (arr == nullptr) {
            PR_ERR("Malloc fail");
            lists_free(all);
        } else {
            for (uint32_t i = 0; i < all->obj_cnt; i++) {
                arr[i] = *all->obj[i]; // a text passes to the array
                if (!in_pool(&pool, all->obj[i])) {
                    pal_free(all->obj[i]);
                }
            }
            obj_out = all->obj_cnt;
            *obj = arr;
            *obj_cnt = obj_out;
            all->obj_cnt = 0;
        }
    }
    return obj_out + raw_out > 0 ? 0 : -1;
}

int matter_trans_frames_to_read_json(const char *file_key, const matter_frame_list *in, char **out,
                                     uint32_t *out_len)
{
    MATTER_DP_T *file = file_hold(file_key, in);
    int rc = mt_frames_to_read_json_of(file_key, file, in, out, out_len);
    kora_dp_eng_file_node_free(file);
    return rc;
}

int mt_frames_to_read_json_of(const char *file_key, const MATTER_DP_T *file, const matter_frame_list *in,
                              char **out, uint32_t *out_len)
{
    if (file_key == nullptr || in == nullptr || out == nullptr || out_len == nullptr) {
        return -1;
    }
    int rc = -1;
    char *text = nullptr;
    size_t text_len = 0;
    for (uint32_t f = 0; f < in->matter_frame_num; f++) {
        const matter_frame *frame = in->frames[f];
        rc = -1;
        if (frame->subTp != MATTER_STYPE_ATTRIBUTE) {
            continue;
        }
        if (file == nullptr) {
            PR_ERR("dp_engine not find trans_file_node.%s", file_key);
            continue;
        }
        const read_table *rt = file->rd_table;
        if (rt == nullptr) {
            continue; // a file without read table gives no text
        }
        uint64_t total = 0;
        for (uint32_t i = 0; i < frame->aNum && i < MATTER_FRAME_ATTR_MAX; i++) {
            total += frame->alen[i];
        }
        if (frame->aNum > MATTER_FRAME_ATTR_MAX || total > frame->msg_len) {
            continue;
        }
        rc = 0;
        uint32_t offset = 0;
        for (uint32_t i = 0; i < frame->aNum && rc == 0; i++) {
            for (uint32_t e = 0; e < rt->num && rc == 0; e++) {
                const read_table_entry *ent = &rt->entry[e];
                if (ent->EPID != frame->ep || ent->CID != frame->cid || ent->AID != frame->aid[i]) {
                    continue;
                }
                uint32_t width = 0;
                switch (ent->AType) {
                case 0:
                case 4: width = 1; break;
                case 1:
                case 5: width = 2; break;
                case 2:
                case 6: width = 4; break;
                case 3:
                case 7: PR_ERR("dp_engine not support now;"); break;
                default: PR_ERR("dp_engine not support string;"); break;
                }
                int32_t value = 0;
                // A value is read within its own attribute's bytes only.
                if (width > 0 && width <= frame->alen[i]) {
                    const uint8_t *p = frame->msg + offset;
                    value = width == 1 ? p[0] : width == 2 ? (p[0] | (p[1] << 8)) : (int32_t)(p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24));
                }
                cJSON *piece = cJSON_CreateObject();
                char *ptext = nullptr;
                if (piece == nullptr || cJSON_AddNumberToObject(piece, ent->AName, value) == nullptr ||
                    (ptext = cJSON_PrintUnformatted(piece)) == nullptr) {
                    PR_ERR("dp_engine create out config fail");
                    cJSON_Delete(piece);
                    rc = -1;
                    break;
                }
                cJSON_Delete(piece);
                size_t plen = strlen(ptext);
                size_t need = text_len + (text_len > 0 ? 1 : 0) + plen + 1;
                char *grown = (char *)pal_malloc(need);
                if (grown == nullptr) {
                    PR_ERR("Malloc fail");
                    cJSON_free(ptext);
                    rc = -1;
                    break;
                }
                size_t at = 0;
                if (text_len > 0) {
                    memcpy(grown, text, text_len);
                    grown[text_len] = ',';
                    at = text_len + 1;
                }
                memcpy(grown + at, ptext, plen + 1);
                cJSON_free(ptext);
                pal_free(text);
                text = grown;
                text_len = at + plen;
            }
            offset += frame->alen[i];
        }
    }
    if (text != nullptr) {
        *out = text;
        *out_len = (uint32_t)text_len;
    }
    return rc;
}
