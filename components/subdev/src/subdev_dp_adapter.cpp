// Sub-device DP adapter: the DP engine's view of the sub-devices.
#include "subdev_dp_adapter.h"

#include "gw_cntl.h"
#include "pal_log.h"
#include "subdev_base.h"
#include "subdev_core.h"
#include "subdev_sto_rcd.h"

#include <stdlib.h>

#include <atomic>

namespace {

std::atomic<SUBDEV_RETRANS_CB> s_retrans{nullptr};
std::atomic<SUBDEV_DP_OPS_REG_CB> s_reg{nullptr};
std::atomic<int> s_mesh_gw{0};

// The engine asks by device control record; the answers are kept by device id.
void traverse(int (*cb)(DEV_CNTL_N_S *cntl, void *data), void *data)
{
    subdev_core_traverse_dev_cntl(cb, data);
}

int online_of(DEV_CNTL_N_S *dev)
{
    return dev ? subdev_dp_adapter_is_online(dev->id) : 0;
}

uint32_t retrans_of(DEV_CNTL_N_S *dev)
{
    return subdev_dp_adapter_retrans_time(dev ? dev->id : nullptr);
}

const sf_dev_ops s_ops = {traverse, online_of, retrans_of, subdev_dp_adapter_is_bound};

subdev_node *find(const char *id)
{
    if (!id) {
        PR_ERR("Invalid Param");
        return nullptr;
    }
    subdev_node *n = nullptr;
    if (subdev_core_find_node(id, &n) != 0) {
        PR_DEBUG("node %s not exist ", id);
        return nullptr;
    }
    return n;
}

} // namespace

void subdev_core_set_mesh_gw_flag(int flag) { s_mesh_gw = flag; }

void subdev_dp_adapter_set_ops_reg(SUBDEV_DP_OPS_REG_CB reg) { s_reg = reg; }

int subdev_dp_adapter_init(void)
{
    kora_devos_set_dp_adapter_cb(subdev_dp_adapter_dev_cntl_get);
    if (SUBDEV_DP_OPS_REG_CB reg = s_reg.load())
        reg(&s_ops);
    else
        PR_WARN("gw_subdev_register_cb is NULL ");
    return 0;
}

const sf_dev_ops *subdev_dp_adapter_get_ops(void) { return &s_ops; }

void subdev_dp_adapter_set_retrans_cb(SUBDEV_RETRANS_CB cb) { s_retrans = cb; }

DEV_CNTL_N_S *subdev_dp_adapter_dev_cntl_get(const char *dev_id)
{
    subdev_node *n = nullptr;
    if (dev_id && subdev_core_find_node(dev_id, &n) == 0)
        return n->dev_cntl;
    if (s_mesh_gw.load() && dev_id) {
        char *end = nullptr;
        unsigned long v = strtoul(dev_id, &end, 16);
        subdev_sigmesh_net_info info = {};
        if (end && *end == 0 && v <= 0xFFFF && wd_gw_sigmesh_if_read(&info) == 0 && info.node_id == v) {
            PR_DEBUG("$$node_id:%x", (unsigned)v);
            return get_gw_dev_cntl();
        }
    }
    return nullptr;
}

int subdev_dp_adapter_is_online(const char *dev_id)
{
    subdev_node *n = find(dev_id);
    if (!n)
        return 0;
    const subdev_hb_ops *hb = subdev_base_get_hb_ops();
    if (!hb || !hb->online_get)
        return 1; // without heartbeat supervision every device counts as online
    int online = 0;
    if (hb->online_get(dev_id, &online) != 0)
        return 1;
    return online == 1 ? 1 : 0;
}

int subdev_dp_adapter_is_bound(const char *dev_id)
{
    subdev_node *n = find(dev_id);
    return n && n->rec.bind == 1 ? 1 : 0;
}

uint32_t subdev_dp_adapter_retrans_time(const char *dev_id)
{
    subdev_node *n = find(dev_id);
    if (!n)
        return 1000;
    uint32_t t = 1000;
    if (n->rec.abi == 1024)
        t = 3000;
    if ((n->rec.uddd & (1u << 24)) && ((n->rec.uddd >> 8) & 0xff) != 2)
        t = 10000;
    if (SUBDEV_RETRANS_CB cb = s_retrans.load()) {
        uint32_t o = cb(dev_id);
        if (o)
            t = o;
    }
    return t;
}
