// Data-point engine: the DP sync after every cloud connection and failed report, the packer of
// current values, and the fetch of the gateway's DP values from the cloud's DP store.
//
// A sync run sends at most one piece (about 300 bytes of DP text) and queues the next run behind
// the waiting work, so commands on "wq_highpri" never wait for more than one piece.
#include "sf_priv.h"

#include "gw_cntl.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"

#include <mbedtls/base64.h>
#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

std::atomic<uint32_t> s_sync_cursor; // index of the next device of this sync: 0 the gateway, then sub-devices

struct sync_walk {
    uint32_t index;
    int sent;  // a piece went out (or the run must stop)
    int more;  // the run stops with devices left
};

// Sends one piece of the device when it has one; 1 when the run should stop here.
int sync_one(DEV_CNTL_N_S *dev, const char *dev_id, int *complete)
{
    uint32_t chan = 0;
    sf_get_rept_chan(&chan);
    PR_DEBUG("Start To Sync Dev:%s, dp_rept_chan:%d", dev_id ? dev_id : sf_gw_id(), chan);
    *complete = 1;
    char *text = sf_pack_local_obj_data(dev, SF_SYNC_PIECE, 0, complete, 1, 0);
    if (!*complete) {
        PR_TRACE("DP Msg Too Long");
        sf_dp_sync_restart();
    }
    if (!text) {
        PR_TRACE("OUT IS NULL");
        return 0;
    }
    sf_rept_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.dev_id = dev_id;
    msg.dps = text;
    msg.rept_type = DP_REPT_OBJ;
    msg.form = 2;
    msg.timeout = 10;
    msg.cb = sf_mqtt_async_dp_cb;
    msg.keep_on_fail = 1;
    msg.chan = chan;
    int rt = 0;
    if (chan & (SF_CHAN_MQ | SF_CHAN_LAN)) {
        rt = sf_dp_rept_send(&msg);
        if (rt != 0 && rt != SF_MQ_OFFLINE) {
            PR_DEBUG("dp_report fail:%d", rt);
            sf_dp_sync_restart();
        } else {
            PR_DEBUG("sync rslt:%d", rt);
        }
    }
    pal_free(text);
    return 1;
}

int walk_cb(DEV_CNTL_N_S *dev, void *arg)
{
    sync_walk *w = (sync_walk *)arg;
    uint32_t i = w->index++;
    if (w->sent) {
        w->more = 1;
        return 0;
    }
    if (i < s_sync_cursor)
        return 0;
    int complete = 1;
    if (sync_one(dev, dev->id, &complete)) {
        w->sent = 1;
        s_sync_cursor = i + 1;
        if (!complete)
            w->more = 0;
    }
    return 0;
}

void sync_continue(void *data)
{
    sf_dp_sync_task(data);
}

void add_value(cJSON *o, const DP_CNTL_S *dp, uint32_t *est)
{
    char name[10];
    snprintf(name, sizeof name, "%d", dp->dp_desc.id);
    switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL:
        cJSON_AddBoolToObject(o, name, dp->prop.dp_bool);
        *est += 10;
        break;
    case PROP_VALUE:
        cJSON_AddNumberToObject(o, name, dp->prop.prop_value.value);
        *est += 10;
        break;
    case PROP_STR:
        pal_mutex_lock(dp->prop.prop_str.mutex);
        if (dp->prop.prop_str.value) {
            cJSON_AddStringToObject(o, name, dp->prop.prop_str.value);
            *est += (uint32_t)strlen(dp->prop.prop_str.value) + 10;
        }
        pal_mutex_unlock(dp->prop.prop_str.mutex);
        break;
    case PROP_ENUM:
        if (dp->prop.prop_enum.value >= 0 && dp->prop.prop_enum.value < dp->prop.prop_enum.cnt) {
            const char *t = dp->prop.prop_enum.pp_enum[dp->prop.prop_enum.value];
            cJSON_AddStringToObject(o, name, t);
            *est += (uint32_t)strlen(t) + 10;
        }
        break;
    case PROP_BITMAP:
        cJSON_AddNumberToObject(o, name, dp->prop.prop_bitmap.value);
        *est += 10;
        break;
    case PROP_STRUCT:
    case PROP_ARRAY:
        if (dp->prop.prop_cplx.value) {
            cJSON *v = cJSON_Parse(dp->prop.prop_cplx.value);
            if (v) {
                cJSON_AddItemToObject(o, name, v);
                *est += (uint32_t)strlen(dp->prop.prop_cplx.value) + 10;
            }
        }
        break;
    default:
        PR_ERR("dp type err:%d", dp->dp_desc.prop_tp);
        break;
    }
}

