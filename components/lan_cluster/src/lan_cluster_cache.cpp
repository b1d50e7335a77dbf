// Local-key and protocol-version caches of the cluster's gateways, under one cache mutex.
#include "lan_cluster_cache.h"

#include "pal_log.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>

namespace {

typedef struct {
    char key[LAN_CLUSTER_KEY_LEN + 1];
    char pv[LAN_CLUSTER_PV_LEN + 1];
} lan_cluster_cache_node;

std::mutex s_mu;
std::map<std::string, lan_cluster_cache_node> s_nodes;

} // namespace

int lan_cluster_cache_node_set(const char *gw_id, const char *local_key, const char *pv)
{
    if (!gw_id || !*gw_id || !local_key || strlen(local_key) != LAN_CLUSTER_KEY_LEN || !pv ||
        strlen(pv) > LAN_CLUSTER_PV_LEN)
        return -2;
    lan_cluster_cache_node n;
    snprintf(n.key, sizeof n.key, "%s", local_key);
    snprintf(n.pv, sizeof n.pv, "%s", pv);
    std::lock_guard<std::mutex> g(s_mu);
    s_nodes[gw_id] = n;
    return 0;
}

int lan_cluster_cache_local_key_get(const char *gw_id, char *key)
{
    if (!gw_id || !key) {
        PR_ERR("%s null", !gw_id ? "gw_id" : "key");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    auto it = s_nodes.find(gw_id);
    if (it == s_nodes.end())
        return -6;
    memcpy(key, it->second.key, sizeof it->second.key);
    return 0;
}

int lan_cluster_cache_pv_get(const char *gw_id, char *pv)
{
    if (!gw_id || !pv) {
        PR_ERR("%s null", !gw_id ? "gw_id" : "pv");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    auto it = s_nodes.find(gw_id);
    if (it == s_nodes.end())
        return -6;
    memcpy(pv, it->second.pv, sizeof it->second.pv);
    return 0;
}

void lan_cluster_cache_clear(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_nodes.clear();
}
