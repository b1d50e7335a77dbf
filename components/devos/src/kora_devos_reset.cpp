// Gateway reset.
#include "kora_devos_reset.h"

#include <atomic>

#include "base_event.h"
#include "gw_cntl.h"
#include "kora_devos_utils.h"
#include "kora_svc_devos.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "ws_db_gw.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

#define RESET_PEND_KEY "gw_reset_pend"
#define STRIDE_KEY "is_stride"

bool is_factory(int type)
{
    return type == GW_LOCAL_RESET_FACTORY || type == GW_REMOTE_RESET_FACTORY;
}

bool is_unbind(int type)
{
    return type == GW_REMOTE_UNACTIVE || type == GW_LOCAL_UNACTIVE;
}

bool is_remote(int type)
{
    return type == GW_REMOTE_UNACTIVE || type == GW_REMOTE_RESET_FACTORY;
}

int pend_write(int type, uint32_t lazy)
{
    char text[24];
    int n = snprintf(text, sizeof text, "%d,%u", type, (unsigned)lazy);
    return wd_common_write(RESET_PEND_KEY, (const uint8_t *)text, (uint32_t)n + 1);
}

// The stored records of the reset; the events and the callback are the caller's.
int reset_records(int type, uint32_t lazy, bool online_steps)
{
    GW_CNTL_S *gw = get_gw_cntl();
    if (!gw->inited) {
        int rt = wd_gw_wsm_read(&gw->gw_wsm);
        if (rt != 0) {
            PR_ERR("ret:%d", rt);
            return rt;
        }
    }
    if (online_steps) {
        if (gw->cbs.gw_status_cb)
            gw->cbs.gw_status_cb(0);
        if (kora_svc_devos_is_auto_recover() && type == GW_LOCAL_UNACTIVE) {
            lazy = 1;
            gw->gw_wsm.is_auto_connect = 0;
        }
        const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
        if (get_gw_nw_status() == GW_NW_STAT_CLOUD && !is_remote(type)) {
            if (lazy == 1) {
                if (ops->mqc_quit)
                    ops->mqc_quit();
                if (ops->lan_close_all)
                    ops->lan_close_all();
            } else {
                // The cloud forgets every sub-device of a gateway reset to factory (Zigbee,
                // BLE, mesh nodes, beacons), as for its own reset order; an unbind keeps them.
                int rt = ops->gw_reset ? ops->gw_reset(is_factory(type) ? 0 : 1) : OPRT_NOT_SUPPORTED;
                if (rt != 0)
                    PR_ERR("ret:%d", rt);
            }
        }
        kora_devos_call_linkage_reset(type);
    }

    // From here the reset is carried to its end by the next start should this run stop.
    int rt = pend_write(type, lazy);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    GW_WORK_STAT_MAG_S w = gw->gw_wsm;
    if (lazy == 0) {
        w.dns_prio = 0;
        w.stat = 0;
        memset(w.token, 0, sizeof w.token);
        memset(w.region, 0, sizeof w.region);
        memset(w.reg_key, 0, sizeof w.reg_key);
        w.is_auto_recover = 0;
        w.is_auto_connect = 0;
    }
    if (is_unbind(type))
        w.stat = 1;
    else if (is_factory(type))
        w.stat = 0;
    if (is_remote(type))
        w.is_auto_recover = 0;
    rt = wd_gw_wsm_write(&w);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        // The old working state is still stored: the gateway stays as it was.
        if (wd_common_delete(RESET_PEND_KEY) != 0)
            PR_ERR("pending reset kept, the next start finishes it");
        return rt;
    }
    gw->gw_wsm = w;
    int drt = wd_common_delete(STRIDE_KEY);
    if (drt != 0 && drt != -6)
        PR_ERR("write stride err:%d", drt);
    gw->is_stride = 0;
    if (is_factory(type) && gw->gw_if.s_id[0]) {
        drt = wd_gw_schema_delete(gw->gw_if.s_id);
        if (drt != 0 && drt != -6)
            PR_ERR("ret:%d", drt);
    }
    const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
    if (ops->timer_task_clear)
        ops->timer_task_clear();
    return 0;
}

void reset_publish(int type)
{
    qx_publish_event(EVENT_DEV_RESET, DEVOS_EVT_INT(type));
    qx_publish_event(EVENT_DEV_RESET_GW, DEVOS_EVT_INT(type));
}

