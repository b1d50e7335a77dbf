// BLE operations of the NCP host: advertising, the host's scan forwarding, central connections and
// their table, GATT client and server commands, RSSI.
#include "ble_bytes.h"
#include "ble_host_core_calls.h"
#include "kora_ble_host.h"
#include "kora_ble_mid.h"
#include "pal_log.h"
#include "pal_sw_timer.h"

#include <atomic>

#include <string.h>

namespace {

typedef struct {
    uint8_t in_use;
    uint8_t handle;
    uint16_t mtu;
} conn_entry;

constexpr uint8_t k_adv_set = 0;
constexpr uint8_t k_no_pending = 0xFF;
constexpr uint32_t k_max_adv_data = 253;
constexpr uint32_t k_max_gatt_data = 252;

conn_entry s_conns[KORA_BLE_CONN_MAX];
// Set by the connecting thread, cleared by the event reader and the connect timeout.
std::atomic<uint8_t> s_pending{k_no_pending};
uint8_t s_connect_failures;
TIMER_ID s_connect_timer;

bool work_state(void)
{
    if (cmd_host_state_is_get_cmd())
        return true;
    PR_WARN("ble host not in work state.");
    return false;
}

// A payload too long for the command is not sent: the response buffer then reads 0x018A, as the
// NCP would answer an over-long parameter.
uint16_t refuse_too_long(uint8_t cls, uint8_t id)
{
    bglib_lock();
    bglib_msg *rsp = bglib_rsp_buf();
    rsp->header = BGLIB_HDR(BGLIB_TYPE_CMD, 2, cls, id);
    ble_put16(rsp->payload, BLE_RESULT_NOT_SENT_TOO_LONG);
    bglib_unlock();
    return BLE_RESULT_NOT_SENT_TOO_LONG;
}

uint16_t gatt_data_cmd(uint8_t cls, uint8_t id, uint8_t conn, uint16_t chr, const uint8_t *data, uint16_t len)
{
    uint8_t n = (uint8_t)len; // the length is taken as a byte
    if (n > k_max_gatt_data || (len && !data))
        return refuse_too_long(cls, id);
    uint8_t p[4 + 255];
    p[0] = conn;
    ble_put16(p + 1, chr);
    p[3] = n;
    if (n)
        memcpy(p + 4, data, n);
    return kora_ble_host_cmd(cls, id, p, 4u + n);
}

void connect_timer_cb(TIMER_ID, void *) { kora_ble_host_connect_timeout_cb(); }

// The connection attempt on handle is over: it is no longer pending (unless another one is).
void pending_clear(uint8_t handle)
{
    uint8_t expected = handle;
    s_pending.compare_exchange_strong(expected, k_no_pending);
}

} // namespace

uint16_t kora_ble_host_adv_data_cmd(uint8_t set, uint8_t packet, uint32_t len, const uint8_t *data)
{
    if (len > k_max_adv_data || (len && !data))
        return refuse_too_long(0x03, 0x0C);
    uint8_t p[3 + k_max_adv_data];
    p[0] = set;
    p[1] = packet;
    p[2] = (uint8_t)len;
    if (len)
        memcpy(p + 3, data, len);
    return kora_ble_host_cmd(0x03, 0x0C, p, 3 + len);
}

uint16_t kora_ble_host_adv_timing_cmd(uint8_t set, uint32_t min, uint32_t max, uint16_t duration)
{
    uint8_t p[12];
    p[0] = set;
    ble_put32(p + 1, min);
    ble_put32(p + 5, max);
    ble_put16(p + 9, duration);
    p[11] = 0;
    return kora_ble_host_cmd(0x03, 0x0E, p, sizeof(p));
}

uint16_t kora_ble_host_adv_start_cmd(uint8_t set, uint8_t connectable)
{
    uint8_t p[3] = {set, 4, connectable};
    return kora_ble_host_cmd(0x03, 0x14, p, sizeof(p));
}

uint16_t kora_ble_host_adv_stop_cmd(uint8_t set) { return kora_ble_host_cmd(0x03, 0x15, &set, 1); }

