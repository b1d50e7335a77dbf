// The mesh device list and the temporary provisioning list.
#include "kora_gw_mesh_dev.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

namespace {

// The link comes first because kora_mesh_list_append and kora_mesh_list_unlink read a node's first
// word as its link.
struct tmp_node {
    tmp_node *next;
    uint16_t addr;
    uint16_t value;
};

// One mutex guards both lists and the count. It is null until the start has run, and until then
// the list calls fail or do nothing.
MUTEX_HANDLE s_mu = nullptr;
mesh_dev_entry *s_devs = nullptr;
tmp_node *s_tmp = nullptr;
uint16_t s_dev_num = 0;

// The lists are usable only after the start made their mutex.
bool lock()
{
    if (!s_mu)
        return false;
    pal_mutex_lock(s_mu);
    return true;
}

void unlock() { pal_mutex_unlock(s_mu); }

tmp_node *tmp_find(uint16_t addr)
{
    for (tmp_node *n = s_tmp; n; n = n->next)
        if (n->addr == addr)
            return n;
    return nullptr;
}

mesh_dev_entry *dev_find(const uint8_t mac[6])
{
    for (mesh_dev_entry *e = s_devs; e; e = e->next)
        if (memcmp(e->mac, mac, 6) == 0)
            return e;
    return nullptr;
}

// The device entries keep their link last: walked by its own pointer.
void dev_append(mesh_dev_entry *e)
{
    // p points at the link to change, first the head and then an entry's next, so an empty list
    // needs no case of its own. The new entry's link must already be null.
    mesh_dev_entry **p = &s_devs;
    while (*p)
        p = &(*p)->next;
    *p = e;
}

void dev_unlink(mesh_dev_entry *e)
{
    for (mesh_dev_entry **p = &s_devs; *p; p = &(*p)->next) {
        if (*p == e) {
            *p = e->next;
            e->next = nullptr;
            return;
        }
    }
}

// The caller holds the mutex, or the mutex does not exist yet.
void free_all()
{
    while (s_devs) {
        mesh_dev_entry *e = s_devs;
        s_devs = e->next;
        pal_free(e);
    }
    while (s_tmp) {
        tmp_node *n = s_tmp;
        s_tmp = n->next;
        pal_free(n);
    }
    s_dev_num = 0;
}

} // namespace

// A repeated start keeps the mutex and empties both lists under it, so entries of an earlier run
// are gone afterwards.
int kora_gw_mesh_dev_start(void)
{
    if (s_mu) {
        pal_mutex_lock(s_mu);
        free_all();
        pal_mutex_unlock(s_mu);
        return 0;
    }
    free_all();
    int rt = pal_mutex_create_init(&s_mu);
    if (rt != 0) {
        PR_ERR("Create mutex err:%d", rt);
        // With the handle null, lock() keeps refusing.
        s_mu = nullptr;
    }
    return rt;
}

// An address has at most one node: adding 0x0005 a second time overwrites the first value.
int kora_mesh_tmp_list_add(uint16_t addr, uint16_t value)
{
    if (!lock())
        return -1;
    int rt = 0;
    tmp_node *n = tmp_find(addr);
    if (n) {
        n->value = value;
    } else if ((n = (tmp_node *)pal_malloc(sizeof(*n))) != nullptr) {
        n->next = nullptr;
        n->addr = addr;
        n->value = value;
        kora_mesh_list_append((void **)&s_tmp, n);
    } else {
        rt = -1;
    }
    unlock();
    return rt;
}

// -6 means no node for the address or no start yet; -1 means a node whose value is still 0, and
// that 0 is written out too.
int kora_mesh_tmp_list_pubaddr(uint16_t addr, uint16_t *value)
{
    if (!value)
        return -2;
    if (!lock())
        return -6;
    int rt = -6;
    tmp_node *n = tmp_find(addr);
    if (n) {
        *value = n->value;
        rt = n->value ? 0 : -1;
    }
    unlock();
    return rt;
}

void kora_mesh_tmp_list_delete(uint16_t addr)
{
    if (!lock())
        return;
    tmp_node *n = tmp_find(addr);
    if (n) {
        kora_mesh_list_unlink((void **)&s_tmp, n);
        pal_free(n);
    }
    unlock();
}

// On 0 the list owns the entry and later frees it with pal_free; on an error it stays the
// caller's. It must not be in the list already, as the delete by MAC would free it.
int kora_mesh_list_add(mesh_dev_entry *entry)
{
    if (!entry) {
        PR_ERR("%s null", "p_dev");
        return -2;
    }
    if (!lock())
        return -1;
    // The limit is checked before the old entry of the same MAC goes, so a full list refuses a
    // replacement too. The mutex is released because the delete takes it itself.
    uint16_t num = s_dev_num;
    unlock();
    if (num >= KORA_MESH_DEV_LIST_MAX) {
        PR_ERR("dev_num[%d] too many", num);
        return -1;
    }
    kora_mesh_list_operate(KORA_MESH_LIST_DEL, entry->mac, nullptr);
    entry->next = nullptr;
    lock();
    dev_append(entry);
    s_dev_num++;
    unlock();
    return 0;
}

int kora_mesh_list_operate(int op, const uint8_t mac[6], mesh_dev_entry *buf)
{
    if (op != KORA_MESH_LIST_GET && op != KORA_MESH_LIST_SET && op != KORA_MESH_LIST_DEL) {
        PR_ERR("op:%d error", op);
        return -2;
    }
    if (!mac || (!buf && op != KORA_MESH_LIST_DEL)) {
        PR_ERR("invalid param");
        return -2;
    }
    if (!lock())
        return -6;
    int rt = 0;
    mesh_dev_entry *e = dev_find(mac);
    if (!e) {
        rt = -6;
    } else if (op == KORA_MESH_LIST_GET) {
        memcpy(buf, e, sizeof(*e));
    } else if (op == KORA_MESH_LIST_SET) {
        // The copy overwrites the link as well, so the list's own is put back; otherwise the
        // entries behind this one would be lost.
        mesh_dev_entry *next = e->next;
        memcpy(e, buf, sizeof(*e));
        e->next = next;
    } else {
        dev_unlink(e);
        pal_free(e);
        s_dev_num--;
    }
    unlock();
    return rt;
}

// Empties the device list alone; the temporary nodes stay.
int kora_mesh_list_clear(void)
{
    if (!lock())
        return 0;
    while (s_devs) {
        mesh_dev_entry *e = s_devs;
        s_devs = e->next;
        pal_free(e);
    }
    s_dev_num = 0;
    unlock();
    return 0;
}

int kora_mesh_list_count(void)
{
    if (!lock())
        return 0;
    int n = s_dev_num;
    unlock();
    return n;
}

void kora_mesh_list_unlink(void **head, void *node)
{
    if (!head || !node)
        return;
    for (void **link = head; *link; link = (void **)*link) {
        if (*link == node) {
            *link = *(void **)node;
            *(void **)node = nullptr;
            return;
        }
    }
}

// Takes no lock, and the node's link must be null beforehand, since it becomes the end of the
// list.
void kora_mesh_list_append(void **head, void *node)
{
    if (!head || !node)
        return;
    void **link = head;
    while (*link)
        link = (void **)*link;
    *link = node;
}
