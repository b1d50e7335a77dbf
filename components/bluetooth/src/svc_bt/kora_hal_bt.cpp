// BLE HAL adapter over the BLE abstraction layer: the peripheral connection record, the four
// service events, and the two scanning services.
#include "kora_hal_bt.h"

#include "pal_log.h"
#include "pal_system.h"

#include <mutex>
#include <string.h>

namespace {

// Turns BLE stack events into service callbacks and runs advertising and scanning on the service's
// behalf. Port initialisation stores the callback and registers on_event, which from then on fills
// and clears s_conn and forwards writes. Both scanning services share s_scan, whose mode steers
// on_adv_report: callback mode passes reports to the parser, while a target search records the hit
// and posts s_sem, on which kora_hal_bt_target_scan blocks. Callback scanning needs
// kora_hal_bt_scan_callback_set first, and a target search replaces that mode.
kora_hal_bt_event_cb s_cb;
pal_ble_peer s_conn;
kora_hal_bt_scan_req s_scan;
std::mutex s_sem_mu; // the semaphore handle is replaced by a target scan while reports post it
SEM_HANDLE s_sem;

void adv_start_default()
{
    pal_ble_adv_params p;
    memset(&p, 0, sizeof p);
    p.interval_min = 30;
    p.interval_max = 60;
    p.adv_type = 1;
    (void)pal_ble_adv_start(&p);
}

void sem_post()
{
    std::lock_guard<std::mutex> g(s_sem_mu);
    if (s_sem)
        kora_hal_semaphore_post(s_sem);
}

void on_adv_report(const pal_ble_event *ev)
{
    // Holds the address in reverse byte order, so mac[0] is addr[5]; the target search compares
    // and returns this form, while rep keeps the event's order.
    uint8_t mac[6];
    for (int i = 0; i < 6; i++)
        mac[i] = ev->adv.addr[5 - i];
    BT_ADV_REPORT_S rep;
    memcpy(rep.addr, ev->adv.addr, 6);
    rep.data = ev->adv.data;
    rep.data_len = ev->adv.data ? ev->adv.data_len : 0;
    char found[32];
    if (bt_adv_get_name(&rep, found, sizeof found) != 0)
        found[0] = 0;
    switch (s_scan.mode) {
    case KORA_HAL_BT_SCAN_CALLBACK:
        bt_adv_report_parse(&rep);
        break;
    case KORA_HAL_BT_SCAN_BY_MAC:
        if (memcmp(mac, s_scan.mac, 6) == 0) {
            s_scan.rssi = ev->adv.rssi;
            memset(s_scan.name, 0, sizeof s_scan.name);
            snprintf(s_scan.name, sizeof s_scan.name, "%.*s", (int)sizeof s_scan.name - 1, found);
            s_scan.result = 0;
            sem_post();
        }
        break;
    case KORA_HAL_BT_SCAN_BY_NAME: {
        // One byte longer than the request's name, so a name that fills all 16 bytes still ends in
        // a zero before it is matched.
        char want[sizeof s_scan.name + 1];
        memcpy(want, s_scan.name, sizeof s_scan.name);
        want[sizeof s_scan.name] = 0;
        if (ev->adv.data && bt_adv_name_match(ev->adv.data, ev->adv.data_len, want)) {
            s_scan.rssi = ev->adv.rssi;
            memcpy(s_scan.mac, mac, 6);
            s_scan.result = 0;
            PR_INFO("Ble Founed name:%s rssi:%d  \n", want, (int)ev->adv.rssi);
            sem_post();
        }
        break;
    }
    default:
        break;
    }
}

void on_event(const pal_ble_event *ev)
{
    if (!ev)
        return;
    switch (ev->type) {
    case PAL_BLE_EVT_STACK_INIT:
        if (ev->status == 0 && s_cb)
            s_cb(s_conn.conn_handle, KORA_HAL_BT_EVT_READY, nullptr);
        break;
    case PAL_BLE_EVT_PERIPHERAL_CONNECTED:
        // Cleared before the result is looked at, so a failed connection leaves zero handles and
        // raises no event.
        memset(&s_conn, 0, sizeof s_conn);
        if (ev->result != 0)
            break;
        s_conn.conn_handle = ev->periph.conn_handle;
        s_conn.write_handle = ev->periph.char_handles[PAL_BLE_CHAR_WRITE];
        s_conn.notify_handle = ev->periph.char_handles[PAL_BLE_CHAR_NOTIFY];
        s_conn.read_handle = ev->periph.char_handles[PAL_BLE_CHAR_READ];
        if (s_cb)
            s_cb(s_conn.conn_handle, KORA_HAL_BT_EVT_CONNECTED, nullptr);
        break;
    case PAL_BLE_EVT_DISCONNECTED:
        // The callback runs before the record is wiped, so it still receives the handle of the
        // connection that ended.
        if (s_cb)
            s_cb(s_conn.conn_handle, KORA_HAL_BT_EVT_DISCONNECTED, nullptr);
        memset(&s_conn, 0, sizeof s_conn);
        break;
    case PAL_BLE_EVT_WRITE_RECEIVED:
        // Writes to another characteristic are dropped. The rx record lives on this stack frame,
        // so the callback must not keep its address.
        if (ev->data.char_handle == s_conn.write_handle && s_cb) {
            kora_hal_bt_rx rx = {ev->data.data_len, ev->data.data};
            s_cb(s_conn.conn_handle, KORA_HAL_BT_EVT_DATA, &rx);
        }
        break;
    case PAL_BLE_EVT_ADV_REPORT:
        on_adv_report(ev);
        break;
    default:
        break;
    }
}

} // namespace