int kora_ble_host_adv_rsp_set(const kora_ble_data_rec *adv, const kora_ble_data_rec *rsp)
{
    if (!work_state())
        return -1;
    PR_INFO("ble host adv&rsp.");
    uint16_t r = 0;
    if (adv && adv->len)
        r = kora_ble_host_adv_data_cmd(k_adv_set, 0, adv->len & 0xFF, adv->data);
    if (r == 0 && rsp && rsp->len)
        r = kora_ble_host_adv_data_cmd(k_adv_set, 1, rsp->len & 0xFF, rsp->data);
    if (r != 0) {
        PR_ERR("start adv is error, result: %d!", r);
        return -1;
    }
    return 0;
}

int kora_ble_host_adv_start(const kora_ble_adv_block *blk)
{
    PR_INFO("ble host start adv.");
    if (!work_state())
        return -1;
    if (!blk)
        return -2;
    if (cmd_host_is_slave_mode()) {
        PR_WARN("ble host already in slave mode, do not adv again.");
        return -1;
    }
    uint8_t stat = kora_ble_host_hook_gw_work_stat();
    PR_DEBUG("gw_wsm->stat:%d,adv_params->adv_type:%d", stat, blk->adv_type);
    uint32_t r;
    if (blk->adv_type == 1 && stat != 2) {
        r = kora_ble_host_adv_timing_cmd(k_adv_set, 600, 600, 0);
        r |= kora_ble_host_adv_start_cmd(k_adv_set, 2);
    } else if (blk->adv_type == 4) {
        r = kora_ble_host_adv_timing_cmd(k_adv_set, blk->interval_min, blk->interval_max, 100);
        r |= kora_ble_host_adv_start_cmd(k_adv_set, 0);
    } else {
        r = 65535;
    }
    if (r != 0) {
        PR_ERR("start adv is error, result: %d!", (int)r);
        return -1;
    }
    return 0;
}

int kora_ble_host_adv_stop(void)
{
    PR_INFO("ble host stop adv");
    if (!work_state())
        return -1;
    uint16_t r = kora_ble_host_adv_stop_cmd(k_adv_set);
    if (r != 0) {
        PR_ERR("stop adv is error, result: %d!", r);
        return -1;
    }
    return 0;
}

int kora_ble_host_adv_reset(const kora_ble_adv_block *blk)
{
    if (!work_state())
        return -1;
    if (!blk)
        return -2;
    PR_INFO("ble host reset adv.");
    if (cmd_host_is_slave_mode()) {
        PR_WARN("ble host already in slave mode, do not adv again.");
        return -1;
    }
    uint8_t stat = kora_ble_host_hook_gw_work_stat();
    uint8_t type = blk->adv_type;
    if (!((type == 2 && stat != 2) || type == 0)) {
        PR_ERR("start adv is error, result: %d!", 65535);
        return -1;
    }
    uint32_t r = kora_ble_host_adv_stop_cmd(k_adv_set);
    r |= kora_ble_host_adv_timing_cmd(k_adv_set, blk->interval_min, blk->interval_max, type == 2 ? 0 : 100);
    r |= kora_ble_host_adv_start_cmd(k_adv_set, type);
    if (r != 0) {
        PR_ERR("start adv is error, result: %d!", (int)r);
        return -1;
    }
    return 0;
}

uint16_t kora_ble_host_discovery_end_cmd(void) { return kora_ble_host_cmd(0x03, 0x03, nullptr, 0); }

uint16_t kora_ble_host_discovery_start_cmd(void)
{
    uint8_t p[2] = {1, 2};
    return kora_ble_host_cmd(0x03, 0x18, p, 2);
}

uint16_t kora_ble_host_adv_event_filter_cmd(uint16_t mask)
{
    uint8_t p[3];
    ble_put16(p, mask);
    p[2] = 0;
    return kora_ble_host_cmd(0x14, 0x08, p, 3);
}

namespace {
// The host's scan forwarding: the advertisement event filter, once the NCP's mesh stack is up.
int scan_filter(uint16_t mask, const char *not_up, const char *doing, const char *failed)
{
    if (kora_ble_host_hook_mesh_network_count() == 0xFF) {
        PR_ERR("%s", not_up);
        return 0;
    }
    PR_INFO("%s", doing);
    uint16_t r = kora_ble_host_adv_event_filter_cmd(mask);
    if (r != 0)
        PR_ERR(failed, r);
    return 0;
}
} // namespace

