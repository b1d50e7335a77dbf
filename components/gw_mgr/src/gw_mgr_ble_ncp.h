// Start of the Bluetooth NCP link and the BLE central, by the product's settings file.
#pragma once

#include <stddef.h>

#define GW_MGR_BLE_NCP_FILE "/appconfigs/ble_ncp.json"
// gw_mgr_ble_ncp_start: no settings file, nothing started.
#define GW_MGR_BLE_NCP_OFF 1

// The serial line the settings file names into dev: 0, -2 bad argument, -6 no file, -9 the file
// names no "/dev/ttyS<n>" or "/dev/ttyUSB<n>" line (or does not fit).
int gw_mgr_ble_ncp_line_get(char *dev, size_t size);
// With the settings file: the NCP port on its line, then the BLE central (0 or the failing step's
// code); without it GW_MGR_BLE_NCP_OFF and nothing runs; -9 for a file that names no line.
int gw_mgr_ble_ncp_start(void);
