// Data-point engine: start-up, commands of every source and query answers.
#include "sf_priv.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "iot_httpc.h"
#include "log_seq.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "upload_notification.h"
#include "uni_time.h"

#include <mbedtls/base64.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

int reg_proto(uint32_t protocol, int (*handler)(cJSON *msg))
{
    return mqc_app_reg_proto_handler((int32_t)protocol, handler);
}

// The cloud MQTT layer; the LAN and BLE services register their functions when they start.
const sf_link_ops k_default_link = {reg_proto, mqc_get_conn_stat, mqc_dp_report_async, mqc_obj_dp_query,
                                    nullptr, nullptr, nullptr, get_gw_nw_status, nullptr};

} // namespace

sf_engine_s g_sf;
sf_link_ops g_sf_link = k_default_link;
int g_sf_inited;

namespace {

int (*s_dp_cnt_cb[SF_DP_CNT_CB_MAX])(uint16_t, const cJSON *);
uint32_t s_dp_cnt_num;
// The signed sender of the cloud HTTP layer, for the gateway's own device id.
SF_CLOUD_API_CB s_cloud_api = iot_httpc_gw_common_post_text;

void proc_cmd(void *data);

int dp_cnt_offer(uint16_t dpid, const cJSON *value)
{
    int rt = 0;
    for (uint32_t i = 0; i < s_dp_cnt_num; i++) {
        rt = s_dp_cnt_cb[i](dpid, value);
        if (rt == SF_DP_PROCESSED) {
            PR_DEBUG("dpid:%d already process", dpid);
            break;
        }
    }
    return rt;
}

int recv_filter(uint16_t dpid, uint8_t src, const char *cid)
{
    dp_recv_filter_data d = {dpid, src, cid};
    for (uint32_t i = 0; i < g_sf.rept_cb_cnt; i++) {
        if (g_sf.rept_cbs[i].dp_recv_filter_cb && g_sf.rept_cbs[i].dp_recv_filter_cb(&d)) {
            PR_DEBUG("dp_recv_filter_cb filterd, dpid:%d, cmd_from:%d", dpid, src);
            return 1;
        }
    }
    return 0;
}

void trans_handler(uint8_t dtt, uint16_t dpid, const cJSON *cmd)
{
    pal_mutex_lock(g_sf.mutex);
    void (*cb)(uint16_t, const cJSON *) = dtt < 4 ? g_sf.trans_cb[dtt] : nullptr;
    pal_mutex_unlock(g_sf.mutex);
    if (cb)
        cb(dpid, cmd);
}

int enum_index(const DP_CNTL_S *dp, const char *text)
{
    for (int32_t i = 0; i < dp->prop.prop_enum.cnt; i++)
        if (!strcmp(dp->prop.prop_enum.pp_enum[i], text))
            return i;
    return -1;
}

DP_CNTL_S *find_dp(DEV_CNTL_N_S *dev, uint8_t dpid)
{
    for (uint8_t i = 0; i < dev->dp_num; i++)
        if (dev->dp[i].dp_desc.id == dpid)
            return &dev->dp[i];
    return nullptr;
}

int dpid_of(const char *name)
{
    char *end;
    long v = strtol(name, &end, 10);
    if (end == name || *end || v < 0 || v > 0xFFFF)
        return -1;
    return (int)v;
}

// Raw DP: decodes the Base64 text into a new record and hands it to the gateway's raw callback.
int raw_cmd(DEV_CNTL_N_S *dev, uint8_t src, uint8_t dtt, const char *mbid, const char *cid, uint16_t dpid,
            const char *text, const cJSON *cmd)
{
    size_t tlen = strlen(text);
    recv_raw_dp_cmd *r = (recv_raw_dp_cmd *)pal_calloc(1, sizeof(*r) + tlen + 20);
    if (!r)
        return -3;
    r->cmd_tp = src;
    r->dtt_tp = dtt;
    r->cid = (char *)cid;
    r->dpid = (uint8_t)dpid;
    r->mb_id = (char *)mbid;
    size_t olen = 0;
    if (mbedtls_base64_decode(r->data, tlen + 20, &olen, (const unsigned char *)text, tlen) != 0) {
        PR_ERR("raw dp:%d base64 err", dpid);
        pal_free(r);
        return 0;
    }
    r->len = (uint32_t)olen;
    GW_ENTITY_CBS_S *cbs = kora_iot_get_gw_cbs();
    if (cbs->dev_raw_dp_cb) {
        pal_mutex_unlock(dev->mutex);
        cbs->dev_raw_dp_cb(r);
        pal_mutex_lock(dev->mutex);
    }
    trans_handler(dtt, dpid, cmd);
    pal_free(r);
    return 0;
}

// Fills one entry from the command value; 1 when the DP is skipped, a negative code abandons the
// command. *equal tells whether the DP already holds the value.
int fill_entry(DP_CNTL_S *dp, const cJSON *v, obj_dp_data *e, int *equal)
{
    *equal = 0;
    int known = dp->pv_stat != 0;
    switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL:
        e->value.dp_bool = cJSON_IsTrue(v) ? 1 : 0;
        *equal = known && cJSON_IsBool(v) && dp->prop.dp_bool == e->value.dp_bool;
        return 0;
    case PROP_VALUE:
        e->value.dp_value = cJSON_IsNumber(v) ? v->valueint : 0;
        *equal = known && cJSON_IsNumber(v) && dp->prop.prop_value.value == e->value.dp_value;
        return 0;
    case PROP_STR:
        if (!cJSON_IsString(v)) {
            PR_ERR("dp:%d str value invalid", dp->dp_desc.id);
            return 1;
        }
        e->value.dp_str = v->valuestring;
        if (known) {
            pal_mutex_lock(dp->prop.prop_str.mutex);
            *equal = dp->prop.prop_str.value && !strcmp(dp->prop.prop_str.value, v->valuestring);
            pal_mutex_unlock(dp->prop.prop_str.mutex);
        }
        return 0;
    case PROP_ENUM: {
        int i = cJSON_IsString(v) ? enum_index(dp, v->valuestring) : -1;
        if (i < 0) {
            PR_ERR("dp enum value[%s] invalid", cJSON_IsString(v) ? v->valuestring : "");
            return 1;
        }
        e->value.dp_enum = (uint32_t)i;
        *equal = known && dp->prop.prop_enum.value == i;
        return 0;
    }
    case PROP_BITMAP:
        e->value.dp_bitmap = cJSON_IsNumber(v) ? (uint32_t)v->valueint : 0;
        *equal = known && cJSON_IsNumber(v) && dp->prop.prop_bitmap.value == e->value.dp_bitmap;
        return 0;
    case PROP_STRUCT:
        return kora_dp_struct_cmd_hook(&dp->prop.prop_cplx, v, &e->value.dp_bin, 0);
    case PROP_ARRAY:
        return kora_dp_array_cmd_hook(&dp->prop.prop_cplx, v, &e->value.dp_bin);
    default:
        return 1;
    }
}

