// The NCP host's hooks and events tables: the mesh host's slots beside the gateway's
// (kora_bt_host_hooks_gw.cpp).
#include "kora_bt_host_hooks.h"

#include "mesh_host/kora_ble_host_rpl.h"
#include "kora_ble_mesh_host.h"
#include "kora_ble_mesh_port.h"

namespace {

int mesh_scan_state_get(void) { return kora_ble_mesh_host_scan_state_get(); }

} // namespace

void kora_bt_host_hooks_fill(KORA_BLE_HOST_HOOKS_S *h, KORA_BLE_HOST_EVENTS_S *ev)
{
    kora_bt_host_hooks_fill_gw(h, ev);
    h->mesh_init = kora_ble_mesh_host_init;
    h->mesh_stack_reset_notify = kora_ble_mesh_host_stack_reset_notify;
    h->mesh_local_key_reset = kora_ble_mesh_host_local_key_reset;
    h->mesh_save_iv_seq = kora_ble_mesh_host_save_iv_seq;
    h->mesh_restore_iv_seq = kora_ble_mesh_host_restore_iv_seq;
    h->mesh_iv_index_update = kora_ble_mesh_host_iv_index_update;
    h->mesh_network_count_set = kora_ble_mesh_host_ncp_network_count_set;
    h->mesh_network_count = kora_ble_mesh_host_network_count;
    h->mesh_start_scan = kora_ble_mesh_host_start_scan;
    h->mesh_stop_scan = kora_ble_mesh_host_stop_scan;
    h->mesh_scan_state_get = mesh_scan_state_get;
    h->mesh_prov_beacon = kora_ble_mesh_host_prov_beacon;
    h->mesh_prov_provisioned = kora_ble_mesh_host_prov_provisioned;
    h->mesh_prov_dcd_data = kora_ble_mesh_host_prov_dcd_data;
    h->mesh_prov_dcd_end = kora_ble_mesh_host_prov_dcd_end;
    h->mesh_prov_appkey_status = kora_ble_mesh_host_prov_appkey_status;
    h->mesh_prov_bind_status = kora_ble_mesh_host_prov_bind_status;
    h->mesh_prov_nettx_status = kora_ble_mesh_host_prov_nettx_status;
    h->mesh_sub_status = kora_ble_mesh_host_sub_status;
    h->mesh_sub_list = kora_ble_mesh_host_sub_list;
    h->mesh_sub_list_end = kora_ble_mesh_host_sub_list_end;
    h->mesh_node_add = kora_ble_mesh_node_add;
    h->mesh_status_report = kora_ble_mesh_host_status_report;
    h->mesh_vendor_report = kora_ble_mesh_host_vendor_report;
    h->rpl_init = kora_ble_host_rpl_init;
    h->rpl_timer_start = kora_ble_host_rpl_timer_start;
    ev->mesh_event = kora_ble_mesh_port_event;
    ev->mesh_cmds = kora_ble_mesh_cmd_rows(&ev->mesh_cmd_count);
}

void kora_bt_host_hooks_register(void)
{
    KORA_BLE_HOST_HOOKS_S h;
    KORA_BLE_HOST_EVENTS_S ev;
    kora_bt_host_hooks_fill(&h, &ev);
    kora_ble_host_set_hooks(&h);
    kora_ble_host_set_events(&ev);
}
