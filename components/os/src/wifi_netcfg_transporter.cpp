// The frame transporter of the sniffing network-configuration methods: it scans once for access
// points, derives a channel plan, hops over it on a periodic timer, tells every registered type
// about each hop (and, 60 ms later, about the dwell), and can be locked on one channel.
//
// Hop and dwell callbacks run in the software-timer thread with the transporter mutex held: they
// must not call transporter operations.
#include "wifi_netcfg_frame.h"

#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_wifi.h"
#include "qx_list.h"
#include "wifi_netcfg_type_list.h"

#include <string.h>

#include <atomic>

namespace {

#define PLAN_MAX 14
#define DWELL_MS 60
#define START_HOP_MS 110 // transporter_start's period, fixed whatever the plan's hop period
#define TYPE_STARTED 1
#define TYPE_REGISTERED 2

struct transporter_type_entry {
    QX_LIST_HEAD link;
    uint32_t type;
    uint8_t state;
    transporter_type_cbs cbs;
};

struct WifiNetcfgFrameTransporterSession {
    QX_LIST_HEAD types;
    MUTEX_HANDLE mutex;
    TIMER_ID hop_timer;
    TIMER_ID dwell_timer;
    uint8_t hop_index;
    uint8_t plan[PLAN_MAX];
    uint8_t plan_len;
    uint8_t locked;
    AP_IF_S *ap_list;
    uint32_t ap_num;
    frame_transporter_if iface;
};

WifiNetcfgFrameTransporterSession *s_tr = nullptr;
std::atomic<uint32_t> s_hop_period{110};

transporter_type_entry *find_locked(uint32_t type)
{
    return type_list_find<transporter_type_entry>(&s_tr->types, type);
}

bool timer_running()
{
    return s_tr && s_tr->hop_timer && pal_sw_timer_is_running(s_tr->hop_timer);
}

int lock()
{
    return type_list_lock(s_tr != nullptr, s_tr ? s_tr->mutex : nullptr);
}

void unlock()
{
    pal_mutex_unlock(s_tr->mutex);
}

void set_all_locked(uint8_t state)
{
    QX_LIST_HEAD *pos;
    qx_list_for_each(pos, &s_tr->types) qx_list_entry(pos, transporter_type_entry, link)->state = state;
}

int tr_add_type(uint32_t type, const transporter_type_cbs *cbs)
{
    PR_DEBUG("----netcfgType:0x%x", type);
    int rt = lock();
    if (rt != 0)
        return rt;
    transporter_type_entry *e = nullptr;
    rt = type_list_add(&s_tr->types, type, &e);
    if (rt == 0) {
        e->state = TYPE_REGISTERED;
        if (cbs)
            e->cbs = *cbs;
    }
    unlock();
    return rt;
}

int tr_start_type(uint32_t type)
{
    if (!timer_running()) {
        PR_DEBUG("timer is not run,wait");
        return -23;
    }
    PR_DEBUG("----start netcfgType:0x%x", type);
    int rt = lock();
    if (rt != 0)
        return rt;
    transporter_type_entry *e = find_locked(type);
    if (e)
        e->state = TYPE_STARTED;
    unlock();
    return e ? 0 : -2;
}

bool tr_is_type_started(uint32_t type)
{
    if (!timer_running() || lock() != 0)
        return false;
    transporter_type_entry *e = find_locked(type);
    bool on = e && e->state == TYPE_STARTED;
    unlock();
    return on;
}

int tr_del_type(uint32_t type)
{
    int rt = lock();
    if (rt != 0)
        return rt;
    bool found = type_list_del<transporter_type_entry>(&s_tr->types, type);
    unlock();
    return found ? 0 : -2;
}

void tr_lock_channel(uint8_t flag)
{
    PR_DEBUG("----lock channel");
    if (!timer_running()) {
        PR_DEBUG("timer is not run,wait");
        return;
    }
    if (lock() != 0)
        return;
    s_tr->locked = flag;
    unlock();
    pal_sw_timer_stop(s_tr->dwell_timer);
}

void tr_start(void)
{
    PR_DEBUG("----start transporter");
    if (lock() != 0)
        return;
    set_all_locked(TYPE_STARTED);
    unlock();
    sys_start_timer(s_tr->hop_timer, START_HOP_MS, TIMER_CYCLE);
}

void tr_stop(void)
{
    if (!timer_running()) {
        PR_DEBUG("timer is not run,wait");
        return;
    }
    PR_DEBUG("----stop netcfgType");
    if (lock() != 0)
        return;
    set_all_locked(TYPE_REGISTERED);
    unlock();
    pal_sw_timer_stop(s_tr->hop_timer);
}

int tr_get_ap_list(AP_IF_S **list, uint32_t *count)
{
    if (list)
        *list = s_tr ? s_tr->ap_list : nullptr;
    if (count)
        *count = s_tr ? s_tr->ap_num : 0;
    return 0;
}

// Hopping runs only while every registered type has started.
bool all_started_locked()
{
    if (qx_list_empty(&s_tr->types))
        return false;
    QX_LIST_HEAD *pos;
    qx_list_for_each(pos, &s_tr->types)
    {
        transporter_type_entry *e = qx_list_entry(pos, transporter_type_entry, link);
        if (e->state == TYPE_REGISTERED) {
            PR_DEBUG("netcfg[0x%x] NOT started", e->type);
            return false;
        }
    }
    return true;
}

void hop_tick(TIMER_ID, void *)
{
    if (!timer_running() || lock() != 0)
        return;
    if (!all_started_locked()) {
        unlock();
        return;
    }
    // The channel is chosen and set with the mutex held: a lock_channel meanwhile waits for the
    // set, so no hop moves the radio off the channel its caller sets next.
    uint8_t chan = 0;
    bool locked = s_tr->locked != 0;
    if (!locked && s_tr->plan_len > 0) {
        s_tr->hop_index++;
        if (s_tr->hop_index >= s_tr->plan_len)
            s_tr->hop_index = 0;
        chan = s_tr->plan[s_tr->hop_index];
    }
    if (!locked) {
        int rt = pal_wifi_set_cur_channel(chan);
        if (rt != 0) {
            PR_ERR("wf_set_chan[%d] err:%d", chan, rt);
            unlock();
            return;
        }
    }
    QX_LIST_HEAD *pos;
    qx_list_for_each(pos, &s_tr->types)
    {
        transporter_type_entry *e = qx_list_entry(pos, transporter_type_entry, link);
        if (e->state != TYPE_STARTED)
            continue;
        TRANSPORTER_CHANNEL_CB cbs[2] = {e->cbs.hop_a, e->cbs.hop_b};
        for (TRANSPORTER_CHANNEL_CB cb : cbs) {
            int rt = cb ? cb(e->cbs.ctx, chan) : 0;
            if (rt != 0)
                PR_DEBUG("ret:%d", rt);
        }
    }
    unlock();
    if (!locked)
        sys_start_timer(s_tr->dwell_timer, DWELL_MS, TIMER_ONCE);
}

void dwell_tick(TIMER_ID, void *)
{
    if (!s_tr || lock() != 0)
        return;
    if (!s_tr->locked) {
        QX_LIST_HEAD *pos;
        qx_list_for_each(pos, &s_tr->types)
        {
            transporter_type_entry *e = qx_list_entry(pos, transporter_type_entry, link);
            if (e->state == TYPE_STARTED && e->cbs.dwell) {
                int rt = e->cbs.dwell(e->cbs.ctx, 0);
                if (rt != 0)
                    PR_DEBUG("ret:%d", rt);
            }
        }
    }
    unlock();
}

bool ap_usable(const AP_IF_S *ap)
{
    static const uint8_t zero[6] = {0};
    return ap->channel != 0 && ap->channel <= PLAN_MAX && memcmp(ap->bssid, zero, 6) != 0;
}

} // namespace

