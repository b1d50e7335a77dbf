// The table of sub-device services filled by the gateway manager.
#include "scene_linkage_svc.h"

#include <atomic>

namespace {
std::atomic<uint32_t (*)(void)> s_max_cnt{nullptr};
std::atomic<int (*)(const char *, uint8_t *)> s_dev_tp{nullptr};
} // namespace

int scene_linkage_subdev_svc_set(const scene_linkage_subdev_svc *svc)
{
    s_max_cnt = svc ? svc->subdev_limit_get_max_cnt : nullptr;
    s_dev_tp = svc ? svc->gw_subdev_get_dev_tp : nullptr;
    return 0;
}

uint32_t scene_linkage_svc_subdev_max_cnt(void)
{
    uint32_t (*fn)(void) = s_max_cnt.load();
    return fn ? fn() : 0;
}

int scene_linkage_svc_subdev_get_dev_tp(const char *dev_id, uint8_t *tp)
{
    if (!dev_id || !tp)
        return -2;
    *tp = 0;
    int (*fn)(const char *, uint8_t *) = s_dev_tp.load();
    return fn ? fn(dev_id, tp) : SCENE_SVC_NOT_READY;
}
