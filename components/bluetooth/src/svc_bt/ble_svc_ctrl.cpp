// Life of the gateway's BLE service.
#include "ble_svc_ctrl.h"

#include "ble_adv_svc.h"
#include "ble_dp_cmd.h"
#include "ble_frame.h"
#include "ble_monitor.h"
#include "ble_netcfg.h"
#include "ble_svc_state.h"
#include "gw_cntl.h"
#include "kora_bt_gw_svc.h"
#include "kora_hal_bt.h"
#include "pal_log.h"
#include "smart_frame.h"
#include "pal_workq_service.h"

#include <atomic>
#include <mutex>
#include <string.h>
#include <string>

namespace {

std::atomic<int> s_enable{1};
// The initial 0xFF is neither 0 nor 1, so kora_bt_link_open applies no start restriction until an
// attribute is set.
std::atomic<uint8_t> s_startup_attr{0xFF};
std::atomic<int> s_dump{1};
std::atomic<void (*)(int)> s_stat_cb{nullptr};

// Held through the whole start and the whole stop, so the two cannot interleave; it covers
// s_started, the saved parameters and s_cmd_handler.
std::mutex s_life_mu; // start and stop
bool s_started;
std::string s_param_uuid, s_param_key;
ble_cmd_handler *s_cmd_handler; // unbind, reset, pass-through, time

int svc_unactive(const uint8_t req[8])
{
    kora_bt_reset_req r = {req[0], 0};
    // Byte 0 and the bytes from offset 4 are used, bytes 1 to 3 are not. memcpy avoids a
    // misaligned read; the word is taken in the host's byte order.
    memcpy(&r.word, req + 4, sizeof r.word);
    return kora_bt_svc_gw_unactive(&r);
}

int svc_unregister(const uint8_t req[8])
{
    kora_bt_reset_req r = {req[0], 0};
    memcpy(&r.word, req + 4, sizeof r.word);
    return kora_bt_svc_gw_unregister(&r);
}

// Used by the stop and by a failed start, where s_cmd_handler may still be null, which unregister
// accepts. Clearing it matters: kora_bt_sdk_handler_take registers nothing while the record is
// non-null.
void handlers_release()
{
    bt_active_uninit();
    bt_dp_cmd_recv_uninit();
    kora_bt_sdk_handler_unregister(s_cmd_handler);
    s_cmd_handler = nullptr;
}

// The data-point engine's BLE channel: whether a paired phone is there, and its reports.
void link_slots_set(bool on)
{
    // Starts from a copy of the current table so that the entries of other links survive when it
    // is set again.
    sf_link_ops ops = *sf_get_link_ops();
    ops.ble_is_connected = on ? kora_ble_is_connected : nullptr;
    ops.ble_dp_report = on ? bt_dp_report : nullptr;
    sf_set_link_ops(&ops);
}

void refresh_adv() { ble_adv_refresh(); }

void port_disconnect() { kora_hal_bt_disconnect(); }

// Queued from ble_port_event, so the port is not torn down from inside its own callback. A failed
// deinit is logged and the init is tried all the same.
void reset_work(void *)
{
    int r = kora_hal_bt_port_deinit();
    if (r != 0)
        PR_ERR("bt_port_deinit err:%d.", r);
    r = ble_sdk_reinit(3);
    if (r != 0)
        PR_ERR("ble_sdk_reinit err:%d.", r);
    PR_NOTICE("bt reset finish!!");
}

} // namespace

void kora_ble_service_enable_set(int enable)
{
    // Disabling closes a running service; enabling only lets a later start through and starts
    // nothing itself.
    if (!enable)
        kora_bt_sdk_close();
    s_enable.store(enable ? 1 : 0);
}

int kora_ble_service_enabled(void)
{
    int e = s_enable.load();
    if (!e)
        PR_NOTICE("BT service is closed!!");
    return e;
}

void kora_ble_startup_attr_set(uint8_t attr) { s_startup_attr.store(attr); }
uint8_t kora_ble_startup_attr_get(void) { return s_startup_attr.load(); }
void kora_ble_dump_set(int on) { s_dump.store(on ? 1 : 0); }
int kora_ble_dump_get(void) { return s_dump.load(); }

void ble_conn_stat_set(int stat)
{
    ble_conf_param *c = ble_conf_get();
    // The exchange yields the previous state in one step, so setting the same state twice calls
    // back once. The callback runs on the caller's thread, which may be the port's event thread.
    int old = c->conn_stat.exchange(stat);
    PR_DEBUG("ble set conn stat:%d", stat);
    if (old != stat) {
        auto cb = s_stat_cb.load();
        if (cb)
            cb(stat);
    }
}

