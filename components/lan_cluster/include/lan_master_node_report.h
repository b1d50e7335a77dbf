// The master's node report: the gateways of its cluster told to the cloud
// ("kora.device.lan.node.report" 1.0), whose answer admits the ones of its home with their local
// keys and forbids the others; without an answer the stored keys stand in.
#pragma once

#include <stdint.h>

#include "gw_ez_set.h"
#include "lan_dev_base_local_key.h"

struct cJSON;

#define LAN_NODE_REPORT_API "kora.device.lan.node.report"
#define LAN_NODE_REPORT_VER "1.0"
#define LAN_NODE_REPORT_RETRY_MAX 3

// The device base's hook: (records, all, accepted) with the accepted records first.
typedef void (*LAN_NODE_ACK_CB)(const lan_cluster_lk_node *nodes, uint32_t total, uint32_t accepted);

// 0, or the failing step's code.
int lan_master_node_report_init(void);
void lan_master_node_report_reg_ack_cb(LAN_NODE_ACK_CB cb);
// A new node set of the topology (copied): reported 10 to 19 s later while this gateway is master.
void lan_node_change(GW_EZ_SET_ID set);
// An acknowledgement from engineering mode: 0, -2 null, -9 malformed.
int report_node_ack(const struct cJSON *ack);
void lan_master_node_report_on_mqtt_online(int online);
void reg_get_localkey_cb(LAN_CLUSTER_LK_HOOK cb);
// The cloud call: 0 with the answer in *result (cJSON_Delete), or the request's error.
int http_gw_lan_node_report(const char *json, uint32_t len, struct cJSON **result);
// The request text of a node set without the own id: {"devIds": ["a","b"]}.
int lan_master_node_report_request(GW_EZ_SET_ID set, const char *own_id, char **out);
// The step the report timer runs (tests: the job runs on the calling thread): 0 or the code that
// went to the retry step.
int lan_master_node_report_run(void);
// Forgets the start and the sets (tests).
void lan_master_node_report_deinit(void);
