// Named LAN extension commands: a list in registration order under the service's mutex, the
// command-64 handler that runs them, and the saved context of the last table command.
#include "kora_svc_lan_ext.h"
#include "kora_svc_lan_client.h"
#include "kora_svc_lan_priv.h"
#include "lan_pro_cntl.h"

#include <atomic>
#include <mutex>
#include <string.h>

#include <cjson/cJSON.h>

#include "pal_log.h"
#include "pal_system.h"

int lan_session_send_by_socket(int socket, uint32_t cmd, uint32_t ret, const uint8_t *data, uint32_t len);

namespace {

struct ext_node {
    ext_node *next;
    char name[LAN_EXT_PROTO_NAME_MAX + 1];
    LAN_EXT_PROTO_CB cb;
};

// The list outlives a stop of the service: modules register their names once, whether the
// service has started yet or not.
std::mutex s_mtx;
ext_node *s_head;

std::mutex s_ctx_mtx;
LAN_EXT_CMD_CTX s_last_ctx;
bool s_have_ctx;
std::atomic<LAN_SOCKET_SEND_CB> s_sock_send{nullptr};

} // namespace

int kora_svc_lan_ext_proto_register(const char *name, LAN_EXT_PROTO_CB handler)
{
    if (!name || !*name || !handler)
        return -2;
    char cut[LAN_EXT_PROTO_NAME_MAX + 1] = {0};
    strncpy(cut, name, LAN_EXT_PROTO_NAME_MAX);
    std::lock_guard<std::mutex> lk(s_mtx);
    ext_node **tail = &s_head;
    for (ext_node *n = s_head; n; n = n->next) {
        if (!strcmp(n->name, cut))
            return -4;
        tail = &n->next;
    }
    ext_node *n = (ext_node *)pal_calloc(1, sizeof(*n));
    if (!n)
        return -3;
    memcpy(n->name, cut, sizeof cut);
    n->cb = handler;
    *tail = n;
    return 0;
}

int kora_svc_lan_ext_proto_unregister(const char *name)
{
    if (!name)
        return -2;
    std::lock_guard<std::mutex> lk(s_mtx);
    for (ext_node **p = &s_head; *p; p = &(*p)->next) {
        if (!strcmp((*p)->name, name)) {
            ext_node *n = *p;
            *p = n->next;
            pal_free(n);
            break;
        }
    }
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

void lan_ext_cmd_param_set(const LAN_EXT_CMD_CTX *ctx)
{
    std::lock_guard<std::mutex> lk(s_ctx_mtx);
    s_last_ctx = *ctx;
    s_have_ctx = true;
}

int kora_svc_lan_ext_cmd_param_get(LAN_EXT_CMD_CTX *ctx)
{
    if (!ctx) {
        PR_ERR("%s null", "ext_cmd_param");
        return -2;
    }
    std::lock_guard<std::mutex> lk(s_ctx_mtx);
    if (!s_have_ctx)
        return -1;
    *ctx = s_last_ctx;
    return 0;
}

int kora_svc_lan_ext_proto_handle(const LAN_EXT_CMD_CTX *ctx, const char *name, const char *data, char **err)
{
    if (ctx)
        lan_ext_cmd_param_set(ctx);
    LAN_EXT_PROTO_CB cb = kora_svc_lan_ext_proto_find(name);
    if (!cb)
        return -6;
    return cb(data, err);
}

int kora_svc_lan_reqtype_handle(const char *request, const char **reply)
{
    cJSON *root = request ? cJSON_Parse(request) : nullptr;
    cJSON *type = root ? cJSON_GetObjectItem(root, "reqType") : nullptr;
    if (!cJSON_IsString(type) || !type->valuestring) {
        PR_ERR("Json err");
        *reply = "data format error";
        cJSON_Delete(root);
        return -8;
    }
    LAN_EXT_PROTO_CB cb = kora_svc_lan_ext_proto_find(type->valuestring);
    if (!cb) {
        PR_ERR("undefined lan protocol: name:%s", type->valuestring);
        *reply = "lan pro not register";
        cJSON_Delete(root);
        return -6;
    }
    PR_DEBUG("reqType:%s", type->valuestring);
    // The handlers take the "data" item as text.
    cJSON *data = cJSON_GetObjectItem(root, "data");
    char *text = data ? cJSON_PrintUnformatted(data) : nullptr;
    char *err = nullptr;
    int r = cb(text, &err);
    cJSON_free(text);
    cJSON_Delete(root);
    if (r != 0)
        *reply = "ext pro handle err";
    return r;
}

void kora_svc_lan_set_socket_sender(LAN_SOCKET_SEND_CB cb)
{
    s_sock_send = cb;
}

int kora_svc_lan_send_by_socket(int socket, int fr_type, uint32_t cmd, int flag, const uint8_t *data, uint32_t len)
{
    (void)fr_type;
    LAN_SOCKET_SEND_CB cb = s_sock_send.load();
    if (cb)
        return socket < 0 ? LAN_ERR_NO_CLIENT : cb(socket, cmd, data, len);
    return lan_session_send_by_socket(socket, cmd, (uint32_t)flag, data, len);
}

int kora_svc_lan_ext_proto_send(const char *text, unsigned len)
{
    if (!text || !g_lan.load())
        return -2;
    return kora_svc_lan_send_to_all(LAN_CMD_EXT, 0, (const uint8_t *)text, len);
}
