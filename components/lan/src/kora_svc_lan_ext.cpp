// Named LAN extension commands: a small table under one mutex.
#include "kora_svc_lan_ext.h"

#include <atomic>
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

namespace {
thread_local const LAN_EXT_CMD_PARAM_S *t_cur_cmd = nullptr;
std::atomic<LAN_SOCK_SEND_CB> s_sock_send{nullptr};
} // namespace

int kora_svc_lan_ext_proto_dispatch(const LAN_EXT_CMD_PARAM_S *ctx, const char *req_type, const char *data,
                                    char **err)
{
    if (!ctx || !req_type)
        return -2;
    LAN_EXT_PROTO_CB cb = kora_svc_lan_ext_proto_find(req_type);
    if (!cb)
        return -6;
    const LAN_EXT_CMD_PARAM_S *prev = t_cur_cmd;
    t_cur_cmd = ctx;
    int rt = cb(data, err);
    t_cur_cmd = prev;
    return rt;
}

int kora_svc_lan_ext_cmd_param_get(LAN_EXT_CMD_PARAM_S *out)
{
    if (!out)
        return -2;
    if (!t_cur_cmd)
        return -1;
    *out = *t_cur_cmd;
    return 0;
}

int kora_svc_lan_send_by_socket(int sock, int, uint32_t fr_cmd, int, const uint8_t *data, uint32_t len)
{
    LAN_SOCK_SEND_CB cb = s_sock_send.load();
    if (!cb || sock < 0)
        return -5378;
    return cb(sock, fr_cmd, data, len);
}

void kora_svc_lan_set_socket_sender(LAN_SOCK_SEND_CB cb)
{
    s_sock_send = cb;
}
