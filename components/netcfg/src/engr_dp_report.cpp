// Engineering-mode DP reports: the report pre-handle, the report core (verify, store, filter, send
// to the LAN tools), the LAN query packer and the state marks.
#include "engr_dp_report.h"
#include "engr_smart_frame.h"

#include "app_agent_engr.h"
#include "gw_cntl.h"
#include "lan_scene_linkage.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#include <mbedtls/base64.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>

namespace {

#define ENGR_REPT_HANDLED SF_SILENT_DROP
#define ENGR_SYNC_PIECE 300

const char *gw_id()
{
    return get_gw_cntl()->gw_if.id;
}

DEV_CNTL_N_S *dev_of(const char *id)
{
    return id && id[0] ? get_dev_cntl(id) : get_gw_dev_cntl();
}

void scene_linkage(const char *dev_id, const char *dps)
{
    const char *id = dev_id && dev_id[0] ? dev_id : gw_id();
    scene_linkage_dp_detect_lan(id, dps, nullptr, 0);
    scene_linkage_lan_dp_cmd_send(id, dps, 0);
}

// 1 when the value may be stored for the DP.
int dp_verify(const DP_CNTL_S *dp, int filter, const cJSON *v)
{
    const DP_DESC_IF_S &d = dp->dp_desc;
    if (d.mode == 1 || (d.type == T_OBJ && filter == ENGR_FILTER_RAW) ||
        ((d.type == T_RAW || d.type == T_FILE) && filter == ENGR_FILTER_OBJ)) {
        PR_ERR("DP ID:%d Verify Fails %d %d %d %d", d.id, d.mode, dp->pv_stat, filter, d.type);
        return 0;
    }
    if (d.type == T_RAW) {
        if (filter != ENGR_FILTER_RAW) {
            PR_ERR("raw filter invalid %d", filter);
            return 0;
        }
        return 1;
    }
    if (d.type == T_FILE) {
        PR_ERR("file not support");
        return 0;
    }
    if (d.type != T_OBJ) {
        PR_ERR("dp_cntl->dp_desc.type %d", d.type);
        return 0;
    }
    if (filter != ENGR_FILTER_OBJ && filter != ENGR_FILTER_STAT) {
        PR_ERR("obj filter invalid %d", filter);
        return 0;
    }
    switch (d.prop_tp) {
    case PROP_BOOL:
        if (!cJSON_IsBool(v))
            return PR_ERR("bool check fail %d", v->type), 0;
        return 1;
    case PROP_VALUE:
        if (!cJSON_IsNumber(v) || v->valueint < dp->prop.prop_value.min || v->valueint > dp->prop.prop_value.max) {
            PR_ERR("value check fail %d %d %d %d", v->type, v->valueint, dp->prop.prop_value.min,
                   dp->prop.prop_value.max);
            return 0;
        }
        return 1;
    case PROP_STR:
        if (!cJSON_IsString(v) || strlen(v->valuestring) > dp->prop.prop_str.max_len) {
            PR_ERR("str check fail %d %s %d", v->type, cJSON_IsString(v) ? v->valuestring : "",
                   (int)dp->prop.prop_str.max_len);
            return 0;
        }
        return 1;
    case PROP_ENUM:
        if (!cJSON_IsString(v)) {
            PR_ERR("enum check fail %d", v->type);
            return 0;
        }
        for (int i = 0; i < dp->prop.prop_enum.cnt; i++)
            if (strcmp(dp->prop.prop_enum.pp_enum[i], v->valuestring) == 0)
                return 1;
        PR_ERR("enum check fail %s", v->valuestring);
        return 0;
    case PROP_BITMAP:
        if (!cJSON_IsNumber(v)) {
            PR_ERR("bitmap check fail %d %d %d", v->type, 0, (int)dp->prop.prop_bitmap.max_len);
            return 0;
        }
        return 1;
    default:
        PR_ERR("dp_cntl->dp_desc.prop_tp %d", d.prop_tp);
        return 0;
    }
}

// Stores the value; 1 when a member was added to out.
int dp_filter(DEV_CNTL_N_S *dev, DP_CNTL_S *dp, int filter, const cJSON *v, int force, cJSON *out)
{
    char name[8];
    snprintf(name, sizeof name, "%d", dp->dp_desc.id);
    bool suppressed = dev->has_passive == 1 && dp->dp_desc.passive == 1;
    if (suppressed)
        PR_DEBUG("dp passive is true.");
    dp->rept_time = (uint32_t)uni_time_get_uptime_ms();
    if (dp->dp_desc.type == T_RAW) {
        dp->pv_stat = 2;
        cJSON_AddItemToObject(out, name, cJSON_Duplicate(v, 1));
        return 1;
    }
    if (dp->dp_desc.type != T_OBJ) {
        PR_ERR(dp->dp_desc.type == T_FILE ? "file not support" : "dp_cntl->dp_desc.prop_tp %d", dp->dp_desc.prop_tp);
        return 0;
    }
    bool need_update =
        !(dp->pv_stat == 2 || dp->pv_stat == 3) || dp->dp_desc.trig_t == 1 || filter == ENGR_FILTER_STAT || force == 1;
    PR_DEBUG("dp<%d> check. need_update:%d pv_stat:%d trig_t:%d filter_type:%d force_send:%d", dp->dp_desc.id,
             need_update, dp->pv_stat, dp->dp_desc.trig_t, filter, force);
    bool changed = false;
    switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL: {
        int b = cJSON_IsTrue(v) ? 1 : 0;
        changed = dp->prop.dp_bool != b;
        if (changed || need_update) {
            dp->prop.dp_bool = b;
            dp->pv_stat = 2;
            if (!suppressed)
                cJSON_AddBoolToObject(out, name, b);
            return suppressed ? 0 : 1;
        }
        return 0;
    }
    case PROP_VALUE:
    case PROP_BITMAP: {
        bool bm = dp->dp_desc.prop_tp == PROP_BITMAP;
        int32_t cur = bm ? (int32_t)dp->prop.prop_bitmap.value : dp->prop.prop_value.value;
        changed = cur != v->valueint;
        if (changed || need_update) {
            if (bm)
                dp->prop.prop_bitmap.value = (uint32_t)v->valueint;
            else
                dp->prop.prop_value.value = v->valueint;
            dp->pv_stat = 2;
            if (!suppressed)
                cJSON_AddNumberToObject(out, name, v->valueint);
            return suppressed ? 0 : 1;
        }
        return 0;
    }
    case PROP_STR: {
        DP_PROP_STR_S &s = dp->prop.prop_str;
        size_t n = strlen(v->valuestring);
        pal_mutex_lock(s.mutex);
        changed = !s.value || strcmp(s.value, v->valuestring) != 0;
        bool store = changed || need_update;
        bool ok = true;
        if (store) {
            if (!s.value || s.cur_len < n) {
                char *p = (char *)pal_malloc(n + 1);
                if (!p) {
                    ok = false;
                } else {
                    pal_free(s.value);
                    s.value = p;
                    s.cur_len = (uint32_t)n;
                }
            }
            if (ok)
                memcpy(s.value, v->valuestring, n + 1);
        }
        pal_mutex_unlock(s.mutex);
        if (!ok) {
            PR_ERR("Malloc err");
            dp->pv_stat = 0;
            return 0;
        }
        if (!store)
            return 0;
        dp->pv_stat = 2;
        if (!suppressed)
            cJSON_AddStringToObject(out, name, v->valuestring);
        return suppressed ? 0 : 1;
    }
    case PROP_ENUM: {
        int idx = -1;
        for (int i = 0; i < dp->prop.prop_enum.cnt; i++)
            if (strcmp(dp->prop.prop_enum.pp_enum[i], v->valuestring) == 0)
                idx = i;
        changed = dp->prop.prop_enum.value != idx;
        if (changed || need_update) {
            dp->prop.prop_enum.value = idx;
            dp->pv_stat = 2;
            if (!suppressed)
                cJSON_AddStringToObject(out, name, v->valuestring);
            return suppressed ? 0 : 1;
        }
        return 0;
    }
    default:
        return 0;
    }
}

