// Named LAN extension commands: a small table under one mutex.
#include "kora_svc_lan_ext.h"

#include <mutex>
#include <string.h>

#include "pal_system.h"

namespace {

struct ext_node {
    ext_node *next;
    char name[LAN_EXT_PROTO_NAME_MAX + 1];
    LAN_EXT_PROTO_CB cb;
};

std::mutex s_mtx;
ext_node *s_head;

} // namespace

int kora_svc_lan_ext_proto_register(const char *name, LAN_EXT_PROTO_CB handler)
{
    if (!name || !*name || strlen(name) > LAN_EXT_PROTO_NAME_MAX || !handler)
        return -2;
    std::lock_guard<std::mutex> lk(s_mtx);
    for (ext_node *n = s_head; n; n = n->next)
        if (!strcmp(n->name, name))
            return -4;
    ext_node *n = (ext_node *)pal_calloc(1, sizeof(*n));
    if (!n)
        return -3;
    strcpy(n->name, name);
    n->cb = handler;
    n->next = s_head;
    s_head = n;
    return 0;
}

LAN_EXT_PROTO_CB kora_svc_lan_ext_proto_find(const char *name)
{
    if (!name)
        return nullptr;
    std::lock_guard<std::mutex> lk(s_mtx);
    for (ext_node *n = s_head; n; n = n->next)
        if (!strcmp(n->name, name))
            return n->cb;
    return nullptr;
}
