// BLE abstraction layer over the BLE port.
#include "pal_ble.h"

#include "pal_log.h"
#include "pkl_bluetooth.h"
#include "pkl_host_ble.h"
#include "kora_ble_mesh_port.h"

#include <atomic>
#include <initializer_list>
#include <string.h>

namespace {

std::atomic<pal_ble_event_cb> s_cb{nullptr};
pal_ble_char s_chars[3];
pal_ble_service s_service;
pal_ble_service_table s_table;
bool s_table_built;
uint16_t s_periph_handle = PAL_BLE_HANDLE_NONE;
pal_ble_peer s_central;
bool s_discovering;

// The kit's 128-bit base, least significant byte first.
const uint8_t k_kit_base[16] = {0x12, 0x19, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08,
                                0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00};

bool usable(uint16_t h) { return h != 0 && h != PAL_BLE_HANDLE_NONE; }

void emit(pal_ble_event *e)
{
    if (e->type == PAL_BLE_EVT_CENTRAL_DISCOVERED)
        s_discovering = false;
    pal_ble_event_cb cb = s_cb.load();
    if (cb)
        cb(e);
}

void discovered(int32_t result)
{
    pal_ble_event e = {};
    e.type = PAL_BLE_EVT_CENTRAL_DISCOVERED;
    e.peer = s_central;
    e.result = result;
    emit(&e);
}

void uuid16_set(kora_ble_uuid *u, uint16_t v)
{
    memset(u, 0, sizeof(*u));
    u->kind = KORA_BLE_UUID_16;
    u->value[0] = (uint8_t)v;
    u->value[1] = (uint8_t)(v >> 8);
}

const pal_ble_peer_svc *service_of(uint16_t uuid)
{
    for (int i = 0; i < s_central.svc_count; i++)
        if (s_central.services[i].uuid == uuid)
            return &s_central.services[i];
    return nullptr;
}

// Characteristic discovery over one known service; true when it started.
bool char_discovery_in(uint16_t uuid)
{
    const pal_ble_peer_svc *s = service_of(uuid);
    return s && pkl_host_ble_gattc_all_char_discovery(s_central.conn_handle, s->start_handle, s->end_handle) == 0;
}

void gap_translate(const void *raw)
{
    const kora_ble_port_gap_evt *g = (const kora_ble_port_gap_evt *)raw;
    if (!g)
        return;
    pal_ble_event e = {};
    switch (g->kind) {
    case 1:
    case 2:
    case 3:
        e.type = g->kind;
        e.status = (uint8_t)g->result;
        break;
    case KORA_BLE_GAP_CONNECTED:
        if (g->conn.role == KORA_BLE_ROLE_PERIPHERAL) {
            s_periph_handle = g->conn_handle;
            e.type = PAL_BLE_EVT_PERIPHERAL_CONNECTED;
            e.periph.conn_handle = g->conn_handle;
            for (int i = 0; i < 3; i++)
                e.periph.char_handles[i] = s_chars[i].handle;
            e.result = (int32_t)g->result;
            break;
        }
        e.type = PAL_BLE_EVT_CENTRAL_CONNECTED;
        if (g->result != 0) {
            s_central.conn_handle = PAL_BLE_HANDLE_NONE;
            e.result = BLE_ERR_CONNECT_FAILED;
            e.peer = s_central;
            break;
        }
        s_central.conn_handle = g->conn_handle;
        if (memcmp(g->conn.peer_addr, s_central.addr, 6) != 0) {
            pkl_host_ble_gap_disconnect(g->conn_handle, PAL_BLE_DISCONNECT_REASON);
            s_central.conn_handle = PAL_BLE_HANDLE_NONE;
            e.result = BLE_ERR_CONNECT_FAILED;
            break;
        }
        if (!s_central.skip_discovery) {
            if (pkl_host_ble_gattc_all_service_discovery(g->conn_handle) != 0)
                e.result = BLE_ERR_SVC_DISCOVERY;
            else
                s_discovering = true;
        }
        e.peer = s_central;
        break;
    case KORA_BLE_GAP_DISCONNECTED:
        if (g->conn.role == KORA_BLE_ROLE_PERIPHERAL && g->conn_handle == s_periph_handle) {
            s_periph_handle = PAL_BLE_HANDLE_NONE;
        } else if (g->conn.role == KORA_BLE_ROLE_CENTRAL && g->conn_handle == s_central.conn_handle &&
                   s_discovering) {
            discovered(BLE_ERR_SVC_DISCOVERY);
            return;
        }
        e.type = PAL_BLE_EVT_DISCONNECTED;
        e.disc.conn_handle = g->conn_handle;
        e.disc.reason = (uint8_t)g->conn.reason;
        break;
    case KORA_BLE_GAP_ADV_REPORT:
        if (g->adv.addr_type > 1)
            return;
        e.type = PAL_BLE_EVT_ADV_REPORT;
        e.adv.addr_type = g->adv.addr_type;
        memcpy(e.adv.addr, g->adv.addr, 6);
        e.adv.adv_type = g->adv.adv_type <= 4 ? g->adv.adv_type : 0;
        e.adv.rssi = g->adv.rssi;
        e.adv.data = g->adv.data;
        e.adv.data_len = (uint8_t)g->adv.data_len;
        break;
    case 9:
        e.type = 9;
        e.notice.conn_handle = g->conn_handle;
        break;
    case 10:
        e.type = PAL_BLE_EVT_CONN_PARAM_UPDATE;
        e.conn_param.conn_handle = g->conn_handle;
        memcpy(e.conn_param.params, g->params, sizeof(e.conn_param.params));
        break;
    case 11:
        e.type = 11;
        e.notice.conn_handle = g->conn_handle;
        e.notice.byte = g->byte;
        break;
    default:
        return;
    }
    emit(&e);
}

void on_services(const kora_ble_port_gatt_evt *g)
{
    if (g->result != 0) {
        discovered((int32_t)g->result);
        return;
    }
    static const struct {
        uint16_t uuid;
        uint8_t bit;
    } known[] = {{0x1910, PAL_BLE_SVC_1910}, {0xFD50, PAL_BLE_SVC_FD50}, {0x1912, PAL_BLE_SVC_1912},
                 {0x180A, PAL_BLE_SVC_180A}, {0x1828, PAL_BLE_SVC_1828}};
    uint8_t n = g->disc.count < KORA_BLE_DISC_MAX ? g->disc.count : KORA_BLE_DISC_MAX;
    for (uint8_t i = 0; i < n; i++) {
        uint16_t u = pal_ble_uuid16(&g->disc.entries[i].uuid);
        for (const auto &k : known) {
            if (k.uuid == u && s_central.svc_count < KORA_BLE_DISC_MAX) {
                s_central.services[s_central.svc_count++] = {u, g->disc.entries[i].start_handle,
                                                             g->disc.entries[i].end_handle};
                s_central.svc_flags |= k.bit;
            }
        }
    }
    uint8_t f = s_central.svc_flags;
    uint16_t first = (f & PAL_BLE_SVC_1910)                                    ? 0x1910
                     : (f & PAL_BLE_SVC_FD50)                                  ? 0xFD50
                     : ((f & 0x1C) == (PAL_BLE_SVC_1912 | PAL_BLE_SVC_180A | PAL_BLE_SVC_1828)) ? 0x1912
                                                                                 : 0;
    if (!first || !char_discovery_in(first))
        discovered(BLE_ERR_SVC_DISCOVERY);
}

void on_chars(const kora_ble_port_gatt_evt *g)
{
    if (g->result != 0) {
        discovered((int32_t)g->result);
        return;
    }
    bool kit = false;
    uint8_t f = s_central.svc_flags;
    uint8_t n = g->disc.count < KORA_BLE_DISC_MAX ? g->disc.count : KORA_BLE_DISC_MAX;
    for (uint8_t i = 0; i < n; i++) {
        uint16_t u = pal_ble_uuid16(&g->disc.entries[i].uuid), h = g->disc.entries[i].start_handle;
        if (u == 1 || u == 0x2B11)
            s_central.write_handle = h;
        else if (u == 2 || u == 0x2B10)
            s_central.notify_handle = h;
        else if (u == 3)
            s_central.read_handle = h;
        else if (u == 0x2B12)
            s_central.h_2b12 = h;
        else if (u == 0x2ADD)
            s_central.h_2add = h;
        else if (u == 0x2A26)
            s_central.h_2a26 = h;
        if (u == 0x2B12 && (f & PAL_BLE_SVC_180A) && char_discovery_in(0x180A))
            return;
        if (u == 0x2A26 && (f & PAL_BLE_SVC_1828) && !(f & PAL_BLE_SVC_FD50) && char_discovery_in(0x1828))
            return;
        if (u == 1 || u == 2 || u == 0x2B11 || u == 0x2B10)
            kit = true;
    }
    uint8_t need = PAL_BLE_SVC_FD50 | PAL_BLE_SVC_180A | PAL_BLE_SVC_1828;
    if (kit && (f & need) == need && char_discovery_in(0x180A))
        return;
    if (s_central.notify_handle != PAL_BLE_HANDLE_NONE) {
        if (pkl_host_ble_gattc_char_desc_discovery(s_central.conn_handle, s_central.notify_handle,
                                                   (uint16_t)(s_central.notify_handle + 4)) == 0)
            return;
    } else if (s_central.h_2b12 != PAL_BLE_HANDLE_NONE && s_central.h_2a26 != PAL_BLE_HANDLE_NONE &&
               s_central.h_2add != PAL_BLE_HANDLE_NONE) {
        if (pkl_host_ble_gattc_char_desc_discovery(s_central.conn_handle, s_central.h_2add,
                                                   (uint16_t)(s_central.h_2add + 4)) == 0)
            return;
    }
    discovered(BLE_ERR_CHAR_DISCOVERY);
}

void on_desc(const kora_ble_port_gatt_evt *g)
{
    if (g->result != 0) {
        discovered((int32_t)g->result);
        return;
    }
    static const uint8_t enable[2] = {0x01, 0x00};
    if (pkl_host_ble_gattc_write_without_rsp(g->conn_handle, g->desc_handle, enable, 2) != 0) {
        discovered(BLE_ERR_CHAR_DISCOVERY);
        return;
    }
    if (g->conn_handle != s_central.conn_handle) {
        discovered(BLE_ERR_HANDLE_MISMATCH);
        return;
    }
    s_central.cccd_handle = g->desc_handle;
    discovered(0);
}

void gatt_translate(const void *raw)
{
    const kora_ble_port_gatt_evt *g = (const kora_ble_port_gatt_evt *)raw;
    if (!g)
        return;
    pal_ble_event e = {};
    switch (g->kind) {
    case 1:
    case KORA_BLE_GATT_MTU:
        e.type = g->kind == 1 ? 12 : PAL_BLE_EVT_MTU_EXCHANGED;
        e.mtu.conn_handle = g->conn_handle;
        e.mtu.mtu = g->mtu;
        break;
    case KORA_BLE_GATT_SERVICES:
        on_services(g);
        return;
    case KORA_BLE_GATT_CHARS:
        on_chars(g);
        return;
    case KORA_BLE_GATT_DESC:
        on_desc(g);
        return;
    case KORA_BLE_GATT_CHAR_STATUS:
        e.type = PAL_BLE_EVT_CHAR_STATUS;
        e.char_status.conn_handle = g->conn_handle;
        e.char_status.char_handle = g->status.char_handle;
        e.char_status.status = g->status.status;
        break;
    case KORA_BLE_GATT_WRITE:
    case KORA_BLE_GATT_VALUE:
    case 9:
        e.type = g->kind == KORA_BLE_GATT_WRITE ? PAL_BLE_EVT_WRITE_RECEIVED
                 : g->kind == KORA_BLE_GATT_VALUE ? PAL_BLE_EVT_NOTIFY_RECEIVED
                                                  : 17;
        e.data.conn_handle = g->conn_handle;
        e.data.char_handle = g->data.char_handle;
        e.data.data_len = g->data.data_len;
        e.data.data = g->data.data;
        break;
    case 10:
        if (g->result != 0)
            return;
        e.type = 18;
        e.notice.conn_handle = g->conn_handle;
        e.notice.word = g->words[0];
        e.notice.byte = (uint8_t)g->words[1];
        break;
    case 11:
        e.type = 19;
        e.notice.conn_handle = g->conn_handle;
        e.notice.word = g->words[0];
        break;
    default:
        return;
    }
    emit(&e);
}

} // namespace