// The retransfer's value equals the DP's set value (a newer command has not replaced it).
bool set_value_equal(const DP_CNTL_S *dp, const obj_dp_data *e)
{
    switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL:
        return dp->set_prop.dp_bool == e->value.dp_bool;
    case PROP_VALUE:
        return dp->set_prop.prop_value.value == e->value.dp_value;
    case PROP_STR:
        return dp->set_prop.prop_str.value && !strcmp(dp->set_prop.prop_str.value, e->value.dp_str);
    case PROP_ENUM:
        return (uint32_t)dp->set_prop.prop_enum.value == e->value.dp_enum;
    case PROP_BITMAP:
        return dp->set_prop.prop_bitmap.value == e->value.dp_bitmap;
    default:
        return true;
    }
}

// Arms the set value; -3 when a string copy cannot be allocated.
int arm_set_value(DEV_CNTL_N_S *dev, DP_CNTL_S *dp, const obj_dp_data *e, uint32_t now_ms)
{
    switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL:
        dp->set_prop.dp_bool = e->value.dp_bool;
        break;
    case PROP_VALUE:
        dp->set_prop.prop_value.value = e->value.dp_value;
        break;
    case PROP_STR: {
        size_t n = strlen(e->value.dp_str);
        DP_PROP_STR_S *s = &dp->set_prop.prop_str;
        if (!s->value || s->cur_len < n) {
            pal_free(s->value);
            s->value = (char *)pal_calloc(1, n + 1);
            s->cur_len = s->value ? (uint32_t)n : 0;
            if (!s->value) {
                PR_ERR("Malloc err");
                return -3;
            }
        }
        memcpy(s->value, e->value.dp_str, n + 1);
        break;
    }
    case PROP_ENUM:
        dp->set_prop.prop_enum.value = (int32_t)e->value.dp_enum;
        break;
    case PROP_BITMAP:
        dp->set_prop.prop_bitmap.value = e->value.dp_bitmap;
        break;
    default:
        return 0;
    }
    dp->cmd_time = now_ms;
    dp->rept_num = 0;
    dp->is_set_flag = 1;
    dev->retrans_pending = 1;
    sf_reliable_armed();
    if (dp->dp_desc.prop_tp == PROP_BOOL)
        PR_DEBUG("iid:%s, dpid:%d, is_set_flag %d, val:%d.", dev->id, dp->dp_desc.id, dp->is_set_flag,
                 e->value.dp_bool);
    return 0;
}

void free_bins(recv_obj_dp_cmd *c)
{
    if (!c)
        return;
    for (uint32_t i = 0; i < c->dps_cnt; i++)
        if (c->dps[i].type == PROP_STRUCT || c->dps[i].type == PROP_ARRAY)
            pal_free(c->dps[i].value.dp_bin.data);
    pal_free(c);
}

