// The table of the layers above engineering mode.
#include "gw_netcfg_upper.h"

#include <mutex>

#include "lan_upper_cbs.h"

namespace {

std::mutex s_mu;
gw_netcfg_upper_svc s_svc;

gw_netcfg_upper_svc svc_get()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_svc;
}

} // namespace

void gw_netcfg_upper_svc_set(const gw_netcfg_upper_svc *svc)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!svc) {
        s_svc = gw_netcfg_upper_svc{};
        return;
    }
    lan_cbs_slots_merge(&s_svc, svc, sizeof(gw_netcfg_upper_svc)); // each filler sets its own
}

int netcfg_engr_mode_get(void)
{
    gw_netcfg_upper_svc s = svc_get();
    return s.engr_mode_get ? s.engr_mode_get() : 0;
}

int netcfg_subdev_dev_num(uint32_t *bound, uint32_t *unbound)
{
    gw_netcfg_upper_svc s = svc_get();
    return s.subdev_dev_num ? s.subdev_dev_num(bound, unbound) : NETCFG_UPPER_NOT_READY;
}

int netcfg_subdev_online(const char *id, int *online)
{
    gw_netcfg_upper_svc s = svc_get();
    return s.subdev_online ? s.subdev_online(id, online) : NETCFG_UPPER_NOT_READY;
}

int engr_sub_dev_del_all(void)
{
    gw_netcfg_upper_svc s = svc_get();
    return s.subdev_del_all_local ? s.subdev_del_all_local() : NETCFG_UPPER_NOT_READY;
}

int netcfg_engr_subdev_cbs_init(void)
{
    gw_netcfg_upper_svc s = svc_get();
    return s.subdev_engr_cbs_init ? s.subdev_engr_cbs_init() : 0;
}
