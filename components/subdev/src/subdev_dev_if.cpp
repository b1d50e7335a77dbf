// Registry of bound sub-devices.
#include "subdev_dev_if.h"

#include "pal_system.h"

#include <string.h>

namespace {

struct node {
    subdev_dev_if rec;
    node *next;
};

node *s_head;
MUTEX_HANDLE s_mutex;

void lock()
{
    if (!s_mutex)
        pal_mutex_create_init(&s_mutex);
    pal_mutex_lock(s_mutex);
}

void unlock()
{
    pal_mutex_unlock(s_mutex);
}

node *find(const char *id)
{
    for (node *n = s_head; n; n = n->next)
        if (!strcmp(n->rec.id, id))
            return n;
    return nullptr;
}

} // namespace

int kora_iot_gw_bind_dev_attr(uint8_t tp, uint32_t uddd, uint32_t uddd2, const char *dev_id, const char *, const char *,
                              const void *, uint32_t, uint32_t, uint32_t)
{
    if (!dev_id || !dev_id[0] || strlen(dev_id) > SUBDEV_ID_LEN)
        return -2;
    lock();
    node *n = find(dev_id);
    if (!n) {
        n = (node *)pal_calloc(1, sizeof *n);
        if (!n) {
            unlock();
            return -3;
        }
        strcpy(n->rec.id, dev_id);
        n->next = s_head;
        s_head = n;
    }
    n->rec.tp = tp;
    n->rec.uddd = uddd;
    n->rec.uddd2 = uddd2;
    n->rec.bind = 1;
    unlock();
    return 0;
}

int kora_iot_gw_unbind_dev(const char *dev_id)
{
    if (!dev_id)
        return -2;
    lock();
    for (node **p = &s_head; *p; p = &(*p)->next) {
        if (!strcmp((*p)->rec.id, dev_id)) {
            node *n = *p;
            *p = n->next;
            unlock();
            pal_free(n);
            return 0;
        }
    }
    unlock();
    return -910;
}

const subdev_dev_if *kora_iot_get_dev_if(const char *dev_id)
{
    if (!dev_id)
        return nullptr;
    lock();
    node *n = find(dev_id);
    unlock();
    return n ? &n->rec : nullptr;
}

void kora_iot_subdev_clear(void)
{
    lock();
    node *n = s_head;
    s_head = nullptr;
    unlock();
    while (n) {
        node *next = n->next;
        pal_free(n);
        n = next;
    }
}
