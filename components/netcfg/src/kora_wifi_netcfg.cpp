// Network-configuration finish and activation.
//
// Finish callbacks run in the method's thread (SoftAP server, sniffer dispatch, an event
// publisher); the stops they cause are queued to work queue 1 and run after the callback has
// returned, so a method is never stopped from inside its own finish call.
#include "kora_wifi_netcfg.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_wifi_connect.h"
#include "kora_wifi_link.h"
#include "kora_wifi_netcfg_cbs.h"
#include "kora_wifi_reset.h"
#include "kora_wifi_status.h"
#include "log_seq.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_wifi.h"
#include "pal_workq_service.h"
#include "user_netcfg.h"
#include "ws_db_gw.h"

#include <string.h>

#include <atomic>

namespace {

#define EVT_ACTIVATE_POST "activate.post"
#define EVT_NETCFG_ERROR "netcfg.error"
#define EVT_WIFI_STAT_UPDATE "wifiStatUpdate"
#define SUB_DEVOS "devos"
#define LS_NETCFG "netcfg"
#define TOKEN_ACT_LEN 16

std::atomic<uint32_t> s_cur_type{0};

GW_WORK_STAT_MAG_S *wsm()
{
    return &get_gw_cntl()->gw_wsm;
}

bool pending(uint8_t nc_tp)
{
    return nc_tp == 1 || nc_tp == 2 || nc_tp == 10;
}

// Takes the current type for this finish: one of two methods finishing at once wins.
bool take_type(uint32_t type)
{
    uint32_t none = 0;
    return s_cur_type.compare_exchange_strong(none, type);
}

void stop_all_work(void *)
{
    int rt = netcfg_module_stop(0);
    if (rt != 0)
        PR_ERR("all netcfg stop fail:%d", rt);
    kora_wifi_reset_timers_stop();
    PR_NOTICE("stop smt cfg mthd:%d, ret:%d", kora_wifi_link_cfg_get().mthd, rt);
}

void stop_ap_work(void *)
{
    int rt = netcfg_module_stop(0);
    if (rt != 0)
        PR_ERR("stop all netcfg err:%d", rt);
    kora_wifi_reset_timers_stop();
    PR_NOTICE("stop ap cfg mthd:%d, ret:%d", kora_wifi_link_cfg_get().mthd, rt);
}

void ez_start_work(void *data)
{
    uint32_t type = (uint32_t)(uintptr_t)data;
    NETCFG_FINISH_CB cb = (type == NETCFG_TP_AP || type == NETCFG_TP_AP_CONCUR) ? __ap_nw_cfg_proc
                                                                                 : kora_wifi_netcfg_finish_cb;
    int rt = netcfg_module_start(type, cb, 0);
    if (rt != 0)
        PR_ERR("wf_nw_cfg_start err:%d", rt);
}

int activate_evt(void *data)
{
    const netmgr_link_activate_evt *e = (const netmgr_link_activate_evt *)data;
    if (!e)
        return 0;
    PR_NOTICE("active event, type:%d, stage:%d info->linkage:%d", e->type, e->stage, e->value);
    if (e->stage == 0 || e->stage == 255) {
        if (e->type == 1) {
            netlink_monitor_disable();
            pal_wifi_station_disconnect();
        }
        kora_wifi_netcfg_stop_all();
    }
    uint8_t code = e->stage == 1                      ? 9
                   : e->stage == 2                    ? 7
                   : (e->stage == 3 || e->stage == 4) ? KORA_NETCFG_ERR_ACTIVATE
                                                      : 0;
    qx_publish_event(EVT_NETCFG_ERROR, (void *)(uintptr_t)code);
    if (e->stage == 1) {
        GW_WORK_STAT_MAG_S *w = wsm();
        if (e->value != NETMGR_LINK_WIFI && e->value != NETMGR_LINK_BT)
            w->nc_tp = 6;
        w->md = (w->nc_tp == 3 || w->nc_tp == 4) ? w->nc_tp : (w->nc_tp == 9 || w->nc_tp == 12) ? 3 : 0;
        KORA_WIFI_LINK_CFG_S cfg = kora_wifi_link_cfg_get();
        PR_NOTICE("after activated mthd:%d start_mode:%d nc_tp [%d] md [%d]", cfg.mthd, cfg.start_mode, w->nc_tp,
                  w->md);
    }
    return 0;
}

int activate_post_evt(void *)
{
    GW_WORK_STAT_MAG_S *w = wsm();
    PR_NOTICE("gw_wsm.stat[%d]", w->stat);
    if (w->stat == 4) {
        w->nc_tp = 11;
        kora_wifi_status_update();
    }
    return 0;
}

} // namespace

