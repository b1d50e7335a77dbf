// The central's worker "ble_master": starts one connection at a time, advances the link of one
// device per pass, and once a second closes the links whose state waited too long. Between passes
// it waits for a link's change or its next time-out, the passes at least 15 ms apart. All waits
// run on the gateway layer's monotonic clock.
#include <atomic>
#include <initializer_list>
#include <string.h>

#include "ble_master.h"
#include "ble_master_advc.h"
#include "ble_master_log.h"
#include "pal_ble.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "kora_bt_wake.h"
#include "uni_time.h"

#define TASK_PERIOD_MS 15
#define COMM_WAIT_MS 100
#define INFO_RETRY_MS 3000
#define BIND_WAIT_MS 15000
#define CLOSE_WAIT_MS 5000
#define STEP_BOUND_MS 5000
#define STEP_UNBOUND_MS 8000
#define STACK_BUSY (-24)
#define STACK_RESET_PAUSE_MS 3000
#define LOGIN_REQ_LEN 40
#define LOGIN_REQ_PID_AT 26

static THREAD_HANDLE s_thread;
static std::atomic<bool> s_manual{false};
static uint32_t s_last_sweep;    // sweep's last second; the worker thread's own
static uint64_t s_hold_until_ms; // the worker rests after a stack reset until then
static uint64_t s_last_pass_ms;  // when the worker's last pass ended

static uint64_t now_ms(void) { return uni_time_get_uptime_ms(); }

int ble_master_stat_expired(const ble_link_node *node, uint32_t ms)
{
    uint64_t now = now_ms();
    if (now < node->stat_time)
        return 1; // the clock went back: count as expired at once
    return now - node->stat_time > ms ? 1 : 0;
}

static void link_event(const uint8_t mac[6], uint32_t evt, uint32_t value)
{
    ble_master_cbs c = ble_master_cbs_get();
    if (c.link_event_cb)
        c.link_event_cb(mac, evt, value, nullptr);
}

static void removed(const ble_link_node *copy)
{
    link_event(copy->mac, BLE_MASTER_EVT_DISCONNECTED, (uint32_t)copy->local_disc << 16);
    kora_ble_master_dev_del(copy->mac);
}

void ble_master_conn_fail(const ble_link_node *copy, int code)
{
    PR_ERR("ble dev connect failed ,fail code %d", code);
    ble_link_node *n = nullptr;
    ble_master_lock();
    if (kora_ble_master_node_get(copy->mac, &n) != 0 || !n) {
        ble_master_unlock();
        return;
    }
    ble_master_stat_set(n, BLE_LINK_WAIT_CLOSE);
    ble_master_unlock();
    link_event(copy->mac, BLE_MASTER_EVT_CONN_FAILED, 0);
    ble_master_disconn_req(copy);
}

int ble_master_fw_rev_read(const ble_link_node *copy)
{
    pal_ble_peer p;
    memset(&p, 0, sizeof(p));
    p.conn_handle = (uint16_t)copy->conn_handle;
    for (uint16_t *h : {&p.write_handle, &p.notify_handle, &p.read_handle, &p.cccd_handle, &p.h_2b12, &p.h_2add,
                        &p.spare})
        *h = 0xFFFF;
    p.h_2a26 = copy->char_handles[6];
    int r = pal_ble_client_read(p);
    if (r != 0)
        ble_master_conn_fail(copy, BLE_MASTER_ERR_SEND);
    return r;
}

