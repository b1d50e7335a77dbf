// Wi-Fi abstraction: forwarders to the Wi-Fi port table, connection events, the one-network scan
// and the Wi-Fi low-power disable count.
#include "pal_wifi.h"
#include "pal_wifi_priv.h"

#include <string.h>

#include <atomic>

#include "base_event.h"
#include "pal_log.h"
#include "pal_sleep.h"
#include "pal_system.h"
#include "wifi_netcfg_frame.h"

static_assert(sizeof(AP_IF_S) == 45, "access-point record is 45 bytes");

namespace {

std::atomic<const PAL_WIFI_PORT_S *> s_port{&g_pkl_wifi_port};

#define WF_CALL(slot, ...)                                                                             \
    (s_port.load()->slot ? s_port.load()->slot(__VA_ARGS__) : PAL_ERR_NOT_SUPPORTED)

std::atomic<PAL_WIFI_STATUS_CB> s_app_cb{nullptr};
std::atomic<int> s_mode_set{0};
std::atomic<uint8_t> s_lp_dtim{0};
std::atomic<uint32_t> s_beacon_wait_ms{9000};
// Guarded by the module mutex.
PAL_WIFI_SNIFFER_CB s_sniffer_cb = nullptr;
uint32_t s_lp_disable_cnt = 0;

// 802.11 beacon: frame control 0x80; BSSID (address 3) at 16; the first information element
// after the 24-byte header and the 12 fixed bytes.
const uint8_t BEACON_FC = 0x80;
const size_t BEACON_BSSID_AT = 16;
const size_t BEACON_IE_AT = 36;
const uint8_t IE_SSID = 0;

int module_mutex(MUTEX_HANDLE *out)
{
    static MUTEX_HANDLE m = [] {
        MUTEX_HANDLE h = nullptr;
        return pal_mutex_create_init(&h) == 0 ? h : nullptr;
    }();
    if (m == nullptr)
        return PAL_ERR_MUTEX_INIT;
    *out = m;
    return 0;
}

void status_handler(int event, void *arg)
{
    PAL_WIFI_STATUS_CB cb = s_app_cb.load();
    if (cb != nullptr)
        cb(event, arg);
    if (event == PAL_WIFI_EVT_CONNECT_FAIL)
        qx_publish_event(EVENT_WIFI_CON_FAIL, nullptr);
    else if (event == PAL_WIFI_EVT_CONNECTED)
        qx_publish_event(EVENT_WIFI_CON_OK, nullptr);
}

int sniffer_set_locked(bool enable, PAL_WIFI_SNIFFER_CB cb)
{
    int ret = WF_CALL(sniffer_set, enable, cb);
    if (ret == 0)
        s_sniffer_cb = cb;
    return ret;
}

int set_work_mode_locked(int mode)
{
    int ret = WF_CALL(set_work_mode, mode);
    s_mode_set = 1;
    return ret;
}

void log_ap(const char *what, const AP_IF_S *ap)
{
    int len = ap->s_len > PAL_WIFI_SSID_LEN ? PAL_WIFI_SSID_LEN : ap->s_len;
    PR_DEBUG("ap addr %08x, %s %d, ssid %.*s", (unsigned)(uintptr_t)ap, what, ap->rssi, len, ap->ssid);
}

// Copies the strongest entry over the first one; a later-visited entry wins only when strictly
// stronger, the walk going from the last entry to the second.
void strongest_first(AP_IF_S *list, uint32_t count)
{
    uint32_t best = 0;
    for (uint32_t i = count - 1; i >= 1; i--) {
        log_ap("rssi", &list[i]);
        if (list[i].rssi > list[best].rssi)
            best = i;
    }
    log_ap("rssi", &list[0]);
    if (best != 0)
        list[0] = list[best];
    PR_DEBUG("ap addr %08x, max rssi %d", (unsigned)(uintptr_t)&list[0], list[0].rssi);
}

struct beacon_ctx {
    MUTEX_HANDLE mutex;
    AP_IF_S ap;
};

// Runs in the sniffer's thread for each captured frame.
void beacon_filter(void *arg, const uint8_t *frame, uint16_t len, int8_t rssi)
{
    beacon_ctx *c = (beacon_ctx *)arg;
    size_t s_len = c->ap.s_len;
    if (frame == nullptr || len < BEACON_IE_AT + 2 + s_len || frame[0] != BEACON_FC ||
        frame[BEACON_IE_AT] != IE_SSID || frame[BEACON_IE_AT + 1] != s_len ||
        memcmp(frame + BEACON_IE_AT + 2, c->ap.ssid, s_len) != 0)
        return;
    pal_mutex_lock(c->mutex);
    if (c->ap.rssi == 0 || rssi > c->ap.rssi) {
        c->ap.rssi = rssi;
        memcpy(c->ap.bssid, frame + BEACON_BSSID_AT, sizeof c->ap.bssid);
    }
    pal_mutex_unlock(c->mutex);
}

// Listens to beacons through the sniffer session for the wait time.
int beacon_scan(const char *ssid, AP_IF_S **list)
{
    frame_sniffer_if *sn = wifi_netcfg_frame_sniffer_ops_get();
    if (sn == nullptr) {
        PR_ERR("failed to get pSniffer");
        return -1;
    }
    beacon_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    if (pal_mutex_create_init(&ctx.mutex) != 0)
        return PAL_ERR_MUTEX_INIT;
    ctx.ap.s_len = (uint8_t)strlen(ssid);
    memcpy(ctx.ap.ssid, ssid, ctx.ap.s_len);
    sniffer_type_cb cb = {beacon_filter, &ctx};
    if (sn->register_type != nullptr)
        sn->register_type(PAL_WIFI_BEACON_SCAN_TYPE, &cb);
    if (sn->start_type != nullptr)
        sn->start_type(PAL_WIFI_BEACON_SCAN_TYPE);
    for (uint32_t left = s_beacon_wait_ms.load(); left > 0;) {
        uint32_t ms = left > 1000 ? 1000 : left;
        pal_system_sleep(ms);
        left -= ms;
    }
    pal_mutex_lock(ctx.mutex);
    AP_IF_S ap = ctx.ap;
    pal_mutex_unlock(ctx.mutex);
    int ret = -6;
    if (ap.rssi < 0) {
        AP_IF_S *rec = (AP_IF_S *)pal_malloc(sizeof(AP_IF_S));
        if (rec == nullptr) {
            PR_ERR("malloc failed for apinfo");
            ret = -3;
        } else {
            *rec = ap;
            *list = rec;
            PR_DEBUG("ap bssid:%x,rssi:%d", ap.bssid[5], ap.rssi);
            ret = 0;
        }
    }
    // The session may have ended meanwhile, taking its types with it.
    sn = wifi_netcfg_frame_sniffer_ops_get();
    if (sn != nullptr && sn->unregister_type != nullptr)
        sn->unregister_type(PAL_WIFI_BEACON_SCAN_TYPE);
    pal_mutex_release(ctx.mutex);
    return ret;
}

} // namespace

