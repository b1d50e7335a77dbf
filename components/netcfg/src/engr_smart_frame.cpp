// The engineering DP engine: module state and start, the command path (validation against the
// device's DP records, recording for reliable transfer, dispatch to the application and the
// immediate answer of unchanged values), the reliable transfer, the composer and the LAN tools.
#include "engr_smart_frame.h"
#include "engr_dp_report.h"

#include "app_agent_engr.h"
#include "com_mmod.h"
#include "gw_cntl.h"
#include "gw_engineer.h"
#include "gw_netcfg_upper.h"
#include "group_scene_serve.h"
#include "log_seq.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "uni_time.h"

#include <mbedtls/base64.h>

#include <stdarg.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

#define ENGR_SF_SWEEP_MS 200u
#define ENGR_SF_MSG_NUM 3
#define ENGR_SF_MSG_CMD 0
#define ENGR_SF_MSG_SCENE_PANEL 1
#define ENGR_SF_MSG_SWEEP 2
#define ENGR_SF_MSG_NONE 0xFFFF
#define ENGR_SF_RETRANS_DEF_MS 1000u
#define ENGR_SF_RETRANS_LATE_MS 10000u
#define ENGR_SF_RETRANS_MAX 4u // the fifth send is the last
#define ENGR_SF_CONFIRM_GAP_MS 99u
#define ENGR_SF_DPID_PREHANDLE 200
#define ENGR_SF_COMPOSE_MAX 256
#define ENGR_SF_LAN_SCENE_PANEL 248

struct engr_sf_state {
    uint16_t msg_id[ENGR_SF_MSG_NUM] = {ENGR_SF_MSG_NONE, ENGR_SF_MSG_NONE, ENGR_SF_MSG_NONE}; // command, scene panel, sweep
    CMMOD_TM_MSG_S *sync_tm = nullptr;
    CMMOD_TM_MSG_S *sweep_tm = nullptr;
    uint32_t serial = 0;
    bool serial_set = false;
    MUTEX_HANDLE mutex = nullptr;
    sf_dev_ops *dev_ops = nullptr;
    ENGR_SF_DP_PREHANDLE pre[ENGR_SF_PREHANDLE_MAX] = {};
    uint32_t pre_cnt = 0;
    bool inited = false;
};

engr_sf_state s_sf;

uint32_t now_ms()
{
    return (uint32_t)uni_time_get_uptime_ms();
}

const char *gw_id()
{
    return get_gw_cntl()->gw_if.id;
}

bool is_gw_id(const char *id)
{
    return !id || !id[0] || strcasecmp(id, gw_id()) == 0;
}

// ---- command path ----

struct cmd_ctx {
    uint8_t src;
    uint8_t ctype;
    const char *mbid;
    const char *dev_id; // null: the gateway
    DEV_CNTL_N_S *dev;
};

// The enum index of a name, or -1.
int enum_index(const DP_CNTL_S *dp, const char *name)
{
    for (int i = 0; i < dp->prop.prop_enum.cnt; i++)
        if (dp->prop.prop_enum.pp_enum[i] && strcmp(dp->prop.prop_enum.pp_enum[i], name) == 0)
            return i;
    return -1;
}

// Deletes the members that name no DP of the device (or that a DP pre-handler took); the scan
// starts again after each deletion. The number of object DPs left.
int validate(const cmd_ctx &c, cJSON *dps)
{
    for (bool again = true; again;) {
        again = false;
        for (cJSON *m = dps->child; m; m = m->next) {
            int id = atoi(m->string ? m->string : "") & 0xFFFF;
            bool drop = false;
            if (id >= ENGR_SF_DPID_PREHANDLE) {
                for (uint32_t i = 0; i < s_sf.pre_cnt && !drop; i++) {
                    if (s_sf.pre[i]((uint16_t)id, m, dps) == ENGR_SF_DP_DONE) {
                        PR_DEBUG("dpid:%d already process", id);
                        drop = true;
                    }
                }
            }
            DP_CNTL_S *dp = drop ? nullptr : engr_sf_find_dp_cntl(c.dev, (uint8_t)id);
            if (!drop && (!dp || id > 255)) {
                PR_ERR("DP ID %d Invalid", id);
                drop = true;
            }
            if (drop) {
                PR_DEBUG("delete dpid:%d", id);
                cJSON_Delete(cJSON_DetachItemViaPointer(dps, m));
                again = true;
                break;
            }
            if (c.dev->has_passive == 1 && dp->dp_desc.passive == 1)
                dp->dp_desc.passive = 2;
        }
    }
    int n = 0;
    for (cJSON *m = dps->child; m; m = m->next) {
        DP_CNTL_S *dp = engr_sf_find_dp_cntl(c.dev, (uint8_t)atoi(m->string));
        if (dp && dp->dp_desc.type == T_OBJ)
            n++;
    }
    return n;
}

