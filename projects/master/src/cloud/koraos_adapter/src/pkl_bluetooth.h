// Bluetooth LE port of a panel whose BLE co-processor is reached through its own host: every
// function logs its own name at info level and answers 0 (the vendor command: -4). They take any
// arguments and read none.
#pragma once

#include <stdint.h>

#define PKL_BLE_STUBS(X)                                                                           \
    X(pkl_ble_stack_init)                                                                          \
    X(pkl_ble_stack_deinit)                                                                        \
    X(pkl_ble_stack_gatt_link)                                                                     \
    X(pkl_ble_gap_callback_register)                                                               \
    X(pkl_ble_gatt_callback_register)                                                              \
    X(pkl_ble_gap_addr_set)                                                                        \
    X(pkl_ble_gap_address_get)                                                                     \
    X(pkl_ble_gap_adv_start)                                                                       \
    X(pkl_ble_gap_adv_stop)                                                                        \
    X(pkl_ble_gap_adv_rsp_data_set)                                                                \
    X(pkl_ble_gap_adv_rsp_data_update)                                                             \
    X(pkl_ble_gap_scan_start)                                                                      \
    X(pkl_ble_gap_scan_stop)                                                                       \
    X(pkl_ble_gap_connect)                                                                         \
    X(pkl_ble_gap_disconnect)                                                                      \
    X(pkl_ble_gap_conn_param_update)                                                               \
    X(pkl_ble_gap_tx_power_set)                                                                    \
    X(pkl_ble_gap_rssi_get)                                                                        \
    X(pkl_ble_gap_name_set)                                                                        \
    X(pkl_ble_gatts_service_add)                                                                   \
    X(pkl_ble_gatts_value_set)                                                                     \
    X(pkl_ble_gatts_value_get)                                                                     \
    X(pkl_ble_gatts_value_notify)                                                                  \
    X(pkl_ble_gatts_value_indicate)                                                                \
    X(pkl_ble_gatts_exchange_mtu_reply)                                                            \
    X(pkl_ble_gattc_all_service_discovery)                                                         \
    X(pkl_ble_gattc_all_char_discovery)                                                            \
    X(pkl_ble_gattc_char_desc_discovery)                                                           \
    X(pkl_ble_gattc_write_without_rsp)                                                             \
    X(pkl_ble_gattc_write)                                                                         \
    X(pkl_ble_gattc_read)                                                                          \
    X(pkl_ble_gattc_exchange_mtu_request)

#define PKL_BLE_DECLARE(name) int name(...);
PKL_BLE_STUBS(PKL_BLE_DECLARE)
#undef PKL_BLE_DECLARE

// Vendor command (opcode, data, length): not supported, -4.
int pkl_ble_vendor_command_control(uint16_t opcode, const uint8_t *data, uint16_t len);
