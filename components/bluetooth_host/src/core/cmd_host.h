// NCP host task: owns the Bluetooth NCP's life on its serial line (reset, boot, mesh provisioner
// start-up, reset ladder, NCP upgrade), hands NCP events to the BLE and mesh hosts and, in its
// command state, lets the BLE middle layer send its queued commands.
#pragma once

#include "bglib.h"
#include "kora_ble_host_mesh.h"
#include "utility/mesh_gw_util.h"

#include <stdint.h>

// Work states of the host.
#define BLE_START 0
#define BLE_BOOT 1
#define NCP_UPGRADE 2
#define GET_CMD 3

typedef void (*CMD_HOST_HARD_RESET_CB)(void);

// What the host task needs of the BLE layers beside it: the middle layer's downward dispatch and
// its posts, the BLE port's event translation and the scan arbiter. The port's start fills it with
// the host's own (cmd_host_ble_ops_default); tests give stand-ins. An empty slot does nothing (a
// post answers -2000, the middle layer's "not ready").
typedef struct {
    // One queued command per call; *processed 1 when one ran.
    int (*dwn_dispatch)(int *processed);
    // Posts a 52-byte parameter block without waiting; release runs after the command (or at once
    // when it is not queued).
    int (*dwn_post_async)(uint16_t cmd, const void *params, CMD_HOST_DWN_RELEASE_CB release);
    // Upward post of a mesh event record with its release action.
    int (*up_mesh_post)(CMD_HOST_MID_RELEASE_CB release, void *record);
    // The GAP and GATT events of the BLE port (every event the host task does not handle itself).
    void (*ble_event)(const bglib_msg *evt);
    // Scanning on (1) or off (0) for the BLE (bit 0) and mesh (bit 1) users.
    void (*scan_control)(uint8_t users, uint8_t on);
    // The BLE host's advertising handle.
    uint8_t (*adv_handle)(void);
    // Milliseconds until the middle layer has a command for the next pass: 0 now, else up to the
    // end of its hold (CMD_HOST_IDLE_NONE: nothing queued). An empty slot counts as nothing queued.
    uint32_t (*dwn_idle_ms)(void);
} CMD_HOST_BLE_OPS_S;

#define CMD_HOST_IDLE_NONE 0xFFFFFFFFu

// The NCP's GAP and GATT events as the BLE port's records, posted upward (the table's ble_event
// slot at the product's start).
void cmd_host_ble_event_forward(const bglib_msg *evt);
void cmd_host_gatt_discovery_reset(void);
// Release routines of the GAP and GATT records handed to the middle layer (the record's data,
// then the record).
void cmd_host_gap_msg_free(uint32_t kind, void *msg);
void cmd_host_gatt_msg_free(uint32_t kind, void *msg);
// Logs the BGAPI name of the events that have one in the log (debug level).
void cmd_host_evt_name_log(uint32_t id);
// After the NCP restarted during central connections: closes them all and reports one close of
// connection 0xFFFE (role 2, reason 0x0C07).
void cmd_host_ble_central_links_drop(void);

// Copies the table (null: every slot empty).
void cmd_host_ble_ops_register(const CMD_HOST_BLE_OPS_S *ops);
const CMD_HOST_BLE_OPS_S *cmd_host_ble_ops(void);

// Starts the mesh gateway core on a serial device path: the serial link, the core's timer module,
// the host link's task object and the host task. 0, or -1 when the line does not open or the task
// does not start.
int mesh_gw_core_start(const char *dev);
// The host link's task object (the data hub's way to the host side), once the core started.
const mesh_gw_task_obj *mesh_gw_core_link(void);
// Starts "host_task" with the host link's task object (its queue handles are kept for the host
// side's command actions). 0, or -1.
int cmd_host_task_start(const mesh_gw_task_obj *link);
// The host task's body (loops until the host is stopped): the start-up, then passes; between
// passes with nothing done it waits on its wake-up with a time-out up to its next due timer.
void *cmd_host_event_handle(void *arg);
// The steps of that body, for the tests that run the loop themselves (no host task started):
// the start-up; one pass (1 when it took an event or sent something, so the next pass follows at
// once); the milliseconds until the next pass has something to do (CMD_HOST_IDLE_NONE: nothing
// is due, only a wake-up ends the wait); and the wait itself (1 when woken, 0 at its time-out).
void cmd_host_loop_begin(void);
int cmd_host_loop_pass(void);
uint32_t cmd_host_loop_timeout_ms(void);
int cmd_host_loop_wait(void);
// Wakes the loop (any thread): a command was queued for it, or a state it acts on changed. A test
// that moves the gateway layer's clock wakes it too, so that a timer due meanwhile is seen.
void cmd_host_wake(void);
// Test access: stops the host task and closes the line (the board never stops it).
void cmd_host_stop(void);

uint32_t cmd_host_state_get(void);
const char *cmd_host_state_name(uint32_t state);
int cmd_host_event_report_enable(int x);
int cmd_host_event_report_enabled(void);
// Reads the NCP's version into the version text (NCP alive on success): the BLE host's result.
int cmd_host_ncp_version_query(void);
int cmd_host_ncp_booted(void);
int cmd_host_ncp_alive(void);
// The NCP commands of the host: soft reset (not awaited; the _nolock form for callers that hold
// the BGAPI mutex), reboot into DFU (1) or normal (0) mode, a single-shot NCP soft timer of 4 s,
// the IV-update test mode, the remaining sequence numbers and the IV-update state (results of the
// NCP; the values are written only on success).
int cmd_host_ncp_soft_reset(void);
void mesh_gw_ncp_reset_nolock(void);
void cmd_host_ncp_reboot(uint8_t dfu);
uint16_t cmd_host_soft_timer_start(uint8_t handle);
uint16_t cmd_host_iv_test_mode_set(uint8_t mode);
uint16_t cmd_host_seq_remaining_get(uint32_t *remaining);
uint16_t cmd_host_iv_state_get(uint32_t *iv_index, uint8_t *state);
// The remaining-sequence check (at the mesh start and daily).
void cmd_host_mesh_seq_check(void);
void cmd_host_ncp_upgrade_start(void);
void cmd_host_hard_reset_cb_register(CMD_HOST_HARD_RESET_CB cb);
int cmd_host_is_slave_mode(void);
void cmd_host_slave_mode_set(int on);
int cmd_host_cfg_req_is_pending(void);
// 1 with the mark's POSIX time in *since while a request is pending in the command state, else 0.
int cmd_host_cfg_req_pending_get(uint32_t *since);
uint32_t cmd_host_cfg_req_time_get(void);
// The mesh beacon timer's expiry: the loop sends the next beacon (in GET_CMD) and restarts it.
void cmd_host_beacon_timer_cb(void);
// A non-connectable advertisement for the mesh users (mesh message type 5): the address as
// received, the data (owned) and the RSSI.
#define CMD_HOST_MESH_MSG_ADV 5
typedef struct {
    uint32_t type;
    uint8_t addr[6];
    uint8_t data_len;
    uint8_t *data;
    int8_t rssi;
} cmd_host_mesh_adv_msg;

// One rung of the reset ladder (the loop runs it when a reset was requested): 0 soft reset
// sent, 1 hard-reset action called, -1 refused ("Do not ncp reset again.").
int cmd_host_reset_ladder_step(void);
// Test access: the state of a fresh process.
void cmd_host_state_reset(void);
