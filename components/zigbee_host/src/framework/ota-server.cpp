#include "ota-server.h"

#include "af-main-host.h"
#include "device-table.h"
#include "ezsp-protocol.h"
#include "kora_gw_host.h"
#include "ota-storage.h"
#include "pal_log.h"
#include "pal_zigbee_host.h"

#include <string.h>

#define EZSP_LOOKUP_EUI64_BY_NODE_ID 0x61
#define ZCL_STATUS_FAILURE 0x01

namespace {

uint16_t s_node = 0xFFFF;

uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t *p) { return (uint32_t)rd16(p) | ((uint32_t)rd16(p + 2) << 16); }
void wr16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8); }
void wr32(uint8_t *p, uint32_t v) { wr16(p, (uint16_t)v), wr16(p + 2, (uint16_t)(v >> 16)); }

// A response frame of the server (cluster-specific, server to client, no Default Response).
uint8_t *rsp_frame(const zcl_command *cmd, uint8_t cmd_id, uint8_t body_len)
{
    zcl_responses *r = cmd->rsp;
    if (!r || r->count >= ZCL_RSP_MAX || 3 + body_len > ZCL_RSP_FRAME_MAX)
        return nullptr;
    uint8_t *b = r->frame[r->count].buf;
    r->frame[r->count].len = (uint8_t)(3 + body_len);
    r->count++;
    b[0] = ZCL_FC_CLUSTER_SPECIFIC | ZCL_FC_SERVER_TO_CLIENT | ZCL_FC_DISABLE_DEFAULT_RSP;
    b[1] = cmd->f.seq;
    b[2] = cmd_id;
    const_cast<zcl_command *>(cmd)->response_sent = 1;
    return b + 3;
}

// The image for (manufacturer, type, version); the list is read again from the OTA folder when
// it does not hold it (the file may have been put there since).
const ota_image *image_for(uint16_t manufacturer, uint16_t type)
{
    const ota_image *img = ota_storage_find(manufacturer, type);
    if (!img) {
        ota_storage_rescan(kora_z3_host_get_storage()->zigbee_ota_dir);
        img = ota_storage_find(manufacturer, type);
    }
    return img;
}

// The device table's EUI-64 of the node, else the NCP's address table's.
bool eui64_of(uint16_t node, uint8_t eui64[8])
{
    if (kora_dt_eui64_from_node_id(node, eui64))
        return true;
    uint8_t p[2], r[16];
    wr16(p, node);
    size_t n = 0;
    if (ezsp_command(af_ezsp(), EZSP_LOOKUP_EUI64_BY_NODE_ID, p, 2, r, sizeof(r), &n) != 0 || n < 9 || r[0] != 0) {
        memset(eui64, 0, 8);
        return false;
    }
    memcpy(eui64, r + 1, 8);
    return true;
}

uint8_t query_next_image(const zcl_command *cmd)
{
    const uint8_t *p = cmd->f.payload;
    if (cmd->f.payload_len < 9)
        return ZCL_STATUS_MALFORMED_COMMAND;
    uint16_t mfg = rd16(p + 1), type = rd16(p + 3);
    const ota_image *img = cmd->in->source == s_node ? image_for(mfg, type) : nullptr;
    if (!img) {
        uint8_t *b = rsp_frame(cmd, OTA_QUERY_NEXT_IMAGE_RSP, 1);
        if (b)
            b[0] = OTA_STATUS_NO_IMAGE;
        return ZCL_STATUS_SUCCESS;
    }
    PR_DEBUG("ota server: offering 0x%04x/0x%04x version 0x%08x to 0x%04x", mfg, type,
             (unsigned)img->header.firmware_version, cmd->in->source);
    uint8_t *b = rsp_frame(cmd, OTA_QUERY_NEXT_IMAGE_RSP, 13);
    if (b) {
        b[0] = 0;
        wr16(b + 1, img->header.manufacturer_id);
        wr16(b + 3, img->header.image_type);
        wr32(b + 5, img->header.firmware_version);
        wr32(b + 9, img->header.total_size);
    }
    return ZCL_STATUS_SUCCESS;
}

