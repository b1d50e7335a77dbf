// Intrusive list primitives of the gateway layer (no locks: the owner of a list locks it).
//
// A list is circular and doubly linked; an empty head points to itself. A hash bucket is a single
// pointer to its first node, each node holding its next pointer and the address of the previous
// element's next field, so that it unlinks itself without a walk.
#pragma once

#include <stddef.h>

typedef struct qx_list_head {
    struct qx_list_head *next;
    struct qx_list_head *prev;
} QX_LIST_HEAD;

typedef struct qx_hlist_node {
    struct qx_hlist_node *next;
    struct qx_hlist_node **pprev;
} QX_HLIST_NODE;

typedef struct qx_hlist_head {
    struct qx_hlist_node *first;
} QX_HLIST_HEAD;

#define QX_LIST_HEAD_INIT(name) {&(name), &(name)}

// The record that holds member at ptr.
#define qx_list_entry(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))

#define qx_list_for_each(pos, head) for ((pos) = (head)->next; (pos) != (head); (pos) = (pos)->next)
// Safe against removal of pos.
#define qx_list_for_each_safe(pos, n, head)                                                            \
    for ((pos) = (head)->next, (n) = (pos)->next; (pos) != (head); (pos) = (n), (n) = (pos)->next)

static inline void qx_list_init(QX_LIST_HEAD *head) { head->next = head->prev = head; }

static inline int qx_list_empty(const QX_LIST_HEAD *head) { return head->next == head; }

static inline void qx_list_insert_between(QX_LIST_HEAD *node, QX_LIST_HEAD *prev, QX_LIST_HEAD *next) {
    next->prev = node;
    node->next = next;
    node->prev = prev;
    prev->next = node;
}

// Inserts node right after head (at the front).
static inline void qx_list_add(QX_LIST_HEAD *node, QX_LIST_HEAD *head) {
    qx_list_insert_between(node, head, head->next);
}

// Inserts node right before head (at the back).
static inline void qx_list_add_tail(QX_LIST_HEAD *node, QX_LIST_HEAD *head) {
    qx_list_insert_between(node, head->prev, head);
}

// Unlinks node; its own links are left as they were.
static inline void qx_list_del(QX_LIST_HEAD *node) {
    node->next->prev = node->prev;
    node->prev->next = node->next;
}

// Unlinks node and points it to itself.
static inline void qx_list_del_init(QX_LIST_HEAD *node) {
    qx_list_del(node);
    qx_list_init(node);
}

// Moves all nodes of list, in order, to the front of head; list's own head is not reset.
static inline void qx_list_splice(QX_LIST_HEAD *list, QX_LIST_HEAD *head) {
    if (qx_list_empty(list)) return;
    QX_LIST_HEAD *first = list->next;
    QX_LIST_HEAD *last = list->prev;
    QX_LIST_HEAD *at = head->next;
    first->prev = head;
    head->next = first;
    last->next = at;
    at->prev = last;
}

static inline int qx_hlist_empty(const QX_HLIST_HEAD *h) { return h->first == NULL; }

static inline void qx_hlist_add_head(QX_HLIST_NODE *n, QX_HLIST_HEAD *h) {
    QX_HLIST_NODE *first = h->first;
    n->next = first;
    if (first) first->pprev = &n->next;
    h->first = n;
    n->pprev = &h->first;
}

static inline void qx_hlist_del(QX_HLIST_NODE *n) {
    QX_HLIST_NODE *next = n->next;
    QX_HLIST_NODE **pprev = n->pprev;
    *pprev = next;
    if (next) next->pprev = pprev;
}
