// Sub-device manager: brings the sub-device modules up in their fixed order and loads the stored
// devices (gw_subdev_init), starts their cloud-side work after activation (gw_subdev_active), and
// reacts when the cloud MQTT connection comes up.
#pragma once

#include <stdint.h>

int gw_subdev_init(void);
int gw_subdev_active(void);
int gw_subdev_mgr_is_inited(void);
int gw_subdev_on_mq_con(int connected);
// Enables the sub-devices' online-state query service on the LAN (once the LAN is enabled). 0.
int gw_subdev_lansrv_enable(void);
int gw_subdev_lansrv_is_enabled(void);
// Re-creates the gateway's mesh network data (after an activation). 0.
int gw_subdev_sigmesh_reset(void);
// Clears and re-stores the gateway's mesh network record (on a reset). 0.
int gw_subdev_sigmesh_clear(void);
// Stops every sub-device module and forgets the devices in memory (tests; the store is kept).
void gw_subdev_deinit(void);
