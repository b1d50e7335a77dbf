#include "kora_matter_eng_inf.h"

#include "kora_matter_com_protocol.h"
#include "uf_file.h"
#include "uni_utilities.h"

#include "pal_log.h"
#include "pal_system.h"

#include <stdio.h>
#include <string.h>

#define RAW_LOG_BUF 512

int kora_matter_eng_init(const matter_mutex_intf *intf)
{
    if (intf == nullptr) {
        PR_ERR("Invalid param");
        return -2;
    }
    int rc = matter_mutex_intf_init(intf);
    if (rc != 0) {
        PR_ERR("matter_mutex_intf_init fail.%d", rc);
        return rc;
    }
    PR_DEBUG("matter_mutex_intf_init success.");
    rc = kora_matter_file_map_init();
    if (rc != 0) {
        PR_ERR("kora_matter_eng_init fail.%d", rc);
        return rc;
    }
    PR_DEBUG("kora_matter_eng_init success.");
    matter_trans_init();
    return 0;
}

// ---- files ----

int kora_dp_eng_read_json_from_file(const char *path, cJSON **out)
{
    if (path == nullptr || out == nullptr) {
        return -2;
    }
    PR_DEBUG("ufopen trans_file_name:%s.", path);
    UF_FILE *fp = ufopen(path, "r");
    if (fp == nullptr) {
        PR_DEBUG("ufopen matter_dp_json file fail.%s", path);
        return -1;
    }
    int size = ufgetsize(path);
    PR_DEBUG("matter_dp json file size:%d", size);
    if (size < 0) {
        ufclose(fp);
        return -1;
    }
    char *buf = (char *)pal_calloc(1, (size_t)size + 1);
    if (buf == nullptr) {
        PR_ERR("Malloc trans_file_p fail.");
        ufclose(fp);
        return -3;
    }
    int rc = 0;
    int got = 0;
    while (got < size) {
        int n = ufread(fp, (unsigned char *)buf + got, size - got);
        if (n <= 0) {
            PR_ERR("read error.%s", path);
            rc = -1;
            break;
        }
        got += n;
    }
    if (rc == 0) {
        *out = cJSON_Parse(buf);
        if (*out == nullptr) {
            PR_ERR("parse cJSON fail.");
            rc = -8;
        }
    }
    pal_free(buf);
    ufclose(fp);
    return rc;
}

int kora_dp_eng_file_insert(const char *path, const char *file_key)
{
    if (path == nullptr || file_key == nullptr) {
        PR_DEBUG("Invalid param");
        return -2;
    }
    if (kora_matter_file_map_check_exist(file_key) == 1) {
        PR_DEBUG("kora_dp_eng_file_insert file_key exist,%s", file_key);
        return 0;
    }
    cJSON *tree = nullptr;
    int rc = kora_dp_eng_read_json_from_file(path, &tree);
    if (rc != 0) {
        PR_ERR("_read_json_from_file fail, %s", path);
        return rc;
    }
    rc = kora_matter_file_map_insert(tree, file_key);
    cJSON_Delete(tree);
    return rc;
}

int kora_dp_eng_file_insert_by_str(const char *text, const char *file_key)
{
    if (text == nullptr || file_key == nullptr) {
        PR_DEBUG("Invalid param");
        return -2;
    }
    if (kora_matter_file_map_check_exist(file_key) == 1) {
        PR_DEBUG("kora_dp_eng_file_insert file_key exist,%s", file_key);
        return 0;
    }
    cJSON *tree = cJSON_Parse(text);
    if (tree == nullptr) {
        PR_ERR("parse cJSON fail.");
        return -8;
    }
    int rc = kora_matter_file_map_insert(tree, file_key);
    cJSON_Delete(tree);
    return rc;
}

int kora_dp_eng_file_exist(const char *file_key) { return kora_matter_file_map_check_exist(file_key); }

int kora_dp_eng_file_remove(const char *file_key) { return kora_matter_file_map_remove(file_key); }

int kora_dp_eng_file_clear(void) { return kora_matter_file_map_clear(); }

// ---- pieces of a file ----

