// The abstraction layer's mesh adapter over the mesh port: argument checks, the two record layouts
// and the port's events turned into pal_mesh_event records.
#include "pal_ble_mesh.h"

#include "pal_log.h"

#include <string.h>

#include <atomic>

namespace {

std::atomic<PAL_MESH_EVENT_CB> s_cb{nullptr};

KORA_BLE_MESH_DEV_S port_dev(const mesh_node_info &n)
{
    KORA_BLE_MESH_DEV_S d;
    memset(&d, 0, sizeof(d));
    memcpy(d.mac, n.mac, sizeof(d.mac));
    memcpy(d.uuid, n.uuid, sizeof(d.uuid));
    d.addr = n.addr;
    memcpy(d.dev_key, n.dev_key, sizeof(d.dev_key));
    return d;
}

// The port's copy of a message: the length widened to 16 bits.
int port_msg(const pal_mesh_model_msg *msg, KORA_BLE_MESH_MSG_S *out)
{
    if (!msg || (msg->data_len && !msg->data))
        return -2;
    memset(out, 0, sizeof(*out));
    out->opcode = msg->opcode;
    out->repeat = msg->opt_a;
    out->rsv = msg->opt_b;
    out->data_len = msg->data_len;
    out->data = (uint8_t *)msg->data;
    return 0;
}

} // namespace

int pal_ble_mesh_event_handle(KORA_BLE_MESH_EVENT_S *evt, uint32_t, uint32_t)
{
    if (!evt)
        return 0;
    pal_mesh_event e;
    memset(&e, 0, sizeof(e));
    e.type = evt->type;
    e.word = evt->error;
    switch (evt->type) {
    case 1:
    case 2:
    case 3:
        break;
    case PAL_MESH_EVT_UNPROV_BEACON:
        memcpy(e.data.beacon.mac, evt->body.beacon.mac, 6);
        memcpy(e.data.beacon.uuid, evt->body.beacon.uuid, 16);
        e.data.beacon.oob_info = evt->body.beacon.oob_info;
        e.data.beacon.uri_hash = evt->body.beacon.uri_hash;
        e.data.beacon.rsv = (uint8_t)evt->body.beacon.rsv;
        break;
    case 5: {
        // The port's own layout: 6 bytes, a byte at 6, a word at 8, a byte at 12.
        const uint8_t *raw = (const uint8_t *)&evt->body;
        memcpy(e.data.t5.b, raw, 6);
        e.data.t5.b6 = raw[6];
        memcpy(&e.data.t5.w8, raw + 8, 4);
        e.data.t5.b12 = raw[12];
        break;
    }
    case PAL_MESH_EVT_PROV_RESULT:
        e.data.prov.addr = evt->body.prov.addr;
        memcpy(e.data.prov.dev_key, evt->body.prov.dev_key, 16);
        break;
    case PAL_MESH_EVT_CFG_MSG:
    case PAL_MESH_EVT_MODEL_MSG:
        if (evt->body.msg.data_len > PAL_MESH_PAYLOAD_MAX || (evt->body.msg.data_len && !evt->body.msg.data)) {
            PR_ERR("mesh rx drop, opcode:0x%x src:0x%04x len:%u", evt->body.msg.opcode, evt->body.msg.src_addr,
                   evt->body.msg.data_len);
            return 0;
        }
        e.data.msg.opcode = evt->body.msg.opcode;
        e.data.msg.src_addr = evt->body.msg.src_addr;
        e.data.msg.dst_addr = evt->body.msg.rsv16;
        e.data.msg.ttl = evt->body.msg.rsv8;
        e.data.msg.data_len = (uint8_t)evt->body.msg.data_len;
        e.data.msg.data = evt->body.msg.data;
        break;
    default:
        PR_ERR("Error Type[%d]", (int)evt->type);
        return 0;
    }
    PAL_MESH_EVENT_CB cb = s_cb.load();
    if (cb)
        cb(&e);
    return 0;
}

