// Wi-Fi reset modes. The timer functions and the recover handler run as work items of queue 1;
// the selection runs at the link's start.
#include "kora_wifi_reset.h"

#include "base_event.h"
#include "kora_wifi_connect.h"
#include "kora_wifi_link.h"
#include "kora_wifi_netcfg.h"
#include "kora_wifi_netcfg_cbs.h"
#include "kora_wifi_status.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_workq_service.h"
#include "ws_db_gw.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <initializer_list>
#include <mutex>

namespace {

#define CUSTOM_BIT 0x80
#define EVT_DEVOS_RECOVER "devos.recover"
#define SUB_DEVOS "devos"

typedef int (*RESET_CB)(uint8_t start_mode, uint8_t clear, uint8_t *nc_tp, uint8_t *md);
typedef void (*TIMER_FN)(void);

struct timer_slot {
    std::atomic<TIMER_FN> fn{nullptr};
    uint32_t seconds = 0;
    DELAYED_WORK_HANDLE work = nullptr;
};

std::atomic<uint8_t> s_mthd{0};
std::atomic<uint8_t> s_md{0};
std::atomic<RESET_CB> s_reset_cb{nullptr};
timer_slot s_short, s_long;
std::atomic<int> s_custom{0};


uint8_t reset_type(uint8_t start_mode)
{
    switch (start_mode) {
    case 0:
        return 1;
    case 2:
    case 3:
        return 2;
    case 4:
        return 3;
    default:
        return 0;
    }
}

uint8_t done_of_pending(uint8_t nc_tp)
{
    return nc_tp == 1 ? 3 : nc_tp == 2 ? 4 : nc_tp == 10 ? 9 : 0;
}

uint8_t done_of_md(uint8_t md)
{
    return md == 1 ? 3 : md == 2 ? 4 : md == 3 ? 9 : 0;
}

uint8_t new_nc_tp(uint8_t type, uint8_t start_mode, uint8_t nc_tp)
{
    switch (type) {
    case 0:
        return 1;
    case 1:
        return 2;
    case 3:
        return 10;
    default:
        return (nc_tp == 1 || (start_mode == 2 && nc_tp > 2)) ? 2 : 1;
    }
}

void log_reset(uint8_t nc_tp, uint8_t type, uint8_t start_mode, uint8_t md)
{
    PR_NOTICE("<__wf_reset> nc_tp:%d, rst_tp:%d, wifi_start_mode:%d,mthd:%d,md:%d", nc_tp, type, start_mode,
              s_mthd.load(), md);
}

int wf_reset_cb(uint8_t start_mode, uint8_t, uint8_t *nc_tp, uint8_t *md)
{
    uint8_t type = reset_type(start_mode);
    *nc_tp = new_nc_tp(type, start_mode, *nc_tp);
    *md = 0;
    log_reset(*nc_tp, type, start_mode, *md);
    if (!kora_wifi_netcfg_cbs_is_auto_recover())
        kora_wifi_credentials_clear();
    return 0;
}

// With start modes 2 and 3 successive resets alternate between EZ and SoftAP, in the method word
// md as well.
int wf_reset_special_cb(uint8_t start_mode, uint8_t clear, uint8_t *nc_tp, uint8_t *md)
{
    uint8_t type = reset_type(start_mode);
    GW_WORK_STAT_MAG_S stored = {};
    int rt = wd_gw_wsm_read(&stored);
    if (rt != 0) {
        PR_ERR("nc_tp in flash read failed");
        return rt;
    }
    if (clear == 1 || *nc_tp == 11) {
        *md = 0;
    } else if (*md != 0) {
        switch (type) {
        case 0:
            *md = 1;
            break;
        case 1:
            *md = 2;
            break;
        case 3:
            *md = 3;
            break;
        default:
            *md = *md == 1 ? 2 : 1;
            break;
        }
    }
    if (type == 2 && *nc_tp == 0)
        *nc_tp = start_mode == 2 ? 2 : 1;
    else
        *nc_tp = new_nc_tp(type, start_mode, *nc_tp);
    log_reset(*nc_tp, type, start_mode, *md);
    return 0;
}

uint8_t live_nc_tp()
{
    return get_gw_cntl()->gw_wsm.nc_tp;
}

void short_timer_1()
{
    PR_NOTICE("short timer timeout, mthd:%d, nc_tp:%d ,md:%d", s_mthd.load(), live_nc_tp(), s_md.load());
    kora_wifi_cfg_update(0, s_md, 0);
}

void short_timer_2()
{
    PR_NOTICE("short timer timeout, mthd:%d, nc_tp:%d, md:%d", s_mthd.load(), live_nc_tp(), s_md.load());
    kora_wifi_cfg_update(done_of_md(s_md), s_md, 0);
}

void short_timer_5()
{
    PR_NOTICE("short timer timeout, mthd:%d, nc_tp:%d, md:%d", s_mthd.load(), live_nc_tp(), s_md.load());
    kora_wifi_cfg_update(done_of_pending(live_nc_tp()), s_md, 0);
}

void long_timer_1()
{
    PR_NOTICE("long  timer timeout, mthd:%d, nc_tp:%d, md:%d", s_mthd.load(), live_nc_tp(), s_md.load());
    kora_wifi_netcfg_stop_all();
    kora_wifi_netcfg_idle();
}

void long_timer_4()
{
    long_timer_1();
    kora_wifi_cfg_update(0, s_md, 1);
}

void special_long(bool autocfg)
{
    if (autocfg)
        PR_NOTICE("special autocfg long  timer timeout, mthd:%d, nc_tp:%d, md:%d", s_mthd.load(), live_nc_tp(),
                  s_md.load());
    else
        PR_NOTICE("special long  timer timeout, mthd:%d, nc_tp:%d, md:%d", s_mthd.load(), live_nc_tp(), s_md.load());
    GW_WORK_STAT_MAG_S stored = {};
    if (wd_gw_wsm_read(&stored) != 0)
        return;
    kora_wifi_netcfg_stop_all();
    PR_NOTICE("active stat:%d", stored.stat);
    if (s_md != 0) {
        kora_wifi_cfg_update(done_of_pending(live_nc_tp()), s_md, 1);
        int rt = kora_wifi_connect_start();
        if (rt != 0)
            PR_ERR("ret:%d", rt);
        kora_wifi_link_activate(nullptr, 0);
        return;
    }
    kora_wifi_netcfg_idle();
    if (s_mthd == 5)
        kora_wifi_cfg_update(0, 0, 1);
}

void special_long_2()
{
    special_long(false);
}

void special_long_5()
{
    special_long(true);
}

int recover_handler(void *)
{
    PR_NOTICE("koraos long  timer timeout, mthd:%d, nc_tp:%d, md:%d", s_mthd.load(), live_nc_tp(), s_md.load());
    kora_wifi_netcfg_stop_all();
    kora_wifi_cfg_update(done_of_pending(live_nc_tp()), s_md, 1);
    int rt = kora_wifi_connect_start();
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return 0;
}

void timer_work(void *data)
{
    timer_slot *t = (timer_slot *)data;
    TIMER_FN fn = t->fn.load();
    if (fn)
        fn();
}

// Selects the reset callback and (for mthd 1, 2, 4, 5) the timer functions.
void select(uint8_t mthd, bool ssid_stored, bool timers)
{
    s_reset_cb = mthd < KORA_WIFI_RESET_MTHD_MAX ? (mthd == 2 || mthd == 5 ? wf_reset_special_cb : wf_reset_cb)
                                                 : nullptr;
    if (!timers)
        return;
    TIMER_FN sf = nullptr, lf = nullptr;
    switch (mthd) {
    case 1:
        sf = short_timer_1;
        lf = long_timer_1;
        break;
    case 2:
        sf = short_timer_2;
        lf = special_long_2;
        break;
    case 4:
        lf = long_timer_4;
        break;
    case 5:
        sf = ssid_stored ? short_timer_5 : nullptr;
        lf = special_long_5;
        break;
    default:
        return;
    }
    s_short.fn = sf;
    s_short.seconds = WF_SHORT_TIMER_S;
    s_long.fn = lf;
    s_long.seconds = kora_wifi_long_timer_get();
}

void ensure_work(timer_slot *t)
{
    if (!t->fn.load() || t->work)
        return;
    int rt = pal_workq_init_delayed(WORKQ_HIGHTPRI, timer_work, t, &t->work);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        t->work = nullptr;
    }
}

} // namespace

