// The cluster's table of upward callbacks.
#include "lan_cluster_upper_cbs.h"

#include <mutex>

#include "lan_upper_cbs.h"

namespace {
std::mutex s_mu;
lan_cluster_upper_cbs s_cbs;
} // namespace

void lan_cluster_upper_cbs_register(const lan_cluster_upper_cbs *cbs)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!cbs) {
        s_cbs = lan_cluster_upper_cbs{};
        return;
    }
    lan_cbs_slots_merge(&s_cbs, cbs, sizeof(lan_cluster_upper_cbs));
}

// Returns a copy, so a caller can test and call a slot without the mutex held, and a later
// registration does not change the table it is using.
lan_cluster_upper_cbs lan_cluster_upper_cbs_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_cbs;
}