frame_transporter_if *wifi_netcfg_frame_transporter_get(void)
{
    return wifi_netcfg_frame_transporter_ops_get();
}

int wifi_netcfg_frame_transporter_create(void)
{
    if (s_tr)
        return 0;
    WifiNetcfgFrameTransporterSession *t = (WifiNetcfgFrameTransporterSession *)pal_malloc(sizeof *t);
    if (!t) {
        PR_ERR("malloc fail");
        return -3;
    }
    memset(t, 0, sizeof *t);
    qx_list_init(&t->types);
    t->iface = {tr_add_type, tr_start_type, tr_is_type_started, tr_del_type,
                tr_lock_channel, tr_start, tr_stop, tr_get_ap_list};
    int rt = pal_sw_timer_create(hop_tick, t, &t->hop_timer);
    if (rt != 0) {
        PR_ERR("add timer for WifiNetcfgFrameTransporterSession failed,ret:%d", rt);
        pal_free(t);
        return rt;
    }
    rt = pal_sw_timer_create(dwell_tick, t, &t->dwell_timer);
    if (rt == 0)
        rt = pal_mutex_create_init(&t->mutex);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        if (t->dwell_timer)
            pal_sw_timer_delete(t->dwell_timer);
        pal_sw_timer_delete(t->hop_timer);
        pal_free(t);
        return rt;
    }
    s_tr = t;
    wifi_netcfg_frame_transporter_ops_set(&t->iface);
    return 0;
}