char *pack(DEV_CNTL_N_S *dev, uint32_t limit, int wrap, int *complete, int reset_flow_ctl, int force)
{
    cJSON *o = cJSON_CreateObject();
    if (!o) {
        PR_ERR("json err");
        return nullptr;
    }
    PR_DEBUG("Pack local dp, reset_flow_ctl:%d,dpnum:%d.", reset_flow_ctl, dev->dp_num);
    const char *id = dev == get_gw_dev_cntl() ? nullptr : dev->id;
    uint32_t est = 0;
    uint8_t i = 0;
    for (; i < dev->dp_num; i++) {
        DP_CNTL_S *dp = &dev->dp[i];
        if (!sf_dp_rept_chan_allowed(id, dp->dp_desc.id, 1, dp))
            continue;
        PR_TRACE("%d:%d:%d:%d:%d:%d:%d:", dp->dp_desc.id, dev->has_passive, dp->dp_desc.passive, dp->dp_desc.mode,
                 dp->dp_desc.type, dp->dp_desc.stat, dp->pv_stat);
        bool skip = (dev->has_passive == 1 && dp->dp_desc.passive == 1) || dp->dp_desc.mode == 1 ||
                    dp->dp_desc.type != T_OBJ || dp->dp_desc.stat != 0 || dp->pv_stat == 0 ||
                    (dp->pv_stat == 3 && force != 1);
        if (!skip && force != 1 && dp->pv_stat == 2 && dp->sync_skip++ <= 2)
            skip = true;
        if (skip) {
            PR_TRACE("Skip DP ID %d", dp->dp_desc.id);
            continue;
        }
        if (reset_flow_ctl == 1) {
            PR_DEBUG("<__sf_pack_local_obj_data> reset_flow_ctl, dpId:%d.", dp->dp_desc.id);
            dp->short_rule.rept_cnt = 0;
            dp->long_rule.rept_cnt = 0;
        }
        add_value(o, dp, &est);
        if (est >= limit) {
            PR_DEBUG("reach MaxLen %d %d", est, limit);
            i++;
            break;
        }
    }
    if (est == 0) {
        PR_DEBUG("Nothing To Pack");
        cJSON_Delete(o);
        return nullptr;
    }
    if (complete)
        *complete = i >= dev->dp_num;
    char *bare = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!bare) {
        PR_ERR("Json err");
        return nullptr;
    }
    char *text = (char *)pal_malloc(strlen(bare) + 1);
    if (text)
        strcpy(text, bare);
    cJSON_free(bare);
    if (text && wrap == 1) {
        char *w = nullptr;
        __sf_add_devid_time_to_dpstr(id ? id : sf_gw_id(), text, nullptr, nullptr, 0, 0, &w);
        pal_free(text);
        text = w;
    }
    if (text)
        PR_DEBUG("final pack:%s", text);
    return text;
}

int enum_index(const DP_CNTL_S *dp, const char *text)
{
    for (int32_t i = 0; i < dp->prop.prop_enum.cnt; i++)
        if (!strcmp(dp->prop.prop_enum.pp_enum[i], text))
            return i;
    return -1;
}

} // namespace

