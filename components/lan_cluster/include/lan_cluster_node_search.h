// Cluster node records and their JSON forms: the keep-alive (also the LAN control presence
// broadcast) and the node record that master confirmations carry, with their readers and the
// order in which the election compares gateways.
#pragma once

#include "lan_cluster_base.h"

#include <stdint.h>

#define LAN_CLUSTER_JSON_MAX 128
#define LAN_CLUSTER_MEMBER_CAP 100
#define LAN_CLUSTER_ABILITY 3

// A node record followed by the sequence of the last master confirmation and the ability word.
typedef struct {
    lan_cluster_node node;
    uint32_t ka_seq;
    uint32_t lan_ablilty;
} lan_cluster_search_rec;

// "{"id":..,"cap":..,"seq":..,"ka_seq":..,"lan_ablilty":..}" into buf (128 bytes).
void lan_cluster_node_to_json(const lan_cluster_search_rec *rec, char buf[LAN_CLUSTER_JSON_MAX]);
// The node record reader: 0; -2 null; -8 no JSON; -9 no "id" text or "cap" number, or an id that
// is not 1 to 25 characters of [0-9A-Za-z_-]. The record's ip is left as it was.
int lan_cluster_node_from_json(const char *text, lan_cluster_search_rec *out);
// The keep-alive and presence reader: 0; -2 null or no JSON; -1 no "gwId", inactive, a capability
// below 100, or a malformed id. ip is 0.
int lan_cluster_search_data_parse(const char *text, lan_cluster_search_rec *out);
// 1 when a is bigger than b (capability first, then the id byte-wise); 0 otherwise or for null.
int lan_cluster_node_is_bigger(const lan_cluster_node *a, const lan_cluster_node *b);
int lan_cluster_cap_is_member(uint16_t cap);
// 1 when id is 1 to 25 characters of [0-9A-Za-z_-].
int lan_cluster_id_is_valid(const char *id);

// The search service: UDP 6667 (presence broadcasts, search answers, keep-alives) and, while this
// gateway searches, UDP 7000; searches go to 255.255.255.255:7000.
#define LAN_CLUSTER_SEARCH_PORT 7000
#define LAN_CLUSTER_SEARCH_CMD 19
typedef void (*LAN_CLS_SEARCH_RECV_CB)(uint32_t sender, const char *text);
typedef void (*LAN_CLS_SEARCH_RAW_CB)(uint32_t sender, const uint8_t *data, uint32_t len);
typedef int (*LAN_CLS_SEARCH_FILTER_CB)(uint32_t sender, const char *text);
int lan_cluster_udp_search_init(void);
int lan_cluster_udp_search_send(void);
void lan_cluster_udp_search_close(void);
void lan_cluster_udp_search_reg_recv_cb(LAN_CLS_SEARCH_RECV_CB cb);
void lan_cluster_udp_search_reg_raw_cb(LAN_CLS_SEARCH_RAW_CB cb);
void lan_cluster_udp_search_reg_filter_cb(LAN_CLS_SEARCH_FILTER_CB cb);
// The read path of one datagram; on_search is 1 for the 7000 socket.
void lan_cluster_udp_search_on_datagram(uint32_t sender, const uint8_t *data, uint32_t len, int on_search);
