// LAN RPC: the node table of the home's other gateways and the authenticated UDP datagrams
// exchanged with them.
//
// Every datagram is an RPC frame (55 AA, version 0, length, 16-bit sequence, type, 20 reserved
// bytes, body, HMAC-SHA256 under a 16-byte key, 16-bit sum). The sender is found by its address:
// the current master's frames are checked with the session key, a node's frames with that node's
// key. A frame from an address that is neither, from a node without a key, or with a wrong sum or
// HMAC is dropped before its body is read. Keys are never logged.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define LAN_RPC_PORT 6608
#define LAN_RPC_GWID_LEN 25
#define LAN_RPC_KEY_LEN 16
#define LAN_RPC_MASTER_ID "lan_rpc_master"
#define LAN_RPC_FRAME_HEAD 30
#define LAN_RPC_FRAME_EXTRA 64 // head, HMAC and sum
#define LAN_RPC_HMAC_LEN 32
#define LAN_RPC_TIMEOUT_DEFAULT 20

// Node-change events.
#define LAN_RPC_NODE_ADD 0
#define LAN_RPC_NODE_TIMEOUT 1
#define LAN_RPC_NODE_SEQ_CHANGE 2

// A node as it is handed to the table and reported by it (zero-filled by its maker).
typedef struct {
    uint32_t ip; // IPv4, host byte order
    uint32_t lan_seq;
    uint16_t lan_cap;
    char gw_id[LAN_RPC_GWID_LEN + 1];
    uint8_t key[LAN_RPC_KEY_LEN];
} lan_rpc_node_info;

// One peer gateway, owned by the table.
typedef struct lan_rpc_node {
    uint32_t ip;
    uint16_t port;
    uint16_t lan_cap;
    uint32_t lan_seq;
    uint32_t expiry; // monotonic seconds
    char gw_id[LAN_RPC_GWID_LEN + 1];
    uint8_t key[LAN_RPC_KEY_LEN];
    struct lan_rpc_node *next;
} lan_rpc_node;

typedef void (*LAN_RPC_NODE_CHANGE_CB)(int event, const lan_rpc_node_info *info);
// Fills the current master's address and id: 0, or non-zero when no master is known.
typedef int (*LAN_RPC_FIND_MASTER_CB)(char *gw_id, uint32_t *ip, uint16_t *port);

typedef struct {
    int enable; // 1
    LAN_RPC_NODE_CHANGE_CB node_change_cb;
    LAN_RPC_FIND_MASTER_CB find_master_cb;
    uint16_t port; // the local UDP port; 0 for 6608
    uint32_t bind_ip; // host byte order; 0 for any address
} lan_rpc_init_param;

typedef struct lan_rpc_ctx lan_rpc_ctx;

// Starts the LAN RPC: the node table with the "lan_rpc_master" node and the UDP socket. 0 (also
// when it runs already), -2 for a null or disabled parameter, -3 without memory, -1 when the socket
// cannot be bound.
int lan_rpc_init(const lan_rpc_init_param *param);
// Closes the socket and frees the table (tests and shutdown).
void lan_rpc_deinit(void);
// The running context, or null before lan_rpc_init.
lan_rpc_ctx *lan_rpc_ctx_get(void);
// The local UDP port actually bound (0 before the start).
uint16_t lan_rpc_local_port(void);

// Node table operations. find/add take the node list's mutex only; the callers hold the table lock.
lan_rpc_node *rpc_node_find_by_id(lan_rpc_ctx *ctx, const char *gw_id);
int rpc_node_add(lan_rpc_ctx *ctx, lan_rpc_node *node);

// Adds or refreshes a gateway heard on the LAN: 0, -2 null argument or before the start, -3 no memory.
int32_t lan_rpc_node_update(const lan_rpc_node_info *info);
// Moves a known node's expiry forward; an unknown or null id is ignored.
void lan_rpc_node_refresh(const char *gw_id);
// Replaces a node's key: 0, -1 no such node, -2 before the start or null arguments.
int lan_rpc_node_key_set(const char *gw_id, const uint8_t key[LAN_RPC_KEY_LEN]);
// Sets the UDP port at which a node is reached: 0, -1 no such node, -2 before the start.
int lan_rpc_node_port_set(const char *gw_id, uint16_t port);
void lan_rpc_node_timeout_set(uint32_t seconds);
// Drops every node but "lan_rpc_master" whose expiry has passed (event 1 for each).
void lan_rpc_node_timeout_check(void);
// Copies a node's record (its list link cleared): 0, -1 no such node, -2 before the start.
int lan_rpc_node_get(const char *gw_id, lan_rpc_node *out);

// This gateway's own id and key (the key its frames to the master carry), and the cluster's
// session key (the master's frames to the nodes). 0; -2 for null arguments.
int lan_rpc_self_set(const char *gw_id, const uint8_t key[LAN_RPC_KEY_LEN]);
int lan_rpc_session_key_set(const uint8_t key[LAN_RPC_KEY_LEN]);
// 1 while this gateway is the master that lan_rpc_init's find-master callback names.
int lan_rpc_self_is_master(void);

// A received message of a method: sender gateway id (authenticated), the message's sequence number
// and text.
typedef int (*LAN_RPC_METHOD_CB)(const char *sender, uint32_t seq, const char *text, void *ctx);
// Registers (or replaces) the handler of a method; kept across a restart of the RPC, so it may be
// called before lan_rpc_init. 0; -2 for a bad name or handler; -4 when the table is full.
int lan_rpc_method_register(const char *method, LAN_RPC_METHOD_CB cb, void *ctx);
void lan_rpc_method_unregister(const char *method);

// Sends a message of a method to a gateway (the master's id or a node's id): 0; -2 bad arguments
// or before the start; -6 unknown peer or no master; -7 no key for the peer; -1 the send failed.
int lan_rpc_send(const char *gw_id, const char *method, uint32_t seq, const char *text);
// Sends to every other gateway this one speaks to: from the master to each node of the table, from
// any other gateway to the master. The number of peers reached, or -2 before the start.
int lan_rpc_send_to_all(const char *method, uint32_t seq, const char *text);
// The current master's gateway id into buf (26 bytes): 0, -6 without a master.
int lan_rpc_master_id_get(char *buf);

// Waits up to ms for one datagram and handles it: 1 handled, 0 nothing arrived, -1 refused
// (unknown sender, no key, bad frame or HMAC), or the method handler's negative result.
int lan_rpc_poll(int ms);

// Frame base: builds a frame of type 2 (notify) around body under key (null: 32 zero bytes) into a
// new buffer (freed with pal_free): its length, or -2/-3.
int lan_rpc_frame_build(uint16_t seq, const uint8_t *body, uint32_t len, const uint8_t *key, uint8_t **out);
// Checks a frame (form, sum, then the HMAC under key): 0 with the body's offset and length, -1.
int lan_rpc_frame_check(const uint8_t *frame, uint32_t len, const uint8_t *key, uint32_t *body_len);