int sf_dp_sync_restart(void)
{
    uint32_t chan = 0;
    sf_get_rept_chan(&chan);
    if (!sf_mq_up() || !(chan & SF_CHAN_MQ) || !g_sf.sync_work)
        return 0;
    s_sync_cursor = 0;
    return pal_workq_start_delayed(g_sf.sync_work, SF_SYNC_DELAY_MS, TIMER_ONCE);
}

int sf_mqtt_con_cb(void *)
{
    sf_dp_sync_restart();
    return 0;
}

int sf_dp_sync_dev(DEV_CNTL_N_S *dev, void *)
{
    int complete = 1;
    sync_one(dev, dev == get_gw_dev_cntl() ? nullptr : dev->id, &complete);
    return 0;
}

void sf_dp_sync_task(void *)
{
    int st = sf_nw_status();
    if (st < GW_NW_STAT_CLOUD) {
        PR_DEBUG("NetWork Unavailable:%d", st);
        sf_dp_sync_restart();
        return;
    }
    sync_walk w = {0, 0, 0};
    DEV_CNTL_N_S *gw = get_gw_dev_cntl();
    if (gw) {
        if (s_sync_cursor == 0) {
            int complete = 1;
            if (sync_one(gw, nullptr, &complete)) {
                w.sent = 1;
                s_sync_cursor = 1;
            }
        }
    }
    w.index = 1;
    if (g_sf.dev_ops)
        g_sf.dev_ops->for_each_dev(walk_cb, &w);
    if (w.sent) {
        // Queue the next piece behind the work that is waiting now.
        pal_workq_schedule(WORKQ_HIGHTPRI, sync_continue, nullptr);
        return;
    }
    s_sync_cursor = 0;
    PR_DEBUG("Sync Finish");
}

char *sf_pack_local_obj_data(DEV_CNTL_N_S *dev, uint32_t limit, int wrap, int *complete, int reset_flow_ctl,
                             int force)
{
    if (!dev)
        return nullptr;
    pal_mutex_lock(dev->mutex);
    char *t = pack(dev, limit, wrap, complete, reset_flow_ctl, force);
    pal_mutex_unlock(dev->mutex);
    return t;
}

