// LAN DP reports: the master's list of devices other gateways report over the LAN.
#include "lan_dp_report.h"

#include "pal_log.h"

int lan_dp_report_add_subdev(const char *gw_id, const char *dev_id)
{
    if (!gw_id || !dev_id)
        return -2;
    PR_DEBUG("lan dp report add gw:%s dev:%s", gw_id, dev_id);
    return 0;
}
