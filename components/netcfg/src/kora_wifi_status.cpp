// Wi-Fi status module. Its state is a few words read and written by the work queue, the event
// publishers and the Bluetooth service; each is atomic, the callbacks are called outside any lock.
#include "kora_wifi_status.h"

#include "gw_cntl.h"
#include "log_seq.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_wifi.h"

#include <string.h>

#include <atomic>

namespace {

#define LONG_TIMER_DEF 900
#define LONG_TIMER_MIN 60
#define STA_CONNECTED 6
#define LS_NETCFG "netcfg"

std::atomic<uint8_t> s_prev{0};
std::atomic<uint8_t> s_reported{WF_STAT_NONE};
std::atomic<WIFI_NW_STAT_CB> s_stat_cb{nullptr};
std::atomic<WIFI_NW_STAT_CB> s_err_cb{nullptr};
std::atomic<uint8_t> s_err{0};
std::atomic<uint8_t> s_err_reported{0};
std::atomic<uint32_t> s_long_timer{LONG_TIMER_DEF};

} // namespace

int kora_wifi_status_get(uint8_t *status)
{
    GW_CNTL_S *gw = get_gw_cntl();
    if (!status || !gw)
        return -2;
    int mode = PAL_WIFI_MODE_UNKNOWN;
    int rt = pal_wifi_get_work_mode(&mode);
    if (rt != 0)
        return rt;
    uint8_t nc_tp = gw->gw_wsm.nc_tp;
    PR_TRACE("======get_wf_nw_status, mode:%d, nc_tp:%d", mode, nc_tp);
    if (get_gw_ext_stat() == GW_EXT_STAT_NONE) {
        *status = WF_STAT_APCFG;
        return 0;
    }
    if (nc_tp == 11) {
        *status = WF_STAT_LOCAL_ACTIVE;
        return 0;
    }
    bool ap_modes = mode == PAL_WIFI_MODE_STATION || mode == PAL_WIFI_MODE_SOFTAP || mode == PAL_WIFI_MODE_STATION_AP;
    uint8_t st;
    if (mode == PAL_WIFI_MODE_LOWPOWER || nc_tp == 0) {
        st = WF_STAT_LOWPOWER;
    } else if (mode == PAL_WIFI_MODE_SNIFFER && nc_tp == 1) {
        st = WF_STAT_SMARTCFG;
    } else if (ap_modes && nc_tp == 2) {
        st = WF_STAT_APCFG;
    } else if (ap_modes && nc_tp == 10) {
        st = WF_STAT_AP_SMART_CFG;
    } else if (mode == PAL_WIFI_MODE_SOFTAP) {
        st = WF_STAT_STA_UNCONN;
    } else if (mode == PAL_WIFI_MODE_UNKNOWN) {
        return -23;
    } else {
        int sta = 0;
        rt = pal_wifi_station_get_status(&sta);
        if (rt != 0)
            return rt;
        bool apsta = mode == PAL_WIFI_MODE_STATION_AP;
        if (sta == STA_CONNECTED) {
            if (mqc_get_conn_stat() == 1)
                st = apsta ? WF_STAT_APSTA_CLOUD : WF_STAT_CLOUD_CONN;
            else
                st = apsta ? WF_STAT_APSTA_CONN : WF_STAT_STA_CONN;
        } else {
            st = apsta ? WF_STAT_APSTA_UNCONN : WF_STAT_STA_UNCONN;
            uint8_t prev = s_prev.load();
            if (prev > WF_STAT_STA_CONN) {
                // The cloud had been reached: the loss goes into the configuration log.
                log_seq_record(LS_NETCFG, 20, LS_TYPE_INT, prev);
                log_seq_record_report(LS_NETCFG, 21, LS_TYPE_INT, st);
            }
        }
    }
    s_prev = st;
    *status = st;
    return 0;
}

void kora_wifi_status_report(uint8_t st)
{
    if (st != s_reported.load()) {
        PR_NOTICE("wifi netstat changed to:%d  -->>", st);
        s_reported = st;
        WIFI_NW_STAT_CB cb = s_stat_cb.load();
        if (cb) {
            PR_NOTICE("report wifi netstat[%d] to callback  -->>", st);
            cb(st);
        }
    }
    WIFI_NW_STAT_CB ecb = s_err_cb.load();
    uint8_t err = s_err.load();
    if (ecb && err != s_err_reported.load()) {
        ecb(err);
        PR_NOTICE("wifi net cfg err code %d changed to:%d  -->>", s_err_reported.load(), err);
        s_err_reported = err;
    }
}

int kora_wifi_status_update(void)
{
    uint8_t st = 0;
    int rt = kora_wifi_status_get(&st);
    if (rt != 0)
        return rt;
    PR_DEBUG("cur stat:%d  0x%x -->>", st, st);
    kora_wifi_status_report(st);
    return 0;
}

int kora_wifi_status_cb_register(WIFI_NW_STAT_CB status_cb, WIFI_NW_STAT_CB err_cb)
{
    // The device API registers each callback on its own: a null leaves the kept one.
    if (err_cb)
        s_err_cb = err_cb;
    if (!status_cb)
        return 0;
    s_stat_cb = status_cb;
    uint8_t st = s_reported.load();
    if (st != WF_STAT_NONE) {
        PR_NOTICE("report wifi netstat[%d] to callback  -->>", st);
        status_cb(st);
    }
    return 0;
}

void kora_wifi_netcfg_err_set(uint8_t code)
{
    s_err = code;
}

void kora_wifi_long_timer_set(uint32_t seconds)
{
    s_long_timer = seconds < LONG_TIMER_MIN ? LONG_TIMER_MIN : seconds;
}

uint32_t kora_wifi_long_timer_get(void)
{
    return s_long_timer.load();
}

void kora_wifi_credentials_clear(void)
{
    GW_WORK_STAT_MAG_S *w = &get_gw_cntl()->gw_wsm;
    memset(w->ssid, 0, sizeof w->ssid);
    memset(w->passwd, 0, sizeof w->passwd);
    memset(w->token, 0, sizeof w->token);
    memset(w->region, 0, sizeof w->region);
    memset(w->reg_key, 0, sizeof w->reg_key);
}

void kora_wifi_status_deinit(void)
{
    s_prev = 0;
    s_reported = WF_STAT_NONE;
    s_stat_cb = nullptr;
    s_err_cb = nullptr;
    s_err = 0;
    s_err_reported = 0;
    s_long_timer = LONG_TIMER_DEF;
}
