// Sub-device node table: one node per device id on the bound or the created list, a hash map from
// id to node, and a delayed-delete list whose nodes are freed by a timer message of the sub-device
// pool thread once they have waited 60 s and no walk holds them.
#include "subdev_core.h"

#include "base_event.h"
#include "dev_cntl.h"
#include "kora_gw_subdev.h"
#include "kora_iot_dispatch.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_base.h"
#include "subdev_limit.h"
#include "subdev_sdk_api.h"
#include "subdev_sto_rcd.h"
#include "thread_pool.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <string.h>
#include <strings.h>

namespace {

#define HASH_BUCKETS 113

struct node_list {
    subdev_node *head;
};

struct core_state {
    int inited;
    MUTEX_HANDLE mutex;
    QX_HASHMAP_S *map;
    uint32_t bind_num;
    uint32_t create_num;
    uint32_t delay_num;
    node_list bound;
    node_list created;
    node_list deleted;
    subdev_ext_func slots[SUBDEV_EXT_SLOT_NUM];
    GW_TM_MSG_S *tm_del;
    uint32_t check_runs;
};

core_state s_core;

uint32_t now_s(void)
{
    uint32_t sec = 0;
    uni_get_system_time(&sec, nullptr);
    return sec;
}

void lock(void) { pal_mutex_lock(s_core.mutex); }
void unlock(void) { pal_mutex_unlock(s_core.mutex); }

node_list *list_of_state(int32_t state)
{
    switch (state) {
    case SUBDEV_NODE_CREATED: return &s_core.created;
    case SUBDEV_NODE_BOUND: return &s_core.bound;
    default: return &s_core.deleted;
    }
}

void link_head(node_list *l, subdev_node *n)
{
    n->prev = nullptr;
    n->next = l->head;
    if (l->head)
        l->head->prev = n;
    l->head = n;
}

// Whether the node is still on the list: a pointer a caller kept may name a node that a delete
// and the delayed free have taken meanwhile, so it is compared before it is read.
bool on_list(const node_list *l, const subdev_node *n)
{
    for (const subdev_node *c = l->head; c; c = c->next) {
        if (c == n)
            return true;
    }
    return false;
}

void unlink_node(node_list *l, subdev_node *n)
{
    if (n->prev)
        n->prev->next = n->next;
    else if (l->head == n)
        l->head = n->next;
    if (n->next)
        n->next->prev = n->prev;
    n->next = n->prev = nullptr;
}

uint32_t subdev_cnt_reader(void)
{
    uint32_t b = 0, c = 0;
    subdev_core_get_node_num(&b, &c);
    return b + c;
}

// Frees a node that no list holds any more.
void free_node(subdev_node *n)
{
    if (n->dev_cntl) {
        gw_free_dev_cntl(n->dev_cntl);
        n->dev_cntl = nullptr;
    }
    for (uint32_t i = 0; i < SUBDEV_EXT_SLOT_NUM; i++) {
        if (s_core.slots[i].free && n->ext[i]) {
            s_core.slots[i].free(n->rec.id, n->ext[i]);
            n->ext[i] = 0;
        }
    }
    n->magic = 0;
    PR_DEBUG("free node %s", n->rec.id);
    pal_free(n);
}

void delay_check_cb(GW_TM_MSG_S *tm)
{
    (void)tm;
    subdev_core_delay_del_check();
}

void start_delay_timer(void)
{
    if (s_core.tm_del)
        gw_thread_pool_start_tm_msg(subdev_base_get_thread(), s_core.tm_del, SUBDEV_DELAY_DEL_MS, 0);
}

int create_common(const subdev_dev_if *rec, DEV_CNTL_N_S *dev_cntl, int bound, subdev_node **out)
{
    if (!s_core.inited) {
        PR_ERR("module is not init");
        return -2;
    }
    if (!rec || !out) {
        PR_ERR("invalid param");
        return -2;
    }
    if (bound)
        PR_DEBUG("create bind node  %s", rec->id);
    else
        PR_DEBUG("create node  %s", rec->id);
    subdev_node *n = (subdev_node *)pal_malloc(sizeof(subdev_node));
    if (!n) {
        PR_ERR("malloc err:%d", (int)sizeof(subdev_node));
        return -3;
    }
    memset(n, 0, sizeof *n);
    n->magic = SUBDEV_NODE_MAGIC;
    n->rec = *rec;
    if (bound) {
        n->state = SUBDEV_NODE_BOUND;
        n->rec.bind = 1;
        n->last_tm = now_s();
        n->dev_cntl = dev_cntl;
    } else {
        n->state = SUBDEV_NODE_CREATED;
        n->rec.bind = 0;
    }
    for (uint32_t i = 0; i < SUBDEV_EXT_SLOT_NUM; i++)
        if (s_core.slots[i].create)
            n->ext[i] = s_core.slots[i].create(&n->rec);

    lock();
    int r = hashmap_put(s_core.map, n->rec.id, n);
    if (r != 0) {
        unlock();
        PR_ERR("hashmap_put err:%d ", r);
        for (uint32_t i = 0; i < SUBDEV_EXT_SLOT_NUM; i++)
            if (s_core.slots[i].free && n->ext[i])
                s_core.slots[i].free(n->rec.id, n->ext[i]);
        pal_free(n); // the caller keeps its DP control record
        return -1;
    }
    if (bound) {
        link_head(&s_core.bound, n);
        s_core.bind_num++;
    } else {
        link_head(&s_core.created, n);
        s_core.create_num++;
        n->last_tm = now_s();
    }
    // Stored under the mutex, so that a delete of the new node cannot run between its insertion
    // and its write and leave a stored record without a node.
    r = subdev_sto_if_write(&n->rec);
    unlock();
    if (r != 0) {
        PR_ERR("subdev_sto_if_write %s err:%d ", n->rec.id, r);
        if (bound)
            n->dev_cntl = nullptr; // handed back to the caller, who frees it
        char id[sizeof n->rec.id];
        memcpy(id, n->rec.id, sizeof id);
        subdev_core_del_node(id);
        return r;
    }
    *out = n;
    return 0;
}

// The walk of one list, holding the node given to the callback and the one it continues with.
template <typename F> int walk(node_list *l, int32_t state, F call)
{
    if (!s_core.inited) {
        PR_ERR("module is not init");
        return -2;
    }
    int ret = 0;
    lock();
    subdev_node *n = l->head;
    while (n) {
        subdev_node *succ = n->next;
        n->ref++;
        if (succ)
            succ->ref++;
        n->last_tm = now_s();
        unlock();
        ret = call(n);
        lock();
        n->ref--;
        if (succ)
            succ->ref--;
        if (ret != 0)
            break;
        if (n->state == state)
            n = n->next; // still on this list: its successor as it is now
        else if (succ && succ->state == state)
            n = succ; // deleted under the callback: its former successor
        else
            n = l->head; // both left the list: start again (devices may be seen twice)
    }
    unlock();
    return ret;
}

subdev_node *iter_step(node_list *l, int32_t state, subdev_node **cursor)
{
    if (!cursor || !s_core.inited)
        return nullptr;
    lock();
    subdev_node *n;
    subdev_node *c = *cursor;
    if (c == nullptr) {
        n = l->head;
    } else if (c->magic != SUBDEV_NODE_MAGIC || c->state != state) {
        PR_DEBUG("node del in iter. so start begin");
        n = l->head;
    } else {
        n = c->next;
    }
    if (n)
        n->last_tm = now_s();
    *cursor = n;
    unlock();
    return n;
}

bool other_bound_uses_schema(const subdev_node *self)
{
    for (subdev_node *p = s_core.bound.head; p; p = p->next)
        if (p != self && strcmp(p->rec.id, self->rec.id) != 0 && strcasecmp(p->rec.s_id, self->rec.s_id) == 0)
            return true;
    return false;
}

// The device OS's dispatch finds a device's protocol type in the registry.
int dispatch_dev_tp(const char *dev_id)
{
    subdev_dev_if *d = kora_iot_get_dev_if(dev_id);
    return d ? d->tp : -1;
}

} // namespace

