// The mesh event record the mesh host reports and the NCP host task releases.
#pragma once

#include <stdint.h>

// ---- mesh event record (allocated zeroed by the reporter, owned by the receiver) ----

#define KORA_BLE_MESH_EVT_UNPROV_BEACON 4
#define KORA_BLE_MESH_EVT_PROVISIONED 6
#define KORA_BLE_MESH_EVT_CONFIG_STATUS 7
#define KORA_BLE_MESH_EVT_MODEL_MSG 8

typedef struct {
    uint32_t type;
    uint32_t error; // 1 when the reported operation failed (model binding status only)
    union {
        struct {
            uint8_t mac[6]; // most significant byte first (reversed from the NCP's)
            uint8_t uuid[16];
            uint16_t oob_info;
            uint32_t uri_hash;
            uint32_t rsv;
        } beacon;
        struct {
            uint16_t addr;
            uint8_t dev_key[16];
        } prov;
        struct {
            uint32_t opcode;
            uint16_t src_addr;
            uint16_t rsv16;
            uint8_t rsv8;
            uint16_t data_len;
            uint8_t *data; // separate block, freed by the release function
        } msg;
    } body;
} KORA_BLE_MESH_EVENT_S;