int kora_ble_host_scan_start(void)
{
    return scan_filter(9, "mesh init error, not start scan.", "ble host start scan.",
                       "ble start scan is error, result: %d!");
}

int kora_ble_host_scan_stop(void)
{
    return scan_filter(0, "mesh init error, not stop scan.", "ble host stop scan.",
                       "ble stop scan is error, result: %d!");
}

int kora_ble_host_scan_control(uint8_t which, int on)
{
    int r = which;
    if (which & BLE_SCAN_HOST)
        r = on ? kora_ble_host_scan_start() : kora_ble_host_scan_stop();
    if (which & BLE_SCAN_MESH)
        r = on ? kora_ble_host_hook_mesh_start_scan() : kora_ble_host_hook_mesh_stop_scan();
    return r;
}

int kora_ble_host_test_scan_start(void)
{
    PR_INFO("ble host test start scan.");
    uint8_t timing[5] = {1, 100, 0, 50, 0};
    kora_ble_host_cmd(0x03, 0x16, timing, sizeof(timing));
    uint8_t type[2] = {1, 1};
    kora_ble_host_cmd(0x03, 0x17, type, sizeof(type));
    kora_ble_host_discovery_start_cmd();
    return 0;
}

int kora_ble_host_test_scan_stop(void)
{
    PR_INFO("ble host test stop scan.");
    kora_ble_host_discovery_end_cmd();
    return 0;
}

int kora_ble_host_scan_refresh(void)
{
    kora_ble_host_discovery_end_cmd();
    kora_ble_host_discovery_start_cmd();
    if (kora_ble_host_hook_mesh_scan_state_get())
        kora_ble_host_adv_event_filter_cmd(9);
    if ((bglib_fail_count() > 5 || bglib_oom_count() > 5) && cmd_host_state_is_get_cmd()) {
        cmd_host_ncp_reset_request(1);
        bglib_counters_clear();
    }
    return 0;
}

void kora_ble_host_mac_reverse(uint8_t *mac)
{
    if (!mac) {
        PR_ERR("mac is NULL!");
        return;
    }
    for (int i = 0; i < 3; i++) {
        uint8_t t = mac[i];
        mac[i] = mac[5 - i];
        mac[5 - i] = t;
    }
}

int kora_ble_host_connect(const kora_ble_addr_rec *addr, const kora_ble_scan_rec *, const kora_ble_conn_rec *)
{
    PR_INFO("ble host connect.");
    if (!addr)
        return -2;
    uint8_t p[8];
    memcpy(p, addr->addr, 6);
    kora_ble_host_mac_reverse(p);
    if (s_pending != k_no_pending) {
        PR_WARN("ble host aleady connecting.");
        return 0;
    }
    kora_ble_host_scan_control(BLE_SCAN_HOST | BLE_SCAN_MESH, 0);
    p[6] = addr->addr_type == 1 ? 1 : 0;
    p[7] = 1;
    // The pending handle is recorded before the lock is given back: the NCP's connection-opened
    // event follows the response at once, and the event reader (which takes the same lock) clears
    // the pending handle when it adds the connection. Recorded after, it would stay pending and the
    // connect timeout would close the open connection.
    bglib_lock();
    uint16_t r = kora_ble_host_cmd(0x03, 0x1A, p, sizeof(p));
    const bglib_msg *rsp = bglib_rsp_buf();
    uint8_t handle = BGLIB_HDR_LEN(rsp->header) >= 3 ? rsp->payload[2] : k_no_pending;
    if (r == 0)
        s_pending = handle;
    bglib_unlock();
    if (r == 0) {
        s_connect_failures = 0;
        if (!s_connect_timer) {
            int rc = sys_add_timer(connect_timer_cb, nullptr, &s_connect_timer);
            if (rc != 0) {
                PR_ERR("sys_add_timer error:%d", rc);
                s_connect_timer = nullptr;
                kora_ble_host_scan_control(BLE_SCAN_HOST | BLE_SCAN_MESH, 1);
                return -1;
            }
        }
        sys_start_timer(s_connect_timer, KORA_BLE_CONNECT_TIMEOUT_MS, TIMER_ONCE);
        return 0;
    }
    PR_ERR("connect is error, result: 0x%04x!", r);
    kora_ble_host_scan_control(BLE_SCAN_HOST | BLE_SCAN_MESH, 1);
    if (r == 0x0209 || r == 0x0181 || r == 0x0182) {
        s_connect_failures++;
        PR_ERR("connect state wrong or connections out of limit, failed %d times", s_connect_failures);
        if (s_connect_failures > 2) {
            PR_ERR("connect err:%d, reset ncp", r);
            cmd_host_ncp_reset_request(1);
            s_connect_failures = 0;
        }
    } else {
        s_connect_failures = 0;
    }
    return -1;
}