void wifi_netcfg_frame_transporter_destroy(void)
{
    PR_DEBUG("----destroy Transporter,session:%p", (void *)s_tr);
    if (!s_tr)
        return;
    wifi_netcfg_frame_transporter_ops_set(nullptr);
    // The timers go first and outside the mutex: a delete waits for a tick in flight, which may
    // itself be waiting for the mutex.
    pal_sw_timer_stop(s_tr->hop_timer);
    pal_sw_timer_delete(s_tr->hop_timer);
    pal_sw_timer_stop(s_tr->dwell_timer);
    pal_sw_timer_delete(s_tr->dwell_timer);
    pal_mutex_lock(s_tr->mutex);
    if (s_tr->ap_list)
        pal_wifi_release_ap(s_tr->ap_list);
    s_tr->ap_list = nullptr;
    s_tr->ap_num = 0;
    type_list_free<transporter_type_entry>(&s_tr->types);
    pal_mutex_unlock(s_tr->mutex);
    pal_mutex_release(s_tr->mutex);
    pal_free(s_tr);
    s_tr = nullptr;
}

void transporter_clear_plan(void)
{
    if (!s_tr)
        return;
    s_tr->plan_len = 0;
    memset(s_tr->plan, 0, sizeof s_tr->plan);
}

void transporter_set_hop_period(uint32_t ms)
{
    s_hop_period = ms;
}

int transporter_channel_plan_init(void)
{
    if (!s_tr)
        return -2;
    int rt = pal_wifi_set_work_mode(PAL_WIFI_MODE_STATION);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    transporter_clear_plan();
    if (s_tr->ap_list)
        pal_wifi_release_ap(s_tr->ap_list);
    s_tr->ap_list = nullptr;
    s_tr->ap_num = 0;
    rt = pal_wifi_all_ap_scan(&s_tr->ap_list, &s_tr->ap_num);
    if (rt != 0) {
        s_tr->ap_list = nullptr;
        s_tr->ap_num = 0;
    } else if (s_tr->ap_num > 0 && s_tr->ap_list) {
        PR_DEBUG("sta search all ap and num: %d", s_tr->ap_num);
        for (uint32_t i = 0; i < s_tr->ap_num; i++) {
            const AP_IF_S *ap = &s_tr->ap_list[i];
            const uint8_t *b = ap->bssid;
            if (!ap_usable(ap)) {
                PR_DEBUG("index:%d invaild param, channel:%d, bssid:%02x-%02x-%02x-%02x-%02x-%02x", i, ap->channel,
                         b[0], b[1], b[2], b[3], b[4], b[5]);
                continue;
            }
            int slen = ap->s_len > PAL_WIFI_SSID_LEN ? PAL_WIFI_SSID_LEN : ap->s_len;
            PR_DEBUG("channel:%02d bssid:%02x-%02x-%02x-%02x-%02x-%02x rssi:%3d ssid:%.*s", ap->channel, b[0], b[1],
                     b[2], b[3], b[4], b[5], ap->rssi, slen, ap->ssid);
            if (!memchr(s_tr->plan, ap->channel, s_tr->plan_len))
                s_tr->plan[s_tr->plan_len++] = ap->channel;
        }
    }
    if (s_tr->plan_len == 0) {
        for (uint8_t c = 1; c <= PLAN_MAX; c++)
            s_tr->plan[c - 1] = c;
        s_tr->plan_len = PLAN_MAX;
    }
    s_tr->hop_index = 0;
    s_tr->locked = 0;
    return sys_start_timer(s_tr->hop_timer, s_hop_period.load(), TIMER_CYCLE);
}
