// Query messages of the mesh services: SIG Get messages by the device's DP tables, and the vendor
// single-DP, multi-DP and attribute queries (vendor opcode 0xCC).
#pragma once

#include <stdint.h>

#include "mesh_hal_adapter.h"

// Each builder sets the opcode and the payload (the caller sets the model id); 0.
int dp_get_onoff_msg_init(mesh_model_msg *msg);
int dp_get_lightness_msg_init(mesh_model_msg *msg);
int dp_get_ctl_temp_msg_init(mesh_model_msg *msg);
int dp_get_hsl_msg_init(mesh_model_msg *msg);
int dp_get_vendor_msg_init(mesh_model_msg *msg, uint8_t dp_id);
// {kind, n, ids}: kind 0x05 the query answered with 0xCD 0x05, 0x01 the vendor multi-DP query.
// 0, or -1 when the ids would pass the payload.
int dp_get_vendor_multi_msg_init(mesh_model_msg *msg, uint8_t kind, const uint8_t *ids, uint32_t count);
int dp_get_attr_msg_init(mesh_model_msg *msg);

// The query of one DP of the node at *addr (a switch's gang moves it to the gang's element): 0
// built, 1 none.
int dp_get_msg_build(uint16_t *addr, uint8_t dp_id, mesh_model_msg *msg);
