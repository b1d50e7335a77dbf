// What the LAN gateway cluster and the LAN device base know, and their start.
#pragma once

// 0 when the id is this gateway's own or a node of the cluster, -1 when not, -2 for a null id.
int lan_cluster_node_info_is_known(const char *gw_id);
// 0 when the LAN device base holds the id, -6 when not, -2 for a null id.
int lan_dev_base_is_known(const char *dev_id);

// Starts the LAN device base and the master-side cluster modules once for the gateway's device id.
// 0; -2 for a null or empty id.
int lan_dev_base_module_init(const char *gw_id);
// 1 once started.
int lan_dev_base_module_is_inited(void);
void lan_dev_base_module_deinit(void);
// 1 while the cluster is alive (a master with nodes, or a member its master confirmed within the
// check-alive time), so the LAN stays open; 0 before start-up or with a check-alive time of 0.
int lan_dev_base_cluster_is_alive(void);
