#pragma once

// Fills the LAN cluster's upward table: the LAN linkage node time-out of the scenes and the
// properties report of the device OS.
void gw_mgr_lan_cluster_cbs_fill(void);
