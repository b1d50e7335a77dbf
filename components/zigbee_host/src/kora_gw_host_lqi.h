// Route chain and LQI collection: the chain of one device (the device, the relays of its source
// route, the coordinator), Mgmt_Lqi requests to the relays on it or to every relay of the
// coordinator's source-route table, the coordinator's own neighbours reported directly. Host
// thread only.
#pragma once

#include <stdint.h>

#define LQI_MAX_RELAYS 250

// RSSI estimate of an LQI: LQI * 91 / 255 - 81.
int8_t kora_gw_host_lqi_to_rssi(uint8_t lqi);

int kora_gw_host_route_chain_append(uint16_t node_id, int is_start); // 0, -3 without memory
void kora_gw_host_route_chain_clear(void);
uint32_t kora_gw_host_route_chain_count(void);
// 0 when an entry a is directly followed by an entry b on the chain, else -6.
int kora_gw_host_route_chain_next_hop(uint16_t a, uint16_t b);
// Mgmt_Lqi requests along the chain that starts at node_id; 0, -1 for no chain or another start.
int kora_gw_host_lqi_chain_request(uint16_t node_id);
// Mgmt_Lqi requests to every relay of the source-route table, after the coordinator's neighbours.
int kora_gw_host_lqi_all_request(void);
void kora_gw_host_lqi_all_request_void(void);
void kora_gw_host_lqi_chain_request_void(uint16_t node_id);
