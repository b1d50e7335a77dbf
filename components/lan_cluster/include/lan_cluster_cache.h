// The cluster's caches of the other gateways' local keys and protocol versions, filled as the
// cluster learns them from its nodes.
#pragma once

#define LAN_CLUSTER_KEY_LEN 16
#define LAN_CLUSTER_PV_LEN 10

// Notes a gateway's local key (16 characters) and protocol version (at most 10): 0; -2 for a
// missing or malformed argument.
int lan_cluster_cache_node_set(const char *gw_id, const char *local_key, const char *pv);
// Into key (17 bytes) / pv (11 bytes): 0; -6 when the gateway is not cached; -2 null arguments.
int lan_cluster_cache_local_key_get(const char *gw_id, char *key);
int lan_cluster_cache_pv_get(const char *gw_id, char *pv);
// Forgets every gateway.
void lan_cluster_cache_clear(void);
