// The LAN DP reports' upward callbacks, filled at the gateway manager's start.
#include "gw_mgr_lan_dp_report_cbs.h"

#include "gw_dp_sync.h"
#include "lan_dp_report.h"

void gw_mgr_lan_dp_report_cbs_fill(void)
{
    lan_dp_report_upper_cbs cbs = {};
    cbs.dp_sync_push_dp = gw_dp_sync_push_dp;
    lan_dp_report_upper_cbs_register(&cbs);
}
