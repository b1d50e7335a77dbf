// Cluster topology: the map of gateways heard by the node search and the saved-node set. The
// cluster key store is not kept in this build, so no gateway is saved.
#include "lan_dev_base_topo.h"

#include "gw_cntl.h"
#include "lan_cluster_node_search.h"
#include "lan_rpc.h"
#include "pal_log.h"

#include <string.h>

#include <map>
#include <mutex>
#include <string>

namespace {

struct heard {
    uint32_t lan_ablilty;
    uint16_t cap;
};

std::mutex s_mu;
std::map<std::string, heard> s_heard;

} // namespace

void lan_dev_base_topo_search_recv(uint32_t sender, const char *text)
{
    lan_cluster_search_rec rec;
    if (!text || lan_cluster_search_data_parse(text, &rec) != 0)
        return;
    const char *own = get_gw_dev_id();
    if ((own && !strcmp(rec.node.id, own)) || rec.node.cap <= 99)
        return;
    rpc_node_info info;
    memset(&info, 0, sizeof(info));
    info.address = sender;
    info.lan_seq = rec.node.lan_seq;
    info.lan_cap = rec.node.cap;
    memcpy(info.id, rec.node.id, sizeof(info.id));
    lan_rpc_node_update(&info); // no key: the node is heard, not admitted
    std::lock_guard<std::mutex> l(s_mu);
    s_heard[rec.node.id] = heard{rec.lan_ablilty, rec.node.cap};
}

int lan_dev_base_topo_is_heard(const char *gw_id)
{
    if (!gw_id)
        return 0;
    std::lock_guard<std::mutex> l(s_mu);
    return s_heard.count(gw_id) ? 1 : 0;
}

int lan_dev_base_topo_is_saved(const char *gw_id)
{
    if (!gw_id) {
        PR_ERR("param is invalid ");
        return -2;
    }
    return -6;
}

int lan_dev_base_topo_get_ability(const char *gw_id, uint32_t *ability)
{
    if (!gw_id || !ability) {
        PR_ERR("param is invalid ");
        return -2;
    }
    std::lock_guard<std::mutex> l(s_mu);
    auto it = s_heard.find(gw_id);
    if (it == s_heard.end())
        return -6;
    *ability = it->second.lan_ablilty;
    return 0;
}

int lan_dev_base_topo_get_cap(const char *gw_id, uint16_t *cap)
{
    if (!gw_id || !cap) {
        PR_ERR("param is invalid ");
        return -2;
    }
    std::lock_guard<std::mutex> l(s_mu);
    auto it = s_heard.find(gw_id);
    if (it == s_heard.end())
        return -6;
    *cap = it->second.cap;
    return 0;
}

void lan_dev_base_topo_reset(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    s_heard.clear();
}
