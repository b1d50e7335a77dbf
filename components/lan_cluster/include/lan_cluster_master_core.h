// Master election: every gateway that may be master (capability 1000 or more) runs it on the
// "lan_dev" pool thread. The biggest gateway (capability, then id) becomes master and confirms
// every 5 s on UDP 6681; the others follow it as normal nodes. The master keeps the table of its
// member gateways (joining, joined, normal, leave, forbidden) and reports the member list.
#pragma once

#include "lan_cluster_base.h"
#include "lan_rpc.h"

#include <stdint.h>

#define LAN_CLS_MASTER_WAIT 0
#define LAN_CLS_MASTER_OK 1
#define LAN_CLS_NORMAL_WAIT 2
#define LAN_CLS_NORMAL 3

// Node states in the master's table.
#define LAN_CLS_NODE_NORMAL 0
#define LAN_CLS_NODE_JOINED 1
#define LAN_CLS_NODE_JOINING 2
#define LAN_CLS_NODE_LEAVE 3
#define LAN_CLS_NODE_FORBIDDEN 4
#define LAN_CLS_NODE_FAST_REJOIN 5

#define LAN_CLS_TICK_MS 5000
#define LAN_CLS_PROMOTE_TICKS 6
#define LAN_CLS_SILENCE_S 40

// An entry of the cloud's acknowledgement list.
typedef struct {
    char id[LAN_CLUSTER_ID_LEN + 1];
    char key[17];
    uint8_t ok;
} lan_cluster_ack_node;

// The election with the node info module: 0; -4 capability below 1000; a pool error.
int lan_cluster_init(const lan_cluster_node *own);
int lan_cluster_master_core_init(const lan_cluster_node *own);
int lan_cluster_master_get_self(lan_cluster_node *out);
void lan_cluster_master_suspend(int flag);
void lan_cluster_master_get_alive_time(uint32_t *sec);
// The master this gateway followed last since it held the role itself, and when it last heard a
// confirmation of that master (monotonic ms, uni_time_get_uptime_ms): 0; -6 none (a gateway that
// takes the role then follows no predecessor); -2 null arguments. Any thread.
int lan_cluster_master_pred_get(lan_cluster_node *pred, uint64_t *heard_ms);
// The LAN RPC's node events (posted to the pool thread).
void lan_cluster_master_on_node_event(int event, const rpc_node_info *info);
// Posts the cloud's acknowledgement list to the election.
int lan_cluster_master_post_ack(const lan_cluster_ack_node *list, int num);

// The pool thread's handlers, also called by tests on their own thread with a driven clock.
void lan_cluster_master_tick(void);
void lan_cluster_master_on_confirm(const lan_cluster_node *sender, uint32_t ka_seq);
void lan_cluster_master_node_change(int type, const lan_cluster_node *node);
void lan_cluster_master_on_ack(const lan_cluster_ack_node *list, int num);
void lan_cluster_master_on_suspend(int flag);
// What a test looks at: state, send count, candidate count, confirmation sequence, suspended.
typedef struct {
    uint8_t state;
    uint8_t suspended;
    uint8_t send_cnt;
    uint8_t cand_cnt;
    uint32_t cfm_seq;
    lan_cluster_node master;
    lan_cluster_node cand;
} lan_cluster_master_status;
void lan_cluster_master_status_get(lan_cluster_master_status *st);
// The node's state in the master's table, -1 when absent.
int lan_cluster_master_node_state(const char *id);
// Where confirmations go (tests): null restores the broadcast on 6681.
typedef int (*LAN_CLS_CFM_BCAST)(const char *text);
void lan_cluster_master_set_broadcast(LAN_CLS_CFM_BCAST fn);
// One hook, called on the listen server's thread with the id of the master whose confirmation of
// this gateway's keep-alive came (a sign of its life); null empties it.
typedef void (*LAN_CLS_MASTER_HEARD_CB)(const char *master_id);
void lan_cluster_master_reg_heard_cb(LAN_CLS_MASTER_HEARD_CB cb);
// Forgets the election (tests): the thread's messages are unregistered, the state cleared.
void lan_cluster_master_core_reset(void);

// Node info: the reported member list and its hooks.
typedef void (*LAN_CLS_NODE_LIST_CB)(const char (*list)[LAN_CLUSTER_ID_LEN + 1], int num);
typedef void (*LAN_CLS_NODE_CB)(const char *id, int state);
int lan_cluster_node_info_init(const char *own_id);
int lan_cluster_node_info_get_num(void);
int lan_cluster_node_info_reg_list_cb(LAN_CLS_NODE_LIST_CB cb);
int lan_cluster_node_info_reg_node_cb(LAN_CLS_NODE_CB cb);
// The election's report of the member list and of one node.
void lan_cluster_node_info_change(const char (*list)[LAN_CLUSTER_ID_LEN + 1], int num);
void lan_cluster_node_info_node_report(const char *id, int state);
void lan_cluster_node_info_reset(void);

const char *lan_cluster_multi_cmp_name(int index);
const char *lan_cluster_multi_max_name(int index);
