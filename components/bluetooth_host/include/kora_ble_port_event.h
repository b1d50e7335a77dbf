// The event records the NCP host builds on the heap for the BLE port (GAP and GATT kinds), and the
// UUID record of the discovery results. The host task fills them from NCP events; the middle layer
// delivers them on "ble_mod" and then calls their release action, which frees them.
#pragma once

#include <stdint.h>

// UUID record: kind 0 16-bit (value bytes 0-1, little-endian), 1 32-bit, 2 128-bit (16 bytes,
// least significant first).
typedef struct {
    uint32_t kind;
    uint8_t value[16];
} kora_ble_uuid;

#define KORA_BLE_UUID_16 0
#define KORA_BLE_UUID_32 1
#define KORA_BLE_UUID_128 2

// GAP kinds.
#define KORA_BLE_GAP_CONNECTED 4
#define KORA_BLE_GAP_DISCONNECTED 5
#define KORA_BLE_GAP_ADV_REPORT 7
// Roles of a connection.
#define KORA_BLE_ROLE_PERIPHERAL 1
#define KORA_BLE_ROLE_CENTRAL 2
// Advertising data carried by an advertising report: at most this many bytes.
#define KORA_BLE_ADV_DATA_MAX 32

typedef struct {
    uint32_t kind;
    uint16_t conn_handle;
    uint32_t result;
    union {
        struct {
            uint8_t role;
            uint8_t peer_addr_type;
            uint8_t peer_addr[6]; // most significant first
            uint32_t reason;      // kind 5
        } conn;
        struct {
            uint32_t adv_type; // 0 connectable advertisement, 1 scan response with the kit's data, 3 non-connectable
            uint8_t addr_type;
            uint8_t addr[6]; // most significant first
            int8_t rssi;
            uint16_t data_len;
            uint8_t *data; // heap copy, freed with the event
        } adv;
        uint16_t params[4]; // kind 10
        uint8_t byte;       // kind 11
    };
} kora_ble_port_gap_evt;

// GATT kinds.
#define KORA_BLE_GATT_MTU 2
#define KORA_BLE_GATT_SERVICES 3
#define KORA_BLE_GATT_CHARS 4
#define KORA_BLE_GATT_DESC 5
#define KORA_BLE_GATT_CHAR_STATUS 6
#define KORA_BLE_GATT_WRITE 7
#define KORA_BLE_GATT_VALUE 8
#define KORA_BLE_DISC_MAX 6

typedef struct {
    kora_ble_uuid uuid;
    uint16_t start_handle; // the characteristic's handle for kind 4
    uint16_t end_handle;
} kora_ble_disc_entry;

typedef struct {
    uint32_t kind;
    uint16_t conn_handle;
    uint32_t result;
    union {
        uint16_t mtu; // kind 2
        struct {
            uint8_t count;
            kora_ble_disc_entry entries[KORA_BLE_DISC_MAX];
        } disc;               // kinds 3, 4
        uint16_t desc_handle; // kind 5
        struct {
            uint16_t char_handle;
            uint32_t status;
        } status; // kind 6
        struct {
            uint16_t char_handle; // 0xFFFF for kind 7
            uint16_t data_len;
            uint8_t *data; // heap copy, freed with the event
        } data; // kinds 7, 8
        uint16_t words[4];
    };
} kora_ble_port_gatt_evt;

// Upward message: the release action is called as release(first 32-bit word of the event, event).
typedef void (*kora_ble_evt_release)(uint32_t kind, void *event);
typedef struct {
    kora_ble_evt_release release;
    void *event;
} kora_ble_up_msg;

// Release actions of the host's records: the GAP one frees a kind-7 event's data, the GATT one the
// data of kinds 7 and 8, and both then the event.
void kora_ble_gap_evt_release(uint32_t kind, void *event);
void kora_ble_gatt_evt_release(uint32_t kind, void *event);
