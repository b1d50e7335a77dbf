// The tables of the NCP host's calls up into the layers above it, and the calls through them: an
// empty hook answers "not ready", an empty event receiver drops the event.
#include "kora_ble_host_hooks.h"

#include "ble_host_core_calls.h"

#include <mutex>
#include <string.h>

namespace {

std::mutex s_mu;
KORA_BLE_HOST_HOOKS_S s_hooks;
KORA_BLE_HOST_EVENTS_S s_events;

// The slot as it stands now: a table registered while the host task runs never shows it half
// copied.
template <class F> F slot(F KORA_BLE_HOST_HOOKS_S::*member)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_hooks.*member;
}

// The slot's answer, or empty when the slot is empty.
template <class T> struct same {
    using type = T;
};
template <class R, class... P, class... A>
R ask(R (*KORA_BLE_HOST_HOOKS_S::*member)(P...), typename same<R>::type empty, A... a)
{
    auto f = slot(member);
    return f ? f(a...) : empty;
}

// The slot called when it is filled.
template <class... P, class... A> void tell(void (*KORA_BLE_HOST_HOOKS_S::*member)(P...), A... a)
{
    if (auto f = slot(member))
        f(a...);
}

} // namespace

void kora_ble_host_set_hooks(const KORA_BLE_HOST_HOOKS_S *hooks)
{
    std::lock_guard<std::mutex> g(s_mu);
    memset(&s_hooks, 0, sizeof(s_hooks));
    if (hooks)
        s_hooks = *hooks;
}

int kora_ble_host_hook_mesh_init(void)
{
    return ask(&KORA_BLE_HOST_HOOKS_S::mesh_init, KORA_BLE_HOST_NOT_READY);
}

void kora_ble_host_hook_mesh_stack_reset_notify(void)
{
    tell(&KORA_BLE_HOST_HOOKS_S::mesh_stack_reset_notify);
}

void kora_ble_host_hook_mesh_local_key_reset(void)
{
    tell(&KORA_BLE_HOST_HOOKS_S::mesh_local_key_reset);
}

int kora_ble_host_hook_mesh_save_iv_seq(void)
{
    return ask(&KORA_BLE_HOST_HOOKS_S::mesh_save_iv_seq, KORA_BLE_HOST_NOT_READY);
}

void kora_ble_host_hook_mesh_restore_iv_seq(void)
{
    tell(&KORA_BLE_HOST_HOOKS_S::mesh_restore_iv_seq);
}

void kora_ble_host_hook_mesh_iv_index_update(void)
{
    tell(&KORA_BLE_HOST_HOOKS_S::mesh_iv_index_update);
}

void kora_ble_host_hook_mesh_network_count_set(uint8_t count)
{
    tell(&KORA_BLE_HOST_HOOKS_S::mesh_network_count_set, count);
}

uint8_t kora_ble_host_hook_mesh_network_count(void)
{
    return ask(&KORA_BLE_HOST_HOOKS_S::mesh_network_count, 0xFF);
}

int kora_ble_host_hook_mesh_start_scan(void)
{
    return ask(&KORA_BLE_HOST_HOOKS_S::mesh_start_scan, KORA_BLE_HOST_NOT_READY);
}

int kora_ble_host_hook_mesh_stop_scan(void)
{
    return ask(&KORA_BLE_HOST_HOOKS_S::mesh_stop_scan, KORA_BLE_HOST_NOT_READY);
}

int kora_ble_host_hook_mesh_scan_state_get(void)
{
    return ask(&KORA_BLE_HOST_HOOKS_S::mesh_scan_state_get, 0);
}

int kora_ble_host_hook_mesh_prov_beacon(const uint8_t mac[6], const uint8_t *uuid, uint8_t uuid_len, uint16_t oob_info, uint32_t uri_hash)
{
    return ask(&KORA_BLE_HOST_HOOKS_S::mesh_prov_beacon, KORA_BLE_HOST_NOT_READY, mac, uuid, uuid_len, oob_info, uri_hash);
}

void kora_ble_host_hook_mesh_prov_provisioned(const uint8_t *uuid, uint8_t uuid_len, uint16_t addr)
{
    tell(&KORA_BLE_HOST_HOOKS_S::mesh_prov_provisioned, uuid, uuid_len, addr);
}

void kora_ble_host_hook_mesh_prov_dcd_data(const uint8_t *data, uint16_t len, uint8_t page, uint32_t handle)
{
    tell(&KORA_BLE_HOST_HOOKS_S::mesh_prov_dcd_data, data, len, page, handle);
}

void kora_ble_host_hook_mesh_prov_dcd_end(uint32_t handle)
{
    tell(&KORA_BLE_HOST_HOOKS_S::mesh_prov_dcd_end, handle);
}

void kora_ble_host_hook_mesh_prov_appkey_status(uint32_t handle)
{
    tell(&KORA_BLE_HOST_HOOKS_S::mesh_prov_appkey_status, handle);
}

