// Scene linkage: start-up.
#include "scene_linkage.h"

#include "pal_log.h"
#include "scene_linkage_storage.h"

#include <atomic>

int scene_linkage_scene_exe_by_id(const char *rule_id)
{
    return rule_id ? -6 : -2;
}

namespace {
std::atomic<int> s_linkage_inited{0};
} // namespace

int scene_linkage_init(void)
{
    int expected = 0;
    if (!s_linkage_inited.compare_exchange_strong(expected, 1)) {
        PR_NOTICE("the scene linkage is inited");
        return 0;
    }
    PR_DEBUG("scene linkage init, sync cloud:%d", scene_linkage_get_init_sync_cloud());
    int rt = scene_linkage_rule_sync_init();
    if (rt != 0)
        PR_ERR("scene_linkage_rule_sync_init fail:%d", rt);
    return 0;
}

int scene_linkage_is_inited(void)
{
    return s_linkage_inited.load();
}

void scene_linkage_deinit(void)
{
    scene_linkage_rule_sync_deinit();
    s_linkage_inited = 0;
}