void common_reset(GW_RESET_S *rst, int type)
{
    int rt = kora_devos_gw_reset(type, rst->lazy);
    pal_free(rst);
    if (rt != 0)
        return;
    reset_publish(type);
    GW_CNTL_S *gw = get_gw_cntl();
    if (gw->cbs.gw_reset_cb)
        gw->cbs.gw_reset_cb(type);
    // The subscribers and the callback have run: the reset is complete.
    rt = wd_common_delete(RESET_PEND_KEY);
    if (rt != 0 && rt != -6)
        PR_ERR("ret:%d", rt);
    pal_system_reset();
}

std::atomic<GW_RESET_HANDLER> s_unreg_handler{nullptr}, s_unact_handler{nullptr};

// A registered handler takes the request and the copy is freed here.
bool handed_over(std::atomic<GW_RESET_HANDLER> &h, GW_RESET_S *rst)
{
    GW_RESET_HANDLER fn = h.load();
    if (!fn)
        return false;
    fn(rst);
    pal_free(rst);
    return true;
}

void unregister_work(void *data)
{
    GW_RESET_S *rst = (GW_RESET_S *)data;
    if (handed_over(s_unreg_handler, rst))
        return;
    common_reset(rst, rst->remote ? GW_REMOTE_RESET_FACTORY : GW_LOCAL_RESET_FACTORY);
}

void unactive_work(void *data)
{
    GW_RESET_S *rst = (GW_RESET_S *)data;
    if (handed_over(s_unact_handler, rst))
        return;
    common_reset(rst, rst->remote ? GW_REMOTE_UNACTIVE : GW_LOCAL_UNACTIVE);
}

int queue_reset(const GW_RESET_S *rst, WORKQ_FUNC work)
{
    if (!rst)
        return -2;
    GW_RESET_S *copy = (GW_RESET_S *)pal_malloc(sizeof *copy);
    if (!copy)
        return -3;
    *copy = *rst;
    int rt = pal_workq_schedule_instant(WORKQ_SYSTEM, work, copy);
    if (rt != 0)
        pal_free(copy);
    return rt;
}

} // namespace

void gw_reset_reg_handlers(GW_RESET_HANDLER unregister, GW_RESET_HANDLER unactive)
{
    s_unreg_handler.store(unregister);
    s_unact_handler.store(unactive);
}

int gw_unregister(const GW_RESET_S *rst)
{
    return queue_reset(rst, unregister_work);
}

int gw_unactive(const GW_RESET_S *rst)
{
    return queue_reset(rst, unactive_work);
}

int gw_unactive_sync(const GW_RESET_S *rst)
{
    if (!rst)
        return -2;
    GW_RESET_S *copy = (GW_RESET_S *)pal_malloc(sizeof *copy);
    if (!copy)
        return -3;
    *copy = *rst;
    unactive_work(copy);
    return 0;
}

int kora_devos_gw_reset(int type, uint32_t lazy)
{
    PR_NOTICE("gw reset called. type:%d lazy:%d", type, (int)lazy);
    kora_devos_last_reset_info_write(type);
    return reset_records(type, lazy, true);
}

int kora_devos_reset_resume(void)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    int rt = wd_common_read(RESET_PEND_KEY, &d, &n);
    if (rt == -6)
        return 0;
    if (rt != 0) {
        PR_ERR("pending reset read err:%d", rt);
        return rt;
    }
    int type = -1;
    unsigned lazy = 0;
    char text[24] = "";
    memcpy(text, d, n < sizeof text - 1 ? n : sizeof text - 1);
    wd_common_free(d);
    if (sscanf(text, "%d,%u", &type, &lazy) != 2 || type < 0 || type > GW_REMOTE_RESET_FACTORY) {
        PR_ERR("pending reset bad:%s", text);
        wd_common_delete(RESET_PEND_KEY);
        return 0;
    }
    PR_NOTICE("finish pending reset type:%d lazy:%u", type, lazy);
    GW_DESC_IF_S di;
    if (wd_gw_desc_if_read(&di) == 0)
        memcpy(get_gw_cntl()->gw_if.s_id, di.s_id, sizeof di.s_id);
    get_gw_cntl()->inited = 0;
    rt = reset_records(type, lazy, false);
    if (rt != 0)
        return rt;
    reset_publish(type);
    rt = wd_common_delete(RESET_PEND_KEY);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return 1;
}