void pal_ble_port_gap_event(const void *port_event) { gap_translate(port_event); }
void pal_ble_port_gatt_event(const void *port_event) { gatt_translate(port_event); }

uint16_t pal_ble_uuid16(const kora_ble_uuid *u)
{
    if (!u)
        return 0xFFFF;
    switch (u->kind) {
    case KORA_BLE_UUID_16:
        return (uint16_t)(u->value[0] | u->value[1] << 8);
    case KORA_BLE_UUID_128:
        if (memcmp(u->value + 2, k_kit_base + 2, 14) == 0)
            return (uint16_t)(u->value[0] | u->value[1] << 8);
        return (uint16_t)(u->value[12] | u->value[13] << 8);
    default:
        return 0xFFFF;
    }
}

int pal_ble_bt_init(uint32_t role, pal_ble_event_cb cb)
{
    if (cb)
        s_cb = cb;
    uint8_t port_role = (uint8_t)(((role & 0x05) ? 1 : 0) | ((role & 0x02) ? 2 : 0));
    if (pkl_host_ble_stack_init(port_role) != 0)
        return BLE_ERR_INIT_FAILED;
    if (!(role & 0x01))
        return 0;
    memset(s_chars, 0, sizeof(s_chars));
    s_chars[PAL_BLE_CHAR_WRITE] = {PAL_BLE_HANDLE_NONE, {}, 0x0C, 6, 244};
    uuid16_set(&s_chars[PAL_BLE_CHAR_WRITE].uuid, 0x2B11);
    s_chars[PAL_BLE_CHAR_NOTIFY] = {PAL_BLE_HANDLE_NONE, {}, 0x10, 6, 244};
    uuid16_set(&s_chars[PAL_BLE_CHAR_NOTIFY].uuid, 0x2B10);
    s_service = {PAL_BLE_HANDLE_NONE, {}, 0x2800, 2, s_chars};
    uuid16_set(&s_service.uuid, 0x1910);
    s_table = {1, &s_service};
    s_table_built = true;
    return pkl_host_ble_gatts_service_add(&s_table) != 0 ? BLE_ERR_INIT_FAILED : 0;
}