int pal_ble_mesh_init(uint32_t role_flags, PAL_MESH_EVENT_CB cb)
{
    if (!cb)
        return -2;
    s_cb = cb;
    pkl_ble_mesh_callback_register(pal_ble_mesh_event_handle);
    uint32_t role;
    if (role_flags & PAL_MESH_ROLE_PROVISIONER)
        role = PAL_MESH_ROLE_PROVISIONER;
    else if (role_flags & PAL_MESH_ROLE_NODE)
        role = PAL_MESH_ROLE_NODE;
    else
        return -2;
    return pkl_ble_mesh_init(role);
}

int pal_ble_mesh_local_info_set(mesh_local_info info)
{
    KORA_BLE_MESH_INFO_S p;
    p.own_addr = info.src_addr;
    memcpy(p.net_key, info.net_key, 16);
    memcpy(p.app_key, info.app_key, 16);
    int rt = pkl_ble_mesh_local_info_set(p);
    memset(&p, 0, sizeof(p));
    return rt;
}

int pal_ble_mesh_unprov_scan(uint8_t enable, uint32_t timeout_ms)
{
    return pkl_ble_mesh_scan_set(enable, timeout_ms);
}

int pal_ble_mesh_prov_invite(pal_mesh_invite invite)
{
    KORA_BLE_MESH_INVITE_S p;
    memcpy(p.mac, invite.mac, 6);
    memcpy(p.uuid, invite.uuid, 16);
    p.addr = invite.addr;
    return pkl_ble_mesh_prov_invite(p);
}

int pal_ble_mesh_device_config_sync(mesh_node_info node)
{
    KORA_BLE_MESH_DEV_S d = port_dev(node);
    return pkl_ble_mesh_dev_config_sync(d.addr, &d);
}

int pal_ble_mesh_device_delete(mesh_node_info node)
{
    return pkl_ble_mesh_devkey_delete(node.addr, node.dev_key);
}

int pal_ble_mesh_local_get_nid(uint32_t *, uint32_t *)
{
    return pkl_ble_mesh_local_get_nid();
}

int pal_ble_mesh_device_get_seq(uint32_t *seq, uint32_t *iv_index)
{
    if (!seq || !iv_index)
        return -2;
    return pkl_ble_mesh_iv_seq_get(seq, iv_index);
}

int pal_ble_mesh_spare_op(void *p, uint32_t n)
{
    return pkl_ble_mesh_noop(p, n);
}

int pal_ble_mesh_iv_index_set(uint32_t iv_index, uint8_t flag)
{
    return pkl_ble_mesh_iv_index_set(iv_index, flag);
}

int pal_ble_mesh_ttl_set(uint8_t ttl)
{
    return pkl_ble_mesh_default_ttl_set(ttl);
}

int pal_ble_mesh_net_transmit_set(uint8_t count, uint8_t interval_steps)
{
    return pkl_ble_mesh_net_transmit_set(count, interval_steps);
}

int pal_ble_mesh_model_msg_send(mesh_node_info node, const pal_mesh_model_msg *msg)
{
    KORA_BLE_MESH_MSG_S m;
    if (port_msg(msg, &m) != 0)
        return -2;
    return pkl_ble_mesh_model_msg_send(port_dev(node), &m);
}

int pal_ble_mesh_config_msg_send(mesh_node_info node, const pal_mesh_model_msg *msg)
{
    KORA_BLE_MESH_MSG_S m;
    if (port_msg(msg, &m) != 0)
        return -2;
    return pkl_ble_mesh_config_msg_send(port_dev(node), &m);
}

int pal_ble_mesh_beacon_message_send(mesh_node_info node, const pal_mesh_model_msg *msg)
{
    if (!msg || (msg->data_len && !msg->data))
        return -2;
    KORA_BLE_MESH_BEACON_MSG_S b;
    memset(&b, 0, sizeof(b));
    b.rsv = msg->opcode;
    b.count = msg->opt_a;
    b.intv_steps = msg->opt_b;
    b.data_len = msg->data_len;
    b.data = (uint8_t *)msg->data;
    return pkl_ble_mesh_beacon_message_send(port_dev(node), &b);
}