int kora_hal_bt_port_init(const kora_hal_bt_init_rec *rec)
{
    if (!rec)
        return 0;
    s_cb = rec->cb;
    (void)pal_ble_bt_init(rec->role, on_event);
    return 0;
}

int kora_hal_bt_port_deinit(void)
{
    return pal_ble_bt_deinit();
}

int kora_hal_bt_send(const uint8_t *data, uint8_t len)
{
    pal_ble_data d = {len, const_cast<uint8_t *>(data)};
    return pal_ble_server_notify(&d);
}

int kora_hal_bt_adv_reset(const kora_hal_bt_data *adv, const kora_hal_bt_data *rsp)
{
    (void)pal_ble_adv_stop();
    // A null argument becomes a zero-length block with a null pointer.
    pal_ble_data a = {adv ? (uint16_t)adv->len : (uint16_t)0, adv ? adv->data : nullptr};
    pal_ble_data r = {rsp ? (uint16_t)rsp->len : (uint16_t)0, rsp ? rsp->data : nullptr};
    int rc = pal_ble_adv_data_set(&a, &r);
    if (rc != 0)
        return rc;
    pal_ble_adv_params p;
    memset(&p, 0, sizeof p);
    p.interval_min = 30;
    p.interval_max = 60;
    p.adv_type = 1;
    return pal_ble_adv_start(&p);
}

int kora_hal_bt_adv_start(void)
{
    adv_start_default();
    return 0;
}

int kora_hal_bt_adv_stop(void)
{
    return pal_ble_adv_stop();
}

int kora_hal_bt_disconnect(void)
{
    return pal_ble_disconnect(s_conn);
}

int kora_hal_bt_reset_needed(void)
{
    return 0;
}

int kora_hal_bt_scan_callback_set(kora_hal_bt_scan_cb cb)
{
    bt_adv_set_scan_data_cb(cb);
    s_scan.mode = KORA_HAL_BT_SCAN_CALLBACK;
    return 0;
}

int kora_hal_bt_scan_start(void)
{
    // After a target search the mode is that of its request, so callback scanning is refused until
    // the callback is set again.
    if (s_scan.mode != KORA_HAL_BT_SCAN_CALLBACK)
        return KORA_HAL_BT_ERR_SCAN_START;
    pal_ble_scan_params p;
    memset(&p, 0, sizeof p);
    p.scan_type = 1; // passive
    p.interval = 30;
    p.window = 10;
    return pal_ble_scan_start(&p);
}

int kora_hal_bt_scan_stop(void)
{
    if (s_scan.mode != KORA_HAL_BT_SCAN_CALLBACK)
        return KORA_HAL_BT_ERR_SCAN_STOP;
    PR_INFO("Stop Scan  \n");
    return pal_ble_scan_stop();
}

int kora_hal_bt_target_scan(kora_hal_bt_scan_req *req)
{
    if (!req)
        return -1;
    SEM_HANDLE sem = nullptr;
    {
        // A new semaphore per search discards posts left over from the previous one. The lock
        // keeps sem_post from using the handle while it is being replaced.
        std::lock_guard<std::mutex> g(s_sem_mu);
        if (s_sem) {
            pal_semaphore_release(s_sem);
            s_sem = nullptr;
        }
        int rc = kora_hal_semaphore_create_init(&sem, 0, 20);
        if (rc != 0)
            return rc;
        s_sem = sem;
    }
    // The whole request becomes the shared state, so its mode, name and address decide what
    // on_adv_report looks for.
    memcpy(&s_scan, req, sizeof s_scan);
    pal_ble_scan_params p;
    memset(&p, 0, sizeof p);
    p.scan_type = 0; // active
    p.interval = 30;
    p.window = 30;
    int rc = pal_ble_scan_start(&p);
    if (rc != 0)
        return rc;
    // Seconds become milliseconds: a timeout_s of 5 waits 5000. The widest value, 255, gives
    // 255000 and fits 32 bits.
    int wr = kora_hal_semaphore_wait(sem, (uint32_t)req->timeout_s * 1000u);
    (void)pal_ble_scan_stop();
    if (wr != 0)
        return wr;
    // Reached only after a successful wait, so a timeout leaves the caller's request as it was.
    memcpy(req, &s_scan, sizeof s_scan);
    return 0;
}