int pal_ble_bt_deinit(void) { return pkl_host_ble_stack_deinit(); }

int pal_ble_address_set(const kora_ble_addr_rec *addr)
{
    if (!addr)
        return -2;
    kora_ble_addr_rec copy = *addr;
    return pkl_host_ble_gap_addr_set(&copy);
}

int pal_ble_address_get(kora_ble_addr_rec *addr)
{
    if (!addr)
        return -2;
    kora_ble_addr_rec got = {};
    pkl_host_ble_gap_address_get(&got);
    *addr = got;
    return 0;
}

int pal_ble_scan_start_ext(const pal_ble_scan_params_ext *p)
{
    if (!p)
        return -2;
    kora_ble_scan_rec s = {p->extended, (uint8_t)(p->scan_type == 0), p->filter_duplicates, p->interval,
                           p->window, p->timeout, p->channel_map};
    return pkl_host_ble_gap_scan_start(&s);
}

int pal_ble_scan_stop_ext(void) { return pkl_host_ble_gap_scan_stop(); }

int pal_ble_tx_power_set(uint8_t role, int32_t power) { return pkl_host_ble_gap_tx_power_set(role, power); }

int pal_ble_conn_param_update(pal_ble_peer peer, const pal_ble_conn_params *params)
{
    if (!params)
        return -2;
    kora_ble_conn_rec c = *params;
    return pkl_host_ble_gap_conn_param_update(peer.conn_handle, &c);
}