void raw_dispatch(const cmd_ctx &c, const DP_CNTL_S *dp, const char *b64)
{
    size_t tlen = strlen(b64);
    recv_raw_dp_cmd *r = (recv_raw_dp_cmd *)pal_malloc(sizeof(recv_raw_dp_cmd) + tlen + 20);
    if (!r)
        return;
    memset(r, 0, sizeof *r);
    r->cmd_tp = c.src;
    r->dtt_tp = c.ctype;
    r->cid = (char *)c.dev_id;
    r->dpid = dp->dp_desc.id;
    r->mb_id = (char *)c.mbid;
    size_t olen = 0;
    if (mbedtls_base64_decode(r->data, tlen + 20, &olen, (const unsigned char *)b64, tlen) == 0) {
        r->len = (uint32_t)olen;
        GW_ENTITY_CBS_S *cbs = kora_iot_get_gw_cbs();
        if (cbs->dev_raw_dp_cb)
            cbs->dev_raw_dp_cb(r);
    } else {
        PR_ERR("raw dp base64 err, dpid:%d", dp->dp_desc.id);
    }
    pal_free(r);
}

// Stores the text as the commanded one: 0, -3.
int set_str_store(DP_CNTL_S *dp, const char *text)
{
    size_t n = strlen(text);
    DP_PROP_STR_S &s = dp->set_prop.prop_str;
    if (!s.value || s.cur_len < n) {
        char *p = (char *)pal_malloc(n + 1);
        if (!p)
            return -3;
        pal_free(s.value);
        s.value = p;
        s.cur_len = (uint32_t)n;
    }
    memcpy(s.value, text, n + 1);
    return 0;
}

// One object DP of the command into the entry; -1 when it is left out, -3 without memory.
// *equal tells whether the commanded value is the current one.
int obj_entry(const cmd_ctx &c, DP_CNTL_S *dp, const cJSON *v, uint32_t now, obj_dp_data *e, bool *equal)
{
    *equal = false;
    e->dpid = dp->dp_desc.id;
    e->type = dp->dp_desc.prop_tp;
    e->time_stamp = uni_time_get_posix();
    bool record = c.src != DP_CMD_RELIABLE_TRANSFER && dp->dp_desc.mode == 0 && c.ctype == DTT_SCT_UNC;
    bool retrans = c.src == DP_CMD_RELIABLE_TRANSFER;
    switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL: {
        int val = cJSON_IsTrue(v) ? 1 : 0;
        *equal = dp->pv_stat != 0 && cJSON_IsBool(v) && dp->prop.dp_bool == val;
        if (retrans && dp->set_prop.dp_bool != val)
            return -1;
        e->value.dp_bool = val;
        if (record) {
            // A value that is neither true nor false is recorded as false, as the entry carries.
            dp->set_prop.dp_bool = val;
            PR_DEBUG("iid:%s, dpid:%d, is_set_flag %d, val:%d.", c.dev->id, dp->dp_desc.id, 1, val);
        }
        break;
    }
    case PROP_VALUE:
    case PROP_BITMAP: {
        int32_t val = cJSON_IsNumber(v) ? v->valueint : 0;
        bool bm = dp->dp_desc.prop_tp == PROP_BITMAP;
        int32_t cur = bm ? (int32_t)dp->prop.prop_bitmap.value : dp->prop.prop_value.value;
        int32_t set = bm ? (int32_t)dp->set_prop.prop_bitmap.value : dp->set_prop.prop_value.value;
        *equal = dp->pv_stat != 0 && cJSON_IsNumber(v) && cur == val;
        if (retrans && set != val)
            return -1;
        if (bm)
            e->value.dp_bitmap = (uint32_t)val;
        else
            e->value.dp_value = val;
        if (record) {
            if (bm)
                dp->set_prop.prop_bitmap.value = (uint32_t)val;
            else
                dp->set_prop.prop_value.value = val;
        }
        break;
    }
    case PROP_STR: {
        if (!cJSON_IsString(v))
            return -1;
        DP_PROP_STR_S &s = dp->prop.prop_str;
        pal_mutex_lock(s.mutex);
        *equal = dp->pv_stat != 0 && s.value && strcmp(s.value, v->valuestring) == 0;
        bool newer = retrans && (!dp->set_prop.prop_str.value || strcmp(dp->set_prop.prop_str.value, v->valuestring));
        int rt = record ? set_str_store(dp, v->valuestring) : 0;
        pal_mutex_unlock(s.mutex);
        if (rt != 0) {
            PR_ERR("Malloc err");
            return -3;
        }
        if (newer)
            return -1;
        e->value.dp_str = v->valuestring;
        break;
    }
    case PROP_ENUM: {
        if (!cJSON_IsString(v))
            return -1;
        int idx = enum_index(dp, v->valuestring);
        if (idx < 0) {
            PR_ERR("dp enum value[%s] invalid", v->valuestring);
            return -1;
        }
        *equal = dp->pv_stat != 0 && dp->prop.prop_enum.value == idx;
        if (retrans && dp->set_prop.prop_enum.value != idx)
            return -1;
        e->value.dp_enum = (uint32_t)idx;
        if (record)
            dp->set_prop.prop_enum.value = idx;
        break;
    }
    default:
        return -1;
    }
    if (record) {
        dp->cmd_time = now;
        dp->rept_num = 0;
        dp->is_set_flag = 1;
        c.dev->retrans_pending = 1;
    }
    return 0;
}