int subdev_core_init(void)
{
    PR_DEBUG("subdev_core_init");
    if (s_core.inited)
        return 0;
    GW_THREAD_POOL_HDL_S *thr = subdev_base_get_thread();
    if (thr && !s_core.tm_del) {
        int r = gw_thread_pool_cr_tm_msg_hand(thr, delay_check_cb, nullptr, &s_core.tm_del);
        if (r != 0) {
            PR_ERR("gw_thread_pool_cr_tm_msg_hand err:%d", r);
            return r;
        }
    }
    if (!s_core.mutex) {
        int r = pal_mutex_create_init(&s_core.mutex);
        if (r != 0) {
            PR_ERR("mutex create fail:%d", r);
            return r;
        }
    }
    s_core.map = hashmap_new(HASH_BUCKETS);
    if (!s_core.map) {
        PR_ERR("hashmap inited fail");
        return -1;
    }
    s_core.bound.head = s_core.created.head = s_core.deleted.head = nullptr;
    s_core.bind_num = s_core.create_num = s_core.delay_num = 0;
    subdev_limit_set_cnt_reader(subdev_cnt_reader);
    const kora_iot_dispatch_subdev_cbs dispatch = {dispatch_dev_tp, kora_gw_subdev_hb_init};
    kora_iot_dispatch_reg_subdev_cbs(&dispatch);
    s_core.inited = 1;
    return 0;
}