int pal_ble_server_read_value_set(const pal_ble_data *d)
{
    if (!d)
        return -2;
    uint16_t read = s_chars[PAL_BLE_CHAR_READ].handle;
    if (s_periph_handle == PAL_BLE_HANDLE_NONE || read == PAL_BLE_HANDLE_NONE)
        return -2;
    return pkl_host_ble_gatts_value_set(s_periph_handle, read, d->data, d->len);
}

int pal_ble_stack_reset(uint8_t type)
{
    pkl_ble_mesh_stack_reset(type);
    return 0;
}

int pal_ble_gap_level_set(uint8_t, int32_t) { return 0; }

int pal_ble_hal_abi_get(int *abi)
{
    if (!abi)
        return -2;
    *abi = PAL_BLE_HAL_ABI;
    return 0;
}

int pal_ble_mesh_command_control(pal_ble_mesh_cmd cmd, uint8_t *answer, uint32_t *len)
{
    (void)cmd;
    (void)answer;
    if (len)
        *len = 0;
    return -4;
}

int pal_ble_vendor_command_control(uint16_t opcode, const uint8_t *data, uint16_t len)
{
    return pkl_ble_vendor_command_control(opcode, data, len);
}

int pal_ble_reserved_1(void *p) { return p ? pkl_host_ble_reserved() : -2; }

