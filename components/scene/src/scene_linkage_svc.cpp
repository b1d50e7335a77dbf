// The table of sub-device services filled by the gateway manager.
#include "scene_linkage_svc.h"

#include <atomic>

namespace {
// Holds one atomic function pointer per service, copied from the table given to
// scene_linkage_subdev_svc_set. The wrappers load their pointer and call it, or return a fallback
// when it is null, so they can be used before the table is set.
std::atomic<uint32_t (*)(void)> s_max_cnt{nullptr};
std::atomic<int (*)(const char *)> s_is_bound{nullptr};
std::atomic<int (*)(const char *, int *)> s_online{nullptr};
std::atomic<int (*)(void)> s_sync_init{nullptr};
std::atomic<int (*)(const char *, const char *, uint8_t)> s_push_dp{nullptr};
std::atomic<int (*)(scene_linkage_dp_sync_cb)> s_cb_reg{nullptr};
std::atomic<int (*)(const char *, uint8_t *)> s_dev_tp{nullptr};
} // namespace

// The pointers are copied, so the table itself need not outlive the call. Null clears all slots.
// They are stored one by one, so a concurrent caller may meet old and new services side by side.
int scene_linkage_subdev_svc_set(const scene_linkage_subdev_svc *svc)
{
    s_max_cnt = svc ? svc->subdev_limit_get_max_cnt : nullptr;
    s_is_bound = svc ? svc->dev_is_bound : nullptr;
    s_online = svc ? svc->dev_online_get : nullptr;
    s_sync_init = svc ? svc->dp_sync_init : nullptr;
    s_push_dp = svc ? svc->dp_sync_push_dp : nullptr;
    s_cb_reg = svc ? svc->dp_sync_cond_cb_reg : nullptr;
    s_dev_tp = svc ? svc->gw_subdev_get_dev_tp : nullptr;
    return 0;
}

uint32_t scene_linkage_svc_subdev_max_cnt(void)
{
    // Loaded once, so the pointer tested is the one called even if the slot is cleared in between.
    uint32_t (*fn)(void) = s_max_cnt.load();
    // 0 stands for no service; the storage then sizes its databases with its own default.
    return fn ? fn() : 0;
}

int scene_linkage_svc_dev_is_bound(const char *dev_id)
{
    int (*fn)(const char *) = s_is_bound.load();
    return fn && dev_id ? fn(dev_id) : 0;
}

int scene_linkage_svc_dev_online_get(const char *dev_id, int *online)
{
    int (*fn)(const char *, int *) = s_online.load();
    // Both pointers are needed even without a service, because *online is set to 0 before the slot
    // is tested.
    if (!dev_id || !online)
        return -2;
    *online = 0;
    return fn ? fn(dev_id, online) : SCENE_LINKAGE_SVC_NONE;
}

int scene_linkage_svc_dp_sync_init(void)
{
    int (*fn)(void) = s_sync_init.load();
    return fn ? fn() : SCENE_LINKAGE_SVC_NONE;
}

int scene_linkage_svc_dp_sync_push_dp(const char *gw_id, const char *dev_id, uint8_t dp_id)
{
    int (*fn)(const char *, const char *, uint8_t) = s_push_dp.load();
    return fn ? fn(gw_id, dev_id, dp_id) : SCENE_LINKAGE_SVC_NONE;
}

int scene_linkage_svc_dp_sync_cond_cb_reg(scene_linkage_dp_sync_cb cb)
{
    int (*fn)(scene_linkage_dp_sync_cb) = s_cb_reg.load();
    return fn ? fn(cb) : SCENE_LINKAGE_SVC_NONE;
}

int scene_linkage_svc_subdev_get_dev_tp(const char *dev_id, uint8_t *tp)
{
    if (!dev_id || !tp)
        return -2;
    *tp = 0;
    int (*fn)(const char *, uint8_t *) = s_dev_tp.load();
    // Without a service *tp is already 0, and the code differs from the SCENE_LINKAGE_SVC_NONE of
    // the other wrappers.
    return fn ? fn(dev_id, tp) : SCENE_SVC_NOT_READY;
}