void subdev_core_deinit(void)
{
    if (!s_core.inited)
        return;
    subdev_limit_set_cnt_reader(nullptr);
    if (s_core.tm_del) {
        gw_thread_pool_release_tm_msg(subdev_base_get_thread(), s_core.tm_del);
        s_core.tm_del = nullptr;
    }
    lock();
    s_core.inited = 0;
    node_list *lists[] = {&s_core.bound, &s_core.created, &s_core.deleted};
    for (node_list *l : lists) {
        while (subdev_node *n = l->head) {
            unlink_node(l, n);
            if (l != &s_core.deleted)
                hashmap_remove(s_core.map, n->rec.id, n);
            free_node(n);
        }
    }
    hashmap_free(s_core.map);
    s_core.map = nullptr;
    s_core.bind_num = s_core.create_num = s_core.delay_num = 0;
    memset(s_core.slots, 0, sizeof s_core.slots);
    unlock();
}

int subdev_core_reg_extend_data_func(uint32_t slot, const subdev_ext_func *func)
{
    if (slot >= SUBDEV_EXT_SLOT_NUM || !func || !func->create || !func->free) {
        PR_ERR("invalid param");
        return -2;
    }
    s_core.slots[slot] = *func;
    return 0;
}

int subdev_core_create_node(const subdev_dev_if *rec, subdev_node **node)
{
    return create_common(rec, nullptr, 0, node);
}

int subdev_core_create_bind_node(const subdev_dev_if *rec, DEV_CNTL_N_S *dev_cntl, subdev_node **node)
{
    return create_common(rec, dev_cntl, 1, node);
}

