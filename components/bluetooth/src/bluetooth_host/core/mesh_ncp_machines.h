// The multi-step actions of the NCP command table and the key records they keep.
#pragma once

#include "bluetooth_host/core/mesh_ncp_cmd.h"

#include <stdio.h>

// Gateway start (input: mesh_gw_init_rec or none; result: mesh_nwk_info, status in its
// initialised byte), power-up (no input or result) and reset node (input: the node's address;
// private area 24 bytes; result: the status byte).
int mesh_ncp_act_init(mesh_ncp_action_ctx *ctx);
int mesh_ncp_act_power_up(mesh_ncp_action_ctx *ctx);
int mesh_ncp_act_reset_node(mesh_ncp_action_ctx *ctx);
// Slot 0xFFFF (free), no key.
void mesh_ncp_key_rec_reset(mesh_ncp_key_rec *rec);

// NCP firmware upgrade (NCP command 36): the image in chunks of 1024 bytes to the boot loader,
// with its own responses: 0x5A started, 0x5B per chunk (the bytes remaining before it, 32 bits),
// 0x5C finished (status byte), each with the command's sequence word.
#define MESH_DFU_CHUNK_MAX 1024
#define MESH_RSP_DFU_STARTED 0x5A
#define MESH_RSP_DFU_PROGRESS 0x5B
#define MESH_RSP_DFU_END 0x5C
typedef struct {
    FILE *file; // opened by the action
    const char *path;
    uint8_t chunk[MESH_DFU_CHUNK_MAX];
    uint32_t chunk_len;
    uint32_t size;
} mesh_ncp_dfu_rec;
// The upgrade's work area (the stage's private area for command 36).
typedef struct {
    uint32_t remaining;
    uint16_t boot_result;
    bgapi_image_in image;
} mesh_ncp_dfu_area;
int mesh_ncp_act_dfu(mesh_ncp_action_ctx *ctx);
// n bytes of the image into the chunk: 1, or 0 (logged) when fewer came.
int mesh_ncp_dfu_read_chunk(mesh_ncp_dfu_rec *rec, uint32_t n);
void mesh_ncp_dfu_post_end(uint8_t status);
