// The host API's operations on the NCP's stack through the framework: ZCL and ZDO sends and the
// ZCL sequence numbers. pal_zg_slabs_ops_fill puts them into an operations table.
#pragma once

#include "framework/af-main-host.h"
#include "pal_zigbee_host.h"

// ZCL send of a send record: unicast (address mode 0), multicast to its group (1), else broadcast
// to its node id. Returns the EmberStatus; 255 when the NCP is not ready, 1 for an empty frame.
int z3_slabs_ZclSend(const PAL_ZG_ZCL_SEND_S *msg);
// ZDO request to the record's node on its ZDO cluster (APS retry); over 220 bytes: 0x18, not sent.
int z3_slabs_ZdoSend(const PAL_ZG_ZDO_SEND_S *msg);
// The framework's ZCL sequence numbers (7 bits): the next one (advances) and the last one given.
int z3_slabs_zcl_next_seq(void);
int z3_slabs_zcl_last_seq(void);
// Device-table operations: node id of an EUI-64 text and endpoint (255: any; 0xFFFF when none),
// endpoint of a cluster, EUI-64 of a node, forgetting a device, restarting its interview, a
// placeholder entry for a node.
uint16_t z3_slabs_find_node_id(const char *dev_id, uint8_t endpoint);
int z3_slabs_FindEndpointByInfo(const PAL_ZG_EP_QUERY_S *query, PAL_ZG_EP_RESULT_S *res);
int z3_slabs_get_eui64(uint8_t eui64[8], uint16_t node_id);
int z3_slabs_delete_device_data(const char *dev_id);
int z3_slabs_delete_device(const PAL_ZG_DEL_DEV_S *req);
int z3_slabs_dev_join_standard_procedure(uint16_t node_id, const char *dev_id);
// ZDO Bind_req (0x0021): 64-bit destination address and endpoint; the send status.
int z3_slabs_send_bind_request(const PAL_ZG_BIND_REQ_S *req);
int z3_slabs_device_table_force_update(uint16_t node_id, const char *dev_id);
// The network backup: kind 0 a full snapshot, else the periodic counter update.
int z3_slabs_save_ncp_info(int kind);
// The local attributes back to their start values (slot init_cluster_val).
void z3_slabs_init_cluster_val(void);
// Joining: closing (clears the install-code-only flag, stops the opening), opening through the
// trust centre's security (install-code keys only while the flag is set), a device's install code
// (record's value2: the code's length with its CRC) into a transient key for it.
void z3_slabs_set_install_code_only(int on);
int z3_slabs_disable_permit_join(void);
int z3_slabs_enable_permit_join(uint16_t seconds);
int z3_slabs_install_code_info(const PAL_ZG_INSTALL_CODE_S *rec);
// The framework's side of the host at start: local attributes, the discovery queue with its hooks
// (an unknown device goes to report slot 13), the device table from its files. Returns the
// callback table for the main loop's hooks (af_main_host_hooks.callbacks).
const af_callback_entry *pal_zg_slabs_framework_init(void);
// Fills the slots above into ops (other slots are left as they are).
void pal_zg_slabs_ops_fill(KORA_HOST_API_OPS_S *ops);