int handle_recv_dp(uint8_t src, uint8_t dtt, const char *mbid, const char *cid, cJSON *cmd)
{
    DEV_CNTL_N_S *dev = cid ? get_dev_cntl(cid) : get_gw_dev_cntl();
    cJSON *dps = cJSON_GetObjectItemCaseSensitive(cmd, "dps");
    if (!dev || !cJSON_IsObject(dps)) {
        PR_ERR("dev null or no dps");
        return -1;
    }
    uint8_t *qlist = (uint8_t *)pal_malloc(SF_QUERY_LIST_MAX);
    if (!qlist) {
        PR_ERR("malloc err");
        return -3;
    }
    uint32_t nnull = 0, nequal = 0, nvalid = 0, nobj = 0;
    int rt = 0;

    // First pass: DP count callbacks, unknown DPs, passive activation, null queries. Each member
    // is visited once.
    pal_mutex_lock(dev->mutex);
    cJSON *m = dps->child;
    while (m) {
        cJSON *next = m->next;
        int id = m->string ? dpid_of(m->string) : -1;
        bool drop = false;
        if (id < 0) {
            PR_ERR("DP ID %d Invalid", id);
            drop = true;
        } else if (id > 199) {
            pal_mutex_unlock(dev->mutex);
            rt = dp_cnt_offer((uint16_t)id, m);
            pal_mutex_lock(dev->mutex);
            if (rt == SF_DP_PROCESSED) {
                PR_DEBUG("del dpid:%d", id);
                drop = true;
            }
        }
        DP_CNTL_S *dp = (!drop && id >= 0 && id <= 255) ? find_dp(dev, (uint8_t)id) : nullptr;
        if (!drop && !dp) {
            PR_ERR("DP ID %d Invalid", id);
            drop = true;
        }
        if (!drop) {
            if (dev->has_passive == 1 && dp->dp_desc.passive == 1)
                dp->dp_desc.passive = 2;
            if (g_sf.null_query && cJSON_IsNull(m) && nnull < SF_QUERY_LIST_MAX) {
                qlist[nnull++] = (uint8_t)id;
                drop = true;
            } else if (dp->dp_desc.type == T_OBJ) {
                nobj++;
            }
        }
        if (drop)
            cJSON_Delete(cJSON_DetachItemViaPointer(dps, m));
        m = next;
    }

    recv_obj_dp_cmd *oc = nullptr;
    if (nobj > 0) {
        oc = (recv_obj_dp_cmd *)pal_calloc(1, sizeof(*oc) + nobj * sizeof(obj_dp_data));
        if (!oc) {
            pal_mutex_unlock(dev->mutex);
            PR_ERR("malloc err:%d", nobj);
            pal_free(qlist);
            return -3;
        }
        oc->cmd_tp = src;
        oc->dtt_tp = dtt;
        oc->cid = (char *)cid;
        oc->mb_id = (char *)mbid;
        oc->dps_cnt = nobj;
    }
    uint32_t sec, ms;
    uni_get_system_time(&sec, &ms);
    uint32_t now_ms = sec * 1000 + ms;

    // Second pass: raw DPs go to the raw callback one by one, object DPs into the record.
    uint32_t filled = 0;
    cJSON_ArrayForEach(m, dps)
    {
        int id = dpid_of(m->string);
        DP_CNTL_S *dp = find_dp(dev, (uint8_t)id);
        if (!dp)
            continue;
        if (dp->dp_desc.type == T_RAW && cJSON_IsString(m)) {
            if (recv_filter((uint16_t)id, src, cid))
                continue;
            if (raw_cmd(dev, src, dtt, mbid, cid, (uint16_t)id, m->valuestring, cmd) != 0) {
                pal_mutex_unlock(dev->mutex);
                free_bins(oc);
                pal_free(qlist);
                return rt;
            }
            continue;
        }
        if (!oc || dp->dp_desc.type != T_OBJ || filled >= nobj)
            continue;
        if (recv_filter((uint16_t)id, src, cid))
            continue;
        obj_dp_data *e = &oc->dps[filled];
        memset(e, 0, sizeof *e);
        e->dpid = (uint8_t)id;
        e->type = dp->dp_desc.prop_tp;
        e->time_stamp = sec;
        int equal = 0;
        int f = fill_entry(dp, m, e, &equal);
        if (f < 0) {
            pal_mutex_unlock(dev->mutex);
            oc->dps_cnt = filled;
            free_bins(oc);
            pal_free(qlist);
            return f;
        }
        if (f > 0)
            continue;
        if (src == DP_CMD_RELIABLE_TRANSFER) {
            if (!set_value_equal(dp, e)) {
                if (e->type == PROP_STRUCT || e->type == PROP_ARRAY)
                    pal_free(e->value.dp_bin.data);
                continue;
            }
        } else if (dp->dp_desc.mode == 0 && dtt == DTT_SCT_UNC && cid) {
            if (arm_set_value(dev, dp, e, now_ms) != 0) {
                pal_mutex_unlock(dev->mutex);
                oc->dps_cnt = filled;
                free_bins(oc);
                pal_free(qlist);
                return -3;
            }
        }
        trans_handler(dtt, (uint16_t)id, cmd);
        filled++;
        nvalid++;
        if (equal && nnull + nequal < SF_QUERY_LIST_MAX)
            qlist[nnull + nequal++] = (uint8_t)id;
    }
    pal_mutex_unlock(dev->mutex);

    if (filled == 0 && nnull == 0) {
        PR_DEBUG("cmd don't hand");
        free_bins(oc);
        pal_free(qlist);
        return rt;
    }
    if (oc) {
        if (filled != oc->dps_cnt)
            PR_DEBUG("dps cnt change");
        oc->dps_cnt = filled;
    }
    GW_ENTITY_CBS_S *cbs = kora_iot_get_gw_cbs();
    auto hand_over = [&]() {
        if (oc && filled > 0 && cbs->dev_obj_dp_cb) {
            set_gw_last_cmd_ms(now_ms);
            cbs->dev_obj_dp_cb(oc);
        }
    };
    if (dtt == DTT_SCT_SCENE)
        hand_over();
    bool answer = dtt != DTT_SCT_MNC && src != DP_CMD_SCENE_LINKAGE && src != DP_CMD_RELIABLE_TRANSFER &&
                  src != DP_CMD_SCENE_LINKAGE_LAN;
    if (answer) {
        bool all_equal = nequal > 0 && nequal == nvalid;
        if (nnull > 0 || all_equal) {
            uint32_t n = all_equal ? nnull + nequal : nnull;
            int q = sf_obj_dp_qry_dpid(dev, qlist, (uint8_t)n);
            if (q != 0)
                PR_ERR("obj_dp_qry_dpid err:%d %d %d", q, nequal, nvalid);
        }
    }
    if (dtt != DTT_SCT_SCENE)
        hand_over();
    free_bins(oc);
    pal_free(qlist);
    return 0;
}

