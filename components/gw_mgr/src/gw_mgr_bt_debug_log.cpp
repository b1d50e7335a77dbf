// The Bluetooth gateway's debug logs go up through the gateway manager's uploader, as Zigbee's do.
#include "gw_mgr_bt_debug_log.h"

#include "gw_debug_log.h"
#include "kora_gw_ble_ops.h"

void gw_mgr_bt_debug_log_reg(void) { kora_gw_bt_reg_debug_log_upload(gw_debug_log_upload); }
