// Bluetooth LE port stubs: each logs its own name.
#include "pkl_bluetooth.h"

#include "pal_port.h"
#include "pkl_system.h"

#define PKL_BLE_DEFINE(name)                                                                       \
    int name(...)                                                                                  \
    {                                                                                              \
        PKL_LOG_INFO("%s", #name);                                                                 \
        return 0;                                                                                  \
    }
PKL_BLE_STUBS(PKL_BLE_DEFINE)
#undef PKL_BLE_DEFINE

int pkl_ble_vendor_command_control(uint16_t opcode, const uint8_t *data, uint16_t len)
{
    (void)opcode;
    (void)data;
    (void)len;
    PKL_LOG_INFO("%s", "pkl_ble_vendor_command_control");
    return PAL_ERR_NOT_SUPPORTED;
}