void kora_ble_host_connect_timeout_cb(void)
{
    PR_DEBUG("connect ble device timeout,start scan.");
    uint8_t h = s_pending.exchange(k_no_pending);
    if (h != k_no_pending)
        kora_ble_host_conn_close_cmd(h);
    kora_ble_host_scan_control(BLE_SCAN_HOST | BLE_SCAN_MESH, 1);
}

uint16_t kora_ble_host_conn_close_cmd(uint8_t conn) { return kora_ble_host_cmd(0x08, 0x04, &conn, 1); }

int kora_ble_host_adv_conn_close(void) { return kora_ble_host_conn_close_cmd(k_adv_set); }

int kora_ble_host_disconnect(uint16_t handle, uint8_t)
{
    PR_INFO("ble host disconnect handle:%d.", handle);
    uint8_t h = (uint8_t)handle;
    if (h && kora_ble_host_conn_handle_exists(h)) {
        kora_ble_host_conn_handle_close(h);
        kora_ble_host_conn_close_cmd(h);
    } else if (h && cmd_host_is_slave_mode()) {
        // Not a central link: the phone's link to the gateway's own service, which the table
        // does not hold. Without this close the service could never drop the phone.
        PR_INFO("close peripheral handle:%d.", h);
        kora_ble_host_conn_close_cmd(h);
    } else if ((h = s_pending.exchange(k_no_pending)) != k_no_pending) {
        PR_INFO("close connecting handle:%d.", h);
        kora_ble_host_conn_close_cmd(h);
    }
    kora_ble_host_scan_control(BLE_SCAN_HOST | BLE_SCAN_MESH, 1);
    return 0;
}

int kora_ble_host_conn_handle_add(uint8_t handle)
{
    if (handle == 0)
        return -2;
    int at = -1;
    for (int i = 0; i < KORA_BLE_CONN_MAX; i++) {
        if (s_conns[i].handle == handle) {
            s_conns[i].in_use = 1;
            PR_DEBUG("idx:%d,update handle:%d", i, handle);
            at = i;
            break;
        }
    }
    if (at < 0) {
        for (int i = 0; i < KORA_BLE_CONN_MAX; i++) {
            if (!s_conns[i].in_use && !s_conns[i].handle) {
                s_conns[i] = conn_entry{1, handle, 0};
                PR_DEBUG("idx:%d,add handle:%d", i, handle);
                at = i;
                break;
            }
        }
    }
    pending_clear(handle);
    if (at < 0) {
        PR_ERR("not found enough connects.");
        return -6;
    }
    return 0;
}

int kora_ble_host_conn_handle_close(uint8_t handle)
{
    if (handle == 0)
        return -2;
    if (handle == KORA_BLE_CONN_ALL) {
        memset(s_conns, 0, sizeof(s_conns));
        s_pending = k_no_pending;
        return 0;
    }
    for (int i = 0; i < KORA_BLE_CONN_MAX; i++) {
        if (s_conns[i].in_use && s_conns[i].handle == handle) {
            s_conns[i] = conn_entry{};
            PR_DEBUG("idx:%d,close handle:%d", i, handle);
            break;
        }
    }
    pending_clear(handle);
    return 0;
}

int kora_ble_host_conn_handle_exists(uint8_t handle)
{
    if (handle == 0)
        return 0;
    for (const conn_entry &c : s_conns)
        if (c.in_use && c.handle == handle)
            return 1;
    return 0;
}

