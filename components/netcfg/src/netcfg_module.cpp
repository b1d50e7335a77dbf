// The network-configuration method registry.
//
// The list has no lock: methods register before the first start, and the later changes (stop-all,
// deinit) come from work items of queue 1 or from a method's own finish path, which defers its
// stops to queue 1.
#include "netcfg_module.h"

#include "ap_netcfg.h"
#include "base_event.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "wifi_netcfg_frame.h"

#include <string.h>

#include <atomic>

namespace {

#define EVT_WIFI_STAT_UPDATE "wifiStatUpdate"

netcfg_entry *s_head = nullptr; // a head linking to itself is the empty list
std::atomic<uint8_t> s_started{0};
std::atomic<uint8_t> s_mgnt{1};

struct family {
    uint32_t mask;
    int (*init)(void);
};

const family FAMILIES[] = {
    {0x900D1, transporter_channel_plan_init}, // scan and channel plan of the sniffing methods
    {0x10022, ap_netcfg_family_init},         // SoftAP: work mode 3 and the soft access point
    {0x900D0, sniffer_concurrent_init},       // sniffer beside the soft access point
    {0x10001, sniffer_init},                  // plain sniffer: work mode 1, monitor mode on
};

bool in_family(uint32_t type, uint32_t mask)
{
    return (type & mask) == type;
}

void families_init()
{
    for (const family &f : FAMILIES) {
        for (netcfg_entry *e = s_head->next; e != s_head; e = e->next) {
            bool set = in_family(e->type, f.mask);
            PR_DEBUG("type:0x%x,is_set:%d", e->type, set);
            if (set) {
                int rt = f.init();
                if (rt != 0)
                    PR_ERR("ret:%d", rt);
                break;
            }
        }
    }
}

void start_item(void *data)
{
    netcfg_entry *e = (netcfg_entry *)data;
    int rt = e->start ? e->start(e->finish_cb, e->finish_ctx, e->type) : -1;
    if (rt == 0)
        e->running = 1;
    PR_NOTICE("start 0x%x ret:%d", e->type, rt);
}

void unlink_free(netcfg_entry *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    pal_free(e);
}

} // namespace

int netcfg_module_init(void)
{
    if (s_head)
        return 0;
    netcfg_entry *h = (netcfg_entry *)pal_malloc(sizeof *h);
    if (!h)
        return -3;
    memset(h, 0, sizeof *h);
    h->next = h->prev = h;
    s_head = h;
    int rt = wifi_netcfg_frame_transporter_create();
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    rt = wifi_netcfg_frame_sniffer_create();
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return 0;
}

int netcfg_module_deinit(void)
{
    if (!s_head)
        return 0;
    wifi_netcfg_frame_sniffer_destroy();
    wifi_netcfg_frame_transporter_destroy();
    for (netcfg_entry *e = s_head->next; e != s_head; e = e->next)
        pal_workq_cancel(WORKQ_HIGHTPRI, start_item, e);
    while (s_head->next != s_head)
        unlink_free(s_head->next);
    pal_free(s_head);
    s_head = nullptr;
    return 0;
}

netcfg_entry *netcfg_module_find(uint32_t type)
{
    if (!s_head)
        return nullptr;
    for (netcfg_entry *e = s_head->next; e != s_head; e = e->next)
        if (e->type == type)
            return e;
    return nullptr;
}

int netcfg_module_register(uint32_t type, NETCFG_START_CB start, NETCFG_STOP_CB stop)
{
    if (!s_head)
        return -1;
    if (netcfg_module_find(type))
        return -2;
    netcfg_entry *e = (netcfg_entry *)pal_malloc(sizeof *e);
    if (!e)
        return -3;
    memset(e, 0, sizeof *e);
    e->type = type;
    e->start = start;
    e->stop = stop;
    e->next = s_head->next;
    e->prev = s_head;
    s_head->next->prev = e;
    s_head->next = e;
    return 0;
}

int netcfg_module_unregister(uint32_t type)
{
    if (!s_head)
        return -1;
    netcfg_entry *e = netcfg_module_find(type);
    if (!e)
        return -2;
    pal_workq_cancel(WORKQ_HIGHTPRI, start_item, e);
    unlink_free(e);
    return 0;
}

