// The sub-device lookups of the Bluetooth NCP host, filled by the gateway manager at start.
#pragma once

void gw_mgr_bt_svc_install(void);
