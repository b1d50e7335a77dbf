// Fills the Bluetooth NCP host's heartbeat switch with the sub-device layer's.
#include "gw_mgr_bt_hb_svc.h"

#include "kora_bt_gw_svc.h"
#include "subdev_hb_ol.h"

void gw_mgr_bt_hb_svc_install(void)
{
    kora_bt_gw_svc_set_hb_status(kora_iot_set_hb_status);
}
