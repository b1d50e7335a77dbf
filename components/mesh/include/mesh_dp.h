// Data points as the mesh services carry them: one DP handed to a conversion, and a list of DPs
// read from a message.
#pragma once

#include <stdint.h>

// Wire types of the vendor DP payload.
enum {
    MESH_DP_RAW = 0,
    MESH_DP_BOOL = 1,
    MESH_DP_VALUE = 2,
    MESH_DP_STRING = 3,
    MESH_DP_ENUM = 4,
    MESH_DP_BITMAP = 5,
};

typedef struct {
    uint8_t dp_id;
    uint8_t type;
    uint8_t len; // 1 bool/enum, 4 value/bitmap, byte count of string/raw
    uint8_t spare;
    union {
        uint32_t u;        // bool or enum in the low byte, value, bitmap
        const uint8_t *p; // string or raw bytes
    } value;
} mesh_dp_item;

// A list node: string and raw values own a heap copy with one extra terminating zero.
typedef struct mesh_dp_node {
    struct mesh_dp_node *next;
    uint8_t dp_id;
    uint8_t type;
    uint8_t len;
    uint8_t spare;
    union {
        uint32_t u;
        uint8_t *p;
    } value;
} mesh_dp_node;

// Frees every node and its bytes.
void dp_control_node_list_free(mesh_dp_node **head);