uint8_t image_block(const zcl_command *cmd)
{
    const uint8_t *p = cmd->f.payload;
    if (cmd->f.payload_len < 14)
        return ZCL_STATUS_MALFORMED_COMMAND;
    uint16_t mfg = rd16(p + 1), type = rd16(p + 3);
    uint32_t version = rd32(p + 5), offset = rd32(p + 9);
    uint8_t max = p[13];
    const ota_image *img = cmd->in->source == s_node ? image_for(mfg, type) : nullptr;
    if (!img || img->header.firmware_version != version || offset >= img->header.total_size) {
        uint8_t *b = rsp_frame(cmd, OTA_IMAGE_BLOCK_RSP, 1);
        if (b)
            b[0] = OTA_STATUS_NO_IMAGE;
        return ZCL_STATUS_SUCCESS;
    }
    uint32_t n = img->header.total_size - offset;
    if (n > max)
        n = max;
    if (n > OTA_BLOCK_MAX)
        n = OTA_BLOCK_MAX;
    uint8_t data[OTA_BLOCK_MAX];
    if (ota_image_read(img, offset, data, n) != (int)n) {
        PR_ERR("ota server: cannot read %s at %u", img->path, (unsigned)offset);
        return ZCL_STATUS_FAILURE;
    }
    uint8_t *b = rsp_frame(cmd, OTA_IMAGE_BLOCK_RSP, (uint8_t)(14 + n));
    if (!b)
        return ZCL_STATUS_SUCCESS;
    b[0] = 0;
    wr16(b + 1, mfg);
    wr16(b + 3, type);
    wr32(b + 5, version);
    wr32(b + 9, offset);
    b[13] = (uint8_t)n;
    memcpy(b + 14, data, n);
    ota_block_fn slot9 = (ota_block_fn)pal_zigbee_host_get_report_cbs()->slot[9];
    if (slot9) {
        uint8_t eui[8];
        eui64_of(cmd->in->source, eui);
        slot9(eui, offset);
    }
    return ZCL_STATUS_SUCCESS;
}

uint8_t upgrade_end(const zcl_command *cmd)
{
    const uint8_t *p = cmd->f.payload;
    if (cmd->f.payload_len < 9)
        return ZCL_STATUS_MALFORMED_COMMAND;
    uint8_t status = p[0];
    uint16_t mfg = rd16(p + 1), type = rd16(p + 3);
    uint32_t version = rd32(p + 5);
    PR_NOTICE("ota server: upgrade end from 0x%04x status 0x%02x version 0x%08x", cmd->in->source, status,
              (unsigned)version);
    if (status == 0) {
        uint8_t *b = rsp_frame(cmd, OTA_UPGRADE_END_RSP, 16);
        if (b) {
            wr16(b, mfg);
            wr16(b + 2, type);
            wr32(b + 4, version);
            wr32(b + 8, 0);  // current time
            wr32(b + 12, 0); // upgrade time: now
        }
    }
    ota_done_fn slot8 = (ota_done_fn)pal_zigbee_host_get_report_cbs()->slot[8];
    if (slot8) {
        uint8_t eui[8];
        eui64_of(cmd->in->source, eui);
        slot8(eui, status, version);
    }
    if (cmd->in->source == s_node)
        s_node = 0xFFFF; // the update is over
    // A failed end gets the Default Response with success (the device's report is taken).
    return ZCL_STATUS_SUCCESS;
}

} // namespace

void ota_server_set_node(uint16_t node_id) { s_node = node_id; }
uint16_t ota_server_node(void) { return s_node; }

uint8_t ota_server_cmd(const zcl_command *cmd)
{
    if (!cmd || !cmd->in)
        return ZCL_STATUS_MALFORMED_COMMAND;
    switch (cmd->f.cmd_id) {
    case OTA_QUERY_NEXT_IMAGE_REQ:
        return query_next_image(cmd);
    case OTA_IMAGE_BLOCK_REQ:
        return image_block(cmd);
    case OTA_UPGRADE_END_REQ:
        return upgrade_end(cmd);
    default:
        return ZCL_STATUS_UNSUP_CLUSTER_COMMAND;
    }
}
