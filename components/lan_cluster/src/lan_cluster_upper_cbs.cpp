// The cluster's table of upward callbacks.
#include "lan_cluster_upper_cbs.h"

#include <stddef.h>

#include <mutex>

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
    void **dst = (void **)&s_cbs;
    void *const *src = (void *const *)cbs;
    for (size_t i = 0; i < sizeof(lan_cluster_upper_cbs) / sizeof(void *); i++)
        if (src[i])
            dst[i] = src[i];
}

lan_cluster_upper_cbs lan_cluster_upper_cbs_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_cbs;
}
