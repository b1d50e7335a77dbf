// Mesh model messages: SIG messages of the four client models go through the NCP's generic
// client, vendor messages through its vendor model; the NCP's reports come back as messages with
// opcodes. Also the raw advertising payloads (beacon messages) on advertising set 0.
#include "mesh_host/kora_ble_mesh_glue.h"
#include "kora_ble_mesh_host.h"
#include "mesh_host/kora_gecko_mesh_cmd.h"
#include "kora_ble_host_mesh.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>
#include <unistd.h>

#include <string>

#include "pkl_root.h"

namespace {

struct ClientModel {
    uint16_t model;
    uint16_t get, set, set_unack, status;
    uint8_t state_len;
    uint8_t set_type, get_type;
};

const ClientModel CLIENT_MODELS[] = {
    {0x1001, 0x8201, 0x8202, 0x8203, 0x8204, 1, 0x00, 0x00},
    {0x1302, 0x824B, 0x824C, 0x824D, 0x824E, 2, 0x80, 0x80},
    {0x1305, 0x8261, 0x8264, 0x8265, 0x8266, 4, 0x85, 0x86},
    {0x1309, 0x826D, 0x8276, 0x8277, 0x8278, 6, 0x88, 0x8A},
};

constexpr int GENERIC_NCP_BUSY = 0x020C;
constexpr uint16_t STATUS_AREA = 256;

// The gateway's own advertising payload: flags, an 8-character name, one 128-bit service UUID.
const uint8_t OWN_ADV[31] = {
    0x02, 0x01, 0x06,
    0x09, 0x09, 'Q', 'u', 'a', 'r', 'n', 'G', 'W', '1',
    0x11, 0x07, 0x51, 0x75, 0x61, 0x72, 0x6E, 0x2D, 0x4D, 0x65, 0x73, 0x68, 0x2D, 0x47, 0x57, 0x00, 0x01, 0x00,
};

bool debug_switch_on()
{
    return access(pkl_path_s("/tmp/debug_switch").c_str(), F_OK) == 0;
}

void dump_raw(const char *head, uint16_t addr, uint32_t n, uint32_t op, const uint8_t *data, uint16_t len, bool with_op)
{
    if (with_op)
        pal_log_print_raw(head, addr, n, op);
    else
        pal_log_print_raw(head, addr, n, len);
    for (uint16_t i = 0; i < len; i++)
        pal_log_print_raw("%02x ", data[i]);
    pal_log_print_raw("\n");
}

uint32_t opcode_value(const uint8_t *b, uint32_t n)
{
    if (n >= 3 && (b[0] & 0xC0) == 0xC0)
        return (uint32_t)b[0] << 16 | (uint32_t)b[1] << 8 | b[2];
    if (n >= 2 && (b[0] & 0xC0) == 0x80)
        return (uint32_t)b[0] << 8 | b[1];
    return b[0];
}

int adv_send(uint8_t handle, uint32_t intv_min, uint32_t intv_max, uint16_t duration, const uint8_t *data,
             uint16_t len)
{
    int rt = kora_gecko_cmd_le_gap_stop_adv(handle);
    rt |= kora_gecko_cmd_le_gap_set_adv_timing(handle, intv_min, intv_max, duration);
    rt |= kora_gecko_cmd_le_gap_set_adv_data(handle, data, len);
    rt |= kora_gecko_cmd_le_gap_start_adv(handle);
    if (rt != 0) {
        PR_ERR("adv is error, result: %d!", rt);
        return -1;
    }
    return 0;
}

} // namespace

KORA_BLE_MESH_EVENT_S *kora_ble_mesh_host_msg_event_new(uint32_t type, uint32_t opcode, uint16_t src,
                                                        const uint8_t *data, uint16_t len)
{
    KORA_BLE_MESH_EVENT_S *evt = (KORA_BLE_MESH_EVENT_S *)pal_malloc(sizeof *evt);
    if (!evt) {
        PR_ERR("Malloc err.");
        return nullptr;
    }
    memset(evt, 0, sizeof *evt);
    evt->type = type;
    evt->body.msg.opcode = opcode;
    evt->body.msg.src_addr = src;
    if (len && data) {
        evt->body.msg.data = (uint8_t *)pal_malloc(len);
        if (!evt->body.msg.data) {
            PR_ERR("Malloc err.");
            pal_free(evt);
            return nullptr;
        }
        memcpy(evt->body.msg.data, data, len);
        evt->body.msg.data_len = len;
    }
    return evt;
}

