// LAN control service start. The service itself (sessions, "lpc_task", presence broadcast) is
// not part of this build yet: the start only records that the links asked for it.
#include "kora_svc_lan.h"

#include <atomic>

#include "pal_log.h"

namespace {
std::atomic<int> s_started{0};
}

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
