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

int gw_base_lan_reg_ext_cmd(const char *name, GW_LAN_EXT_CMD_CB handler)
{
    return kora_svc_lan_ext_proto_register(name, handler);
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

std::mutex s_ctx_mtx;
LAN_EXT_CMD_CTX s_last_ctx;
bool s_have_ctx;
std::atomic<LAN_SOCKET_SEND_CB> s_sock_send{nullptr};

} // namespace

int kora_svc_lan_ext_cmd_param_get(LAN_EXT_CMD_CTX *ctx)
{
    if (!ctx)
        return -2;
    std::lock_guard<std::mutex> lk(s_ctx_mtx);
    if (!s_have_ctx)
        return -1;
    *ctx = s_last_ctx;
    return 0;
}

int kora_svc_lan_ext_proto_handle(const LAN_EXT_CMD_CTX *ctx, const char *name, const char *data, char **err)
{
    if (ctx) {
        std::lock_guard<std::mutex> lk(s_ctx_mtx);
        s_last_ctx = *ctx;
        s_have_ctx = true;
    }
    LAN_EXT_PROTO_CB cb = kora_svc_lan_ext_proto_find(name);
    if (!cb)
        return -6;
    return cb(data, err);
}

void kora_svc_lan_set_socket_sender(LAN_SOCKET_SEND_CB cb)
{
    s_sock_send = cb;
}

int kora_svc_lan_send_by_socket(int socket, int fr_type, uint32_t cmd, int flag, const uint8_t *data, uint32_t len)
{
    (void)fr_type;
    (void)flag;
    LAN_SOCKET_SEND_CB cb = s_sock_send.load();
    if (!cb || socket < 0)
        return LAN_ERR_NO_CLIENT;
    return cb(socket, cmd, data, len);
}
