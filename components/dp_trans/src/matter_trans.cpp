// The transition core: the rule runner, the rule searches, the user function registry, frame
// building and the three conversions from DPs to frames.
#include "matter_trans_priv.h"

#include "kora_dp_trans_expand.h"
#include "kora_matter_com_protocol.h"
#include "kora_matter_file_map.h"
#include "kora_mt_out.h"
#include "kora_mt_trans_func.h"
#include "matter_json.h"

#include "pal_log.h"
#include "pal_system.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

typedef struct {
    int32_t func_num;
    char name[64];
    mt_user_trans_func func;
} user_func_entry;

// Filled at start before any conversion runs, read only afterwards.
static user_func_entry s_user_funcs[MATTER_USER_FUNC_MAX];
static uint32_t s_user_func_cnt;

int matter_trans_init(void) { return 0; }

int matter_trans_expand_func_register(const char *name, mt_user_trans_func func)
{
    if (s_user_func_cnt >= MATTER_USER_FUNC_MAX) {
        PR_DEBUG("dp_engine expand_fun is full.");
        return -1;
    }
    user_func_entry *e = &s_user_funcs[s_user_func_cnt];
    e->func_num = (int32_t)(MATTER_USER_FUNC_BASE + 1 + s_user_func_cnt);
    mj_copy_cut(e->name, sizeof(e->name), name != nullptr ? name : "");
    e->func = func;
    s_user_func_cnt++;
    PR_DEBUG("dp_engine expandFunc register success. cnt:%d name:%s func_num:%d.", (int)s_user_func_cnt, e->name,
             (int)e->func_num);
    return 0;
}

mt_user_trans_func matter_trans_expand_func_get(int32_t func_num)
{
    for (uint32_t i = 0; i < s_user_func_cnt; i++) {
        if (s_user_funcs[i].func_num == func_num) {
            return s_user_funcs[i].func;
        }
    }
    return nullptr;
}

int matter_trans_one_rule(const char *dev_id, const transition_node *node, int direct, uint8_t *dpid,
                          mt_trans_dp *dp, mt_data *data)
{
    uint8_t id = (uint8_t)node->DPID;
    if (node->expand_type != 0) {
        mt_out_flush(); // expand rules and user functions print on their own
        int rc = direct == MATTER_TRANS_FRAME_TO_DP ? kora_dp_trans_expand_mt2dp(data, dp, node)
                                                    : kora_dp_trans_expand_dp2mt(dp, data, node);
        if (rc != 0) {
            PR_ERR("dp_engine trans used expand fail.");
            return -1;
        }
    } else {
        uint32_t num = direct == MATTER_TRANS_FRAME_TO_DP ? node->dp_mname : node->cluster_mname;
        if (num > MATTER_USER_FUNC_BASE) {
            mt_out_flush();
            mt_user_trans_func f = matter_trans_expand_func_get((int32_t)num);
            if (f == nullptr) {
                PR_ERR("dp_engine trans used user_func but method not register. %d", (int)num);
                return -1;
            }
            int rc = direct == MATTER_TRANS_FRAME_TO_DP ? f(dev_id, &id, data, dp) : f(dev_id, &id, dp, data);
            if (rc != 0) {
                PR_ERR("dp_engine trans used user_func fail.");
                return -1;
            }
        } else {
            mt_trans_func f = num != 0 ? mt_trans_func_get_by_id(num) : nullptr;
            if (f == nullptr) {
                mt_out_flush();
                PR_ERR("dp_engine not support this func_num[%d].", (int)num);
                return -1;
            }
            int rc = mt_trans_func_run(f, dp, data, direct, node->MFmt,
                                       node->MFmt_parsed ? &node->MFmt_params : nullptr);
            if (rc != 0) {
                mt_out_flush(); // after the lines the function held
                PR_ERR("dp_engine Function execution failure[%d]", rc);
                return -1;
            }
        }
    }
    *dpid = id;
    return 0;
}

// ---- rule searches ----

// The searches log every rule they take at debug level; its function name is looked up only when
// that line is printed.
void mt_log_rule_taken(const char *what, const char *dp_or_key, uint32_t num)
{
    const char *name = num <= MATTER_USER_FUNC_BASE ? mt_trans_func_name_get(num) : nullptr;
    PR_DEBUG("dp_engine %s[%s] func_name[%d %s]", what, dp_or_key, (int)num, name != nullptr ? name : "USER_REG");
}

