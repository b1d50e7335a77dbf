// The multi-step actions of the NCP command table and the key records they keep.
#pragma once

#include "bluetooth_host/core/mesh_ncp_cmd.h"

// Gateway start (input: mesh_gw_init_rec or none; result: mesh_nwk_info, status in its
// initialised byte), power-up (no input or result) and reset node (input: the node's address;
// private area 24 bytes; result: the status byte).
int mesh_ncp_act_init(mesh_ncp_action_ctx *ctx);
int mesh_ncp_act_power_up(mesh_ncp_action_ctx *ctx);
int mesh_ncp_act_reset_node(mesh_ncp_action_ctx *ctx);
// Slot 0xFFFF (free), no key.
void mesh_ncp_key_rec_reset(mesh_ncp_key_rec *rec);
