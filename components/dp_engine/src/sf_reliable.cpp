// Data-point engine: retransfer of sub-device commands that the device has not confirmed. A
// pending DP is resent after the device's interval twice, then every 10 s up to the fifth resend.
#include "sf_priv.h"

#include "pal_log.h"
#include "pal_workq_service.h"

#include <atomic>
#include <stdio.h>
#include <string.h>

#define SF_RETRANS_DEF_INTERVAL 1000
#define SF_RETRANS_LATER_INTERVAL 10000
#define SF_RETRANS_CONFIRM_HOLD 100
#define SF_RETRANS_MAX 5

namespace {

void resend(DEV_CNTL_N_S *dev, const obj_dp_data *e)
{
    char *dps = nullptr;
    int rt = sf_compose_single_dp(dev->id, e, &dps);
    if (rt != 0) {
        PR_ERR("dp comp err:%d", rt);
        return;
    }
    size_t n = strlen(dev->id) + strlen(dps) + 64;
    char *text = (char *)pal_malloc(n);
    if (!text) {
        PR_ERR("malloc err");
        pal_free(dps);
        return;
    }
    snprintf(text, n, "{\"cid\":\"%s\",\"dps\":%s}", dev->id, dps);
    pal_free(dps);
    PR_DEBUG("id:%s, cmd:%s.", dev->id, text);
    cJSON *cmd = cJSON_Parse(text);
    pal_free(text);
    if (!cmd) {
        PR_ERR("json err");
        return;
    }
    sf_dp_cmd_desc d = {DP_CMD_RELIABLE_TRANSFER, cmd};
    rt = sf_send_gw_dev_cmd(&d);
    if (rt != 0) {
        PR_ERR("send_gw_dev_cmd err:%d", rt);
        cJSON_Delete(cmd);
    }
}

void transfer_dev(DEV_CNTL_N_S *dev)
{
    if (!dev) {
        PR_DEBUG("dev_cntl null");
        return;
    }
    int seen = 0;
    pal_mutex_lock(dev->mutex);
    for (uint8_t i = 0; i < dev->dp_num; i++) {
        DP_CNTL_S *dp = &dev->dp[i];
        if (dp->is_set_flag != 1)
            continue;
        seen = 1;
        obj_dp_data e = {};
        e.dpid = dp->dp_desc.id;
        e.type = dp->dp_desc.prop_tp;
        bool known = dp->pv_stat != 0, later = (int32_t)(dp->rept_time - dp->cmd_time) > 0, ok;
        char *copy = nullptr;
        switch (dp->dp_desc.prop_tp) {
        case PROP_BOOL:
            ok = known && dp->prop.dp_bool == dp->set_prop.dp_bool;
            e.value.dp_bool = dp->set_prop.dp_bool;
            break;
        case PROP_VALUE:
            ok = (known && dp->prop.prop_value.value == dp->set_prop.prop_value.value) || later;
            e.value.dp_value = dp->set_prop.prop_value.value;
            break;
        case PROP_STR: {
            pal_mutex_lock(dp->prop.prop_str.mutex);
            const char *cur = dp->prop.prop_str.value, *set = dp->set_prop.prop_str.value;
            ok = (known && cur && set && !strcmp(cur, set)) || later;
            size_t n = set ? strlen(set) : 0;
            if (!ok && set) {
                copy = (char *)pal_malloc(n + 1);
                if (copy)
                    memcpy(copy, set, n + 1);
            }
            pal_mutex_unlock(dp->prop.prop_str.mutex);
            if (!ok && !copy) {
                PR_ERR("Malloc err:%d.", (int)n);
                continue;
            }
            e.value.dp_str = copy;
            break;
        }
        case PROP_ENUM:
            ok = known && dp->prop.prop_enum.value == dp->set_prop.prop_enum.value;
            e.value.dp_enum = (uint32_t)dp->set_prop.prop_enum.value;
            break;
        case PROP_BITMAP:
            ok = known && dp->prop.prop_bitmap.value == dp->set_prop.prop_bitmap.value;
            e.value.dp_bitmap = dp->set_prop.prop_bitmap.value;
            break;
        default:
            continue;
        }
        uint32_t now = sf_now_ms();
        if (ok) {
            PR_DEBUG("re_id:%s, dpid:%d, rept_num:%d.", dev->id, dp->dp_desc.id, dp->rept_num);
            if (now - dp->cmd_time >= SF_RETRANS_CONFIRM_HOLD)
                dp->is_set_flag = 0;
            dp->rept_num = 0;
        } else {
            uint32_t interval = SF_RETRANS_DEF_INTERVAL;
            if (g_sf.dev_ops && g_sf.dev_ops->retrans_interval)
                interval = g_sf.dev_ops->retrans_interval(dev);
            bool go = false;
            if (dp->rept_num <= 1 && now - dp->cmd_time >= interval) {
                PR_DEBUG("%dms reliable transfer", interval);
                go = true;
            } else if (dp->rept_num >= 2 && now - dp->cmd_time > SF_RETRANS_LATER_INTERVAL) {
                PR_DEBUG("10s reliable transfer");
                go = true;
            }
            if (go) {
                dp->rept_num++;
                dp->cmd_time = now;
                pal_mutex_unlock(dev->mutex);
                resend(dev, &e);
                pal_mutex_lock(dev->mutex);
                if (dp->rept_num >= SF_RETRANS_MAX) {
                    PR_DEBUG("node_id:%s dp_id:%d.", dev->id, dp->dp_desc.id);
                    dp->rept_num = 0;
                    dp->is_set_flag = 0;
                }
            }
        }
        pal_free(copy);
    }
    pal_mutex_unlock(dev->mutex);
    dev->retrans_pending = seen ? 1 : 0;
}

} // namespace

