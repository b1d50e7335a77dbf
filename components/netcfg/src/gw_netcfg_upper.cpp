// The table of the layers above engineering mode.
#include "gw_netcfg_upper.h"

#include <mutex>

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
    s_svc = svc ? *svc : gw_netcfg_upper_svc{};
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

int netcfg_subdev_sto_read_all(NETCFG_SUBDEV_REC_CB cb, uintptr_t user)
{
    gw_netcfg_upper_svc s = svc_get();
    return s.sto_read_all ? s.sto_read_all(cb, user) : NETCFG_UPPER_NOT_READY;
}

int netcfg_subdev_sto_delete(const char *id)
{
    gw_netcfg_upper_svc s = svc_get();
    return s.sto_delete ? s.sto_delete(id) : NETCFG_UPPER_NOT_READY;
}

int netcfg_subdev_sto_write(const void *rec)
{
    gw_netcfg_upper_svc s = svc_get();
    return s.sto_write ? s.sto_write(rec) : NETCFG_UPPER_NOT_READY;
}

int netcfg_subdev_sto_set_with_backup(NETCFG_SUBDEV_SET_CB cb)
{
    gw_netcfg_upper_svc s = svc_get();
    return s.sto_set_with_backup ? s.sto_set_with_backup(cb) : NETCFG_UPPER_NOT_READY;
}

int netcfg_subdev_rec_fields(void *rec, const char **id, const char **pk, int32_t **bind)
{
    gw_netcfg_upper_svc s = svc_get();
    if (!s.rec_fields)
        return NETCFG_UPPER_NOT_READY;
    s.rec_fields(rec, id, pk, bind);
    return 0;
}

int netcfg_engr_subdev_cbs_init(NETCFG_PRODUCT_LOOKUP lookup)
{
    gw_netcfg_upper_svc s = svc_get();
    return s.engr_subdev_cbs_init ? s.engr_subdev_cbs_init(lookup) : NETCFG_UPPER_NOT_READY;
}

int netcfg_subdev_upgrade_timer_restart(uint32_t delay_ms)
{
    gw_netcfg_upper_svc s = svc_get();
    return s.upgrade_timer_restart ? s.upgrade_timer_restart(delay_ms) : NETCFG_UPPER_NOT_READY;
}
