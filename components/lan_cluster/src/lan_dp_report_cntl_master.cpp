// Start of the master side of the LAN DP reports: the check map and the master side of the sync.
#include "lan_dp_report.h"

#include "lan_dp_report_check_master.h"
#include "pal_log.h"

int lan_dp_report_cntl_master_init(void)
{
    int rc = lan_dp_report_check_master_init();
    if (rc != 0) {
        PR_ERR("lan_dp_report_check_master_init %d", rc);
        return rc;
    }
    rc = lan_dp_report_sync_master_init();
    if (rc != 0)
        PR_ERR("lan_dp_report_sync_master_init %d", rc);
    return rc;
}
