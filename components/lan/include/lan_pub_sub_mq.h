// LAN publish/subscribe: topics whose messages every gateway of the home hears, carried as LAN RPC
// messages (method "pub:" + topic) over the authenticated datagrams of lan_rpc.
#pragma once

#include <stdint.h>

#define LAN_PUB_SUB_TOPIC_MAX 32
#define LAN_PUB_SUB_MAGIC 0x11223344u

typedef struct {
    char topic[LAN_PUB_SUB_TOPIC_MAX + 1];
    int (*recv)(void *msg);
    int opt1;
    int opt2;
    int (*serialize)(void *msg, char **out);     // the text is freed with pal_free
    int (*unserialize)(const char *text, void **msg); // the message is freed with pal_free
} lan_pub_sub_mq_svc;

// Adds a topic service: 0 with *handle, -2 for null arguments or a missing function, -3 without
// memory, or the LAN RPC's registration error.
int lan_pub_sub_mq_svc_add(const lan_pub_sub_mq_svc *svc, void **handle);
// Serialises msg and sends it on the topic to the gateways this one speaks to (none is no error):
// 0, -2 for a bad handle or before the LAN RPC has started, or the serialiser's error.
int lan_pub_sub_mq_svc_publish(void *handle, void *msg);
// Forgets every service (tests).
void lan_pub_sub_mq_clear(void);
