// The table of the NCP host's calls up into the layers above it, and the calls through it: an empty
// slot answers "not ready".
#include "kora_ble_host_hooks.h"

#include "ble_host_core_calls.h"

#include <mutex>
#include <string.h>

namespace {

std::mutex s_mu;
KORA_BLE_HOST_HOOKS_S s_hooks;

// The slot as it stands now: a table registered while the host task runs never shows it half
// copied.
template <class F> F slot(F KORA_BLE_HOST_HOOKS_S::*member)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_hooks.*member;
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
    auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_init);
    return f ? f() : KORA_BLE_HOST_NOT_READY;
}

void kora_ble_host_hook_mesh_stack_reset_notify(void)
{
    if (auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_stack_reset_notify))
        f();
}

void kora_ble_host_hook_mesh_local_key_reset(void)
{
    if (auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_local_key_reset))
        f();
}

int kora_ble_host_hook_mesh_save_iv_seq(void)
{
    auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_save_iv_seq);
    return f ? f() : KORA_BLE_HOST_NOT_READY;
}

void kora_ble_host_hook_mesh_restore_iv_seq(void)
{
    if (auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_restore_iv_seq))
        f();
}

void kora_ble_host_hook_mesh_iv_index_update(void)
{
    if (auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_iv_index_update))
        f();
}

void kora_ble_host_hook_mesh_network_count_set(uint8_t count)
{
    if (auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_network_count_set))
        f(count);
}

uint8_t kora_ble_host_hook_mesh_network_count(void)
{
    auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_network_count);
    return f ? f() : 0xFF;
}

int kora_ble_host_hook_mesh_start_scan(void)
{
    auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_start_scan);
    return f ? f() : KORA_BLE_HOST_NOT_READY;
}

int kora_ble_host_hook_mesh_stop_scan(void)
{
    auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_stop_scan);
    return f ? f() : KORA_BLE_HOST_NOT_READY;
}

int kora_ble_host_hook_mesh_scan_state_get(void)
{
    auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_scan_state_get);
    return f ? f() : 0;
}

int kora_ble_host_hook_mesh_prov_beacon(const uint8_t mac[6], const uint8_t *uuid, uint8_t uuid_len, uint16_t oob_info, uint32_t uri_hash)
{
    auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_prov_beacon);
    return f ? f(mac, uuid, uuid_len, oob_info, uri_hash) : KORA_BLE_HOST_NOT_READY;
}

void kora_ble_host_hook_mesh_prov_provisioned(const uint8_t *uuid, uint8_t uuid_len, uint16_t addr)
{
    if (auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_prov_provisioned))
        f(uuid, uuid_len, addr);
}

void kora_ble_host_hook_mesh_prov_dcd_data(const uint8_t *data, uint16_t len, uint8_t page, uint32_t handle)
{
    if (auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_prov_dcd_data))
        f(data, len, page, handle);
}

void kora_ble_host_hook_mesh_prov_dcd_end(uint32_t handle)
{
    if (auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_prov_dcd_end))
        f(handle);
}

void kora_ble_host_hook_mesh_prov_appkey_status(uint32_t handle)
{
    if (auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_prov_appkey_status))
        f(handle);
}

void kora_ble_host_hook_mesh_prov_bind_status(uint32_t handle, uint16_t result)
{
    if (auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_prov_bind_status))
        f(handle, result);
}

void kora_ble_host_hook_mesh_prov_nettx_status(uint32_t handle, uint16_t result)
{
    if (auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_prov_nettx_status))
        f(handle, result);
}

void kora_ble_host_hook_mesh_sub_status(uint32_t handle, uint16_t result)
{
    if (auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_sub_status))
        f(handle, result);
}

void kora_ble_host_hook_mesh_sub_list(uint32_t handle, const uint8_t *addrs, uint16_t len)
{
    if (auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_sub_list))
        f(handle, addrs, len);
}

void kora_ble_host_hook_mesh_sub_list_end(uint32_t handle, uint16_t result)
{
    if (auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_sub_list_end))
        f(handle, result);
}

void kora_ble_host_hook_mesh_node_add(const uint8_t *uuid, uint16_t addr, uint8_t elem_num)
{
    if (auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_node_add))
        f(uuid, addr, elem_num);
}

void kora_ble_host_hook_mesh_status_report(uint16_t server, uint16_t model, uint32_t remaining, const uint8_t *state, uint16_t len)
{
    if (auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_status_report))
        f(server, model, remaining, state, len);
}

void kora_ble_host_hook_mesh_vendor_report(uint16_t src, uint8_t opcode, const uint8_t *payload, uint16_t len)
{
    if (auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_vendor_report))
        f(src, opcode, payload, len);
}

int kora_ble_host_hook_rpl_init(void)
{
    auto f = slot(&KORA_BLE_HOST_HOOKS_S::rpl_init);
    return f ? f() : KORA_BLE_HOST_NOT_READY;
}

void kora_ble_host_hook_rpl_timer_start(uint32_t a, uint32_t b)
{
    if (auto f = slot(&KORA_BLE_HOST_HOOKS_S::rpl_timer_start))
        f(a, b);
}

int kora_ble_host_hook_mesh_exchange(uint8_t cls, uint8_t id, const uint8_t *payload, uint16_t len, uint8_t *ret, uint16_t ret_cap, uint16_t *ret_len)
{
    auto f = slot(&KORA_BLE_HOST_HOOKS_S::mesh_exchange);
    return f ? f(cls, id, payload, len, ret, ret_cap, ret_len) : KORA_BLE_HOST_NOT_READY;
}

int kora_ble_host_hook_event_publish(const char *name, void *data)
{
    auto f = slot(&KORA_BLE_HOST_HOOKS_S::event_publish);
    return f ? f(name, data) : KORA_BLE_HOST_NOT_READY;
}

int kora_ble_host_hook_event_subscribe(const char *name, const char *desc, int (*cb)(void *data), uint8_t type)
{
    auto f = slot(&KORA_BLE_HOST_HOOKS_S::event_subscribe);
    return f ? f(name, desc, cb, type) : KORA_BLE_HOST_NOT_READY;
}

int kora_ble_host_hook_subdev_hb_status_set(int stop)
{
    auto f = slot(&KORA_BLE_HOST_HOOKS_S::subdev_hb_status_set);
    return f ? f(stop) : KORA_BLE_HOST_NOT_READY;
}

uint8_t kora_ble_host_hook_gw_work_stat(void)
{
    auto f = slot(&KORA_BLE_HOST_HOOKS_S::gw_work_stat);
    return f ? f() : 0;
}

const char *kora_ble_host_hook_country_code(void)
{
    auto f = slot(&KORA_BLE_HOST_HOOKS_S::country_code);
    return f ? f() : nullptr;
}

const char *kora_ble_host_hook_region(void)
{
    auto f = slot(&KORA_BLE_HOST_HOOKS_S::region);
    return f ? f() : nullptr;
}

const char *kora_ble_host_hook_app_path(int which)
{
    auto f = slot(&KORA_BLE_HOST_HOOKS_S::app_path);
    return f ? f(which) : nullptr;
}
