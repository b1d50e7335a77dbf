// Sub-device manager: brings the sub-device modules up in their fixed order and loads the stored
// devices (gw_subdev_init), starts their cloud-side work after activation (gw_subdev_active), and
// reacts when the cloud MQTT connection comes up.
#pragma once

#include <stdint.h>

int gw_subdev_init(void);
int gw_subdev_active(void);
int gw_subdev_mgr_is_inited(void);
int gw_subdev_on_mq_con(int connected);
// Stops every sub-device module and forgets the devices in memory (tests; the store is kept).
void gw_subdev_deinit(void);
