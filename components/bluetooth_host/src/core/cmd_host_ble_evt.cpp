// The NCP's GAP and GATT events as the BLE port's records: connections (kinds 4 and 5),
// advertising reports (kind 7, filtered), GATT discovery results (kinds 3, 4, 5, at most 6
// entries), characteristic status, writes to the local server and characteristic values. Each
// record is built on the heap and posted to the middle layer with its release action. Runs on
// the host task only.
#include "core/cmd_host_priv.h"
#include "ncp_bytes.h"

#include "ble_host_core_calls.h"
#include "kora_ble_host.h"
#include "kora_ble_mid.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>
#include <unistd.h>

#include "pkl_root.h"

namespace {

constexpr uint16_t KIT_COMPANY = 0x07D0;
constexpr uint8_t CONN_ALL = 254;
constexpr uint16_t CONN_SYNTHETIC = 0xFFFE;
constexpr uint32_t REASON_NCP_RESTART = 0x0C07;
constexpr uint8_t SCAN_BLE_AND_MESH = 3;

// GATT discovery of the current central connection.
struct Discovery {
    uint8_t stage; // 0 none, 1 services, 2 characteristics, 3 CCC descriptor
    uint8_t svc_count;
    kora_ble_disc_entry svc[KORA_BLE_DISC_MAX];
    uint8_t chr_count;
    kora_ble_disc_entry chr[KORA_BLE_DISC_MAX];
    uint16_t ccc;
};
Discovery s_disc;

struct LastOpened {
    uint8_t conn;
    uint8_t addr_type;
    uint8_t addr[6]; // most significant first
    bool valid;
};
LastOpened s_opened;



void reversed(uint8_t *out, const uint8_t *in)
{
    for (int i = 0; i < 6; i++)
        out[i] = in[5 - i];
}

template <typename T> T *new_evt(uint32_t kind)
{
    T *e = (T *)pal_malloc(sizeof(T));
    if (!e) {
        PR_ERR("Malloc err.");
        return nullptr;
    }
    memset(e, 0, sizeof *e);
    e->kind = kind;
    return e;
}

void post_gap(kora_ble_port_gap_evt *e)
{
    kora_ble_up_msg m = {cmd_host_gap_msg_free, e};
    kora_ble_mid_up_event_post(&m);
}

void post_gatt(kora_ble_port_gatt_evt *e)
{
    kora_ble_up_msg m = {cmd_host_gatt_msg_free, e};
    kora_ble_mid_up_gatt_event_post(&m);
}

// Events whose BGAPI name is logged when they come.
struct EvtName {
    uint32_t id;
    const char *name;
};
const EvtName EVT_NAMES[] = {
    {BGLIB_EVT_ID(0x08, 0x02), "gecko_evt_le_connection_parameters"},
    {BGLIB_EVT_ID(0x09, 0x00), "gecko_evt_gatt_mtu_exchanged"},
    {BGLIB_EVT_ID(0x09, 0x01), "gecko_evt_gatt_service_id"},
    {BGLIB_EVT_ID(0x09, 0x02), "gecko_evt_gatt_characteristic_id"},
    {BGLIB_EVT_ID(0x09, 0x03), "gecko_evt_gatt_descriptor_id"},
    {BGLIB_EVT_ID(0x09, 0x04), "gecko_evt_gatt_characteristic_value_id"},
    {BGLIB_EVT_ID(0x09, 0x06), "gecko_evt_gatt_procedure_completed"},
    {BGLIB_EVT_ID(0x0A, 0x00), "gecko_evt_gatt_server_attribute_value_id"},
    {BGLIB_EVT_ID(0x0A, 0x02), "gecko_evt_gatt_server_user_write_request_id"},
    {BGLIB_EVT_ID(0x0A, 0x03), "gecko_evt_gatt_server_characteristic_status_id"},
    {BGLIB_EVT_ID(0x15, 0x01), "gecko_evt_mesh_prov_provisioning_failed_id"},
    {BGLIB_EVT_ID(0x15, 0x09), "gecko_evt_mesh_prov_ddb_list_id"},
    {BGLIB_EVT_ID(0x19, 0x00), "gecko_evt_mesh_vendor_model_receive_id"},
    {BGLIB_EVT_ID(0x1E, 0x00), "gecko_evt_mesh_generic_client_server_status_id"},
    {BGLIB_EVT_ID(0x27, 0x04), "gecko_evt_mesh_config_client_appkey_status_id"},
    {BGLIB_EVT_ID(0x27, 0x14), "gecko_evt_mesh_config_client_network_transmit_status_id"},
    {BGLIB_EVT_ID(0x27, 0x0B), "gecko_evt_mesh_config_client_model_sub_status_id"},
    {BGLIB_EVT_ID(0x27, 0x0C), "gecko_evt_mesh_config_client_subs_list_id"},
    {BGLIB_EVT_ID(0x27, 0x0D), "gecko_evt_mesh_config_client_subs_list_end_id"},
    {BGLIB_EVT_ID(0x27, 0x19), "gecko_evt_mesh_config_client_dcd_data_id"},
    {BGLIB_EVT_ID(0x27, 0x1A), "gecko_evt_mesh_config_client_dcd_data_end"},
    {BGLIB_EVT_ID(0x14, 0x0D), "gecko_evt_mesh_node_static_oob_request_id"},
};

// Events the translation takes in without a record.
bool quietly_taken(uint32_t id)
{
    return id == BGLIB_EVT_ID(0x03, 0x01) || id == BGLIB_EVT_ID(0xFF, 0x00) || id == BGLIB_EVT_ID(0x14, 0x0D) ||
           id == BGLIB_EVT_ID(0x08, 0x02) || id == BGLIB_EVT_ID(0x0A, 0x00);
}

void scan_restart()
{
    const CMD_HOST_BLE_OPS_S *ops = cmd_host_ble_ops();
    if (ops->scan_control)
        ops->scan_control(SCAN_BLE_AND_MESH, 1);
}

bool uuid_of(const uint8_t *u, uint8_t len, kora_ble_uuid *out)
{
    if (len != 2 && len != 4 && len != 16)
        return false;
    out->kind = len == 2 ? KORA_BLE_UUID_16 : len == 4 ? KORA_BLE_UUID_32 : KORA_BLE_UUID_128;
    memcpy(out->value, u, len);
    return true;
}

// Manufacturer data of the kit's company within the significant part of the data.
bool has_kit_data(const uint8_t *d, uint8_t n)
{
    for (uint32_t i = 0; i < n && d[i] != 0;) {
        uint32_t len = d[i];
        if (i + 1 + len > n)
            return false;
        if (len >= 3 && d[i + 1] == 0xFF && ncp_le16(d + i + 2) == KIT_COMPANY)
            return true;
        i += 1 + len;
    }
    return false;
}

// The part of the advertising data its AD structures cover: up to a zero length byte, walking
// while the position is below the data length less 2.
uint32_t significant_len(const uint8_t *d, uint32_t len)
{
    if (len < 3 || d[0] == 0)
        return 0;
    uint32_t pos = 0, sig = 0;
    for (;;) {
        uint8_t l = d[pos];
        if (l == 0)
            break;
        pos += l + 1u;
        sig += l + 1u;
        if (pos >= len - 2)
            break;
    }
    return sig;
}

// A non-connectable advertisement goes whole to the mesh users.
void mesh_adv(const uint8_t *p, const uint8_t *data, uint8_t len)
{
    const CMD_HOST_BLE_OPS_S *ops = cmd_host_ble_ops();
    if (!ops->up_mesh_post)
        return;
    auto *m = (cmd_host_mesh_adv_msg *)pal_malloc(sizeof(cmd_host_mesh_adv_msg));
    uint8_t *d = m ? (uint8_t *)pal_malloc(len) : nullptr;
    if (!m || !d) {
        PR_ERR("Malloc err.");
        pal_free(m);
        return;
    }
    memset(m, 0, sizeof *m);
    m->type = CMD_HOST_MESH_MSG_ADV;
    memcpy(m->addr, p + 2, 6);
    memcpy(d, data, len);
    m->data = d;
    m->data_len = len;
    m->rssi = (int8_t)p[0];
    ops->up_mesh_post(cmd_host_mesh_msg_free, m); // the middle layer releases it, delivered or not
}

void scan_report(const uint8_t *p, uint32_t n)
{
    const uint8_t *data = nullptr;
    uint8_t len = 0;
    if (kora_ble_host_hook_mesh_network_count() == 0xFF || !ncp_array_at(p, n, 10, &data, &len))
        return;
    // The switch files turn on a line per report and, with the second, its data.
    if (access(pkl_path_s("/tmp/debug_ble_uart_switch").c_str(), F_OK) == 0) {
        PR_DEBUG("MAC: %02x:%02x:%02x:%02x:%02x:%02x packet_type[%02x] address_type[%02x] len[%d]", p[7], p[6], p[5],
                 p[4], p[3], p[2], p[1], p[8], len);
        if (access(pkl_path_s("/tmp/debug_ble_uart_data_switch").c_str(), F_OK) == 0)
            PR_HEX_DUMP(LOG_LEVEL_DEBUG, "ble_data", 16, data, len);
    }
    static const uint8_t zero[6] = {0};
    if (len == 0 || memcmp(p + 2, zero, 6) == 0) {
        PR_DEBUG("invalid adv:result:%d", len == 0 ? 1 : 2);
        return;
    }
    uint8_t type = p[1] & 7;
    // A non-connectable advertisement goes to the mesh users and, as kind 3, to the BLE side's scan
    // path, whose beacon and rapid-provisioning walks read it.
    if (type == 3)
        mesh_adv(p, data, len);
    uint32_t sig = significant_len(data, len);
    if (sig < 2 || sig > KORA_BLE_ADV_DATA_MAX || sig > len) {
        if (sig < 2)
            PR_DEBUG("ble adv data tmp_len[%u] too short.", sig);
        else
            PR_DEBUG("ble adv data tmp_len[%u] is too large,len[%u].", sig, len);
        PR_DEBUG("not kora adv:result:%d", 1);
        return;
    }
    uint32_t kind;
    if (type == 0 || type == 3) {
        kind = type;
    } else if (type == 4 && has_kit_data(data, (uint8_t)sig)) {
        kind = 1;
    } else {
        PR_DEBUG("not kora adv:result:%d", type == 4 ? 2 : 3);
        return;
    }
    if (p[8] > 1)
        return;
    len = (uint8_t)sig;
    auto *e = new_evt<kora_ble_port_gap_evt>(KORA_BLE_GAP_ADV_REPORT);
    if (!e)
        return;
    e->adv.data = (uint8_t *)pal_malloc(len);
    if (!e->adv.data) {
        PR_ERR("Malloc err.");
        pal_free(e);
        return;
    }
    memcpy(e->adv.data, data, len);
    e->adv.data_len = len;
    e->adv.adv_type = kind;
    e->adv.addr_type = p[8];
    reversed(e->adv.addr, p + 2);
    e->adv.rssi = (int8_t)p[0];
    post_gap(e);
}

void add_entry(kora_ble_disc_entry *list, uint8_t *count, const kora_ble_disc_entry &e)
{
    if (*count < KORA_BLE_DISC_MAX)
        list[(*count)++] = e;
}

void gatt_completed(const uint8_t *p, uint32_t n)
{
    if (n < 3)
        return;
    uint8_t conn = p[0];
    uint16_t result = ncp_le16(p + 1);
    PR_DEBUG("......................discovery stage:%d,res:%d,handle:%d", s_disc.stage, result, conn);
    uint32_t kind = s_disc.stage == 1 ? KORA_BLE_GATT_SERVICES
                  : s_disc.stage == 2 ? KORA_BLE_GATT_CHARS
                  : s_disc.stage == 3 ? KORA_BLE_GATT_DESC
                                      : 0;
    auto *e = new_evt<kora_ble_port_gatt_evt>(kind);
    if (!e)
        return;
    e->conn_handle = conn;
    e->result = result;
    if (s_disc.stage == 1) {
        e->disc.count = s_disc.svc_count;
        memcpy(e->disc.entries, s_disc.svc, sizeof s_disc.svc);
    } else if (s_disc.stage == 2) {
        e->disc.count = s_disc.chr_count;
        memcpy(e->disc.entries, s_disc.chr, sizeof s_disc.chr);
    } else if (s_disc.stage == 3) {
        e->desc_handle = s_disc.ccc;
    }
    uint8_t stage = s_disc.stage;
    post_gatt(e);
    if (stage == 3)
        scan_restart();
}

void gatt_data(uint32_t kind, const uint8_t *p, uint32_t n)
{
    const uint8_t *v = nullptr;
    uint8_t len = 0;
    if (n < 6 || !ncp_array_at(p, n, 6, &v, &len))
        return;
    auto *e = new_evt<kora_ble_port_gatt_evt>(kind);
    if (!e)
        return;
    e->conn_handle = p[0];
    e->data.char_handle = kind == KORA_BLE_GATT_WRITE ? 0xFFFF : ncp_le16(p + 1);
    if (len) {
        e->data.data = (uint8_t *)pal_malloc(len);
        if (!e->data.data) {
            PR_ERR("Malloc err.");
            pal_free(e);
            return;
        }
        memcpy(e->data.data, v, len);
        e->data.data_len = len;
    }
    post_gatt(e);
}

} // namespace

