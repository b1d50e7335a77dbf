// Advertising data and scan response of the gateway's BLE service, and the device id they carry.
#pragma once

#include <stdint.h>

#define BLE_ADV_UUID 0xA201
#define BLE_ADV_COMPANY 0x07D0
#define BLE_RSP_LEN 30
#define BLE_ADV_NAME_MAX 5

// Builds both payloads into the service state: 0.
int ble_adv_data_build(void);
// Once the service has started its port and the gateway has a network-configuration type: queues a
// rebuild of both payloads and their hand-over to the port on the high-priority work queue.
void ble_adv_refresh(void);
// 0; -2 for a null name or one longer than 5 characters. Used from the next service start.
int ble_adv_name_set(const char *name);
const char *ble_adv_name_get(void); // the custom name, "" when none
// Replaces product-id type, product id (at most 16 bytes), device id and auth key: 0, or -2.
int ble_product_id_set(uint32_t type, const uint8_t *pid, uint32_t pid_len, const char *uuid, const uint8_t *auth_key);
// 20 characters of 0-9a-zA-Z into 15 bytes of 6-bit groups and 0xFF; and back.
void ble_dev_id_pack(const char *uuid, uint8_t out[16]);
void ble_dev_id_unpack(const uint8_t in[16], char out[20]);