uint32_t kora_wifi_netcfg_cur_type(void)
{
    return s_cur_type.load();
}

int kora_wifi_netcfg_is_pending(void)
{
    return pending(wsm()->nc_tp) ? 1 : 0;
}

int kora_wifi_netcfg_init(uint8_t flag)
{
    GW_WORK_STAT_MAG_S *w = wsm();
    if (pending(w->nc_tp) && flag) {
        kora_wifi_netcfg_methods_start();
        qx_subscribe_event(EVENT_LINK_ACTIVATE, SUB_DEVOS, activate_evt, SUBSCRIBE_TYPE_NORMAL);
        qx_subscribe_event(EVT_ACTIVATE_POST, SUB_DEVOS, activate_post_evt, SUBSCRIBE_TYPE_NORMAL);
        PR_NOTICE("nc_tp:%d, md:%d", w->nc_tp, w->md);
    } else if (w->nc_tp == 0) {
        kora_wifi_netcfg_idle();
    }
    return 0;
}

int kora_wifi_netcfg_methods_start(void)
{
    GW_WORK_STAT_MAG_S *w = wsm();
    PR_NOTICE("nc_tp:%d, md:%d", w->nc_tp, w->md);
    int rt = netcfg_module_start(NETCFG_TP_USER, kora_wifi_netcfg_user_finish_cb, 0);
    if (rt != 0)
        PR_ERR("user netcfg error:%d", rt);
    bool started = true;
    switch (w->nc_tp) {
    case 1:
        pal_workq_schedule(WORKQ_HIGHTPRI, ez_start_work, (void *)(uintptr_t)NETCFG_TP_EZ);
        break;
    case 10:
        pal_workq_schedule(WORKQ_HIGHTPRI, ez_start_work, (void *)(uintptr_t)NETCFG_TP_AP_CONCUR);
        pal_workq_schedule(WORKQ_HIGHTPRI, ez_start_work, (void *)(uintptr_t)NETCFG_TP_EZ_CONCUR);
        break;
    case 2:
        pal_workq_schedule(WORKQ_HIGHTPRI, ez_start_work, (void *)(uintptr_t)NETCFG_TP_AP);
        break;
    default:
        started = false;
        break;
    }
    // In memory only: the stored record keeps its activation state.
    if (started && w->stat == 2)
        w->stat = 1;
    kora_wifi_reset_timers_start();
    return rt;
}

int kora_wifi_netcfg_token_ok(const char *token, uint32_t len)
{
    if (kora_devos_token_text_ok(token, len))
        return 1;
    PR_ERR("token text too short");
    return 0;
}

int __ap_nw_cfg_proc(netcfg_result *res, uint32_t type)
{
    if (!res || !kora_wifi_netcfg_token_ok(res->token, TOKEN_ACT_LEN) || !take_type(type))
        return -2;
    PR_DEBUG("<__ap_nw_cfg_proc> mthd:%d type:0x%x ssid:%s", kora_wifi_link_cfg_get().mthd, type, res->ssid);
    int rt = kora_wifi_reset_timers_stop();
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    kora_wifi_link_activate(res->token, TOKEN_ACT_LEN);
    uint8_t nc_tp = type == NETCFG_TP_AP_CONCUR ? 9 : 4;
    PR_NOTICE("<__ap_nw_cfg_proc> nc_tp:%d", nc_tp);
    rt = __gw_nw_cfg_fin_proc(nc_tp, res);
    if (rt != 0)
        PR_ERR("__gw_nw_cfg_fin_proc err:%d", rt);
    return rt;
}

