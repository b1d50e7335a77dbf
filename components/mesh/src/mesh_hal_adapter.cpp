// The model message record's model from its opcode.
#include "mesh_hal_adapter.h"

uint32_t mesh_hal_opcode_to_model(uint32_t opcode)
{
    if (opcode >= 0xC00000)
        return MESH_MODEL_VENDOR;
    if (opcode < 0x8000 || (opcode >= 0x8018 && opcode <= 0x802C))
        return 0;
    if (opcode >= 0x8201 && opcode <= 0x8204)
        return MESH_MODEL_ONOFF;
    if (opcode >= 0x824B && opcode <= 0x824E)
        return MESH_MODEL_LIGHTNESS;
    if (opcode >= 0x8261 && opcode <= 0x8266)
        return MESH_MODEL_CTL_TEMP;
    if (opcode >= 0x826D && opcode <= 0x8278)
        return MESH_MODEL_HSL;
    return 0;
}

#include "pal_ble_mesh.h"
#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

namespace {

constexpr uint16_t PK_STRONG_TX = 0x0800;

bool strong_tx(uint16_t pk_type) { return (pk_type & PK_STRONG_TX) && pk_type != 0xFFFF; }

} // namespace

int mesh_hal_msg_send(uint16_t dst, uint16_t, const mesh_model_msg *msg, const uint8_t *dev_key, uint16_t pk_type,
                      uint8_t path)
{
    if (!msg || (path != MESH_HAL_PATH_CFG && path != MESH_HAL_PATH_MODEL))
        return -2;
    if (msg->len > PAL_MESH_PAYLOAD_MAX) {
        PR_ERR("mesh send refused, opcode:0x%x len:%u", msg->opcode, msg->len);
        return -2;
    }
    uint8_t *copy = nullptr;
    if (msg->len) {
        copy = (uint8_t *)pal_malloc(msg->len);
        if (!copy) {
            PR_ERR("Malloc err.");
            return -3;
        }
        memcpy(copy, msg->payload, msg->len);
    }
    mesh_node_info node;
    memset(&node, 0, sizeof(node));
    node.addr = dst;
    if (dev_key)
        memcpy(node.dev_key, dev_key, sizeof(node.dev_key));
    pal_mesh_model_msg m = {msg->opcode, 0, 0, (uint8_t)msg->len, copy};
    bool strong = strong_tx(pk_type);
    if (strong)
        pal_ble_mesh_net_transmit_set(7, (dst & 0xC000) == 0xC000 ? 5 : 0);
    int rt = path == MESH_HAL_PATH_CFG ? pal_ble_mesh_config_msg_send(node, &m) : pal_ble_mesh_model_msg_send(node, &m);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    else if (strong)
        pal_ble_mesh_net_transmit_set(4, 1);
    memset(&node, 0, sizeof(node));
    pal_free(copy);
    return rt;
}

int mesh_hal_cfg_msg_send(uint16_t dst, uint16_t node_addr, const mesh_model_msg *msg, const uint8_t *dev_key,
                          uint16_t pk_type)
{
    return mesh_hal_msg_send(dst, node_addr, msg, dev_key, pk_type, MESH_HAL_PATH_CFG);
}

int mesh_hal_model_msg_send(uint16_t dst, uint16_t node_addr, const mesh_model_msg *msg, const uint8_t *dev_key,
                            uint16_t pk_type)
{
    return mesh_hal_msg_send(dst, node_addr, msg, dev_key, pk_type, MESH_HAL_PATH_MODEL);
}

int mesh_hal_opcode_parse(const uint8_t *raw, uint8_t len, mesh_model_msg *out)
{
    if (!raw || !out || len == 0)
        return -1;
    uint8_t size = 1;
    uint32_t op = raw[0];
    if ((raw[0] & 0xC0) == 0xC0 && len >= 3) {
        size = 3;
        op = (uint32_t)raw[0] << 16 | (uint32_t)raw[1] << 8 | raw[2];
    } else if ((raw[0] & 0xC0) == 0x80 && len >= 2) {
        size = 2;
        op = (uint32_t)raw[0] << 8 | raw[1];
    }
    out->opcode = op;
    out->len = (uint16_t)(len - size);
    memcpy(out->payload, raw + size, out->len);
    return 0;
}