int cmd_prep(uint8_t src, uint8_t ctype, const char *mbid, const char *dev_id, cJSON *dps)
{
    cmd_ctx c = {src, ctype, mbid, dev_id, dev_id ? get_dev_cntl(dev_id) : get_gw_dev_cntl()};
    if (!c.dev) {
        PR_ERR("can't find device");
        return -1;
    }
    uint8_t equal_ids[ENGR_SF_EQUAL_MAX];
    uint32_t equal_n = 0, valid_n = 0;
    int obj_n = validate(c, dps);
    recv_obj_dp_cmd *rec = nullptr;
    if (obj_n > 0) {
        PR_DEBUG("Rev Cmd %d", src);
        size_t sz = sizeof(recv_obj_dp_cmd) + (size_t)(obj_n + 1) * sizeof(obj_dp_data);
        rec = (recv_obj_dp_cmd *)pal_malloc(sz);
        if (!rec) {
            PR_ERR("malloc error obj_dp_cnt:%d", obj_n);
            return -3;
        }
        memset(rec, 0, sz);
        rec->cmd_tp = src;
        rec->dtt_tp = ctype;
        rec->cid = (char *)dev_id;
        rec->mb_id = (char *)mbid;
        rec->dps_cnt = (uint32_t)obj_n;
    }
    uint32_t now = now_ms();
    uint32_t n = 0;
    for (cJSON *m = dps->child; m; m = m->next) {
        DP_CNTL_S *dp = engr_sf_find_dp_cntl(c.dev, (uint8_t)atoi(m->string));
        if (!dp)
            continue;
        if (dp->dp_desc.type == T_RAW && cJSON_IsString(m)) {
            raw_dispatch(c, dp, m->valuestring);
            continue;
        }
        if (dp->dp_desc.type != T_OBJ || !rec || n >= (uint32_t)obj_n)
            continue;
        bool equal = false;
        int rt = obj_entry(c, dp, m, now, &rec->dps[n], &equal);
        if (rt == -3) {
            pal_free(rec);
            return -3;
        }
        if (rt != 0)
            continue;
        if (ctype == DTT_SCT_SCENE)
            group_scene_serve_query_dp_add(c.dev->id, dp->dp_desc.id);
        else if (ctype == DTT_SCT_MNC)
            group_scene_serve_cmd_add(mbid, 0, c.dev->id, dp->dp_desc.id);
        n++;
        valid_n++;
        // Equal DPs beyond the list's room are not listed: the command then gets no at-once answer.
        if (equal && equal_n < ENGR_SF_EQUAL_MAX)
            equal_ids[equal_n++] = dp->dp_desc.id;
    }
    if (!rec) {
        PR_DEBUG("cmd don't hand.");
        return 0;
    }
    if (n == 0) {
        PR_DEBUG("cmd don't hand.");
        pal_free(rec);
        return 0;
    }
    if (n != rec->dps_cnt) {
        PR_DEBUG("dps cnt change.");
        rec->dps_cnt = n;
    }
    PR_DEBUG("dt_tp:%d", ctype);
    auto dispatch = [&] {
        GW_ENTITY_CBS_S *cbs = kora_iot_get_gw_cbs();
        if (cbs->dev_obj_dp_cb) {
            set_gw_last_cmd_ms(now_ms());
            cbs->dev_obj_dp_cb(rec);
        }
    };
    auto answer = [&] {
        int online = 1;
        if (dev_id && netcfg_subdev_online(dev_id, &online) != 0)
            online = 0;
        if (ctype != DTT_SCT_SCENE)
            PR_DEBUG("null_num:%d equal_num:%d valid_num:%d, %d", 0, (int)equal_n, (int)valid_n, online);
        if (ctype != DTT_SCT_MNC && src != DP_CMD_RELIABLE_TRANSFER && online && equal_n > 0 && equal_n == valid_n) {
            int rt = engr_sf_obj_dp_qry_dpid(c.dev, equal_ids, (uint8_t)equal_n);
            if (rt != 0)
                PR_ERR("sf_obj_dp_qry_dpid error:%d  %d %d", rt, (int)equal_n, (int)valid_n);
        }
    };
    if (ctype == DTT_SCT_SCENE) {
        dispatch();
        answer();
    } else {
        answer();
        dispatch();
    }
    pal_free(rec);
    return 0;
}

