// The table through which the LAN services reach the cluster's publish/subscribe and topology.
#include "lan_pub_sub_mq_api.h"

#include "lan_upper_cbs.h"

#include <string.h>

#include <mutex>

namespace {
std::mutex s_mu;
lan_pub_sub_cluster_cbs s_cbs;
} // namespace

lan_pub_sub_cluster_cbs lan_pub_sub_cluster_cbs_get(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    return s_cbs;
}

void lan_pub_sub_cluster_cbs_register(const lan_pub_sub_cluster_cbs *cbs)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (!cbs) {
        s_cbs = lan_pub_sub_cluster_cbs{};
        return;
    }
    lan_cbs_slots_merge(&s_cbs, cbs, sizeof(s_cbs));
}

int lan_pub_sub_topo_is_other_only(const char *gw_id)
{
    lan_pub_sub_cluster_cbs c = lan_pub_sub_cluster_cbs_get();
    return c.topo_is_other_only ? c.topo_is_other_only(gw_id) : 0;
}

int lan_id_is_valid(const char *id)
{
    size_t n = id ? strlen(id) : 0;
    if (n == 0 || n > 25)
        return 0;
    for (const char *p = id; *p; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '_' ||
              *p == '-'))
            return 0;
    return 1;
}
