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
// Forgets every heard gateway (tests).
void lan_dev_base_topo_reset(void);