void proc_cmd(GW_UNI_MSG_S *msg)
{
    sf_dp_cmd_desc *d = msg ? (sf_dp_cmd_desc *)msg->data : nullptr;
    if (!d)
        return;
    cJSON *cmd = d->cmd_js;
    PR_DEBUG("Rev Cmd %d", d->cmd_tp);
    const cJSON *id = cJSON_GetObjectItem(cmd, "devId");
    if (!id)
        id = cJSON_GetObjectItem(cmd, "cid");
    const char *dev_id = cJSON_IsString(id) && id->valuestring[0] && !is_gw_id(id->valuestring) ? id->valuestring
                                                                                                 : nullptr;
    const cJSON *ct = cJSON_GetObjectItem(cmd, "ctype");
    int ctype = cJSON_IsNumber(ct) ? ct->valueint : 0;
    if (ctype < 0 || ctype > 3) {
        PR_ERR("dp transfer type error type is :%d", ctype);
        ctype = 0;
    }
    const cJSON *mb = cJSON_GetObjectItem(cmd, "mbid");
    const char *mbid = cJSON_IsString(mb) ? mb->valuestring : nullptr;
    if (ctype == DTT_SCT_MNC) {
        char *text = cJSON_PrintUnformatted(cmd);
        if (!text) {
            PR_ERR("qx_cJSON_PrintUnformatted fails.");
        } else {
            int rt = engr_sf_lan_multi_send(text, (uint32_t)strlen(text));
            if (rt != 0 && rt != ENGR_LAN_ERR_NO_CLIENT)
                PR_ERR("mqc_prot_data_rept fails %d", rt);
            cJSON_free(text);
        }
    }
    cJSON *dps = cJSON_GetObjectItem(cmd, "dps");
    int rt = 0;
    if (cJSON_IsObject(dps)) {
        rt = cmd_prep(d->cmd_tp, (uint8_t)ctype, mbid, dev_id, dps);
        if (rt != 0)
            PR_ERR("__smt_frm_cmd_prep error:%d", rt);
    }
    const cJSON *timer = cJSON_GetObjectItem(cmd, d->cmd_tp == DP_CMD_TIMER ? "id" : "timerId");
    if (cJSON_IsString(timer)) {
        char val[96];
        snprintf(val, sizeof val, "%.80s-%d", timer->valuestring, rt);
        log_seq_record_report_str("svc_timer_task", 0, 4, val);
    }
    cJSON_Delete(cmd);
    pal_free(d);
}

// The reason a scene-panel request cannot be served, or null when it can; its buttons out.
const char *panel_check(const cJSON *cmd, ENGR_SCE_BIND_S *binds_out, int *num)
{
    const cJSON *cid = cJSON_GetObjectItem(cmd, "cid");
    const cJSON *binds = cJSON_GetObjectItem(cmd, "binds");
    if (!cJSON_IsString(cid) || !cJSON_IsArray(binds))
        return PR_ERR("cid or binds is no correct"), "cid or binds is no correct";
    *num = cJSON_GetArraySize(binds);
    if (*num < 1 || *num > ENGR_SCE_BIND_MAX)
        return PR_ERR("bind_num is no correct"), "bind_num is no correct";
    PR_DEBUG("btn num:%d", *num);
    int i = 0;
    for (const cJSON *b = binds->child; b; b = b->next, i++) {
        ENGR_SCE_BIND_S &e = binds_out[i];
        // A button without one of its four members, or with a text that does not fit, is refused.
        if (engr_sce_bind_entry_get(b, &e) != 0)
            return PR_ERR("bind entry %d is no correct", i), "bind entry is no correct";
        PR_DEBUG("index:%d btnid:%d gid:%s sid:%s ruleName:%s", i, e.btn_id, e.gid, e.sid, e.rule_name);
    }
    return nullptr;
}

void panel_reply(uint8_t src, const char *cid, const char *reason)
{
    if (!reason) {
        char text[64];
        snprintf(text, sizeof text, "{\"cid\":\"%.32s\"}", cid);
        engr_lan_data_report_cb(ENGR_SF_LAN_SCENE_PANEL, 0, text, (uint32_t)strlen(text));
        return;
    }
    if (src != 0)
        return;
    char text[160];
    snprintf(text, sizeof text, "{\"cid\":\"%.32s\",\"reason\":\"%.80s\"}", cid ? cid : "xxxxxx", reason);
    engr_lan_data_report_cb(ENGR_SF_LAN_SCENE_PANEL, 1, text, (uint32_t)strlen(text));
}

void proc_scene_panel(GW_UNI_MSG_S *msg)
{
    sf_dp_cmd_desc *d = msg ? (sf_dp_cmd_desc *)msg->data : nullptr;
    if (!d)
        return;
    PR_DEBUG("Rev Cmd %d", d->cmd_tp);
    const cJSON *cid = cJSON_GetObjectItem(d->cmd_js, "cid");
    const char *id = cJSON_IsString(cid) ? cid->valuestring : nullptr;
    int num = 0;
    ENGR_SCE_BIND_S binds[ENGR_SCE_BIND_MAX] = {};
    const char *reason = panel_check(d->cmd_js, binds, &num);
    const GW_ENGR_CBS_S *cbs = gw_engr_cbs_get();
    char why[64];
    if (!reason && (!cbs || !cbs->scene_panel)) {
        // Without the service nobody answers.
        cJSON_Delete(d->cmd_js);
        pal_free(d);
        return;
    }
    if (!reason) {
        int rt = cbs->scene_panel(id, binds, (uint32_t)num);
        if (rt == 0) {
            PR_DEBUG("result:%s", "success");
        } else {
            PR_ERR("gw_sce_panel_cb error:%d", rt);
            snprintf(why, sizeof why, "gw_sce_panel_cb error:%d", rt);
            reason = why;
        }
    }
    panel_reply(d->cmd_tp, id, reason);
    cJSON_Delete(d->cmd_js);
    pal_free(d);
}

