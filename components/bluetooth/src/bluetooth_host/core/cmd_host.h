// NCP host task: owns the Bluetooth NCP's life on its serial line (reset, boot, mesh provisioner
// start-up, reset ladder, NCP upgrade), hands NCP events to the BLE and mesh hosts and, in its
// command state, lets the BLE middle layer send its queued commands.
#pragma once

#include <stdint.h>

// Work states of the host.
#define BLE_START 0
#define BLE_BOOT 1
#define NCP_UPGRADE 2
#define GET_CMD 3

typedef void (*CMD_HOST_HARD_RESET_CB)(int arg);

// Starts the NCP host on a serial device path: serial line, BGLib transport, BGAPI mutex and the
// task "host_task". 0, or -1 when the line does not open or the task does not start.
int api_impl_host_init(const char *dev);
// The host task's body (loops until the host is stopped).
void *cmd_host_event_handle(void *arg);
// Test access: stops the host task and closes the line (the board never stops it).
void cmd_host_stop(void);

uint32_t cmd_host_state_get(void);
const char *cmd_host_state_name(uint32_t state);
int cmd_host_state_is_get_cmd(void);
int cmd_host_event_report_enable(int x);
int cmd_host_event_report_enabled(void);
int cmd_host_ncp_reset_request(int x);
const char *cmd_host_ncp_version_get(void);
void cmd_host_ncp_upgrade_enter(void);
void cmd_host_hard_reset_cb_register(CMD_HOST_HARD_RESET_CB cb);
int cmd_host_is_slave_mode(void);
void cmd_host_slave_mode_set(int on);
void cmd_host_cfg_req_pending_set(void);
int cmd_host_cfg_req_pending_clear(int x);
int cmd_host_cfg_req_is_pending(void);
uint32_t cmd_host_cfg_req_time_get(void);
void cmd_host_iv_recovery_pause(int pause);
// Release function of a mesh event record: frees the data block of types 7 and 8, then the record.
void cmd_host_mesh_event_release(void *evt);

// One rung of the reset ladder (the loop runs it when a reset was requested): 0 soft reset
// sent, 1 hard-reset action called, -1 refused ("Do not ncp reset again.").
int cmd_host_reset_ladder_step(void);
// Test access: the state of a fresh process.
void cmd_host_state_reset(void);

// Serial line of the NCP: device paths containing "ttyS" or "ttyUSB"; codes for baud (9 =
// 115200), data bits (4 = 8), stop bits (1) and parity (1 = none). 0 or -1.
int uart_posix_port_open(const char *dev, int baud_code, int data_code, int stop_code, int parity_code);
int uart_posix_port_get(void);
void uart_posix_port_close(void);

// Debug print of the NCP host and the mesh-gateway core: printed when level AND the mask is
// non-zero and "/tmp/debug_switch" does not exist. The mask starts at 7.
void mesh_gw_debug_printf(uint8_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void mesh_gw_print_level_set(uint8_t mask);
uint8_t mesh_gw_print_level_get(void);
