// The list of configuration types that the frame transporter and the sniffer registry each keep:
// entries that begin with their list link and their type word, newest first, owned by the list.
#pragma once

#include "pal_log.h"
#include "pal_system.h"
#include "qx_list.h"

#include <string.h>

template <typename E> E *type_list_find(QX_LIST_HEAD *head, uint32_t type)
{
    QX_LIST_HEAD *pos;
    qx_list_for_each(pos, head)
    {
        E *e = qx_list_entry(pos, E, link);
        if (e->type == type)
            return e;
    }
    return nullptr;
}

// A new zeroed entry of the type at the front: 0, -2 when the type is there, -3 out of memory.
template <typename E> int type_list_add(QX_LIST_HEAD *head, uint32_t type, E **out)
{
    if (type_list_find<E>(head, type))
        return -2;
    E *e = (E *)pal_malloc(sizeof *e);
    if (!e)
        return -3;
    memset((void *)e, 0, sizeof *e);
    e->type = type;
    qx_list_add(&e->link, head);
    *out = e;
    return 0;
}

// Unlinks and frees the entry of the type: true when there was one.
template <typename E> bool type_list_del(QX_LIST_HEAD *head, uint32_t type)
{
    E *e = type_list_find<E>(head, type);
    if (!e)
        return false;
    qx_list_del(&e->link);
    pal_free(e);
    return true;
}

template <typename E> void type_list_free(QX_LIST_HEAD *head)
{
    QX_LIST_HEAD *pos, *n;
    qx_list_for_each_safe(pos, n, head)
    {
        qx_list_del(pos);
        pal_free(qx_list_entry(pos, E, link));
    }
}

// Takes an object's mutex; -2 without the object, a failure is logged "ret:%d".
inline int type_list_lock(bool exists, MUTEX_HANDLE mutex)
{
    int rt = exists ? pal_mutex_lock(mutex) : -2;
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return rt;
}
