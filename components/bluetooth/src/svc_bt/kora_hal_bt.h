// BLE HAL adapter: the narrow peripheral interface the gateway's BLE service is written against.
// Stack start with one event callback, advertising, notify to the connected phone, disconnect,
// and two scanning services (a blocking search by name or address, and a callback mode that hands
// the kit's service and manufacturer data found in advertising to a caller).
#pragma once

#include "bt_adv_walk.h"
#include "pal_ble.h"

#include <stdint.h>

// Event kinds of the service callback.
#define KORA_HAL_BT_EVT_DISCONNECTED 0
#define KORA_HAL_BT_EVT_CONNECTED 1
#define KORA_HAL_BT_EVT_DATA 2 // data points at a kora_hal_bt_rx
#define KORA_HAL_BT_EVT_READY 3

#define KORA_HAL_BT_ERR_SCAN_START (-28684)
#define KORA_HAL_BT_ERR_SCAN_STOP (-28685)

// Scan request modes.
#define KORA_HAL_BT_SCAN_BY_NAME 1
#define KORA_HAL_BT_SCAN_BY_MAC 2
#define KORA_HAL_BT_SCAN_CALLBACK 3

typedef struct {
    uint16_t len;
    uint8_t *data;
} kora_hal_bt_rx;

typedef void (*kora_hal_bt_event_cb)(uint16_t conn_handle, uint32_t kind, void *data);

typedef struct {
    uint32_t len;
    uint8_t *data;
} kora_hal_bt_data;

typedef struct {
    char name[16];
    uint32_t role; // role bits of pal_ble_bt_init
    uint32_t mode;
    kora_hal_bt_event_cb cb;
    kora_hal_bt_data adv;
    kora_hal_bt_data rsp;
} kora_hal_bt_init_rec;

typedef struct {
    uint8_t mode;
    char name[16]; // NUL-terminated
    uint8_t mac[6]; // least significant byte first
    int8_t rssi;
    uint8_t result; // 0 once found
    uint8_t timeout_s;
    uint8_t spare[6];
} kora_hal_bt_scan_req;
static_assert(sizeof(kora_hal_bt_scan_req) == 32, "scan request is 32 bytes");

// Scan callback of the callback mode: (data, length, address least significant first, AD type).
typedef BT_ADV_SCAN_DATA_CB kora_hal_bt_scan_cb;

int kora_hal_bt_port_init(const kora_hal_bt_init_rec *rec);
int kora_hal_bt_port_deinit(void);
int kora_hal_bt_send(const uint8_t *data, uint8_t len);
int kora_hal_bt_adv_reset(const kora_hal_bt_data *adv, const kora_hal_bt_data *rsp);
int kora_hal_bt_adv_start(void);
int kora_hal_bt_adv_stop(void);
int kora_hal_bt_disconnect(void);
int kora_hal_bt_reset_needed(void);
int kora_hal_bt_scan_callback_set(kora_hal_bt_scan_cb cb);
int kora_hal_bt_scan_start(void);
int kora_hal_bt_scan_stop(void);
// Blocks up to timeout_s seconds; 0 and the request filled when found, else the wait's code.
int kora_hal_bt_target_scan(kora_hal_bt_scan_req *req);
