// Reliable LAN messaging: messages from this gateway to the other gateways of the cluster, in
// order and at least once. Every peer has its own queue of which only the oldest message is in
// flight, sent as an asynchronous LAN RPC call stamped with the peer's send sequence; the queue
// advances when the peer answers or when the message is given up after max_tries tries (time-outs
// of 1, 1, 2, 3, 4 s). Queued messages of one type may be merged before sending; a queue that
// reaches queue_limit loses its newest half; a peer silent for more than 3900 s is reported to the
// communication-error hooks at every silence check. The thread "lan_msg_send" sends; answers are
// handled on the LAN RPC's threads.
//
// A message is known by the data and arg it was queued with, never by the text a try sends: every
// message taken (a send that returned 0) gets exactly one result and then exactly one free, each
// with its own data and arg, on every path that ends it (answered, given up, discarded, its peer
// removed, the module stopped), a merge included: a merged message ends each message it carries.
//
// The type functions (to-JSON-RPC, merge, result, free, try-failed) run with the module mutex held
// and must not call back into this module.
#pragma once

#include "json_rpc.h"

#include <stdint.h>

#define LAN_MSG_RELI_TYPE_MAGIC 0x12563478u
#define LAN_MSG_PEER_ID_LEN 25
#define LAN_MSG_MERGE_MAX 3
#define LAN_MSG_COM_TIMEOUT_S 3900
#define LAN_MSG_RESULT_GIVEN_UP -20
#define LAN_MSG_RESULT_DISCARDED -21

// Start parameters, copied at start (the cluster passes 16 or 1, 5, 10, 5, 256).
typedef struct {
    uint16_t max_peers;   // initial size of the peer table (it doubles when needed)
    uint16_t max_tries;   // a message is given up once tried this many times
    uint16_t retry_limit; // failed answers in a row after which old messages are dropped
    uint16_t drop_oldest; // how many are dropped then
    uint16_t queue_limit; // queue length at which the newest half is dropped
} lan_msg_reli_cfg;

// Up to three queued messages' data (with their args) handed to a merge function, which sets merged
// to a new heap block (freed with pal_free) or leaves it null. The merged text is what the tries
// send; each message's own data stays with it until its free.
typedef struct {
    void *data[LAN_MSG_MERGE_MAX];
    void *arg[LAN_MSG_MERGE_MAX];
    uint8_t cnt;
    void *merged;
} lan_msg_merge_rec;

// Builds the request for one try: 0 when req was built (the caller frees it).
typedef int (*LAN_MSG_TO_JRPC)(void *data, uint32_t seq, void *user, jrpc_msg *req);
typedef void (*LAN_MSG_MERGE)(lan_msg_merge_rec *rec, void *user);
// status 0: the peer answered; LAN_MSG_RESULT_GIVEN_UP: given up (its tries failed, or its wait in a
// hold ran out); LAN_MSG_RESULT_DISCARDED: dropped before its tries ended (a full queue's fast
// discard, old messages dropped after failed answers, its peer removed, a request that could not
// be built, the module stopped).
typedef void (*LAN_MSG_RESULT)(int status, const char *peer_id, void *data, void *arg);
// Releases a message's data, after its result; without one the data is freed with pal_free.
typedef void (*LAN_MSG_FREE)(void *data, void *arg);
// After every failed answer, with the tries made so far (over every round of a message that went
// back to the hold); data is what the tries send (a merged text for a merged message).
typedef void (*LAN_MSG_TRY_FAILED)(uint8_t tries, const char *peer_id, void *data);

typedef struct {
    LAN_MSG_TO_JRPC to_jrpc;
    void *to_jrpc_user;
    LAN_MSG_MERGE merge; // may be null, as the three below
    void *merge_user;
    LAN_MSG_RESULT result;
    LAN_MSG_FREE free_cb;
    LAN_MSG_TRY_FAILED try_failed;
} lan_msg_type_desc;

typedef struct lan_msg_reli_type lan_msg_reli_type;

// Reported as cb(peer id, -1), outside the module mutex.
typedef void (*LAN_MSG_COM_ERR_CB)(const char *peer_id, int err);

// Starts the module once (0 again later, "alread inited"): -2 without cfg; -3 without memory; the
// code of a failing semaphore, thread or timer creation.
int lan_msg_reli_trans_init(const lan_msg_reli_cfg *cfg);
// Stops the sender, drops every peer and timer (tests).
void lan_msg_reli_trans_deinit(void);

// A message type (a heap block that lives for the rest of the process): 0; -2 for missing
// arguments; -3 without memory.
int lan_msg_reli_trans_add_type(const lan_msg_type_desc *desc, lan_msg_reli_type **type);
// Frees a type made above (tests: types are otherwise never destroyed).
void lan_msg_reli_trans_free_type(lan_msg_reli_type *type);