static int ble_master_connect(const ble_link_node *copy, uint8_t conn_timeout)
{
    pal_ble_peer p;
    memset(&p, 0, sizeof(p));
    memcpy(p.addr, copy->mac, 6);
    p.addr_type = (uint8_t)copy->addr_type;
    p.skip_discovery = copy->link_kind != 0 ? 1 : 0; // handles known: no service discovery
    pal_ble_conn_params cp = {64, 96, 0, 256, (uint16_t)(conn_timeout ? conn_timeout : 5)};
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
        PR_DEBUG(MAC_FMT "start connect timeout: %d, bind: %d, address_type:%d, class=%d", MAC_ARGS(copy->mac),
                 cp.conn_timeout, copy->bound, (int)copy->addr_type, (int)copy->link_kind);
    int r = pal_ble_central_connect(p, &cp);
    if (r != 0)
        PR_ERR(MAC_FMT "connect error: %d", MAC_ARGS(copy->mac), r);
    else
        PR_DEBUG("connect send ok");
    return r;
}

static void conn_start(void)
{
    ble_master_lock();
    ble_link_node *start = nullptr;
    for (ble_link_node *n = ble_master_head(); n; n = n->link) {
        if (n->stat == BLE_LINK_WAIT_CONNECT) {
            ble_master_unlock();
            return; // one connection attempt at a time
        }
        if (!start && n->stat == BLE_LINK_START)
            start = n;
    }
    if (!start) {
        ble_master_unlock();
        return;
    }
    ble_master_stat_set(start, BLE_LINK_WAIT_CONNECT);
    ble_link_node copy = *start;
    uint8_t timeout = ble_master_conn_timeout_get();
    ble_master_unlock();
    int r = ble_master_connect(&copy, timeout);
    if (r != 0) {
        removed(&copy);
        if (r == STACK_BUSY) {
            PR_ERR("kora_bt_hal_stack_restart.....\r\n");
            pal_ble_stack_reset(0);
            s_hold_until_ms = now_ms() + STACK_RESET_PAUSE_MS;
        }
    }
    PR_DEBUG("kora gatt connect ok");
}

static uint32_t step_limit(const ble_link_node *n) { return n->bound ? STEP_BOUND_MS : STEP_UNBOUND_MS; }

// GET_INFO: 1 when the pass ends here (the lock is released), 0 to go on with the next node.
static int get_info(ble_link_node *n)
{
    uint8_t buf[BLE_MASTER_REQ_BUF];
    int len = ble_master_info_req_build(n, buf, sizeof(buf));
    ble_link_node copy = *n;
    if (len > 0) {
        ble_master_stat_set(n, BLE_LINK_WAIT_GET_INFO);
        int sent = kora_ble_send_data(n, buf, len, n->mtu_size);
        uint8_t key[16] = {0};
        memcpy(key, n->sec->secret_key_11, 16);
        ble_master_unlock();
        ble_master_cbs c = ble_master_cbs_get();
        if (c.info_key_cb)
            c.info_key_cb(copy.mac, key);
        memset(key, 0, sizeof(key));
        if (sent < 0)
            ble_master_conn_fail(&copy, BLE_MASTER_ERR_SEND);
        return 1;
    }
    if (len == -1 && !ble_master_stat_expired(n, INFO_RETRY_MS))
        return 0; // waits for the packet size
    ble_master_unlock();
    PR_ERR("ble get info err %d, version=%d, bind=%d", len, copy.ble_ver, copy.bound);
    ble_master_conn_fail(&copy, BLE_MASTER_ERR_SEND);
    return 1;
}