void cmd_host_ble_central_links_drop(void)
{
    // The NCP restarted under the gateway's central links: every table entry goes, and the BLE
    // layers hear of one close of the whole set.
    kora_ble_host_conn_handle_close(CONN_ALL);
    memset(gs_host_work_mgr.central_conns, 0, sizeof gs_host_work_mgr.central_conns);
    gs_host_work_mgr.central_link = 0;
    auto *e = new_evt<kora_ble_port_gap_evt>(KORA_BLE_GAP_DISCONNECTED);
    if (!e)
        return;
    e->conn_handle = CONN_SYNTHETIC;
    e->conn.role = KORA_BLE_ROLE_CENTRAL;
    e->conn.reason = REASON_NCP_RESTART;
    post_gap(e);
}

void cmd_host_gap_msg_free(uint32_t kind, void *msg)
{
    kora_ble_gap_evt_release(kind, msg);
}

void cmd_host_gatt_msg_free(uint32_t kind, void *msg)
{
    kora_ble_gatt_evt_release(kind, msg);
}

void cmd_host_evt_name_log(uint32_t id)
{
    for (const EvtName &e : EVT_NAMES)
        if (e.id == id) {
            PR_DEBUG("%s", e.name);
            return;
        }
}

void cmd_host_gatt_discovery_reset(void)
{
    memset(&s_disc, 0, sizeof s_disc);
}

