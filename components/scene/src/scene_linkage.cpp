// Scene linkage: start-up and the stored-rule list.
#include "scene_linkage.h"

#include "pal_log.h"
#include "scene_linkage_storage.h"

#include <stdlib.h>

#include <atomic>

int scene_linkage_rule_info_get_all(int linkage_type, scene_linkage_rule_info **out)
{
    if (!out || linkage_type < 0 || linkage_type > 1)
        return -2;
    *out = nullptr;
    return 0;
}

void scene_linkage_rule_info_free(scene_linkage_rule_info *list)
{
    while (list) {
        scene_linkage_rule_info *next = list->next;
        free(list->rule_name);
        free(list);
        list = next;
    }
}

int scene_linkage_scene_exe_by_id(const char *rule_id)
{
    return rule_id ? -6 : -2;
}

namespace {
std::atomic<int> s_linkage_inited{0};
std::atomic<int> s_init_sync_cloud{1};
} // namespace

int scene_linkage_init(void)
{
    int expected = 0;
    if (!s_linkage_inited.compare_exchange_strong(expected, 1)) {
        PR_NOTICE("the scene linkage is inited");
        return 0;
    }
    PR_DEBUG("scene linkage init, sync cloud:%d", s_init_sync_cloud.load());
    return 0;
}

int scene_linkage_is_inited(void)
{
    return s_linkage_inited.load();
}

void scene_linkage_set_init_sync_cloud(int flag)
{
    s_init_sync_cloud = flag ? 1 : 0;
}

int scene_linkage_get_init_sync_cloud(void)
{
    return s_init_sync_cloud.load();
}

int scene_linkage_storage_clear_all(void)
{
    // Before the rule storage has started there is nothing to clear (its calls give -2).
    PR_DEBUG("scene linkage storage clear all");
    for (uint8_t type = 0; type < LINKAGE_RULE_NUM; type++)
        scene_linkage_storage_rule_remove_all(type);
    return 0;
}

namespace {
std::atomic<int> s_update_pending[2];
std::atomic<uint32_t> s_update_delay[2];
} // namespace

void scene_linkage_update_from_server(int linkage_type, uint32_t delay_ms)
{
    if (!s_linkage_inited.load()) {
        PR_ERR("sceme don't init.");
        return;
    }
    if (linkage_type < 0 || linkage_type > 1) {
        PR_ERR("scene_linkage_update_from_server linkage_type:%d LINKAGE_RULE_NUM:%d", linkage_type, 2);
        return;
    }
    PR_DEBUG("scene_linkage_update_from_server linkage_type:%d delaymS:%d", linkage_type, (int)delay_ms);
    s_update_delay[linkage_type] = delay_ms;
    s_update_pending[linkage_type] = 1;
}

int scene_linkage_update_pending(int linkage_type, uint32_t *delay_ms)
{
    if (linkage_type < 0 || linkage_type > 1 || !s_update_pending[linkage_type].load())
        return 0;
    if (delay_ms)
        *delay_ms = s_update_delay[linkage_type].load();
    return 1;
}

void scene_linkage_deinit(void)
{
    s_update_pending[0] = 0;
    s_update_pending[1] = 0;
    s_linkage_inited = 0;
    s_init_sync_cloud = 1;
}