int pal_ble_reserved_2(void *p, const void *rec22, const void *rec8a, const void *rec8b)
{
    uint8_t a[22] = {0}, b[8] = {0}, c[8] = {0};
    if (rec22)
        memcpy(a, rec22, sizeof(a));
    if (rec8a)
        memcpy(b, rec8a, sizeof(b));
    if (rec8b)
        memcpy(c, rec8b, sizeof(c));
    (void)p;
    return pkl_host_ble_reserved();
}

int pal_ble_reserved_3(void *) { return pkl_host_ble_reserved(); }
int pal_ble_reserved_4(void *) { return pkl_host_ble_reserved(); }
int pal_ble_reserved_5(void *) { return pkl_host_ble_reserved(); }
int pal_ble_reserved_6(void) { return pkl_host_ble_reserved(); }
int pal_ble_reserved_7(void) { return pkl_host_ble_reserved(); }
int pal_ble_reserved_8(void) { return pkl_host_ble_reserved(); }

int pal_ble_adv_start(const pal_ble_adv_params *p)
{
    if (!p)
        return -2;
    kora_ble_adv_block b = {};
    b.adv_type = (uint8_t)p->adv_type;
    b.direct_addr[0] = p->direct_addr.addr_type;
    memcpy(b.direct_addr + 1, p->direct_addr.addr, 6);
    b.interval_min = p->interval_min;
    b.interval_max = p->interval_max;
    b.channel_map = 7;
    return pkl_host_ble_gap_adv_start(&b);
}

int pal_ble_adv_stop(void) { return pkl_host_ble_gap_adv_stop(); }

namespace {
void to_rec(const pal_ble_data *d, kora_ble_data_rec *r)
{
    r->len = d ? d->len : 0;
    r->data = d ? d->data : nullptr;
}
} // namespace

int pal_ble_adv_data_set(const pal_ble_data *adv, const pal_ble_data *rsp)
{
    kora_ble_data_rec a, r;
    to_rec(adv, &a);
    to_rec(rsp, &r);
    return pkl_host_ble_gap_adv_rsp_data_set(&a, &r);
}

int pal_ble_adv_data_update(const pal_ble_data *adv, const pal_ble_data *rsp)
{
    kora_ble_data_rec a, r;
    to_rec(adv, &a);
    to_rec(rsp, &r);
    return pkl_host_ble_gap_adv_rsp_data_update(&a, &r);
}

int pal_ble_scan_start(const pal_ble_scan_params *p)
{
    if (!p)
        return -2;
    kora_ble_scan_rec s = {0, (uint8_t)(p->scan_type == 0), 1, p->interval, p->window, p->timeout, 7};
    return pkl_host_ble_gap_scan_start(&s);
}

int pal_ble_scan_stop(void) { return pkl_host_ble_gap_scan_stop(); }

int pal_ble_link_count_get(uint16_t *out)
{
    if (!out)
        return -2;
    pkl_host_ble_stack_gatt_link(out);
    return 0;
}

int pal_ble_rssi_get(pal_ble_peer peer) { return pkl_host_ble_gap_rssi_get(peer.conn_handle); }

