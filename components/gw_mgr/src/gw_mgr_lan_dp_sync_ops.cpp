// The DP synchronisation's LAN operations, filled once LAN scene linkage has started.
#include "gw_mgr_lan_dp_sync_ops.h"

#include "gw_dp_sync.h"
#include "lan_dp_report.h"
#include "lan_scene_linkage.h"
#include "pal_log.h"

namespace {

int query(const char *gw_id, const char *dev_id, const uint8_t *dps, uint32_t cnt)
{
    if (cnt > 255)
        return -2; // a query carries at most 255 DP ids
    return lan_dev_dp_query(gw_id, dev_id, dps, (uint8_t)cnt);
}

int allow(const gw_dp_sync_lan_node *, const char *gw_id) { return lan_linkage_dp_sync_node_check(gw_id); }

} // namespace

void gw_mgr_lan_dp_sync_ops_fill(void)
{
    gw_dp_sync_lan_ops ops = {query, lan_linkage_dp_sync_rsp_hook_set, allow};
    int rt = gw_dp_sync_lan_ops_reg(&ops);
    if (rt != 0)
        PR_ERR("call %s return %d", "gw_dp_sync_lan_ops_reg", rt);
}