void proc_cmd(void *data)
{
    sf_dp_cmd_desc *d = (sf_dp_cmd_desc *)data;
    if (!d) {
        PR_ERR("gd_cmd NULL");
        return;
    }
    if (!d->cmd_js) {
        PR_ERR("data null");
        pal_free(d);
        return;
    }
    cJSON *cmd = d->cmd_js;
    PR_DEBUG("Rev Cmd %d, data:0x%x", d->cmd_tp, (unsigned)(uintptr_t)cmd);
    const cJSON *idj = cJSON_GetObjectItemCaseSensitive(cmd, "devId");
    if (!idj)
        idj = cJSON_GetObjectItemCaseSensitive(cmd, "cid");
    const char *cid = cJSON_IsString(idj) && !sf_is_gw_id(idj->valuestring) ? idj->valuestring : nullptr;
    uint8_t dtt = 0;
    const cJSON *ct = cJSON_GetObjectItemCaseSensitive(cmd, "ctype");
    if (cJSON_IsNumber(ct)) {
        dtt = (uint8_t)ct->valueint;
        if (dtt > 3) {
            PR_ERR("dt_tp err:%d", dtt);
            dtt = 0;
        }
    }
    const char *mbid = nullptr;
    if (dtt == DTT_SCT_MNC) {
        const cJSON *mb = cJSON_GetObjectItemCaseSensitive(cmd, "mbid");
        mbid = cJSON_IsString(mb) ? mb->valuestring : nullptr;
        char *text = cJSON_PrintUnformatted(cmd);
        if (!text) {
            PR_ERR("tmp_data null");
        } else {
            int r = sf_multi_response_report(text, (uint32_t)strlen(text), 0);
            if (r != 0)
                PR_ERR("report_async err:%d", r);
            cJSON_free(text);
        }
    }
    int rt = handle_recv_dp(d->cmd_tp, dtt, mbid, cid, cmd);
    if (rt != 0)
        PR_ERR("handle_recv_dp err:%d", rt);
    const cJSON *tid = cJSON_GetObjectItemCaseSensitive(cmd, "timerId");
    if (d->cmd_tp == DP_CMD_TIMER || tid) {
        const cJSON *t = d->cmd_tp == DP_CMD_TIMER ? cJSON_GetObjectItemCaseSensitive(cmd, "id") : tid;
        if (cJSON_IsString(t)) {
            char rec[65];
            snprintf(rec, sizeof rec, "%s-%d", t->valuestring, rt);
            log_seq_record_report_str("svc_timer_task", 0, 4, rec);
        }
    }
    cJSON_Delete(cmd);
    pal_free(d);
}

void add_query_value(cJSON *o, const DP_CNTL_S *dp)
{
    char name[10];
    snprintf(name, sizeof name, "%d", dp->dp_desc.id);
    switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL:
        cJSON_AddBoolToObject(o, name, dp->prop.dp_bool);
        break;
    case PROP_VALUE:
        cJSON_AddNumberToObject(o, name, dp->prop.prop_value.value);
        break;
    case PROP_STR:
        pal_mutex_lock(dp->prop.prop_str.mutex);
        if (dp->prop.prop_str.value)
            cJSON_AddStringToObject(o, name, dp->prop.prop_str.value);
        else
            PR_WARN("DP:%d dp_cntl null", dp->dp_desc.id);
        pal_mutex_unlock(dp->prop.prop_str.mutex);
        break;
    case PROP_ENUM:
        if (dp->prop.prop_enum.value >= 0 && dp->prop.prop_enum.value < dp->prop.prop_enum.cnt)
            cJSON_AddStringToObject(o, name, dp->prop.prop_enum.pp_enum[dp->prop.prop_enum.value]);
        break;
    case PROP_BITMAP:
        cJSON_AddNumberToObject(o, name, dp->prop.prop_bitmap.value);
        break;
    default:
        break;
    }
}

void lan_post(RFC_DATA_S *blk, const char *err_text)
{
    // The block carries one reference for the LAN; the post takes it over or it is dropped here.
    int r = g_sf_link.lan_data_report_post ? g_sf_link.lan_data_report_post(blk) : SF_LAN_NO_CLIENT;
    if (r != 0) {
        if (r != SF_LAN_NO_CLIENT)
            PR_ERR(err_text, r);
        rfc_data_release(blk);
    }
}

void multi_cb(int result, void *arg)
{
    RFC_DATA_S *blk = (RFC_DATA_S *)arg;
    PR_DEBUG("mqtt async dp cb %d", result);
    if (blk)
        PR_DEBUG("msg_data:%s, cb ret:%d", (const char *)blk->data + 8, result);
    rfc_data_release(blk);
}

} // namespace

void sf_dp_cur_value_to_json(cJSON *o, const DP_CNTL_S *dp)
{
    add_query_value(o, dp);
}

uint32_t sf_now_ms(void)
{
    uint32_t s, ms;
    uni_get_system_time(&s, &ms);
    return s * 1000 + ms;
}

uint32_t sf_now_sec(void)
{
    uint32_t s;
    uni_get_system_time(&s, nullptr);
    return s;
}

const char *sf_gw_id(void)
{
    return kora_iot_get_gw_if()->id;
}

