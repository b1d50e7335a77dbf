// The host API's operations on the NCP's stack through the framework: ZCL and ZDO sends and the
// ZCL sequence numbers. pal_zg_slabs_ops_fill puts them into an operations table.
#pragma once

#include "pal_zigbee_host.h"

// ZCL send of a send record: unicast (address mode 0), multicast to its group (1), else broadcast
// to its node id. Returns the EmberStatus; 255 when the NCP is not ready, 1 for an empty frame.
int z3_slabs_ZclSend(const PAL_ZG_ZCL_SEND_S *msg);
// ZDO request to the record's node on its ZDO cluster (APS retry); over 220 bytes: 0x18, not sent.
int z3_slabs_ZdoSend(const PAL_ZG_ZDO_SEND_S *msg);
// The framework's ZCL sequence numbers (7 bits): the next one (advances) and the last one given.
int z3_slabs_zcl_next_seq(void);
int z3_slabs_zcl_last_seq(void);
// Fills the slots above into ops (other slots are left as they are).
void pal_zg_slabs_ops_fill(KORA_HOST_API_OPS_S *ops);