// Runs piece(file) on the loaded file of the key and gives the file back: the piece's result, or
// -1 (with the debug line absent_fmt) when the key is not loaded.
template <typename Piece> static int with_file(const char *file_key, const char *absent_fmt, Piece piece)
{
    MATTER_DP_T *file = nullptr;
    if (file_key == nullptr || kora_matter_file_map_find_by_file_key(file_key, &file) != 0) {
        PR_DEBUG(absent_fmt, file_key != nullptr ? file_key : "");
        return -1;
    }
    int rc = piece(file);
    kora_dp_eng_file_node_free(file);
    return rc;
}

// A copy of size bytes (0, or -3 without memory).
static int copy_bytes(const void *src, size_t size, void **out)
{
    void *copy = pal_malloc(size);
    if (copy == nullptr) {
        PR_ERR("Malloc fail");
        return -3;
    }
    memcpy(copy, src, size);
    *out = copy;
    return 0;
}

int kora_dp_engine_get_pro_data(const char *file_key, char **out)
{
    if (out == nullptr) {
        return -2;
    }
    return with_file(file_key, "kora_dp_engine_get_pro_data file not exist, %s", [out](MATTER_DP_T *file) {
        if (file->pro_data == nullptr) {
            PR_DEBUG("dp_engine no pro_data");
            return -1;
        }
        return copy_bytes(file->pro_data, strlen(file->pro_data) + 1, (void **)out) == 0 ? 0 : -1;
    });
}

int kora_dp_eng_get_z3_des(const char *file_key, mt_des **out)
{
    if (out == nullptr) {
        return -2;
    }
    return with_file(file_key, "kora_dp_eng_get_z3_des file not exist, %s", [out](MATTER_DP_T *file) {
        if (file->des == nullptr) {
            return -1;
        }
        if (kora_dp_eng_file_map_copy_mt_des(file->des, out) != 0) {
            PR_ERR("copy z3Des fail");
            return -1;
        }
        return 0;
    });
}

// The command of the description: a later match wins (out-commands over in-commands, a later
// cluster or endpoint over an earlier one).
static const mt_des_cmd *find_z3_cmd(const mt_des *des, uint32_t cid, uint32_t cmd_id)
{
    const mt_des_cmd *found = nullptr;
    for (uint32_t e = 0; des != nullptr && e < des->ep_num; e++) {
        const mt_des_ep *ep = &des->eps[e];
        for (uint32_t c = 0; c < ep->cluster_num; c++) {
            const mt_des_cluster *cl = &ep->clusters[c];
            if (cl->CID != cid) {
                continue;
            }
            const mt_des_cmd *lists[2] = {cl->icmds, cl->ocmds};
            const uint8_t nums[2] = {cl->icmd_num, cl->ocmd_num};
            for (int l = 0; l < 2; l++) {
                for (uint32_t k = 0; lists[l] != nullptr && k < nums[l]; k++) {
                    if (lists[l][k].CmdID == cmd_id) {
                        found = &lists[l][k];
                        break;
                    }
                }
            }
        }
    }
    return found;
}

int kora_dp_eng_get_z3_cmd(const char *file_key, uint32_t cid, uint32_t cmd_id, mt_des_cmd **out)
{
    if (out == nullptr) {
        return -2;
    }
    return with_file(file_key, "kora_dp_eng_get_z3_des file not exist, %s", [&](MATTER_DP_T *file) {
        const mt_des_cmd *found = find_z3_cmd(file->des, cid, cmd_id);
        if (found == nullptr) {
            return -1;
        }
        mt_des_cmd *copy = (mt_des_cmd *)pal_calloc(1, sizeof(*copy));
        if (copy == nullptr) {
            PR_ERR("Malloc fail");
            return -1;
        }
        copy->CmdID = found->CmdID;
        if (found->fmt_num > 0 &&
            copy_bytes(found->fmt, found->fmt_num * sizeof(mt_des_fmt_entry), (void **)&copy->fmt) != 0) {
            pal_free(copy);
            return -1;
        }
        copy->fmt_num = copy->fmt != nullptr ? found->fmt_num : 0;
        *out = copy;
        return 0;
    });
}

int kora_dp_eng_get_subscribeList(const char *file_key, subscribe_list **out)
{
    if (out == nullptr) {
        return -2;
    }
    return with_file(file_key, "kora_dp_eng_get_subscribeList file not exist, %s", [out](MATTER_DP_T *file) {
        if (file->sub_list == nullptr) {
            return -1;
        }
        if (kora_dp_eng_file_map_copy_subscribeList(file->sub_list, out) != 0) {
            PR_ERR("kora_dp_eng_file_map_copy_subscribeList fail");
            return -1;
        }
        return 0;
    });
}

