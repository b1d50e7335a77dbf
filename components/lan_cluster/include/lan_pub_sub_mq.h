// LAN publish/subscribe between the gateways of one home. A normal gateway sends its
// subscriptions and publications to the master on "LAN_SUBSCRIBE" and "LAN_PUBLISH" and hears the
// master's pushes on "LAN_PUSH"; on the master they go to the publish/subscribe center through
// two local hooks, and the center delivers the master's own pushes through the local push entry.
#pragma once

#include "lan_cluster_base.h"
#include "lan_pub_sub_mq_api.h"

#include <stdint.h>

#define LAN_PUB_SUB_SVC_SUBSCRIBE "LAN_SUBSCRIBE"
#define LAN_PUB_SUB_SVC_PUBLISH "LAN_PUBLISH"
#define LAN_PUB_SUB_SVC_PUSH "LAN_PUSH"

#define LAN_SUB_ST_NONE 0
#define LAN_SUB_ST_SENT 1
#define LAN_SUB_ST_OK 2
#define LAN_SUB_ST_FAIL 3

// 0 (also when done before); -3 without memory; the simple MQ's or the timer's error.
int lan_pub_sub_mq_init(void);
// Adds a subscription entry (a second one for a topic is a second entry) and subscribes it 3 s
// later: 0; -2 before init or for a null argument, no callback or a bad topic; -3 without memory.
int lan_pub_sub_mq_add_subscribe_service(const lan_sub_svc_desc *desc);
// 0 with *handle, the publication entry of the topic.
int lan_pub_sub_mq_add_publish_service(const char *topic, void **handle);
// Publishes a JSON object text on the handle's topic: 0 (also with no cluster, where nothing is
// sent); -2 for a bad argument; the local hook's (-4 without one) or the send's error.
int lan_pub_sub_mq_publish(void *handle, const char *content);
// Replaces the param of the first entry of the topic (null removes it) and subscribes it again
// 1 s later.
int lan_pub_sub_mq_sub_param_set(const char *topic, const char *param);

typedef int (*LAN_PUB_SUB_LOCAL_SUB_CB)(const char *topic, const char *param);
typedef int (*LAN_PUB_SUB_LOCAL_PUB_CB)(const char *topic, const char *content);
int lan_pub_sub_mq_local_sub_cb_set(LAN_PUB_SUB_LOCAL_SUB_CB cb);
int lan_pub_sub_mq_local_pub_cb_set(LAN_PUB_SUB_LOCAL_PUB_CB cb);
// Delivers a push text to this gateway's subscriptions as if it came on "LAN_PUSH".
int lan_pub_sub_mq_local_push(const char *text);
// The filter of the first entry of the topic: 0 (the filter may be null), -6 none.
int lan_pub_sub_mq_filter_get(const char *topic, LAN_PUB_SUB_FILTER *filter);

// The handler of "LAN_PUSH" (reachable for tests).
int lan_pub_sub_mq_push_handler(const char *gw_id, const char *text, void *arg);
// The role hook and the check step, reachable for tests that drive them on their own thread.
void lan_pub_sub_mq_role_cb(uint8_t role, const lan_cluster_node *node);
void lan_pub_sub_mq_check(void);
// What a test looks at: the state of the first entry of the topic (-6 none), the undo count, the
// check pass count and the delay (ms) the check timer was last started with (0: stopped).
int lan_pub_sub_mq_sub_state(const char *topic);
void lan_pub_sub_mq_status(uint16_t *undo, uint16_t *pass, uint32_t *delay_ms);
// Forgets every entry and the start (tests).
void lan_pub_sub_mq_deinit(void);

// The texts. Encoders: 0, -2 for null, -1 when buf is too small. Readers: 0; -2 null; -8 no JSON;
// -9 a member missing or of the wrong type, or a topic or id that cannot stand in a text; topic
// and src_id point into root, *content is a new unformatted text of the parsed object (pal_free).
// A topic: 1 to 32 printable characters without quote or backslash.
int lan_pub_sub_topic_is_valid(const char *topic);
int lan_pub_sub_mq_sub_msgToJson(const char *topic, const char *param, char *buf, uint32_t size);
int lan_pub_sub_mq_pub_msgToJson(const char *topic, const char *content, char *buf, uint32_t size);
int lan_pub_sub_mq_push_msgToJson(const char *topic, const char *content, const char *src_id, char *buf,
                                  uint32_t size);
struct cJSON;
int lan_pub_sub_mq_sub_msgFromJson(struct cJSON *root, const char **topic, const char **param);
int lan_pub_sub_mq_pub_msgFromJson(struct cJSON *root, const char **topic, char **content);
int lan_pub_sub_mq_push_msgFromJson(struct cJSON *root, const char **topic, char **content, const char **src_id);
// Sizes of the texts (with their NUL).
uint32_t lan_pub_sub_sub_text_size(const char *topic, const char *param);
uint32_t lan_pub_sub_pub_text_size(const char *topic, const char *content);
// This gateway's own id: the election's own record, else the LAN device base's.
void lan_pub_sub_own_id(char out[26]);