static uint32_t rules_by_dpid(const trans_list *list, uint8_t dpid, const transition_node **out)
{
    uint32_t n = 0;
    for (uint32_t at = list->dp_head[dpid]; at != 0 && n < MATTER_RULES_MAX; at = list->dp_next[at - 1]) {
        uint32_t i = at - 1;
        if (list->dpid[i] != dpid) {
            continue;
        }
        const transition_node *node = list->node[i];
        if (mt_debug_on()) {
            char id[4];
            snprintf(id, sizeof(id), "%d", dpid);
            mt_log_rule_taken("dp_to_frame dp_id", id, node->cluster_mname);
        }
        out[n++] = node;
    }
    return n;
}

// ---- frames ----

matter_frame_list *matter_frame_list_new(uint32_t cap)
{
    matter_frame_list *l = (matter_frame_list *)pal_calloc(1, sizeof(*l) + (size_t)cap * sizeof(matter_frame *));
    if (l != nullptr) {
        l->matter_frame_cap = cap;
    }
    return l;
}

void matter_frame_free(matter_frame *frame)
{
    if (frame == nullptr) {
        return;
    }
    pal_free(frame->dev_id);
    pal_free(frame->fmt);
    pal_free(frame->msg);
    pal_free(frame);
}

void matter_frame_list_free(matter_frame_list *list)
{
    if (list == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < list->matter_frame_num; i++) {
        matter_frame_free(list->frames[i]);
    }
    pal_free(list);
}

static char *dup_text(const char *s)
{
    size_t n = strlen(s);
    char *d = (char *)pal_malloc(n + 1);
    if (d != nullptr) {
        memcpy(d, s, n + 1);
    }
    return d;
}

static matter_frame *frame_new(const transition_node *node, uint8_t subtp)
{
    matter_frame *f = (matter_frame *)pal_calloc(1, sizeof(*f));
    if (f == nullptr) {
        PR_ERR("Malloc fail");
        return nullptr;
    }
    f->subTp = subtp;
    f->cid = node->CID;
    f->ep = node->EPID;
    f->action = node->Act;
    return f;
}

static int frame_set_fmt(matter_frame *f, const char *fmt)
{
    if (fmt[0] == 0) {
        return 0;
    }
    f->fmt = dup_text(fmt);
    if (f->fmt == nullptr) {
        PR_ERR("malloc fmt fail");
        return -3;
    }
    return 0;
}

static int frame_set_payload(matter_frame *f, const uint8_t *bytes, uint32_t len)
{
    if (len == 0) {
        return 0;
    }
    if (bytes == nullptr || len > UINT16_MAX) {
        PR_ERR("dp_engine payload of %u bytes refused", len);
        return -1;
    }
    f->msg = (uint8_t *)pal_malloc(len);
    if (f->msg == nullptr) {
        PR_ERR("Malloc fail");
        return -3;
    }
    memcpy(f->msg, bytes, len);
    f->msg_len = (uint16_t)len;
    return 0;
}

static uint32_t le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

static int frames_push(matter_frame **frames, uint32_t *cnt, matter_frame *f)
{
    if (*cnt >= MATTER_DP_FRAMES_MAX) {
        PR_ERR("dp_engine one DP gives %d frames at most", MATTER_DP_FRAMES_MAX);
        matter_frame_free(f);
        return -1;
    }
    frames[(*cnt)++] = f;
    return 0;
}

// The frame takes the function's payload itself (data gives it up) rather than a copy.
static int frame_take_payload(matter_frame *f, mt_data *data)
{
    if (data->payload_len <= 0) {
        return 0;
    }
    if (data->payload == nullptr || data->payload_len > UINT16_MAX) {
        PR_ERR("dp_engine payload of %d bytes refused", (int)data->payload_len);
        return -1;
    }
    f->msg = data->payload;
    f->msg_len = (uint16_t)data->payload_len;
    data->payload = nullptr;
    data->payload_len = 0;
    return 0;
}

static int command_frame_build(const transition_node *node, mt_data *data, matter_frame **frames,
                               uint32_t *cnt)
{
    matter_frame *f = frame_new(node, MATTER_STYPE_COMMAND);
    if (f == nullptr) {
        return -3;
    }
    int rc = 0;
    if (data->payload_len == 1 && node->SID == 255) {
        f->cmd = data->payload[0];
    } else {
        f->cmd = node->SID;
        rc = frame_set_fmt(f, node->MFmt);
        if (rc == 0) {
            rc = frame_take_payload(f, data);
        }
    }
    if (rc != 0) {
        matter_frame_free(f);
        return rc;
    }
    return frames_push(frames, cnt, f);
}