int kora_ble_host_conn_mtu_get(uint8_t handle, uint16_t *mtu)
{
    if (handle == 0)
        return -2;
    for (int i = 0; i < KORA_BLE_CONN_MAX; i++) {
        if (s_conns[i].in_use && s_conns[i].handle == handle) {
            PR_DEBUG("idx:%d,handle:%d,get mtu_size:%d", i, handle, s_conns[i].mtu);
            if (mtu)
                *mtu = s_conns[i].mtu;
            return 0;
        }
    }
    PR_ERR("not found connect:%d.", handle);
    return -6;
}

int kora_ble_host_mtu_update(uint8_t handle, uint16_t mtu)
{
    if (handle == 0)
        return -2;
    for (int i = 0; i < KORA_BLE_CONN_MAX; i++) {
        if (s_conns[i].in_use && s_conns[i].handle == handle) {
            s_conns[i].mtu = mtu;
            PR_DEBUG("idx:%d,handle:%d,add mtu_size:%d", i, handle, mtu);
            kora_ble_host_mtu_event_post(handle, mtu);
            return 0;
        }
    }
    PR_ERR("not found connect:%d.", handle);
    return -6;
}

int kora_ble_host_mtu_event_post(uint8_t handle, uint16_t)
{
    uint16_t mtu = 0;
    if (kora_ble_host_conn_mtu_get(handle, &mtu) != 0 || mtu == 0)
        return 0;
    kora_ble_port_gatt_evt *e = (kora_ble_port_gatt_evt *)pal_calloc(1, sizeof(*e));
    if (!e) {
        PR_ERR("Malloc err.");
        return -3;
    }
    e->kind = KORA_BLE_GATT_MTU;
    e->conn_handle = handle;
    e->mtu = mtu;
    kora_ble_up_msg m = {kora_ble_gatt_evt_release, e};
    return kora_ble_mid_up_gatt_event_post(&m);
}

int kora_ble_host_service_discovery(uint16_t handle)
{
    if (!work_state())
        return -1;
    PR_INFO("ble host discovery all service.");
    uint8_t c = (uint8_t)handle;
    kora_ble_host_cmd(0x09, 0x01, &c, 1);
    return 0;
}

int kora_ble_host_char_discovery(uint16_t handle, uint16_t start, uint16_t end)
{
    if (!work_state())
        return -1;
    PR_INFO("ble host discovery all characteristics.");
    uint8_t p[5];
    p[0] = (uint8_t)handle;
    ble_put32(p + 1, (uint32_t)start | (uint32_t)end << 16);
    kora_ble_host_cmd(0x09, 0x03, p, sizeof(p));
    return 0;
}

int kora_ble_host_desc_discovery(uint16_t handle, uint16_t start, uint16_t)
{
    if (!work_state())
        return -1;
    PR_INFO("ble host discovery all descriptors.");
    uint8_t p[3];
    p[0] = (uint8_t)handle;
    ble_put16(p + 1, start);
    kora_ble_host_cmd(0x09, 0x06, p, sizeof(p));
    return 0;
}

int kora_ble_host_value_notify(uint16_t handle, uint16_t chr, const uint8_t *data, uint16_t len)
{
    if (!work_state())
        return -1;
    PR_INFO("ble host value notify.");
    gatt_data_cmd(0x0A, 0x05, (uint8_t)handle, chr, data, len);
    return 0;
}

int kora_ble_host_write_no_rsp(uint16_t handle, uint16_t chr, const uint8_t *data, uint16_t len)
{
    if (!work_state())
        return -1;
    PR_INFO("ble host write without response.");
    gatt_data_cmd(0x09, 0x0A, (uint8_t)handle, chr, data, len);
    return 0;
}

int kora_ble_host_rssi_get(uint16_t handle)
{
    if (!work_state())
        return -1;
    PR_INFO("ble host get rssi.");
    uint8_t c = (uint8_t)handle;
    return kora_ble_host_cmd(0x08, 0x01, &c, 1) != 0 ? -1 : 0;
}

uint8_t kora_ble_host_pending_handle(void) { return s_pending; }
uint8_t kora_ble_host_connect_failures(void) { return s_connect_failures; }

void kora_ble_host_ops_reset(void)
{
    memset(s_conns, 0, sizeof(s_conns));
    s_pending = k_no_pending;
    s_connect_failures = 0;
    if (s_connect_timer)
        pal_sw_timer_stop(s_connect_timer);
}
