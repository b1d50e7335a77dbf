// Mesh provisioning, host side: beacon filtering, the invite, the device key report, the
// configuration requests of the core's workflow and the status events that answer them. A small
// state machine ties each status event to the request in progress.
#include "mesh_host/kora_ble_mesh_glue.h"
#include "ncp_bytes.h"
#include "kora_ble_mesh_host.h"
#include "mesh_host/kora_gecko_mesh_cmd.h"
#include "kora_ble_host_mesh.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

namespace {

constexpr uint32_t OP_DCD_STATUS = 0x02;
constexpr uint32_t OP_APPKEY_ADD = 0x0000;
constexpr uint32_t OP_APPKEY_STATUS = 0x8003;
constexpr uint32_t OP_DCD_GET = 0x8008;
constexpr uint32_t OP_NETTX_SET = 0x8024;
constexpr uint32_t OP_NETTX_STATUS = 0x8025;
constexpr uint32_t OP_MODEL_APP_BIND = 0x803D;
constexpr uint32_t OP_MODEL_APP_STATUS = 0x803E;
constexpr uint32_t OP_NODE_RESET = 0x8049;
constexpr uint8_t PROV_ELEMENTS = 8;
constexpr uint8_t NODE_NETTX_COUNT = 2;
constexpr uint16_t NODE_NETTX_INTV_MS = 60;
constexpr uint8_t ADD_FAIL_RESET = 2;

struct ProvState {
    uint32_t prov_state;
    uint8_t uuid[16];
    uint16_t addr;
    uint32_t dcd_handle;
    uint32_t appkey_handle;
    uint32_t nettx_handle;
    uint8_t req_count;
    uint8_t req_steps;
    uint8_t bind_busy;
    uint32_t bind_handle;
    uint16_t bind_element_addr;
    uint16_t bind_appkey_index;
    uint32_t bind_model_id;
    uint8_t dcd_status;
    uint8_t dcd[255];
    uint32_t dcd_len; // received length plus 1 (the status byte)
};

ProvState s_prov;
uint8_t add_fail_count;

bool all_of(const uint8_t *p, size_t n, uint8_t v)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != v)
            return false;
    return true;
}

bool state_is(uint32_t a, uint32_t b)
{
    if (s_prov.prov_state == a || s_prov.prov_state == b)
        return true;
    PR_ERR("Invalid mesh prov state:%u", s_prov.prov_state);
    return false;
}

void report(uint32_t opcode, const uint8_t *data, uint16_t len, uint32_t error)
{
    KORA_BLE_MESH_EVENT_S *evt =
        kora_ble_mesh_host_msg_event_new(KORA_BLE_MESH_EVT_CONFIG_STATUS, opcode, s_prov.addr, data, len);
    if (!evt)
        return;
    evt->error = error;
    kora_ble_mesh_host_event_post(evt);
}


} // namespace

void kora_ble_mesh_host_prov_state_reset(void)
{
    memset(&s_prov, 0, sizeof s_prov);
    add_fail_count = 0;
}

int kora_ble_mesh_host_prov_beacon(const uint8_t mac[6], const uint8_t *uuid, uint8_t uuid_len, uint16_t oob_info,
                                   uint32_t uri_hash)
{
    PR_DEBUG("mesh ctrl event unprov beacon.");
    if (!uuid || uuid_len != 16) {
        PR_DEBUG("uuid len is not 16 bytes. Filter beacon");
        return -1;
    }
    if (all_of(uuid, 16, 0)) {
        PR_DEBUG("uuid is 0. Filter beacon");
        return -1;
    }
    if (!mac || all_of(mac, 6, 0xFF)) {
        PR_DEBUG("mac is all 0xff. Filter beacon");
        return -1;
    }
    KORA_BLE_MESH_EVENT_S *evt = (KORA_BLE_MESH_EVENT_S *)pal_malloc(sizeof *evt);
    if (!evt) {
        PR_ERR("Malloc err.");
        return -3;
    }
    memset(evt, 0, sizeof *evt);
    evt->type = KORA_BLE_MESH_EVT_UNPROV_BEACON;
    for (int i = 0; i < 6; i++)
        evt->body.beacon.mac[i] = mac[5 - i];
    memcpy(evt->body.beacon.uuid, uuid, 16);
    evt->body.beacon.oob_info = oob_info;
    evt->body.beacon.uri_hash = uri_hash;
    kora_ble_mesh_host_event_post(evt);
    return 0;
}