void pal_wifi_set_port(const PAL_WIFI_PORT_S *port)
{
    s_port = port != nullptr ? port : &g_pkl_wifi_port;
}

void pal_wifi_set_beacon_wait_ms(uint32_t ms)
{
    s_beacon_wait_ms = ms;
}

uint32_t pal_wifi_lp_disable_cnt(void)
{
    MUTEX_HANDLE m;
    if (module_mutex(&m) != 0)
        return 0;
    pal_mutex_lock(m);
    uint32_t n = s_lp_disable_cnt;
    pal_mutex_unlock(m);
    return n;
}

int pal_wifi_init(PAL_WIFI_STATUS_CB cb)
{
    if (cb == nullptr)
        return PAL_ERR_INVALID_PARM;
    s_app_cb = cb;
    return WF_CALL(init, status_handler);
}

int pal_wifi_all_ap_scan(AP_IF_S **list, uint32_t *count)
{
    if (list == nullptr || count == nullptr)
        return PAL_ERR_INVALID_PARM;
    MUTEX_HANDLE m;
    int ret = module_mutex(&m);
    if (ret != 0)
        return ret;
    pal_mutex_lock(m);
    ret = WF_CALL(scan, nullptr, list, count);
    pal_mutex_unlock(m);
    return ret;
}

