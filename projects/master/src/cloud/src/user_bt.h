// The panel's Bluetooth hooks into the gateway layer: the Bluetooth record type's device
// operations on the Bluetooth gateway's API, and the gateway's activation and reset told to it.
#pragma once

namespace app {

// The add type (protocol 200 "type") of the join window that opens the Bluetooth gateway.
#define USER_BT_PERMIT_TP 2

// With the Bluetooth gateway configured (appconfigs/ble_ncp.json with "types"): the record type's
// operations registered and the gateway's status events subscribed; 0 or the registration's
// result. Without it nothing is set and 1 is returned.
int user_bt_svc_init();

} // namespace app
