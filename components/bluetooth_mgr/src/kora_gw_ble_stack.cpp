// Stack events of the BLE side: advertisements are screened into the device list and, for a
// device the gateway may connect, into a connection request at the central; connection,
// discovery, disconnection, MTU, notification and read events go on to the central.
#include <mutex>
#include <string.h>

#include "ble_adv.h"
#include "ble_master_advc.h"
#include "ble_master.h"
#include "ble_master_log.h"
#include "kora_gw_ble_priv.h"
#include "pal_ble.h"
#include "pal_log.h"
#include "pal_system.h"

static int all_ffff(const uint16_t h[8])
{
    for (int i = 0; i < 8; i++)
        if (h[i] != 0xFFFF)
            return 0;
    return 1;
}

static int zero16(const uint8_t *k)
{
    static const uint8_t z[16] = {0};
    return memcmp(k, z, 16) == 0;
}

// A device of the list that is neither connected nor connecting: asked of the central when it is
// bound or its connect keys are known.
static void connect_if_due(const uint8_t mac[6])
{
    ble_dev_node d;
    if (kora_ble_dev_node_get_by_mac(mac, &d) != 0)
        return;
    bool keys = d.si.bond || !zero16(d.si.conn_key);
    if (d.conn_stat == BLE_CONN_UNCONNECT && keys && !d.roaming && kora_ble_master_dev_exist(mac) != 1) {
        kora_ble_conn_update_stat(d.id, BLE_CONN_CONNECTING);
        int r = kora_ble_master_dev_add(mac, &d.si, (uint32_t)d.mesh_node, all_ffff(d.handles) ? nullptr : d.handles);
        if (r != 0) {
            PR_ERR(MAC_FMT "ret:%d", MAC_ARGS(mac), r);
            kora_ble_conn_update_stat(d.id, BLE_CONN_UNCONNECT);
        }
    }
    memset(&d, 0, sizeof(d));
}

// The last advertisement of a few devices, joined with the scan response that follows it.
#define ADV_CACHE_N 8
#define ADV_MAX 32
static struct {
    uint8_t mac[6];
    uint8_t len;
    uint8_t data[ADV_MAX];
    uint8_t used;
} s_adv[ADV_CACHE_N];
static uint8_t s_adv_next;
// MACs whose uuid is being fetched: one fetch per device at a time.
static uint8_t s_fetching[ADV_CACHE_N][6];
static uint8_t s_fetching_n;
static std::mutex s_adv_mu; // the cache and the fetch list

static void adv_keep(const uint8_t mac[6], const uint8_t *data, uint8_t len)
{
    std::lock_guard<std::mutex> g(s_adv_mu);
    int slot = -1;
    for (int i = 0; i < ADV_CACHE_N && slot < 0; i++)
        if (s_adv[i].used && memcmp(s_adv[i].mac, mac, 6) == 0)
            slot = i;
    if (slot < 0) {
        slot = s_adv_next;
        s_adv_next = (uint8_t)((s_adv_next + 1) % ADV_CACHE_N);
    }
    memcpy(s_adv[slot].mac, mac, 6);
    s_adv[slot].len = len < ADV_MAX ? len : ADV_MAX;
    memcpy(s_adv[slot].data, data, s_adv[slot].len);
    s_adv[slot].used = 1;
}

// The advertisement kept for mac followed by the scan response: the combined length, 0 when none.
static uint32_t adv_join(const uint8_t mac[6], const uint8_t *rsp, uint8_t rsp_len, uint8_t *out, uint32_t cap)
{
    std::lock_guard<std::mutex> g(s_adv_mu);
    for (auto &a : s_adv)
        if (a.used && memcmp(a.mac, mac, 6) == 0 && a.len + (uint32_t)rsp_len <= cap) {
            memcpy(out, a.data, a.len);
            memcpy(out + a.len, rsp, rsp_len);
            return a.len + (uint32_t)rsp_len;
        }
    return 0;
}

void kora_gw_ble_adv_cache_reset(void)
{
    std::lock_guard<std::mutex> g(s_adv_mu);
    memset(s_adv, 0, sizeof(s_adv));
    s_adv_next = 0;
    s_fetching_n = 0;
}

// A device that advertises only its MAC: its uuid comes from the cloud, on the owner's queue
// thread, before the device joins the list.
#define BLE_ID_MAC_ONLY 6

typedef struct {
    ble_master_scan_info si;
    int8_t rssi;
} id_fetch_job;


static bool fetching_mark(const uint8_t mac[6], bool on)
{
    std::lock_guard<std::mutex> g(s_adv_mu);
    for (uint8_t i = 0; i < s_fetching_n; i++)
        if (memcmp(s_fetching[i], mac, 6) == 0) {
            if (!on)
                memcpy(s_fetching[i], s_fetching[--s_fetching_n], 6);
            return false;
        }
    if (!on || s_fetching_n >= ADV_CACHE_N)
        return false;
    memcpy(s_fetching[s_fetching_n++], mac, 6);
    return true;
}

