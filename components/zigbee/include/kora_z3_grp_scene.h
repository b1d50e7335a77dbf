// Zigbee gateway core: groups and scenes of Zigbee devices.
#pragma once

// Removes the device from every group it is in. 0.
int __gw_adapter_all_grp_del(const char *dev_id);
