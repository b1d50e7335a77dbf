// Fills the Bluetooth gateway's debug-log upload slot with the gateway manager's uploader.
#pragma once

void gw_mgr_bt_debug_log_reg(void);