int sf_is_gw_id(const char *id)
{
    return !id || !id[0] || !strcasecmp(id, sf_gw_id());
}

DEV_CNTL_N_S *sf_get_dev(const char *id)
{
    return sf_is_gw_id(id) ? get_gw_dev_cntl() : get_dev_cntl(id);
}

int sf_nw_status(void)
{
    return g_sf_link.get_nw_status ? g_sf_link.get_nw_status() : GW_NW_STAT_NONE;
}

int sf_mq_up(void)
{
    return g_sf_link.get_conn_stat ? g_sf_link.get_conn_stat() : 0;
}

void sf_set_link_ops(const sf_link_ops *ops)
{
    g_sf_link = ops ? *ops : k_default_link;
}

const sf_link_ops *sf_get_link_ops(void)
{
    return &g_sf_link;
}

void sf_set_cloud_api(SF_CLOUD_API_CB cb)
{
    s_cloud_api = cb ? cb : iot_httpc_gw_common_post_text; // null: back to the signed sender
}

SF_CLOUD_API_CB sf_get_cloud_api(void)
{
    return s_cloud_api;
}

namespace {

// The raw report that waits for the acknowledgement, in the cloud HTTP layer's sender form.
int raw_report_sync(const char *dev_id, uint8_t dp, const uint8_t *data, uint32_t len, uint32_t timeout,
                    uint32_t retransmit, const char *time_str)
{
    raw_dp_rept r = {};
    r.dev_id = dev_id;
    r.dpid = dp;
    r.data = data;
    r.len = len;
    r.time_str = time_str;
    r.timeout = timeout;
    r.retransmit = retransmit;
    r.async = 0;
    return qx_dp_report(DP_REPT_RAW, &r);
}

} // namespace

int smart_frame_init(void)
{
    if (g_sf_inited) {
        PR_ERR("smart frame inited");
        return 0;
    }
    int rt = pal_sw_timer_init();
    if (rt != 0) {
        PR_ERR("timer_init err:%d", rt);
        return rt;
    }
    rt = pal_workq_init();
    if (rt != 0) {
        PR_ERR("pal_workq_init err:%d", rt);
        return rt;
    }
    uint32_t serial = g_sf.serial_no; // the MQTT layer may have drawn serials already
    memset(&g_sf, 0, sizeof g_sf);
    g_sf.serial_no = serial;
    rt = pal_mutex_create_init(&g_sf.mutex);
    if (rt == 0) {
        rt = pal_mutex_create_init(&g_sf.rept_mutex);
        if (rt != 0)
            pal_mutex_release(g_sf.mutex);
    }
    if (rt != 0) {
        PR_ERR("mutex init err:%d", rt);
        memset(&g_sf, 0, sizeof g_sf);
        g_sf.serial_no = serial;
        return rt;
    }
    rt = pal_workq_init_delayed(WORKQ_HIGHTPRI, sf_dp_sync_task, nullptr, &g_sf.sync_work);
    int idx = 0;
    if (rt == 0) {
        idx = 1;
        rt = pal_workq_init_delayed(WORKQ_HIGHTPRI, sf_reliable_transfer_tick, nullptr, &g_sf.retrans_tick);
    }
    if (rt == 0) {
        idx = 2;
        rt = pal_workq_init_delayed(WORKQ_HIGHTPRI, sf_dp_kept_work, nullptr, &g_sf.kept_work);
    }
    if (rt != 0) {
        PR_ERR("cr_tm_msg_hand err:%d %d", idx, rt);
        if (g_sf.sync_work)
            pal_workq_cancel_delayed(g_sf.sync_work);
        if (g_sf.retrans_tick)
            pal_workq_cancel_delayed(g_sf.retrans_tick);
        if (g_sf.kept_work)
            pal_workq_cancel_delayed(g_sf.kept_work);
        pal_mutex_release(g_sf.mutex);
        pal_mutex_release(g_sf.rept_mutex);
        memset(&g_sf, 0, sizeof g_sf);
        g_sf.serial_no = serial;
        return rt;
    }
    pal_workq_start_delayed(g_sf.retrans_tick, SF_RETRANS_TICK_MS, TIMER_CYCLE);
    if (g_sf_link.reg_proto_handler) {
        g_sf_link.reg_proto_handler(5, sf_mqc_dp_cmd_cb);
        g_sf_link.reg_proto_handler(31, sf_mqc_dp_query_cb);
    }
    qx_subscribe_event("mqtt.con", "dp", sf_mqtt_con_cb, 0);
    g_sf.null_query = 1;
    g_sf.rept_timeout = 6;
    notification_reg_raw_dp_report(raw_report_sync);
    g_sf_inited = 1;
    return 0;
}

int sf_send_gw_dev_cmd(const sf_dp_cmd_desc *desc)
{
    if (!desc)
        return -2;
    sf_dp_cmd_desc *d = (sf_dp_cmd_desc *)pal_malloc(sizeof *d);
    if (!d)
        return -3;
    *d = *desc;
    int rt = pal_workq_schedule(WORKQ_HIGHTPRI, proc_cmd, d);
    if (rt != 0)
        pal_free(d);
    return rt;
}