static void advc_step(ble_link_node *n)
{
    uint32_t st = n->advc_enc_stat;
    if (st == BLE_ADVC_WAIT_CERT_1 || st == BLE_ADVC_WAIT_CERT_2 || st == BLE_ADVC_WAIT_CERT_3 ||
        st == BLE_ADVC_WAIT_CERT_4) {
        ble_master_unlock(); // the device's answer moves it on
        return;
    }
    PR_DEBUG("Process advanced encrypt,stat:%s.", kora_ble_master_advc_stat_name(st));
    uint8_t buf[BLE_MASTER_REQ_BUF];
    uint32_t len = sizeof(buf);
    int r = kora_ble_master_advc_enc_proc(n, buf, &len);
    ble_link_node copy = *n;
    if (r != 0 && n->advc_enc_stat == BLE_ADVC_WAIT_CERT_4) {
        ble_master_unlock(); // the last check failed to start: the link waits for its time-out
        PR_ERR("kora_ble_master_advc_enc_proc failed, ret:%d", r);
        return;
    }
    if (r != 0) {
        ble_master_unlock();
        PR_ERR("kora_ble_master_advc_enc_proc failed, ret:%d", r);
        ble_master_conn_fail(&copy, BLE_MASTER_ERR_ADVC_ENC);
        return;
    }
    if (len == 0 || n->advc_enc_stat == BLE_ADVC_GET_CERT_4 || n->advc_enc_stat == BLE_ADVC_WAIT_CERT_4) {
        ble_master_unlock(); // the message follows the cloud's answer, or the last check is the cloud's
        return;
    }
    int sent = kora_ble_send_data(n, buf, (int32_t)len, n->mtu_size);
    ble_master_unlock();
    if (sent < 0) {
        PR_ERR("kora_ble_send_data failed,count:%d", sent);
        ble_master_conn_fail(&copy, BLE_MASTER_ERR_SEND);
    }
    PR_DEBUG("ble get info req len = %d", sent);
}

static void login_key(ble_link_node *n)
{
    ble_link_node copy = *n;
    if (n->bound && n->mesh_node == 1) {
        qx_blep_gen_key(5, n->sec);
        memcpy(n->sec->session_key, n->sec->gen_key, 16);
        ble_master_stat_set(n, BLE_LINK_SESSION_OPEN);
        ble_master_unlock();
        link_event(copy.mac, BLE_MASTER_EVT_SESSION_OPEN, 0);
        return;
    }
    if (n->bound) {
        ble_master_stat_set(n, BLE_LINK_PAIR); // the next pass builds the pairing request
        ble_master_unlock();
        return;
    }
    ble_master_cbs c = ble_master_cbs_get();
    if (!c.login_key_req_cb) {
        ble_master_unlock();
        ble_master_conn_fail(&copy, BLE_MASTER_ERR_LOGIN_KEY);
        return;
    }
    uint8_t req[LOGIN_REQ_LEN] = {0};
    memcpy(req, n->sec->uuid, 16);
    memcpy(req + LOGIN_REQ_PID_AT, n->sec->pid, 8);
    ble_master_stat_set(n, BLE_LINK_BIND_WAIT);
    ble_master_unlock();
    if (c.login_key_req_cb(copy.mac, req) != 0)
        ble_master_conn_fail(&copy, BLE_MASTER_ERR_LOGIN_KEY);
}

static void pair(ble_link_node *n)
{
    ble_master_stat_set(n, BLE_LINK_WAIT_PAIR);
    uint8_t buf[BLE_MASTER_REQ_BUF];
    int len = ble_master_pair_req_build(n, buf, sizeof(buf));
    ble_link_node copy = *n;
    if (len <= 0) {
        ble_master_unlock();
        ble_master_conn_fail(&copy, BLE_MASTER_ERR_PAIR);
        return;
    }
    int sent = kora_ble_send_data(n, buf, len, n->mtu_size);
    memset(buf, 0, sizeof(buf));
    ble_master_unlock();
    if (sent < 0)
        ble_master_conn_fail(&copy, BLE_MASTER_ERR_SEND);
}

static void stat_proc(void)
{
    ble_master_lock();
    for (ble_link_node *n = ble_master_head(); n; n = n->link) {
        switch (n->stat) {
        case BLE_LINK_MESH_FW_VER: {
            ble_master_stat_set(n, BLE_LINK_MESH_VER_WAIT);
            ble_link_node copy = *n;
            ble_master_unlock();
            ble_master_fw_rev_read(&copy);
            return;
        }
        case BLE_LINK_GET_INFO:
            if (get_info(n))
                return;
            break;
        case BLE_LINK_WAIT_GET_INFO:
            if (n->advc_enc) {
                advc_step(n);
                return;
            }
            break;
        case BLE_LINK_GET_LOGIN_KEY:
            login_key(n);
            return;
        case BLE_LINK_PAIR:
            pair(n);
            return;
        case BLE_LINK_CONN_WAIT_COMM:
            if (ble_master_stat_expired(n, COMM_WAIT_MS))
                ble_master_stat_set(n, BLE_LINK_GET_INFO);
            break;
        default:
            break;
        }
    }
    ble_master_unlock();
}

