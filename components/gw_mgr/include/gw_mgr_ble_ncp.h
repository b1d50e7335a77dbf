// Start of the Bluetooth NCP link and the Bluetooth gateway, by the product's settings file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define GW_MGR_BLE_NCP_FILE "/appconfigs/ble_ncp.json"
// gw_mgr_ble_ncp_start: no settings file, nothing started.
#define GW_MGR_BLE_NCP_OFF 1

// Defaults of the Bluetooth gateway's members when "types" is given and they are not.
#define GW_MGR_BLE_NCP_MODE_DEF 0x02u  // the central role
#define GW_MGR_BLE_NCP_SCAN_TO_DEF 30u // s
#define GW_MGR_BLE_NCP_SCAN_TO_MIN 5u
#define GW_MGR_BLE_NCP_SCAN_TO_MAX 180u
#define GW_MGR_BLE_NCP_TYPES_ALL 0x1Fu // BLE, mesh, beacon, beacon v2, roaming
#define GW_MGR_BLE_NCP_MODE_ALL 0x07u  // peripheral with GATT service, central, peripheral without

// The settings file: {"device":"/dev/ttyS2"} and, for the whole Bluetooth gateway, "types" with
// the optional "mode", "rules", "enable_hb" and "ble_scan_to_tm".
typedef struct {
    char device[32];
    int gateway;     // 1 when "types" is given: the Bluetooth gateway's start, else the BLE central's
    uint32_t types;  // kinds served (0x01 BLE, 0x02 mesh, 0x04 beacon, 0x08 beacon v2, 0x10 roaming)
    uint32_t mode;   // role bits of the BLE layer's init
    uint32_t rules;
    uint32_t enable_hb; // 0 or 1: heartbeat set-up of every bound Bluetooth sub-device at start
    uint8_t ble_scan_to_tm;
} gw_mgr_ble_ncp_cfg;

// The settings file read and checked whole: 0, -2 bad argument, -6 no file, -9 a file that names
// no "/dev/ttyS<n>" or "/dev/ttyUSB<n>" line or holds a member out of its range (each logged).
int gw_mgr_ble_ncp_cfg_get(gw_mgr_ble_ncp_cfg *cfg);
// The serial line the settings file names into dev: 0, -2 bad argument, -6 no file, -9 a bad file
// (or a line that does not fit).
int gw_mgr_ble_ncp_line_get(char *dev, size_t size);
// With the settings file: the NCP port on its line, then the BLE central alone, or with "types" the
// Bluetooth gateway (configuration, base handles, init, start; with mesh the IV-index and category
// syncs), at once on an activated and online gateway, else by the pool's look every second once it
// is and no phone is connected to the panel's own BLE service: 0 or the failing step's code.
// Without the file GW_MGR_BLE_NCP_OFF and nothing runs; a bad file -9 and nothing runs.
int gw_mgr_ble_ncp_start(void);
// The look of a pending Bluetooth gateway start: 0 not yet due, 1 started (or nothing pending).
int gw_mgr_ble_ncp_gateway_step(void);