int sf_mqc_dp_cmd_cb(cJSON *msg)
{
    PR_DEBUG("Rev DP Cmd");
    cJSON *data = cJSON_GetObjectItemCaseSensitive(msg, "data");
    cJSON *dps = cJSON_GetObjectItemCaseSensitive(data, "dps");
    if (!dps) {
        PR_ERR("dps null");
        return -1;
    }
    sf_dp_cmd_filter(dps);
    cJSON_DetachItemViaPointer(msg, data);
    sf_dp_cmd_desc d = {DP_CMD_MQ, data};
    int rt = sf_send_gw_dev_cmd(&d);
    if (rt != 0) {
        cJSON_Delete(data);
        PR_ERR("send_gw_dev_cmd err:%d", rt);
        return -1;
    }
    return 0;
}

int sf_mqc_dp_query_cb(cJSON *msg)
{
    PR_DEBUG("Rev DP Query");
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(msg, "data");
    uint8_t src = cJSON_GetObjectItemCaseSensitive(data, "daemon") ? DP_CMD_MQ_DAEMON : DP_CMD_MQ;
    sf_respone_obj_dp_query(src, cJSON_GetObjectItemCaseSensitive(data, "cid"),
                            cJSON_GetObjectItemCaseSensitive(data, "dpId"));
    return 0;
}

int sf_dp_cnt_reg(int (*cb)(uint16_t dpid, const cJSON *value))
{
    if (!cb)
        return -2;
    if (s_dp_cnt_num >= SF_DP_CNT_CB_MAX) {
        PR_ERR("dp_cnt exceed:%d", s_dp_cnt_num);
        return -2;
    }
    s_dp_cnt_cb[s_dp_cnt_num++] = cb;
    PR_DEBUG("dp_cnt:%d", s_dp_cnt_num);
    return 0;
}

int sf_trans_type_register_cb(uint8_t tp, void (*cb)(uint16_t dpid, const cJSON *cmd))
{
    if (tp > 3)
        return -4;
    pal_mutex_lock(g_sf.mutex);
    g_sf.trans_cb[tp] = cb;
    pal_mutex_unlock(g_sf.mutex);
    return 0;
}

int sf_reg_dev_ops(const sf_dev_ops *ops)
{
    if (!ops || !ops->for_each_dev || !ops->dev_online || !ops->retrans_interval || !ops->dev_bound)
        return -2;
    pal_free(g_sf.dev_ops);
    g_sf.dev_ops = (sf_dev_ops *)pal_malloc(sizeof *ops);
    if (!g_sf.dev_ops) {
        PR_ERR("malloc err:%d", (int)sizeof *ops);
        return -3;
    }
    *g_sf.dev_ops = *ops;
    return 0;
}

const sf_dev_ops *sf_get_dev_ops(void)
{
    return g_sf.dev_ops;
}

int sf_set_null_dp_query(uint32_t on)
{
    g_sf.null_query = on;
    return 0;
}

cJSON *sf_dp_cmd_filter(cJSON *dps)
{
    return dps;
}

DP_CNTL_S *sf_get_dp_cntl(const char *dev_id, uint8_t dpid)
{
    if (!dev_id || dpid == 0) {
        PR_ERR("para null");
        return nullptr;
    }
    DEV_CNTL_N_S *dev = get_dev_cntl(dev_id);
    if (!dev) {
        PR_ERR("no find dev:%s", dev_id);
        return nullptr;
    }
    DP_CNTL_S *dp = find_dp(dev, dpid);
    if (!dp)
        PR_DEBUG("no find dp:%d.", dpid);
    return dp;
}

int sf_dp_equal_check(const cJSON *cmd)
{
    const cJSON *cid = cJSON_GetObjectItemCaseSensitive(cmd, "cid");
    if (!cJSON_IsString(cid)) {
        PR_ERR("cid null");
        return 0;
    }
    DEV_CNTL_N_S *dev = get_dev_cntl(cid->valuestring);
    if (!dev) {
        PR_ERR("no find dev:%s", cid->valuestring);
        return 0;
    }
    const cJSON *dps = cJSON_GetObjectItemCaseSensitive(cmd, "dps");
    const cJSON *m = dps ? dps->child : nullptr;
    if (!m || !m->string) {
        PR_ERR("dps null");
        return 0;
    }
    int id = dpid_of(m->string);
    DP_CNTL_S *dp = id >= 0 && id <= 255 ? find_dp(dev, (uint8_t)id) : nullptr;
    if (!dp) {
        PR_DEBUG("no find dp:%s.", m->string);
        return 0;
    }
    int eq = 0;
    pal_mutex_lock(dev->mutex);
    bool known = dp->pv_stat != 0, set = dp->is_set_flag == 1;
    switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL:
        if (cJSON_IsBool(m)) {
            int v = cJSON_IsTrue(m);
            eq = (known && dp->prop.dp_bool == v) || (set && dp->set_prop.dp_bool == v);
        }
        break;
    case PROP_VALUE:
        if (cJSON_IsNumber(m))
            eq = (known && dp->prop.prop_value.value == m->valueint) ||
                 (set && dp->set_prop.prop_value.value == m->valueint);
        break;
    case PROP_BITMAP:
        if (cJSON_IsNumber(m))
            eq = (known && dp->prop.prop_bitmap.value == (uint32_t)m->valueint) ||
                 (set && dp->set_prop.prop_bitmap.value == (uint32_t)m->valueint);
        break;
    case PROP_STR:
        if (cJSON_IsString(m)) {
            pal_mutex_lock(dp->prop.prop_str.mutex);
            eq = (known && dp->prop.prop_str.value && !strcmp(dp->prop.prop_str.value, m->valuestring)) ||
                 (set && dp->set_prop.prop_str.value && !strcmp(dp->set_prop.prop_str.value, m->valuestring));
            pal_mutex_unlock(dp->prop.prop_str.mutex);
        }
        break;
    case PROP_ENUM:
        if (cJSON_IsString(m)) {
            int i = enum_index(dp, m->valuestring);
            if (i < 0)
                PR_ERR("dp enum value[%s] invalid", m->valuestring);
            else
                eq = (known && dp->prop.prop_enum.value == i) || (set && dp->set_prop.prop_enum.value == i);
        }
        break;
    default:
        break;
    }
    pal_mutex_unlock(dev->mutex);
    return eq;
}

