// Gateway events with their prefixed names, and the deferred unsubscription.
#include "kora_gw_base_event.h"

#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"

#include <mutex>
#include <stdio.h>
#include <string.h>

#define GW_EVENT_NAME_OWN_MAX 30   // longest text that still fits a description once prefixed
#define UNSUB_DELAY_MS 100
#define UNSUB_PER_RUN 12           // requests handled in one timer run
#define UNSUB_WARN_FROM 7          // from this request of one run on, each is logged

namespace {

struct unsub_node {
    char name[EVENT_NAME_MAX_LEN + 1];
    char desc[EVENT_DESC_MAX_LEN + 1];
    EVENT_SUBSCRIBE_CB cb;
    unsub_node *next;
};

struct unsub_mgr {
    MUTEX_HANDLE mutex;
    TIMER_ID timer;
    unsub_node *head;
};

unsub_mgr *g_unsubscribe_node_mgr;
std::mutex s_mgr_init_lock;
uint8_t s_gw_abi = 1;

void free_name(char *p)
{
    if (!p) {
        PR_TRACE("Pointer is null,do not free again.");
        return;
    }
    pal_free(p);
}

void __unsubscribe_node_mgr_del(TIMER_ID, void *)
{
    unsub_mgr *m = g_unsubscribe_node_mgr;
    if (!m)
        return;
    int count = 0;
    bool more = false;
    for (;;) {
        pal_mutex_lock(m->mutex);
        unsub_node *n = m->head;
        if (n)
            m->head = n->next;
        more = m->head != nullptr;
        pal_mutex_unlock(m->mutex);
        if (!n)
            break;
        qx_unsubscribe_event(n->name, n->desc, n->cb);
        count++;
        if (count >= UNSUB_WARN_FROM)
            PR_ERR("Cycle so many times, name[%s], desc[%s]", n->name, n->desc);
        pal_free(n);
        if (count >= UNSUB_PER_RUN)
            break;
    }
    // Requests left over wait for the next run instead of the next unsubscribe.
    if (more)
        sys_start_timer(m->timer, UNSUB_DELAY_MS, TIMER_ONCE);
}

int __unsubscribe_node_mgr_init(void)
{
    std::lock_guard<std::mutex> g(s_mgr_init_lock);
    if (g_unsubscribe_node_mgr)
        return 0;
    unsub_mgr *m = (unsub_mgr *)pal_malloc(sizeof(unsub_mgr));
    if (!m)
        return -3;
    memset(m, 0, sizeof *m);
    int rt = pal_sw_timer_create(__unsubscribe_node_mgr_del, nullptr, &m->timer);
    if (rt != 0) {
        PR_ERR("call %s return %d", "pal_sw_timer_create", rt);
        pal_free(m);
        return rt;
    }
    rt = pal_mutex_create_init(&m->mutex);
    if (rt != 0) {
        PR_ERR("call %s return %d", "pal_mutex_create_init", rt);
        pal_sw_timer_delete(m->timer);
        pal_free(m);
        return rt;
    }
    g_unsubscribe_node_mgr = m;
    return 0;
}

int __unsubscribe_node_mgr_insert(const char *name, const char *desc, EVENT_SUBSCRIBE_CB cb)
{
    unsub_node *n = (unsub_node *)pal_malloc(sizeof(unsub_node));
    if (!n) {
        PR_ERR("Malloc err.");
        return -3;
    }
    memset(n, 0, sizeof *n);
    char *pn = gw_event_name_make(name);
    char *pd = gw_event_name_make(desc);
    if (!pn || !pd) {
        free_name(pn);
        free_name(pd);
        pal_free(n);
        return -2;
    }
    snprintf(n->name, sizeof n->name, "%s", pn);
    snprintf(n->desc, sizeof n->desc, "%s", pd);
    n->cb = cb;
    pal_free(pn);
    pal_free(pd);
    unsub_mgr *m = g_unsubscribe_node_mgr;
    pal_mutex_lock(m->mutex);
    n->next = m->head;
    m->head = n;
    pal_mutex_unlock(m->mutex);
    return 0;
}

} // namespace

char *gw_event_name_make(const char *name)
{
    if (!name)
        return nullptr;
    size_t len = strlen(name);
    if (len > GW_EVENT_NAME_OWN_MAX)
        PR_ERR("event input string is too long");
    char *p = (char *)pal_malloc(len + 3);
    if (!p) {
        PR_ERR("Malloc err.");
        return nullptr;
    }
    memcpy(p, GW_EVENT_PREFIX, 2);
    memcpy(p + 2, name, len + 1);
    return p;
}

int gw_event_publish(const char *name, void *data)
{
    char *pn = gw_event_name_make(name);
    if (!pn) {
        free_name(pn);
        return -2;
    }
    int rt = qx_publish_event(pn, data);
    pal_free(pn);
    return rt;
}

int gw_event_subscribe(const char *name, const char *desc, EVENT_SUBSCRIBE_CB cb, uint8_t type)
{
    char *pn = gw_event_name_make(name);
    char *pd = gw_event_name_make(desc);
    int rt = -2;
    if (pn && pd)
        rt = qx_subscribe_event(pn, pd, cb, type);
    free_name(pn);
    free_name(pd);
    return rt;
}

int gw_event_unsubscribe(const char *name, const char *desc, EVENT_SUBSCRIBE_CB cb)
{
    int rt = __unsubscribe_node_mgr_init();
    if (rt != 0) {
        PR_ERR("call %s return %d", "__unsubscribe_node_mgr_init", rt);
        return rt;
    }
    rt = __unsubscribe_node_mgr_insert(name, desc, cb);
    if (rt != 0) {
        PR_ERR("call %s return %d", "__unsubscribe_node_mgr_insert", rt);
        return rt;
    }
    rt = sys_start_timer(g_unsubscribe_node_mgr->timer, UNSUB_DELAY_MS, TIMER_ONCE);
    if (rt != 0)
        PR_ERR("call %s return %d", "sys_start_timer", rt);
    return rt;
}

void gw_abi_set(uint8_t abi)
{
    s_gw_abi = abi;
}

uint8_t gw_abi_get(void)
{
    return s_gw_abi;
}