int kora_wifi_reset_init(uint8_t mthd, uint8_t md)
{
    s_mthd = mthd;
    s_md = md;
    select(mthd, get_gw_cntl()->gw_wsm.ssid[0] != 0, true);
    if (mthd == 0) {
        int rt = qx_subscribe_event(EVT_DEVOS_RECOVER, SUB_DEVOS, recover_handler, SUBSCRIBE_TYPE_ONETIME);
        if (rt != 0)
            PR_ERR("ret:%d", rt);
    }
    ensure_work(&s_short);
    ensure_work(&s_long);
    PR_NOTICE("reset init mthd:%d, short timer:%d long timer:%d", mthd, s_short.fn.load() ? s_short.seconds : 0,
              s_long.fn.load() ? s_long.seconds : 0);
    return 0;
}

int kora_wifi_reset_apply(uint8_t start_mode, uint8_t clear, uint8_t *nc_tp, uint8_t *md)
{
    RESET_CB cb = s_reset_cb.load();
    if (cb && nc_tp && md) {
        int rt = cb(start_mode, clear, nc_tp, md);
        if (rt != 0)
            PR_ERR("ret:%d", rt);
    }
    if (clear)
        kora_wifi_credentials_clear();
    PR_NOTICE("nc_tp:%d,md:%d", nc_tp ? *nc_tp : 0, md ? *md : 0);
    return 0;
}