int sf_respone_obj_dp_query(uint8_t cmd_tp, const cJSON *cid, const cJSON *dpid)
{
    if (!cJSON_IsArray(dpid)) {
        PR_ERR("para NULL");
        return -2;
    }
    int n = cJSON_GetArraySize(dpid);
    recv_dp_query *q = (recv_dp_query *)pal_calloc(1, sizeof(*q) + (size_t)n + 1);
    if (!q) {
        PR_ERR("Malloc err");
        return -1;
    }
    q->cmd_tp = cmd_tp;
    q->cnt = (uint32_t)n;
    int i = 0;
    const cJSON *e;
    cJSON_ArrayForEach(e, dpid)
    {
        q->dpid[i] = (uint8_t)(cJSON_IsNumber(e) ? e->valueint : 0);
        PR_DEBUG_RAW("%d ", q->dpid[i]);
        i++;
    }
    PR_DEBUG_RAW("\n");
    PR_DEBUG("dpid cnt:%d", n);
    GW_ENTITY_CBS_S *cbs = kora_iot_get_gw_cbs();
    if (cJSON_IsArray(cid)) {
        cJSON_ArrayForEach(e, cid)
        {
            if (!cJSON_IsString(e))
                continue;
            q->cid = e->valuestring;
            PR_DEBUG("query cid:%s", q->cid);
            if (cbs->dev_dp_query_cb)
                cbs->dev_dp_query_cb(q);
        }
    } else {
        DEV_CNTL_N_S *gw = get_gw_dev_cntl();
        if (!gw) {
            PR_ERR("dev_cntl null");
            pal_free(q);
            return -1;
        }
        q->cid = nullptr;
        if (cbs->dev_dp_query_cb)
            cbs->dev_dp_query_cb(q);
    }
    pal_free(q);
    return 0;
}

int sf_dp_query_text(DEV_CNTL_N_S *dev, const uint8_t *dpid, uint8_t cnt, char **out)
{
    if (!dev || cnt == 0 || !dpid || !out) {
        PR_ERR("para err");
        return -2;
    }
    cJSON *o = cJSON_CreateObject();
    if (!o) {
        PR_ERR("json err");
        return -7;
    }
    pal_mutex_lock(dev->mutex);
    for (uint8_t i = 0; i < cnt; i++) {
        DP_CNTL_S *dp = find_dp(dev, dpid[i]);
        if (!dp) {
            PR_ERR("dp id Invalid %d", dpid[i]);
            continue;
        }
        if (dp->dp_desc.mode == 1 || dp->dp_desc.type != T_OBJ || dp->pv_stat == 0 ||
            (dev->has_passive == 1 && dp->dp_desc.passive == 1)) {
            PR_ERR("dp id %d Skip", dpid[i]);
            continue;
        }
        add_query_value(o, dp);
    }
    pal_mutex_unlock(dev->mutex);
    char *dps = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!dps) {
        PR_ERR("json err");
        return -3;
    }
    int rt = __sf_add_devid_time_to_dpstr(dev == get_gw_dev_cntl() ? sf_gw_id() : dev->id, dps, nullptr, "query", 0,
                                          0, out);
    cJSON_free(dps);
    if (rt != 0)
        PR_ERR("add_devid_time_to_dpstr err:%d", rt);
    return rt;
}

int sf_obj_dp_qry_dpid(DEV_CNTL_N_S *dev, const uint8_t *dpid, uint8_t cnt)
{
    // The current values read and published in the reports' order.
    sf_rept_lock();
    char *text = nullptr;
    int rt = sf_dp_query_text(dev, dpid, cnt, &text);
    if (rt != 0) {
        sf_rept_unlock();
        return rt;
    }
    RFC_DATA_S *blk = nullptr;
    rt = __sf_mk_rfc_msg_data(text, (uint32_t)strlen(text), &blk);
    pal_free(text);
    if (rt != 0) {
        sf_rept_unlock();
        PR_ERR("mk_rfc_msg_data err:%d", rt);
        return rt;
    }
    lan_post(blk, "lan_dp_sata_report err:%d");
    rt = g_sf_link.obj_dp_query ? g_sf_link.obj_dp_query(blk) : SF_MQ_OFFLINE;
    sf_rept_unlock();
    if (rt != 0)
        PR_ERR("mqc_obj_dp_query err:%d", rt);
    rfc_data_release(blk);
    return rt;
}

int sf_multi_response_report(const char *text, uint32_t len, uint32_t timeout)
{
    PR_DEBUG("multi reponse:%s len:%d", text, len);
    RFC_DATA_S *blk = nullptr;
    int rt = __sf_mk_rfc_msg_data(text, len, &blk);
    if (rt != 0) {
        PR_ERR("md rfc fail %d", rt);
        return rt;
    }
    lan_post(blk, "lan_dp_sata_report err:%d");
    rfc_data_add_ref(blk);
    rt = g_sf_link.dp_report_async ? g_sf_link.dp_report_async(blk, timeout, multi_cb, blk) : SF_MQ_OFFLINE;
    rfc_data_release(blk);
    if (rt != 0) {
        rfc_data_release(blk);
        PR_ERR("mqtt async send fail %d", rt);
    }
    return rt;
}

