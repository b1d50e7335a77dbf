// The LAN device base: this gateway's cluster identity (id, capability, cluster sequence number),
// the start of every cluster module in a fixed order, and the glue between the modules: the key
// exchange with the master on a normal gateway, node changes and cloud acknowledgements turned
// into key exchanges on the master.
#pragma once

#include "lan_cluster_base.h"

#include <stdint.h>

#define LAN_DEV_BASE_SEQ_ITEM "lan_cls_seq"
#define LAN_DEV_BASE_CAP_DISABLED 99
#define LAN_DEV_BASE_ABILITY 3

// The base half of start-up: 0 (also when the record exists), or the first failing step's code.
int lan_dev_base_init(const char *dev_id);
uint16_t lan_dev_base_get_cap(void);
// Stores x + 35 as the module capability.
void lan_dev_base_set_cap(uint16_t x);
// 1 when the advertised capability is 1000 or more.
int lan_dev_base_can_be_master(void);
void lan_dev_base_set_check_alive_time(uint32_t seconds);
void lan_dev_base_set_cc_level(uint32_t level);
uint32_t lan_dev_base_cc_level_value(void);
// The own node record (id, lan_seq, cap): 0; -2 before start-up or for null.
int lan_dev_base_get_node(lan_cluster_node *out);
// lan_seq = (lan_seq + 10) mod 256, then advertised.
void lan_dev_base_bump_seq(void);

// The hooks start-up registers, reachable for tests that drive them on their own thread.
void lan_dev_base_state_cb(uint8_t role, const lan_cluster_node *node);
void lan_dev_base_kx_result_cb(const char *peer_id, uint8_t kind, int err, const uint8_t *key, uint32_t peer_ip);
// The master's node hook (node id, reported state) and the key-exchange result callback of its
// peers: messages to a node are held in reliable messaging until it has a key and while an
// exchange with it runs (kind 0 to kind 2, at most the initiator's 30 s an attempt); when it ends,
// well or not, they go under the key it left (the session key, or the local key both ends fall
// back to), and a retry that starts holds them again; while none has ended well since its add or
// return, a message whose tries fail goes back to the hold for the next (lan_msg_peer_node_keyed).
// A node back with another sequence number (state 3) gets a fresh line at once
// (lan_key_exch_nodeA_restart_peer).
void lan_dev_base_node_change_cb(const char *id, int st);
void lan_dev_base_node_kx_result_cb(const char *peer_id, uint8_t kind, int err, const uint8_t *key,
                                    uint32_t peer_ip);
// The master side's role hook: the initiator starts with the role; leaving it removes the
// initiator's peers and drops the messages waiting for gateways that had not joined (logged).
void lan_dev_base_master_state_cb(uint8_t role, const lan_cluster_node *node);
// Reliable messaging's hook on a normal gateway: its master stopped answering.
void lan_dev_base_normal_com_err_cb(const char *id, int err);
// 1 while the last exchange with the master succeeded.
int lan_dev_base_kx_ok(void);
// 1 when the master can check this gateway's calls: it is a normal gateway and the LAN RPC's session
// key is the master's key for it (agreed in an exchange with that master, or the local key both
// fell back to); also 1 without the base or without a key-exchange responder (no exchange will
// come). 0 otherwise: no master, a master not yet keyed, or an exchange with it under way.
int lan_dev_base_master_keyed(void);
// One hook, called (on the thread of the change) each time the master becomes keyed: an exchange
// with it ended, or a fresh exchange was found when this gateway became its member.
typedef void (*LAN_DEV_BASE_KEYED_CB)(void);
void lan_dev_base_reg_keyed_cb(LAN_DEV_BASE_KEYED_CB cb);
// Forgets the record and the start (tests); nothing stored is touched.
void lan_dev_base_reset(void);
