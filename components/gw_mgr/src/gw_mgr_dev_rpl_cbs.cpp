// The gateway manager's answers to sub-device replacement's needs: the sub-device registry and the
// Zigbee core's group commands, and the mesh group action.
#include "gw_mgr_dev_rpl_cbs.h"

#include "gw_rpl_ext_cbs.h"
#include "kora_gw_mesh_grp.h"
#include "kora_z3_dp_layout.h"
#include "kora_z3_grp_scene.h"
#include "subdev_core.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <string.h>

namespace {

int subdev_get(const char *dev_id, gw_rpl_subdev_rcd *out)
{
    subdev_dev_if *d = dev_id ? kora_iot_get_dev_if(dev_id) : nullptr;
    if (!d || !out)
        return -6;
    out->uddd = d->uddd;
    out->uddd2 = d->uddd2;
    out->oem = d->oem;
    snprintf(out->pk, sizeof out->pk, "%s", d->pk);
    snprintf(out->sw_ver, sizeof out->sw_ver, "%s", d->sw_ver);
    return 0;
}

// Device type 3 (Zigbee) with the MCU-upgrade attribute a Zigbee join gives such devices.
int subdev_bind_zigbee(const char *dev_id, const gw_rpl_subdev_rcd *rcd)
{
    if (!dev_id || !rcd)
        return -2;
    subdev_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.tp = 9;
    snprintf(attr.ver, sizeof attr.ver, "%s", "4.0.0");
    return kora_iot_gw_bind_dev_attr(3, rcd->uddd, rcd->uddd2, dev_id, rcd->pk, rcd->sw_ver, &attr, 1, rcd->oem,
                                     nullptr);
}

// The device's group endpoints into a group of id 9999 or less, one awaited Add Group each, up to
// the first failure; -6 while the device's endpoints are not known. (The scene-group add needs the
// endpoint list that a scene request leaves behind, which a replacement job never has.)
int grp_add(const char *dev_id, const char *gid)
{
    uint8_t eps[Z3_GRP_EP_MAX] = {0};
    uint32_t cnt = 0;
    if (!dev_id || kora_z3_get_endpoints_by_devid(dev_id, &cnt, eps) != 0 || cnt == 0)
        return -6;
    int r = 0;
    for (uint32_t i = 0; i < cnt && r == 0; i++)
        r = gw_adapter_grp_add(dev_id, gid, 0, eps[i]);
    return r;
}

} // namespace

void gw_mgr_dev_rpl_cbs_fill(void)
{
    gw_rpl_dev_rpl_ext_cbs cbs = {};
    cbs.subdev_get = subdev_get;
    cbs.subdev_bind_zigbee = subdev_bind_zigbee;
    cbs.subdev_unbind = kora_iot_gw_unbind_dev;
    cbs.grp_add = grp_add; // group ids up to 9999
    cbs.grp_del = kora_z3_dev_sce_grp_del;
    cbs.grp_index_add = kora_z3_dev_grp_add; // above 9999: per endpoint index
    cbs.grp_index_del = kora_z3_dev_grp_del;
    cbs.mesh_grp_action = kora_gw_mesh_grp_action;
    gw_rpl_ext_dev_rpl_cbs_register(&cbs);
}
