// The mesh side's entry into the Bluetooth gateway and its reach of the group OTA, filled by the
// gateway manager at start.
#pragma once

void gw_mgr_mesh_ops_install(void);
