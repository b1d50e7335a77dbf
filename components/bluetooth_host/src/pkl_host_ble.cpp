// BLE port over the NCP host.
#include "pkl_host_ble.h"

#include "ble_host_core_calls.h"
#include "pal_log.h"

#include <atomic>
#include <initializer_list>
#include <string.h>

namespace {

std::atomic<pal_ble_service_table *> s_table{nullptr};

void release_adv_copies(uint16_t cmd, uint8_t *params)
{
    if (cmd != BLE_CMD_ADV_DATA_SET && cmd != BLE_CMD_ADV_DATA_UPDATE)
        return;
    PR_TRACE("release adv rsp data.");
    kora_ble_adv_data_block b;
    memcpy(&b, params, sizeof(b));
    for (kora_ble_data_rec *r : {&b.adv, &b.rsp}) {
        if (r->data)
            pal_free(r->data);
        else
            PR_TRACE("Pointer is null,do not free again.");
    }
}

int adv_data_post(uint16_t cmd, const kora_ble_data_rec *adv, const kora_ble_data_rec *rsp)
{
    if (!adv) {
        PR_ERR("%s is null!", "p_adv");
        return -2;
    }
    if (!rsp) {
        PR_ERR("%s is null!", "p_scan_rsp");
        return -2;
    }
    kora_ble_adv_data_block b = {};
    const kora_ble_data_rec *in[2] = {adv, rsp};
    kora_ble_data_rec *out[2] = {&b.adv, &b.rsp};
    for (int i = 0; i < 2; i++) {
        out[i]->len = in[i]->len;
        if (!in[i]->len)
            continue;
        if (!in[i]->data) {
            pal_free(b.adv.data);
            PR_ERR("%s is null!", i ? "p_scan_rsp" : "p_adv");
            return -2;
        }
        out[i]->data = (uint8_t *)pal_calloc(1, in[i]->len);
        if (!out[i]->data) {
            PR_ERR("Malloc err.");
            pal_free(b.adv.data);
            return -3;
        }
        memcpy(out[i]->data, in[i]->data, in[i]->len);
    }
    uint8_t params[KORA_BLE_MID_PARAMS] = {0};
    memcpy(params, &b, sizeof(b));
    return kora_ble_mid_dwn_post_async(cmd, params, release_adv_copies);
}

int gatt_post_sync(uint16_t cmd, uint16_t handle, uint16_t start, uint16_t end, uint16_t len, const uint8_t *data)
{
    kora_ble_gatt_block b = {handle, start, end, len, data};
    uint8_t params[KORA_BLE_MID_PARAMS] = {0};
    memcpy(params, &b, sizeof(b));
    return kora_ble_mid_dwn_post_sync(cmd, params, nullptr, 0);
}

int data_checks(const uint8_t *data, uint16_t len)
{
    if (!data) {
        PR_ERR("%s is null!", "p_data");
        return -2;
    }
    if (len == 0) {
        PR_ERR("Invalid length 0.");
        return -2;
    }
    return 0;
}

template <typename T> int post_block(uint16_t cmd, const T &v, bool sync, void *out = nullptr, uint32_t cap = 0)
{
    static_assert(sizeof(T) <= KORA_BLE_MID_PARAMS, "command block too large");
    uint8_t params[KORA_BLE_MID_PARAMS] = {0};
    memcpy(params, &v, sizeof(T));
    return sync ? kora_ble_mid_dwn_post_sync(cmd, params, out, cap) : kora_ble_mid_dwn_post_async(cmd, params, nullptr);
}

int post_bytes(uint16_t cmd, const void *a, uint32_t alen, const void *b, uint32_t blen, bool sync)
{
    uint8_t params[KORA_BLE_MID_PARAMS] = {0};
    if (alen + blen > sizeof(params))
        return -2;
    if (a && alen)
        memcpy(params, a, alen);
    if (b && blen)
        memcpy(params + alen, b, blen);
    return sync ? kora_ble_mid_dwn_post_sync(cmd, params, nullptr, 0) : kora_ble_mid_dwn_post_async(cmd, params, nullptr);
}

} // namespace