void kora_ble_mesh_host_event_post(KORA_BLE_MESH_EVENT_S *evt)
{
    if (evt && kora_ble_mesh_glue_event_post(evt) != 0)
        cmd_host_mesh_msg_free(0, evt);
}

namespace {

// Generic Transition Time: six bits of steps, two of resolution (100 ms, 1 s, 10 s, 10 min);
// 0x3F steps is "unknown", sent as an immediate change.
uint32_t transition_time_ms(uint8_t t)
{
    static const uint32_t RES_MS[4] = {100, 1000, 10000, 600000};
    uint32_t steps = t & 0x3F;
    return steps == 0x3F ? 0 : steps * RES_MS[t >> 6];
}

} // namespace

int kora_ble_mesh_host_model_msg_send(const KORA_BLE_MESH_DEV_S *dev, const KORA_BLE_MESH_MSG_S *msg)
{
    if (!dev || !msg) {
        PR_ERR("data is NULL.");
        return -2;
    }
    uint16_t dst = dev->addr;
    const uint8_t *p = msg->data;
    uint16_t plen = p ? msg->data_len : 0;
    if (!debug_switch_on()) {
        pal_log_print_raw("######### mesh send to sub dev[%04x], ele_idx[%d], len[%d]: ", dst, 0, plen);
        for (uint16_t i = 0; i < plen; i++)
            pal_log_print_raw("%02x ", p[i]);
        pal_log_print_raw("\n");
    }
    if (msg->opcode >= 0xC00000) {
        uint8_t op = (uint8_t)(msg->opcode >> 16);
        PR_DEBUG("opcode:%x", op);
        kora_gecko_cmd_mesh_vendor_model_send(dst, (uint8_t)(op & 0x3F), p, plen);
        return 0;
    }
    // Every opcode of the table is two bytes long: others match no row.
    uint16_t op = msg->opcode <= 0xFFFF ? (uint16_t)msg->opcode : 0;
    int rt = 0;
    bool sent = false;
    for (const ClientModel &m : CLIENT_MODELS) {
        if (op < 0x8000)
            break;
        if (op == m.get) {
            PR_DEBUG("model id %04x, op_type %d", m.model, 1);
            PR_DEBUG("op_type:%d", 1);
            rt = kora_gecko_cmd_mesh_generic_client_get(m.model, dst, m.get_type);
            sent = true;
        } else if (op == m.set || op == m.set_unack) {
            PR_DEBUG(" op_type %d, model id %04x, opcode len %d ,state len %d.", 2, m.model, 2, m.state_len);
            PR_DEBUG("op_type:%d", 2);
            if (plen < m.state_len + 1) {
                PR_ERR("invalid param.");
                return 0;
            }
            uint8_t tid = p[m.state_len];
            // The message carries a Generic Transition Time byte and a delay in 5 ms steps;
            // the NCP's set takes both in milliseconds.
            uint32_t transition = 0;
            uint16_t delay = 0;
            if (plen >= m.state_len + 3) {
                transition = transition_time_ms(p[m.state_len + 1]);
                delay = (uint16_t)(p[m.state_len + 2] * 5u);
            }
            uint16_t flags = dst >= 0xC000 ? 0 : 1;
            rt = kora_gecko_cmd_mesh_generic_client_set(m.model, dst, tid, transition, delay, flags, m.set_type, p,
                                                        m.state_len);
            sent = true;
        } else if (op == m.status) {
            PR_DEBUG("op_type:%d", 3);
            return 0;
        } else {
            continue;
        }
        break;
    }
    if (!sent) {
        PR_DEBUG("op_type:%d", 0);
        return 0;
    }
    if (rt == GENERIC_NCP_BUSY) {
        PR_ERR("gecko_cmd_mesh_generic err:%d!reset ncp", rt);
        cmd_host_ncp_reset_request(0);
    }
    return 0;
}