int kora_ble_mesh_host_prov_invite(const KORA_BLE_MESH_INVITE_S *dev)
{
    PR_INFO("mesh host prov invite.");
    if (!dev) {
        PR_ERR("dev is NULL!");
        return -2;
    }
    memset(&s_prov, 0, sizeof s_prov);
    kora_ble_mesh_glue_scan_control(0);
    uint16_t old_addr = 0;
    if (kora_gecko_cmd_mesh_prov_ddb_get(dev->uuid, 16, nullptr, nullptr, &old_addr, nullptr) == 0) {
        PR_INFO("found provisionee in the ddb,delete...!\r\n");
        kora_gecko_cmd_mesh_prov_ddb_delete(dev->uuid);
        kora_gecko_cmd_mesh_test_clear_rpl_address(old_addr);
        pal_system_sleep(50);
    }
    int r0 = kora_gecko_cmd_mesh_prov_set_oob_requirements();
    int r1 = kora_gecko_cmd_mesh_prov_provision(dev->addr, dev->uuid);
    if (r0 != 0 || r1 != 0) {
        kora_ble_mesh_glue_scan_control(1);
        int rt = r0 | r1;
        PR_ERR("mesh add, result %d.", rt);
        if (rt == 0x0209 || rt == 0x0181 || rt == 0x0182) {
            add_fail_count++;
            PR_ERR("kora_ble_mesh_host_add failed %d times", add_fail_count);
            if (add_fail_count > ADD_FAIL_RESET) {
                PR_ERR("connect err:%d, reset ncp", rt);
                cmd_host_ncp_reset_request(0);
                add_fail_count = 0;
            }
        } else {
            add_fail_count = 0;
        }
        return -1;
    }
    kora_ble_mesh_node_add(dev->uuid, dev->addr, PROV_ELEMENTS);
    memcpy(s_prov.uuid, dev->uuid, 16);
    s_prov.addr = dev->addr;
    return 0;
}

void kora_ble_mesh_host_prov_provisioned(const uint8_t *uuid, uint8_t uuid_len, uint16_t addr)
{
    uint8_t key[16];
    if (!uuid || kora_gecko_cmd_mesh_prov_ddb_get(uuid, uuid_len, key, nullptr, nullptr, nullptr) != 0) {
        PR_ERR("kora_gecko_cmd_mesh_prov_ddb_get, get devkey failed.");
        return;
    }
    KORA_BLE_MESH_EVENT_S *evt = (KORA_BLE_MESH_EVENT_S *)pal_malloc(sizeof *evt);
    if (!evt) {
        PR_ERR("Malloc err.");
        return;
    }
    memset(evt, 0, sizeof *evt);
    evt->type = KORA_BLE_MESH_EVT_PROVISIONED;
    evt->body.prov.addr = addr;
    memcpy(evt->body.prov.dev_key, key, 16);
    kora_ble_mesh_host_event_post(evt);
    s_prov.prov_state = 1;
}

