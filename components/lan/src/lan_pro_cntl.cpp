// LAN command table and the sender of extension reports to the LAN clients.
#include "lan_pro_cntl.h"


#include <atomic>
#include <mutex>

namespace {

struct slot {
    int cmd;
    LAN_PRO_CNTL_CB cb;
};

std::mutex s_mtx;
slot s_tab[LAN_PRO_CNTL_SLOTS];
int s_num;
std::atomic<LAN_CLIENTS_SEND_CB> s_send{nullptr};

#define LAN_CMD_EXT_REPORT 64

} // namespace

int lan_pro_cntl_register_cb(int cmd, LAN_PRO_CNTL_CB handler)
{
    std::lock_guard<std::mutex> lk(s_mtx);
    if (s_num >= LAN_PRO_CNTL_SLOTS)
        return -24;
    s_tab[s_num++] = {cmd, handler};
    return 0;
}

LAN_PRO_CNTL_CB lan_pro_cntl_find_cb(int cmd)
{
    std::lock_guard<std::mutex> lk(s_mtx);
    for (int i = s_num - 1; i >= 0; i--)
        if (s_tab[i].cmd == cmd)
            return s_tab[i].cb;
    return nullptr;
}

void lan_pro_cntl_clear(void)
{
    std::lock_guard<std::mutex> lk(s_mtx);
    s_num = 0;
}

void kora_svc_lan_set_clients_sender(LAN_CLIENTS_SEND_CB cb) { s_send = cb; }

int kora_svc_lan_ext_proto_send(const char *text, unsigned len)
{
    LAN_CLIENTS_SEND_CB cb = s_send.load();
    if (!text || !cb)
        return -2;
    return cb(LAN_CMD_EXT_REPORT, text, len);
}
