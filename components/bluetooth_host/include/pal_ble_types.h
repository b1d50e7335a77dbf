// Records shared by the BLE abstraction layer and the BLE port under it: the GATT service the
// gateway offers as a peripheral.
#pragma once

#include "kora_ble_port_event.h"

#include <stdint.h>

#define PAL_BLE_HANDLE_NONE 0xFFFF

typedef struct {
    uint16_t handle;
    kora_ble_uuid uuid;
    uint8_t properties;
    uint8_t permissions;
    uint8_t value_len;
} pal_ble_char;

typedef struct {
    uint16_t handle; // the peripheral connection's handle, written by the port
    kora_ble_uuid uuid;
    uint32_t type; // 0x2800 primary service
    uint8_t char_count;
    pal_ble_char *chars;
} pal_ble_service;

typedef struct {
    uint32_t count;
    pal_ble_service *services;
} pal_ble_service_table;

// Characteristic slots of the gateway's service.
#define PAL_BLE_CHAR_WRITE 0
#define PAL_BLE_CHAR_NOTIFY 1
#define PAL_BLE_CHAR_READ 2