int pal_ble_central_connect(pal_ble_peer peer, const pal_ble_conn_params *params)
{
    kora_ble_conn_rec c = {18, 18, 0, 256, 5};
    if (params)
        c = *params;
    kora_ble_scan_rec s = {};
    s.interval = 16;
    s.window = 16;
    kora_ble_addr_rec a = {(uint8_t)(peer.addr_type == 1 ? 1 : 0), {}};
    memcpy(a.addr, peer.addr, 6);
    s_central = peer;
    for (uint16_t *h : {&s_central.conn_handle, &s_central.write_handle, &s_central.notify_handle,
                        &s_central.read_handle, &s_central.cccd_handle, &s_central.h_2b12, &s_central.h_2add,
                        &s_central.h_2a26})
        *h = PAL_BLE_HANDLE_NONE;
    s_central.svc_flags = 0;
    s_central.svc_count = 0;
    return pkl_host_ble_gap_connect(&a, &s, &c);
}

int pal_ble_disconnect(pal_ble_peer peer)
{
    return pkl_host_ble_gap_disconnect(peer.conn_handle, PAL_BLE_DISCONNECT_REASON);
}

int pal_ble_server_notify(const pal_ble_data *d)
{
    if (!d)
        return -2;
    uint16_t notify = s_chars[PAL_BLE_CHAR_NOTIFY].handle;
    if (s_periph_handle == PAL_BLE_HANDLE_NONE || notify == PAL_BLE_HANDLE_NONE || !s_table_built)
        return BLE_ERR_NO_NOTIFY_HANDLE;
    return pkl_host_ble_gatts_value_notify(s_periph_handle, notify, d->data, d->len);
}

int pal_ble_client_write(pal_ble_peer peer, const pal_ble_data *d)
{
    if (peer.conn_handle == PAL_BLE_HANDLE_NONE || !d)
        return -2;
    uint16_t candidates[4] = {peer.write_handle, peer.h_2b12, peer.h_2add, peer.cccd_handle};
    for (uint16_t h : candidates)
        if (usable(h))
            return pkl_host_ble_gattc_write_without_rsp(peer.conn_handle, h, d->data, d->len);
    return BLE_ERR_NO_WRITE_HANDLE;
}

int pal_ble_client_read(pal_ble_peer peer)
{
    if (peer.conn_handle == PAL_BLE_HANDLE_NONE)
        return -2;
    uint16_t candidates[2] = {peer.read_handle, peer.h_2a26};
    for (uint16_t h : candidates)
        if (usable(h))
            return pkl_host_ble_gattc_read(peer.conn_handle, h);
    return BLE_ERR_NO_READ_HANDLE;
}

int pal_ble_gatt_op(uint16_t conn, uint16_t chr, const pal_ble_data *d, int kind)
{
    const uint8_t *data = d ? d->data : nullptr;
    uint16_t len = d ? d->len : 0;
    switch (kind) {
    case 0:
        return pkl_host_ble_gattc_write_without_rsp(conn, chr, data, len);
    case 1:
        return pkl_host_ble_gattc_write(conn, chr, data, len);
    case 2:
        return pkl_host_ble_gattc_read(conn, chr);
    case 3:
        return pkl_host_ble_gatts_value_notify(conn, chr, data, len);
    case 4:
        return pkl_host_ble_gatts_value_indicate(conn, chr, data, len);
    case 5:
        return pkl_host_ble_gatts_value_set(conn, chr, data, len);
    default:
        return -4;
    }
}

int pal_ble_server_exchange_mtu_reply(pal_ble_peer peer, uint16_t mtu)
{
    if (mtu < PAL_BLE_MTU_MIN || mtu > PAL_BLE_MTU_MAX)
        return -2;
    return pkl_host_ble_gatts_exchange_mtu_reply(peer.conn_handle, mtu);
}

int pal_ble_client_exchange_mtu_request(pal_ble_peer peer, uint16_t mtu)
{
    if (mtu < PAL_BLE_MTU_MIN || mtu > PAL_BLE_MTU_MAX)
        return -2;
    return pkl_host_ble_gattc_exchange_mtu_request(peer.conn_handle, mtu);
}

pal_ble_service_table *pal_ble_service_table_get(void) { return s_table_built ? &s_table : nullptr; }
const pal_ble_peer *pal_ble_central_get(void) { return &s_central; }