int kora_dp_eng_get_read_table(const char *file_key, read_table **out)
{
    if (out == nullptr) {
        return -2;
    }
    return with_file(file_key, "dp_engine kora_dp_eng_get_read_table file not exist, %s", [out](MATTER_DP_T *file) {
        if (file->rd_table == nullptr) {
            return -1;
        }
        size_t size = sizeof(read_table) + file->rd_table->num * sizeof(read_table_entry);
        return copy_bytes(file->rd_table, size, (void **)out);
    });
}

int kora_dp_eng_get_powerSource(const char *file_key, uint8_t *out)
{
    if (out == nullptr) {
        return -2;
    }
    return with_file(file_key, "dp_engine kora_dp_eng_get_powerSource file not exist, %s", [out](MATTER_DP_T *file) {
        *out = file->power_source;
        return file->power_source == 255 ? -1 : 0;
    });
}

// ---- logs of what goes in and out ----

static bool debug_on(void)
{
    LOG_LEVEL level = LOG_LEVEL_ERR;
    return pal_log_get_level(&level) == 0 && level >= LOG_LEVEL_DEBUG;
}

static char *hex_text(const uint8_t *bytes, uint32_t len, uint32_t max_chars)
{
    uint32_t n = len;
    if (max_chars > 0 && n * 2 + 1 > max_chars) {
        n = (max_chars - 1) / 2;
    }
    char *s = (char *)pal_malloc(n * 2 + 1);
    if (s != nullptr) {
        uni_bytes2hexstr_case(s, bytes, n, 0);
        s[n * 2] = 0;
    }
    return s;
}

static void log_frame(const matter_frame *f)
{
    char *payload = hex_text(f->msg, f->msg != nullptr ? f->msg_len : 0, 0);
    if (payload == nullptr) {
        PR_ERR("malloc payload_tmp fail");
        return;
    }
    const char *fmt = f->fmt != nullptr ? f->fmt : "NULL";
    if (f->subTp == MATTER_STYPE_COMMAND) {
        PR_DEBUG("cid[0x%08X] ep[%d] subTp[%d] cmd[%d] action[%d] msg_len[%d] fmt[%s] payload[%s]", f->cid, f->ep,
                 f->subTp, (int)f->cmd, (int)f->action, f->msg_len, fmt, payload);
    } else if (f->subTp == MATTER_STYPE_ATTRIBUTE) {
        uint32_t n = f->aNum < MATTER_FRAME_ATTR_MAX ? f->aNum : MATTER_FRAME_ATTR_MAX;
        char *attrs = (char *)pal_malloc(n * 32 + 1);
        if (attrs == nullptr) {
            PR_ERR("malloc attr_str fail");
        } else {
            size_t at = 0;
            attrs[0] = 0;
            for (uint32_t i = 0; i < n; i++) {
                at += (size_t)snprintf(attrs + at, n * 32 + 1 - at, "aid[0x%08X]alen[0x%02X]", f->aid[i], f->alen[i]);
            }
            PR_DEBUG("cid[0x%08X] ep[%d] subTp[%d] aNum[%d] %s action[%d] msg_len[%d] fmt[%s] payload[%s]", f->cid,
                     f->ep, f->subTp, (int)f->aNum, attrs, (int)f->action, f->msg_len, fmt, payload);
            pal_free(attrs);
        }
    } else if (f->subTp == MATTER_STYPE_EVENT) {
        PR_DEBUG("cid[0x%08X] ep[%d] subTp[%d] evt[%d] action[%d] msg_len[%d] fmt[%s] payload[%s]", f->cid, f->ep,
                 f->subTp, (int)f->evt, (int)f->action, f->msg_len, fmt, payload);
    }
    pal_free(payload);
}

static void log_frames(const char *what, const matter_frame_list *l)
{
    if (!debug_on()) {
        return;
    }
    PR_DEBUG("dp_engine %s frames_num:%d", what, (int)l->matter_frame_num);
    for (uint32_t i = 0; i < l->matter_frame_num; i++) {
        log_frame(l->frames[i]);
    }
}

