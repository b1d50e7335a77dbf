// The cluster topology: the gateways this one has heard on the LAN with their capability and
// ability words, and the gateways whose cluster keys are stored.
#pragma once

#include <stdint.h>

// The search service's receive path: a presence, search answer or keep-alive text from sender
// (IPv4, host order). A text that is refused, names this gateway or has a capability of 99 or less
// is dropped; otherwise the sender enters the LAN RPC node table (with an all-zero key) and the
// heard map.
void lan_dev_base_topo_search_recv(uint32_t sender, const char *text);
// 1 when the gateway has been heard.
int lan_dev_base_topo_is_heard(const char *gw_id);
// 0 when the gateway's cluster key is stored, -6 when not, -2 for a null id.
int lan_dev_base_topo_is_saved(const char *gw_id);
// 0 with the lan_ablilty the gateway advertised, -6 when it has not been heard, -2 for null.
int lan_dev_base_topo_get_ability(const char *gw_id, uint32_t *ability);
// 0 with the heard capability, -6 when not heard, -2 for null.
int lan_dev_base_topo_get_cap(const char *gw_id, uint16_t *cap);
// Starts the topology once: the heard map and the sets, the search service and its timer (first
// search 10 to 19 s after start, then every 30 to 59 s), the member-list and node hooks.
int lan_dev_base_topo_module_init(void);
// The one change callback: the union of the member list and the other list, at every change.
typedef void (*LAN_TOPO_CHANGE_CB)(const char (*ids)[26], int num);
void lan_dev_base_topo_reg_change_cb(LAN_TOPO_CHANGE_CB cb);
// Replaces the other node list (gateways reachable another way) and reports the union.
void lan_dev_base_topo_set_other_list(const char (*ids)[26], int num);
// in_udp: in the member list; in_other: in the other list and never heard; the own id gives both.
int lan_dev_base_topo_get_node_link(const char *gw_id, int *in_udp, int *in_other);
int lan_dev_base_topo_is_other_only(const char *gw_id);
// The search timer's step: restarts itself, then searches, or closes the search sockets on a
// normal gateway. 1 when it searched.
int lan_dev_base_topo_search_tick(void);
// The delay (ms) the search timer was last started with.
uint32_t lan_dev_base_topo_search_delay_ms(void);
// Forgets every heard gateway (tests).
void lan_dev_base_topo_reset(void);