int send_to_lan(const char *dev_id, const char *text, const char *type, int filter, int retrans)
{
    PR_TRACE("Enable Lan Send");
    char *wrapped = nullptr;
    const char *id = dev_id && dev_id[0] ? dev_id : gw_id();
    int rt = engr_sf_add_devid_time_to_dpstr(id, text, nullptr, type, &wrapped);
    if (rt != 0) {
        PR_ERR("add devid fails %d", rt);
        engr_sf_rept_fail_mark(dev_id, filter, text, retrans);
        return rt;
    }
    RFC_DATA_S *blk = nullptr;
    rt = engr_sf_mk_rfc_msg_data(wrapped, (uint32_t)strlen(wrapped), &blk);
    pal_free(wrapped);
    if (rt != 0) {
        PR_ERR("md lan rfc fail %d", rt);
        engr_sf_rept_fail_mark(dev_id, filter, text, retrans);
        return rt;
    }
    engr_sf_lan_post(blk);
    return 0;
}

int obj_report(const obj_dp_rept *r)
{
    if (!r) {
        PR_ERR("__engr_dev_dp_json_async obj_dp_rept is null");
        return -2;
    }
    char *dps = nullptr;
    int rt = engr_sf_obj_dp_compose(r->dev_id, r->dps, r->dps_cnt, &dps, nullptr);
    if (rt != 0) {
        PR_ERR("dp composition fail.ret:%d", rt);
        return rt;
    }
    rt = engr_sf_obj_dp_report(r->dev_id, dps, 0);
    scene_linkage(r->dev_id, dps);
    pal_free(dps);
    if (rt != 0)
        PR_ERR("dp report async fail.ret:%d", rt);
    return rt;
}

