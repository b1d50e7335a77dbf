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

struct recv_dp_query;

// Queued once each (no answer awaited: the answers come back as reports). prio_flag 1 (the
// cloud's daemon query, kind 8) queues with priority 0, else 2.
void dp_get_single_query(int prio_flag, uint16_t addr, uint8_t dp_id, uint16_t pk_type);
// One vendor query of all the DPs (0xCC 0x05 n ids, answered with 0xCD 0x05).
void dp_get_comm_query(int prio_flag, uint16_t addr, const uint8_t *ids, uint32_t count, uint16_t pk_type);
void dp_get_vendor_multi_query(int prio_flag, uint16_t addr, const uint8_t *ids, uint32_t count, uint16_t pk_type);
#define DP_QUERY_KIND_DAEMON 8
// The mesh adapter's DP query: a device with uddd_ext bit 11 (or every node) gets one multi-DP
// query (four with pk_type bit 11), any other a query per DP.
void mesh_adapter_dp_query(const struct recv_dp_query *q);
