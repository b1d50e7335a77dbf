// The table of sub-device services filled by the gateway manager.
#include "scene_linkage_svc.h"

#include <atomic>

namespace {
std::atomic<uint32_t (*)(void)> s_max_cnt{nullptr};
}

int scene_linkage_subdev_svc_set(const scene_linkage_subdev_svc *svc)
{
    s_max_cnt = svc ? svc->subdev_limit_get_max_cnt : nullptr;
    return 0;
}

uint32_t scene_linkage_svc_subdev_max_cnt(void)
{
    uint32_t (*fn)(void) = s_max_cnt.load();
    return fn ? fn() : 0;
}
