// LAN RPC: the one RPC service of the gateway, on UDP port 6608, by which the gateways of one home
// call each other. It runs the RPC service (svc_rpc) with AES-128-ECB bodies, receives on its own
// thread "lan_rpc", keeps the node table in step with the cluster's keep-alives and applies the
// cluster's trust rule before a frame is read:
// - a normal gateway accepts frames only from its master's address, under the session key;
// - the master accepts frames only from known nodes (looked up by address and port 6608), each
//   under that node's own key.
// A node heard on the LAN enters with an all-zero key: until a key is set for it the master drops
// its frames and sends it nothing; without a session key a normal gateway neither sends nor
// accepts anything. Keys are never logged.
#pragma once

#include "json_rpc.h"
#include "svc_rpc.h"

#include <stdint.h>

#define LAN_RPC_PORT 6608
#define LAN_RPC_ID_LEN 25
#define LAN_RPC_KEY_LEN 16
#define LAN_RPC_MASTER_ID "lan_rpc_master"
#define LAN_RPC_BUF_SIZE 4096
#define LAN_RPC_NODE_TIMEOUT_DEFAULT 20

// Node events.
#define LAN_RPC_NODE_ADD 0
#define LAN_RPC_NODE_EXPIRED 1
#define LAN_RPC_NODE_SEQ_CHANGE 2

// A node's public copy.
typedef struct {
    uint32_t address; // IPv4, host order
    uint32_t lan_seq;
    uint16_t lan_cap;
    char id[LAN_RPC_ID_LEN + 1];
    uint8_t key[LAN_RPC_KEY_LEN];
} rpc_node_info;

// Filled by the master-query callback; everything else zero.
typedef struct {
    uint8_t is_master;    // 1 when this gateway is the master
    uint8_t master_known; // 1 when a master is known, this one or another
    uint32_t address;     // the master's IPv4 address, host order
    char id[LAN_RPC_ID_LEN + 1];
} lan_rpc_master_info;

// Runs with the LAN RPC mutex held: it must not call back into this module.
typedef void (*LAN_RPC_NODE_EVENT_CB)(int event, const rpc_node_info *info);
// 0 with info filled, non-zero when the master cannot be had.
typedef int (*LAN_RPC_MASTER_QUERY_CB)(lan_rpc_master_info *info);

typedef struct {
    uint8_t master_check; // 1: apply the trust rule (the cluster passes 1)
    LAN_RPC_NODE_EVENT_CB node_event_cb;
    LAN_RPC_MASTER_QUERY_CB master_query_cb;
} lan_rpc_params;

// Starts the service once (0 at once when it runs): -2 null parameters, -3 without memory, the RPC
// service's or the thread's code.
int lan_rpc_init(const lan_rpc_params *params);
// Stops the thread, closes the socket and frees the service (tests).
void lan_rpc_deinit(void);

void lan_rpc_node_timeout_set(uint32_t seconds);
uint32_t lan_rpc_node_timeout_get(void);
// 0; -2 before the start or without a key. Ends the acceptance of a second key.
int lan_rpc_session_key_set(const uint8_t key[LAN_RPC_KEY_LEN]);
// Keeps the session key and also accepts frames from the master under this key until the session
// key is set again; the first frame that checks only under it makes it the session key (the master
// has moved to it). 0; -2 before the start or without a key.
int lan_rpc_session_key_also(const uint8_t key[LAN_RPC_KEY_LEN]);
// Ends the acceptance of the second key: when it became the session key meanwhile, the session key
// it replaced is in force again. 1 when so, 0 when the session key stays; -2 before the start.
int lan_rpc_session_key_also_end(void);
// 0; -1 unknown id; -2 before the start or null arguments.
int lan_rpc_node_key_set(const char *id, const uint8_t key[LAN_RPC_KEY_LEN]);
// Adds or refreshes a node heard on the LAN: 0; -2 without info, before the start, for an empty,
// overlong or reserved id; -3 without memory. A known node keeps its key.
int lan_rpc_node_update(const rpc_node_info *info);
void lan_rpc_node_refresh(const char *id);
// Drops every node but the reserved master node whose expiry has passed (event 1 for each).
void lan_rpc_node_timeout_check(void);
// 1 when found (out filled), else 0.
int lan_rpc_node_info_get(const char *id, rpc_node_info *out);
int lan_rpc_node_find_by_ip(uint32_t address, rpc_node_info *out);
int lan_rpc_node_ip_get(const char *id, uint32_t *address);
// cb(info, 1, user) for every node but the reserved master node, outside every lock.
typedef void (*LAN_RPC_NODE_WALK_CB)(const rpc_node_info *info, int valid, void *user);
void lan_rpc_node_foreach(LAN_RPC_NODE_WALK_CB cb, void *user);

// Runs the master query: 0 with info filled, -1 before the start or when it fails.
int lan_rpc_master_query(lan_rpc_master_info *info);
// Calls the master: -1 when no master is known or no key is set, else svc_rpc_call_sync's result.
int lan_rpc_call_sync(jrpc_msg *req, jrpc_msg *answer, uint16_t timeout);
// On a gateway that is not the master the call goes to the master whatever id is given; on the
// master to the node id. -1 when no master is known, the node has no key or the service has not
// started, else svc_rpc_call_async's result (the callback runs exactly once when that is 0).
int lan_rpc_call_async(const char *id, jrpc_msg *req, SVC_RPC_ASYNC_CB cb, void *user, uint16_t timeout);
// Declares a method: 0; -1 declared already or before the start; -3 without memory.
int kora_rpc_method_register(const char *name, SVC_RPC_METHOD handler, void *user);
// Removes a declared method: 0; -1 unknown or before the start.
int kora_rpc_method_unregister(const char *name);
// The address of the gateway from which the last accepted datagram came: 0; -2 null.
int lan_rpc_last_peer_ip_get(uint32_t *address);
// Binds the socket to the LAN link's address (the link event handler): 0, -6 no link or address 0,
// -5 no socket, or the address lookup's code.
int lan_rpc_event_lan_link(void *data);
int lan_rpc_fd_get(void);
void lan_rpc_close(void);

// The body cipher: op 0 AES-128-ECB with PKCS#7 padding, op 1 decryption (padding kept, a NUL
// appended), op 2 frees the buffer of op 0 or 1; -1 for another op or a bad length.
int lan_rpc_crypt_cb(uint8_t **data, uint32_t *len, const uint8_t *key, int op);