// ---- reliable transfer ----

bool confirmed(const DP_CNTL_S *dp)
{
    if (dp->pv_stat == 0)
        return false;
    switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL:
        return dp->prop.dp_bool == dp->set_prop.dp_bool;
    case PROP_ENUM:
        return dp->prop.prop_enum.value == dp->set_prop.prop_enum.value;
    case PROP_BITMAP:
        return dp->prop.prop_bitmap.value == dp->set_prop.prop_bitmap.value;
    case PROP_VALUE:
        return dp->prop.prop_value.value == dp->set_prop.prop_value.value ||
               (int32_t)(dp->rept_time - dp->cmd_time) > 0;
    case PROP_STR: {
        pal_mutex_lock(dp->prop.prop_str.mutex);
        bool same = dp->prop.prop_str.value && dp->set_prop.prop_str.value &&
                    strcmp(dp->prop.prop_str.value, dp->set_prop.prop_str.value) == 0;
        pal_mutex_unlock(dp->prop.prop_str.mutex);
        return same || (int32_t)(dp->rept_time - dp->cmd_time) > 0;
    }
    default:
        return true;
    }
}

void retransfer(DEV_CNTL_N_S *dev, const DP_CNTL_S *dp)
{
    obj_dp_data e = {};
    e.dpid = dp->dp_desc.id;
    e.type = dp->dp_desc.prop_tp;
    switch (e.type) {
    case PROP_BOOL:
        e.value.dp_bool = dp->set_prop.dp_bool;
        break;
    case PROP_VALUE:
        e.value.dp_value = dp->set_prop.prop_value.value;
        break;
    case PROP_STR:
        e.value.dp_str = dp->set_prop.prop_str.value ? dp->set_prop.prop_str.value : (char *)"";
        break;
    case PROP_ENUM:
        e.value.dp_enum = (uint32_t)dp->set_prop.prop_enum.value;
        break;
    case PROP_BITMAP:
        e.value.dp_bitmap = dp->set_prop.prop_bitmap.value;
        break;
    default:
        return;
    }
    char *dps = nullptr;
    int rt = engr_sf_obj_dp_compose(dev->id, &e, 1, &dps, nullptr);
    if (rt != 0) {
        PR_ERR("dp comp fail:%d", rt);
        return;
    }
    size_t cap = strlen(dev->id) + strlen(dps) + 64;
    char *text = (char *)pal_malloc(cap);
    if (!text) {
        PR_ERR("malloc err");
        pal_free(dps);
        return;
    }
    snprintf(text, cap, "{\"cid\":\"%s\",\"dps\":%s}", dev->id, dps);
    pal_free(dps);
    PR_DEBUG("id:%s, cmd:%s.", dev->id, text);
    cJSON *cmd = cJSON_Parse(text);
    pal_free(text);
    if (!cmd) {
        PR_ERR("json null");
        return;
    }
    sf_dp_cmd_desc d = {DP_CMD_RELIABLE_TRANSFER, cmd};
    rt = engr_send_gw_dev_cmd(&d);
    if (rt != 0) {
        PR_ERR("send_gw_dev_cmd err:%d", rt);
        cJSON_Delete(cmd);
    }
}

void reliable_sweep(DEV_CNTL_N_S *dev)
{
    uint32_t now = now_ms();
    bool pending = false;
    for (uint8_t i = 0; i < dev->dp_num; i++) {
        DP_CNTL_S *dp = &dev->dp[i];
        if (dp->is_set_flag != 1)
            continue;
        pending = true;
        uint32_t since = now - dp->cmd_time;
        if (confirmed(dp)) {
            PR_DEBUG("re_id:%s, dpid:%d, rept_num:%d.", dev->id, dp->dp_desc.id, (int)dp->rept_num);
            if (since > ENGR_SF_CONFIRM_GAP_MS)
                dp->is_set_flag = 0;
            dp->rept_num = 0;
            continue;
        }
        uint32_t interval = ENGR_SF_RETRANS_DEF_MS;
        if (s_sf.dev_ops && s_sf.dev_ops->retrans_interval)
            interval = s_sf.dev_ops->retrans_interval(dev);
        bool resend = false;
        if (dp->rept_num < 2) {
            resend = since >= interval;
            if (resend)
                PR_DEBUG("%dms reliable transfer.", (int)interval);
        } else {
            resend = since > ENGR_SF_RETRANS_LATE_MS;
            if (resend)
                PR_DEBUG("10s reliable transfer.");
        }
        if (!resend)
            continue;
        dp->rept_num++;
        dp->cmd_time = now;
        retransfer(dev, dp);
        if (dp->rept_num > ENGR_SF_RETRANS_MAX) {
            PR_DEBUG("node_id:%s dp_id:%d.", dev->id, dp->dp_desc.id);
            dp->rept_num = 0;
            dp->is_set_flag = 0;
        }
    }
    dev->retrans_pending = pending ? 1 : 0;
}