void sf_reliable_transfer_tick(void *)
{
    pal_workq_schedule(WORKQ_HIGHTPRI, sf_reliable_transfer_scan, nullptr);
}

namespace {

// 1 while the tick is stopped: no device had a pending DP at the end of a pass. The tick then
// wakes neither the timer thread nor "wq_highpri" until a command arms a DP.
std::atomic<int> s_tick_idle{0};

int count_pending(DEV_CNTL_N_S *dev, void *arg)
{
    if (dev->retrans_pending)
        ++*(int *)arg;
    return 0;
}

int pending_devs(void)
{
    int n = 0;
    if (g_sf.dev_ops && g_sf.dev_ops->for_each_dev)
        g_sf.dev_ops->for_each_dev(count_pending, &n);
    return n;
}

void restart_tick(void)
{
    if (s_tick_idle.exchange(0) == 1 && g_sf.retrans_tick)
        pal_workq_start_delayed(g_sf.retrans_tick, SF_RETRANS_TICK_MS, TIMER_CYCLE);
}

} // namespace

void sf_reliable_transfer_scan(void *)
{
    if (g_sf.dev_ops && g_sf.dev_ops->for_each_dev && g_sf.dev_ops->dev_online)
        g_sf.dev_ops->for_each_dev(sf_reliable_transfer_cb, nullptr);
    // An offline device keeps its pending DPs, and with them the tick.
    if (pending_devs() != 0 || !g_sf.retrans_tick)
        return;
    s_tick_idle = 1;
    pal_workq_stop_delayed(g_sf.retrans_tick);
    // A DP armed on another thread between the count and the stop saw the tick running.
    if (pending_devs() != 0)
        restart_tick();
}

void sf_reliable_armed(void)
{
    restart_tick();
}

int sf_reliable_transfer_cb(DEV_CNTL_N_S *dev, void *)
{
    // An offline device keeps its pending DPs; the pass resumes when it is online again.
    if (!g_sf.dev_ops->dev_online(dev))
        return 0;
    if (!dev->retrans_pending)
        return 0;
    transfer_dev(dev);
    return 0;
}