// The middle layer's GAP events: a peripheral connection keeps its handle in the service
// description, then the event goes to the events table's receiver.
void pkl_host_ble_gap_event_cb(void *event)
{
    const kora_ble_port_gap_evt *e = (const kora_ble_port_gap_evt *)event;
    if (!e)
        return;
    pal_ble_service_table *t = s_table.load();
    if (t && t->count && e->kind == KORA_BLE_GAP_CONNECTED && e->conn.role == KORA_BLE_ROLE_PERIPHERAL)
        t->services[0].handle = e->conn_handle;
    kora_ble_host_event_ble_gap(e);
}

// The middle layer's GATT events: a characteristic status keeps the notify handle, a write
// request the write handle, then the event goes to the events table's receiver.
void pkl_host_ble_gatt_event_cb(void *event)
{
    const kora_ble_port_gatt_evt *e = (const kora_ble_port_gatt_evt *)event;
    if (!e)
        return;
    pal_ble_service_table *t = s_table.load();
    if (t && t->count && t->services[0].chars) {
        if (e->kind == KORA_BLE_GATT_CHAR_STATUS)
            t->services[0].chars[PAL_BLE_CHAR_NOTIFY].handle = e->status.char_handle;
        else if (e->kind == KORA_BLE_GATT_WRITE)
            t->services[0].chars[PAL_BLE_CHAR_WRITE].handle = e->data.char_handle;
    }
    kora_ble_host_event_ble_gatt(e);
}

int pkl_host_ble_stack_init(uint8_t role)
{
    PR_DEBUG("pkl_ble_stack_init,role:%d", role);
    kora_ble_mid_up_gap_cb_register(pkl_host_ble_gap_event_cb);
    kora_ble_mid_up_gatt_cb_register(pkl_host_ble_gatt_event_cb);
    return 0;
}

int pkl_host_ble_stack_deinit(void) { return 0; }

int pkl_host_ble_stack_gatt_link(uint16_t *out)
{
    if (out)
        *out = 6;
    return 0;
}

int pkl_host_ble_gatts_service_add(pal_ble_service_table *table)
{
    s_table = table;
    return 0;
}

int pkl_host_ble_gap_addr_set(const kora_ble_addr_rec *) { return 0; }
int pkl_host_ble_gap_address_get(kora_ble_addr_rec *) { return 0; }

int pkl_host_ble_gap_adv_start(const kora_ble_adv_block *adv)
{
    if (!adv) {
        PR_ERR("%s is null!", "p_adv_params");
        return -2;
    }
    return post_block(BLE_CMD_ADV_START, *adv, false);
}

int pkl_host_ble_gap_adv_stop(void) { return kora_ble_mid_dwn_post_async(BLE_CMD_ADV_STOP, nullptr, nullptr); }

int pkl_host_ble_gap_adv_rsp_data_set(const kora_ble_data_rec *adv, const kora_ble_data_rec *rsp)
{
    return adv_data_post(BLE_CMD_ADV_DATA_SET, adv, rsp);
}

int pkl_host_ble_gap_adv_rsp_data_update(const kora_ble_data_rec *adv, const kora_ble_data_rec *rsp)
{
    return adv_data_post(BLE_CMD_ADV_DATA_UPDATE, adv, rsp);
}

int pkl_host_ble_gap_scan_start(const kora_ble_scan_rec *) { return 0; }
int pkl_host_ble_gap_scan_stop(void) { return 0; }

int pkl_host_ble_gap_connect(const kora_ble_addr_rec *addr, const kora_ble_scan_rec *scan, const kora_ble_conn_rec *conn)
{
    const char *missing = !addr ? "p_peer_addr" : !scan ? "p_scan_params" : !conn ? "p_conn_params" : nullptr;
    if (missing) {
        PR_ERR("%s is null!", missing);
        return -2;
    }
    kora_ble_connect_block b = {*addr, *scan, *conn};
    return post_block(BLE_CMD_CONNECT, b, true);
}

int pkl_host_ble_gap_disconnect(uint16_t handle, uint8_t reason)
{
    uint8_t p[3];
    memcpy(p, &handle, 2);
    p[2] = reason;
    return post_bytes(BLE_CMD_DISCONNECT, p, 3, nullptr, 0, true);
}

