// The host side of the data hub's NCP commands: the command table (one row per NCP command id with
// its action, the sizes of the action's private area and result, and the response id), the action
// context, the helpers every action shares, the single-step actions, the scan list, and the stage
// on the host task that takes the hub's messages, runs their actions with every NCP event and fired
// core timer until they end, and posts their responses and the unsolicited ones.
#pragma once

#include "core/bgapi_step.h"
#include "utility/cmd_obj.h"

#include <stdint.h>

#define MESH_RSP_SCAN_LIST 0x33
#define MESH_RSP_SYSTEM_FAULT 0x68
#define MESH_RSP_MAX MESH_RSP_SYSTEM_FAULT

// Local configuration states (the SIG configuration Get opcodes).
#define MESH_CFG_STATE_BEACON 0x8009
#define MESH_CFG_STATE_TTL 0x800C
#define MESH_CFG_STATE_FRIEND 0x800F

// Send delays and wait time-outs (ms) of the local and remote configuration operations.
#define MESH_NCP_LOCAL_DELAY_MS 50
#define MESH_NCP_REMOTE_DELAY_MS 500
#define MESH_NCP_REMOTE_TIMEOUT_MS 10000

// One running action. state: 0 start, 1 finished, others per action; fired_timer_id -1 unless a
// timer's expiry is being processed. nested: the context of an action run inside this one.
typedef struct mesh_ncp_action_ctx {
    bgapi_step step;
    struct mesh_ncp_action_ctx *nested;
    void *priv;
    void *result;
    const bglib_msg *evt;
    bgapi_step_arg arg;
    uint32_t state;
    int32_t fired_timer_id;
    uint32_t flags; // the action's own marks (a request it made, the local path it took)
    uint32_t counter;  // restore: the node being added
    const void *input; // restore: its record, kept while the pair moves on
} mesh_ncp_action_ctx;

// 0 continue (state 1: finished), 1 failed, 2 out of memory or a step fault.
typedef int (*mesh_ncp_action_fn)(mesh_ncp_action_ctx *ctx);

typedef struct {
    mesh_ncp_action_fn action;
    uint32_t priv_size;
    uint32_t result_size;
    uint32_t cmd_id;
    uint32_t rsp_id;
} mesh_ncp_cmd_row;

// Ends with an all-zero row.
extern const mesh_ncp_cmd_row mesh_ncp_cmd_table[];
// The row of an NCP command id, or null.
const mesh_ncp_cmd_row *mesh_ncp_cmd_row_find(uint32_t cmd_id);

// Input of set_friend: the target and the friend state.
typedef struct {
    uint16_t addr;
    uint8_t value;
} mesh_ncp_friend_in;

// The scan list: a count and up to 20 unprovisioned-beacon records of 32 bytes.
#define MESH_SCAN_LIST_MAX 20
typedef struct {
    uint8_t count;
    uint8_t rec[MESH_SCAN_LIST_MAX][32];
} mesh_scan_list;
static_assert(sizeof(mesh_scan_list) == 641, "scan list");
// The size in which the list is kept and posted.
#define MESH_SCAN_LIST_SIZE 644

// Queues the message on the host link's response queue without waiting; non-zero when queued.
int mesh_ncp_post_rsp(const hub_ncp_msg *msg);
// The one way actions run a step (see the step machine): the step record set up at its start,
// the context's event and fired timer given to it, result byte 0 set to 1 when it is done and to 0
// when it failed. The run's result.
int mesh_ncp_run_step(bgapi_step_fn start, bgapi_step_fn send, bgapi_step_fn wait, uint32_t send_delay_ms,
                      uint32_t wait_timeout_ms, mesh_ncp_action_ctx *ctx);
// A new local configuration request (bgapi_local_cfg_in, one value byte) as the pair's input, no
// output: 0, or 2 when it cannot be allocated.
int mesh_ncp_local_cfg_req(bgapi_step_arg *pair, uint16_t state_id, const uint8_t *value);
// Every NCP event and every fired core timer the host side processes: unsolicited responses
// posted, beacons gathered into the scan list, the scan list posted when its timer fires.
void mesh_ncp_event_tick(const bglib_msg *evt, int32_t fired_timer_id);

// The host-side stage. Init takes the host link's queues and forgets any running command (its
// areas freed); poll runs the current action (and the event tick) with the event (or none) and
// every fired core timer, and when take is non-zero and no action runs starts the next message of
// the command queue. Non-zero when it did any work.
void mesh_ncp_stage_init(uint16_t cmd_q, uint16_t rsp_q);
int mesh_ncp_stage_poll(const bglib_msg *evt, int take);
// 1 when the next poll with take starts a command without new input (a message or a power-up
// waits and no action runs), else 0.
int mesh_ncp_stage_ready(int take);
// With on non-zero the stage brings the NCP into service with a power-up before its next command
// and again after every completed firmware upgrade, and reports each as the power-up result
// (0x2F): the data hub's start asks for it.
void mesh_ncp_stage_power_up_auto(int on);
// True while a command's action runs; the running command's sequence word (0 when none).
int mesh_ncp_stage_busy(void);
uint32_t mesh_ncp_stage_seq(void);

// Test access: the scan list (null when none), its report timer id, and every scan buffer and
// timer released.
const mesh_scan_list *mesh_ncp_scan_list(void);
int32_t mesh_ncp_scan_timer(void);
void mesh_ncp_scan_reset(void);
