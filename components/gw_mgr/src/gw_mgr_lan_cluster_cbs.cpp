// The LAN cluster's upward callbacks, filled at the gateway manager's start.
#include "gw_mgr_lan_cluster_cbs.h"

#include "gw_info_report.h"
#include "lan_cluster_upper_cbs.h"
#include "scene_linkage_http_intf.h"

namespace {
int node_timeout(void) { return (int)kora_iot_lan_linkage_node_timeout_get(); }
} // namespace

void gw_mgr_lan_cluster_cbs_fill(void)
{
    lan_cluster_upper_cbs cbs = {};
    cbs.linkage_node_timeout_get = node_timeout;
    cbs.props_report_async = gw_info_report_props_async;
    lan_cluster_upper_cbs_register(&cbs);
}
