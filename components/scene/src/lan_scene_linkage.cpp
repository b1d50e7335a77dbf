// LAN scene linkage: start.
#include "lan_scene_linkage.h"

#include "pal_log.h"

#include <atomic>

namespace {
std::atomic<int> s_inited{0};
}

int lan_scene_linkage_init(const char *gw_id)
{
    if (!gw_id || !gw_id[0]) {
        PR_ERR("gw id is null");
        return -2;
    }
    int expected = 0;
    if (s_inited.compare_exchange_strong(expected, 1))
        PR_DEBUG("lan scene linkage init");
    return 0;
}

int lan_scene_linkage_is_inited(void)
{
    return s_inited.load();
}

void lan_scene_linkage_deinit(void)
{
    s_inited = 0;
}
