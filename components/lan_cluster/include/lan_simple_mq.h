// LAN simple message queue: named message types delivered reliably between this gateway and the
// cluster master over the LAN RPC (the service name is the RPC method). Every message is answered;
// an unanswered one is sent again (the resend callback sees each failed attempt) until it is
// answered or discarded; one that could not be sent at all waits for lan_simple_mq_tick.
#pragma once

#include <stdint.h>

#define LAN_SIMPLE_MQ_NAME_MAX 32
#define LAN_SIMPLE_MQ_TARGET_MASTER 1
#define LAN_SIMPLE_MQ_TARGET_NAMED 2
#define LAN_SIMPLE_MQ_RECV_AT_MASTER 1 // only while master, only from a known node
#define LAN_SIMPLE_MQ_RECV_FROM_MASTER 2 // only while a normal node, only from the master
#define LAN_SIMPLE_MQ_ATTEMPTS 5
#define LAN_SIMPLE_MQ_RETRY_SEC 2

typedef struct {
    char name[LAN_SIMPLE_MQ_NAME_MAX + 1];
    int (*merge)(const char **texts, int cnt, char **out); // not used: messages go one by one
    int reserved;
    void (*resend)(uint32_t attempt, const char *gw_id, const char *text);
    uint8_t target; // LAN_SIMPLE_MQ_TARGET_*
} lan_simple_mq_send_svc;

typedef struct {
    char name[LAN_SIMPLE_MQ_NAME_MAX + 1];
    uint8_t kind; // LAN_SIMPLE_MQ_RECV_*
    int (*handler)(const char *gw_id, const char *text, void *ctx);
    void *ctx;
} lan_simple_mq_recv_svc;

// 0 (also before the LAN RPC has started: messages then wait in the queue).
int lan_simple_mq_init(void);
// 0 with *handle; -2 before init or for invalid arguments; -3 without memory.
int lan_simple_mq_add_send_service(const lan_simple_mq_send_svc *svc, void **handle);
int lan_simple_mq_add_recv_service(const lan_simple_mq_recv_svc *svc);
// Queues text for the peer (ignored for a master-target handle): 0; -2 for a null handle, id or
// text, or before init; -6 no master for a master-target handle; -3 without memory. The first
// attempt is made at once.
int lan_simple_mq_send(void *handle, const char *gw_id, const char *text, void *arg);
// Resends every message whose acknowledgement is overdue (monotonic seconds); a message is
// discarded after LAN_SIMPLE_MQ_ATTEMPTS attempts.
void lan_simple_mq_tick(void);
// Messages waiting for an acknowledgement.
int lan_simple_mq_pending(void);
// Forgets services and queue (tests).
void lan_simple_mq_deinit(void);