int reliable_dev_check(DEV_CNTL_N_S *dev, void *)
{
    if (!s_sf.dev_ops->dev_online(dev)) {
        dev->retrans_pending = 0;
        return 0;
    }
    if (dev->retrans_pending)
        reliable_sweep(dev);
    return 0;
}

void proc_sweep(GW_UNI_MSG_S *msg)
{
    engr_sf_reliable_sweep_all();
    if (msg)
        pal_free(msg->data);
}

void sync_task(CMMOD_TM_MSG_S *)
{
    engr_sf_dp_sync_task();
}

void sweep_tick(CMMOD_TM_MSG_S *)
{
    uint8_t zero[8] = {0};
    cmmod_post_msg_malloc(s_sf.msg_id[ENGR_SF_MSG_SWEEP], zero, sizeof zero);
}

void unwind()
{
    for (int i = 0; i < ENGR_SF_MSG_NUM; i++) {
        if (s_sf.msg_id[i] != ENGR_SF_MSG_NONE)
            cmmod_unreg_msgcb(s_sf.msg_id[i]);
        s_sf.msg_id[i] = ENGR_SF_MSG_NONE;
    }
    if (s_sf.sync_tm)
        cmmod_release_tm_msg(s_sf.sync_tm);
    if (s_sf.sweep_tm)
        cmmod_release_tm_msg(s_sf.sweep_tm);
    s_sf.sync_tm = s_sf.sweep_tm = nullptr;
    pal_mutex_release(s_sf.mutex);
    s_sf.mutex = nullptr;
}

// ---- composer ----

struct text_buf {
    char *p;
    size_t len, cap;
};

void put(text_buf &b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void put(text_buf &b, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(b.p + b.len, b.cap - b.len, fmt, ap);
    va_end(ap);
    if (n > 0)
        b.len += (size_t)n < b.cap - b.len ? (size_t)n : b.cap - b.len - 1;
}

} // namespace

int engr_smart_frame_init(void)
{
    if (s_sf.inited) {
        PR_ERR("smart frame inited");
        return 0;
    }
    int rt = pal_sw_timer_init();
    if (rt != 0) {
        PR_ERR("timer_init fail:%d", rt);
        return rt;
    }
    rt = cmmod_init();
    if (rt != 0) {
        PR_ERR("cmmod_init fail:%d", rt);
        return rt;
    }
    sf_dev_ops *ops = s_sf.dev_ops; // registered before the start: kept
    s_sf = engr_sf_state();
    s_sf.dev_ops = ops;
    rt = pal_mutex_create_init(&s_sf.mutex);
    if (rt != 0) {
        PR_ERR("mutex init fail:%d", rt);
        return rt;
    }
    const GW_MSG_HANDLER handlers[ENGR_SF_MSG_NUM] = {proc_cmd, proc_scene_panel, proc_sweep};
    for (int i = 0; i < ENGR_SF_MSG_NUM; i++)
        s_sf.msg_id[i] = ENGR_SF_MSG_NONE;
    for (int i = 0; i < ENGR_SF_MSG_NUM && rt == 0; i++) {
        rt = cmmod_reg_msgcb(handlers[i], &s_sf.msg_id[i]);
        if (rt != 0) {
            PR_ERR("reg_msgcb fail:%d %d", i, rt);
            s_sf.msg_id[i] = ENGR_SF_MSG_NONE;
        }
    }
    if (rt == 0) {
        rt = cmmod_cr_tm_msg_hand(sync_task, nullptr, &s_sf.sync_tm);
        if (rt != 0)
            PR_ERR("cr_tm_msg_hand fail:%d %d", 0, rt);
    }
    if (rt == 0) {
        rt = cmmod_cr_tm_msg_hand(sweep_tick, nullptr, &s_sf.sweep_tm);
        if (rt != 0)
            PR_ERR("cr_tm_msg_hand fail:%d %d", 1, rt);
    }
    if (rt == 0)
        rt = cmmod_start_tm_msg(s_sf.sweep_tm, ENGR_SF_SWEEP_MS, TIMER_CYCLE);
    if (rt != 0) {
        unwind();
        return rt;
    }
    s_sf.inited = true;
    return 0;
}

int engr_smart_frame_inited(void)
{
    return s_sf.inited ? 1 : 0;
}

int engr_send_gw_dev_cmd(const sf_dp_cmd_desc *desc)
{
    if (!desc || !desc->cmd_js)
        return -2;
    return cmmod_post_msg_malloc(s_sf.msg_id[ENGR_SF_MSG_CMD], desc, sizeof *desc);
}

