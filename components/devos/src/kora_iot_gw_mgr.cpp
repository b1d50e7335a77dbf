// The gateway manager's entries in the device OS's start-up.
#include "kora_iot_gw_mgr.h"

#include <mutex>

namespace {

std::mutex s_mu;
kora_iot_gw_mgr_cbs s_cbs = {};

kora_iot_gw_mgr_cbs cbs_get()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_cbs;
}

} // namespace

void kora_iot_reg_gw_mgr_cbs(const kora_iot_gw_mgr_cbs *cbs)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (cbs)
        s_cbs = *cbs;
    else
        s_cbs = {};
}

int kora_iot_gw_mgr_pre_init(void)
{
    kora_iot_gw_mgr_cbs c = cbs_get();
    return c.pre_init ? c.pre_init() : 0;
}

void kora_iot_gw_mgr_entity_init(const GW_ENTITY_CBS_S *cbs)
{
    if (!cbs)
        return;
    GW_ENTITY_CBS_S copy = *cbs;
    kora_iot_gw_mgr_cbs c = cbs_get();
    if (c.entity_complete)
        c.entity_complete(&copy);
    kora_devos_set_gw_cbs(&copy);
}
