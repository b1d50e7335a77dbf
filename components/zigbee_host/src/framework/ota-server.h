// OTA Upgrade server of the coordinator (cluster 0x0019) for device firmware: the next-image
// query, image blocks served statelessly from the checked image's file at the offset asked for,
// and the upgrade end. Only the node the host was told to update is offered an image.
#pragma once

#include "zcl-core.h"

#include <stdint.h>

#define OTA_CLUSTER 0x0019
#define OTA_QUERY_NEXT_IMAGE_REQ 0x01
#define OTA_QUERY_NEXT_IMAGE_RSP 0x02
#define OTA_IMAGE_BLOCK_REQ 0x03
#define OTA_IMAGE_BLOCK_RSP 0x05
#define OTA_UPGRADE_END_REQ 0x06
#define OTA_UPGRADE_END_RSP 0x07
#define OTA_STATUS_NO_IMAGE 0x98
#define OTA_BLOCK_MAX 64 // data bytes of one block response

// Report slots 8 (update ended: EUI-64, status, firmware version) and 9 (block sent: EUI-64,
// offset of the block).
typedef void (*ota_done_fn)(const uint8_t eui64[8], uint8_t status, uint32_t version);
typedef void (*ota_block_fn)(const uint8_t eui64[8], uint32_t offset);

// The one node served (0xFFFF: none) and the folder its image is taken from.
void ota_server_set_node(uint16_t node_id);
uint16_t ota_server_node(void);
// A command to the coordinator's OTA server: its answer goes into cmd's responses. The ZCL status.
uint8_t ota_server_cmd(const zcl_command *cmd);