int pal_wifi_scan_ssid(const char *ssid, AP_IF_S **list)
{
    if (ssid == nullptr || list == nullptr || strlen(ssid) > PAL_WIFI_SSID_LEN)
        return PAL_ERR_INVALID_PARM;
    int mode = PAL_WIFI_MODE_UNKNOWN;
    pal_wifi_get_work_mode(&mode);
    frame_sniffer_if *sn = wifi_netcfg_frame_sniffer_ops_get();
    if ((mode == PAL_WIFI_MODE_SOFTAP || mode == PAL_WIFI_MODE_STATION_AP) && sn != nullptr && sn->sniffer_on)
        return beacon_scan(ssid, list);

    MUTEX_HANDLE m;
    int ret = module_mutex(&m);
    if (ret != 0)
        return ret;
    pal_mutex_lock(m);
    // The session's channel hopping would disturb the scan.
    frame_transporter_if *tr = wifi_netcfg_frame_transporter_ops_get();
    if (tr != nullptr && tr->stop != nullptr)
        tr->stop();
    PAL_WIFI_SNIFFER_CB saved = s_sniffer_cb;
    if (mode == PAL_WIFI_MODE_LOWPOWER) {
        set_work_mode_locked(PAL_WIFI_MODE_STATION);
    } else if (mode == PAL_WIFI_MODE_SNIFFER) {
        sniffer_set_locked(false, nullptr);
        set_work_mode_locked(PAL_WIFI_MODE_STATION);
    }
    uint32_t count = 0;
    ret = WF_CALL(scan, ssid, list, &count);
    if (ret == 0 && count > 1 && *list != nullptr)
        strongest_first(*list, count);
    if (mode == PAL_WIFI_MODE_LOWPOWER) {
        set_work_mode_locked(PAL_WIFI_MODE_LOWPOWER);
    } else if (mode == PAL_WIFI_MODE_SNIFFER) {
        set_work_mode_locked(PAL_WIFI_MODE_SNIFFER);
        sniffer_set_locked(true, saved);
    }
    tr = wifi_netcfg_frame_transporter_ops_get();
    if (tr != nullptr && tr->start != nullptr)
        tr->start();
    pal_mutex_unlock(m);
    return ret;
}

int pal_wifi_sniffer_set(bool enable, PAL_WIFI_SNIFFER_CB cb)
{
    MUTEX_HANDLE m;
    int ret = module_mutex(&m);
    if (ret != 0)
        return ret;
    pal_mutex_lock(m);
    ret = sniffer_set_locked(enable, cb);
    pal_mutex_unlock(m);
    return ret;
}

int pal_wifi_set_work_mode(int mode)
{
    MUTEX_HANDLE m;
    int ret = module_mutex(&m);
    if (ret != 0)
        return ret;
    pal_mutex_lock(m);
    ret = set_work_mode_locked(mode);
    pal_mutex_unlock(m);
    return ret;
}

int pal_wifi_get_work_mode(int *mode)
{
    if (mode == nullptr)
        return PAL_ERR_INVALID_PARM;
    if (!s_mode_set.load()) {
        *mode = PAL_WIFI_MODE_UNKNOWN;
        return 0;
    }
    return WF_CALL(get_work_mode, mode);
}

int pal_wifi_station_connect(const char *ssid, const char *passwd)
{
    if (ssid == nullptr)
        return PAL_ERR_INVALID_PARM;
    qx_publish_event(EVENT_WIFI_CON_START, nullptr);
    return WF_CALL(station_connect, ssid, passwd);
}

int pal_wifi_station_fast_connect(const AP_IF_S *info)
{
    if (info == nullptr)
        return PAL_ERR_INVALID_PARM;
    qx_publish_event(EVENT_WIFI_CON_START, nullptr);
    return WF_CALL(fast_connect, info);
}

int pal_wifi_set_country_code(const char *country)
{
    static const char *const codes[] = {"CN", "US", "JP", "EU"};
    int index = 0;
    for (int i = 0; country != nullptr && i < (int)(sizeof codes / sizeof codes[0]); i++) {
        if (strcmp(country, codes[i]) == 0) {
            index = i;
            break;
        }
    }
    return WF_CALL(set_country_code, index);
}

int pal_wifi_set_lp_dtim(uint8_t dtim)
{
    s_lp_dtim = dtim;
    return 0;
}

