// The master's DP-report check map. The LAN gateway cluster that starts and reads it does not run
// in this build, so the map never starts and every addition is refused as before its start.
#include "lan_dp_report_check_master.h"

#include "pal_log.h"

int lan_dp_report_add_subdev(const char *gw_id, const char *sub_id)
{
    (void)gw_id;
    (void)sub_id;
    PR_ERR("param is invalid.");
    return -2;
}
