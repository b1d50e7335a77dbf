// Gateway control block and the gateway's network status.
#include "gw_cntl.h"

#include <atomic>

namespace {

GW_CNTL_S s_gw_cntl;

// Written by the network manager and the cloud link, read from any thread.
std::atomic<int> s_nw_status{GW_NW_STAT_NONE};

} // namespace

GW_CNTL_S *get_gw_cntl(void)
{
    return &s_gw_cntl;
}

int get_gw_nw_status(void)
{
    return s_nw_status.load();
}

int gw_set_nw_status(int status)
{
    if (status < GW_NW_STAT_NONE || status > GW_NW_STAT_CLOUD)
        return -2;
    s_nw_status.store(status);
    return 0;
}
