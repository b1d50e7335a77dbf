// The sub-device heartbeat switch of the Bluetooth NCP host (stopped while the NCP is flashed),
// filled by the gateway manager at start.
#pragma once

void gw_mgr_bt_hb_svc_install(void);
