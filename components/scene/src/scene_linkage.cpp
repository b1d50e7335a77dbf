// Scene linkage: the one-click scene name switch.
#include "scene_linkage.h"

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
