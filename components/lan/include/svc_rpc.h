// RPC service: a JSON-RPC service on one UDP endpoint over the frame base. It owns the socket and
// the table of known nodes (peer gateways with an address and a 16-byte key), runs declared
// methods for incoming requests, calls other nodes' methods synchronously or asynchronously, and
// offers notifications and subscriptions. Received frames and answers use the current key; calls
// and notifications it originates use the target node's key. Bodies go through a crypt callback.
#pragma once

#include "json_rpc.h"
#include "rpc_base.h"

#include <stdint.h>

#define RPC_NODE_ID_LEN 25
#define RPC_SUB_ID_LEN 24
#define RPC_FUNC_NAME_LEN 32
#define SVC_RPC_BUF_DEFAULT 256

typedef struct rpc_node {
    uint32_t addr; // IPv4, host order
    uint16_t port;
    uint16_t lan_cap;
    uint32_t lan_seq;
    uint32_t expiry; // monotonic seconds
    char id[RPC_NODE_ID_LEN + 1];
    uint8_t key[RPC_KEY_LEN];
    struct rpc_node *next;
} rpc_node;

// op 0 encrypts, 1 decrypts (*data and *len replaced by a new buffer), 2 frees that buffer.
typedef int (*SVC_RPC_CRYPT)(uint8_t **data, uint32_t *len, const uint8_t *key, int op);
#define SVC_RPC_ENCRYPT 0
#define SVC_RPC_DECRYPT 1
#define SVC_RPC_CRYPT_FREE 2

typedef void (*SVC_RPC_METHOD)(jrpc_msg *req, void *user, jrpc_msg *answer);
typedef void (*SVC_RPC_SUB_HANDLER)(jrpc_msg *msg, void *user, jrpc_msg *same);
typedef void (*SVC_RPC_ASYNC_CB)(jrpc_msg *answer, void *user);

typedef struct svc_rpc_method_ent svc_rpc_method_ent;
typedef struct svc_rpc_subscriber svc_rpc_subscriber;
typedef struct svc_rpc_subscription svc_rpc_subscription;

typedef struct {
    rpc_base_ctx base;
    int fd;
    MUTEX_HANDLE method_mutex; // methods and both subscription lists
    MUTEX_HANDLE node_mutex;
    svc_rpc_method_ent *methods;
    rpc_node *nodes;
    svc_rpc_subscriber *subscribers;
    svc_rpc_subscription *subscriptions;
    SVC_RPC_CRYPT crypt;
    char name[RPC_NODE_ID_LEN + 1];
    uint8_t key[RPC_KEY_LEN]; // the current key
    uint8_t builtin_buf[SVC_RPC_BUF_DEFAULT];
    uint8_t *buf;
    uint32_t buf_size;
} svc_rpc_ctx;

int kora_rpc_init(svc_rpc_ctx *svc, const char *name, const char *bind_addr);
// Closes the socket, frees nodes, methods and subscriptions (tests and shutdown).
void kora_rpc_deinit(svc_rpc_ctx *svc);
int svc_rpc_buf_size_set(svc_rpc_ctx *svc, int which, uint32_t size);
int svc_rpc_crypt_set(svc_rpc_ctx *svc, SVC_RPC_CRYPT crypt, const uint8_t *key);
int svc_rpc_key_set(svc_rpc_ctx *svc, const uint8_t *key);
int svc_rpc_method_declare(svc_rpc_ctx *svc, const char *name, SVC_RPC_METHOD handler, void *user);
int svc_rpc_method_undeclare(svc_rpc_ctx *svc, const char *name);

int rpc_node_add(svc_rpc_ctx *svc, rpc_node *node);
int rpc_node_del(svc_rpc_ctx *svc, rpc_node *node);
// The caller holds node_mutex while it uses the record.
rpc_node *rpc_node_find_by_id(svc_rpc_ctx *svc, const char *id);
rpc_node *rpc_node_find_by_ip_port(svc_rpc_ctx *svc, uint32_t addr, uint16_t port);
rpc_node *rpc_node_find_by_addr(svc_rpc_ctx *svc, const char *addr_text);
int rpc_node_key_set(svc_rpc_ctx *svc, const char *id, const uint8_t *key);
// fn may unlink the node it is given: the node mutex is released around each call.
void rpc_node_foreach(svc_rpc_ctx *svc, void (*fn)(svc_rpc_ctx *, rpc_node *, void *), void *user);
rpc_node *rpc_node_create(const char *id, const char *addr_text, const uint8_t *key);
int rpc_node_addr_parse(const char *text, uint32_t *addr, uint16_t *port);
// "a.b.c.d:port" into out (at least RPC_PEER_ADDR_MAX bytes).
void rpc_node_addr_text(uint32_t addr, uint16_t port, char *out);

// The datagram in svc->buf from addr:port.
int svc_rpc_recv_frame(svc_rpc_ctx *svc, uint32_t addr, uint16_t port, uint32_t len);
int svc_rpc_call_sync(svc_rpc_ctx *svc, const char *id, jrpc_msg *req, jrpc_msg *answer, uint16_t timeout);
int svc_rpc_call_async(svc_rpc_ctx *svc, const char *id, jrpc_msg *req, SVC_RPC_ASYNC_CB cb, void *user,
                       uint16_t timeout);
int svc_rpc_notify(svc_rpc_ctx *svc, const char *id, jrpc_msg *msg);
int svc_rpc_publish(svc_rpc_ctx *svc, const char *func, jrpc_msg *msg);
int svc_rpc_subscribe(svc_rpc_ctx *svc, const char *id, const char *func, SVC_RPC_SUB_HANDLER handler, void *user);
int svc_rpc_unsubscribe(svc_rpc_ctx *svc, const char *id, const char *func);
