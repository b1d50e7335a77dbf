// Internal operations shared by the host's start, link, handlers and periodic tasks.
#pragma once

#include "kora_gw_host.h"

// Registers the host-operate callbacks with the path table (sets the path table first).
int kora_gw_host_operate_register(const ZG_HOST_PATH_S *path);
// Closes the link's socket (the end of a test's main loop).
void kora_gw_host_link_close(void);
// Messages to the gateway side are held until it is first heard from (a datagram from its port).
void kora_gw_host_link_core_heard(void);
// Sends the next batch of held messages once the gateway side was heard.
void kora_gw_host_link_held_send(void);
size_t kora_gw_host_link_held_num(void);
// Empties the held messages; heard says whether the gateway side counts as heard (the host start
// passes false; a test of the link alone passes true).
void kora_gw_host_link_hold_reset(bool heard);

const KORA_GW_HOST_CORE_HOOKS_S *kora_gw_host_core_hooks(void);
const KORA_GW_HOST_PART_OPS_S *kora_gw_host_part_ops(void);

// Dispatch table of the poll (34 entries).
typedef void (*KORA_GW_HOST_MSG_HANDLE)(const host_msg *msg, int len);
typedef struct {
    uint32_t id;
    KORA_GW_HOST_MSG_HANDLE handle;
} KORA_GW_HOST_MSG_ENTRY_S;
#define KORA_GW_HOST_MSG_ENTRY_NUM 34
const KORA_GW_HOST_MSG_ENTRY_S *kora_gw_host_msg_table(void);
// 1 for the ids only the debug tool may send.
int kora_gw_host_is_tool_id(uint32_t id);

// Handler state reset at the host process initialisation.
void kora_gw_host_handle_reset(void);
// Periodic tasks (one pass each) and their state reset.
void kora_gw_host_task_form_network(void);
void kora_gw_host_task_rf_test(void);
void kora_gw_host_task_packet_buffer(void);
void kora_gw_host_task_tx_power(void);
void kora_gw_host_task_coo_version(void);
void kora_gw_host_task_reset(void);

// ---- The host loop's wait ----
// After each pass the loop waits on its link socket and on the framework's wake-up (NCP bytes,
// an event armed, a special task queued) instead of sleeping a fixed period. It keeps the pace of
// a loop that sleeps 10 ms a pass: at most one command a pass and at least 10 ms between two
// commands taken. While a task counts passes (formation, RF test, flow control, the join
// supervisor) the loop sleeps 10 ms a pass as that count expects; otherwise the wait ends at the
// next due time.
#define KORA_GW_HOST_PASS_MS 10             // the period of a pass; the least time between commands
#define KORA_GW_HOST_IDLE_NONE UINT32_MAX   // nothing due
// Milliseconds until a periodic task is due (0: at the next pass; KORA_GW_HOST_IDLE_NONE: none).
uint32_t kora_gw_host_task_idle_ms(void);
// Whether a task counts passes now (formation, RF test, flow control, the join supervisor).
bool kora_gw_host_msg_counting(void);
// Milliseconds until the poll's own work is due: the tasks, the special-task queue, network
// keeping.
uint32_t kora_gw_host_msg_idle_ms(void);
// Milliseconds until the loop lets the poll take the next command (0: at the next pass).
uint32_t kora_gw_host_msg_gap_ms(void);
// The poll with a datagram taken only when may_take; 1 when it took one (kora_gw_host_msg_poll:
// may_take always).
int kora_gw_host_msg_poll_take(bool may_take);
// One pass of the loop: the poll (a command when the pace allows) and one framework pass; 1 when
// a command was taken.
int kora_gw_host_loop_pass(void);
// The time-out of the next wait (the poll's, the framework's and the pace's due times) and
// whether the wait watches the link socket (not while a waiting command may not be taken yet).
uint32_t kora_gw_host_loop_timeout_ms(bool *watch_link);
// One wait of the loop: 1 when a message, NCP bytes or a wake-up ended it, 0 at its time-out (and
// after the fixed 10 ms while a task counts passes).
int kora_gw_host_loop_wait(void);

// Reads the network information with the node id preset and the status word set to net_status.
int kora_gw_host_read_net_info(z3_net_info *info, uint16_t preset_node_id);