int pkl_host_ble_gap_conn_param_update(uint16_t, const kora_ble_conn_rec *) { return 0; }
int pkl_host_ble_gap_tx_power_set(uint8_t, int32_t) { return 0; }

int pkl_host_ble_gap_rssi_get(uint16_t handle) { return post_bytes(BLE_CMD_RSSI, &handle, 2, nullptr, 0, true); }

int pkl_host_ble_gatts_value_set(uint16_t, uint16_t, const uint8_t *, uint16_t) { return 0; }
int pkl_host_ble_gatts_value_get(uint16_t, uint16_t, uint8_t *, uint16_t) { return 0; }
int pkl_host_ble_gatts_value_indicate(uint16_t, uint16_t, const uint8_t *, uint16_t) { return 0; }
int pkl_host_ble_gatts_exchange_mtu_reply(uint16_t, uint16_t) { return 0; }

int pkl_host_ble_gatts_value_notify(uint16_t handle, uint16_t chr, const uint8_t *data, uint16_t len)
{
    int rc = data_checks(data, len);
    return rc ? rc : gatt_post_sync(BLE_CMD_NOTIFY, handle, chr, 0, len, data);
}

int pkl_host_ble_gattc_all_service_discovery(uint16_t handle)
{
    return gatt_post_sync(BLE_CMD_SVC_DISCOVERY, handle, 0, 0, 0, nullptr);
}

int pkl_host_ble_gattc_all_char_discovery(uint16_t handle, uint16_t start, uint16_t end)
{
    return gatt_post_sync(BLE_CMD_CHAR_DISCOVERY, handle, start, end, 0, nullptr);
}

int pkl_host_ble_gattc_char_desc_discovery(uint16_t handle, uint16_t start, uint16_t end)
{
    return gatt_post_sync(BLE_CMD_DESC_DISCOVERY, handle, start, end, 0, nullptr);
}

int pkl_host_ble_gattc_write_without_rsp(uint16_t handle, uint16_t chr, const uint8_t *data, uint16_t len)
{
    int rc = data_checks(data, len);
    return rc ? rc : gatt_post_sync(BLE_CMD_WRITE_NO_RSP, handle, chr, 0, len, data);
}

int pkl_host_ble_gattc_write(uint16_t, uint16_t, const uint8_t *, uint16_t) { return 0; }
int pkl_host_ble_gattc_read(uint16_t, uint16_t) { return 0; }

int pkl_host_ble_gattc_exchange_mtu_request(uint16_t handle, uint16_t mtu)
{
    kora_ble_gatt_block b = {handle, mtu, 0, 0, nullptr};
    return post_block(BLE_CMD_MTU, b, false);
}

int pkl_host_ble_reserved(void) { return 0; }

int kora_ble_silabs_port_init(const char *dev)
{
    kora_ble_host_port_init(dev ? dev : "/dev/ttyS1");
    cmd_host_ble_ops_default();
    kora_ble_host_hook_mesh_init();
    kora_ble_host_event_enable();
    return 0;
}

int kora_ble_silabs_ncp_probe(const char *dev) { return kora_ble_host_ncp_probe(dev) ? 0 : -6; }

int kora_ble_silabs_ncp_version_get(char *buf, size_t size) { return kora_ble_host_ncp_version_copy(buf, size); }

int kora_ble_silabs_ncp_update(const char *ver)
{
    if (!ver) {
        PR_ERR("%s is null!", "ver");
        return -2;
    }
    return post_block(BLE_CMD_NCP_UPDATE, ver, true);
}

int kora_ble_silabs_broadcast_filter(void)
{
    return kora_ble_mid_dwn_post_async(BLE_CMD_BROADCAST_FILTER, nullptr, nullptr);
}

int kora_ble_silabs_refresh(void) { return kora_ble_mid_dwn_post_sync(BLE_CMD_REFRESH, nullptr, nullptr, 0); }

int kora_ble_silabs_hard_reset_cb_register(void (*action)(void))
{
    cmd_host_hard_reset_cb_register(action);
    return 0;
}

