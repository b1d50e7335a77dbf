// LAN gateway cluster base: this gateway's role, the current master, the state hooks, and the
// start of the LAN RPC the cluster speaks over.
#pragma once

#include <stdint.h>

#define LAN_CLUSTER_ROLE_NONE 0
#define LAN_CLUSTER_ROLE_MASTER 1
#define LAN_CLUSTER_ROLE_NORMAL 2
#define LAN_CLUSTER_STATE_CB_MAX 32
#define LAN_CLUSTER_MASTER_CAP 1000

// The current master's record (40 bytes; all zero when no master is known).
typedef struct {
    char gw_id[26];
    uint8_t reserved[2];
    uint32_t ip; // host byte order
    uint16_t port;
    uint16_t lan_cap;
    uint32_t lan_seq;
} lan_cluster_master_node;

typedef void (*LAN_CLUSTER_STATE_CB)(uint8_t role, const lan_cluster_master_node *master);

// Start of the cluster's LAN: the LAN RPC on port (0: 6608) of bind_ip (0: any), with this
// gateway's id, its own key (the key of its frames to the master) and its LAN capability. No key
// is built in: a gateway without a key sends nothing to the master.
typedef struct {
    const char *gw_id;
    const uint8_t *key; // 16 bytes
    uint16_t port;
    uint32_t bind_ip;
    uint16_t lan_cap;
} lan_cluster_lan_cfg;
// 0, -2 for a bad configuration, or the LAN RPC's start error.
int lan_cluster_lan_start(const lan_cluster_lan_cfg *cfg);
// Stops the serve thread, then the LAN RPC.
void lan_cluster_lan_stop(void);
// The thread "lan_rpc_serve": receives and handles datagrams, resends unanswered simple-MQ
// messages and drops timed-out nodes, until stopped. 0 (also when running), -2 before the LAN
// start, or the thread's creation error.
int lan_cluster_lan_serve_start(void);
// Returns once the thread has left its loop.
void lan_cluster_lan_serve_stop(void);

// Out role (0 none, 1 master, 2 normal node) and, when master is given, the master's record;
// read under the cluster mutex. 0; -2 for a null role.
int lan_cluster_base_master_get(uint8_t *role, lan_cluster_master_node *master);
// Sets the role and the master (null: none), notes the time of the change and calls every state
// hook in registration order. 0; -2 for a role above 2.
int lan_cluster_base_state_set(uint8_t role, const lan_cluster_master_node *master);
// 0; -1 when 32 hooks are registered ("state cb num is full"); -2 for null.
int lan_cluster_base_state_cb_register(LAN_CLUSTER_STATE_CB cb);
// Monotonic seconds of the last role change (0 before any).
uint32_t lan_cluster_base_last_change_time(void);
// 1 when this gateway's LAN capability is 1000 or more.
int lan_cluster_base_can_be_master(void);
void lan_cluster_base_lan_cap_set(uint16_t lan_cap);
uint16_t lan_cluster_base_lan_cap_get(void);
// The cloud-link state of this gateway for the master node report (1 online, 0 offline).
void lan_cluster_master_node_report(int online);
int lan_cluster_master_node_report_get(void);

// 0 with the LAN capability word the LAN device base keeps for the gateway, -6 when it is not a
// known node, -2 for null arguments.
int lan_dev_base_node_cap_get(const char *gw_id, uint32_t *cap);
// 1 when the device's DP reports go to the master over the LAN. The master's request list is not
// kept in this build, so the check is switched off: always 1.
int lan_dp_report_check_dev(const char *dev_id);
// Forgets role, master, hooks and capability (tests).
void lan_cluster_base_reset(void);
