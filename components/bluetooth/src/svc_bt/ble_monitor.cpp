// Advertising policy and the two monitors of the gateway's BLE service.
#include "ble_monitor.h"

#include "ble_adv_svc.h"
#include "ble_frame.h"
#include "ble_svc_ctrl.h"
#include "ble_svc_state.h"
#include "gw_cntl.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_wifi_status.h"
#include "mqc_app.h"
#include "pal_log.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string.h>

namespace {

std::atomic<int> s_adv_allowed{1};
std::atomic<int> s_follow_cloud{1};

std::mutex s_timer_mu; // creation and deletion of the two timers
TIMER_ID s_monitor;
TIMER_ID s_conn_monitor;

// Tick state: touched only by the monitor tick, except the force flag (PAIR_REQ).
std::atomic<int> s_adv_stopped{0};
std::atomic<int> s_last_nw{0};
std::atomic<int> s_force{0};
std::atomic<int> s_last_wired{0};

std::mutex s_cfg_mu;
ble_user_cfg *s_cfg; // allocated on first set, kept for the process

void adv_start()
{
    ble_conf_param *c = ble_conf_get();
    if (c->ops.adv_start)
        c->ops.adv_start();
}

void adv_stop()
{
    ble_conf_param *c = ble_conf_get();
    if (c->ops.adv_stop)
        c->ops.adv_stop();
}

void disconnect()
{
    ble_conf_param *c = ble_conf_get();
    if (c->ops.disconnect)
        c->ops.disconnect();
}

void status_step();

void stop_step()
{
    if (s_adv_stopped.load())
        return;
    if (kora_ble_is_connected()) {
        // The phone hears the new network status before its link goes.
        status_step();
        ble_drop_after_answers();
    } else {
        adv_stop();
    }
    PR_NOTICE("<kora_ble_monitor_timer_cb> cloud connected, stop adv!");
    s_adv_stopped.store(1);
}

void resume_step()
{
    int wired = netmgr_linkage_is_up(NETMGR_LINK_WIRED) ? 1 : 0;
    if (wired != s_last_wired.load()) {
        PR_NOTICE("Wired state changed, reset adv[%d]", wired);
        s_last_wired.store(wired);
        ble_adv_refresh();
    }
    if (!s_adv_stopped.exchange(0))
        return;
    PR_NOTICE("<kora_ble_monitor_timer_cb> cloud disconnected, start adv!");
    if (kora_ble_is_connected())
        PR_NOTICE("ble still connected!");
    else
        adv_start();
}

void status_step()
{
    int s = get_gw_nw_status();
    int last = s_last_nw.load();
    int force = s_force.load();
    if (s == last && !force)
        return;
    PR_NOTICE("nw stat change:%d->%d, rpt to app.", last, s);
    kora_ble_send_dev_nw_stat((uint8_t)s, force ? 1 : 0);
    s_last_nw.store(s);
    s_force.store(0);
}

void conn_monitor_cb(TIMER_ID, void *)
{
    PR_NOTICE("device no permit to connect, disconect!!");
    disconnect();
}

} // namespace

void kora_ble_monitor_timer_cb(TIMER_ID, void *)
{
    if (!s_adv_allowed.load()) {
        stop_step();
        return;
    }
    if (!s_follow_cloud.load())
        resume_step();
    else if (!ble_user_cfg_keep_adv()) {
        // A connected phone is dropped once the gateway's network status says cloud connected too:
        // that word follows the MQTT session a moment later (longer on a loaded machine), and the
        // phone is to hear that status before its link goes.
        if (mqc_get_conn_stat()) {
            if (!kora_ble_is_connected() || get_gw_nw_status() >= GW_NW_STAT_CLOUD)
                stop_step();
        } else {
            resume_step();
        }
    }
    status_step();
}

int ble_monitor_start(void)
{
    if (!kora_ble_service_enabled())
        return 0;
    std::lock_guard<std::mutex> g(s_timer_mu);
    if (s_monitor) {
        PR_DEBUG("timer has started");
        return 0;
    }
    int r = sys_add_timer(kora_ble_monitor_timer_cb, nullptr, &s_monitor);
    if (r != 0) {
        PR_ERR("add timer err:%d.", r);
        s_monitor = nullptr;
        return r;
    }
    PR_NOTICE("start ble monitor");
    return sys_start_timer(s_monitor, BLE_MONITOR_PERIOD_MS, TIMER_CYCLE);
}

