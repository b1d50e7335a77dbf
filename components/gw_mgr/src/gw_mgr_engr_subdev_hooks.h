#pragma once

// Hands engineering mode the registration of the sub-device manager's engineering hooks: the
// product lookup of the installer's list, and the LAN firmware download and version report of
// the engineering LAN agent, adapted to the sub-device manager's callback types.
void gw_mgr_engr_subdev_hooks_fill(void);
