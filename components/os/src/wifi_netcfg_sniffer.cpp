// The frame sniffer registry: the configuration types that want raw 802.11 frames, the radio's
// monitor mode switched on and off for them, and the dispatch of every sniffed frame.
//
// Frame callbacks run in the port's frame thread with the registry mutex held. One that must stop
// sniffing calls stop or stop_all_except with in_callback 1: the states change without the mutex
// and monitor mode goes off later, from work queue 1.
#include "wifi_netcfg_frame.h"

#include "pal_log.h"
#include "pal_system.h"
#include "pal_wifi.h"
#include "pal_workq_service.h"
#include "qx_list.h"

#include <string.h>

namespace {

#define SOFTAP_CHANNEL 6
#define MODE_POLLS 101

struct sniffer_type_entry {
    QX_LIST_HEAD link;
    uint32_t type;
    uint8_t state; // 0 stopped, 1 started
    sniffer_type_cb cb;
};

struct frame_sniffer_obj {
    QX_LIST_HEAD types;
    MUTEX_HANDLE mutex;
    frame_sniffer_if iface;
};

frame_sniffer_obj *s_sn = nullptr;

sniffer_type_entry *find_locked(uint32_t type)
{
    QX_LIST_HEAD *pos;
    qx_list_for_each(pos, &s_sn->types)
    {
        sniffer_type_entry *e = qx_list_entry(pos, sniffer_type_entry, link);
        if (e->type == type)
            return e;
    }
    return nullptr;
}

int lock()
{
    int rt = s_sn ? pal_mutex_lock(s_sn->mutex) : -2;
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return rt;
}

void unlock()
{
    pal_mutex_unlock(s_sn->mutex);
}

int sn_register_type(uint32_t type, const sniffer_type_cb *cb)
{
    PR_DEBUG("----register netcfgType:0x%x", type);
    int rt = lock();
    if (rt != 0)
        return rt;
    if (find_locked(type)) {
        unlock();
        return -2;
    }
    sniffer_type_entry *e = (sniffer_type_entry *)pal_malloc(sizeof *e);
    if (!e) {
        unlock();
        return -3;
    }
    memset(e, 0, sizeof *e);
    e->type = type;
    if (cb)
        e->cb = *cb;
    qx_list_add(&e->link, &s_sn->types);
    unlock();
    return 0;
}

int sn_unregister_type(uint32_t type)
{
    PR_DEBUG("----unregister netcfgType:0x%x", type);
    int rt = lock();
    if (rt != 0)
        return rt;
    sniffer_type_entry *e = find_locked(type);
    if (e) {
        e->state = 0;
        qx_list_del(&e->link);
        pal_free(e);
    }
    unlock();
    return 0;
}

int sn_start_type(uint32_t type)
{
    PR_DEBUG("----start netcfgType:0x%x", type);
    int rt = lock();
    if (rt != 0)
        return rt;
    sniffer_type_entry *e = find_locked(type);
    if (e)
        e->state = 1;
    unlock();
    return 0;
}

// Sets every entry but `except` (none when all is true) to state.
int set_states(bool all, uint32_t except, uint8_t state, uint8_t in_callback)
{
    if (!s_sn)
        return -2;
    if (in_callback != 1) {
        int rt = lock();
        if (rt != 0)
            return rt;
    }
    QX_LIST_HEAD *pos;
    qx_list_for_each(pos, &s_sn->types)
    {
        sniffer_type_entry *e = qx_list_entry(pos, sniffer_type_entry, link);
        if (all || e->type != except)
            e->state = state;
    }
    if (in_callback != 1)
        unlock();
    return 0;
}

void sniffer_off_job(void *)
{
    sniffer_off();
}

int sn_stop(uint8_t in_callback)
{
    PR_DEBUG("----stop netcfgType");
    set_states(true, 0, 0, in_callback);
    if (in_callback == 0)
        sniffer_off();
    else
        pal_workq_schedule(WORKQ_HIGHTPRI, sniffer_off_job, nullptr);
    return 0;
}

int sn_start_all_except(uint32_t type, uint8_t in_callback)
{
    PR_DEBUG("----start all netcfgType,except 0x%x", type);
    return set_states(false, type, 1, in_callback);
}

int sn_stop_all_except(uint32_t type, uint8_t in_callback)
{
    PR_DEBUG("----stop all netcfgType,except 0x%x", type);
    return set_states(false, type, 0, in_callback);
}

} // namespace

