// LAN scene linkage: start.
#include "lan_scene_linkage.h"
#include "lan_scene_remote.h"

#include "pal_log.h"
#include "pal_system.h"
#include "scene_linkage.h"

#include <atomic>

namespace {
std::atomic<int> s_inited{0};
std::atomic<int> s_went_offline{0};
} // namespace

int lan_scene_linkage_init(const char *gw_id)
{
    if (!gw_id || !gw_id[0]) {
        PR_ERR("gw id is null");
        return -2;
    }
    int expected = 0;
    if (s_inited.compare_exchange_strong(expected, 1)) {
        PR_DEBUG("lan scene linkage init");
        lan_scene_remote_cmd_init();
    }
    return 0;
}

int lan_scene_linkage_is_inited(void)
{
    return s_inited.load();
}

void lan_scene_linkage_on_mqtt_online(int online)
{
    PR_DEBUG("lan_scene_linkage_on_mqtt_online %d", online);
    if (!online) {
        s_went_offline = 1;
        return;
    }
    if (s_went_offline.exchange(0))
        scene_linkage_update_from_server(1, kora_hal_random_range(60) * 1000u + 60000u);
}

void lan_scene_linkage_deinit(void)
{
    s_went_offline = 0;
    s_inited = 0;
}

int scene_linkage_lan_cmd_init(void)
{
    return 0;
}
