// The host API's operations on the NCP's stack through the framework: ZCL and ZDO sends and the
// ZCL sequence numbers. pal_zg_slabs_ops_fill puts them into an operations table.
#pragma once

#include "framework/af-main-host.h"
#include "kora_gw_host.h"
#include "pal_zigbee_host.h"

// One EZSP command to the NCP: the EZSP status, the response in rsp (its length in *n, when n is
// given). A command answered by an EmberStatus byte: that status (the EZSP status when the frame
// failed, 1 for an empty answer). Whether the NCP is up.
int z3_slabs_ezsp_cmd(uint8_t id, const uint8_t *p, size_t len, uint8_t *rsp, size_t cap, size_t *n);
int z3_slabs_ezsp_status(uint8_t id, const uint8_t *p, size_t len);
bool z3_slabs_ncp_ready(void);

// ZCL send of a send record: unicast (address mode 0), multicast to its group (1), else broadcast
// to its node id. Returns the EmberStatus; 255 when the NCP is not ready, 1 for an empty frame.
// While the framework holds sends (the NCP restarts) the send is held and 0 returned.
int z3_slabs_ZclSend(const PAL_ZG_ZCL_SEND_S *msg);
// The framework's hook that sends or fails the held sends at the end of each main-loop pass.
void (*z3_slabs_held_sends_hook(void))(bool may_send);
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
// Removing a device: a Green Power device (profile 0xA1E0) by a decommissioning notification to
// the sink; else a leave request (in safe mode the private Basic command 0xE1 instead), then its
// table entries and queued interview tasks go.
int z3_slabs_delete_device(const PAL_ZG_DEL_DEV_S *req);
int z3_slabs_dev_join_standard_procedure(uint16_t node_id, const char *dev_id);
// ZDO Bind_req (0x0021): 64-bit destination address and endpoint; the send status.
int z3_slabs_send_bind_request(const PAL_ZG_BIND_REQ_S *req);
int z3_slabs_device_table_force_update(uint16_t node_id, const char *dev_id);
// The network's factory reset on the host side: the IAS zone table, the device table and the
// NCP's binding table emptied.
void z3_slabs_clear_device_table(void);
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
// The Green Power sink's entries (its commissioning mode and the notification it takes in): the
// framework's sink unless a test sets others; empty slots do nothing.
typedef struct {
    uint32_t source_id;     // application id 0
    uint8_t ieee[8];        // application id 2
    uint16_t options;       // 0x54D0 by source id, 0x54D2 by IEEE address
    uint8_t endpoint;
    uint32_t frame_counter;
    uint8_t command_id;
    uint16_t proxy_short;
    uint8_t distance;
} z3_slabs_gp_notification;
typedef struct {
    void (*commissioning_mode)(uint8_t options, uint16_t gpm_addr_security, uint16_t gpm_addr_pairing,
                               uint8_t sink_endpoint);
    void (*notification)(const z3_slabs_gp_notification *n);
} z3_slabs_gp_sink_hooks;
void z3_slabs_set_gp_sink_hooks(const z3_slabs_gp_sink_hooks *hooks); // null empties the table
// Sink commissioning mode: enter (options 9) or exit (0).
void z3_slabs_permit_join_gp(int enable);
// Mgmt_Lqi_req to a node from a start index (APS retry); the answer's pages are walked by the
// discovery, each neighbour to report slot 15.
int z3_slabs_send_lqi_table_request(uint16_t node_id, uint8_t start_index);
// The network restore from the backup record; on success waits 3 s, then asks for an NCP reset.
int z3_slabs_restore_ncp_info(void);
// The waits of the Green Power removal and the restore (null: the system's sleep).
void z3_slabs_set_sleep_for_test(void (*sleep_ms)(uint32_t ms));
// The discovery queue's hooks of the host: admission of a new device (report slot 13), the long
// permit join's announce and its link-busy flag, the device-table notifications.
struct dt_discovery_hooks;
void pal_zg_slabs_discovery_hooks_fill(struct dt_discovery_hooks *h);
// The host parts of the host link (long-permit-join hand-over, CCA, route chain and LQI) into the
// empty slots of o.
void pal_zg_slabs_part_ops_fill(KORA_GW_HOST_PART_OPS_S *o);
// Fills the slots above into ops (other slots are left as they are).
void pal_zg_slabs_ops_fill(KORA_HOST_API_OPS_S *ops);
