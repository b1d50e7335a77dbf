// What the BLE host's link and maintenance call of the NCP host task (core/), and the calls up
// through the hooks and events tables (kora_ble_host_hooks.h) into the mesh host and the gateway
// above.
#pragma once

#include "kora_ble_mid.h"

#include <stdint.h>

// Starts the NCP host on a serial device: serial line, BGLib transport, host task "host_task".
int mesh_gw_core_start(const char *dev);
// Gives the host task the host's own BLE operations (middle layer, port forwarding, scan arbiter),
// unless a test gave stand-ins (cmd_host_ble_ops_register).
void cmd_host_ble_ops_default(void);
// Turns on the host task's forwarding of NCP events to the BLE layers.
int cmd_host_event_report_enable(int x);
// Marks that the NCP must be reset (the host task runs the reset ladder); returns req.
int cmd_host_ncp_reset_request(int req);
// Enters the NCP-upgrade work state (nothing when already there).
void cmd_host_ncp_upgrade_start(void);
// 1 in the command state, else 0.
int cmd_host_state_is_get_cmd(void);
// Wakes the host task's loop: a command was queued for it, or a state it acts on changed.
void cmd_host_wake(void);
// 1 once the BLE host enabled the upward event reports, else 0.
int cmd_host_event_report_enabled(void);
// A pending mesh configuration request: 1 with its POSIX time in *since, else 0.
int cmd_host_cfg_req_pending_get(uint32_t *since);
// Marks one pending at the current POSIX time; clears the mark (returns arg).
void cmd_host_cfg_req_pending_set(void);
int cmd_host_cfg_req_pending_clear(int arg);
// 1 while the gateway is connected as a peripheral.
int cmd_host_is_slave_mode(void);
// Stores the application's NCP hard-reset action (null is ignored).
void cmd_host_hard_reset_cb_register(void (*action)(void));

// The hooks table's slots (kora_ble_host_hooks.h); an empty slot answers "not ready".
int kora_ble_host_hook_mesh_init(void);
void kora_ble_host_hook_mesh_stack_reset_notify(void);
void kora_ble_host_hook_mesh_local_key_reset(void);
int kora_ble_host_hook_mesh_save_iv_seq(void);
void kora_ble_host_hook_mesh_restore_iv_seq(void);
void kora_ble_host_hook_mesh_iv_index_update(void);
void kora_ble_host_hook_mesh_network_count_set(uint8_t count);
uint8_t kora_ble_host_hook_mesh_network_count(void);
int kora_ble_host_hook_mesh_start_scan(void);
int kora_ble_host_hook_mesh_stop_scan(void);
int kora_ble_host_hook_mesh_scan_state_get(void);
int kora_ble_host_hook_mesh_prov_beacon(const uint8_t mac[6], const uint8_t *uuid, uint8_t uuid_len, uint16_t oob_info, uint32_t uri_hash);
void kora_ble_host_hook_mesh_prov_provisioned(const uint8_t *uuid, uint8_t uuid_len, uint16_t addr);
void kora_ble_host_hook_mesh_prov_dcd_data(const uint8_t *data, uint16_t len, uint8_t page, uint32_t handle);
void kora_ble_host_hook_mesh_prov_dcd_end(uint32_t handle);
void kora_ble_host_hook_mesh_prov_appkey_status(uint32_t handle);
void kora_ble_host_hook_mesh_prov_bind_status(uint32_t handle, uint16_t result);
void kora_ble_host_hook_mesh_prov_nettx_status(uint32_t handle, uint16_t result);
void kora_ble_host_hook_mesh_sub_status(uint32_t handle, uint16_t result);
void kora_ble_host_hook_mesh_sub_list(uint32_t handle, const uint8_t *addrs, uint16_t len);
void kora_ble_host_hook_mesh_sub_list_end(uint32_t handle, uint16_t result);
void kora_ble_host_hook_mesh_node_add(const uint8_t *uuid, uint16_t addr, uint8_t elem_num);
void kora_ble_host_hook_mesh_status_report(uint16_t server, uint16_t model, uint32_t remaining, const uint8_t *state, uint16_t len);
void kora_ble_host_hook_mesh_vendor_report(uint16_t src, uint8_t opcode, const uint8_t *payload, uint16_t len);
int kora_ble_host_hook_rpl_init(void);
void kora_ble_host_hook_rpl_timer_start(uint32_t a, uint32_t b);
int kora_ble_host_hook_event_publish(const char *name, void *data);
int kora_ble_host_hook_event_subscribe(const char *name, const char *desc, int (*cb)(void *data), uint8_t type);
int kora_ble_host_hook_subdev_hb_status_set(int stop);
uint8_t kora_ble_host_hook_gw_work_stat(void);
const char *kora_ble_host_hook_country_code(void);
const char *kora_ble_host_hook_region(void);
const char *kora_ble_host_hook_app_path(int which);

// The events table's receivers (kora_ble_host_hooks.h); an empty one drops the event.
void kora_ble_host_event_ble_gap(const void *port_event);
void kora_ble_host_event_ble_gatt(const void *port_event);
void kora_ble_host_event_mesh(void *event);
// The mesh host's handler of cmd, or null.
kora_ble_mid_handler kora_ble_host_event_mesh_cmd(uint16_t cmd);