static int event_frame_build(const transition_node *node, const mt_data *data, matter_frame **frames,
                             uint32_t *cnt)
{
    matter_frame *f = frame_new(node, MATTER_STYPE_EVENT);
    if (f == nullptr) {
        return -3;
    }
    int rc = frame_set_fmt(f, node->MFmt);
    if (rc == 0 && data->payload_len == MT_DATA_SUB_ID) {
        if (data->payload == nullptr) {
            rc = -1;
        } else {
            f->evt = le32(data->payload);
            uint32_t len = node->MFmt_total_len;
            PR_DEBUG("mt_data->payload_len %d", (int)len);
            if (len > 0) {
                f->msg = (uint8_t *)pal_calloc(1, len);
                if (f->msg == nullptr) {
                    PR_ERR("Malloc fail");
                    rc = -3;
                } else {
                    f->msg_len = (uint16_t)len;
                    // The multi-press events of the Switch cluster carry their count in byte 1.
                    if (node->CID == 0x003B && len >= 2) {
                        if (f->evt == 6) {
                            f->msg[1] = (uint8_t)(node->SID & 0xFF);
                        } else if (f->evt == 5) {
                            f->msg[1] = 2;
                        }
                    }
                }
            }
        }
    } else if (rc == 0) {
        f->evt = node->SID;
        if (data->payload_len > 0) {
            rc = frame_set_payload(f, data->payload, (uint32_t)data->payload_len);
        } else if (data->payload_len < 0) {
            rc = -1;
        }
    }
    if (rc != 0) {
        matter_frame_free(f);
        return rc;
    }
    return frames_push(frames, cnt, f);
}

// Appends the first element of the node's format to the frame's format array.
static int merge_fmt(matter_frame *f, const transition_node *node)
{
    PR_DEBUG("dp_engine Change msgFmt old:%s insert:%s", f->fmt != nullptr ? f->fmt : "NULL", node->MFmt);
    cJSON *old_fmt = f->fmt != nullptr ? cJSON_Parse(f->fmt) : nullptr;
    if (!cJSON_IsArray(old_fmt)) {
        PR_DEBUG("cJson parse old_fmt fail.");
        cJSON_Delete(old_fmt);
        return -1;
    }
    cJSON *new_fmt = cJSON_Parse(node->MFmt);
    if (new_fmt == nullptr) {
        PR_DEBUG("cJson parse new_fmt fail.");
        cJSON_Delete(old_fmt);
        return -1;
    }
    cJSON *first = cJSON_IsArray(new_fmt) ? cJSON_DetachItemFromArray(new_fmt, 0) : nullptr;
    cJSON_Delete(new_fmt);
    if (first == nullptr) {
        PR_ERR("json msg_fmt error");
        cJSON_Delete(old_fmt);
        return -1;
    }
    cJSON_AddItemToArray(old_fmt, first);
    char *text = cJSON_Print(old_fmt);
    cJSON_Delete(old_fmt);
    if (text == nullptr) {
        PR_ERR("malloc fmt fail");
        return -3;
    }
    char *copy = dup_text(text);
    cJSON_free(text);
    if (copy == nullptr) {
        PR_ERR("malloc fmt fail");
        return -3;
    }
    pal_free(f->fmt);
    f->fmt = copy;
    return 0;
}

static int attribute_insert(matter_frame *f, const transition_node *node, const mt_data *data)
{
    if (f->aNum >= MATTER_FRAME_ATTR_MAX) {
        PR_ERR("dp_engine a frame holds %d attributes at most", MATTER_FRAME_ATTR_MAX);
        return -1;
    }
    uint32_t i = f->aNum;
    if (data == nullptr) {
        f->aid[i] = node->SID;
        f->alen[i] = 0;
        f->aNum++;
        return 0;
    }
    if (data->payload_len < 0 || (data->payload_len > 0 && data->payload == nullptr) ||
        (uint32_t)f->msg_len + (uint32_t)data->payload_len > UINT16_MAX) {
        PR_ERR("dp_engine attribute payload of %d bytes refused", (int)data->payload_len);
        return -1;
    }
    uint32_t add = (uint32_t)data->payload_len;
    uint8_t *joined = nullptr;
    if (add > 0) {
        joined = (uint8_t *)pal_malloc(f->msg_len + add);
        if (joined == nullptr) {
            PR_ERR("Malloc fail");
            return -3;
        }
        if (f->msg_len > 0) {
            memcpy(joined, f->msg, f->msg_len);
        }
        memcpy(joined + f->msg_len, data->payload, add);
    }
    int rc = merge_fmt(f, node);
    if (rc != 0) {
        pal_free(joined);
        return rc;
    }
    if (joined != nullptr) {
        pal_free(f->msg);
        f->msg = joined;
        f->msg_len = (uint16_t)(f->msg_len + add);
    }
    f->aid[i] = node->SID;
    f->alen[i] = add;
    f->atype[i] = node->MFmt_single_type;
    f->aNum++;
    return 0;
}

