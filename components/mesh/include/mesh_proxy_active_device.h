// Fittings activation: a mesh node asks the gateway (vendor status 0x90) to register a related
// device with the cloud or to check it; the outcome goes back to the node as vendor 0xCA.
#pragma once

#include <stdint.h>

#include "mesh_hal_adapter.h"

#define MESH_FITTINGS_REQ_LEN 12

// -2 null message; -4 another first byte, and after a request was queued or ignored; -1 too
// short (one log line) or no sub-device of that source.
int mesh_fittings_active_recv(uint16_t src, const mesh_model_msg *msg);
// 0 queued, -3 no memory, or the queue's code (the request then freed).
int mesh_fittings_active_report(uint16_t node, const uint8_t mac[6], uint8_t group, const uint8_t s1[2]);
int mesh_fittings_active_check(uint16_t node, const uint8_t mac[6], uint8_t group, const uint8_t s1[2]);
// The cloud report's send step: the cloud call's result.
int mesh_fittings_active_post(void *req, uint32_t try_cnt);
