// Group-OTA messages: vendor 0xD2 to a device, vendor 0xD3 from a device handed to the callback.
#pragma once

#include <stdint.h>

#include "mesh_hal_adapter.h"

typedef void (*MESH_GRP_OTA_RECV_CB)(uint16_t src, const uint8_t *payload, uint16_t len);

void mesh_grp_ota_recv_cb_set(MESH_GRP_OTA_RECV_CB cb);
// Sends at once on the model path; -2 for a null payload with a length or one above 255 bytes.
int mesh_grp_ota_data_send(uint16_t addr, const uint8_t *payload, uint16_t len);
void mesh_grp_ota_data_recv(uint16_t src, const mesh_model_msg *msg);