int raw_report(const raw_dp_rept *r)
{
    if (!r) {
        PR_ERR("__engr_dev_dp_raw_sync raw_dp_rept is null");
        return -2;
    }
    if (r->time_str) {
        PR_ERR("__engr_dev_dp_raw_sync not support in enginner mode");
        return -4;
    }
    return engr_sf_raw_dp_report_sync(r->dev_id, r->dpid, r->data, r->len, r->timeout, (int)r->retransmit);
}

int stat_report(const stat_dp_rept *r)
{
    if (!r) {
        PR_ERR("__engr_dev_dp_stat_sync stat_dp_rept is null");
        return -2;
    }
    char *dps = nullptr, *tm = nullptr;
    int rt = engr_sf_obj_dp_compose(r->dev_id, r->dps, r->dps_cnt, &dps, &tm);
    if (rt != 0)
        return rt;
    scene_linkage(r->dev_id, dps);
    rt = engr_sf_stat_dp_report_sync(r->dev_id, dps, tm, r->timeout, (int)r->keep_on_fail);
    pal_free(dps);
    pal_free(tm);
    return rt;
}

} // namespace

int engr_dp_rept_pre_handle_register(void)
{
    // Once per process: a second record would never be reached but take one of the engine's slots.
    static std::atomic<bool> s_done{false};
    if (s_done.exchange(true))
        return 0;
    sf_dp_rept_cbs cbs = {nullptr, engr_dp_rept_pre_handle, nullptr, 0};
    int rt = sf_regist_dp_rept_cb(&cbs);
    if (rt != 0)
        s_done = false;
    return rt;
}

int engr_dp_rept_pre_handle(const dp_rept_cb_data *d)
{
    if (!d || !d->rept) {
        PR_ERR("__engr_dp_rept_pre_handle dp_data is null");
        return -2;
    }
    PR_TRACE("dp_rept_type %d", d->rept_type);
    int rt;
    switch (d->rept_type) {
    case DP_REPT_OBJ:
        rt = obj_report((const obj_dp_rept *)d->rept);
        break;
    case DP_REPT_RAW:
        rt = raw_report((const raw_dp_rept *)d->rept);
        break;
    case DP_REPT_STAT:
        rt = stat_report((const stat_dp_rept *)d->rept);
        break;
    default:
        PR_ERR("__engr_dp_rept_pre_handle dp_rept_type is err");
        return -2;
    }
    return rt == 0 ? ENGR_REPT_HANDLED : rt;
}

