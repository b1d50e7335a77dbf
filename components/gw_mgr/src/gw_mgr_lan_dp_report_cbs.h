#pragma once

// Fills the LAN DP reports' upward table: the DP synchronisation queue of the sub-devices.
void gw_mgr_lan_dp_report_cbs_fill(void);
