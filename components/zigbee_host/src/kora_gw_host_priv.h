// Internal operations shared by the host's start, link, handlers and periodic tasks.
#pragma once

#include "kora_gw_host.h"

// Registers the host-operate callbacks with the path table (sets the path table first).
int kora_gw_host_operate_register(const ZG_HOST_PATH_S *path);
// Closes the link's socket (the end of a test's main loop).
void kora_gw_host_link_close(void);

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

// Reads the network information with the node id preset and the status word set to net_status.
int kora_gw_host_read_net_info(z3_net_info *info, uint16_t preset_node_id);