int kora_wifi_cfg_reset(uint8_t start_mode, uint8_t mthd, uint8_t clear)
{
    s_mthd = mthd;
    select(mthd, true, mthd == 1 || mthd == 2 || mthd == 4 || mthd == 5);
    GW_WORK_STAT_MAG_S *live = &get_gw_cntl()->gw_wsm;
    int rt = wd_gw_wsm_read(live);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    RESET_CB cb = s_reset_cb.load();
    if (cb) {
        rt = cb(start_mode, clear, &live->nc_tp, &live->md);
        if (rt != 0)
            PR_ERR("ret:%d", rt);
    }
    if (clear)
        kora_wifi_credentials_clear();
    kora_wifi_start_mode_write(start_mode);
    return rt;
}

void kora_wifi_reset_timers_start(void)
{
    TIMER_FN sf = s_short.fn.load(), lf = s_long.fn.load();
    if (sf && s_short.work)
        pal_workq_start_delayed(s_short.work, s_short.seconds * 1000, 0);
    if (lf && s_long.work)
        pal_workq_start_delayed(s_long.work, s_long.seconds * 1000, 0);
    PR_NOTICE("timer stated, short timer:0x%x, long timer:0x%x", (unsigned)(uintptr_t)sf, (unsigned)(uintptr_t)lf);
}

int kora_wifi_reset_timers_stop(void)
{
    for (timer_slot *t : {&s_short, &s_long}) {
        if (t->fn.load() && t->work)
            pal_workq_stop_delayed(t->work);
        t->fn = nullptr;
    }
    return 0;
}

int kora_wifi_cfg_update(uint8_t nc_tp, uint8_t md, uint8_t apply)
{
    GW_WORK_STAT_MAG_S stored = {};
    int rt = wd_gw_wsm_read(&stored);
    if (rt != 0) {
        PR_ERR("wd_gw_wsm_read err:%d", rt);
        return rt;
    }
    GW_WORK_STAT_MAG_S *live = &get_gw_cntl()->gw_wsm;
    if (apply) {
        live->nc_tp = nc_tp;
        live->md = md;
        live->stat = stored.stat;
    }
    GW_WORK_STAT_MAG_S copy = *live;
    copy.nc_tp = nc_tp;
    copy.md = md;
    copy.stat = stored.stat;
    PR_NOTICE("wifi config update, mthd:%d, nc_tp:%d", s_mthd.load(), nc_tp);
    rt = wd_gw_wsm_write(&copy);
    memset(&copy, 0, sizeof copy);
    if (rt != 0)
        PR_ERR("wd_gw_wsm_write err:%d", rt);
    return rt;
}

