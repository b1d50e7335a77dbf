// Connection events of the central: connect results, disconnections, service discovery and the
// firmware-revision read of a mesh node.
#include <string.h>

#include "ble_master.h"
#include "ble_master_log.h"
#include "pal_ble.h"
#include "pal_log.h"

#define BLE_ALL_LINKS_GONE 0xFFFE
#define BLE_MTU_REQUEST 247

static pal_ble_peer peer_only(uint32_t conn, uint16_t slot_handle, int slot, uint32_t addr_type)
{
    pal_ble_peer p;
    memset(&p, 0, sizeof(p));
    p.conn_handle = (uint16_t)conn;
    uint16_t *h[] = {&p.write_handle, &p.notify_handle, &p.read_handle, &p.cccd_handle,
                     &p.h_2b12,       &p.h_2add,        &p.h_2a26,      &p.spare};
    for (int i = 0; i < 8; i++)
        *h[i] = i == slot ? slot_handle : 0xFFFF;
    p.addr_type = (uint8_t)addr_type;
    return p;
}

static void cccd_enable(ble_link_node *n)
{
    uint16_t cccd = n->char_handles[3];
    PR_DEBUG("peer cccd enable conn handle %4x, char handle %4x", (unsigned)n->conn_handle, cccd);
    uint8_t on[2] = {0x01, 0x00};
    pal_ble_data d = {2, on};
    if (pal_ble_client_write(peer_only(n->conn_handle, cccd, 3, n->addr_type), &d) != 0 &&
        kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
        PR_DEBUG(MAC_FMT "cccd set err,conn handle %d", MAC_ARGS(n->mac), (int)n->conn_handle);
}

static void mtu_request(ble_link_node *n)
{
    if (n->ble_ver != 4 && n->ble_ver != 5)
        return;
    int r = pal_ble_client_exchange_mtu_request(peer_only(n->conn_handle, 0xFFFF, -1, n->addr_type), BLE_MTU_REQUEST);
    if (r != 0)
        PR_ERR("pal_ble_client_exchange_mtu_request: %d", r);
    PR_DEBUG("mtu set ok");
}

static void to_comm(ble_link_node *n)
{
    ble_master_stat_set(n, n->mesh_node == 1 ? BLE_LINK_MESH_FW_VER : BLE_LINK_CONN_WAIT_COMM);
}

static void on_connected(ble_link_node *n, const pal_ble_peer *ev)
{
    n->addr_type = ev->addr_type;
    n->conn_handle = ev->conn_handle;
    if (n->link_kind == 0)
        return; // the abstraction layer discovers the services; its event continues
    cccd_enable(n);
    if (n->stat == BLE_LINK_WAIT_CONNECT)
        to_comm(n);
    else if (n->stat == BLE_LINK_WAIT_CLOSE)
        pal_ble_disconnect(*ev);
    else
        ble_master_stat_set(n, BLE_LINK_CONN_WAIT_COMM);
    mtu_request(n);
}

static int handles_apply(ble_link_node *n, const pal_ble_peer *ev)
{
    const uint16_t h[8] = {ev->write_handle, ev->notify_handle, ev->read_handle, ev->cccd_handle,
                           ev->h_2b12,       ev->h_2add,        ev->h_2a26,      ev->spare};
    memcpy(n->char_handles, h, sizeof(h));
    if (h[0] != 0xFFFF)
        n->link_kind = 1;
    else if (h[4] != 0xFFFF)
        n->link_kind = 2;
    else
        return -1;
    if (n->stat == BLE_LINK_WAIT_CONNECT)
        to_comm(n);
    mtu_request(n);
    return 0;
}

static void report(const uint8_t mac[6], uint32_t evt, uint32_t value)
{
    ble_master_cbs c = ble_master_cbs_get();
    if (c.link_event_cb)
        c.link_event_cb(mac, evt, value, nullptr);
}

int kora_ble_master_gatt_event_handle(const pal_ble_peer *ev, uint32_t type, int32_t result, uint16_t cause)
{
    if (!ev)
        return -6;
    int8_t res = (int8_t)(result & 0xFF);
    uint8_t mac[6];
    memcpy(mac, ev->addr, 6);
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
        PR_DEBUG(MAC_FMT "conn_handle:%d, event: %d result: %d, cause:%x", MAC_ARGS(mac), ev->conn_handle, (int)type,
                 res, cause);
    if (type == 1 && ev->conn_handle == BLE_ALL_LINKS_GONE) {
        kora_ble_master_clear_all(cause);
        return 0;
    }
    ble_master_lock();
    ble_link_node *n = nullptr;
    if (type == 0 || type == 3)
        kora_ble_master_node_get(mac, &n);
    else
        kora_ble_master_node_get_by_handle(ev->conn_handle, &n);
    if (!n) {
        PR_ERR("not find dev");
        ble_master_unlock();
        if (res < 0)
            return -6;
        if (type == 0 || type == 3) {
            int r = pal_ble_disconnect(*ev);
            if (r != 0)
                PR_ERR("ble disconnect error: %d, connect_handle=%d", r, ev->conn_handle);
        }
        return -6;
    }
    if (type == 0) {
        if (res >= 0) {
            on_connected(n, ev);
            ble_master_unlock();
            report(mac, BLE_MASTER_EVT_CONNECTED, 0);
            return 0;
        }
        uint32_t value = cause | (uint32_t)n->local_disc << 16;
        ble_master_unlock();
        kora_ble_master_dev_del(mac);
        report(mac, BLE_MASTER_EVT_DISCONNECTED, value);
        return -1;
    }
    if (type == 1) {
        uint32_t value = cause | (uint32_t)n->local_disc << 16 | (n->stat == BLE_LINK_SESSION_OPEN ? 0x20000u : 0);
        memcpy(mac, n->mac, 6);
        ble_master_unlock();
        kora_ble_master_dev_del(mac);
        report(mac, BLE_MASTER_EVT_DISCONNECTED, value);
        return 0;
    }
    if (type == 3) {
        int ok = 0;
        if (res >= 0) {
            if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
                PR_HEX_DUMP(LOG_LEVEL_DEBUG, "char_handle:", 64, &ev->write_handle, 16);
            ok = handles_apply(n, ev) == 0;
        } else {
            PR_ERR("discovery server err, result %d", res);
        }
        if (!ok) {
            ble_master_stat_set(n, BLE_LINK_WAIT_CLOSE);
            ble_link_node copy = *n;
            ble_master_unlock();
            ble_master_disconn_req(&copy);
            report(mac, BLE_MASTER_EVT_CONN_FAILED, (uint32_t)copy.local_disc << 16);
            return -1;
        }
        uint16_t handles[8];
        memcpy(handles, n->char_handles, sizeof(handles));
        uint32_t kind = n->link_kind;
        ble_master_unlock();
        ble_master_cbs c = ble_master_cbs_get();
        if (c.char_handles_cb)
            c.char_handles_cb(mac, handles, kind);
        return 0;
    }
    ble_master_unlock();
    return 0;
}

int kora_ble_master_read_rsp_handle(uint16_t conn_handle, uint16_t char_handle, const uint8_t *value, uint32_t len)
{
    ble_master_lock();
    ble_link_node *n = nullptr;
    kora_ble_master_node_get_by_handle(conn_handle, &n);
    if (!n || n->mesh_node != 1) {
        PR_ERR("not find dev");
        ble_master_unlock();
        return -6;
    }
    // A value shorter than 4 bytes carries no version: the node is left to its time-out.
    if (char_handle != n->char_handles[6] || n->stat != BLE_LINK_MESH_VER_WAIT || !value || len < 4) {
        PR_ERR("peer handle = %d, node handle=%d, node stat=%d", char_handle, n->char_handles[6], (int)n->stat);
        ble_master_unlock();
        return -1;
    }
    uint32_t ver = (uint32_t)(value[2] - '0') * 256 + (uint32_t)(value[3] - '0');
    n->sec->soft_ver = ver;
    ble_master_stat_set(n, n->link_kind == 2 ? BLE_LINK_SESSION_OPEN : BLE_LINK_CONN_WAIT_COMM);
    uint8_t mac[6], mcu[3];
    memcpy(mac, n->mac, 6);
    memcpy(mcu, n->sec->mcu_ver, 3);
    ble_master_unlock();
    ble_master_cbs c = ble_master_cbs_get();
    if (c.version_update_cb)
        c.version_update_cb(mac, ver, mcu);
    if (len > 9 && c.fw_rev_extra_cb)
        c.fw_rev_extra_cb(mac, (uint16_t)(value[6] << 8 | value[7]), (uint16_t)(value[8] << 8 | value[9]));
    report(mac, BLE_MASTER_EVT_SESSION_OPEN, 0);
    return 0;
}
