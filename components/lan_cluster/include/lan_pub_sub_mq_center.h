// The publish/subscribe center, the master's half of the LAN publish/subscribe: per topic the
// subscribing gateways (and the master's own subscriptions, "local"), every publication pushed to
// each of them on "LAN_PUSH", and for topics whose subscribers ask for it a device list (the
// subscribed gateways and one owner) announced 10 s after each change. It holds data only while
// this gateway is master. For LAN_CENTER_HOLD_MS after it became master it keeps the last
// LAN_CENTER_HELD_MAX publications and sends them to each gateway that subscribes to their topic
// in that time (the members subscribe again only once they follow it and hold its key).
#pragma once

#include "lan_cluster_base.h"

#include <stdint.h>

#define LAN_CENTER_LOCAL_ID "local"
#define LAN_CENTER_NEED_DEV_LIST "_meta_need_dev_list"
#define LAN_CENTER_SYNC_DELAY_MS 10000u
#define LAN_CENTER_HOLD_MS 300000u
#define LAN_CENTER_HELD_MAX 16u

// 0 (also when done before); -3 without memory; the simple MQ's or the pool's error.
int lan_pub_sub_mq_center_init(void);
// Pushes content (a JSON object text) on the topic to every subscriber: 0 (send failures are
// logged); -6 for a topic without subscribers; -2 for null; -3 without memory.
int lan_pub_sub_mq_center_push(const char *topic, const char *content, const char *pub_id);
// The handlers of "LAN_SUBSCRIBE" and "LAN_PUBLISH".
int lan_pub_sub_mq_center_sub_handler(const char *gw_id, const char *text, void *arg);
int lan_pub_sub_mq_center_pub_handler(const char *gw_id, const char *text, void *arg);
// The role and per-node hooks and the delayed device-list sync (reachable for tests).
void lan_pub_sub_mq_center_role_cb(uint8_t role, const lan_cluster_node *node);
void lan_pub_sub_mq_center_node_cb(const char *gw_id, int state);
void lan_pub_sub_mq_center_sync(void);
// What a test looks at: the subscriber ids of the topic in list order joined by "," (-6 for no
// topic), and its device list as the announcement would carry it (-6 without one).
int lan_pub_sub_mq_center_subers(const char *topic, char *buf, uint32_t size);
int lan_pub_sub_mq_center_dev_list(const char *topic, char *members, uint32_t size, char owner[26]);
// Forgets everything and the start (tests).
void lan_pub_sub_mq_center_deinit(void);