int sf_send_scene_panel_cmd(const sf_dp_cmd_desc *desc)
{
    if (!desc || !desc->cmd_js)
        return -2;
    return cmmod_post_msg_malloc(s_sf.msg_id[ENGR_SF_MSG_SCENE_PANEL], desc, sizeof *desc);
}

int engr_sf_reg_dev_ops(const sf_dev_ops *ops)
{
    if (!ops || !ops->for_each_dev || !ops->dev_online || !ops->retrans_interval || !ops->dev_bound)
        return -2;
    if (!s_sf.dev_ops) {
        s_sf.dev_ops = (sf_dev_ops *)pal_malloc(sizeof(sf_dev_ops));
        if (!s_sf.dev_ops) {
            PR_ERR("malloc err:%d", (int)sizeof(sf_dev_ops));
            return -3;
        }
    }
    *s_sf.dev_ops = *ops;
    return 0;
}

const sf_dev_ops *engr_sf_get_dev_ops(void)
{
    return s_sf.dev_ops;
}

int engr_sf_dp_prehandle_register(ENGR_SF_DP_PREHANDLE cb)
{
    if (!cb)
        return -2;
    if (s_sf.pre_cnt >= ENGR_SF_PREHANDLE_MAX) {
        PR_ERR("cannot register cbs. reach max %d", ENGR_SF_PREHANDLE_MAX);
        return -2;
    }
    s_sf.pre[s_sf.pre_cnt++] = cb;
    PR_DEBUG("mqc_handler_cnt:%d", (int)s_sf.pre_cnt);
    return 0;
}

DP_CNTL_S *engr_sf_find_dp_cntl(DEV_CNTL_N_S *dev, uint8_t dpid)
{
    if (!dev)
        return nullptr;
    for (uint8_t i = 0; i < dev->dp_num; i++)
        if (dev->dp[i].dp_desc.id == dpid)
            return &dev->dp[i];
    return nullptr;
}

int engr_sf_obj_dp_qry_dpid(DEV_CNTL_N_S *dev, const uint8_t *dpid, uint8_t cnt)
{
    if (!dev || !dpid || cnt == 0) {
        PR_ERR("Invalid Param");
        return -2;
    }
    // The DP engine builds the same "query" text; only the channel differs.
    char *text = nullptr;
    int rt = sf_dp_query_text(dev, dpid, cnt, &text);
    if (rt != 0) {
        PR_ERR("__sf_add_devid_time_to_dpstr fails %d", rt);
        return rt;
    }
    RFC_DATA_S *blk = nullptr;
    rt = engr_sf_mk_rfc_msg_data(text, (uint32_t)strlen(text), &blk);
    pal_free(text);
    if (rt != 0) {
        PR_ERR("__sf_mk_rfc_msg_data fails %d", rt);
        return rt;
    }
    engr_sf_lan_post(blk);
    return 0;
}

