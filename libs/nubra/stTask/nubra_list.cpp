/*
 * Keeps a doubly linked list that owns its nodes but not their data, with append and remove
 * holding head, tail and count in step, and popping, clearing and freeing all passing through
 * nubra_list_remove.
 */
#include "nubra_list.h"

#include <stdlib.h>

nubra_list *nubra_list_new(void)
{
    // Zeroed memory is already a valid empty list: null head and tail, count 0.
    return (nubra_list *)calloc(1, sizeof(nubra_list));
}

void nubra_list_free(nubra_list *list)
{
    if (!list)
        return;
    nubra_list_clear(list);
    free(list);
}

nubra_list_node *nubra_list_append(nubra_list *list, void *data)
{
    if (!list)
        return nullptr;
    nubra_list_node *n = (nubra_list_node *)calloc(1, sizeof(nubra_list_node));
    if (!n)
        return nullptr;
    n->data = data;
    n->prev = list->tail;
    if (list->tail)
        list->tail->next = n;
    else
        list->head = n;
    list->tail = n;
    list->count++;
    return n;
}

void nubra_list_pop_front(nubra_list *list)
{
    if (list && list->head)
        nubra_list_remove(list, list->head);
}

// node must be linked in this list, as membership is not checked; it is freed here, so read its
// data and next before the call.
int nubra_list_remove(nubra_list *list, nubra_list_node *node)
{
    if (!list || !node || list->count == 0)
        return 0;
    if (node->prev)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    list->count--;
    free(node);
    return 1;
}

int nubra_list_clear(nubra_list *list)
{
    if (!list)
        return 0;
    while (list->head)
        nubra_list_pop_front(list);
    return 1;
}

nubra_list_node *nubra_list_next(nubra_list *list, nubra_list_node *node)
{
    if (!list)
        return nullptr;
    return node ? node->next : list->head;
}