static void timeout_check(void)
{
    uint32_t sec = (uint32_t)(now_ms() / 1000);
    if (sec == s_last_sweep)
        return;
    bool back = sec < s_last_sweep;
    s_last_sweep = sec;
    if (back)
        return;
    ble_master_lock();
    for (ble_link_node *n = ble_master_head(); n; n = n->link) {
        uint32_t st = n->stat;
        ble_link_node copy = *n;
        bool link_up = (int32_t)n->conn_handle >= 0;
        if (st == BLE_LINK_BIND_WAIT && ble_master_stat_expired(n, BIND_WAIT_MS)) {
            PR_ERR(MAC_FMT "bind: %d ble connect timeout: %d, handle=%d", MAC_ARGS(n->mac), n->bound, BIND_WAIT_MS,
                   (int)n->conn_handle);
            if (link_up) {
                ble_master_unlock();
                ble_master_conn_fail(&copy, BLE_MASTER_ERR_LOGIN_KEY);
            } else {
                ble_master_stat_set(n, BLE_LINK_WAIT_CLOSE);
                ble_master_unlock();
                ble_master_disconn_req(&copy);
            }
            return;
        }
        if (st == BLE_LINK_WAIT_CONNECT) {
            uint8_t t = ble_master_conn_timeout_get();
            if (!ble_master_stat_expired(n, t ? (t + 1u) * 1000u : 10000u))
                continue;
            if (link_up) {
                ble_master_stat_set(n, BLE_LINK_WAIT_CLOSE);
                ble_master_unlock();
                link_event(copy.mac, BLE_MASTER_EVT_CONN_FAILED, 0);
                ble_master_disconn_req(&copy);
            } else {
                ble_master_unlock();
                PR_ERR("ble dev connect wait timeout, handle=%d", (int)copy.conn_handle);
                removed(&copy);
            }
            return;
        }
        if (st == BLE_LINK_WAIT_CLOSE && ble_master_stat_expired(n, CLOSE_WAIT_MS)) {
            ble_master_unlock();
            PR_ERR("ble dev disconnect wait timeout");
            removed(&copy);
            return;
        }
        bool step = st == BLE_LINK_WAIT_GET_INFO || st == BLE_LINK_GET_LOGIN_KEY || st == BLE_LINK_PAIR ||
                    st == BLE_LINK_WAIT_PAIR || st == BLE_LINK_MESH_FW_VER || st == BLE_LINK_MESH_VER_WAIT;
        if (step && ble_master_stat_expired(n, step_limit(n))) {
            PR_ERR("ble node wait info timeout");
            ble_master_unlock();
            ble_master_conn_fail(&copy, BLE_MASTER_ERR_TIMEOUT);
            return;
        }
    }
    ble_master_unlock();
}

void ble_master_task_cycle(void)
{
    if (s_hold_until_ms) {
        if (now_ms() < s_hold_until_ms)
            return;
        s_hold_until_ms = 0;
    }
    conn_start();
    stat_proc();
    timeout_check();
    s_last_pass_ms = now_ms();
}