int kora_ble_mesh_host_config_msg_send(const KORA_BLE_MESH_DEV_S *dev, const KORA_BLE_MESH_MSG_S *msg)
{
    if (!dev || !msg) {
        PR_ERR("dev is NULL!");
        return -2;
    }
    switch (msg->opcode) {
    case 0x0000:
    case 0x8008:
    case 0x8024:
    case 0x803D:
    case 0x8049:
        return kora_ble_mesh_host_prov_config(dev, msg);
    case 0x801B:
    case 0x801C:
    case 0x8029:
    case 0x802B:
        return kora_ble_mesh_host_group_config(dev, msg);
    default:
        PR_ERR("Unsupported opcode:0x%x", msg->opcode);
        return -2;
    }
}

void kora_ble_mesh_host_status_report(uint16_t server, uint16_t model, uint32_t remaining, const uint8_t *state,
                                      uint16_t len)
{
    // Data: the state twice, then the remaining time's low byte. A state that does not fit the
    // 256-byte area twice is dropped.
    if (!state)
        len = 0;
    if (2u * len + 1 > STATUS_AREA) {
        PR_ERR("mesh status state len:%u too long, drop.", len);
        return;
    }
    uint8_t op[2] = {0, 0};
    for (const ClientModel &m : CLIENT_MODELS)
        if (m.model == model) {
            op[0] = (uint8_t)(m.status >> 8);
            op[1] = (uint8_t)m.status;
        }
    uint8_t data[STATUS_AREA];
    uint16_t n = 0;
    if (len) {
        memcpy(data, state, len);
        memcpy(data + len, state, len);
        n = (uint16_t)(2 * len);
    }
    data[n++] = (uint8_t)remaining;
    uint32_t opcode = opcode_value(op, 2);
    KORA_BLE_MESH_EVENT_S *evt = kora_ble_mesh_host_msg_event_new(KORA_BLE_MESH_EVT_MODEL_MSG, opcode, server, data, n);
    if (!evt)
        return;
    dump_raw("######### mesh sub dev[%04x] report[%d], opcode:0x%x: ", server, n, opcode, data, n, true);
    kora_ble_mesh_host_event_post(evt);
}

void kora_ble_mesh_host_vendor_report(uint16_t src, uint8_t opcode, const uint8_t *payload, uint16_t len)
{
    if (opcode == 0)
        return;
    if (opcode >= 1 && opcode <= 7)
        kora_ble_mesh_host_release_temp_addr(src); // fast-provisioning messages
    uint8_t op[3] = {(uint8_t)(0xC0 | opcode), 0xD0, 0x07};
    uint32_t value = opcode_value(op, 3);
    KORA_BLE_MESH_EVENT_S *evt =
        kora_ble_mesh_host_msg_event_new(KORA_BLE_MESH_EVT_MODEL_MSG, value, src, payload, payload ? len : 0);
    if (!evt)
        return;
    dump_raw("######### mesh sub dev[%04x] report vendor[%d], opcode:0x%x: ", src, evt->body.msg.data_len, value,
             payload, evt->body.msg.data_len, true);
    kora_ble_mesh_host_event_post(evt);
}

int kora_ble_mesh_host_beacon_send(const void *, const KORA_BLE_MESH_BEACON_MSG_S *msg)
{
    if (!msg)
        return -1;
    uint32_t intv_min = (uint32_t)(msg->intv_steps + 1) * 16;
    uint32_t intv_max = intv_min + 16;
    uint16_t duration = (uint16_t)((msg->count + 1) * (msg->intv_steps + 2));
    PR_DEBUG("interval_min:%u,interval_max:%u,duration:%u", intv_min, intv_max, duration);
    return adv_send(0, intv_min, intv_max, duration, msg->data, msg->data ? msg->data_len : 0);
}

int kora_ble_mesh_host_start_advertising(void)
{
    pal_system_sleep(340);
    if (kora_ble_mesh_glue_gw_stat() != 2)
        return 0;
    PR_INFO("start advertising.");
    return adv_send(kora_ble_mesh_glue_adv_handle(), 160, 160, 100, OWN_ADV, sizeof OWN_ADV);
}