int subdev_core_bind_node(subdev_node *node, DEV_CNTL_N_S *dev_cntl)
{
    if (!s_core.inited) {
        PR_ERR("module is not init");
        return -2;
    }
    if (!node) {
        PR_ERR("invalid param");
        return -2;
    }
    // The state check, the write and the move are one step under the mutex: a delete that came
    // between them would otherwise leave the bound record stored for a node that is gone.
    lock();
    if (!on_list(&s_core.created, node)) {
        unlock();
        PR_WARN("bind node %p, not a created node", (void *)node);
        return -2;
    }
    PR_DEBUG("bind node  %s", node->rec.id);
    node->rec.bind = 1;
    int r = subdev_sto_if_write(&node->rec);
    if (r != 0) {
        unlock();
        return r;
    }
    node->dev_cntl = dev_cntl;
    unlink_node(&s_core.created, node);
    link_head(&s_core.bound, node);
    s_core.create_num--;
    s_core.bind_num++;
    node->state = SUBDEV_NODE_BOUND;
    node->last_tm = now_s();
    // Held while the event's handlers read the record: a delete meanwhile must not let the
    // delayed free take it from under them.
    node->ref++;
    subdev_dev_if *rec = &node->rec;
    unlock();
    qx_publish_event(SUBDEV_EVT_BIND, &rec);
    lock();
    node->ref--;
    unlock();
    return 0;
}

int subdev_core_del_node(const char *id)
{
    if (!s_core.inited) {
        PR_ERR("module is not init");
        return -2;
    }
    if (!id) {
        PR_ERR("invalid param");
        return -2;
    }
    PR_DEBUG("del node %s", id);
    const char *ev = id;
    qx_publish_event(SUBDEV_EVT_UNBIND, &ev);
    lock();
    subdev_node *n = nullptr;
    if (hashmap_get(s_core.map, id, (void **)&n) != 0 || !n) {
        unlock();
        return -6;
    }
    n->last_tm = now_s();
    PR_DEBUG("__delay_del_node node %s", n->rec.id);
    int32_t old = n->state;
    n->state = SUBDEV_NODE_DELETED;
    if (n->rec.bind == 1 && n->rec.s_id[0] && !other_bound_uses_schema(n)) {
        subdev_sto_schema_delete(n->rec.s_id);
    }
    subdev_sto_if_delete(n->rec.id);
    unlink_node(list_of_state(old), n);
    link_head(&s_core.deleted, n);
    s_core.delay_num++;
    hashmap_remove(s_core.map, n->rec.id, n);
    if (old == SUBDEV_NODE_BOUND)
        s_core.bind_num--;
    else
        s_core.create_num--;
    unlock();
    start_delay_timer();
    return 0;
}

void subdev_core_delay_del_check(void)
{
    if (!s_core.inited)
        return;
    bool log = (s_core.check_runs++ % 30) == 0;
    if (log)
        PR_DEBUG("dev delete -->>");
    uint32_t now = now_s();
    bool stayed = false;
    lock();
    subdev_node *n = s_core.deleted.head;
    while (n) {
        subdev_node *next = n->next;
        if (n->ref || now < n->last_tm + SUBDEV_DELAY_DEL_KEEP_S) {
            stayed = true;
        } else {
            unlink_node(&s_core.deleted, n);
            s_core.delay_num--;
            free_node(n);
        }
        n = next;
    }
    unlock();
    if (log)
        PR_DEBUG("dev delete <<--");
    if (stayed)
        start_delay_timer();
}

uint32_t subdev_core_get_delay_del_num(void)
{
    if (!s_core.inited)
        return 0;
    lock();
    uint32_t n = s_core.delay_num;
    unlock();
    return n;
}

int subdev_core_find_node(const char *id, subdev_node **node)
{
    if (!s_core.inited) {
        PR_ERR("module is not init");
        return -2;
    }
    if (!id || !node) {
        PR_ERR("invalid param");
        return -2;
    }
    lock();
    subdev_node *n = nullptr;
    int r = hashmap_get(s_core.map, id, (void **)&n);
    if (r == 0 && n) {
        n->last_tm = now_s();
        *node = n;
    }
    unlock();
    return (r == 0 && n) ? 0 : -6;
}

