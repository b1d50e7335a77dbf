// What the LAN gateway cluster and the LAN device base know.
#pragma once

// 0 when the id is this gateway's own or a node of the cluster, -1 when not, -2 for a null id.
int lan_cluster_node_info_is_known(const char *gw_id);
// 0 when the LAN device base holds the id, -6 when not, -2 for a null id.
int lan_dev_base_is_known(const char *dev_id);