// data null: a read access of the attribute.
static int attribute_frame_put(const transition_node *node, const mt_data *data, matter_frame **frames,
                               uint32_t *cnt)
{
    for (uint32_t i = 0; i < *cnt; i++) {
        matter_frame *f = frames[i];
        // One frame per cluster and endpoint: an attribute never moves to another endpoint.
        if (f->subTp == MATTER_STYPE_ATTRIBUTE && f->cid == node->CID && f->ep == node->EPID) {
            int rc = attribute_insert(f, node, data);
            if (rc != 0) {
                PR_ERR("dp_engine one mtData to attributeFrame insert fail.");
            }
            return rc;
        }
    }
    matter_frame *f = frame_new(node, MATTER_STYPE_ATTRIBUTE);
    if (f == nullptr) {
        PR_ERR("dp_engine one mtData to attributeFrame create fail.");
        return -3;
    }
    int rc = 0;
    f->aNum = 1;
    f->aid[0] = node->SID;
    if (data == nullptr) {
        f->action = 3;
    } else if (data->payload_len < 0) {
        rc = -1;
    } else {
        f->atype[0] = node->MFmt_single_type;
        f->alen[0] = (uint32_t)data->payload_len;
        rc = frame_set_fmt(f, node->MFmt);
        if (rc == 0) {
            rc = frame_set_payload(f, data->payload, (uint32_t)data->payload_len);
        }
    }
    if (rc != 0) {
        matter_frame_free(f);
        PR_ERR("dp_engine one mtData to attributeFrame create fail.");
        return rc;
    }
    return frames_push(frames, cnt, f);
}

static int mt_data_put_to_frames(const transition_node *node, mt_data *data, matter_frame **frames,
                                 uint32_t *cnt)
{
    int rc = -1;
    switch (node->SType) {
    case MATTER_STYPE_COMMAND:
        rc = command_frame_build(node, data, frames, cnt);
        if (rc != 0) {
            PR_ERR("dp_engine one mtData to commandFrame fail.%d", rc);
        }
        break;
    case MATTER_STYPE_ATTRIBUTE: rc = attribute_frame_put(node, data, frames, cnt); break;
    case MATTER_STYPE_EVENT:
        rc = event_frame_build(node, data, frames, cnt);
        if (rc != 0) {
            PR_ERR("dp_engine one mtData to commandFrame fail.%d", rc);
        }
        break;
    default: break;
    }
    return rc;
}

// Moves one DP's frames into the output list; refused whole (and freed) when they do not fit.
static void frames_to_output(matter_frame **frames, uint32_t cnt, matter_frame_list *out)
{
    if (out->matter_frame_num + cnt > out->matter_frame_cap) {
        PR_ERR("dp_engine output list full: %u frames, room for %u", out->matter_frame_num + cnt,
               out->matter_frame_cap);
        for (uint32_t i = 0; i < cnt; i++) {
            matter_frame_free(frames[i]);
        }
        return;
    }
    memcpy(&out->frames[out->matter_frame_num], frames, cnt * sizeof(matter_frame *));
    out->matter_frame_num += cnt;
}

int mt_trans_dp_release(mt_trans_dp *dp)
{
    if (dp == nullptr) {
        PR_ERR("Invalid param");
        return -2;
    }
    if (dp->type == MT_TRANS_DP_RAW) {
        pal_free(dp->raw);
        dp->raw = nullptr;
    } else if (dp->mt_obj_dp != nullptr && dp->mt_obj_dp->type == PROP_STR) {
        pal_free(dp->mt_obj_dp->value.dp_str);
        dp->mt_obj_dp->value.dp_str = nullptr;
    }
    return 0;
}