int pal_wifi_lpen(void)
{
    if (s_port.load()->set_lp_mode == nullptr)
        return PAL_ERR_NOT_SUPPORTED;
    MUTEX_HANDLE m;
    int ret = module_mutex(&m);
    if (ret != 0)
        return ret;
    pal_mutex_lock(m);
    if (s_lp_disable_cnt > 0)
        s_lp_disable_cnt--;
    PR_DEBUG("<pal_wifi_lpen> disable_cnt:%u", s_lp_disable_cnt);
    if (s_lp_disable_cnt == 0) {
        uint8_t dtim = s_lp_dtim.load();
        ret = WF_CALL(set_lp_mode, true, dtim != 0 ? dtim : 1);
        if (ret != 0)
            PR_ERR("pal_wifi_lp: set wifi lp mode fail(%d)", ret);
    }
    pal_mutex_unlock(m);
    return ret | cpu_lp_enable();
}

int pal_wifi_lp_dis(void)
{
    if (s_port.load()->set_lp_mode == nullptr)
        return PAL_ERR_NOT_SUPPORTED;
    kora_cpu_lp_disable();
    MUTEX_HANDLE m;
    int ret = module_mutex(&m);
    if (ret != 0)
        return ret;
    pal_mutex_lock(m);
    if (s_lp_disable_cnt++ == 0)
        ret = WF_CALL(set_lp_mode, false, 0);
    PR_DEBUG("<pal_wifi_lp_dis> disable_cnt:%u", s_lp_disable_cnt);
    pal_mutex_unlock(m);
    if (ret != 0)
        PR_ERR("pal_wifi_lp_dis: set wifi lp mode fail(%d)", ret);
    return ret;
}

// Plain forwarders.

int pal_wifi_release_ap(AP_IF_S *list)
{
    return list == nullptr ? PAL_ERR_INVALID_PARM : WF_CALL(release_ap, list);
}

int pal_wifi_ap_start(const WF_AP_CFG_IF_S *cfg)
{
    return cfg == nullptr ? PAL_ERR_INVALID_PARM : WF_CALL(ap_start, cfg);
}

int pal_wifi_ap_stop(void) { return WF_CALL(ap_stop); }

int pal_wifi_set_cur_channel(uint8_t channel) { return WF_CALL(set_cur_channel, channel); }

int pal_wifi_get_cur_channel(uint8_t *channel)
{
    return channel == nullptr ? PAL_ERR_INVALID_PARM : WF_CALL(get_cur_channel, channel);
}

int pal_wifi_get_ip(int wf, PAL_IP_INFO_S *ip)
{
    return ip == nullptr ? PAL_ERR_INVALID_PARM : WF_CALL(get_ip, wf, ip);
}

int pal_wifi_set_mac(int wf, const uint8_t mac[6])
{
    return mac == nullptr ? PAL_ERR_INVALID_PARM : WF_CALL(set_mac, wf, mac);
}

int pal_wifi_get_mac(int wf, uint8_t mac[6])
{
    return mac == nullptr ? PAL_ERR_INVALID_PARM : WF_CALL(get_mac, wf, mac);
}

int pal_wifi_get_connected_ap_info(AP_IF_S **info)
{
    return info == nullptr ? PAL_ERR_INVALID_PARM : WF_CALL(get_connected_ap_info, info);
}

int pal_wifi_op14(void *ptr, uint32_t len)
{
    return ptr == nullptr ? PAL_ERR_INVALID_PARM : WF_CALL(op14, ptr, len);
}

int pal_wifi_op17(int value) { return WF_CALL(op17, 0, value); }

int pal_wifi_station_disconnect(void) { return WF_CALL(station_disconnect); }

int pal_wifi_station_get_conn_ap_rssi(int8_t *rssi)
{
    return rssi == nullptr ? PAL_ERR_INVALID_PARM : WF_CALL(station_get_conn_ap_rssi, rssi);
}

int pal_wifi_station_get_status(int *status)
{
    return status == nullptr ? PAL_ERR_INVALID_PARM : WF_CALL(station_get_status, status);
}

int pal_wifi_send_mgnt(const uint8_t *buf, uint32_t len)
{
    return buf == nullptr ? PAL_ERR_INVALID_PARM : WF_CALL(send_mgnt, buf, len);
}

int pal_wifi_register_recv_mgnt_cb(bool enable, PAL_WIFI_MGNT_CB cb)
{
    return cb == nullptr ? PAL_ERR_INVALID_PARM : WF_CALL(register_recv_mgnt_cb, enable, cb);
}