int subdev_core_find_bind_node_nocase(const char *id, subdev_node **node)
{
    if (!s_core.inited) {
        PR_ERR("module is not init");
        return -2;
    }
    if (!id || !node) {
        PR_ERR("invalid param");
        return -2;
    }
    int r = SUBDEV_ERR_NOCASE_ABSENT;
    lock();
    for (subdev_node *n = s_core.bound.head; n; n = n->next) {
        if (strcasecmp(n->rec.id, id) == 0) {
            n->last_tm = now_s();
            *node = n;
            r = 0;
            break;
        }
    }
    unlock();
    return r;
}

int subdev_core_node_store(const char *id)
{
    subdev_node *n = nullptr;
    int r = subdev_core_find_node(id, &n);
    if (r != 0)
        return r;
    return subdev_sto_if_write(&n->rec);
}

int subdev_core_get_node_num(uint32_t *bind_num, uint32_t *create_num)
{
    if (!s_core.inited) {
        if (bind_num)
            *bind_num = 0;
        if (create_num)
            *create_num = 0;
        return -2;
    }
    lock();
    if (bind_num)
        *bind_num = s_core.bind_num;
    if (create_num)
        *create_num = s_core.create_num;
    unlock();
    return 0;
}

int subdev_core_get_id_list(int bind, char **ids, uint32_t *count)
{
    if (!s_core.inited) {
        PR_ERR("module is not init");
        return -2;
    }
    if (!ids || !count) {
        PR_ERR("invalid param");
        return -2;
    }
    *ids = nullptr;
    *count = 0;
    lock();
    uint32_t n = bind ? s_core.bind_num : s_core.create_num;
    if (n == 0) {
        unlock();
        return 0;
    }
    char *arr = (char *)pal_malloc((size_t)n * 26);
    if (!arr) {
        unlock();
        return -3;
    }
    memset(arr, 0, (size_t)n * 26);
    uint32_t i = 0;
    for (subdev_node *p = (bind ? s_core.bound : s_core.created).head; p && i < n; p = p->next, i++)
        memcpy(arr + (size_t)i * 26, p->rec.id, 26);
    unlock();
    *ids = arr;
    *count = i;
    return 0;
}

int subdev_core_traverse(SUBDEV_TRAVERSE_REC_CB cb, void *data)
{
    if (!cb)
        return -2;
    return walk(&s_core.bound, SUBDEV_NODE_BOUND, [&](subdev_node *n) { return cb(&n->rec, data); });
}

int subdev_core_traverse_unbind(SUBDEV_TRAVERSE_REC_CB cb, void *data)
{
    if (!cb)
        return -2;
    return walk(&s_core.created, SUBDEV_NODE_CREATED, [&](subdev_node *n) { return cb(&n->rec, data); });
}

int subdev_core_traverse_node(SUBDEV_TRAVERSE_NODE_CB cb, void *data)
{
    if (!cb)
        return -2;
    return walk(&s_core.bound, SUBDEV_NODE_BOUND, [&](subdev_node *n) { return cb(n, data); });
}

int subdev_core_traverse_dev_cntl(SUBDEV_TRAVERSE_CNTL_CB cb, void *data)
{
    if (!cb)
        return -2;
    return walk(&s_core.bound, SUBDEV_NODE_BOUND, [&](subdev_node *n) { return cb(n->dev_cntl, data); });
}

subdev_dev_if *subdev_core_iter_dev_if(subdev_node **cursor)
{
    subdev_node *n = iter_step(&s_core.bound, SUBDEV_NODE_BOUND, cursor);
    return n ? &n->rec : nullptr;
}

subdev_node *subdev_core_iter_bind_node(subdev_node **cursor)
{
    return iter_step(&s_core.bound, SUBDEV_NODE_BOUND, cursor);
}

subdev_node *subdev_core_iter_unbind_node(subdev_node **cursor)
{
    return iter_step(&s_core.created, SUBDEV_NODE_CREATED, cursor);
}
