// Engineering mode's view of the gateway manager and the sub-device manager.
#include "gw_mgr_netcfg_svc.h"

#include "app_agent_engr.h"
#include "gw_mgr.h"
#include "gw_netcfg_upper.h"
#include "kora_svc_upgrade.h"
#include "subdev_bind.h"
#include "subdev_bind_engr.h"
#include "subdev_hb_ol.h"
#include "subdev_inner_api.h"
#include "subdev_sto_rcd.h"
#include "subdev_upgrade.h"

#include <mutex>

namespace {

NETCFG_SUBDEV_REC_CB s_walk_cb;

int walk(subdev_dev_if *rec, uintptr_t user)
{
    return s_walk_cb(rec, user);
}

// The walks run one at a time: the finish sync is their only user.
int sto_read_all(NETCFG_SUBDEV_REC_CB cb, uintptr_t user)
{
    if (!cb)
        return -2;
    s_walk_cb = cb;
    return subdev_sto_if_read_all(walk, user);
}

int sto_write(const void *rec)
{
    return subdev_sto_if_write((const subdev_dev_if *)rec);
}

int sto_set_with_backup(NETCFG_SUBDEV_SET_CB cb)
{
    return subdev_sto_if_set_with_backup(cb);
}

void rec_fields(void *rec, const char **id, const char **pk, int32_t **bind)
{
    subdev_dev_if *r = (subdev_dev_if *)rec;
    if (id)
        *id = r->id;
    if (pk)
        *pk = r->pk;
    if (bind)
        *bind = &r->bind;
}

// The download's own callbacks and user data, adapted to the agent's callback types: the agent
// runs one LAN download at a time and a new start replaces its context, so one record serves.
struct ug_adapt {
    UG_DATA_CB data;
    UG_FINISH_CB finish;
    void *user;
};
std::mutex s_ug_mu;
ug_adapt s_ug;

ug_adapt ug_get()
{
    std::lock_guard<std::mutex> g(s_ug_mu);
    return s_ug;
}

int ug_data(const void *info, uint32_t total, uint32_t offset, const uint8_t *data, uint32_t len, uint32_t *left,
            void *)
{
    ug_adapt a = ug_get();
    return a.data ? a.data((const ug_info *)info, total, offset, data, len, left, a.user) : -4;
}

void ug_result(const void *info, int status, void *)
{
    ug_adapt a = ug_get();
    if (a.finish)
        a.finish((const ug_info *)info, status, a.user);
}

int ug_download(const char *dev_id, const void *info, void *data_cb, void *finish_cb, void *user)
{
    if (!info || !data_cb || !finish_cb)
        return -2;
    {
        std::lock_guard<std::mutex> g(s_ug_mu);
        s_ug = ug_adapt{(UG_DATA_CB)data_cb, (UG_FINISH_CB)finish_cb, user};
    }
    // The tool sees the progress of a sub-device's image; chunks of the agent's default size.
    return engr_lan_upgrade_download_start(dev_id, info, ug_data, nullptr, ug_result, 1, 0);
}

int ver_report(const char *dev_id, const char *ver, const subdev_attr *, uint32_t, int)
{
    return engr_lan_sub_dev_ver_update(dev_id, ver);
}

int engr_cbs_init(NETCFG_PRODUCT_LOOKUP lookup)
{
    engr_subdev_cbs cbs = {lookup, ug_download, ver_report};
    return engineer_subdev_cbs_init(&cbs);
}

} // namespace

void gw_mgr_netcfg_svc_fill(void)
{
    gw_netcfg_upper_svc svc = {};
    svc.engr_mode_get = gw_mgr_get_engr_mode;
    svc.subdev_del_all_local = gw_subdev_del_all_local;
    svc.subdev_dev_num = gw_subdev_get_dev_num;
    svc.subdev_online = gw_subdev_get_online_stat;
    svc.sto_read_all = sto_read_all;
    svc.sto_delete = subdev_sto_if_delete;
    svc.sto_write = sto_write;
    svc.sto_set_with_backup = sto_set_with_backup;
    svc.rec_fields = rec_fields;
    svc.engr_subdev_cbs_init = engr_cbs_init;
    svc.upgrade_timer_restart = subdev_upgrade_timer_restart;
    gw_netcfg_upper_svc_set(&svc);
}