int netcfg_module_start(uint32_t type, NETCFG_FINISH_CB finish_cb, uintptr_t finish_ctx)
{
    if (s_started.load() != 1) {
        if (s_head)
            families_init();
        s_started = 1;
        qx_publish_event(EVT_WIFI_STAT_UPDATE, nullptr);
    }
    PR_NOTICE("netcfg module start type:0x%x", type);
    netcfg_entry *e = netcfg_module_find(type);
    if (!e) {
        PR_ERR("netcfg type 0x%x is not regist", type);
        return -2;
    }
    e->finish_cb = finish_cb;
    e->finish_ctx = finish_ctx;
    int rt = pal_workq_schedule(WORKQ_HIGHTPRI, start_item, e);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return 0;
}

int netcfg_module_stop(uint32_t type)
{
    if (type != 0) {
        netcfg_entry *e = netcfg_module_find(type);
        if (!e)
            return -2;
        PR_NOTICE("netcfg module stop type:0x%x", type);
        if (!e->running)
            return 0;
        e->running = 0;
        int rt = e->stop ? e->stop(type) : 0;
        if (rt != 0) {
            PR_ERR("netcfg module stop type:%d failed", type);
            return rt;
        }
        return 0;
    }
    if (!s_head)
        return -1;
    frame_transporter_if *tr = wifi_netcfg_frame_transporter_get();
    if (tr)
        tr->stop();
    for (netcfg_entry *e = s_head->next; e != s_head; e = e->next) {
        if (!e->running)
            continue;
        e->running = 0;
        PR_NOTICE("netcfg module stop type:0x%x", e->type);
        if (e->stop && e->stop(e->type) != 0)
            PR_ERR("netcfg module stop type:0x%x fail", e->type);
    }
    return netcfg_module_deinit();
}

int netcfg_stop_other_all(uint32_t type)
{
    if (!s_head)
        return -1;
    for (netcfg_entry *e = s_head->next; e != s_head; e = e->next) {
        if (!e->running || e->type == type)
            continue;
        e->running = 0;
        PR_NOTICE("netcfg module stop type:0x%x", e->type);
        if (e->stop && e->stop(e->type) != 0)
            PR_ERR("netcfg module stop type:0x%x fail", e->type);
    }
    return 0;
}

int netcfg_module_start_other_all(uint32_t type)
{
    if (!s_head)
        return -1;
    families_init();
    for (netcfg_entry *e = s_head->next; e != s_head; e = e->next) {
        if (!e->finish_cb || e->running || e->type == type)
            continue;
        PR_NOTICE("netcfg module start type:0x%x", e->type);
        if (netcfg_module_start(e->type, e->finish_cb, e->finish_ctx) != 0)
            PR_ERR("netcfg module start type:0x%x fail", e->type);
    }
    return 0;
}

int netcfg_module_count(void)
{
    int n = 0;
    if (s_head)
        for (netcfg_entry *e = s_head->next; e != s_head; e = e->next)
            n++;
    return n;
}

int netcfg_module_running_count(void)
{
    int n = 0;
    if (s_head)
        for (netcfg_entry *e = s_head->next; e != s_head; e = e->next)
            n += e->running != 0;
    return n;
}

int netcfg_module_types(uint32_t *types, int max)
{
    int n = 0;
    if (s_head && types)
        for (netcfg_entry *e = s_head->next; e != s_head && n < max; e = e->next)
            types[n++] = e->type;
    return n;
}

uint8_t netcfg_module_is_started(void)
{
    return s_started.load();
}

void netcfg_module_mgnt_enable(void)
{
    s_mgnt = 1;
}

void netcfg_module_mgnt_disable(void)
{
    s_mgnt = 0;
}

uint8_t netcfg_module_mgnt_is_enabled(void)
{
    return s_mgnt.load();
}

void netcfg_module_reset(void)
{
    netcfg_module_deinit();
    s_started = 0;
    s_mgnt = 1;
}
