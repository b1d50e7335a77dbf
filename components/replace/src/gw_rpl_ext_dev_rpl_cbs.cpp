// Sub-device replacement's slots of the replacement callback table, kept apart from the rest so
// that the two registrations leave each other's slots alone.
#include "gw_rpl_ext_cbs.h"

#include <mutex>

namespace {
std::mutex s_mu;
gw_rpl_dev_rpl_ext_cbs s_cbs;

gw_rpl_dev_rpl_ext_cbs cbs_copy()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_cbs;
}
} // namespace

void gw_rpl_ext_dev_rpl_cbs_register(const gw_rpl_dev_rpl_ext_cbs *cbs)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_cbs = cbs ? *cbs : gw_rpl_dev_rpl_ext_cbs{};
}

#define DEV_RPL_EXT_CALL(slot, ...)                                                                \
    do {                                                                                           \
        gw_rpl_dev_rpl_ext_cbs c = cbs_copy();                                                     \
        return c.slot ? c.slot(__VA_ARGS__) : GW_RPL_EXT_NOT_READY;                                \
    } while (0)

int gw_rpl_ext_subdev_get(const char *dev_id, gw_rpl_subdev_rcd *out) { DEV_RPL_EXT_CALL(subdev_get, dev_id, out); }
int gw_rpl_ext_subdev_bind_zigbee(const char *dev_id, const gw_rpl_subdev_rcd *rcd)
{
    DEV_RPL_EXT_CALL(subdev_bind_zigbee, dev_id, rcd);
}
int gw_rpl_ext_subdev_unbind(const char *dev_id) { DEV_RPL_EXT_CALL(subdev_unbind, dev_id); }
int gw_rpl_ext_grp_add(const char *dev_id, const char *gid) { DEV_RPL_EXT_CALL(grp_add, dev_id, gid); }
int gw_rpl_ext_grp_del(const char *dev_id, const char *gid) { DEV_RPL_EXT_CALL(grp_del, dev_id, gid); }
int gw_rpl_ext_grp_index_add(const char *dev_id, const char *gid) { DEV_RPL_EXT_CALL(grp_index_add, dev_id, gid); }
int gw_rpl_ext_grp_index_del(const char *dev_id, const char *gid) { DEV_RPL_EXT_CALL(grp_index_del, dev_id, gid); }
int gw_rpl_ext_mesh_grp_action(int action, const char *dev_id, const char *gid)
{
    DEV_RPL_EXT_CALL(mesh_grp_action, action, dev_id, gid);
}
