// The LAN device base's membership test, its start and the cluster's hold of the LAN. Until the
// device base runs it is empty and the LAN is never held open.
#include "lan_cluster_node.h"

#include "gw_cntl.h"
#include "pal_log.h"

#include <string.h>

#include <atomic>

int lan_dev_base_is_known(const char *dev_id)
{
    if (!dev_id) {
        PR_ERR("param is invalid ");
        return -2;
    }
    return -6;
}

namespace {
std::atomic<int> s_base_inited{0};
}

int lan_dev_base_module_init(const char *gw_id)
{
    if (!gw_id || !gw_id[0]) {
        PR_ERR("param is invalid ");
        return -2;
    }
    int expected = 0;
    if (s_base_inited.compare_exchange_strong(expected, 1))
        PR_DEBUG("lan dev base init");
    return 0;
}

int lan_dev_base_module_is_inited(void)
{
    return s_base_inited.load();
}

void lan_dev_base_module_deinit(void)
{
    s_base_inited = 0;
}

int lan_dev_base_cluster_is_alive(void)
{
    // The cluster does not run in this build, so it never holds the LAN open.
    return 0;
}