int ble_conn_stat_get(void)
{
    int st = ble_conf_get()->conn_stat.load();
    PR_DEBUG("ble get conn stat:%d", st);
    return st;
}

int kora_ble_is_connected(void)
{
    if (!kora_ble_service_enabled())
        return 0;
    // Only a bound connection counts: with a phone connected in BLE_CONN_UNBOUND_CONN this is 0,
    // although kora_ble_sdk_send would still send.
    return ble_conf_get()->conn_stat.load() == BLE_CONN_READY ? 1 : 0;
}

void ble_conn_stat_cb_register(void (*cb)(int stat))
{
    if (!kora_ble_service_enabled())
        return;
    // The new callback replaces the old one even when the notice is logged; null removes it.
    if (s_stat_cb.exchange(cb))
        PR_NOTICE("bt_conn_stat_cb has registed!");
}

int ble_bound_set(int bound)
{
    if (bound != 0 && bound != 1) {
        PR_ERR("state %d err", bound);
        return -2;
    }
    ble_conf_param *c = ble_conf_get();
    uint8_t cur = c->bound_flag.load();
    PR_DEBUG("cur bound stat:%d, update bound stat:%d", cur, bound);
    // Advertising is refreshed only on a change. The connection state is not touched: a live
    // connection keeps the state chosen when it was made, until the next connect or disconnect
    // event.
    if (cur != (uint8_t)bound) {
        c->bound_flag.store((uint8_t)bound);
        refresh_adv();
    }
    return 0;
}

static void login_key_copy(const char *key)
{
    ble_conf_param *c = ble_conf_get();
    memset(c->login_key, 0, sizeof c->login_key);
    // A shorter key is padded with zeros, a longer one is cut to the field, and null leaves the
    // key all zero. A key that fills the field has no terminator.
    if (key)
        memcpy(c->login_key, key, strnlen(key, sizeof c->login_key));
}

int ble_login_key_bound_set(const char *key, int bound)
{
    if (bound != 0 && bound != 1) {
        PR_ERR("state %d err", bound);
        return -2;
    }
    login_key_copy(key);
    ble_conf_get()->bound_flag.store((uint8_t)bound);
    PR_DEBUG("upd login key, bound stat:%d", bound);
    // Refreshed even when the flag keeps its value, unlike in ble_bound_set.
    refresh_adv();
    return 0;
}

int ble_login_key_set(const uint8_t *key, uint32_t len)
{
    if (!key || len != BLE_RAND_LEN) {
        PR_ERR("login_key len:%d err", (int)len);
        return -2;
    }
    PR_DEBUG("upd login key, len:%d", (int)len);
    // Copies a fixed length because this key is binary: login_key_copy would stop at the first
    // zero byte.
    memcpy(ble_conf_get()->login_key, key, BLE_RAND_LEN);
    refresh_adv();
    return 0;
}

int ble_bound_get(void) { return ble_conf_get()->bound_flag.load(); }
const uint8_t *ble_login_key_get(void) { return ble_conf_get()->login_key; }
const uint8_t *ble_dev_id_get(void) { return ble_conf_get()->dev_id; }
const uint8_t *ble_auth_key_get(void) { return ble_conf_get()->auth_key; }

void kora_bt_sdk_localkey_update(const char *key)
{
    if (!kora_ble_service_enabled())
        return;
    PR_DEBUG("qx bt upd localkey");
    // Neither the bound flag nor the advertising changes here, unlike in ble_login_key_bound_set.
    login_key_copy(key);
}