static void log_obj_dp(const obj_dp_data *d)
{
    switch (d->type) {
    case PROP_BOOL: PR_DEBUG("dpId[%d] dpType[%d] dp_bool[%d]", d->dpid, d->type, (int)d->value.dp_bool); break;
    case PROP_VALUE: PR_DEBUG("dpId[%d] dpType[%d] dp_value[%d]", d->dpid, d->type, (int)d->value.dp_value); break;
    case PROP_STR:
        PR_DEBUG("dpId[%d] dpType[%d] dp_str[%s]", d->dpid, d->type, d->value.dp_str != nullptr ? d->value.dp_str : "");
        break;
    case PROP_ENUM: PR_DEBUG("dpId[%d] dpType[%d] dp_enum[%d]", d->dpid, d->type, (int)d->value.dp_enum); break;
    case PROP_BITMAP: PR_DEBUG("dpId[%d] dpType[%d] dp_bitmap[%d]", d->dpid, d->type, (int)d->value.dp_bitmap); break;
    default: break;
    }
}

static void log_raw_dp(uint8_t dpid, const uint8_t *data, uint32_t len)
{
    char *s = hex_text(data, len, RAW_LOG_BUF);
    if (s != nullptr) {
        PR_DEBUG("dpId[%d] dpLen[%d] dpRaw[%s]", dpid, (int)len, s);
        pal_free(s);
    }
}

// ---- translation ----

static int check_obj_cmd(const recv_obj_dp_cmd *cmd)
{
    if (cmd == nullptr || cmd->dps_cnt == 0) {
        PR_ERR("dp_engine input obj_dp num == 0");
        return -2;
    }
    if (debug_on()) {
        PR_DEBUG("dp_engine IN obj dps_num:%d", (int)cmd->dps_cnt);
        for (uint32_t i = 0; i < cmd->dps_cnt; i++) {
            log_obj_dp(&cmd->dps[i]);
        }
    }
    return 0;
}

static int check_frames(const matter_frame_list *in)
{
    if (in == nullptr || in->matter_frame_num == 0) {
        PR_ERR("dp_engine input matter_frmae_num == 0");
        return -2;
    }
    for (uint32_t i = 0; i < in->matter_frame_num; i++) {
        if (in->frames[i] == nullptr) {
            PR_ERR("input->matter_frame_num == %d && input->frames[%d] == NULL", (int)in->matter_frame_num, (int)i);
            return -2;
        }
        if (in->frames[i]->msg_len != 0 && in->frames[i]->msg == nullptr) {
            PR_ERR("0 != input->frames[%d]->header.msg_len && input->frames[%d]->msg == NULL", (int)i, (int)i);
            return -2;
        }
    }
    log_frames("IN", in);
    return 0;
}

static int obj_to_frames(const char *file_key, const recv_obj_dp_cmd *cmd, matter_frame_list *out, int direct)
{
    if (file_key == nullptr || out == nullptr) {
        PR_DEBUG("Invalid param");
        return -2;
    }
    if (check_obj_cmd(cmd) != 0) {
        return -2;
    }
    int rc = matter_trans_obj_dps_to_frames(file_key, cmd, out, direct);
    log_frames("OUT", out);
    return rc;
}

int kora_dp_eng_obj_dp_to_frames_down(const char *file_key, const recv_obj_dp_cmd *cmd, matter_frame_list *out)
{
    return obj_to_frames(file_key, cmd, out, MATTER_DIRECT_DOWN);
}

int kora_dp_eng_obj_dp_to_frames_up(const char *file_key, const recv_obj_dp_cmd *cmd, matter_frame_list *out)
{
    return obj_to_frames(file_key, cmd, out, MATTER_DIRECT_UP);
}

static int raw_to_frames(const char *file_key, const recv_raw_dp_cmd *cmd, matter_frame_list *out, int direct)
{
    if (file_key == nullptr || out == nullptr || cmd == nullptr || cmd->len == 0) {
        PR_DEBUG("Invalid param");
        return -2;
    }
    if (debug_on()) {
        log_raw_dp(cmd->dpid, cmd->data, cmd->len);
    }
    int rc = matter_trans_raw_dp_to_frames(file_key, cmd, out, direct);
    log_frames("OUT", out);
    return rc;
}

int kora_dp_eng_raw_dp_to_frames_down(const char *file_key, const recv_raw_dp_cmd *cmd, matter_frame_list *out)
{
    return raw_to_frames(file_key, cmd, out, MATTER_DIRECT_DOWN);
}