void kora_wifi_custom_mode_set(int flag)
{
    s_custom = flag ? 1 : 0;
}

int kora_wifi_custom_mode_get(void)
{
    return s_custom.load();
}

int kora_wifi_start_mode_write(uint8_t start_mode)
{
    char text[8];
    int n = snprintf(text, sizeof text, "%d", start_mode + (s_custom.load() ? CUSTOM_BIT : 0));
    int rt = wd_common_write(WF_START_MD_KEY, (const uint8_t *)text, (uint32_t)n + 1);
    if (rt != 0)
        PR_ERR("write wf start mode err:%d", rt);
    return rt;
}

int kora_wifi_start_mode_read(uint8_t *out)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int rt = wd_common_read(WF_START_MD_KEY, &data, &len);
    if (rt != 0 || !data || len == 0) {
        PR_ERR("read wf start mode err:%d", rt);
        wd_common_free(data);
        return rt != 0 ? rt : -9;
    }
    char text[8] = {0};
    memcpy(text, data, len < sizeof text ? len : sizeof text - 1);
    wd_common_free(data);
    if (out)
        *out = (uint8_t)atoi(text);
    return 0;
}

void kora_wifi_pending_nc_tp(uint8_t start_mode, GW_WORK_STAT_MAG_S *wsm)
{
    if (!wsm)
        return;
    if (start_mode == 0 || start_mode == 2)
        wsm->nc_tp = 2;
    else if (start_mode == 1 || start_mode == 3)
        wsm->nc_tp = 1;
    else if (start_mode == 4)
        wsm->nc_tp = 10;
}

void kora_wifi_factory_nc_tp(GW_WORK_STAT_MAG_S *wsm)
{
    if (!wsm)
        return;
    KORA_WIFI_LINK_CFG_S cfg = kora_wifi_link_cfg_get();
    if (cfg.mthd == 1 || cfg.mthd == 2 || cfg.mthd > 5)
        wsm->nc_tp = 0;
    else
        kora_wifi_pending_nc_tp(cfg.start_mode, wsm);
    PR_NOTICE("nc_tp:%d, wifi_start_mode:%d", wsm->nc_tp, cfg.start_mode);
}

void __gw_upd_nc_type(GW_WORK_STAT_MAG_S *wsm)
{
    if (!wsm || (wsm->nc_tp != 1 && wsm->nc_tp != 2 && wsm->nc_tp != 10))
        return;
    uint8_t cur = kora_wifi_link_cfg_get().start_mode;
    uint8_t stored = 0;
    if (kora_wifi_start_mode_read(&stored) == 0) {
        int custom = (stored & CUSTOM_BIT) ? 1 : 0;
        uint8_t old = stored & 0x7F;
        PR_NOTICE("<__gw_upd_nc_type> bcustom_mode:%d, old_wf_start_mode: %d", custom, old);
        if (cur == old || (custom && (cur == 2 || cur == 3)))
            return;
        PR_NOTICE("<__gw_upd_nc_type> wf start mode change:%d, %d->%d", custom, old, cur);
    } else {
        PR_NOTICE("<__gw_upd_nc_type> wf start mode change:%d, %d->%d", 0, 0xFF, cur);
    }
    kora_wifi_pending_nc_tp(cur, wsm);
}

void kora_wifi_reset_deinit(void)
{
    kora_wifi_reset_timers_stop();
    for (timer_slot *t : {&s_short, &s_long}) {
        if (t->work)
            pal_workq_cancel_delayed(t->work);
        t->work = nullptr;
        t->seconds = 0;
    }
    qx_unsubscribe_event(EVT_DEVOS_RECOVER, SUB_DEVOS, recover_handler);
    s_reset_cb = nullptr;
    s_mthd = 0;
    s_md = 0;
    s_custom = 0;
    kora_wifi_long_timer_set(900);
}
