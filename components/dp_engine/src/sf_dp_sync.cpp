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
#include "uni_burst.h"

#include <mbedtls/base64.h>
#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

std::atomic<uint32_t> s_sync_cursor; // index of the next device of this sync: 0 the gateway, then sub-devices

struct sync_walk {
    uint32_t index;
    int sent;  // a piece went out (or the run must stop)
    int more;  // the run stops with devices left
};

char *pack(DEV_CNTL_N_S *dev, uint32_t limit, int wrap, int *complete, int reset_flow_ctl, int force,
           bool kept_only = false, uint32_t *flow_wait = nullptr);

// A piece of a device's DPs (text) as an object report whose DPs stay kept when its send fails.
void piece_msg(sf_rept_msg *msg, const char *dev_id, char *text, uint32_t chan)
{
    memset(msg, 0, sizeof *msg);
    msg->dev_id = dev_id;
    msg->dps = text;
    msg->rept_type = DP_REPT_OBJ;
    msg->cb = sf_mqtt_async_dp_cb;
    msg->keep_on_fail = 1;
    msg->chan = chan;
}

// Sends one piece of the device when it has one; 1 when the run should stop here.
int sync_one(DEV_CNTL_N_S *dev, const char *dev_id, int *complete)
{
    uint32_t chan = 0;
    sf_get_rept_chan(&chan);
    PR_DEBUG("Start To Sync Dev:%s, dp_rept_chan:%d", dev_id ? dev_id : sf_gw_id(), chan);
    *complete = 1;
    // Packed and sent under the report lock: no older value goes out after a newer report.
    sf_rept_lock();
    char *text = sf_pack_local_obj_data(dev, SF_SYNC_PIECE, 0, complete, 1, 0);
    if (!*complete) {
        PR_TRACE("DP Msg Too Long");
        sf_dp_sync_restart();
    }
    if (!text) {
        sf_rept_unlock();
        PR_TRACE("OUT IS NULL");
        return 0;
    }
    sf_rept_msg msg;
    piece_msg(&msg, dev_id, text, chan);
    msg.form = 2;
    msg.timeout = 10;
    int rt = 0;
    if (chan & (SF_CHAN_MQ | SF_CHAN_LAN))
        rt = sf_dp_rept_send(&msg);
    sf_rept_unlock();
    if (chan & (SF_CHAN_MQ | SF_CHAN_LAN)) {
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

// The device's DPs to send as one text (a piece of about limit bytes); kept_only: only those in
// state 1, not delivered, that no rate rule holds back (*flow_wait: the seconds until the first
// held one may go).
char *pack(DEV_CNTL_N_S *dev, uint32_t limit, int wrap, int *complete, int reset_flow_ctl, int force,
           bool kept_only, uint32_t *flow_wait)
{
    uint32_t now = sf_now_sec();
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
        if (kept_only) {
            skip = skip || dp->pv_stat != 1;
            uint32_t wait = skip ? 0 : sf_dp_flow_wait(dp, now);
            if (wait) {
                skip = true;
                if (flow_wait && (*flow_wait == 0 || wait < *flow_wait))
                    *flow_wait = wait;
            }
        } else if (!skip && force != 1 && dp->pv_stat == 2 && dp->sync_skip++ <= 2)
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

// --- kept reports -------------------------------------------------------------------------------

namespace {

// Seconds without another failed send that end a burst of them; its count is logged then.
constexpr uint32_t SF_KEPT_QUIET_S = 5;

std::atomic<int> s_kept{0};          // some DP may be kept (state 1 after a failed send or a rate rule)
std::atomic<int> s_kept_queued{0};   // a pass waits on "wq_highpri"
std::atomic<uint32_t> s_kept_due{0}; // when the delayed pass is due (ms of the gateway clock), 0: none

// The delayed pass in delay_ms, unless one is due sooner.
void kept_arm(uint32_t delay_ms)
{
    if (!g_sf.kept_work)
        return;
    uint32_t now = sf_now_ms(), due = now + delay_ms, cur = s_kept_due.load();
    if (cur != 0 && (int32_t)(cur - now) >= 0 && (int32_t)(due - cur) >= 0)
        return;
    s_kept_due = due ? due : 1;
    pal_workq_start_delayed(g_sf.kept_work, delay_ms, TIMER_ONCE);
}

// Bursts of failed cloud sends whose DPs were kept, by error code; under the report lock.
uni_burst_log s_kept_bursts(SF_KEPT_QUIET_S);

void kept_burst_end(const uni_burst_end &e)
{
    PR_NOTICE("mqtt async send err:%s: %u more reports kept in this burst", e.key.c_str(), (unsigned)e.count);
}

struct kept_walk {
    int stop;           // a send was refused (its DPs kept again): the next free slot goes on
    uint32_t flow_wait; // seconds until a DP a rate rule holds back may go (0: none)
};

// One piece of the device's kept DPs, sent to the cloud alone (the LAN had the report's copy).
void kept_send_dev(DEV_CNTL_N_S *dev, const char *dev_id, kept_walk *w)
{
    if (w->stop)
        return;
    int complete = 1;
    uint32_t flow_wait = 0;
    sf_rept_lock();
    pal_mutex_lock(dev->mutex);
    char *text = pack(dev, SF_SYNC_PIECE, 0, &complete, 0, 0, true, &flow_wait);
    pal_mutex_unlock(dev->mutex);
    if (flow_wait) {
        s_kept = 1;
        if (w->flow_wait == 0 || flow_wait < w->flow_wait)
            w->flow_wait = flow_wait;
    }
    int refused = 0;
    if (text) {
        sf_rept_msg msg;
        piece_msg(&msg, dev_id, text, SF_CHAN_MQ);
        msg.timeout = g_sf.rept_timeout;
        PR_DEBUG("kept dps of %s sent", dev_id ? dev_id : sf_gw_id());
        refused = sf_dp_rept_send(&msg) != 0 && msg.kept;
    }
    sf_rept_unlock();
    pal_free(text);
    // A device the send refuses for itself (not bound) does not hold up the others.
    if (refused)
        w->stop = 1;
    if (!complete)
        s_kept = 1;
}

int kept_cb(DEV_CNTL_N_S *dev, void *arg)
{
    kept_send_dev(dev, dev->id, (kept_walk *)arg);
    return 0;
}

} // namespace

void sf_dp_kept_note(void)
{
    s_kept = 1;
}

namespace {

// A pass over the devices' kept DPs (while the cloud session is up), then the count of every
// burst of failures that has ended; the delayed work comes back while one is under way.
void kept_pass(void)
{
    kept_walk w = {0, 0};
    if (s_kept.exchange(0)) {
        if (sf_mq_up()) {
            DEV_CNTL_N_S *gw = get_gw_dev_cntl();
            if (gw)
                kept_send_dev(gw, nullptr, &w);
            if (g_sf.dev_ops && g_sf.dev_ops->for_each_dev)
                g_sf.dev_ops->for_each_dev(kept_cb, &w);
        } else {
            s_kept = 1; // offline: the DP sync at the next connection sends them
        }
    }
    sf_rept_lock();
    std::vector<uni_burst_end> ended = s_kept_bursts.ended(sf_now_sec());
    size_t open = s_kept_bursts.open();
    sf_rept_unlock();
    for (const uni_burst_end &e : ended)
        kept_burst_end(e);
    // Back when a held DP may go, and while a burst's count runs.
    uint32_t next = w.flow_wait ? w.flow_wait * 1000 : 0;
    if (open && (next == 0 || next > SF_KEPT_QUIET_S * 1000))
        next = SF_KEPT_QUIET_S * 1000;
    if (next)
        kept_arm(next);
}

void kept_run(void *)
{
    s_kept_queued = 0;
    kept_pass();
}

} // namespace

void sf_dp_kept_slot_freed(void)
{
    if (!s_kept.load() || s_kept_queued.exchange(1))
        return;
    if (pal_workq_schedule(WORKQ_HIGHTPRI, kept_run, nullptr) != 0)
        s_kept_queued = 0;
}

void sf_dp_kept_log(int code)
{
    char key[12];
    snprintf(key, sizeof key, "%d", code);
    std::vector<uni_burst_end> ended;
    bool start = s_kept_bursts.note(key, sf_now_sec(), &ended);
    for (const uni_burst_end &e : ended)
        kept_burst_end(e);
    if (!start)
        return;
    PR_ERR("mqtt async send err:%d: report kept (the newest value of each DP, in its own record), sent when a "
           "publish slot frees; further ones counted until %us without one",
           code, (unsigned)SF_KEPT_QUIET_S);
    // The pass that ends the burst's count, slot or not.
    kept_arm(SF_KEPT_QUIET_S * 1000);
}

void sf_dp_kept_flow(uint32_t wait_s)
{
    s_kept = 1;
    kept_arm(wait_s * 1000);
}

void sf_dp_kept_work(void *)
{
    s_kept_due = 0;
    kept_pass();
}