void kora_ble_host_hook_mesh_prov_bind_status(uint32_t handle, uint16_t result)
{
    tell(&KORA_BLE_HOST_HOOKS_S::mesh_prov_bind_status, handle, result);
}

void kora_ble_host_hook_mesh_prov_nettx_status(uint32_t handle, uint16_t result)
{
    tell(&KORA_BLE_HOST_HOOKS_S::mesh_prov_nettx_status, handle, result);
}

void kora_ble_host_hook_mesh_sub_status(uint32_t handle, uint16_t result)
{
    tell(&KORA_BLE_HOST_HOOKS_S::mesh_sub_status, handle, result);
}

void kora_ble_host_hook_mesh_sub_list(uint32_t handle, const uint8_t *addrs, uint16_t len)
{
    tell(&KORA_BLE_HOST_HOOKS_S::mesh_sub_list, handle, addrs, len);
}

void kora_ble_host_hook_mesh_sub_list_end(uint32_t handle, uint16_t result)
{
    tell(&KORA_BLE_HOST_HOOKS_S::mesh_sub_list_end, handle, result);
}

void kora_ble_host_hook_mesh_node_add(const uint8_t *uuid, uint16_t addr, uint8_t elem_num)
{
    tell(&KORA_BLE_HOST_HOOKS_S::mesh_node_add, uuid, addr, elem_num);
}

void kora_ble_host_hook_mesh_status_report(uint16_t server, uint16_t model, uint32_t remaining, const uint8_t *state, uint16_t len)
{
    tell(&KORA_BLE_HOST_HOOKS_S::mesh_status_report, server, model, remaining, state, len);
}

void kora_ble_host_hook_mesh_vendor_report(uint16_t src, uint8_t opcode, const uint8_t *payload, uint16_t len)
{
    tell(&KORA_BLE_HOST_HOOKS_S::mesh_vendor_report, src, opcode, payload, len);
}

int kora_ble_host_hook_rpl_init(void)
{
    return ask(&KORA_BLE_HOST_HOOKS_S::rpl_init, KORA_BLE_HOST_NOT_READY);
}

void kora_ble_host_hook_rpl_timer_start(uint32_t a, uint32_t b)
{
    tell(&KORA_BLE_HOST_HOOKS_S::rpl_timer_start, a, b);
}

int kora_ble_host_hook_event_publish(const char *name, void *data)
{
    return ask(&KORA_BLE_HOST_HOOKS_S::event_publish, KORA_BLE_HOST_NOT_READY, name, data);
}

int kora_ble_host_hook_event_subscribe(const char *name, const char *desc, int (*cb)(void *data), uint8_t type)
{
    return ask(&KORA_BLE_HOST_HOOKS_S::event_subscribe, KORA_BLE_HOST_NOT_READY, name, desc, cb, type);
}

int kora_ble_host_hook_subdev_hb_status_set(int stop)
{
    return ask(&KORA_BLE_HOST_HOOKS_S::subdev_hb_status_set, KORA_BLE_HOST_NOT_READY, stop);
}

uint8_t kora_ble_host_hook_gw_work_stat(void)
{
    return ask(&KORA_BLE_HOST_HOOKS_S::gw_work_stat, 0);
}

const char *kora_ble_host_hook_country_code(void)
{
    return ask(&KORA_BLE_HOST_HOOKS_S::country_code, nullptr);
}

const char *kora_ble_host_hook_region(void)
{
    return ask(&KORA_BLE_HOST_HOOKS_S::region, nullptr);
}

const char *kora_ble_host_hook_app_path(int which)
{
    return ask(&KORA_BLE_HOST_HOOKS_S::app_path, nullptr, which);
}

void kora_ble_host_set_events(const KORA_BLE_HOST_EVENTS_S *events)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_events = events ? *events : KORA_BLE_HOST_EVENTS_S{};
}

namespace {

KORA_BLE_HOST_EVENTS_S events_now(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_events;
}

} // namespace

void kora_ble_host_event_ble_gap(const void *port_event)
{
    if (auto f = events_now().ble_gap_event)
        f(port_event);
}

void kora_ble_host_event_ble_gatt(const void *port_event)
{
    if (auto f = events_now().ble_gatt_event)
        f(port_event);
}

void kora_ble_host_event_mesh(void *event)
{
    if (auto f = events_now().mesh_event)
        f(event);
}

kora_ble_mid_handler kora_ble_host_event_mesh_cmd(uint16_t cmd)
{
    KORA_BLE_HOST_EVENTS_S e = events_now();
    for (uint16_t i = 0; e.mesh_cmds && i < e.mesh_cmd_count; i++)
        if (e.mesh_cmds[i].cmd == cmd)
            return e.mesh_cmds[i].handler;
    return nullptr;
}
