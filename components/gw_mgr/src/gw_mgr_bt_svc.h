// The Bluetooth layer's sub-device lookups and cloud keys and the NCP host's tables, filled by the
// gateway manager at start.
#pragma once

void gw_mgr_bt_svc_install(void);
