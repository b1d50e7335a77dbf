// Attribute queries and answers, and the class-driven state checks.
#include "mesh_attr_proc.h"

#include "dp_control.h"
#include "dp_get.h"
#include "kora_gw_bt_comm.h"
#include "kora_mesh_utils.h"
#include "mesh_reliable.h"
#include "online_state.h"
#include "pal_log.h"
#include "pal_system.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr uint16_t EXT_ATTR = 0x0800;

uint16_t addr_of(const char *id)
{
    uint32_t a = 0;
    if (id)
        kora_mesh_hex_str_to_u32(id, (uint32_t)strlen(id), &a);
    return (uint16_t)a;
}

bool attr_capable(uint16_t addr)
{
    uint16_t ext = 0;
    mesh_adapter_pk_type_get(addr, &ext);
    return (ext & EXT_ATTR) != 0;
}

void attr_info_recv(uint16_t src, const uint8_t *d, uint16_t n)
{
    if (n < 4) {
        PR_ERR("data_len invalid:%d", n);
        return;
    }
    uint16_t base = src & 0xFFF8;
    mesh_online_hb_refresh(base);
    uint16_t ver = (uint16_t)(d[3] << 8 | (n > 4 ? d[4] : 0));
    kora_gw_mesh_node_attr_refresh(base, d[0] & 1, ver);
    mesh_online_hb_refresh(base);
}

void attr_onoff_recv(uint16_t src, const uint8_t *d, uint16_t n)
{
    if (n < 1) {
        PR_ERR("data_len invalid:%d", n);
        return;
    }
    uint8_t mode = d[0];
    if (mode <= 2 && n >= 3 && (d[1] & 1))
        dp_control_onoff_linkage_report(src, d[2], (d[1] >> 1) & 1, mode == 2);
    mesh_online_hb_refresh(src & 0xFFF8);
    if (mode == 1)
        kora_gw_mesh_pwron_query_start();
}

} // namespace

void mesh_attr_query_send(uint16_t addr, int sync)
{
    mesh_model_msg m;
    memset(&m, 0, sizeof(m));
    dp_get_attr_msg_init(&m);
    uint16_t pk = mesh_adapter_pk_type_get(addr, nullptr);
    if (sync)
        mesh_reliable_send_sync(addr, addr & 0xFFF8, &m, nullptr, pk, 2, MESH_HAL_PATH_MODEL);
    else
        mesh_reliable_send_async(addr, addr & 0xFFF8, &m, nullptr, pk, 2, MESH_HAL_PATH_MODEL);
}

void mesh_attr_get_send(uint16_t addr) { mesh_attr_query_send(addr, 0); }

int mesh_adapter_dev_attr_get(const char *id)
{
    uint16_t addr = addr_of(id);
    if (attr_capable(addr)) {
        PR_DEBUG("get dev attr.");
        mesh_attr_get_send(addr);
    } else {
        mesh_online_query(addr);
    }
    return 0;
}

int mesh_adapter_dev_attr_get_fake_offline(const char *id)
{
    uint16_t addr = id ? addr_of(id) : 0xFFFF;
    if (id && attr_capable(addr)) {
        PR_DEBUG("get dev attr fake offline.");
        mesh_attr_get_send(addr);
    } else {
        mesh_fake_offline_query(addr);
    }
    return 0;
}

void mesh_attr_data_recv(uint16_t src, const mesh_model_msg *msg)
{
    if (!msg)
        return;
    PR_DEBUG("attr data recv, model_id:%x opcode:%x data_len:%d", msg->model_id, msg->opcode, msg->len);
    if (msg->len <= 1) {
        PR_ERR("Invalid data len:%d", msg->len);
        return;
    }
    if (msg->payload[0] != 0x80)
        return;
    char id[8];
    snprintf(id, sizeof(id), "%04x", src & 0xFFF8);
    kora_gw_mesh_lqi_rsp_count(id);
    const uint8_t *d = msg->payload + 2;
    uint16_t n = (uint16_t)(msg->len - 2);
    if (msg->payload[1] == 0)
        attr_info_recv(src, d, n);
    else if (msg->payload[1] == 1)
        attr_onoff_recv(src, d, n);
}

void mesh_adapter_dev_key_get(uint16_t addr, uint8_t key[16])
{
    if (!key)
        return;
    kora_gw_bt_node_info n;
    memset(&n, 0, sizeof(n));
    n.addr = addr;
    kora_gw_bt_node_info_get(&n);
    memcpy(key, n.dev_key, 16);
    memset(&n, 0, sizeof(n));
}

int mesh_adapter_hb_refresh(const char *id) { return kora_gw_mesh_hb_refresh(id); }

void mesh_adapter_vendor_broadcast(void)
{
    static const uint8_t p[] = {0x8E, 0x10, 0x0C, 0x0B, 0, 0, 0, 0};
    mesh_model_msg m;
    memset(&m, 0, sizeof(m));
    m.model_id = MESH_MODEL_VENDOR;
    m.opcode = MESH_VENDOR_OP(0xCA);
    m.len = sizeof(p);
    memcpy(m.payload, p, sizeof(p));
    mesh_hal_model_msg_send(0xFFFF, 0xFFF8, &m, nullptr, 0);
}