void ble_port_event(uint16_t conn_handle, uint32_t kind, void *data)
{
    (void)conn_handle;
    PR_DEBUG("rev ble event %d", (int)kind);
    ble_conf_param *c = ble_conf_get();
    switch (kind) {
    case KORA_HAL_BT_EVT_CONNECTED:
        PR_DEBUG("Ble Connected");
        ble_sn_reset();
        // The bound flag at this moment decides the state: 1 gives BLE_CONN_READY, 0 gives
        // BLE_CONN_UNBOUND_CONN. Both let kora_ble_sdk_send through.
        ble_conn_stat_set(c->bound_flag.load() ? BLE_CONN_READY : BLE_CONN_UNBOUND_CONN);
        ble_conn_monitor_start();
        break;
    case KORA_HAL_BT_EVT_DISCONNECTED:
        PR_DEBUG("Ble Disonnected");
        ble_sn_reset();
        // While the pairing random is valid, kora_ble_sdk_send raises its mode by one; clearing it
        // puts the next connection back on the base modes.
        ble_pair_rand_clear();
        ble_conn_stat_set(c->bound_flag.load() ? BLE_CONN_BOUND_IDLE : BLE_CONN_UNBOUND_IDLE);
        ble_conn_monitor_stop(); // a phone gone before its 30 s is not dropped again later
        ble_adv_start_by_rule();
        if (kora_hal_bt_reset_needed() & 1)
            pal_workq_schedule(WORKQ_HIGHTPRI, reset_work, nullptr);
        break;
    case KORA_HAL_BT_EVT_DATA: {
        auto *rx = static_cast<kora_hal_bt_rx *>(data);
        if (rx && rx->data)
            ble_rev_package(rx->data, rx->len);
        break;
    }
    case KORA_HAL_BT_EVT_READY: {
        // The data is handed to the port before advertising starts; ble_sdk_reinit built it before
        // it initialised the port.
        pal_ble_data adv = {c->adv_len, c->adv}, rsp = {c->rsp_len, c->rsp};
        pal_ble_adv_data_set(&adv, &rsp);
        ble_adv_start_by_rule();
        break;
    }
    default:
        break;
    }
}

int ble_sdk_reinit(uint32_t role)
{
    // kora_bt_sdk_init sets this flag just before its call; reset_work also comes through here,
    // and the check keeps the port from starting on an unfilled configuration.
    if (!ble_conf_get()->conf_inited.load()) {
        PR_ERR("ble_conf_param no inited");
        return -1;
    }
    // Has to come before the record is filled: the lengths are copied into rec.adv and rec.rsp by
    // value, so a later build would leave them stale.
    ble_adv_data_build();
    ble_conf_param *c = ble_conf_get();
    kora_hal_bt_init_rec rec;
    memset(&rec, 0, sizeof rec);
    memcpy(rec.name, c->name, sizeof rec.name);
    rec.role = role;
    rec.mode = 1;
    rec.cb = ble_port_event;
    rec.adv = {c->adv_len, c->adv};
    rec.rsp = {c->rsp_len, c->rsp};
    int r = kora_hal_bt_port_init(&rec);
    if (r != 0) {
        PR_ERR("port_init error.");
        return r;
    }
    PR_DEBUG("ble sdk re_inited");
    return 0;
}

int kora_bt_sdk_init(const ble_sdk_param *param)
{
    if (!kora_ble_service_enabled())
        return 0;
    if (!param || !param->uuid || !param->auth_key)
        return -2;
    ble_conf_param *c = ble_conf_get();
    memset(c->name, 0, sizeof c->name);
    memcpy(c->name, "QX", 2);
    uint8_t key[BLE_AUTH_KEY_LEN] = {0};
    // A shorter key stays padded with zeros, a longer one is cut to BLE_AUTH_KEY_LEN.
    memcpy(key, param->auth_key, strnlen(param->auth_key, sizeof key));
    // The product key of the gateway's description, when it has 1 to 16 characters.
    const char *pk = kora_iot_get_gw_if()->pid;
    size_t pk_len = strnlen(pk, sizeof kora_iot_get_gw_if()->pid);
    ble_product_id_set(kora_devos_get_ext_param() ? 1 : 0, (const uint8_t *)pk, pk_len <= 16 ? (uint32_t)pk_len : 0,
                       param->uuid, key);
    memset(key, 0, sizeof key);
    c->bound_flag.store(1);
    // Set before the port is initialised, because its events and the code that reaches the port
    // through these pointers may run from then on.
    c->ops.disconnect = port_disconnect;
    c->ops.conn_monitor_stop = ble_conn_monitor_stop;
    c->ops.netstat_force = ble_netstat_force_set;
    c->ops.adv_start = kora_hal_bt_adv_start;
    c->ops.adv_stop = kora_hal_bt_adv_stop;
    c->ops.adv_update = kora_hal_bt_adv_reset;

    std::lock_guard<std::mutex> g(s_life_mu);
    if (s_started)
        return BLE_ERR_STARTED;
    s_started = true;
    s_param_uuid = param->uuid;
    s_param_key = param->auth_key;
    const char *custom = ble_adv_name_get();
    if (custom && custom[0]) {
        // A custom name replaces the default set above. Clearing first and copying one byte less
        // than the field keeps a terminator when the name is cut.
        memset(c->name, 0, sizeof c->name);
        strncpy(c->name, custom, sizeof c->name - 1);
    }
    if (ble_conn_monitor_create() != 0)
        PR_ERR("add conn monitor timer err!");
    // Must precede ble_sdk_reinit, which returns -1 while this is unset.
    c->conf_inited.store(1);
    int r = ble_sdk_reinit(3);
    if (r != 0) {
        PR_ERR("start bt sdk init failed,ret:%d ", r);
    } else {
        bt_unbind_cb_set(svc_unactive, svc_unregister);
        // From here each step runs only if the one before succeeded, so r keeps the first error
        // and the failure branch below releases whatever was taken.
        r = kora_bt_sdk_handler_take(&s_cmd_handler, bt_cmd_handle);
        if (r == 0)
            r = bt_dp_cmd_recv_init();
        if (r == 0)
            r = bt_active_init();
        if (r != 0)
            PR_ERR("start recv dp cmd err:%d", r);
    }
    if (r != 0) {
        handlers_release();
        // Cleared so that the next start tries again rather than answering "started".
        s_started = false;
        return r;
    }
    // Last step of the start, so the data-point engine sees the channel only once the handlers are
    // registered; the stop withdraws it before releasing them.
    link_slots_set(true);
    PR_DEBUG("qx bt sdk init success finish");
    return 0;
}