// The states in which the next pass acts without new input (the connect starter's and the state
// processor's rows), and those the time-out sweep looks at.
static bool acts_now(const ble_link_node *n, bool connecting)
{
    switch (n->stat) {
    case BLE_LINK_START:
        return !connecting;
    case BLE_LINK_MESH_FW_VER:
    case BLE_LINK_GET_INFO: // also while it waits for the packet size
    case BLE_LINK_GET_LOGIN_KEY:
    case BLE_LINK_PAIR:
        return true;
    case BLE_LINK_WAIT_GET_INFO: {
        uint32_t st = n->advc_enc_stat;
        return n->advc_enc && st != BLE_ADVC_WAIT_CERT_1 && st != BLE_ADVC_WAIT_CERT_2 &&
               st != BLE_ADVC_WAIT_CERT_3 && st != BLE_ADVC_WAIT_CERT_4;
    }
    default:
        return false;
    }
}

static bool swept(uint32_t st)
{
    return st == BLE_LINK_BIND_WAIT || st == BLE_LINK_WAIT_CONNECT || st == BLE_LINK_WAIT_CLOSE ||
           st == BLE_LINK_WAIT_GET_INFO || st == BLE_LINK_GET_LOGIN_KEY || st == BLE_LINK_PAIR ||
           st == BLE_LINK_WAIT_PAIR || st == BLE_LINK_MESH_FW_VER || st == BLE_LINK_MESH_VER_WAIT;
}

uint32_t ble_master_task_idle_ms(void)
{
    uint64_t now = now_ms(), due = 0;
    auto at = [&due](uint64_t when) {
        if (!due || when < due)
            due = when;
    };
    if (s_hold_until_ms && now < s_hold_until_ms) {
        at(s_hold_until_ms); // the worker rests: nothing of the pass runs before then
    } else {
        ble_master_lock();
        bool connecting = false;
        for (const ble_link_node *n = ble_master_head(); n; n = n->link)
            connecting |= n->stat == BLE_LINK_WAIT_CONNECT;
        for (const ble_link_node *n = ble_master_head(); n; n = n->link) {
            if (acts_now(n, connecting))
                at(now);
            else if (n->stat == BLE_LINK_CONN_WAIT_COMM)
                at(n->stat_time + COMM_WAIT_MS + 1);
            // The sweep runs once a second while a link waits on one of its time-outs: in the
            // first pass of the second after the one it last ran in.
            if (swept(n->stat))
                at(((uint64_t)s_last_sweep + 1) * 1000);
        }
        ble_master_unlock();
    }
    if (!due)
        return BLE_MASTER_IDLE_NONE;
    // The pace of the passes: one starts no earlier than a period after the last one ended.
    if (s_last_pass_ms && due < s_last_pass_ms + TASK_PERIOD_MS)
        due = s_last_pass_ms + TASK_PERIOD_MS;
    if (due <= now)
        return 0;
    uint64_t left = due - now;
    return left > 86400000u ? 86400000u : (uint32_t)left;
}

static const KORA_BT_WAKE_S *task_wake(void)
{
    static const KORA_BT_WAKE_S w = kora_bt_wake_make();
    return &w;
}

void ble_master_task_wake(void)
{
    kora_bt_wake_signal(task_wake());
}

int ble_master_task_wait(void)
{
    uint32_t t = ble_master_task_idle_ms();
    if (t == 0)
        return 1;
    return kora_bt_wake_wait(task_wake(), -1, t == BLE_MASTER_IDLE_NONE ? KORA_BT_WAIT_FOREVER : t) ? 1 : 0;
}

void ble_master_task(void *)
{
    for (;;) {
        ble_master_task_cycle();
        // Until the next pass has something to do: a link's change (every state change signals
        // the wake-up), a time-out of a waiting link, or the pace after a busy pass.
        while (ble_master_task_idle_ms() != 0)
            ble_master_task_wait();
    }
}

int ble_master_task_start(void)
{
    if (s_manual || s_thread)
        return 0;
    THREAD_CFG_T cfg = {10240, 4, "ble_master"};
    return pal_thread_create_and_start(&s_thread, nullptr, nullptr, ble_master_task, nullptr, &cfg);
}

void ble_master_task_manual(int on)
{
    s_manual = on != 0;
    s_last_sweep = 0;
    s_hold_until_ms = 0;
    s_last_pass_ms = 0;
}