int engr_sf_obj_dp_compose(const char *dev_id, const obj_dp_data *dps, uint32_t cnt, char **out, char **time_out)
{
    if (!dps || !out || cnt == 0 || cnt > ENGR_SF_COMPOSE_MAX) {
        PR_ERR("para null");
        return -2;
    }
    *out = nullptr;
    if (time_out)
        *time_out = nullptr;
    // Size pass; the sums are kept wide and checked, so the texts are never written past their end.
    size_t dp_len = 0, tm_len = 0;
    uint32_t usable = 0;
    for (uint32_t i = 0; i < cnt; i++) {
        const DP_CNTL_S *dp = get_dev_dp_cntl(dev_id, dps[i].dpid);
        if (!dp) {
            PR_ERR("devid:%s dparr[%d]:%d not find", dev_id ? dev_id : "", (int)i, dps[i].dpid);
            continue;
        }
        if (dps[i].type != dp->dp_desc.prop_tp) {
            PR_ERR("dparr[%d] type not match:%d %d", (int)i, dps[i].type, dp->dp_desc.prop_tp);
            return SF_DP_TYPE_MISMATCH;
        }
        if (dps[i].type > PROP_BITMAP) {
            PR_ERR("dparr[%d] type invalid %d", (int)i, dps[i].type);
            return -1;
        }
        if (dps[i].type == PROP_ENUM && dps[i].value.dp_enum >= (uint32_t)dp->prop.prop_enum.cnt) {
            PR_ERR("dparr[%d] enum not match:%d %d", (int)i, (int)dps[i].value.dp_enum, dp->prop.prop_enum.cnt);
            return SF_ENUM_OUT_OF_RANGE;
        }
        if (dps[i].type == PROP_STR)
            dp_len += strlen(dps[i].value.dp_str ? dps[i].value.dp_str : "") + 15;
        else if (dps[i].type == PROP_ENUM)
            dp_len += strlen(dp->prop.prop_enum.pp_enum[dps[i].value.dp_enum]) + 15;
        else
            dp_len += 20;
        if (dps[i].time_stamp)
            tm_len += 30;
        usable++;
    }
    if (usable == 0) {
        PR_ERR("no vaild dp");
        return SF_NO_VALID_DP;
    }
    if (dp_len > 0xFFFF || tm_len > 0xFFFF) {
        PR_ERR("dp compo too long:%u", (unsigned)dp_len);
        return -2;
    }
    text_buf b = {(char *)pal_malloc(dp_len + 2), 0, dp_len + 2};
    if (!b.p) {
        PR_ERR("malloc fail:%d", (int)dp_len);
        return -3;
    }
    text_buf t = {nullptr, 0, tm_len + 2};
    if (time_out && tm_len) {
        t.p = (char *)pal_malloc(t.cap);
        if (!t.p) {
            PR_ERR("malloc fail %d", (int)tm_len);
            pal_free(b.p);
            return -3;
        }
        put(t, "{");
    }
    put(b, "{");
    for (uint32_t i = 0; i < cnt; i++) {
        const DP_CNTL_S *dp = get_dev_dp_cntl(dev_id, dps[i].dpid);
        if (!dp)
            continue;
        if (dp->dp_desc.prop_tp != dps[i].type) {
            pal_free(b.p);
            pal_free(t.p);
            return SF_DP_TYPE_MISMATCH;
        }
        int id = dps[i].dpid;
        switch (dps[i].type) {
        case PROP_BOOL:
            put(b, dps[i].value.dp_bool == 1 ? "\"%d\":true," : "\"%d\":false,", id);
            break;
        case PROP_VALUE:
            put(b, "\"%d\":%d,", id, dps[i].value.dp_value);
            break;
        case PROP_BITMAP:
            put(b, "\"%d\":%d,", id, (int)dps[i].value.dp_bitmap);
            break;
        case PROP_STR:
            put(b, "\"%d\":\"%s\",", id, dps[i].value.dp_str ? dps[i].value.dp_str : "");
            break;
        case PROP_ENUM:
            put(b, "\"%d\":\"%s\",", id, dp->prop.prop_enum.pp_enum[dps[i].value.dp_enum]);
            break;
        }
        if (t.p && dps[i].time_stamp)
            put(t, "\"%d\":%u,", id, (unsigned)dps[i].time_stamp);
    }
    b.p[b.len - 1] = '}';
    PR_DEBUG("dp compo:%s", b.p);
    if (t.p) {
        t.p[t.len - 1] = '}';
        PR_DEBUG("dp time:%s", t.p);
        *time_out = t.p;
    }
    *out = b.p;
    return 0;
}

int engr_sf_add_devid_time_to_dpstr(const char *dev_id, const char *dps, const char *time_str, const char *type,
                                    char **out)
{
    if (!dev_id || !dps || !out) {
        PR_ERR("Invalid Param");
        return -2;
    }
    // The DP engine's formatter writes the same text (without its sequence member).
    int rt = __sf_add_devid_time_to_dpstr(dev_id, dps, time_str, type, 0, 0, out);
    if (rt == 0)
        PR_TRACE("added buf:%s", *out);
    return rt;
}

int engr_sf_mk_rfc_msg_data(const char *text, uint32_t len, RFC_DATA_S **out)
{
    if (!text || !out)
        return -2;
    return __sf_mk_rfc_msg_data_seq(text, len, out, engr_sf_get_serial_no());
}

int engr_sf_lan_post(RFC_DATA_S *blk)
{
    int rt = engr_lan_data_report_post(blk, sizeof *blk);
    if (rt != 0) {
        if (rt != ENGR_LAN_ERR_NO_CLIENT)
            PR_ERR("lan_dp_sata_report error:%d", rt);
        rfc_data_release(blk); // the agent's reference, never handed over
    }
    rfc_data_release(blk);
    return rt;
}

int engr_sf_lan_multi_send(const char *text, uint32_t len)
{
    PR_DEBUG("multi reponse:%s length:%d", text, (int)len);
    RFC_DATA_S *blk = nullptr;
    int rt = engr_sf_mk_rfc_msg_data(text, len, &blk);
    if (rt != 0) {
        PR_ERR("md rfc fail %d", rt);
        return rt;
    }
    PR_DEBUG("Lan Send");
    return engr_sf_lan_post(blk);
}

uint32_t engr_sf_get_serial_no(void)
{
    if (!s_sf.mutex)
        return 0;
    pal_mutex_lock(s_sf.mutex);
    if (!s_sf.serial_set) {
        s_sf.serial = kora_hal_random_range(65535);
        s_sf.serial_set = true;
    }
    uint32_t n = s_sf.serial++;
    pal_mutex_unlock(s_sf.mutex);
    return n;
}

void engr_sf_reliable_sweep_all(void)
{
    if (s_sf.dev_ops && s_sf.dev_ops->for_each_dev && s_sf.dev_ops->dev_online)
        s_sf.dev_ops->for_each_dev(reliable_dev_check, nullptr);
}