int kora_wifi_netcfg_finish_cb(netcfg_result *res, uint32_t type)
{
    if (!res || !kora_wifi_netcfg_token_ok(res->token, TOKEN_ACT_LEN))
        return -2;
    uint32_t prev = s_cur_type.load();
    if (!take_type(type))
        return -2;
    uint8_t nc_tp = type == NETCFG_TP_AP ? 4
                    : (type == NETCFG_TP_EZ_CONCUR || type == NETCFG_TP_AP_CONCUR) ? 9
                    : type == 0x40001 ? 5
                                      : 3;
    int rt = kora_wifi_reset_timers_stop();
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    PR_NOTICE("netcfg finish, cur type:0x%x new type:0x%x ssid:%s nc_tp:%d", prev, type, res->ssid, nc_tp);
    kora_wifi_link_activate(res->token, TOKEN_ACT_LEN);
    rt = __gw_nw_cfg_fin_proc(nc_tp, res);
    if (rt != 0)
        PR_ERR("__gw_nw_cfg_fin_proc err:%d", rt);
    return rt;
}

int kora_wifi_netcfg_user_finish_cb(netcfg_result *res, uint32_t type)
{
    if (!res || s_cur_type.load() > 0 || !kora_wifi_netcfg_token_ok(res->token, TOKEN_ACT_LEN))
        return -2;
    netcfg_result *copy = (netcfg_result *)pal_malloc(sizeof *copy);
    if (!copy) {
        PR_ERR("malloc failed");
        return -3;
    }
    if (!take_type(type)) {
        pal_free(copy);
        return -2;
    }
    *copy = *res;
    PR_NOTICE("user netcfg finish type:0x%x ssid:%s cur type:0x%x", type, copy->ssid, type);
    kora_wifi_link_activate(copy->token, TOKEN_ACT_LEN);
    int rt = __gw_nw_cfg_fin_proc(6, copy);
    if (rt != 0)
        PR_ERR("__gw_nw_cfg_fin_proc err:%d", rt);
    memset(copy, 0, sizeof *copy);
    pal_free(copy);
    return rt;
}

int kora_wifi_netcfg_finish(uint32_t type, netcfg_result *res)
{
    if (!res)
        return -2;
    PR_NOTICE("Netcfg Finish. type:0x%x, ssid:%s", type, res->ssid);
    s_cur_type = type;
    int rt = kora_wifi_netcfg_stop_all();
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    return __gw_nw_cfg_fin_proc(wsm()->stat == 4 ? 12 : 9, res);
}

int __gw_nw_cfg_fin_proc(uint8_t nc_tp, const netcfg_result *res)
{
    if (!res || nc_tp <= 2 || nc_tp == 10)
        return -2;
    GW_WORK_STAT_MAG_S *w = wsm();
    memset(w->ssid, 0, sizeof w->ssid);
    memset(w->passwd, 0, sizeof w->passwd);
    size_t n = strnlen(res->ssid, NETCFG_SSID_MAX);
    memcpy(w->ssid, res->ssid, n);
    if (res->passwd_len != 0) {
        n = strnlen(res->passwd, NETCFG_PASSWD_MAX);
        memcpy(w->passwd, res->passwd, n);
    }
    w->nc_tp = nc_tp;
    // Only the arrival is recorded, never the token itself.
    log_seq_record(LS_NETCFG, 1, LS_TYPE_STR, (intptr_t) "token received");
    int rt = kora_wifi_status_update();
    if (rt != 0)
        PR_DEBUG("ret:%d", rt);
    rt = kora_wifi_connect_start();
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return 0;
}

int kora_wifi_netcfg_stop_all(void)
{
    return pal_workq_schedule(WORKQ_HIGHTPRI, stop_all_work, nullptr);
}

void kora_wifi_netcfg_idle(void)
{
    wsm()->nc_tp = 0;
    kora_wifi_netcfg_cbs_ble_disable();
    int rt = pal_wifi_set_work_mode(PAL_WIFI_MODE_LOWPOWER);
    if (rt != 0)
        PR_ERR("wf_wk_mode_set err:%d", rt);
    qx_publish_event(EVT_WIFI_STAT_UPDATE, nullptr);
}