int kora_ble_mesh_host_prov_config(const KORA_BLE_MESH_DEV_S *dev, const KORA_BLE_MESH_MSG_S *msg)
{
    if (!dev || !msg) {
        PR_ERR("dev is NULL!");
        return -2;
    }
    uint16_t node = dev->addr;
    int rt = 0;
    switch (msg->opcode) {
    case OP_DCD_GET: {
        if (!state_is(1, 1))
            return -1;
        uint32_t h = 0;
        rt = kora_gecko_cmd_mesh_config_client_get_dcd(node, &h);
        if (rt != 0) {
            PR_ERR("gecko_cmd_mesh_config_client_get_dcd err:0x%x", rt);
            return -1;
        }
        s_prov.dcd_handle = h;
        return 0;
    }
    case OP_APPKEY_ADD: {
        if (!state_is(3, 3))
            return -1;
        uint32_t h = 0;
        rt = kora_gecko_cmd_mesh_config_client_add_appkey(node, &h);
        if (rt != 0) {
            PR_ERR("gecko_cmd_mesh_config_client_add_appkey err:0x%x", rt);
            return -1;
        }
        s_prov.appkey_handle = h;
        return 0;
    }
    case OP_MODEL_APP_BIND: {
        if (!msg->data) {
            PR_ERR("invalid param.");
            return -1;
        }
        if (!state_is(4, 5))
            return -1;
        if (s_prov.bind_busy) {
            PR_ERR("model bind busy.");
            return -1;
        }
        if (msg->data_len != KORA_BLE_MESH_MODEL_APPKEY_BIND_LEN) {
            PR_ERR("p_data->data_len:%d not equel to KORA_BLE_MESH_MODEL_APPKEY_BIND_T len:%d.", msg->data_len,
                   KORA_BLE_MESH_MODEL_APPKEY_BIND_LEN);
            return -1;
        }
        const uint8_t *p = msg->data;
        uint16_t element_addr = (uint16_t)(p[0] | p[1] << 8);
        uint16_t appkey_index = (uint16_t)(p[2] | p[3] << 8);
        uint32_t model_id = ncp_le32(p + 4);
        PR_INFO("node_addr:0x%x, element_addr:0x%x, appkey_index:0x%x, model_id:0x%x.", node, element_addr,
                appkey_index, model_id);
        uint16_t vendor = 0xFFFF, model = (uint16_t)model_id;
        if (model_id > 0xFFFE) {
            vendor = (uint16_t)model_id;
            model = (uint16_t)(model_id >> 16);
        }
        uint32_t h = 0;
        rt = kora_gecko_cmd_mesh_config_client_bind_model(node, 0, 0, vendor, model, &h);
        if (rt != 0) {
            PR_ERR("gecko_cmd_mesh_config_client_bind_model err:0x%x", rt);
            return -1;
        }
        s_prov.bind_busy = 1;
        s_prov.bind_handle = h;
        s_prov.bind_element_addr = element_addr;
        s_prov.bind_appkey_index = appkey_index;
        s_prov.bind_model_id = model_id;
        return 0;
    }
    case OP_NETTX_SET: {
        PR_INFO("trans_count:%d,trans_intv_ms:%d", NODE_NETTX_COUNT, NODE_NETTX_INTV_MS);
        uint32_t h = 0;
        rt = kora_gecko_cmd_mesh_config_client_set_network_transmit(node, NODE_NETTX_COUNT, NODE_NETTX_INTV_MS, &h);
        if (rt != 0) {
            PR_ERR("gecko_cmd_mesh_config_client_set_network_transmit err:0x%x", rt);
            return -1;
        }
        uint8_t param = msg->data && msg->data_len ? msg->data[0] : 0;
        s_prov.nettx_handle = h;
        s_prov.req_count = param & 0x07;
        s_prov.req_steps = param >> 3;
        s_prov.prov_state = 6;
        return 0;
    }
    case OP_NODE_RESET:
        PR_INFO("mesh host delete");
        if (!kora_ble_mesh_node_exists(node))
            kora_ble_mesh_host_ddb_add(nullptr, dev->dev_key, node);
        kora_gecko_cmd_mesh_config_client_reset_node(node, nullptr);
        kora_ble_mesh_host_node_remove(node);
        return 0;
    default:
        PR_ERR("Unsupported opcode:0x%x", msg->opcode);
        return -2;
    }
}

