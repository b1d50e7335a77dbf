// The publish/subscribe modules' use of the simple MQ: a sent text is a heap block that the
// messaging layer owns once the send returns 0 and releases through the service's free function.
#pragma once

#include <stdint.h>

typedef void (*PSQ_RESULT_CB)(int status, const char *peer, const char *text, void *arg);
typedef void (*PSQ_FREE_CB)(char *text, void *arg);
typedef int (*PSQ_HANDLER)(const char *peer, const char *text, void *user);

#define PSQ_NODE_TO_MASTER 1
#define PSQ_MASTER_TO_NODE 2

int psq_add_send(const char *name, uint8_t dir, PSQ_RESULT_CB result, PSQ_FREE_CB free_fn, void **handle);
int psq_add_recv(const char *name, uint8_t mode, PSQ_HANDLER handler, void *user);
int psq_send(void *handle, const char *peer, char *text, void *arg);
