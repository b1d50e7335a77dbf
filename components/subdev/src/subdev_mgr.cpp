// Sub-device manager start-up.
#include "subdev_mgr.h"

#include "gw_base.h"
#include "gw_cntl.h"
#include "pal_log.h"
#include "subdev_base.h"
#include "subdev_bind.h"
#include "subdev_core.h"
#include "subdev_dp_adapter.h"
#include "subdev_dp_subscribe.h"
#include "subdev_dp_sync_transfer.h"
#include "subdev_com_topo.h"
#include "subdev_fault_replace.h"
#include "subdev_group_upgrade.h"
#include "subdev_hb_ol.h"
#include "subdev_http.h"
#include "subdev_matter.h"
#include "subdev_mq.h"
#include "subdev_sigmesh.h"
#include "subdev_upgrade.h"
#include "subdev_upgrade_schema.h"
#include "uni_utilities.h"

#include <atomic>

namespace {

std::atomic<int> s_inited{0};
std::atomic<int> s_lansrv{0};

#define STEP(call)                                                                                 \
    do {                                                                                           \
        int r_ = (call);                                                                           \
        if (r_ != 0) {                                                                             \
            PR_ERR("ret:%d", r_);                                                                  \
            return r_;                                                                             \
        }                                                                                          \
    } while (0)

void cache_mark_job(GW_THREAD_POOL_TEMP_HDL_S *hdl, void *arg)
{
    (void)hdl;
    (void)arg;
    if (get_gw_nw_status() == GW_NW_STAT_CLOUD)
        http_cache_mark_publish(get_gw_dev_id());
    else
        PR_ERR("mq is error");
}

} // namespace

int gw_subdev_init(void)
{
    PR_NOTICE("gw_subdev_init");
    if (s_inited)
        return -1;
    STEP(subdev_base_init());
    STEP(subdev_core_init());
    STEP(subdev_hb_ol_init());
    STEP(subdev_bind_init());
    STEP(subdev_dp_adapter_init());
    STEP(gw_subdev_dp_sync_transfer_ext_init());
    STEP(gw_subdev_dp_subscribe_ext_init());
    STEP(subdev_com_topo_init());
    STEP(subdev_sigmesh_init());
    STEP(subdev_matter_init());
    STEP(subdev_fault_replace_init());
    STEP(subdev_upgrade_schema_init());
    STEP(subdev_upgrade_init());
    subdev_bind_load_all();
    s_inited = 1;
    return 0;
}

int gw_subdev_active(void)
{
    PR_NOTICE("gw_subdev_active");
    STEP(subdev_bind_active());
    STEP(subdev_mq_reg());
    STEP(subdev_lan_cmd_reg());
    STEP(subdev_query_cloud_init());
    subdev_sigmesh_active();
    subdev_upgrade_schema_active();
    subdev_upgrade_active();
    subdev_group_upgrade_active();
    return 0;
}

int gw_subdev_mgr_is_inited(void) { return s_inited.load(); }

int gw_subdev_on_mq_con(int connected)
{
    if (!connected)
        return 0;
    if (gw_base_get_infra_cbs()->dev_wakeup)
        subdev_base_temp_run(cache_mark_job, nullptr);
    PR_NOTICE("gw_subdev_on_mq_con connected");
    gw_subdev_sync_dev_list(uni_random_range(240) * 1000u + 60000u);
    return 0;
}

int gw_subdev_lansrv_enable(void)
{
    if (s_lansrv.exchange(1) == 0)
        PR_DEBUG("subdev lan service enable");
    return 0;
}

int gw_subdev_lansrv_is_enabled(void) { return s_lansrv.load(); }

int gw_subdev_sigmesh_reset(void) { return subdev_sigmesh_reset(); }

int gw_subdev_sigmesh_clear(void) { return subdev_sigmesh_clear(); }

void gw_subdev_deinit(void)
{
    s_lansrv = 0;
    gw_subdev_dp_sync_transfer_deinit();
    gw_subdev_dp_subscribe_deinit();
    subdev_upgrade_deinit();
    subdev_upgrade_schema_deinit();
    subdev_fault_replace_deinit();
    subdev_matter_deinit();
    subdev_sigmesh_deinit();
    subdev_com_topo_deinit();
    subdev_hb_ol_deinit();
    subdev_bind_deinit();
    subdev_core_deinit();
    subdev_base_deinit();
    s_inited = 0;
}