void kora_bt_sdk_close(void)
{
    std::lock_guard<std::mutex> g(s_life_mu);
    if (!s_started)
        return;
    PR_NOTICE("BT Serv closing...");
    ble_monitor_stop();
    ble_conn_monitor_stop();
    link_slots_set(false);
    handlers_release();
    // Comes after the handlers are released: hand-offs still waiting would find none of them, and
    // cancelling frees the commands they carry.
    ble_handoff_cancel_all();
    kora_hal_bt_port_deinit();
    s_started = false;
}

int qx_bt_init_env(void)
{
    GW_CNTL_S *g = get_gw_cntl();
    if (!g) {
        PR_ERR("get gw_ctrl null");
        return -1;
    }
    ble_sdk_param p = {g->gw_base.uuid, g->gw_base.authkey};
    int r = kora_bt_sdk_init(&p);
    // A running service counts as success, so kora_bt_link_open may be called again to change
    // advertising or the login key.
    if (r == BLE_ERR_STARTED)
        return 0;
    if (r != 0)
        PR_ERR("qx_bt_init_env %d", r);
    return r;
}

int kora_bt_link_open(uint32_t mode)
{
    uint8_t st = get_gw_active_stat();
    bool activated = st == 2 || st == 4;
    // Reads the flag directly, which skips the notice that kora_ble_service_enabled logs.
    if (!s_enable.load())
        return 0;
    uint8_t attr = s_startup_attr.load();
    PR_DEBUG("bt startup attr:%x", attr);
    GW_CNTL_S *g = get_gw_cntl();
    uint8_t nc_tp = g ? g->gw_wsm.nc_tp : 0;
    // Attribute 0 never opens the link. Attribute 1 opens it only for a gateway that is not
    // activated and has a non-zero nc_tp: with attribute 1 and state 4 the call ends here with 0.
    // Other values go on.
    if (attr == 0 || (attr == 1 && (activated || nc_tp == 0)))
        return 0;
    PR_DEBUG("bt link open");
    int r = qx_bt_init_env();
    if (r != 0)
        return r;
    ble_conf_param *c = ble_conf_get();
    int devos = kora_bt_svc_devos_get_state();
    // With nc_tp 0 the service runs but does not advertise. Otherwise bit 1 of mode or a devos
    // state of 2 starts advertising, and state 2 skips the network configuration. With neither,
    // advertising is left as it is.
    if (nc_tp == 0) {
        if (c->ops.adv_stop)
            c->ops.adv_stop();
    } else if ((mode & 2) || devos == 2) {
        if (devos != 2) {
            r = bt_netcfg_start();
            if (r != 0)
                return r;
        }
        r = c->ops.adv_start ? c->ops.adv_start() : 0;
        if (r != 0)
            return r;
    }
    const char *lk = get_gw_local_key();
    // Must follow bt_netcfg_start, which clears the bound flag: an activated gateway with a
    // non-empty local key ends up bound again, with that key as its login key.
    if (activated && lk && lk[0])
        ble_login_key_bound_set(lk, 1);
    return ble_monitor_start();
}
