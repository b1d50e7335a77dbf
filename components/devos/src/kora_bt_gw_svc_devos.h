// Fills the device-OS slots of the Bluetooth service table: the device-OS state and the gateway's
// unactivation and reset, which the BLE service runs for a paired phone.
#pragma once

void kora_bt_gw_svc_devos_install(void);
