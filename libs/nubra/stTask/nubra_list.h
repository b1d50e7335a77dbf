// A doubly linked list of data pointers. The list frees its nodes, never the data.
#pragma once

#include <stddef.h>

typedef struct nubra_list_node {
    struct nubra_list_node *next;
    struct nubra_list_node *prev;
    void *data;
} nubra_list_node;

typedef struct nubra_list {
    nubra_list_node *head;
    nubra_list_node *tail;
    size_t count;
} nubra_list;

nubra_list *nubra_list_new(void);
void nubra_list_free(nubra_list *list);
nubra_list_node *nubra_list_append(nubra_list *list, void *data);
void nubra_list_pop_front(nubra_list *list);
int nubra_list_remove(nubra_list *list, nubra_list_node *node);
int nubra_list_clear(nubra_list *list);
// The node after node, or the head when node is null.
nubra_list_node *nubra_list_next(nubra_list *list, nubra_list_node *node);