int wifi_netcfg_frame_sniffer_create(void)
{
    if (s_sn)
        return 0;
    frame_sniffer_obj *o = (frame_sniffer_obj *)pal_malloc(sizeof *o);
    if (!o) {
        PR_ERR("malloc fail");
        return -3;
    }
    memset(o, 0, sizeof *o);
    qx_list_init(&o->types);
    o->iface = {0, sn_register_type, sn_start_type, sn_stop, sn_unregister_type, sn_start_all_except,
                sn_stop_all_except};
    int rt = pal_mutex_create_init(&o->mutex);
    if (rt != 0) {
        pal_free(o);
        return rt;
    }
    s_sn = o;
    wifi_netcfg_frame_sniffer_ops_set(&o->iface);
    return 0;
}

void wifi_netcfg_frame_sniffer_destroy(void)
{
    if (!s_sn)
        return;
    wifi_netcfg_frame_sniffer_ops_set(nullptr);
    pal_mutex_lock(s_sn->mutex);
    QX_LIST_HEAD *pos, *n;
    qx_list_for_each_safe(pos, n, &s_sn->types)
    {
        qx_list_del(pos);
        pal_free(qx_list_entry(pos, sniffer_type_entry, link));
    }
    pal_mutex_unlock(s_sn->mutex);
    int rt = pal_mutex_release(s_sn->mutex);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    pal_free(s_sn);
    s_sn = nullptr;
}

void sniffer_frame_dispatch(const uint8_t *frame, int len, int8_t rssi)
{
    if (!s_sn || !frame || len <= 0 || len > 0xFFFF || lock() != 0)
        return;
    QX_LIST_HEAD *pos, *n;
    // A callback may unregister its own type (in_callback): the walk survives that.
    qx_list_for_each_safe(pos, n, &s_sn->types)
    {
        sniffer_type_entry *e = qx_list_entry(pos, sniffer_type_entry, link);
        if (e->state != 0 && e->cb.frame_cb)
            e->cb.frame_cb(e->cb.ctx, frame, (uint16_t)len, rssi);
    }
    unlock();
}

int sniffer_init(void)
{
    if (!s_sn)
        return -2;
    int rt = pal_wifi_set_work_mode(PAL_WIFI_MODE_SNIFFER);
    if (rt != 0)
        return rt;
    rt = pal_wifi_sniffer_set(true, sniffer_frame_dispatch);
    if (rt != 0)
        return rt;
    s_sn->iface.sniffer_on = 1;
    return 0;
}

int sniffer_concurrent_init(void)
{
    if (!s_sn)
        return -2;
    s_sn->iface.sniffer_on = 1;
    pal_wifi_set_cur_channel(SOFTAP_CHANNEL);
    int i = 0;
    for (; i < MODE_POLLS; i++) {
        int mode = PAL_WIFI_MODE_UNKNOWN;
        pal_wifi_get_work_mode(&mode);
        PR_DEBUG("wf work mode:%d, set sniffer cb", mode);
        if (mode == PAL_WIFI_MODE_SOFTAP || mode == PAL_WIFI_MODE_STATION_AP)
            break;
    }
    if (i == MODE_POLLS)
        PR_DEBUG("++++timeout");
    int rt = pal_wifi_sniffer_set(true, sniffer_frame_dispatch);
    if (rt != 0)
        PR_ERR("sniffer_set fail:%d", rt);
    return rt;
}

void sniffer_off(void)
{
    if (!s_sn || s_sn->iface.sniffer_on != 1)
        return;
    int rt = pal_wifi_sniffer_set(false, nullptr);
    s_sn->iface.sniffer_on = 0;
    PR_DEBUG("++++sinffer ret:%d", rt);
}