int sf_dp_get_from_cloud(const uint8_t *dpid, uint32_t cnt, recv_obj_dp_cmd **obj, recv_raw_dp_cmd **raw)
{
    if (!dpid && cnt)
        return -2;
    cJSON *req = cJSON_CreateObject();
    if (!req)
        return -7;
    if (cnt) {
        cJSON *arr = cJSON_AddArrayToObject(req, "dps");
        for (uint32_t i = 0; arr && i < cnt; i++)
            cJSON_AddItemToArray(arr, cJSON_CreateNumber(dpid[i]));
    }
    char *body = cJSON_PrintUnformatted(req);
    cJSON_Delete(req);
    if (!body)
        return -3;
    PR_DEBUG("out:%s", body);
    SF_CLOUD_API_CB api = sf_get_cloud_api();
    char *result = nullptr;
    int rt = api ? api("kora.device.dev.dp.get", "1.0", body, &result) : -1;
    cJSON_free(body);
    if (rt != 0) {
        PR_ERR("post dp.get err:%d", rt);
        return rt;
    }
    PR_NOTICE("result:%s", result ? result : "");
    cJSON *root = result ? cJSON_Parse(result) : nullptr;
    pal_free(result);
    if (obj)
        *obj = nullptr;
    if (raw)
        *raw = nullptr;
    DEV_CNTL_N_S *gw = get_gw_dev_cntl();
    int n = cJSON_IsArray(root) ? cJSON_GetArraySize(root) : 0;
    recv_obj_dp_cmd *oc = nullptr;
    recv_raw_dp_cmd *rc = nullptr;
    if (n > 0 && gw) {
        // The entries' texts are copied behind the record, so they live as long as it does.
        size_t extra = 0;
        const cJSON *e;
        cJSON_ArrayForEach(e, root) if (cJSON_IsString(e)) extra += strlen(e->valuestring) + 1;
        oc = (recv_obj_dp_cmd *)pal_calloc(1, sizeof(*oc) + (size_t)n * sizeof(obj_dp_data) + extra);
        if (!oc) {
            PR_ERR("malloc err:%d", n);
            PR_ERR("lp pack_dp err:%d", -3);
            cJSON_Delete(root);
            return 0;
        }
        char *store = (char *)&oc->dps[n];
        uint32_t k = 0;
        int idx = 0;
        cJSON_ArrayForEach(e, root)
        {
            cJSON *item = cJSON_IsString(e) ? cJSON_Parse(e->valuestring) : nullptr;
            if (!cJSON_IsString(e))
                PR_ERR("GetItem:%d err", idx);
            else if (!item)
                PR_ERR("json err:%s", e->valuestring);
            idx++;
            const cJSON *m = item ? item->child : nullptr;
            int id = m && m->string ? atoi(m->string) : -1;
            DP_CNTL_S *dp = nullptr;
            for (uint8_t i = 0; id > 0 && id <= 255 && i < gw->dp_num; i++)
                if (gw->dp[i].dp_desc.id == id)
                    dp = &gw->dp[i];
            if (!dp) {
                cJSON_Delete(item);
                continue;
            }
            if (dp->dp_desc.type == T_RAW) {
                if (!rc && cJSON_IsString(m)) {
                    size_t tl = strlen(m->valuestring);
                    rc = (recv_raw_dp_cmd *)pal_calloc(1, sizeof(*rc) + tl + 20);
                    size_t ol = 0;
                    if (!rc) {
                        PR_ERR("malloc err:%d", (int)tl + 20);
                    } else if (mbedtls_base64_decode(rc->data, tl + 20, &ol, (const unsigned char *)m->valuestring,
                                                     tl) == 0) {
                        rc->dpid = (uint8_t)id;
                        rc->len = (uint32_t)ol;
                    } else {
                        pal_free(rc);
                        rc = nullptr;
                    }
                }
                cJSON_Delete(item);
                continue;
            }
            obj_dp_data *d = &oc->dps[k];
            d->dpid = (uint8_t)id;
            d->type = dp->dp_desc.prop_tp;
            int ok = 1;
            switch (d->type) {
            case PROP_BOOL:
                d->value.dp_bool = cJSON_IsTrue(m);
                break;
            case PROP_STR:
                if (cJSON_IsString(m)) {
                    strcpy(store, m->valuestring);
                    d->value.dp_str = store;
                    store += strlen(store) + 1;
                } else {
                    ok = 0;
                }
                break;
            case PROP_ENUM: {
                int i = cJSON_IsString(m) ? enum_index(dp, m->valuestring) : -1;
                if (i < 0)
                    PR_ERR("dp enum value[%s] invalid", cJSON_IsString(m) ? m->valuestring : "");
                d->value.dp_enum = i < 0 ? 0 : (uint32_t)i;
                break;
            }
            case PROP_STRUCT:
                ok = kora_dp_struct_cmd_hook(&dp->prop.prop_cplx, m, &d->value.dp_bin, 1) == 0;
                break;
            case PROP_ARRAY:
                ok = kora_dp_array_cmd_hook(&dp->prop.prop_cplx, m, &d->value.dp_bin) == 0;
                break;
            default:
                d->value.dp_value = cJSON_IsNumber(m) ? m->valueint : 0;
                break;
            }
            cJSON_Delete(item);
            if (ok)
                k++;
            else
                memset(d, 0, sizeof *d);
        }
        oc->dps_cnt = k;
        if (k == 0) {
            pal_free(oc);
            oc = nullptr;
        }
    }
    cJSON_Delete(root);
    if (obj)
        *obj = oc;
    else
        sf_free_obj_dp_cmd(oc);
    if (raw)
        *raw = rc;
    else
        pal_free(rc);
    return 0;
}