int kora_dp_eng_raw_dp_to_frames_up(const char *file_key, const recv_raw_dp_cmd *cmd, matter_frame_list *out)
{
    return raw_to_frames(file_key, cmd, out, MATTER_DIRECT_UP);
}

int kora_dp_eng_dp_read_to_frames(const char *file_key, const recv_obj_dp_cmd *req, matter_frame_list *out)
{
    if (file_key == nullptr || req == nullptr || out == nullptr) {
        PR_DEBUG("Invalid param");
        return -2;
    }
    int rc = matter_trans_dps_read_frames(file_key, req, out);
    log_frames("OUT", out);
    return rc;
}

static void log_dps_out(const obj_dp_data *obj, uint32_t obj_cnt, mt_raw_dp_record *const *raws, uint32_t from,
                        uint32_t raw_cnt)
{
    if (!debug_on()) {
        return;
    }
    PR_DEBUG("dp_engine %s obj dps_num:%d", "OUT", (int)obj_cnt);
    for (uint32_t i = 0; obj != nullptr && i < obj_cnt; i++) {
        log_obj_dp(&obj[i]);
    }
    for (uint32_t i = from; i < raw_cnt; i++) {
        PR_DEBUG("dp_engine %s raw dp_len:%d", "OUT", (int)raws[i]->len);
        log_raw_dp(raws[i]->dpid, raws[i]->data, raws[i]->len);
    }
}

static int frames_to_dps(const char *file_key, const matter_frame_list *in, obj_dp_data **obj, uint32_t *obj_cnt,
                         mt_raw_dp_record **raws, uint32_t *raw_cnt, uint32_t raw_cap, int direct)
{
    if (file_key == nullptr || obj == nullptr || obj_cnt == nullptr || raws == nullptr || raw_cnt == nullptr) {
        PR_DEBUG("Invalid param");
        return -2;
    }
    if (check_frames(in) != 0) {
        return -2;
    }
    uint32_t raw_from = *raw_cnt;
    uint32_t obj_before = *obj_cnt;
    obj_dp_data *obj_before_p = *obj;
    int rc = matter_trans_frames_to_dps(file_key, in, obj, obj_cnt, raws, raw_cnt, raw_cap, direct);
    bool new_obj = *obj != obj_before_p || *obj_cnt != obj_before;
    log_dps_out(new_obj ? *obj : nullptr, new_obj ? *obj_cnt : 0, raws, raw_from, *raw_cnt);
    return rc;
}

int kora_dp_eng_frames_to_dps_up(const char *file_key, const matter_frame_list *in, obj_dp_data **obj,
                                 uint32_t *obj_cnt, mt_raw_dp_record **raws, uint32_t *raw_cnt, uint32_t raw_cap,
                                 char **json, uint32_t *json_len)
{
    int rc = frames_to_dps(file_key, in, obj, obj_cnt, raws, raw_cnt, raw_cap, MATTER_DIRECT_UP);
    if (rc == -2) {
        return rc;
    }
    if (json != nullptr && json_len != nullptr) {
        matter_trans_frames_to_read_json(file_key, in, json, json_len);
    }
    return rc;
}

int kora_dp_eng_frames_to_dps_down(const char *file_key, const matter_frame_list *in, obj_dp_data **obj,
                                   uint32_t *obj_cnt, mt_raw_dp_record **raws, uint32_t *raw_cnt,
                                   uint32_t raw_cap)
{
    return frames_to_dps(file_key, in, obj, obj_cnt, raws, raw_cnt, raw_cap, MATTER_DIRECT_DOWN);
}

// ---- helpers ----

int kora_dp_eng_frames_filter_com(matter_frame_list *list, int mode) { return kora_matter_com_frames_filter(list, mode); }

int kora_dp_eng_user_func_register(const char *name, mt_user_trans_func func)
{
    return matter_trans_expand_func_register(name, func);
}

int kora_dp_eng_ptr_list_append(void **dst, uint32_t *cnt, uint32_t dst_cap, void *const *src, uint32_t num)
{
    if (num == 0) {
        return 0;
    }
    if (dst == nullptr || cnt == nullptr || src == nullptr || *cnt > dst_cap || num > dst_cap - *cnt) {
        return -2;
    }
    memcpy(&dst[*cnt], src, num * sizeof(void *));
    *cnt += num;
    return 0;
}
