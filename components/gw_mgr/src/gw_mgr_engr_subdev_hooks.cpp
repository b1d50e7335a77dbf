// The sub-device manager's engineering hooks, registered when engineering mode starts.
#include "gw_mgr_engr_subdev_hooks.h"

#include <mutex>

#include "app_agent_engr.h"
#include "gw_engineer_files.h"
#include "gw_netcfg_upper.h"
#include "kora_svc_upgrade.h"
#include "subdev_bind_engr.h"

namespace {

// The download's own callbacks and user data: the agent runs one LAN download at a time, and a
// new start replaces its context, so one record serves.
struct ug_adapt {
    UG_DATA_CB data;
    UG_FINISH_CB finish;
    void *user;
};
std::mutex s_mu;
ug_adapt s_ug;

ug_adapt ug_get()
{
    std::lock_guard<std::mutex> g(s_mu);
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

int upgrade_download(const char *dev_id, const void *info, void *data_cb, void *finish_cb, void *user)
{
    if (!info || !data_cb || !finish_cb)
        return -2;
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_ug = ug_adapt{(UG_DATA_CB)data_cb, (UG_FINISH_CB)finish_cb, user};
    }
    // The tool sees the progress of a sub-device's image; chunks of the agent's default size.
    return engr_lan_upgrade_download_start(dev_id, info, ug_data, nullptr, ug_result, 1, 0);
}

int ver_report(const char *dev_id, const char *ver, const subdev_attr *, uint32_t, int)
{
    return engr_lan_sub_dev_ver_update(dev_id, ver);
}

int cbs_init(void)
{
    engr_subdev_cbs cbs = {engr_gw_get_schema, upgrade_download, ver_report};
    return engineer_subdev_cbs_init(&cbs);
}

} // namespace

void gw_mgr_engr_subdev_hooks_fill(void)
{
    gw_netcfg_upper_svc svc = {};
    svc.subdev_engr_cbs_init = cbs_init;
    gw_netcfg_upper_svc_set(&svc);
}