int kora_wifi_netcfg_mode_get(uint8_t *mode)
{
    if (!mode)
        return -2;
    GW_WORK_STAT_MAG_S *w = (GW_WORK_STAT_MAG_S *)pal_malloc(sizeof *w);
    if (!w)
        return -3;
    int rt = wd_gw_wsm_read(w);
    if (rt == 0)
        *mode = w->md != 0 ? (w->md == 3 ? 4 : w->md) : w->nc_tp;
    memset(w, 0, sizeof *w);
    pal_free(w);
    return rt;
}

void kora_wifi_netcfg_log_fail(uint8_t code)
{
    log_seq_record_report(LS_NETCFG, 10, LS_TYPE_INT, code);
    uint32_t t = s_cur_type.load();
    const char *m = (t == NETCFG_TP_EZ || t == NETCFG_TP_EZ_CONCUR)   ? "ez"
                    : (t == NETCFG_TP_AP || t == NETCFG_TP_AP_CONCUR) ? "ap"
                    : t == NETCFG_TP_BT                               ? "bt"
                                                                      : nullptr;
    if (m)
        log_seq_record(LS_NETCFG, 9, LS_TYPE_STR, (intptr_t)m);
}

int kora_wifi_netcfg_user_direct(const char *ssid, const char *passwd, const char *token)
{
    if (!ssid || !token || !kora_wifi_netcfg_token_ok(token, TOKEN_ACT_LEN))
        return -2;
    PR_NOTICE("user direct netcfg ssid:%s", ssid);
    int mode = PAL_WIFI_MODE_UNKNOWN;
    int rt = pal_wifi_get_work_mode(&mode);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    GW_WORK_STAT_MAG_S *w = wsm();
    bool busy = (w->nc_tp > 2 && w->md == 1) || mode == PAL_WIFI_MODE_LOWPOWER;
    if (w->nc_tp == 1 || w->nc_tp == 10 || busy) {
        rt = kora_wifi_netcfg_stop_all();
        if (rt != 0) {
            PR_ERR("ret:%d", rt);
            return rt;
        }
    }
    if (w->nc_tp == 2 || w->nc_tp == 10 || busy) {
        rt = pal_workq_schedule(WORKQ_HIGHTPRI, stop_ap_work, nullptr);
        if (rt != 0) {
            PR_ERR("ret:%d", rt);
            return rt;
        }
    }
    netcfg_result res;
    memset(&res, 0, sizeof res);
    strncpy(res.ssid, ssid, NETCFG_SSID_MAX);
    res.ssid_len = (uint8_t)strlen(res.ssid);
    if (passwd) {
        strncpy(res.passwd, passwd, NETCFG_PASSWD_MAX);
        res.passwd_len = (uint8_t)strlen(res.passwd);
    }
    strncpy(res.token, token, NETCFG_TOKEN_MAX);
    res.token_len = (uint8_t)strlen(res.token);
    kora_wifi_link_activate(res.token, TOKEN_ACT_LEN);
    rt = __gw_nw_cfg_fin_proc(6, &res);
    memset(&res, 0, sizeof res);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return rt;
}

void kora_wifi_slist_remove(void **head, void *node)
{
    if (!head || !node)
        return;
    for (void **pp = head; *pp; pp = (void **)*pp) {
        if (*pp == node) {
            *pp = *(void **)node;
            *(void **)node = nullptr;
            return;
        }
    }
}

void kora_wifi_slist_push(void **head, void *node)
{
    if (!head || !node)
        return;
    *(void **)node = *head;
    *head = node;
}

void kora_wifi_netcfg_deinit(void)
{
    s_cur_type = 0;
    qx_unsubscribe_event(EVENT_LINK_ACTIVATE, SUB_DEVOS, activate_evt);
    qx_unsubscribe_event(EVT_ACTIVATE_POST, SUB_DEVOS, activate_post_evt);
}
