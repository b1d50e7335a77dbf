// Named LAN publish/subscribe services: a user describes its topic with a serialiser, an
// unserialiser and a receive function, publishes its data with one call and receives what the
// home's other gateways publish on the topic. The publish/subscribe itself belongs to the LAN
// gateway cluster, which ranks above this library: it fills the table below at its start.
#pragma once

#include <stdint.h>

#define LAN_PUB_SUB_TOPIC_MAX 32
#define LAN_PUB_SUB_MAGIC 0x11223344u
#define LAN_PUB_SUB_NOT_READY (-4)

// Receives the content text (a JSON object) of each push on the topic.
typedef int (*LAN_PUB_SUB_CB)(const char *content, void *arg);
// On the master: non-zero keeps the push from a subscriber whose subscription param is param.
typedef int (*LAN_PUB_SUB_FILTER)(const char *content, const char *param);

// A subscription as the cluster's publish/subscribe takes it (copied by the add).
typedef struct {
    char topic[LAN_PUB_SUB_TOPIC_MAX + 4];
    LAN_PUB_SUB_CB cb;
    void *arg;
    uint32_t omit_own; // non-zero: pushes this gateway published are not delivered back
    const char *param; // or null
    LAN_PUB_SUB_FILTER filter; // or null
} lan_sub_svc_desc;

// What this library calls of the cluster's publish/subscribe and topology; an empty slot answers
// LAN_PUB_SUB_NOT_READY (the topology check: 0).
typedef struct {
    int (*add_subscribe)(const lan_sub_svc_desc *desc);
    int (*add_publish)(const char *topic, void **handle);
    int (*publish)(void *handle, const char *content);
    int (*sub_param_set)(const char *topic, const char *param);
    // 1 when the gateway is known only from the other node list (never heard on the LAN).
    int (*topo_is_other_only)(const char *gw_id);
} lan_pub_sub_cluster_cbs;

// Copies the slots that are set (null clears the table).
void lan_pub_sub_cluster_cbs_register(const lan_pub_sub_cluster_cbs *cbs);
lan_pub_sub_cluster_cbs lan_pub_sub_cluster_cbs_get(void);
int lan_pub_sub_topo_is_other_only(const char *gw_id);

// A named service, read once by the add.
typedef struct {
    char name[LAN_PUB_SUB_TOPIC_MAX + 4]; // the topic
    int (*recv)(void *data, void *user);
    void *user;
    uint32_t omit_own;
    int (*serialize)(void *data, char **out);          // a JSON object text from pal_malloc
    int (*unserialize)(const char *text, void **data); // one block from pal_malloc
    const char *param;
    LAN_PUB_SUB_FILTER filter;
} lan_pub_sub_svc_desc;

// 0 with *handle (kept for the life of the process); -2 for a null argument or a missing
// function; -3 without memory; the cluster's error (-4 before the cluster's start).
int lan_pub_sub_mq_svc_add(const lan_pub_sub_svc_desc *desc, void **handle);
// Serialises data and publishes it on the service's topic: 0; -2 for a bad handle; the
// serialiser's or the publication's error.
int lan_pub_sub_mq_svc_publish(void *handle, void *data);
// Replaces the subscription param of the topic (null removes it).
int lan_pub_sub_mq_svc_param_set(const char *topic, const char *param);
// Frees every handle (tests, once the cluster's subscriptions that refer to them are gone).
void lan_pub_sub_mq_svc_clear(void);

// 1 for an id as the LAN carries it: 1 to 25 letters, digits, '_' or '-' (anything else could
// change the texts the id is written into).
int lan_id_is_valid(const char *id);