// Queues data for the peer: 0 and the module owns data; -2 for an empty id or data or a bad type;
// -1 when the peer is not in the table (or before start); -3 when it cannot be queued. On failure
// data stays with the caller.
int lan_msg_reli_send(lan_msg_reli_type *type, const char *peer_id, void *data, void *arg);
// As lan_msg_reli_send, but data for a gateway that is not a peer yet waits for it, held: it keeps
// the hold's bounds (LAN_MSG_HOLD_MAX messages for the gateway, each LAN_MSG_HOLD_S from its
// queueing; past either the oldest is dropped with the hold's warning and the result
// LAN_MSG_RESULT_GIVEN_UP). When the gateway is added as a peer its queue is what waited, still
// held until the peer is keyed (lan_msg_peer_node_hold), then it goes in order, each once. A
// gateway whose last waiting message is dropped is forgotten. 0 and the module owns data; -2 as
// lan_msg_reli_send or for an id longer than LAN_MSG_PEER_ID_LEN; -1 before start; -3 without
// memory or with LAN_MSG_WAIT_PEERS_MAX gateways waiting already. On failure data stays with the
// caller. (The simple MQ's rule for master-to-node services on the master.)
#define LAN_MSG_WAIT_PEERS_MAX 32
int lan_msg_reli_send_or_wait(lan_msg_reli_type *type, const char *peer_id, void *data, void *arg);
// Drops every message waiting for a gateway that is not a peer (why in each warning, the result
// LAN_MSG_RESULT_GIVEN_UP to each sender) and forgets those gateways: this gateway is no master
// now. lan_msg_del_all_peer_node drops them as well. 0.
int lan_msg_drop_waiting(const char *why);

// A known peer is kept as it is; a new one takes over what waited for it (lan_msg_reli_send_or_wait),
// held. 0; -2 for an empty or overlong id or before start; -3 without memory.
int lan_msg_add_peer_node(const char *peer_id);
// Drops the peer with its queue (each data released through its free function); 0 also for an
// unknown id.
int lan_msg_del_peer_node(const char *peer_id);
int lan_msg_del_all_peer_node(void);
// Failed-answer count 0, receive sequence 0, last communication now: 0; -2; -4 before start; -1
// unknown id.
int lan_msg_peer_node_clear_com_stat(const char *peer_id);
// The peer's receive sequence; setting it also marks the peer heard now. 0; -2; -4 before start;
// -1 unknown id.
int lan_msg_get_recv_seq(const char *peer_id, uint32_t *seq);
int lan_msg_set_recv_seq(const char *peer_id, uint32_t seq);
// Holding: while the master's key exchange with a member runs, or before the member has a key at
// all, a message to it would go under a key the member may not hold. Held (1), the peer's messages
// wait; released (0), they go in order, each once as any other. The hold is the only queue of a
// peer not yet keyed. A held peer keeps at most LAN_MSG_HOLD_MAX waiting messages, each at most
// LAN_MSG_HOLD_S from its queueing or the hold, whichever came later; past either bound the oldest
// is dropped with a warning naming the peer and the message's method, and its result is
// LAN_MSG_RESULT_GIVEN_UP. 0; -2; -4 before start; -1 unknown id.
#define LAN_MSG_HOLD_MAX 32
#define LAN_MSG_HOLD_S 120
int lan_msg_peer_node_hold(const char *peer_id, int hold);
// A key exchange with the peer ended, well (1) or with an error (0: both ends use the peer's local
// key): the hold is released as by lan_msg_peer_node_hold(peer_id, 0). Until an exchange has ended
// well since the peer's add or rejoin, a message to a peer released by failed exchanges whose last
// try fails is not given up: it goes back to the hold (warning "msg to id [ID] method M seq N held
// again: ..."), keeping the hold's bounds counted from its queueing, and has another round of
// max_tries when the next exchange ends; a member that never answers has it dropped at the bound.
// After an exchange that ended well, a try still in flight (under the key before) is not waited for:
// the message goes again at once. 0; -2; -4 before start; -1 unknown id.
int lan_msg_peer_node_keyed(const char *peer_id, int well);
// 1 while the peer is held, or while messages wait for a gateway that is not a peer yet; else 0.
int lan_msg_peer_node_is_held(const char *peer_id);
// 1 when peer_id is a peer (added and not deleted), else 0.
int lan_msg_peer_node_is_known(const char *peer_id);
// The node came back (started again): answers to what went before are not taken, the failed-answer
// count and receive sequence are 0, last communication now, no exchange with this run of it has
// ended yet (lan_msg_peer_node_keyed); its queue stays and goes again from its head. 0; -2; -4 before start; -1 unknown id.
int lan_msg_peer_node_rejoin(const char *peer_id);
// The first registration fills hook 1, every later one replaces hook 2.
void lan_msg_com_err_cb_register(LAN_MSG_COM_ERR_CB cb);

// Tests. The calls of the tries go to fn instead of the LAN RPC (null restores it), with the same
// contract as lan_rpc_call_async: 0 when sent, cb(answer or null for a time-out, ctx) once later.
// While fn is set the sender thread serves nothing: lan_msg_reli_serve_round runs its round on the
// caller's thread.
typedef int (*LAN_MSG_CALL_FN)(const char *peer_id, jrpc_msg *req, void (*cb)(jrpc_msg *answer, void *ctx),
                               void *ctx, uint16_t timeout_s);
void lan_msg_reli_set_call(LAN_MSG_CALL_FN fn);
void lan_msg_reli_serve_round(void);
// Messages queued for the peer (or waiting for a gateway that is not a peer yet).
int lan_msg_reli_queued(const char *peer_id);