int sf_parse_dps_json(const char *dev_id, const char *dps, obj_dp_data **out, uint32_t *cnt)
{
    if (!dps || !out || !cnt)
        return -2;
    DEV_CNTL_N_S *dev = dev_id ? get_dev_cntl(dev_id) : get_gw_dev_cntl();
    if (!dev) {
        PR_ERR("dev_cntl null");
        return -6;
    }
    cJSON *root = cJSON_Parse(dps);
    if (!root) {
        PR_ERR("Json Fail");
        return -7;
    }
    int n = cJSON_IsObject(root) ? cJSON_GetArraySize(root) : 0;
    if (n == 0 || n > 255) {
        PR_ERR("dp err:%u", (unsigned)n);
        cJSON_Delete(root);
        return -1;
    }
    obj_dp_data *arr = (obj_dp_data *)pal_calloc((size_t)n, sizeof *arr);
    if (!arr) {
        PR_ERR("malloc err");
        cJSON_Delete(root);
        return -3;
    }
    uint32_t k = 0;
    const cJSON *m;
    cJSON_ArrayForEach(m, root)
    {
        int id = dpid_of(m->string);
        DP_CNTL_S *dp = id >= 0 && id <= 255 ? find_dp(dev, (uint8_t)id) : nullptr;
        if (!dp) {
            PR_ERR("DP ID:%d Not Find", id);
            continue;
        }
        obj_dp_data *e = &arr[k];
        e->dpid = (uint8_t)id;
        e->type = dp->dp_desc.prop_tp;
        int rt = -8;
        if (dp->dp_desc.type != T_OBJ) {
            PR_ERR("type not support:%d", dp->dp_desc.type);
        } else {
            switch (dp->dp_desc.prop_tp) {
            case PROP_BOOL:
                if (cJSON_IsBool(m))
                    e->value.dp_bool = cJSON_IsTrue(m), rt = 0;
                else
                    PR_ERR("bool check fail %d", m->type);
                break;
            case PROP_VALUE:
                if (cJSON_IsNumber(m) && m->valueint >= dp->prop.prop_value.min &&
                    m->valueint <= dp->prop.prop_value.max)
                    e->value.dp_value = m->valueint, rt = 0;
                else
                    PR_ERR("value check fail %d %d %d %d", m->type, m->valueint, dp->prop.prop_value.min,
                           dp->prop.prop_value.max);
                break;
            case PROP_STR:
                if (cJSON_IsString(m) && strlen(m->valuestring) <= dp->prop.prop_str.max_len) {
                    size_t l = strlen(m->valuestring);
                    e->value.dp_str = (char *)pal_malloc(l + 1);
                    if (e->value.dp_str) {
                        memcpy(e->value.dp_str, m->valuestring, l + 1);
                        rt = 0;
                    } else {
                        PR_ERR("malloc err");
                        rt = -3;
                    }
                } else {
                    PR_ERR("str check fail %d %s %d", m->type, cJSON_IsString(m) ? m->valuestring : "",
                           cJSON_IsString(m) ? (int)strlen(m->valuestring) : 0);
                }
                break;
            case PROP_ENUM: {
                int i = cJSON_IsString(m) ? enum_index(dp, m->valuestring) : -1;
                if (i >= 0)
                    e->value.dp_enum = (uint32_t)i, rt = 0;
                else if (cJSON_IsString(m))
                    PR_ERR("enum check fail %s", m->valuestring);
                else
                    PR_ERR("enum check fail %d", m->type);
                break;
            }
            case PROP_BITMAP:
                if (cJSON_IsNumber(m))
                    e->value.dp_bitmap = (uint32_t)m->valueint, rt = 0;
                else
                    PR_ERR("bitmap check fail %d %d %d", m->type, m->valueint, dp->prop.prop_bitmap.max_len);
                break;
            case PROP_STRUCT:
                rt = kora_dp_struct_cmd_hook(&dp->prop.prop_cplx, m, &e->value.dp_bin, 1);
                break;
            case PROP_ARRAY:
                rt = kora_dp_array_cmd_hook(&dp->prop.prop_cplx, m, &e->value.dp_bin);
                break;
            default:
                PR_ERR("prop_tp err:%d", dp->dp_desc.prop_tp);
                break;
            }
        }
        if (rt != 0) {
            PR_ERR("get dp:%d err", id);
            memset(e, 0, sizeof *e);
            continue;
        }
        k++;
    }
    cJSON_Delete(root);
    if (k == 0) {
        PR_ERR("no dp rpt");
        pal_free(arr);
        return SF_NO_VALID_DP;
    }
    *out = arr;
    *cnt = k;
    return 0;
}

void sf_dps_free(obj_dp_data *dps, uint32_t cnt)
{
    if (!dps)
        return;
    for (uint32_t i = 0; i < cnt; i++) {
        if (dps[i].type == PROP_STR)
            pal_free(dps[i].value.dp_str);
        else if (dps[i].type == PROP_STRUCT || dps[i].type == PROP_ARRAY)
            pal_free(dps[i].value.dp_bin.data);
    }
    pal_free(dps);
}

void sf_free_obj_dp_cmd(recv_obj_dp_cmd *cmd)
{
    free_bins(cmd);
}