int engr_sf_dp_report_core(const char *dev_id, int lan, int query, int filter, const char *dps, int force,
                           int retrans)
{
    if (!dps) {
        PR_ERR("para null");
        return -2;
    }
    DEV_CNTL_N_S *dev = dev_of(dev_id);
    if (!dev) {
        PR_ERR("dev_cntl null");
        return -6;
    }
    const sf_dev_ops *ops = engr_sf_get_dev_ops();
    if (dev_id && dev_id[0] && strcmp(dev_id, gw_id()) != 0 && ops && ops->dev_bound && ops->dev_bound(dev_id) == 0) {
        PR_ERR("devID:%s Not Bind", dev_id);
        return ENGR_SF_NOT_BIND;
    }
    char *out = nullptr;
    int rt = engr_sf_dps_verify_filter(dev, filter, dps, force, &out);
    if (rt != 0) {
        PR_ERR("dp verify fails %d", rt);
        return rt;
    }
    if (!out) {
        PR_TRACE("nothing to send");
        return 0;
    }
    if (lan != 1) {
        pal_free(out);
        return 0;
    }
    rt = send_to_lan(dev_id, out, query == 1 ? "query" : nullptr, filter, retrans);
    pal_free(out);
    return rt;
}

int engr_sf_obj_dp_report(const char *dev_id, const char *dps, int force)
{
    return engr_sf_dp_report_core(dev_id, 1, 0, ENGR_FILTER_OBJ, dps, force, 0);
}

int engr_sf_obj_dp_query_report(const char *dev_id, const char *dps, int force)
{
    return engr_sf_dp_report_core(dev_id, 1, 1, ENGR_FILTER_OBJ, dps, force, 0);
}

namespace {

// {"<dpid>":"<base64 of the bytes>"}, a new text (pal_free), or null when memory is short.
char *raw_dp_text(uint8_t dpid, const uint8_t *data, uint32_t len)
{
    size_t b64_cap = 4 * ((len + 2) / 3) + 1;
    size_t cap = b64_cap + 20;
    char *text = (char *)pal_malloc(cap);
    unsigned char *b64 = (unsigned char *)pal_malloc(b64_cap);
    if (!text || !b64) {
        PR_ERR("Malloc Fails %d", (int)cap);
        pal_free(text);
        pal_free(b64);
        return nullptr;
    }
    size_t olen = 0;
    mbedtls_base64_encode(b64, b64_cap, &olen, data, len);
    b64[olen] = 0;
    snprintf(text, cap, "{\"%d\":\"%s\"}", dpid, (const char *)b64);
    pal_free(b64);
    return text;
}

// The raw DP's text to the LAN (filter type raw, always sent).
int raw_report_core(const char *dev_id, const char *text, int retrans)
{
    int rt = engr_sf_dp_report_core(dev_id, 1, 0, ENGR_FILTER_RAW, text, 1, retrans);
    if (rt != 0)
        PR_DEBUG("__sf_dp_report_sync fail. %d", rt);
    return rt;
}

} // namespace

int engr_sf_raw_dp_report_sync(const char *dev_id, uint8_t dpid, const uint8_t *data, uint32_t len, uint32_t timeout,
                               int retrans)
{
    (void)timeout;
    if (!data)
        return -2;
    char *text = raw_dp_text(dpid, data, len);
    if (!text)
        return -3;
    PR_DEBUG("Send DP: %d, Raw: %s retrans:%d", dpid, text, retrans);
    int rt = raw_report_core(dev_id, text, retrans);
    pal_free(text);
    return rt;
}

// The LAN report carries no time: the time text is taken and not sent.
int sf_raw_dp_report_sync_with_time(const char *dev_id, uint8_t dpid, const uint8_t *data, uint32_t len,
                                    uint32_t timeout, int retrans, const char *time_str)
{
    (void)timeout;
    (void)time_str;
    if (!data)
        return -2;
    char *text = raw_dp_text(dpid, data, len);
    if (!text)
        return -3;
    PR_DEBUG("Send Raw: %s retrans:%d", text, retrans);
    int rt = raw_report_core(dev_id, text, retrans);
    PR_DEBUG("sf_raw_dp_report_sync_with_time, free_exchange_mem");
    pal_free(text);
    return rt;
}

