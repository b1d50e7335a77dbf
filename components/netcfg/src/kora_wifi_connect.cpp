// Wi-Fi station connection. All entry points are work items of queue 1 (the monitor, the record
// update, the switch tick and the connection), so they never overlap; the offline counters and the
// fast-connect mode are touched only there.
#include "kora_wifi_connect.h"

#include "cloud_operation.h"
#include "gw_cntl.h"
#include "kora_svc_lan.h"
#include "kora_wifi_link.h"
#include "kora_wifi_status.h"
#include "kora_ws_db_kv.h"
#include "log_seq.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "uni_time.h"
#include "ws_db_gw.h"

#include <string.h>

#include <atomic>
#include <initializer_list>

namespace {

#define LS_NETCFG "netcfg"
#define MONITOR_MS 1000
#define RECORD_UPDATE_MS 2000
#define RECORD_RETRY_MS 1000
#define SWITCH_TICK_MS 1000
#define SWITCH_WAIT_S 45
#define PERIOD_FAST_S 10
#define PERIOD_S 60
#define CLOUD_PERIOD_S 300
#define NO_ROUTER (-26885)
#define OFFLINE_SLOTS 3

std::atomic<uint32_t> s_fast_mode{0};
uint32_t s_local = 0, s_cloud = 0;
std::atomic<KORA_WIFI_OFFLINE_CB> s_offline[OFFLINE_SLOTS];
DELAYED_WORK_HANDLE s_monitor = nullptr;
DELAYED_WORK_HANDLE s_update = nullptr;

struct switch_rec {
    uint8_t state; // 0 connect, 1 waiting, 2 done
    uint8_t fallback;
    uint64_t deadline_s;
    DELAYED_WORK_HANDLE work;
    char ssid[33];
    char passwd[65];
};

GW_WORK_STAT_MAG_S *wsm()
{
    return &get_gw_cntl()->gw_wsm;
}

void netcfg_log(uint8_t code)
{
    log_seq_record_report(LS_NETCFG, 22, LS_TYPE_INT, code);
}

uint64_t uptime_s()
{
    return uni_time_get_uptime_ms() / 1000;
}

// No usable LAN client: the LAN control service's closed hooks say whether one is (a hook
// answering 0 vetoes); without a hook the LAN counts as closed.
bool lan_closed()
{
    for (int i = 0; i < kora_svc_lan_closed_cb_num(); i++) {
        KORA_SVC_LAN_CLOSED_CB cb = kora_svc_lan_closed_cb_get(i);
        if (cb && cb() == 0)
            return false;
    }
    return true;
}

void monitor_work(void *)
{
    kora_wifi_netlink_monitor_step();
}

void record_update_work(void *)
{
    if (get_gw_nw_status() < GW_NW_STAT_CLOUD) {
        int rt = s_update ? pal_workq_start_delayed(s_update, RECORD_RETRY_MS, 0) : -1;
        if (rt != 0)
            PR_ERR("tm_msg start timerID[%d] err", rt);
        return;
    }
    AP_IF_S *info = nullptr;
    int rt = pal_wifi_get_connected_ap_info(&info);
    if (rt != 0 || !info) {
        PR_ERR("wf_get_connected_ap_info fails %d", rt);
        return;
    }
    AP_IF_S *stored = nullptr;
    rt = ws_db_connect_ap_info_read(&stored);
    if (rt != 0) {
        PR_DEBUG("ws_db_connect_ap_info_read fail:%d", rt);
        rt = ws_db_connect_ap_info_v2_write(info);
    } else if (memcmp(stored, info, sizeof *info) != 0) {
        rt = ws_db_connect_ap_info_v2_write(info);
        if (rt != 0)
            PR_ERR("ws_db_connect_ap_info_v2_write fail:%d", rt);
    }
    pal_free(stored);
    pal_wifi_release_ap(info);
}

void net_conn_work(void *)
{
    PR_NOTICE("__wifi_net_conn.");
    if (!kora_wifi_station_is_up()) {
        PR_NOTICE("set station.");
        int rt = pal_wifi_set_work_mode(PAL_WIFI_MODE_STATION);
        if (rt != 0) {
            PR_ERR("wf_wk_mode_set error:%d", rt);
            kora_wifi_status_update();
            netcfg_log(1);
            return;
        }
    }
    GW_WORK_STAT_MAG_S *w = wsm();
    if (w->ssid[0] == 0) {
        PR_ERR("do't config wifi network");
        kora_wifi_status_update();
        netcfg_log(2);
        return;
    }
    int rt = s_update ? pal_workq_start_delayed(s_update, RECORD_UPDATE_MS, 0) : -1;
    if (rt != 0) {
        PR_ERR("tm_msg start tmq_update_fast_connect_ap_info err:%d.", rt);
        netcfg_log(3);
    }
    if (w->stat == 2 && !kora_wifi_station_is_up()) {
        AP_IF_S *rec = nullptr;
        if (ws_db_connect_ap_info_read(&rec) == 0 && rec) {
            rt = pal_wifi_station_fast_connect(rec);
            pal_free(rec);
            if (rt != 0) {
                PR_ERR("wf fast connect err:%d", rt);
                netcfg_log(4);
            } else {
                kora_wifi_fast_connect_mode_set(1);
                PR_NOTICE("wf fast connect succ.");
            }
        }
    }
    if (s_fast_mode.load() == 0 && !kora_wifi_station_is_up()) {
        rt = pal_wifi_station_connect(w->ssid, w->passwd);
        if (rt != 0) {
            PR_ERR("wf connect err:%d, ssid:%s", rt, w->ssid);
            netcfg_log(5);
        }
    }
    rt = netlink_monitor_enable();
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    kora_wifi_status_update();
    if (rt != 0)
        netcfg_log(0);
}

int connect_stored()
{
    GW_WORK_STAT_MAG_S *w = wsm();
    if (w->ssid[0] == 0) {
        PR_ERR("do't config wifi network");
        return -2;
    }
    PR_NOTICE("reconect func got ssid&passwd , start reconnect");
    int rt = pal_wifi_station_connect(w->ssid, w->passwd);
    if (rt == NO_ROUTER) {
        PR_ERR("no found router(%s)", w->ssid);
        return rt;
    }
    if (rt != 0) {
        PR_ERR("wf connect err:%d", rt);
        return rt;
    }
    int trt = s_update ? pal_workq_start_delayed(s_update, RECORD_RETRY_MS, 0) : -1;
    if (trt != 0)
        PR_ERR("start fast connect msg err:%d", trt);
    return 0;
}

void wifi_enable()
{
    int rt = iot_httpc_dm_wifi_enable();
    if (rt != 0)
        PR_ERR("ble actived enable wifi failed,ret:%d", rt);
}

void switch_tick(void *data)
{
    switch_rec *s = (switch_rec *)data;
    GW_WORK_STAT_MAG_S *w = wsm();
    if (s->state == 0) {
        int rt;
        const char *ssid;
        if (s->fallback) {
            pal_wifi_station_disconnect();
            ssid = w->ssid;
            rt = pal_wifi_station_connect(w->ssid, w->passwd);
        } else {
            mqc_app_close();
            rt = pal_wifi_station_disconnect();
            if (rt != 0)
                PR_ERR("wifi disconnect fail:%d", rt);
            ssid = s->ssid;
            rt = pal_wifi_station_connect(s->ssid, s->passwd);
        }
        if (rt != 0) {
            PR_ERR("wifi connect fail:%d, ssid:%s", rt, ssid);
            if (s->fallback)
                s->state = 2;
            s->fallback = 1;
        } else {
            s->deadline_s = uptime_s() + SWITCH_WAIT_S;
            s->state = 1;
        }
    } else if (s->state == 1) {
        if (uptime_s() > s->deadline_s) {
            if (s->fallback) {
                s->state = 2;
            } else {
                s->fallback = 1;
                s->state = 0;
            }
        } else if (!s->fallback) {
            int sta = 0;
            if (pal_wifi_station_get_status(&sta) == 0 && sta == 6 && mqc_get_conn_stat() == 1) {
                PR_NOTICE("wifi switch success");
                memcpy(w->ssid, s->ssid, sizeof w->ssid);
                memcpy(w->passwd, s->passwd, sizeof w->passwd);
                int rt = wd_gw_wsm_write(w);
                if (rt != 0)
                    PR_ERR("upd ssid info err:%x", rt);
                s->state = 2;
                wifi_enable();
            }
        }
    }
    if (s->state == 2) {
        DELAYED_WORK_HANDLE work = s->work;
        memset(s, 0, sizeof *s);
        pal_free(s);
        // Cancelling from inside the item's own run only drops later runs.
        int rt = pal_workq_cancel_delayed(work);
        if (rt != 0)
            PR_ERR("stop tm err:%x", rt);
        rt = netlink_monitor_enable();
        if (rt != 0)
            PR_ERR("netlink_monitor_enable err:%x", rt);
    }
}

} // namespace

