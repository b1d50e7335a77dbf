// The host API's network operations: leave, network state, forming (given or own parameters)
// and the network information record.
#pragma once

#include "pal_zigbee_host.h"

#include <stdint.h>

int z3_slabs_leave_network(int keep);  // the EmberStatus of the leave; 255 while the NCP is not up
int z3_slabs_get_network_status(void); // EmberNetworkStatus (0 none .. 4 leaving); 255 not up
int z3_slabs_create_network(int centralized, uint16_t pan_id, int8_t tx_power, uint8_t channel);
int z3_slabs_auto_create_network(void); // centralized, random PAN id, a preferred channel
int z3_slabs_get_network_info(z3_net_info *info); // 0 (255 while the NCP is not up)
void pal_zg_slabs_network_ops_fill(KORA_HOST_API_OPS_S *ops);