static void mt_data_release(mt_data *d)
{
    pal_free(d->payload);
    d->payload = nullptr;
    d->payload_len = 0;
}

// ---- DPs to frames ----

MATTER_DP_T *mt_file_hold(const char *file_key)
{
    MATTER_DP_T *file = nullptr;
    return kora_matter_file_map_find_by_file_key(file_key, &file) == 0 ? file : nullptr;
}

// file: the command's translation file, or null when it was not found.
static int obj_dp_to_frames(const char *file_key, const MATTER_DP_T *file, const char *dev_id,
                            const obj_dp_data *entry, int direct, matter_frame **frames, uint32_t *cnt)
{
    if (file == nullptr) {
        PR_ERR("dp_engine not find trans_file_node.%s", file_key);
        return -1;
    }
    const transition_node *rules[MATTER_RULES_MAX];
    uint32_t n = rules_by_dpid(mt_rule_list(file, direct), entry->dpid, rules);
    if (n == 0) {
        PR_ERR("dp_engine find trans_node fail use common_protocol dpID[%d] ", entry->dpid);
        return kora_matter_com_dp_to_frame(entry, nullptr, 0, cnt, frames, MATTER_DP_FRAMES_MAX);
    }
    int rc = -1;
    mt_data data = {nullptr, 0};
    for (uint32_t r = 0; r < n; r++) {
        mt_data_release(&data);
        // From DP to frame the DP's text is only read: the holder borrows the entry's value.
        mt_obj_value holder = {};
        holder.type = entry->type;
        if (entry->type <= PROP_BITMAP) {
            holder.value = entry->value;
        }
        mt_trans_dp dp = {&holder, nullptr, MT_TRANS_DP_OBJ};
        PR_DEBUG("dp_engine start trans dpId:%d.", entry->dpid);
        uint8_t dpid = entry->dpid;
        rc = matter_trans_one_rule(dev_id, rules[r], MATTER_TRANS_DP_TO_FRAME, &dpid, &dp, &data);
        if (rc != 0) {
            PR_ERR("dp_engine transition DP_TO_FRAME fail. file_key[%s] dev_id[%s] dpId[%d]", file_key,
                   dev_id != nullptr ? dev_id : "", entry->dpid);
            continue;
        }
        rc = mt_data_put_to_frames(rules[r], &data, frames, cnt);
        if (rc != 0) {
            PR_ERR("dp_engine put mtData to output fail. file_key[%s] dev_id[%s] dpId[%d]", file_key,
                   dev_id != nullptr ? dev_id : "", entry->dpid);
        }
    }
    mt_data_release(&data);
    return rc;
}

int matter_trans_obj_dps_to_frames(const char *file_key, const recv_obj_dp_cmd *cmd, matter_frame_list *out,
                                   int direct)
{
    if (file_key == nullptr || cmd == nullptr || out == nullptr) {
        return -1;
    }
    MATTER_DP_T *file = cmd->dps_cnt > 0 ? mt_file_hold(file_key) : nullptr;
    for (uint32_t i = 0; i < cmd->dps_cnt; i++) {
        matter_frame *frames[MATTER_DP_FRAMES_MAX];
        uint32_t cnt = 0;
        int rc = obj_dp_to_frames(file_key, file, cmd->cid, &cmd->dps[i], direct, frames, &cnt);
        if (rc == 0 || cnt > 0) {
            frames_to_output(frames, cnt, out);
        } else {
            PR_ERR("dp_engine dp to frame down err, dpCnt[%d] i[%d]", (int)cmd->dps_cnt, (int)i);
        }
    }
    kora_dp_eng_file_node_free(file);
    return out->matter_frame_num > 0 ? 0 : -1;
}