int kora_wifi_reconnect_policy(uint32_t local_s, uint32_t cloud_s)
{
    uint32_t p = s_fast_mode.load() ? PERIOD_FAST_S : PERIOD_S;
    bool act = (local_s > 0 && local_s % p == 0) || (cloud_s > 0 && (local_s + cloud_s) % CLOUD_PERIOD_S == 0);
    if (!act)
        return -2;
    uint8_t st = 0;
    kora_wifi_status_get(&st);
    PR_NOTICE("device is long time(local:%d cloud:%d) offline,stat:%d start local reconnect", local_s, cloud_s, st);
    kora_wifi_fast_connect_mode_set(0);
    int mode = PAL_WIFI_MODE_UNKNOWN;
    pal_wifi_get_work_mode(&mode);
    if (mode == PAL_WIFI_MODE_STATION_AP) {
        int rt = pal_wifi_ap_stop();
        if (rt != 0)
            PR_ERR("ret:%d", rt);
        rt = pal_wifi_set_work_mode(PAL_WIFI_MODE_STATION);
        if (rt != 0)
            PR_ERR("ret:%d", rt);
    }
    pal_wifi_station_disconnect();
    return connect_stored();
}

void kora_wifi_netlink_monitor_step(void)
{
    uint8_t st = 0;
    if (kora_wifi_status_get(&st) != 0) {
        PR_ERR("get wf stat err");
        return;
    }
    if (st == WF_STAT_APSTA_UNCONN || st == WF_STAT_STA_UNCONN) {
        s_local++;
    } else if ((st == WF_STAT_APSTA_CONN || st == WF_STAT_STA_CONN) && lan_closed()) {
        s_cloud++;
    } else {
        s_local = s_cloud = 0;
        return;
    }
    for (int i : {1, 2, 0}) {
        KORA_WIFI_OFFLINE_CB cb = s_offline[i].load();
        if (cb && cb(s_local, s_cloud) == 0) {
            s_local = s_cloud = 0;
            return;
        }
    }
}

