// Scene linkage: the one-click scene name switch.
#include "scene_linkage.h"

#include <stdlib.h>

#include <atomic>

namespace {
std::atomic<int> s_oneclick_name{0};
}

int scene_linkage_oneclick_name_enable_set(int enable)
{
    s_oneclick_name = enable ? 1 : 0;
    return 0;
}

int scene_linkage_oneclick_name_enable_get(void)
{
    return s_oneclick_name;
}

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
