// Group-OTA data between the gateway and its mesh devices.
#include "mesh_grp_ota.h"

#include "pal_ble_mesh.h"
#include "pal_log.h"

#include <string.h>

#include <atomic>

static std::atomic<MESH_GRP_OTA_RECV_CB> s_cb{nullptr};

void mesh_grp_ota_recv_cb_set(MESH_GRP_OTA_RECV_CB cb) { s_cb = cb; }

int mesh_grp_ota_data_send(uint16_t addr, const uint8_t *payload, uint16_t len)
{
    if ((len && !payload) || len > PAL_MESH_PAYLOAD_MAX)
        return -2;
    mesh_model_msg m;
    memset(&m, 0, sizeof(m));
    m.model_id = MESH_MODEL_VENDOR;
    m.opcode = MESH_VENDOR_OP(0xD2);
    m.len = len;
    if (len)
        memcpy(m.payload, payload, len);
    mesh_hal_model_msg_send(addr, addr & 0xFFF8, &m, nullptr, 0);
    return 0;
}

void mesh_grp_ota_data_recv(uint16_t src, const mesh_model_msg *msg)
{
    if (!msg)
        return;
    PR_DEBUG("group ota data recv,addr:0x%04x, model_id:%x opcode:%x data_len:%d", src, msg->model_id, msg->opcode,
             msg->len);
    MESH_GRP_OTA_RECV_CB cb = s_cb.load();
    if (msg->opcode == MESH_VENDOR_OP(0xD3) && cb && msg->len <= MESH_MSG_PAYLOAD_MAX)
        cb(src, msg->payload, msg->len);
}
