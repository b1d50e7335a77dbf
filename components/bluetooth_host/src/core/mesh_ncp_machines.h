// The multi-step actions of the NCP command table and the key records they keep.
#pragma once

#include "core/mesh_ncp_cmd.h"

#include "utility/mesh_gw_nodes.h"

#include "core/bgapi_evt.h"

#include <stddef.h>
#include <stdio.h>

// Gateway start (input: mesh_gw_init_rec or none; result: mesh_nwk_info, status in its
// initialised byte), power-up (no input or result) and reset node (input: the node's address;
// private area 24 bytes; result: the status byte).
int mesh_ncp_act_init(mesh_ncp_action_ctx *ctx);
int mesh_ncp_act_power_up(mesh_ncp_action_ctx *ctx);
int mesh_ncp_act_reset_node(mesh_ncp_action_ctx *ctx);

// Restore (command gateway_restore): the NCP's store erased, the NCP booted, the provisioner
// restored with its keys, every node put back into the NCP's device database, then a power-up
// run inside it. The provisioner part comes first: the restore reads it as its input.
typedef struct {
    bgapi_prov_restore_in prov;
    const mesh_node_rec *nodes;
    uint16_t node_count;
} mesh_ncp_restore_rec;
int mesh_ncp_act_restore(mesh_ncp_action_ctx *ctx);

// Add device (command add_device; input the gateway API's mesh_gw_add_device_blk): scan for the
// device's beacon (20 s at most), stop scanning, connect for a GATT bearer, provision, read the
// composition. The work area is the row's private area; the result a mesh_node_rec followed by
// the status byte.
typedef struct {
    bgapi_prov_rec prov;  // the device as provisioning reads and fills it
    bgapi_prov_rec found; // the beacon heard
    mesh_node_rec node;
    int32_t beacon_timer;
} mesh_ncp_add_area;
#define MESH_NCP_ADD_RESULT_SIZE (sizeof(mesh_node_rec) + 1)
int mesh_ncp_act_add(mesh_ncp_action_ctx *ctx);
// The scan send delay that add-device actions share (ms).
uint16_t mesh_ncp_add_scan_delay(void);

// IV update: the standing action that the event tick runs once the network is in service (after
// a gateway start, power-up or restore): every 10 s the sequence number is read; above 0xFE0000
// the secure network beacon goes on, the IV update runs for 10 s, the beacon goes off 60 s later
// and the new network information goes to the hub (0x64).
#define MESH_NCP_IV_SEQ_LIMIT 0xFE0000u
#define MESH_RSP_NWK_UPDATE 0x64
int mesh_ncp_act_iv(mesh_ncp_action_ctx *ctx);
void mesh_ncp_iv_tick(const bglib_msg *evt, int32_t fired_timer_id);
void mesh_ncp_iv_arm(void);
// Test access: the standing machine back at its start, stopped, its timer and request released.
void mesh_ncp_iv_reset(void);
uint32_t mesh_ncp_iv_state(void);
// Runs the action with the context's event and fired timer, then again without them while its
// state or its step's still moves (a step from start to send, end to done): its result.
#define MESH_NCP_SETTLE_PASSES 16
int mesh_ncp_action_settle(mesh_ncp_action_fn action, mesh_ncp_action_ctx *ctx);

// The power-up's boot state (its boot wait fills the output of the pair there).
#define MESH_NCP_PU_BOOT 2

// The power-up result the host side sends the hub unasked (0x2F) when it has brought the NCP into
// service: what the NCP reported at boot, the network information and the status (1 success).
#define MESH_RSP_POWER_UP 0x2F
typedef struct {
    mesh_ncp_power_up_info info;
    mesh_nwk_info nwk;
    uint8_t status;
} mesh_ncp_power_up_rsp;
static_assert(offsetof(mesh_ncp_power_up_rsp, nwk) == 20 && offsetof(mesh_ncp_power_up_rsp, status) == 32,
              "power-up result as the hub reads it");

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
