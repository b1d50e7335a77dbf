// IAS zone client of the coordinator: the table of enrolled security sensors (zone id = index),
// their enrolment (CIE address write and read-back, zone attributes, enroll response) and their
// zone status notifications. Every change of the table is saved through the host-operate table.
#pragma once

#include "pal_zigbee_host.h"
#include "zcl-core.h"

#include <stdint.h>

#define IAS_ZONE_CLUSTER 0x0500
#define IAS_ATTR_ZONE_STATE 0x0000
#define IAS_ATTR_ZONE_TYPE 0x0001
#define IAS_ATTR_ZONE_STATUS 0x0002
#define IAS_ATTR_CIE_ADDRESS 0x0010
#define IAS_NONE 0xFF
#define IAS_APS_OPTION_EUI64 0x0400 // the destination's EUI-64 in the APS header
#define ZDO_MATCH_DESC_REQ 0x0006
#define ZDO_MATCH_DESC_RSP 0x8006

// Client state.
#define IAS_IDLE 0
#define IAS_WAIT_WRITE 2
#define IAS_WAIT_CIE_READ 3
#define IAS_WAIT_ATTRS 4

void kora_ias_init(uint8_t client_endpoint);
void kora_ias_save(void);
void kora_ias_load(void);
int kora_ias_delete(void);
uint8_t kora_ias_index_from_eui64(const uint8_t eui64[8]);
uint8_t kora_ias_index_from_node_id(uint16_t node_id);
uint8_t kora_ias_add(uint16_t node_id, const uint8_t eui64[8]);
void kora_ias_remove(const uint8_t eui64[8]);
const PAL_ZG_IAS_TABLE_S *kora_ias_entry(uint8_t index);
uint8_t kora_ias_state(void);

// Framework hooks. ZDO messages (device announce, match descriptor answer).
void kora_ias_zdo_message(uint16_t sender, uint16_t cluster, const uint8_t *msg, uint16_t len);
// Cluster 0x0500 commands to the client (zone status change notification 0x00, zone enroll
// request 0x01): the ZCL status the Default Response carries; the enroll request is answered here.
uint8_t kora_ias_zone_cmd(const zcl_command *cmd);
// Answers of the sensor to the client's Write Attributes and Read Attributes.
void kora_ias_write_attr_rsp(uint16_t sender, uint16_t cluster, const uint8_t *payload, uint16_t len);
void kora_ias_read_attr_rsp(uint16_t sender, uint16_t cluster, const uint8_t *payload, uint16_t len);
void kora_ias_timeout(void);