int kora_ble_silabs_mesh_info_set(const void *local_info, uint32_t size)
{
    if (!local_info) {
        PR_ERR("%s is null!", "local_info");
        return -2;
    }
    return post_bytes(BLE_CMD_MESH_INFO, local_info, size < KORA_BLE_MESH_INFO_LEN ? size : KORA_BLE_MESH_INFO_LEN,
                      nullptr, 0, true);
}

int kora_ble_silabs_mesh_scan_set(uint8_t enable, uint32_t timeout)
{
    uint8_t p[5] = {enable};
    memcpy(p + 1, &timeout, 4);
    return post_bytes(BLE_CMD_MESH_SCAN, p, 5, nullptr, 0, false);
}

int kora_ble_silabs_mesh_prov_invite(const void *dev, uint32_t size)
{
    if (!dev)
        return -2;
    return post_bytes(BLE_CMD_MESH_PROV_INVITE, dev, size < KORA_BLE_MESH_DEV_LEN ? size : KORA_BLE_MESH_DEV_LEN,
                      nullptr, 0, true);
}

int kora_ble_silabs_mesh_model_msg_send(const void *dev, const void *msg)
{
    if (!dev || !msg)
        return -2;
    // The message record holds a pointer: its address goes in the block (the call waits).
    return post_bytes(BLE_CMD_MESH_MODEL_MSG, dev, KORA_BLE_MESH_DEV_LEN, &msg, sizeof msg, true);
}

int kora_ble_silabs_mesh_config_msg_send(const void *dev, const void *msg)
{
    if (!dev || !msg)
        return -2;
    return post_bytes(BLE_CMD_MESH_CONFIG_MSG, dev, KORA_BLE_MESH_DEV_LEN, &msg, sizeof msg, true);
}

int kora_ble_silabs_mesh_beacon_send(const void *dev, const void *msg)
{
    if (!msg)
        return -2;
    static const uint8_t unused[KORA_BLE_MESH_DEV_LEN] = {0}; // the handler does not read it
    // The message record holds a pointer: its address goes in the block (the call waits, so the
    // record outlives the command).
    return post_bytes(BLE_CMD_MESH_BEACON, dev ? dev : unused, KORA_BLE_MESH_DEV_LEN, &msg, sizeof msg, true);
}

int kora_ble_silabs_mesh_nettx_set(uint8_t count, uint8_t interval)
{
    uint8_t p[2] = {count, interval};
    return post_bytes(BLE_CMD_MESH_NETTX, p, 2, nullptr, 0, false);
}

int kora_ble_silabs_mesh_ttl_set(uint8_t ttl) { return post_bytes(BLE_CMD_MESH_TTL, &ttl, 1, nullptr, 0, true); }

int kora_ble_silabs_mesh_devkey_delete(uint16_t addr, const uint8_t key[16])
{
    if (!key)
        return -2;
    return post_bytes(BLE_CMD_MESH_DEVKEY_DELETE, &addr, 2, key, 16, false);
}

int kora_ble_silabs_mesh_prov_abort(const uint8_t *uuid, uint32_t size)
{
    if (!uuid || size != 16)
        return -2;
    return post_bytes(BLE_CMD_MESH_PROV_ABORT, uuid, 16, nullptr, 0, false);
}

int kora_ble_silabs_mesh_iv_set(uint32_t iv_index, uint8_t flag)
{
    uint8_t p[5];
    memcpy(p, &iv_index, 4);
    p[4] = flag;
    return post_bytes(BLE_CMD_MESH_IV_SET, p, 5, nullptr, 0, false);
}

int kora_ble_silabs_mesh_iv_seq_get(uint32_t out[2])
{
    if (!out)
        return -2;
    uint8_t ans[8] = {0};
    int rc = kora_ble_mid_dwn_post_sync(BLE_CMD_MESH_IV_SEQ_GET, nullptr, ans, sizeof(ans));
    if (rc != 0)
        return rc;
    uint32_t iv, seq;
    memcpy(&iv, ans, 4);
    memcpy(&seq, ans + 4, 4);
    out[0] = seq;
    out[1] = iv;
    PR_DEBUG("iv:%d,seq:%d", (int)iv, (int)seq);
    return 0;
}
