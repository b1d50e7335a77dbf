// The cloud's side of the join whitelist: the requests "zigbee_join_whitelist" and
// "zigbee_network_info", and the network information report.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

typedef int (*kora_whitelist_add_send_fn)(const char *dev_id, uint32_t timeout_s); // host message 0x16
typedef int (*kora_whitelist_info_req_fn)(void);                                   // host message 0x17

// Registers the two cloud requests and keeps the senders; the result of the second registration.
int kora_whitelist_mgr_init(kora_whitelist_add_send_fn add, kora_whitelist_info_req_fn info);
// The request handlers as the cloud link hands them the request's object.
int kora_whitelist_mgr_join_req(cJSON *data);
int kora_whitelist_mgr_info_req(cJSON *data);
// The network information report of a 76-byte record (host message 0x14): 0, -2 null record, -1
// no memory. Its text carries the network key: it goes to the cloud only, never to a log.
int kora_whitelist_mgr_net_info_rpt(const uint8_t *rec);