void kora_wifi_offline_counters(uint32_t *local_s, uint32_t *cloud_s)
{
    if (local_s)
        *local_s = s_local;
    if (cloud_s)
        *cloud_s = s_cloud;
}

int kora_wifi_connect_init(void)
{
    s_offline[0] = kora_wifi_reconnect_policy;
    int rt = 0;
    if (!s_monitor)
        rt = pal_workq_init_delayed(WORKQ_HIGHTPRI, monitor_work, nullptr, &s_monitor);
    if (rt == 0 && !s_update)
        rt = pal_workq_init_delayed(WORKQ_HIGHTPRI, record_update_work, nullptr, &s_update);
    if (rt != 0)
        return rt;
    GW_WORK_STAT_MAG_S *w = wsm();
    uint8_t n = w->nc_tp;
    if (n == 3 || n == 4 || n == 6 || n == 9 || n == 12) {
        kora_wifi_connect_start();
        uint8_t m = kora_wifi_link_cfg_get().mthd;
        if ((m == 2 || m == 5) && w->stat != 2)
            kora_wifi_link_activate(nullptr, 0);
    }
    return 0;
}

int kora_wifi_connect_start(void)
{
    return pal_workq_schedule(WORKQ_HIGHTPRI, net_conn_work, nullptr);
}

int ws_db_connect_ap_info_v2_write(const AP_IF_S *rec)
{
    if (!rec) {
        PR_ERR("para null");
        return -2;
    }
    uint32_t len = sizeof *rec;
    uint8_t buf[4 + sizeof *rec];
    memcpy(buf, &len, 4);
    memcpy(buf + 4, rec, len);
    int rt = wd_common_write(AP_INFO_V2_KEY, buf, len + 4);
    if (rt != 0)
        PR_ERR("ap_info_v2 write fail:%d", rt);
    else
        PR_DEBUG("ap_info_v2 write success");
    return rt;
}

