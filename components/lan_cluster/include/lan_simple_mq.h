// LAN simple MQ: named text messages between the cluster master and the other gateways. A send
// service hands its texts to reliable LAN messaging (to the master, or to a named peer); the
// receive service of the same name, declared as the LAN RPC method of that name, checks that the
// message comes from the right side of the cluster, drops repeats by their "seq" and passes the
// text to its handler. Every message is answered {"param": code}, which acknowledges it.
#pragma once

#include "lan_msg_reliable_trans.h"

#include <stdint.h>

#define LAN_MQ_NAME_MAX 32
#define RPC_FIELD_PARAM "param"
#define RPC_FIELD_SEQ "seq"

// Direction of a send service, accept mode of a receive service.
#define LAN_MQ_NODE_TO_MASTER 1 // sent to the current master; handled only on the master, from a known node
#define LAN_MQ_MASTER_TO_NODE 2 // sent to the peer named; handled only on a member, from its master

typedef int (*LAN_MQ_RECV_CB)(const char *peer_id, const char *text, void *user);

typedef struct {
    char name[LAN_MQ_NAME_MAX + 1];
    uint8_t mode; // LAN_MQ_*
    LAN_MQ_RECV_CB handler;
    void *user;
} lan_mq_recv_service;

// The functions are those of a reliable message type; each may be null.
typedef struct {
    char name[LAN_MQ_NAME_MAX + 1];
    LAN_MSG_MERGE merge;
    void *merge_user;
    LAN_MSG_RESULT result;
    LAN_MSG_FREE free_cb;
    LAN_MSG_TRY_FAILED try_failed;
    uint8_t direction; // LAN_MQ_*
} lan_mq_send_service;

// 0 (also when it ran already); -3 without memory.
int lan_simple_mq_init(void);
// -2 before init or for a missing descriptor, an empty name or no handler; -3 without memory;
// the LAN RPC's code when the method cannot be declared (-1 for a name declared already).
int lan_simple_mq_add_recv_service(const lan_mq_recv_service *svc);
// 0 with *handle; -2 before init or for a missing argument or an empty name; -3 without memory;
// the type's code.
int lan_simple_mq_add_send_service(const lan_mq_send_service *svc, void **handle);
// Queues text, a heap block, for the peer (the master for a node-to-master service, whatever id
// is given): 0 and text belongs to the messaging layer (released by the service's free function,
// or pal_free); otherwise text stays with the caller: -2 before init, for a missing handle, id or
// text, or while no master is known; reliable messaging's code.
// On the master a master-to-node text for a gateway that is not a messaging peer (yet) is taken
// as well (lan_msg_reli_send_or_wait): 0, and it waits in that gateway's hold, at most
// LAN_MSG_HOLD_MAX texts each for at most LAN_MSG_HOLD_S (past either the oldest is given up:
// the service's result function gets LAN_MSG_RESULT_GIVEN_UP), and goes in order, each once, when
// the gateway is added and its key exchange has ended (well or not). Texts still waiting when this
// gateway stops being master are given up the same way. -3 when LAN_MSG_WAIT_PEERS_MAX gateways
// wait already. Elsewhere (on a member, to the master's own id) such a send keeps
// lan_msg_reli_send's -1 for an id that is not a peer.
int lan_simple_mq_send(void *handle, const char *peer_id, char *text, void *arg);
// The LAN RPC method of every receive service (user: the service's entry).
void lan_simple_mq_recv_cb(jrpc_msg *req, void *user, jrpc_msg *answer);
// Builds the request of one message (the reliable type's function).
int lan_simple_mq_msg2json(void *data, uint32_t seq, void *entry, jrpc_msg *req);
// Stops the LAN DP reports and reliable messaging (they hold the services' handles and types),
// removes the receive services' LAN RPC methods and forgets the services (tests).
void lan_simple_mq_deinit(void);
