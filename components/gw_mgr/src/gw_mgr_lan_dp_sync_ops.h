#pragma once

// Gives the sub-devices' DP synchronisation its LAN operations once LAN scene linkage runs: the
// cluster's DP query, the scene linkage's setter of the answer hook and its node check.
void gw_mgr_lan_dp_sync_ops_fill(void);