int ws_db_connect_ap_info_read(AP_IF_S **out)
{
    if (!out)
        return -2;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int rt = wd_common_read(AP_INFO_V2_KEY, &data, &len);
    uint32_t n = 0;
    if (rt == 0 && data && len >= 4)
        memcpy(&n, data, 4);
    if (rt != 0 || !data || len < 4 || n != sizeof(AP_IF_S) || len != n + 4) {
        if (rt == 0)
            rt = -9;
        wd_common_free(data);
        PR_DEBUG("ap_info_v2 read fail:%d", rt);
        return rt;
    }
    AP_IF_S *rec = (AP_IF_S *)pal_malloc(sizeof *rec);
    if (!rec) {
        wd_common_free(data);
        return -3;
    }
    memcpy(rec, data + 4, sizeof *rec);
    wd_common_free(data);
    *out = rec;
    PR_DEBUG("ap_info_v2 read success");
    return 0;
}

void kora_wifi_fast_connect_mode_set(uint32_t mode)
{
    PR_DEBUG("fast connect mode:%d", mode);
    s_fast_mode = mode;
}

uint32_t kora_wifi_fast_connect_mode_get(void)
{
    return s_fast_mode.load();
}

int netlink_monitor_enable(void)
{
    return s_monitor ? pal_workq_start_delayed(s_monitor, MONITOR_MS, 1) : -1;
}

int netlink_monitor_disable(void)
{
    return s_monitor ? pal_workq_stop_delayed(s_monitor) : -1;
}

int kora_wifi_offline_cb_register(KORA_WIFI_OFFLINE_CB cb)
{
    for (int i = 1; i < OFFLINE_SLOTS; i++) {
        KORA_WIFI_OFFLINE_CB none = nullptr;
        if (s_offline[i].compare_exchange_strong(none, cb))
            return 0;
    }
    return -22;
}

int kora_wifi_connect_switch(const char *ssid, const char *passwd)
{
    if (!ssid)
        return -2;
    switch_rec *s = (switch_rec *)pal_malloc(sizeof *s);
    if (!s) {
        PR_ERR("malloc err");
        return -3;
    }
    memset(s, 0, sizeof *s);
    strncpy(s->ssid, ssid, 32);
    if (passwd)
        strncpy(s->passwd, passwd, 64);
    GW_WORK_STAT_MAG_S *w = wsm();
    if (strcmp(s->ssid, w->ssid) == 0 && strcmp(s->passwd, w->passwd) == 0) {
        PR_NOTICE("ssid info no change");
        memset(s, 0, sizeof *s);
        pal_free(s);
        int rt = iot_httpc_dm_wifi_enable();
        if (rt != 0)
            PR_ERR("ble actived enable wifi failed,ret:%d", rt);
        return rt;
    }
    int rt = pal_workq_init_delayed(WORKQ_HIGHTPRI, switch_tick, s, &s->work);
    if (rt != 0) {
        PR_ERR("create timer err:%x", rt);
        pal_free(s);
        return rt;
    }
    rt = pal_workq_start_delayed(s->work, SWITCH_TICK_MS, 1);
    if (rt != 0) {
        PR_ERR("start timer err:%x", rt);
        pal_workq_cancel_delayed(s->work);
        pal_free(s);
        return rt;
    }
    int mrt = netlink_monitor_disable();
    if (mrt != 0)
        PR_ERR("netlink_monitor_disable err:%x", mrt);
    return 0;
}

int kora_wifi_station_is_up(void)
{
    uint8_t st = 0;
    int mode = PAL_WIFI_MODE_UNKNOWN;
    kora_wifi_status_get(&st);
    pal_wifi_get_work_mode(&mode);
    PR_DEBUG("status:%d,mode:%d", st, mode);
    if (mode == PAL_WIFI_MODE_STATION_AP)
        return st > 3 ? 1 : 0;
    return (st >= 6 && st != WF_STAT_LOCAL_ACTIVE) ? 1 : 0;
}

void kora_wifi_connect_deinit(void)
{
    for (DELAYED_WORK_HANDLE *w : {&s_monitor, &s_update}) {
        if (*w)
            pal_workq_cancel_delayed(*w);
        *w = nullptr;
    }
    for (auto &slot : s_offline)
        slot = nullptr;
    s_fast_mode = 0;
    s_local = s_cloud = 0;
}