int engr_sf_stat_dp_report_sync(const char *dev_id, const char *dps, const char *time_str, uint32_t timeout,
                                int retrans)
{
    (void)timeout;
    PR_DEBUG("Send Stat:%s Time:%s retrans:%d", dps ? dps : "", time_str ? time_str : "", retrans);
    int rt = engr_sf_dp_report_core(dev_id, time_str ? 0 : 1, 0, ENGR_FILTER_STAT, dps, 1, retrans);
    if (rt != 0)
        PR_DEBUG("__sf_dp_report_sync fail. %d", rt);
    return rt;
}

int engr_sf_dps_verify_filter(DEV_CNTL_N_S *dev, int filter, const char *dps, int force, char **out)
{
    *out = nullptr;
    cJSON *in = cJSON_Parse(dps);
    cJSON *o = in ? cJSON_CreateObject() : nullptr;
    if (!in || !o) {
        PR_ERR("Json Fails");
        cJSON_Delete(in);
        return -7;
    }
    int send = 0;
    for (cJSON *m = in->child; m; m = m->next) {
        int id = atoi(m->string ? m->string : "");
        DP_CNTL_S *dp = id >= 0 && id <= 255 ? engr_sf_find_dp_cntl(dev, (uint8_t)id) : nullptr;
        if (!dp) {
            PR_ERR("DP ID:%d Not Find", id);
            continue;
        }
        if (dp_verify(dp, filter, m))
            send |= dp_filter(dev, dp, filter, m, force, o);
    }
    cJSON_Delete(in);
    if (send) {
        char *text = cJSON_PrintUnformatted(o);
        cJSON_Delete(o);
        if (!text) {
            PR_ERR("cJson print fails");
            return -1;
        }
        PR_TRACE("Need Send %s", text);
        size_t n = strlen(text);
        *out = (char *)pal_malloc(n + 1);
        if (*out)
            memcpy(*out, text, n + 1);
        cJSON_free(text);
        return *out ? 0 : -3;
    }
    cJSON_Delete(o);
    PR_DEBUG("Need NOT Send");
    return 0;
}

char *engr_sf_pack_local_obj_data(DEV_CNTL_N_S *dev, uint32_t max_len, int add_dev_id, int *all_packed, int reset,
                                  int include_confirmed)
{
    if (!dev)
        return nullptr;
    cJSON *o = cJSON_CreateObject();
    if (!o) {
        PR_ERR("cr json err");
        return nullptr;
    }
    PR_DEBUG("Pack local dp values reset_flow_ctl:%d,dpnum:%d.", reset, dev->dp_num);
    uint32_t est = 0;
    int added = 0;
    uint8_t i = 0;
    for (; i < dev->dp_num; i++) {
        DP_CNTL_S *dp = &dev->dp[i];
        if ((dev->has_passive == 1 && dp->dp_desc.passive == 1) || dp->dp_desc.mode == 1 ||
            dp->dp_desc.type != T_OBJ || dp->dp_desc.stat != 0 || dp->pv_stat == 0 ||
            (dp->pv_stat == 3 && include_confirmed != 1)) {
            PR_TRACE("Skip DP ID %d", dp->dp_desc.id);
            continue;
        }
        if (dp->dp_desc.prop_tp > PROP_BITMAP) {
            PR_ERR("unsupported dp type");
            continue;
        }
        int before = cJSON_GetArraySize(o);
        sf_dp_cur_value_to_json(o, dp);
        if (cJSON_GetArraySize(o) == before)
            continue; // no current text or enum name to give
        const cJSON *v = cJSON_GetArrayItem(o, before);
        est += 10 + (cJSON_IsString(v) ? (uint32_t)strlen(v->valuestring) : 0);
        added++;
        if (est >= max_len) {
            PR_DEBUG("reach MaxLen %d %d", (int)est, (int)max_len);
            i++;
            break;
        }
    }
    if (!added) {
        PR_DEBUG("Nothing To Pack");
        cJSON_Delete(o);
        return nullptr;
    }
    if (all_packed)
        *all_packed = i >= dev->dp_num ? 1 : 0;
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!text) {
        PR_ERR("Json Print fail");
        return nullptr;
    }
    PR_TRACE("addDevId:%d", add_dev_id);
    char *out = nullptr;
    if (add_dev_id == 1) {
        engr_sf_add_devid_time_to_dpstr(dev == get_gw_dev_cntl() ? gw_id() : dev->id, text, nullptr, nullptr, &out);
    } else {
        size_t n = strlen(text);
        out = (char *)pal_malloc(n + 1);
        if (out)
            memcpy(out, text, n + 1);
    }
    cJSON_free(text);
    if (out)
        PR_DEBUG("final pack:%s", out);
    return out;
}

