// BLE stack events: connection, discovery, disconnection, MTU, notification and read events go to
// the BLE central; advertising reports are walked here (never past their length) and fanned out
// to rapid provisioning of the mesh side, to beacon receive and to the advertising cache.
#include <string.h>

#include "ble_ad.h"
#include "ble_master.h"
#include "ble_master_log.h"
#include "ble_master_scan.h"
#include "kora_gw_beacon.h"
#include "kora_gw_ble_adv.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_ble_priv.h"
#include "kora_gw_bt_comm.h"
#include "kora_gw_bt_mesh_ops.h"
#include "pal_log.h"

#define AD_FLAGS 0x01
#define AD_UUID16_LIST 0x03
#define AD_LOCAL_NAME 0x09
#define AD_MFR_DATA 0xFF

static int dbg_match(const uint8_t mac[6])
{
    if (!kora_gw_ble_scan_debug_get())
        return 0;
    return kora_gw_ble_scan_debug_wild() || kora_gw_ble_scan_debug_matches(mac);
}

// Both walks below end at the first length byte below 2 (a zero, or a type with no data) as at a
// structure running past the end; the visitors get the structure whole ({L, type, L - 1 bytes}).
struct rapid_prov_walk_arg {
    int8_t rssi;
    bool after_flags; // the structure before was Flags 0x06
};

// A 16-bit UUID list right after Flags 0x06 goes to rapid provisioning.
static int rapid_prov_visit(uint8_t type, const uint8_t *d, uint32_t len, void *arg)
{
    rapid_prov_walk_arg *w = (rapid_prov_walk_arg *)arg;
    if (len == 0)
        return 1;
    if (w->after_flags && type == AD_UUID16_LIST) {
        kora_gw_bt_mesh_rapid_prov_adv_proc(d - 2, (uint8_t)(len + 2), w->rssi);
        w->after_flags = false;
        return 0;
    }
    w->after_flags = type == AD_FLAGS && len == 1 && d[0] == 0x06;
    return 0;
}

static void rapid_prov_walk(const pal_ble_event *ev)
{
    rapid_prov_walk_arg w = {ev->adv.rssi, false};
    ble_ad_walk(ev->adv.data, ev->adv.data_len, BLE_AD_ZERO_STOP, rapid_prov_visit, &w);
}

struct beacon_walk_arg {
    int8_t rssi;
    uint32_t types; // the beacon generations the gateway takes
};

static int beacon_visit(uint8_t type, const uint8_t *d, uint32_t len, void *arg)
{
    const beacon_walk_arg *w = (const beacon_walk_arg *)arg;
    if (len == 0)
        return 1;
    if (type == AD_UUID16_LIST && (w->types & BT_CFG_BEACON_V2))
        kora_gw_beacon_adv_v2_recv(d - 2, (uint8_t)(len + 2), w->rssi);
    else if (type == AD_MFR_DATA && (w->types & BT_CFG_BEACON))
        kora_gw_beacon_adv_v1_recv(d - 2, (uint8_t)(len + 2), w->rssi);
    return 0;
}

static void beacon_walk(const pal_ble_event *ev)
{
    beacon_walk_arg w = {ev->adv.rssi, kora_gw_bt_types_get()};
    ble_ad_walk(ev->adv.data, ev->adv.data_len, BLE_AD_ZERO_STOP, beacon_visit, &w);
}

void kora_gw_ble_adv_report_proc(const pal_ble_event *ev)
{
    if (!ev || !ev->adv.data)
        return;
    uint32_t kind = ev->adv.adv_type;
    int dbg = dbg_match(ev->adv.addr);
    int lvl = kora_gw_bt_log_level_get();
    if (dbg) {
        if (lvl >= LOG_LEVEL_DEBUG)
            PR_DEBUG(MAC_FMT "scan ad_type: %d, rssi:%d", MAC_ARGS(ev->adv.addr), (int)kind, ev->adv.rssi);
        PR_DEBUG("p_adv_report->data_len:%d", ev->adv.data_len);
        if (lvl >= LOG_LEVEL_DEBUG)
            PR_HEX_DUMP(LOG_LEVEL_DEBUG, "adv data", 64, ev->adv.data, ev->adv.data_len);
    }
    int32_t mode = kora_gw_ble_join_mode_get();
    if ((kind == 0 || kind == 3) && ev->adv.data_len > 2)
        rapid_prov_walk(ev);
    if (kind == 3 && (mode == 0 || mode == 6) && ev->adv.data_len > 2)
        beacon_walk(ev);
    if ((kind == 0 || kind == 1) && (mode == 0 || mode == 1)) {
        ble_master_scan_report rep;
        memset(&rep, 0, sizeof(rep));
        rep.addr_type = ev->adv.addr_type;
        memcpy(rep.mac, ev->adv.addr, 6);
        rep.kind = kind;
        rep.rssi = ev->adv.rssi;
        rep.data = ev->adv.data;
        rep.len = ev->adv.data_len;
        ble_master_adv_check chk;
        memset(&chk, 0, sizeof(chk));
        if (kora_ble_master_adv_check(&rep, &chk)) {
            int32_t permit = 0;
            kora_gw_ble_join_permit_get(&permit, nullptr, nullptr);
            kora_ble_adv_report_proc(ev, permit, &chk);
            if (kind == 0 && dbg && lvl >= LOG_LEVEL_DEBUG)
                PR_DEBUG(MAC_FMT "forbid_conn:%d, roaming:%d,adv_dp:%d", MAC_ARGS(ev->adv.addr), chk.forbid_conn,
                         chk.roaming, (int)chk.adv_dp);
        }
    }
}