void cmd_host_ble_event_forward(const bglib_msg *evt)
{
    uint32_t id = BGLIB_HDR_KEY(evt->header);
    const uint8_t *p = evt->payload;
    uint32_t n = BGLIB_HDR_LEN(evt->header);
    const uint8_t *a = nullptr;
    uint8_t alen = 0;
    switch (id) {
    case EVT_SCAN_REPORT:
        scan_report(p, n);
        return;
    case EVT_CONN_OPENED:
        if (n < 9)
            return;
        s_opened.conn = p[8];
        s_opened.addr_type = p[6];
        reversed(s_opened.addr, p);
        s_opened.valid = true;
        PR_INFO("MAC: %02x:%02x:%02x:%02x:%02x:%02x opened_connection=%d", p[5], p[4], p[3], p[2], p[1], p[0], p[8]);
        if (p[7] == 1)
            kora_ble_host_conn_handle_add(p[8]);
        return;
    case EVT_CONN_PHY: {
        if (n < 2)
            return;
        auto *e = new_evt<kora_ble_port_gap_evt>(KORA_BLE_GAP_CONNECTED);
        if (!e)
            return;
        e->conn_handle = p[0];
        e->conn.role = KORA_BLE_ROLE_PERIPHERAL;
        if (gs_host_work_mgr.central_link) {
            cmd_host_gatt_discovery_reset();
            e->conn.role = KORA_BLE_ROLE_CENTRAL;
            if (s_opened.valid && s_opened.conn == p[0]) {
                e->conn.peer_addr_type = s_opened.addr_type;
                memcpy(e->conn.peer_addr, s_opened.addr, 6);
            } else {
                PR_ERR("Not equal connection handle:%d,%d", s_opened.conn, p[0]);
            }
        }
        post_gap(e);
        return;
    }
    case EVT_CONN_CLOSED: {
        if (n < 3)
            return;
        kora_ble_host_conn_handle_close(p[2]);
        auto *e = new_evt<kora_ble_port_gap_evt>(KORA_BLE_GAP_DISCONNECTED);
        if (!e)
            return;
        e->conn_handle = p[2];
        e->conn.reason = ncp_le16(p);
        // The host task clears its peripheral flag after this call; it was set when the link opened
        // with the gateway as the peripheral.
        if (gs_host_work_mgr.slave_mode) {
            e->conn.role = KORA_BLE_ROLE_PERIPHERAL;
        } else {
            e->conn.role = KORA_BLE_ROLE_CENTRAL;
            scan_restart();
        }
        post_gap(e);
        return;
    }
    case EVT_MTU:
        if (n >= 3)
            kora_ble_host_mtu_update(p[0], ncp_le16(p + 1));
        return;
    case EVT_SERVICE:
        if (n >= 5 && ncp_array_at(p, n, 5, &a, &alen) && alen == 2 && (ncp_le16(a) == 0x1910 || ncp_le16(a) == 0xFD50)) {
            kora_ble_disc_entry e = {};
            uuid_of(a, alen, &e.uuid);
            uint32_t svc = ncp_le32(p + 1);
            e.start_handle = (uint16_t)svc;
            e.end_handle = (uint16_t)(svc >> 16);
            s_disc.stage = 1;
            add_entry(s_disc.svc, &s_disc.svc_count, e);
        }
        return;
    case EVT_CHARACTERISTIC:
        if (n >= 4) {
            kora_ble_disc_entry e = {};
            e.start_handle = ncp_le16(p + 1);
            if (ncp_array_at(p, n, 4, &a, &alen))
                uuid_of(a, alen, &e.uuid);
            s_disc.stage = 2;
            add_entry(s_disc.chr, &s_disc.chr_count, e);
        }
        return;
    case EVT_DESCRIPTOR:
        if (n >= 3 && ncp_array_at(p, n, 3, &a, &alen) && alen == 2 && ncp_le16(a) == 0x2902) {
            s_disc.stage = 3;
            s_disc.ccc = ncp_le16(p + 1);
        }
        return;
    case EVT_CHAR_VALUE:
        gatt_data(KORA_BLE_GATT_VALUE, p, n);
        return;
    case EVT_USER_WRITE:
        gatt_data(KORA_BLE_GATT_WRITE, p, n);
        return;
    case EVT_PROC_COMPLETED:
        gatt_completed(p, n);
        return;
    case EVT_CHAR_STATUS: {
        if (n < 3)
            return;
        auto *e = new_evt<kora_ble_port_gatt_evt>(KORA_BLE_GATT_CHAR_STATUS);
        if (!e)
            return;
        e->conn_handle = p[0];
        e->status.char_handle = ncp_le16(p + 1);
        e->status.status = n >= 4 ? p[3] : 0;
        post_gatt(e);
        return;
    }
    default:
        if (!quietly_taken(id))
            PR_DEBUG("unknown evt:%x", id);
        return;
    }
}
