// The receive path of the mesh services: received model messages posted to the middle event task,
// configuration status handled at once, and the dispatcher with its sender filter.
#include "mesh_hal_adapter.h"

#include "dp_control.h"
#include "kora_gw_bt_api.h"
#include "mesh_attr_proc.h"
#include "mesh_dev_time_sync.h"
#include "mesh_grp_ota.h"
#include "mesh_ll_protocol.h"
#include "mesh_reliable.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

std::mutex s_mu;
mesh_hal_rx_handlers s_rx;

mesh_hal_rx_handlers rx_handlers()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_rx;
}

bool vendor_in(uint32_t op, uint8_t first, uint8_t last)
{
    return op >= MESH_VENDOR_OP(first) && op <= MESH_VENDOR_OP(last);
}

void record_fill(const pal_mesh_rx_msg *rx, mesh_model_msg *m)
{
    memset(m, 0, sizeof(*m));
    m->opcode = rx->opcode;
    m->len = rx->data_len;
    if (rx->data_len && rx->data)
        memcpy(m->payload, rx->data, rx->data_len);
    m->src_addr = rx->src_addr;
    m->dst_addr = rx->dst_addr;
    m->model_id = mesh_hal_opcode_to_model(rx->opcode);
}

// Sent by devices that are no sub-devices yet, or harmless, or checked by their receiver: group
// status (0x81), the local-id answer (0x86), the time request (0x02), fittings answers (0x90).
bool status_unchecked(uint8_t first) { return first == 0x81 || first == 0x86 || first == 0x02 || first == 0x90; }

bool sender_known(const mesh_model_msg *m, char id[8])
{
    if (kora_iot_is_subdev_exist(id))
        return true;
    PR_DEBUG("filter kora_mesh_data_recv mesh_addr: 0x%x, mode_id = %x, opcode = %x", m->src_addr, m->model_id,
             m->opcode);
    return false;
}

void generic_recv(mesh_model_msg *m, const char *id)
{
    bt_app_cbs cbs = kora_gw_bt_app_cbs_get();
    if (cbs.raw_monitor)
        cbs.raw_monitor(0, id, 0, (const uint8_t *)m, sizeof(*m));
    dp_control_msg_recv(m->src_addr, m, 0);
}

} // namespace

void mesh_hal_rx_handlers_set(const mesh_hal_rx_handlers *h)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (h)
        s_rx = *h;
    else
        memset(&s_rx, 0, sizeof(s_rx));
}

void mesh_hal_msg_post(const pal_mesh_rx_msg *rx)
{
    if (!rx)
        return;
    mesh_model_msg *m = (mesh_model_msg *)pal_malloc(sizeof(*m));
    if (!m) {
        PR_ERR("malloc error");
        return;
    }
    record_fill(rx, m);
    if (gw_mid_event_post(GW_MID_EVT_MESH, m, sizeof(*m)) != 0) {
        PR_ERR("mesh data post err!");
        pal_free(m);
    }
}

void mesh_hal_cfg_msg_recv(const pal_mesh_rx_msg *rx)
{
    if (!rx)
        return;
    mesh_model_msg m;
    record_fill(rx, &m);
    m.src_addr = m.dst_addr = 0; // the source goes beside the record
    if (m.model_id != 0)
        return;
    mesh_hal_rx_handlers h = rx_handlers();
    switch (m.opcode) {
    case 0x801F:
        if (h.group_sub_status)
            h.group_sub_status(rx->src_addr, &m);
        break;
    case 0x802A:
    case 0x802C:
        if (h.group_sub_list)
            h.group_sub_list(rx->src_addr, &m);
        break;
    case 0x8028:
        if (h.relay_status)
            h.relay_status(rx->src_addr, &m);
        break;
    default:
        break;
    }
}

int mesh_hal_vendor_status_dispatch(uint16_t src, mesh_model_msg *m)
{
    if (!m || m->len == 0)
        return -1;
    switch (m->payload[0]) {
    case 0x02:
        return mesh_dev_time_req_recv(src, m);
    case 0x05:
        kora_mesh_query_resp_recv(src, m, 0);
        return 0;
    case 0x80:
        mesh_attr_data_recv(src, m);
        return 0;
    case 0x90: {
        mesh_hal_rx_handlers h = rx_handlers();
        if (h.fittings_answer)
            h.fittings_answer(src, m);
        return 0;
    }
    default:
        return -1;
    }
}

int kora_mesh_data_recv(mesh_model_msg *m)
{
    if (!m)
        return -2;
    if (m->len > PAL_MESH_PAYLOAD_MAX) {
        PR_ERR("mesh rx drop, opcode:0x%x src:0x%04x len:%u", m->opcode, m->src_addr, m->len);
        return 0;
    }
    uint32_t op = m->opcode;
    char id[8];
    snprintf(id, sizeof(id), "%04x", m->src_addr & 0xFFF8);
    mesh_hal_rx_handlers h = rx_handlers();

    if (vendor_in(op, 0xC0, 0xC7)) {
        if (h.fp_vendor_msg)
            h.fp_vendor_msg(m->src_addr, m);
        return 0;
    }
    if (op == MESH_VENDOR_OP(0xCD) && m->len >= 2) {
        uint8_t first = m->payload[0];
        if (first == 0x81) {
            if (h.group_sub_status)
                h.group_sub_status(m->src_addr, m);
            return 0;
        }
        if (!status_unchecked(first) && !sender_known(m, id))
            return 0;
        kora_gw_mesh_reliable_rsp_offer(m->src_addr, m);
        mesh_hal_vendor_status_dispatch(m->src_addr, m);
        if (status_unchecked(first) && !sender_known(m, id))
            return 0;
        generic_recv(m, id);
        return 0;
    }
    if (!sender_known(m, id))
        return 0;
    if (vendor_in(op, 0xD0, 0xD1))
        mesh_ll_ack_recv(m->src_addr, m);
    else if (vendor_in(op, 0xD2, 0xD3))
        mesh_grp_ota_data_recv(m->src_addr, m);
    else if (op == MESH_VENDOR_OP(0xCE))
        dp_control_ack_dp_recv(m->src_addr, m, 0);
    else if (op == MESH_VENDOR_OP(0xCB))
        dp_control_seq_ack_recv(m->src_addr, m);
    else
        generic_recv(m, id);
    return 0;
}
