// LAN gateway cluster base: the role this gateway holds and the master it follows, published to
// the state hooks, and the master query through which the LAN RPC applies the trust rule.
#pragma once

#include "lan_rpc.h"

#include <stdint.h>

#define LAN_CLUSTER_ROLE_NONE 0
#define LAN_CLUSTER_ROLE_MASTER 1
#define LAN_CLUSTER_ROLE_NORMAL 2
#define LAN_CLUSTER_STATE_CB_MAX 32
#define LAN_CLUSTER_MASTER_CAP 1000
#define LAN_CLUSTER_ID_LEN 25

// A cluster node: a gateway of the home.
typedef struct {
    char id[LAN_CLUSTER_ID_LEN + 1];
    uint32_t ip; // IPv4, host order; 0 in a gateway's own record
    uint32_t lan_seq;
    uint16_t cap; // 100 or more: member; 1000 or more: may be master
} lan_cluster_node;

// role 1 with the own record, role 2 with the master's record, role 0 with an all-zero record.
typedef void (*LAN_CLUSTER_STATE_CB)(uint8_t role, const lan_cluster_node *node);

// Out role and master record, read under the base mutex; either may be null. 0.
int lan_cluster_base_master_get(uint8_t *role, lan_cluster_node *master);
// Seconds (monotonic) of the last state change.
void lan_cluster_base_get_change_time(uint32_t *sec);
// 0; -1 when 32 hooks exist ("state cb num is full"); -2 for null.
int lan_cluster_base_reg_state_cb(LAN_CLUSTER_STATE_CB cb);
// The LAN RPC's master query: 0 with info filled.
int lan_cluster_base_get_rpc_info(lan_rpc_master_info *info);
// Stores role and record with the current time, then calls every hook in registration order
// outside the mutex (the election's set-state step). 0; -2 for a role above 2.
int lan_cluster_base_set_state(uint8_t role, const lan_cluster_node *node);

// 1 when this gateway's LAN capability is 1000 or more.
int lan_cluster_base_can_be_master(void);
void lan_cluster_base_lan_cap_set(uint16_t lan_cap);
uint16_t lan_cluster_base_lan_cap_get(void);
// The cloud-link state of this gateway for the master node report (1 online, 0 offline).
void lan_cluster_master_node_report(int online);
int lan_cluster_master_node_report_get(void);

// Forgets role, master, hooks and capability (tests).
void lan_cluster_base_reset(void);
