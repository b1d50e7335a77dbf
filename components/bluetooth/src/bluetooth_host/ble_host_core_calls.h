// What the BLE host's link and maintenance call of the NCP host task and of the mesh host, which
// sit above them in the same library (defined in core/ and app/).
#pragma once

#include <stdint.h>

// Starts the NCP host on a serial device: serial line, BGLib transport, host task "host_task".
int mesh_gw_core_start(const char *dev);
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
// Mesh host: save IV index and sequence (0, -1, -27); the NCP's stack was reset; re-apply the
// stored mesh information after the NCP's mesh stack came up.
int kora_ble_mesh_host_save_iv_seq(void);
void kora_ble_mesh_host_stack_reset_notify(void);
void kora_ble_mesh_host_local_key_reset(void);
// 1 once the BLE host enabled the upward event reports, else 0.
int cmd_host_event_report_enabled(void);
// A pending mesh configuration request: 1 with its POSIX time in *since, else 0.
int cmd_host_cfg_req_pending_get(uint32_t *since);
// Marks one pending at the current POSIX time; clears the mark (returns arg).
void cmd_host_cfg_req_pending_set(void);
int cmd_host_cfg_req_pending_clear(int arg);
// 1 while the gateway is connected as a peripheral.
int cmd_host_is_slave_mode(void);
// Mesh host: the scan switch, the NCP's reported network count (0xFF until its mesh start).
int kora_ble_mesh_host_start_scan(void);
int kora_ble_mesh_host_stop_scan(void);
void kora_ble_mesh_host_scan_state_set(int on);
int kora_ble_mesh_host_scan_state_get(void);
uint8_t kora_ble_mesh_host_network_count(void);
// Stores the application's NCP hard-reset action (null is ignored).
void cmd_host_hard_reset_cb_register(void (*action)(void));
// The mesh host's start (its files, event subscriptions and command handlers).
int kora_ble_mesh_host_init(void);
