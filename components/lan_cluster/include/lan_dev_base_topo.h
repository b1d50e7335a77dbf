// The cluster topology: the gateways this one has heard on the LAN, with their abilities, and the
// gateways whose cluster keys are stored.
#pragma once

#include <stdint.h>

// 0 when the gateway's cluster key is stored, -6 when not, -2 for a null id.
int lan_dev_base_topo_is_saved(const char *gw_id);
// 0 with the lan_ablilty the gateway advertised, -6 when it has not been heard, -2 for a null
// argument.
int lan_dev_base_topo_get_ability(const char *gw_id, uint32_t *ability);
// 0 when the gateway is in the LAN device base's set of saved nodes, -6 when not, -2 for a null id.
int lan_dev_base_saved_node_find(const char *gw_id);
