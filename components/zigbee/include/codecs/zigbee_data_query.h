// Zigbee gateway core: the DP query of a sub-device. The requested DP ids become Read Attributes
// requests (marked as cloud queries, 0xFEFD) or private-cluster query frames; the answers come
// back through the uplink codecs as query answers.
#pragma once

#include "smart_frame.h"
#include "z3_host_msg.h"

#include <stdint.h>

#define Z3_PRIVATE_QUERY_DP_MAX 10

// 0 when the requests went out; -1 for an unknown device, -2 for bad counts, -3 without memory,
// -4 when the device kind or the DPs are not supported.
int kora_z3_dp_query(const recv_dp_query *query);

// Steps of the query, each (uddd, query, prepared message).
int kora_z3_dp_query_by_profile(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg);
int kora_z3_dp_query_by_type(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg);
int kora_z3_dp_query_onoff(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg);
int kora_z3_dp_query_xm_onoff(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg);
int kora_z3_dp_query_onoff_measure(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg);
int kora_z3_dp_query_smart_plug(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg);
int kora_z3_dp_query_light(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg);
int kora_z3_dp_query_dimmable_switch(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg);
int kora_z3_dp_query_zll(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg);
int kora_z3_std_reliable_dp_query(uint32_t uddd, const recv_dp_query *query, z3_zcl_msg *msg);
int kora_z3_com_dp_query(const recv_dp_query *query, z3_zcl_msg *msg);
// One private query frame on 0xEF00 (command 0x07 or 0x08): a 16-bit sequence number, most
// significant byte first, then the DP ids (at most 10). The send's result, -2, -3.
int kora_z3_private_dp_query_send(const uint8_t *dpids, uint32_t cnt, z3_zcl_msg *msg, uint8_t command);
// 1 when an on/off device takes the XM query.
int kora_z3_dp_query_use_xm(uint32_t uddd);
// 1 for a device whose DPs travel in private-cluster frames (uddd bit 20 and uddd2 bit 26).
int kora_z3_uddd_is_com_dp(uint32_t uddd, uint32_t uddd2);
// The thermostat status query of sub-type 0 (cluster 0x0FA0, ZDO-type frames to endpoint 0).
int kora_z3_zdo_special_query(z3_zcl_msg *msg);

// What the query needs of the child devices of another maker's bridge; the bridge service fills
// it at start. An empty slot answers -4 (not ready).
typedef struct {
    int (*trd_dp_query)(const char *dev_id); // all DPs of a child device
} z3_dp_query_ops;
void kora_z3_dp_query_set_ops(const z3_dp_query_ops *ops); // null empties the table