typedef struct {
    const uint8_t *end;
    char name[32];
    bool found;
} test_beacon_name_walk;

// The first local-name structure ends the walk: its name is taken when it fits (30 bytes). A
// structure that would leave no byte after its length and type, the data's last two, is not read.
static int test_beacon_name_visit(uint8_t type, const uint8_t *d, uint32_t len, void *arg)
{
    test_beacon_name_walk *w = (test_beacon_name_walk *)arg;
    if (len == 0 && d == w->end)
        return 1;
    if (type != AD_LOCAL_NAME)
        return 0;
    if (len <= 30) {
        memcpy(w->name, d, len);
        w->found = true;
    }
    return 1;
}

int kora_gw_ble_test_beacon_proc(const pal_ble_event *ev)
{
    if (!ev || ev->adv.adv_type != 0 || !ev->adv.data)
        return 0;
    test_beacon_name_walk w = {ev->adv.data + ev->adv.data_len, {0}, false};
    ble_ad_walk(ev->adv.data, ev->adv.data_len, BLE_AD_ZERO_STOP, test_beacon_name_visit, &w);
    const char *name = w.name;
    KORA_GW_TEST_BEACON_CB cb = nullptr;
    if (!w.found || !kora_gw_ble_test_beacon_take(name, &cb))
        return 0;
    PR_DEBUG("|-- kora test name:%s, rssi: %d ", name, ev->adv.rssi);
    return cb ? cb(ev->adv.rssi) : 0;
}

static void gatt(const pal_ble_peer *peer, uint32_t kind, int32_t status, uint16_t cause)
{
    int rt = kora_ble_master_gatt_event_handle(peer, kind, status, cause);
    if (rt != 0)
        PR_ERR("master set status error: %d", rt);
}

void kora_gw_ble_stack_event_cb(const pal_ble_event *ev)
{
    if (!ev) {
        PR_ERR("ble event NULL");
        return;
    }
    if (kora_gw_ble_test_beacon_mode_get() == 1 && ev->type == PAL_BLE_EVT_ADV_REPORT) {
        PR_TRACE("Process test beacon rssi get");
        kora_gw_ble_test_beacon_proc(ev);
        return;
    }
    if (!kora_gw_ble_started() || !(kora_gw_bt_types_get() & BT_CFG_BLE))
        return;
    int lvl = kora_gw_bt_log_level_get();
    switch (ev->type) {
    case PAL_BLE_EVT_CENTRAL_DISCOVERED:
        PR_DEBUG("gw ble stack event type %d, conn_handle (0x%04X)", (int)ev->type, ev->peer.conn_handle);
        if (lvl >= LOG_LEVEL_DEBUG)
            PR_DEBUG(MAC_FMT "hal discovery event:%d", MAC_ARGS(ev->peer.addr), (int)ev->result);
        gatt(&ev->peer, 3, ev->result == 0 ? 0 : -1, (uint16_t)ev->result);
        break;
    case PAL_BLE_EVT_DISCONNECTED: {
        PR_INFO("gw ble stack event type %d,Got Disconnection Device, Conn Handle(0x%04X)", (int)ev->type,
                ev->disc.conn_handle);
        PR_INFO("Disconnection Reason(0x%02X)", ev->disc.reason);
        pal_ble_peer p;
        memset(&p, 0, sizeof(p));
        p.conn_handle = ev->disc.conn_handle;
        gatt(&p, 1, 0, ev->disc.reason);
        break;
    }
    case PAL_BLE_EVT_ADV_REPORT:
        kora_gw_ble_adv_report_proc(ev);
        break;
    case PAL_BLE_EVT_MTU_EXCHANGED: {
        PR_INFO("Get Response MTU Size = %d", ev->mtu.mtu);
        int rt = kora_ble_master_mtu_set(ev->mtu.conn_handle, ev->mtu.mtu);
        if (rt != 0)
            PR_ERR("master set status error: %d", rt);
        break;
    }
    case PAL_BLE_EVT_NOTIFY_RECEIVED: {
        PR_INFO("Receive a notification OK,Connection Handle(0x%04x) Notify Char(0x%04x)", ev->data.conn_handle,
                ev->data.char_handle);
        PR_DEBUG("hal report len: %d", ev->data.data_len);
        ble_master_rx_evt rx = {ev->data.conn_handle, ev->data.char_handle};
        kora_ble_master_rx_handle(&rx, ev->data.data, ev->data.data_len);
        break;
    }
    case 17:
        PR_INFO("Receive a Read OK,Connection Handle(0x%04x) Read Char(0x%04x)", ev->data.conn_handle,
                ev->data.char_handle);
        PR_DEBUG("hal read len: %d", ev->data.data_len);
        kora_ble_master_read_rsp_handle(ev->data.conn_handle, ev->data.char_handle, ev->data.data,
                                        ev->data.data_len);
        break;
    case PAL_BLE_EVT_CENTRAL_CONNECTED:
        PR_DEBUG("gw ble stack event type %d, conn_handle0x (%04X)", (int)ev->type, ev->peer.conn_handle);
        if (lvl >= LOG_LEVEL_DEBUG)
            PR_DEBUG(MAC_FMT "hal connect event:%d, handle=%d", MAC_ARGS(ev->peer.addr), (int)ev->result,
                     ev->peer.conn_handle);
        gatt(&ev->peer, 0, ev->result == 0 ? 0 : -1, (uint16_t)ev->result);
        break;
    default:
        PR_INFO("Recv Stack event not process event %d", (int)ev->type);
        break;
    }
}
