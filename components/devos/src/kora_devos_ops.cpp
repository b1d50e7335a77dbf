// Operations of the device service that serve scene linkage and the LAN cluster.
#include "kora_devos_ops.h"

#include "lan_cluster_node.h"
#include "lan_frame.h"

#include <atomic>

#define LAN_CMD_NODE_SEARCH 19

namespace {

std::atomic<int> s_cluster_only{0};

} // namespace

void scene_linkage_set_cluster_only(int on)
{
    s_cluster_only.store(on ? 1 : 0);
}

int scene_linkage_id_is_known(const char *id)
{
    int rt = lan_cluster_node_info_is_known(id);
    if (s_cluster_only.load() || rt == 0)
        return rt;
    return lan_dev_base_is_known(id);
}

int lan_cluster_frame_is_node_search(const uint8_t *frame, uint32_t len)
{
    uint32_t cmd = 0;
    return gw_qx_lan_frame_get_cmd(frame, len, &cmd) == 0 && cmd == LAN_CMD_NODE_SEARCH ? 1 : 0;
}