int matter_trans_raw_dp_to_frames(const char *file_key, const recv_raw_dp_cmd *cmd, matter_frame_list *out,
                                  int direct)
{
    if (file_key == nullptr || cmd == nullptr || out == nullptr) {
        return -1;
    }
    MATTER_DP_T *file = nullptr;
    if (kora_matter_file_map_find_by_file_key(file_key, &file) != 0) {
        PR_ERR("dp_engine not find trans_file_node.%s", file_key);
        return -1;
    }
    matter_frame *frames[MATTER_DP_FRAMES_MAX];
    uint32_t cnt = 0;
    const transition_node *rules[MATTER_RULES_MAX];
    uint32_t n = rules_by_dpid(mt_rule_list(file, direct), cmd->dpid, rules);
    int rc = -1;
    if (n == 0) {
        PR_ERR("dp_engine find trans_node fail use common_protocol dpID[%d] ", cmd->dpid);
        kora_dp_eng_file_node_free(file);
        rc = kora_matter_com_dp_to_frame(nullptr, cmd, 1, &cnt, frames, MATTER_DP_FRAMES_MAX);
    } else {
        if (cmd->len > INT32_MAX - sizeof(mt_raw_blob)) {
            kora_dp_eng_file_node_free(file);
            return -1;
        }
        mt_raw_blob *blob = (mt_raw_blob *)pal_malloc(sizeof(mt_raw_blob) + cmd->len);
        if (blob == nullptr) {
            PR_ERR("Malloc fail");
            kora_dp_eng_file_node_free(file);
            return -1;
        }
        blob->len = (int32_t)cmd->len;
        memcpy(blob->data, cmd->data, cmd->len);
        mt_data data = {nullptr, 0};
        for (uint32_t r = 0; r < n; r++) {
            mt_data_release(&data);
            mt_trans_dp dp = {nullptr, blob, MT_TRANS_DP_RAW};
            PR_DEBUG("dp_engine start trans raw dpId:%d.", cmd->dpid);
            uint8_t dpid = cmd->dpid;
            rc = matter_trans_one_rule(cmd->cid, rules[r], MATTER_TRANS_DP_TO_FRAME, &dpid, &dp, &data);
            if (rc != 0) {
                PR_ERR("dp_engine transition DP_TO_FRAME fail. file_key[%s] dev_id[%s] dpId[%d]", file_key,
                       cmd->cid != nullptr ? cmd->cid : "", cmd->dpid);
                continue;
            }
            rc = mt_data_put_to_frames(rules[r], &data, frames, &cnt);
            if (rc != 0) {
                PR_ERR("dp_engine put mtData to output fail. file_key[%s] dev_id[%s] dpId[%d]", file_key,
                       cmd->cid != nullptr ? cmd->cid : "", cmd->dpid);
            }
        }
        mt_data_release(&data);
        pal_free(blob);
        kora_dp_eng_file_node_free(file);
    }
    if (rc != 0 && cnt == 0) {
        PR_ERR("dp_engine raw_dp to frame %s err.", mt_direct_name(direct));
    } else {
        frames_to_output(frames, cnt, out);
    }
    return out->matter_frame_num > 0 ? 0 : -1;
}

int matter_trans_dps_read_frames(const char *file_key, const recv_obj_dp_cmd *dps, matter_frame_list *out)
{
    if (file_key == nullptr || dps == nullptr || out == nullptr) {
        return -1;
    }
    for (uint32_t i = 0; i < dps->dps_cnt; i++) {
        matter_frame *frames[MATTER_DP_FRAMES_MAX];
        uint32_t cnt = 0;
        int rc = -1;
        uint8_t dpid = dps->dps[i].dpid;
        MATTER_DP_T *file = nullptr;
        if (kora_matter_file_map_find_by_file_key(file_key, &file) != 0) {
            PR_ERR("dp_engine not find trans_file_node.%s", file_key);
        } else {
            const transition_node *rules[MATTER_RULES_MAX];
            uint32_t n = rules_by_dpid(&file->up_list, dpid, rules);
            if (n == 0) {
                PR_ERR("dp_engine find trans_node error,dpID[%d] errCode[%d]", dpid, -1);
            }
            for (uint32_t r = 0; r < n; r++) {
                if (rules[r]->SType != MATTER_STYPE_ATTRIBUTE || rules[r]->Act != 5) {
                    continue;
                }
                PR_DEBUG("dp_engine read dpId:%d.", dpid);
                rc = attribute_frame_put(rules[r], nullptr, frames, &cnt);
                if (rc != 0) {
                    PR_ERR("dp_engine put read attr to output fail. file_key[%s] dev_id[%s] dpId[%d]", file_key,
                           dps->cid != nullptr ? dps->cid : "", dpid);
                }
            }
            kora_dp_eng_file_node_free(file);
        }
        if (rc == 0 || cnt > 0) {
            frames_to_output(frames, cnt, out);
        } else {
            PR_ERR("dp_engine dp to zcl up err, dpCnt[%d] i[%d]", (int)dps->dps_cnt, (int)i);
        }
    }
    return out->matter_frame_num > 0 ? 0 : -1;
}
