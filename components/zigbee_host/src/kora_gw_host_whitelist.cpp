// Zigbee host: the join whitelist. A singly linked list, newest entry first; an entry whose expiry
// equals the current time is still valid, one below it goes at the next purge.
#include "kora_gw_host_whitelist.h"

#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

namespace {

typedef struct whitelist_entry {
    char dev_id[36];
    uint32_t expiry;
    struct whitelist_entry *next;
} whitelist_entry;

whitelist_entry *s_head = nullptr;
MUTEX_HANDLE s_mutex;
bool s_inited = false;
std::once_flag s_once;

bool list_init(void)
{
    std::call_once(s_once, [] { s_inited = pal_mutex_create_init(&s_mutex) == 0; });
    return s_inited;
}

// The entry's expiry set to expiry (when not 0) on a hit; true when the id is on the list.
bool lookup(const char *dev_id, uint32_t expiry)
{
    char id[KORA_WHITELIST_ID_MAX + 1];
    strncpy(id, dev_id, KORA_WHITELIST_ID_MAX);
    id[KORA_WHITELIST_ID_MAX] = 0;
    bool hit = false;
    pal_mutex_lock(s_mutex);
    for (whitelist_entry *e = s_head; e; e = e->next) {
        if (strcmp(e->dev_id, id) == 0) {
            if (expiry)
                e->expiry = expiry;
            hit = true;
            break;
        }
    }
    pal_mutex_unlock(s_mutex);
    return hit;
}

void purge(void)
{
    if (!s_inited)
        return;
    uint32_t now = uni_time_get_posix();
    pal_mutex_lock(s_mutex);
    whitelist_entry **pp = &s_head;
    while (*pp) {
        whitelist_entry *e = *pp;
        if (e->expiry < now) {
            *pp = e->next;
            free(e);
        } else {
            pp = &e->next;
        }
    }
    pal_mutex_unlock(s_mutex);
}

} // namespace

int kora_gw_host_whitelist_add(const char *dev_id, uint32_t timeout_s)
{
    if (!dev_id || !list_init())
        return -1;
    uint32_t expiry = uni_time_get_posix() + timeout_s;
    if (lookup(dev_id, expiry)) {
        PR_DEBUG("dev[%s] update timeout", dev_id);
        return 0;
    }
    whitelist_entry *e = (whitelist_entry *)calloc(1, sizeof(*e));
    if (!e)
        return -1;
    strncpy(e->dev_id, dev_id, KORA_WHITELIST_ID_MAX);
    e->expiry = expiry;
    pal_mutex_lock(s_mutex);
    e->next = s_head;
    s_head = e;
    pal_mutex_unlock(s_mutex);
    purge();
    return 0;
}

int kora_gw_host_whitelist_check(const char *dev_id)
{
    if (!dev_id || !list_init())
        return 0;
    purge();
    return lookup(dev_id, 0) ? 1 : 0;
}

int kora_whitelist_mgr_check(const char *dev_id) { return kora_gw_host_whitelist_check(dev_id); }