int engr_sf_dp_stat_set_by_json(const char *dev_id, const char *dps, uint8_t stat, int time_flag)
{
    (void)time_flag;
    cJSON *in = dps ? cJSON_Parse(dps) : nullptr;
    if (!in) {
        PR_ERR("json parse fail %s", dps ? dps : "");
        return -8;
    }
    DEV_CNTL_N_S *dev = dev_of(dev_id);
    for (cJSON *m = dev ? in->child : nullptr; m; m = m->next) {
        DP_CNTL_S *dp = engr_sf_find_dp_cntl(dev, (uint8_t)atoi(m->string ? m->string : ""));
        if (!dp) {
            PR_ERR("dp_cntl null");
            break;
        }
        if (dp->dp_desc.mode == 1) {
            PR_DEBUG("DP ID %d Skip", dp->dp_desc.id);
            continue;
        }
        dp->pv_stat = stat;
        PR_TRACE("DP ID %d Set To %d", dp->dp_desc.id, stat);
        if (stat == 3 && dev->has_passive == 1 && dp->dp_desc.passive == 2)
            dp->dp_desc.passive = 1;
    }
    cJSON_Delete(in);
    return 0;
}

void engr_sf_rept_fail_mark(const char *dev_id, int filter, const char *dps, int retrans)
{
    if (filter < ENGR_FILTER_OBJ || filter > ENGR_FILTER_STAT)
        return;
    engr_sf_dp_stat_set_by_json(dev_id, dps, retrans ? 1 : 0, 0);
    if (filter != ENGR_FILTER_RAW)
        sf_dp_sync_restart();
}

namespace {

int sync_dev(DEV_CNTL_N_S *dev, void *)
{
    PR_DEBUG("Start To Sync Dev:%s", dev->id);
    int complete = 0;
    char *dps = sf_pack_local_obj_data(dev, ENGR_SYNC_PIECE, 0, &complete, 1, 0);
    if (!complete) {
        PR_TRACE("DP Msg Too Long");
        sf_dp_sync_restart();
    }
    if (!dps) {
        PR_TRACE("OUT IS NULL");
        return 0;
    }
    // Verified and stored only: nothing goes to the LAN.
    int rt = engr_sf_dp_report_core(dev == get_gw_dev_cntl() ? nullptr : dev->id, 0, 0, ENGR_FILTER_OBJ, dps, 0, 1);
    pal_free(dps);
    if (rt != 0 && rt != SF_MQ_OFFLINE) {
        PR_DEBUG("dp_report fail:%d", rt);
        sf_dp_sync_restart();
    } else {
        PR_DEBUG("sync rslt:%d", rt);
    }
    return 0;
}

} // namespace

int engr_sf_dp_sync_task(void)
{
    int nw = get_gw_nw_status();
    if (nw < GW_NW_STAT_CLOUD) {
        PR_DEBUG("NetWork Unavailable:%d", nw);
        sf_dp_sync_restart();
        return 0;
    }
    if (DEV_CNTL_N_S *own = get_gw_dev_cntl())
        sync_dev(own, nullptr);
    const sf_dev_ops *ops = engr_sf_get_dev_ops();
    if (ops && ops->for_each_dev)
        ops->for_each_dev(sync_dev, nullptr);
    PR_DEBUG("Sync Finish");
    return 0;
}

int engr_sf_dp_get_from_cloud(const uint8_t *dpid, uint32_t cnt, recv_obj_dp_cmd **obj, recv_raw_dp_cmd **raw)
{
    // The DP engine's fetch is this operation: the request, the call and the unpacking of the answer.
    int rt = sf_dp_get_from_cloud(dpid, cnt, obj, raw);
    if (rt != 0)
        PR_ERR("httpc_common_post TI_GET_DP_CACHE_STATE failed! op_ret:%d", rt);
    return rt;
}
