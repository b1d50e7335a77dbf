// The engineering LAN agent's process callback.
#include "kora_lan_engr.h"

#include <atomic>

namespace {
std::atomic<ENGR_GW_PROCESS_CB> s_process_cb{nullptr};
}

int engr_gw_process_cb_register(ENGR_GW_PROCESS_CB cb)
{
    s_process_cb = cb;
    return 0;
}

ENGR_GW_PROCESS_CB engr_gw_process_cb_get(void)
{
    return s_process_cb;
}
