// Bounded first-in-first-out queue of fixed-size items with its own mutex.
#include <string.h>

#include "pal_system.h"
#include "uni_utilities.h"

// Outside a hold of the mutex, the list length equals capacity - free_num. item_size is fixed at
// creation and is the length of each copy in or out, so callers' buffers must be at least that
// big.
struct lock_msg_queue {
    MUTEX_HANDLE mutex;
    uint32_t item_size;
    uint32_t capacity;
    uint32_t free_num;
    QX_LIST_HEAD items;
};

namespace {

struct item_node {
    QX_LIST_HEAD link;
    unsigned char data[];
};

// Needs the mutex held and a list known to be non-empty: on an empty list next is the head itself,
// which is not part of an item_node.
item_node *first_node(LOCK_MSG_QUEUE_S *q) { return qx_list_entry(q->items.next, item_node, link); }

int post(LOCK_MSG_QUEUE_S *q, const void *item, bool head) {
    if (!q || !item) return -2;
    // The node is allocated and filled before locking, which keeps the hold short; the price is
    // freeing it again when the queue turns out to be full.
    item_node *n = (item_node *)pal_malloc(sizeof(item_node) + q->item_size);
    if (!n) return -3;
    memcpy(n->data, item, q->item_size);
    pal_mutex_lock(q->mutex);
    if (q->free_num == 0) {
        pal_mutex_unlock(q->mutex);
        pal_free(n);
        return LOCK_MSG_QUEUE_FULL;
    }
    // Fetch takes from the front, so a head post is the next item out and overtakes those already
    // waiting.
    if (head)
        qx_list_add(&n->link, &q->items);
    else
        qx_list_add_tail(&n->link, &q->items);
    q->free_num--;
    pal_mutex_unlock(q->mutex);
    return 0;
}

// The caller holds the mutex. The safe iteration reads the next link before the body frees the
// current node.
void clear_locked(LOCK_MSG_QUEUE_S *q) {
    QX_LIST_HEAD *p, *n;
    qx_list_for_each_safe(p, n, &q->items) {
        qx_list_del(p);
        pal_free(qx_list_entry(p, item_node, link));
    }
    q->free_num = q->capacity;
}

} // namespace

int lock_msg_queue_create(uint32_t capacity, uint32_t item_size, LOCK_MSG_QUEUE_S **out) {
    if (!out || capacity == 0 || item_size == 0) return -2;
    LOCK_MSG_QUEUE_S *q = (LOCK_MSG_QUEUE_S *)pal_malloc(sizeof(LOCK_MSG_QUEUE_S));
    if (!q) return -3;
    if (pal_mutex_create_init(&q->mutex) != 0) {
        pal_free(q);
        return -1;
    }
    q->item_size = item_size;
    q->capacity = capacity;
    q->free_num = capacity;
    qx_list_init(&q->items);
    *out = q;
    return 0;
}

int lock_msg_queue_post(LOCK_MSG_QUEUE_S *q, const void *item) { return post(q, item, false); }

int lock_msg_queue_post_head(LOCK_MSG_QUEUE_S *q, const void *item) { return post(q, item, true); }

int lock_msg_queue_fetch(LOCK_MSG_QUEUE_S *q, void *item) {
    if (!q) return -2;
    pal_mutex_lock(q->mutex);
    if (qx_list_empty(&q->items)) {
        pal_mutex_unlock(q->mutex);
        return LOCK_MSG_QUEUE_EMPTY;
    }
    item_node *n = first_node(q);
    qx_list_del(&n->link);
    q->free_num++;
    pal_mutex_unlock(q->mutex);
    // The node is already unlinked, so no other thread can reach it and the copy needs no lock. A
    // null item just discards it, as lock_msg_queue_drop does.
    if (item) memcpy(item, n->data, q->item_size);
    pal_free(n);
    return 0;
}

int lock_msg_queue_peek(LOCK_MSG_QUEUE_S *q, void *item) {
    if (!q || !item) return -2;
    pal_mutex_lock(q->mutex);
    int ret = LOCK_MSG_QUEUE_EMPTY;
    if (!qx_list_empty(&q->items)) {
        memcpy(item, first_node(q)->data, q->item_size);
        ret = 0;
    }
    pal_mutex_unlock(q->mutex);
    return ret;
}

// Visits items front first until fn returns 0. fn runs with the mutex held, so it must not call
// this queue's locking functions.
int lock_msg_queue_traverse(LOCK_MSG_QUEUE_S *q, int (*fn)(void *item, void *arg), void *arg) {
    if (!q || !fn) return -2;
    pal_mutex_lock(q->mutex);
    QX_LIST_HEAD *p;
    qx_list_for_each(p, &q->items) {
        if (!fn(qx_list_entry(p, item_node, link)->data, arg)) break;
    }
    pal_mutex_unlock(q->mutex);
    return 0;
}

int lock_msg_queue_clear(LOCK_MSG_QUEUE_S *q) {
    if (!q) return -2;
    pal_mutex_lock(q->mutex);
    clear_locked(q);
    pal_mutex_unlock(q->mutex);
    return 0;
}

// Copies without removing. With A, B, C queued, skip 1 and n 2 give B, C and 0; skip 1 and n 3
// also copy B, C but return LOCK_MSG_QUEUE_EMPTY, with the end of out unwritten.
int lock_msg_queue_copy_range(LOCK_MSG_QUEUE_S *q, uint32_t skip, void *out, uint32_t n) {
    if (!q || (!out && n)) return -2;
    uint32_t skipped = 0, copied = 0;
    pal_mutex_lock(q->mutex);
    QX_LIST_HEAD *p;
    qx_list_for_each(p, &q->items) {
        if (skipped < skip) {
            skipped++;
            continue;
        }
        if (copied == n) break;
        memcpy((unsigned char *)out + (size_t)copied * q->item_size, qx_list_entry(p, item_node, link)->data,
               q->item_size);
        copied++;
    }
    pal_mutex_unlock(q->mutex);
    return (skipped == skip && copied == n) ? 0 : LOCK_MSG_QUEUE_EMPTY;
}

// Locks once per item, so other threads may fetch in between. Asking for 5 when 3 are queued
// removes the 3 and returns LOCK_MSG_QUEUE_EMPTY; nothing is put back.
int lock_msg_queue_drop(LOCK_MSG_QUEUE_S *q, uint32_t n) {
    if (!q || n == 0) return -2;
    for (uint32_t i = 0; i < n; i++) {
        int ret = lock_msg_queue_fetch(q, nullptr);
        if (ret != 0) return ret;
    }
    return 0;
}

uint32_t lock_msg_queue_free_num(LOCK_MSG_QUEUE_S *q) { return q ? q->free_num : 0; }

uint32_t lock_msg_queue_count(LOCK_MSG_QUEUE_S *q) {
    if (!q) return 0;
    pal_mutex_lock(q->mutex);
    uint32_t n = q->capacity - q->free_num;
    pal_mutex_unlock(q->mutex);
    return n;
}

uint32_t lock_msg_queue_capacity(LOCK_MSG_QUEUE_S *q) { return q ? q->capacity : 0; }

// Frees q even when releasing the mutex fails, so the pointer is dead after the call and no other
// thread may still be using the queue.
int lock_msg_queue_release(LOCK_MSG_QUEUE_S *q) {
    if (!q) return -2;
    pal_mutex_lock(q->mutex);
    clear_locked(q);
    pal_mutex_unlock(q->mutex);
    int ret = pal_mutex_release(q->mutex);
    pal_free(q);
    return ret;
}
