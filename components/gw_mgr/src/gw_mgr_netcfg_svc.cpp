// Engineering mode's view of the gateway manager and the sub-device manager.
#include "gw_mgr_netcfg_svc.h"

#include "gw_mgr.h"
#include "gw_netcfg_upper.h"
#include "subdev_bind.h"
#include "subdev_hb_ol.h"
#include "subdev_inner_api.h"

void gw_mgr_netcfg_svc_fill(void)
{
    gw_netcfg_upper_svc svc = {};
    svc.engr_mode_get = gw_mgr_get_engr_mode;
    svc.subdev_del_all_local = gw_subdev_del_all_local;
    svc.subdev_dev_num = gw_subdev_get_dev_num;
    svc.subdev_online = gw_subdev_get_online_stat;
    gw_netcfg_upper_svc_set(&svc);
}