void kora_ble_mesh_host_prov_dcd_data(const uint8_t *data, uint16_t len, uint8_t, uint32_t handle)
{
    if (!data || len == 0) {
        PR_ERR("invalid dcd data.");
        return;
    }
    if (!state_is(1, 2))
        return;
    if (handle != s_prov.dcd_handle) {
        PR_ERR("dcd_handle:%u,evt handle:%u, not equal", s_prov.dcd_handle, handle);
        return;
    }
    uint16_t n = len > sizeof s_prov.dcd ? (uint16_t)sizeof s_prov.dcd : len;
    memcpy(s_prov.dcd, data, n);
    s_prov.dcd_len = (uint32_t)n + 1;
    s_prov.prov_state = 2;
}

void kora_ble_mesh_host_prov_dcd_end(uint32_t handle)
{
    if (handle != s_prov.dcd_handle) {
        PR_ERR("dcd_handle:%u,evt handle:%u, not equal", s_prov.dcd_handle, handle);
        return;
    }
    if (!state_is(2, 2))
        return;
    uint8_t data[1 + sizeof s_prov.dcd];
    data[0] = s_prov.dcd_status;
    memcpy(data + 1, s_prov.dcd, s_prov.dcd_len - 1);
    report(OP_DCD_STATUS, data, (uint16_t)s_prov.dcd_len, 0);
    s_prov.prov_state = 3;
}

void kora_ble_mesh_host_prov_appkey_status(uint32_t handle)
{
    if (handle != s_prov.appkey_handle) {
        PR_ERR("appkey_handle:%u,evt handle:%u, not equal", s_prov.appkey_handle, handle);
        return;
    }
    if (!state_is(3, 3))
        return;
    const uint8_t data[4] = {0, 0, 0, 0};
    report(OP_APPKEY_STATUS, data, sizeof data, 0);
    s_prov.prov_state = 4;
}

void kora_ble_mesh_host_prov_bind_status(uint32_t handle, uint16_t result)
{
    if (handle != s_prov.bind_handle) {
        PR_ERR("appkey_handle:%u,evt handle:%u, not equal", s_prov.bind_handle, handle);
        return;
    }
    if (!state_is(4, 5))
        return;
    uint8_t d[9];
    d[0] = result ? 1 : 0;
    d[1] = (uint8_t)s_prov.bind_element_addr;
    d[2] = (uint8_t)(s_prov.bind_element_addr >> 8);
    d[3] = (uint8_t)s_prov.bind_appkey_index;
    d[4] = (uint8_t)(s_prov.bind_appkey_index >> 8);
    for (int i = 0; i < 4; i++)
        d[5 + i] = (uint8_t)(s_prov.bind_model_id >> (8 * i));
    report(OP_MODEL_APP_STATUS, d, sizeof d, result ? 1 : 0);
    s_prov.bind_busy = 0;
    s_prov.prov_state = 5;
}

void kora_ble_mesh_host_prov_nettx_status(uint32_t handle, uint16_t result)
{
    if (handle != s_prov.nettx_handle) {
        PR_ERR("net_trans_handle:%u,evt handle:%u, not equal", s_prov.nettx_handle, handle);
        return;
    }
    if (!state_is(6, 6))
        return;
    if (result != 0) {
        PR_ERR("net trans status result:%d", result);
        return;
    }
    uint8_t d = (uint8_t)(s_prov.req_steps << 3 | s_prov.req_count);
    report(OP_NETTX_STATUS, &d, 1, 0);
    s_prov.prov_state = 7;
}

int kora_ble_mesh_host_prov_abort(const uint8_t uuid[16])
{
    PR_INFO("Abort mesh provisioning.");
    int rt = kora_gecko_cmd_mesh_prov_abort(uuid);
    if (rt != 0) {
        PR_ERR("res:0x%04x", rt);
        return -1;
    }
    return 0;
}