static void id_fetch_run(void *arg)
{
    id_fetch_job *j = (id_fetch_job *)arg;
    char uuid[17] = {0};
    int r = kora_ble_http_sub_info_get(j->si.mac, uuid);
    if (r != 0) {
        PR_ERR(MAC_FMT "ret:%d", MAC_ARGS(j->si.mac), r);
    } else {
        memset(j->si.uuid, 0, sizeof(j->si.uuid));
        memcpy(j->si.uuid, uuid, strlen(uuid));
        if (kora_ble_dev_scan_update(&j->si, j->rssi) == 0)
            connect_if_due(j->si.mac);
    }
    fetching_mark(j->si.mac, false);
    pal_free(j);
}

static void id_fetch_post(const ble_master_scan_info *si, int8_t rssi)
{
    if (!fetching_mark(si->mac, true))
        return; // asked already
    id_fetch_job *j = (id_fetch_job *)pal_malloc(sizeof(*j));
    if (j) {
        j->si = *si;
        j->rssi = rssi;
        if (kora_gw_ble_queue_post(id_fetch_run, j) == 0)
            return;
        pal_free(j);
    }
    fetching_mark(si->mac, false);
}

void kora_gw_ble_adv_proc(uint8_t addr_type, const uint8_t mac[6], int8_t rssi, const uint8_t *data, uint8_t len)
{
    ble_master_scan_report rep = {addr_type, {0}, 2, rssi, data, len};
    memcpy(rep.mac, mac, 6);
    ble_master_adv_check chk;
    memset(&chk, 0, sizeof(chk));
    if (kora_ble_master_adv_check(&rep, &chk) != 1)
        return;
    if (kora_gw_ble_scan_debug_matches(mac))
        PR_DEBUG(MAC_FMT "forbid_conn:%d, roaming:%d,adv_dp:%d", MAC_ARGS(mac), chk.forbid_conn, chk.roaming,
                 (int)chk.adv_dp);
    ble_dev_node d;
    bool known = kora_ble_dev_node_get_by_mac(mac, &d) == 0;
    if (known && chk.adv_dp)
        kora_ble_master_adv_report(mac, data, len);
    if (chk.forbid_conn || chk.id_mismatch || (!known && !kora_gw_ble_permit_get()))
        return;
    ble_master_scan_info si;
    memset(&si, 0, sizeof(si));
    int r = kora_ble_master_scan_info_get(&rep, &si);
    if (r != 0) {
        if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
            PR_DEBUG(MAC_FMT "scan find dev error: %d", MAC_ARGS(mac), r);
        return;
    }
    if (si.connectivity)
        return;
    if (si.id_type == BLE_ID_MAC_ONLY && !known) {
        id_fetch_post(&si, rssi);
        return;
    }
    if (kora_ble_dev_scan_update(&si, rssi) == 0)
        connect_if_due(mac);
}

static pal_ble_peer disc_peer(uint16_t conn)
{
    pal_ble_peer p;
    memset(&p, 0, sizeof(p));
    p.conn_handle = conn;
    return p;
}

void kora_gw_ble_stack_event_cb(const pal_ble_event *e)
{
    if (!e)
        return;
    int r = 0;
    switch (e->type) {
    case PAL_BLE_EVT_ADV_REPORT: {
        if (!e->adv.data)
            return;
        if (e->adv.adv_type == 0) { // an advertisement: screened once its scan response is here
            adv_keep(e->adv.addr, e->adv.data, e->adv.data_len);
            return;
        }
        uint8_t all[2 * ADV_MAX];
        uint32_t n = adv_join(e->adv.addr, e->adv.data, e->adv.data_len, all, sizeof(all));
        if (n)
            kora_gw_ble_adv_proc(e->adv.addr_type, e->adv.addr, e->adv.rssi, all, (uint8_t)n);
        return;
    }
    case PAL_BLE_EVT_CENTRAL_CONNECTED:
        r = kora_ble_master_gatt_event_handle(&e->peer, 0, e->result != 0 ? -1 : 0, (uint16_t)e->result);
        break;
    case PAL_BLE_EVT_CENTRAL_DISCOVERED:
        r = kora_ble_master_gatt_event_handle(&e->peer, 3, e->result != 0 ? -1 : 0, (uint16_t)e->result);
        break;
    case PAL_BLE_EVT_DISCONNECTED: {
        pal_ble_peer p = disc_peer(e->disc.conn_handle);
        r = kora_ble_master_gatt_event_handle(&p, 1, 0, e->disc.reason);
        break;
    }
    case PAL_BLE_EVT_MTU_EXCHANGED:
        kora_ble_master_mtu_set(e->mtu.conn_handle, e->mtu.mtu);
        return;
    case PAL_BLE_EVT_NOTIFY_RECEIVED: {
        ble_master_rx_evt rx = {e->data.conn_handle, e->data.char_handle};
        kora_ble_master_rx_handle(&rx, e->data.data, e->data.data_len);
        return;
    }
    case 17: // a GATT read answer
        PR_DEBUG("hal read len: %d", e->data.data_len);
        kora_ble_master_read_rsp_handle(e->data.conn_handle, e->data.char_handle, e->data.data, e->data.data_len);
        return;
    default:
        return;
    }
    if (r != 0)
        PR_DEBUG("master set status error: %d", r);
}

int kora_gw_ble_init(uint32_t mode) { return pal_ble_bt_init(mode, kora_gw_ble_stack_event_cb); }
