// Local receivers of the frames sent to every LAN client.
#include "kora_svc_lan_client.h"

#include "pal_log.h"

#include <mutex>

namespace {

typedef struct {
    KORA_SVC_LAN_CLIENT_SEND_CB send;
    void *ctx;
    int faulty;
} lan_client_s;

std::mutex s_mu;
lan_client_s s_clients[LAN_CLIENT_MAX];

} // namespace

int kora_svc_lan_client_add(KORA_SVC_LAN_CLIENT_SEND_CB send, void *ctx)
{
    if (!send)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    for (int i = 0; i < LAN_CLIENT_MAX; i++) {
        if (!s_clients[i].send) {
            s_clients[i] = {send, ctx, 0};
            return i;
        }
    }
    return -1;
}

void kora_svc_lan_client_remove(int slot)
{
    if (slot < 0 || slot >= LAN_CLIENT_MAX)
        return;
    std::lock_guard<std::mutex> g(s_mu);
    s_clients[slot] = {nullptr, nullptr, 0};
}

int kora_svc_lan_client_send_extra(uint32_t fr_type, uint32_t flag, const uint8_t *data, uint32_t len)
{
    std::lock_guard<std::mutex> g(s_mu);
    int connected = 0;
    for (auto &c : s_clients) {
        if (!c.send)
            continue;
        connected++;
        if (c.faulty)
            continue;
        if (c.send(c.ctx, fr_type, flag, data, len) != 0) {
            PR_WARN("lan client send fail, frame:%u", fr_type);
            c.faulty = 1;
        }
    }
    return connected;
}
