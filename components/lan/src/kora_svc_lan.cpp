// LAN control service start and settings. The service itself (sessions, "lpc_task", presence
// broadcast) is not part of this build yet: the start only records that the links asked for it,
// and the settings are kept for it.
#include "kora_svc_lan.h"

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "pal_log.h"

namespace {
#define LAN_CLIENT_NUM_DEF 16
#define LAN_BUF_SIZE_DEF 1024

std::atomic<int> s_started{0};
std::mutex s_mu;
uint32_t s_client_num = LAN_CLIENT_NUM_DEF;
uint32_t s_buf_size = LAN_BUF_SIZE_DEF;
KORA_SVC_LAN_CLOSED_CB s_closed_cbs[LAN_CLOSED_CB_MAX];
int s_closed_cb_num = 0;
} // namespace

int kora_svc_lan_init(void)
{
    if (s_started.exchange(1) == 0)
        PR_NOTICE("lan service start requested");
    return 0;
}

int kora_svc_lan_is_started(void)
{
    return s_started.load();
}

int kora_svc_lan_cfg_set(int option, const void *value)
{
    if (!value)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    switch (option) {
    case LAN_CFG_CLIENT_NUM:
    case LAN_CFG_BUF_SIZE: {
        if (s_started.load()) {
            PR_ERR("lan service started, option %d refused", option);
            return -1;
        }
        uint32_t v = *(const uint32_t *)value;
        if (v == 0)
            return -2;
        (option == LAN_CFG_CLIENT_NUM ? s_client_num : s_buf_size) = v;
        return 0;
    }
    case LAN_CFG_CLOSED_CB:
        if (s_closed_cb_num >= LAN_CLOSED_CB_MAX) {
            PR_ERR("lan closed cb full");
            return -1;
        }
        s_closed_cbs[s_closed_cb_num++] = (KORA_SVC_LAN_CLOSED_CB)value;
        return 0;
    default:
        return -2;
    }
}

uint32_t kora_svc_lan_client_num_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_client_num;
}

uint32_t kora_svc_lan_buf_size_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_buf_size;
}

int kora_svc_lan_closed_cb_num(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_closed_cb_num;
}

KORA_SVC_LAN_CLOSED_CB kora_svc_lan_closed_cb_get(int index)
{
    std::lock_guard<std::mutex> g(s_mu);
    return index >= 0 && index < s_closed_cb_num ? s_closed_cbs[index] : nullptr;
}

void kora_svc_lan_deinit(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_started = 0;
    s_client_num = LAN_CLIENT_NUM_DEF;
    s_buf_size = LAN_BUF_SIZE_DEF;
    s_closed_cb_num = 0;
}