void ble_monitor_stop(void)
{
    TIMER_ID t;
    {
        std::lock_guard<std::mutex> g(s_timer_mu);
        t = s_monitor;
        s_monitor = nullptr;
    }
    // Deleted rather than only stopped, so the next service start arms a fresh monitor and a
    // firing in flight has returned before the tick state is reused.
    if (t)
        pal_sw_timer_delete(t);
    s_adv_stopped.store(0);
}

void ble_netstat_force_set(void) { s_force.store(1); }

void kora_ble_send_dev_nw_stat(uint8_t stat, int force)
{
    if (!force) {
        uint8_t wf = 0;
        int r = kora_wifi_status_get(&wf);
        // No readable Wi-Fi status (a wired panel): no Wi-Fi configuration mode runs, so the
        // phone is told.
        if (r != 0)
            PR_DEBUG("get_wf_nw_stat err:%d", r);
        else if (wf == WF_STAT_SMARTCFG || wf == WF_STAT_APCFG || wf == WF_STAT_AP_SMART_CFG) {
            PR_DEBUG("no need to send nw stat to app");
            return;
        }
    }
    PR_DEBUG("kora_ble_send_dev_nw_stat:%d, force:%d", stat, force);
    ble_cmd c{0, BLE_CMD_NET_STATUS, 1, &stat, 0};
    kora_ble_sdk_send(&c);
}

int ble_conn_monitor_create(void)
{
    std::lock_guard<std::mutex> g(s_timer_mu);
    if (s_conn_monitor)
        return 0;
    int r = sys_add_timer(conn_monitor_cb, nullptr, &s_conn_monitor);
    if (r != 0)
        s_conn_monitor = nullptr;
    return r;
}

void ble_conn_monitor_start(void)
{
    std::lock_guard<std::mutex> g(s_timer_mu);
    if (s_conn_monitor)
        sys_start_timer(s_conn_monitor, BLE_CONN_MONITOR_MS, TIMER_ONCE);
}

void ble_conn_monitor_stop(void)
{
    std::lock_guard<std::mutex> g(s_timer_mu);
    if (s_conn_monitor && pal_sw_timer_is_running(s_conn_monitor)) {
        pal_sw_timer_stop(s_conn_monitor);
        PR_DEBUG("conn monitor timer stopped");
    }
}

void ble_adv_start_by_rule(void)
{
    if (ble_user_cfg_keep_adv() || !mqc_get_conn_stat())
        adv_start();
}

void ble_user_cfg_set(const ble_user_cfg *cfg)
{
    if (!cfg)
        return;
    {
        std::lock_guard<std::mutex> g(s_cfg_mu);
        if (!s_cfg) {
            s_cfg = new (std::nothrow) ble_user_cfg;
            if (!s_cfg) {
                PR_ERR("malloc err");
                return;
            }
        }
        *s_cfg = *cfg;
        ble_conf_param *c = ble_conf_get();
        c->keep_adv.store(cfg->keep_adv);
        c->ts_report.store(cfg->ts_report);
        c->user_cfg_set.store(1);
    }
    ble_adv_refresh();
}

const ble_user_cfg *ble_user_cfg_get(void)
{
    std::lock_guard<std::mutex> g(s_cfg_mu);
    return s_cfg;
}

int ble_user_cfg_keep_adv(void)
{
    ble_conf_param *c = ble_conf_get();
    return c->user_cfg_set.load() && c->keep_adv.load() == 1;
}

int ble_user_cfg_ts_report(void)
{
    ble_conf_param *c = ble_conf_get();
    return c->user_cfg_set.load() && c->ts_report.load() == 1;
}

int ble_user_cfg_has_query_cb(void)
{
    std::lock_guard<std::mutex> g(s_cfg_mu);
    return s_cfg && s_cfg->dp_query_cb;
}

void ble_user_cfg_query_call(void)
{
    void (*cb)(void);
    {
        std::lock_guard<std::mutex> g(s_cfg_mu);
        cb = s_cfg ? s_cfg->dp_query_cb : nullptr;
    }
    if (cb) {
        PR_DEBUG("do user dp query");
        cb();
    }
}

int ble_user_cfg_rept_time(const char *time_field, uint32_t *out)
{
    uint32_t (*cb)(const char *);
    {
        std::lock_guard<std::mutex> g(s_cfg_mu);
        cb = s_cfg ? s_cfg->rept_time_cb : nullptr;
    }
    if (!cb)
        return -1;
    *out = cb(time_field);
    return 0;
}

void ble_adv_allowed_set(int allowed) { s_adv_allowed.store(allowed ? 1 : 0); }
void ble_adv_follow_cloud_set(int follow) { s_follow_cloud.store(follow ? 1 : 0); }
