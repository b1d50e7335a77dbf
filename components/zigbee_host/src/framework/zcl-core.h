// The host's ZCL and ZDO core, without I/O: the ZCL frame codec, the coordinator's two endpoints
// and their local attributes, the dispatch of incoming commands to a ZCL status with the Default
// Responses it calls for, the attribute search in reports, and the ZDO requests and answers of the
// device interview. Responses are handed back as frames; the caller sends them.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- ZCL frame ----

#define ZCL_FC_CLUSTER_SPECIFIC 0x01
#define ZCL_FC_MANUFACTURER 0x04
#define ZCL_FC_SERVER_TO_CLIENT 0x08
#define ZCL_FC_DISABLE_DEFAULT_RSP 0x10

#define ZCL_READ_ATTRIBUTES 0x00
#define ZCL_READ_ATTRIBUTES_RSP 0x01
#define ZCL_WRITE_ATTRIBUTES 0x02
#define ZCL_WRITE_ATTRIBUTES_UNDIVIDED 0x03
#define ZCL_WRITE_ATTRIBUTES_RSP 0x04
#define ZCL_WRITE_ATTRIBUTES_NO_RSP 0x05
#define ZCL_CONFIGURE_REPORTING 0x06
#define ZCL_REPORT_ATTRIBUTES 0x0A
#define ZCL_DEFAULT_RSP 0x0B

#define ZCL_STATUS_SUCCESS 0x00
#define ZCL_STATUS_MALFORMED_COMMAND 0x80
#define ZCL_STATUS_UNSUP_CLUSTER_COMMAND 0x81
#define ZCL_STATUS_UNSUP_GENERAL_COMMAND 0x82
#define ZCL_STATUS_UNSUP_MANUF_CLUSTER_COMMAND 0x83
#define ZCL_STATUS_UNSUPPORTED_ATTRIBUTE 0x86
#define ZCL_STATUS_INVALID_DATA_TYPE 0x8D
#define ZCL_STATUS_UNSUPPORTED_CLUSTER 0xC3

#define ZCL_FRAME_MAX 255 // the host's frame buffer
#define ZCL_REX_LOCK_CLUSTER 0x0FA0 // command type 3 on it: a cluster-specific frame of the rex lock line

typedef struct {
    uint8_t frame_control;
    uint16_t manufacturer_code; // 0 unless ZCL_FC_MANUFACTURER
    uint8_t seq;
    uint8_t cmd_id;
    uint8_t header_len;
    const uint8_t *payload; // inside the parsed buffer
    uint16_t payload_len;
} zcl_frame;

// Reads the header of a ZCL frame. 0, or -1 for a frame shorter than its header ("no frame", logged).
int zcl_frame_parse(const uint8_t *buf, uint16_t len, zcl_frame *f);
// Writes the header the host sends: frame control 0x10 (global) or 0x11 (cluster-specific), bit 4
// cleared when a Default Response is wanted, bit 2 and the manufacturer code when it is not 0; then
// the sequence number and the command id. The header's length, or -1 when cap is too small.
int zcl_header_build(uint8_t *buf, uint16_t cap, int cluster_specific, int want_default_rsp,
                     uint16_t manufacturer_code, uint8_t seq, uint8_t cmd_id);
// A Default Response to f (direction turned, default responses disabled, same manufacturer code and
// sequence number): its length, or -1 when cap is too small.
int zcl_default_rsp_build(const zcl_frame *f, uint8_t status, uint8_t *buf, uint16_t cap);

// Size of a value of a ZCL data type whose size is fixed (the table of zcl_data_type.h): 0 for no
// data, -1 for a type of variable size or an unknown one.
int zcl_type_size(uint8_t type);
// Finds attribute attr in a Report Attributes (0x0A) or Read Attributes Response (0x01) payload
// (a response record counts only with status success). 0 with the value's place, length and type;
// -1 when absent or when the records end inside a value or reach a type it cannot step over.
int zcl_attr_find(uint8_t cmd_id, const uint8_t *payload, uint16_t len, uint16_t attr,
                  const uint8_t **value, uint16_t *value_len, uint8_t *type);

// ---- The coordinator's endpoints and local attributes ----

#define ZCL_EP_COORDINATOR 1
#define ZCL_EP_GREEN_POWER 242
#define ZCL_CLIENT_MASK 0x80

typedef struct {
    uint8_t endpoint;
    uint16_t profile_id, device_id;
    uint8_t version;
    const uint16_t *server;
    uint8_t server_count;
    const uint16_t *client;
    uint8_t client_count;
} zcl_endpoint_desc;

// The fixed endpoints (1 and 242), in registration order.
const zcl_endpoint_desc *zcl_endpoint_get(uint8_t index);
uint8_t zcl_endpoint_count(void);
// 1 when endpoint has cluster on the given side (mask 0 server, ZCL_CLIENT_MASK client).
int zcl_endpoint_has_cluster(uint8_t endpoint, uint16_t cluster, uint8_t mask);

// Local attributes. Writes check the attribute exists and the type matches (0x86, 0x8D otherwise).
uint8_t zcl_attr_write(uint8_t endpoint, uint16_t cluster, uint16_t attr, uint8_t mask, const uint8_t *value,
                       uint8_t type);
uint8_t zcl_attr_read(uint8_t endpoint, uint16_t cluster, uint16_t attr, uint8_t mask, uint8_t *value,
                      uint8_t cap, uint8_t *type);
uint8_t emberAfWriteServerAttribute(uint8_t endpoint, uint16_t cluster, uint16_t attr, const uint8_t *value,
                                    uint8_t type);
uint8_t emberAfReadServerAttribute(uint8_t endpoint, uint16_t cluster, uint16_t attr, uint8_t *value,
                                   uint8_t cap);
// Every attribute back to zero, then the start values (ZCL version, power source, cluster
// revisions, Green Power commissioning). Returns how many writes failed.
int zcl_attr_reset(void);

// ---- Incoming commands ----

// EmberIncomingMessageType values that are unicasts (Default Responses go only to those).
#define ZCL_INCOMING_UNICAST 0
#define ZCL_INCOMING_UNICAST_REPLY 1

typedef struct {
    uint8_t type; // EmberIncomingMessageType
    uint16_t source;
    uint16_t profile_id, cluster_id;
    uint8_t src_endpoint, dst_endpoint;
    const uint8_t *msg;
    uint16_t len;
} zcl_incoming;

#define ZCL_RSP_MAX 2
#define ZCL_RSP_FRAME_MAX 96

// Frames to send back to the command's sender, on its cluster, from its destination endpoint.
typedef struct {
    uint8_t count;
    struct {
        uint8_t len;
        uint8_t buf[ZCL_RSP_FRAME_MAX];
    } frame[ZCL_RSP_MAX];
} zcl_responses;

// One command in processing.
typedef struct {
    const zcl_incoming *in;
    zcl_frame f;
    zcl_responses *rsp;
    int response_sent; // an immediate response went out for it
} zcl_command;

// Upward hooks of the dispatch, filled once at start. Empty slots: IAS Zone commands count as not
// handled (0x81), the others do nothing.
typedef struct {
    uint8_t (*ias_zone_cmd)(const zcl_command *cmd);   // 0x0500 commands to the IAS Zone client
    void (*private_eb00_cmd)(const zcl_command *cmd);  // 0xEB00 cluster commands (its answer is not used)
    void (*identify_time)(uint16_t seconds);           // the local Identify time was set
} zcl_core_hooks;
void zcl_core_set_hooks(const zcl_core_hooks *hooks); // null empties the table
// Fills the IAS Zone slot alone (null empties it); the other slots are kept.
void zcl_core_set_ias_zone_hook(uint8_t (*fn)(const zcl_command *cmd));
// Commands to the OTA Upgrade server (cluster 0x0019); without one they are not handled (0x81).
void zcl_core_set_ota_server_hook(uint8_t (*fn)(const zcl_command *cmd));

// Processes one incoming ZCL frame addressed to the coordinator: the header, the pre-dispatch
// test, the dispatch, the local attribute commands and the Default Response rule. Fills rsp with
// the frames to send back. Returns the command's ZCL status, -1 for no frame, -2 for an endpoint
// the coordinator does not have.
int zcl_process_incoming(const zcl_incoming *in, zcl_responses *rsp);
// The pre-dispatch test and the dispatch of a cluster-specific command (exposed for the tests):
// 1 when the command is finished; the ZCL status.
int zcl_pre_dispatch(zcl_command *cmd);
uint8_t zcl_dispatch(zcl_command *cmd);
// An immediate success Default Response when the command is a unicast that did not disable them.
void zcl_send_immediate_default_rsp(zcl_command *cmd, uint8_t status);

// ---- ZDO ----

#define ZDO_NWK_ADDR_REQ 0x0000
#define ZDO_SIMPLE_DESC_REQ 0x0004
#define ZDO_ACTIVE_EP_REQ 0x0005
#define ZDO_BIND_REQ 0x0021
#define ZDO_DEVICE_ANNOUNCE 0x0013
#define ZDO_SIMPLE_DESC_RSP 0x8004
#define ZDO_ACTIVE_EP_RSP 0x8005

// The requests (their length; buf holds at least 4 bytes).
int zdo_active_ep_req_build(uint8_t *buf, uint8_t seq, uint16_t node_id);
int zdo_simple_desc_req_build(uint8_t *buf, uint8_t seq, uint16_t node_id, uint8_t endpoint);
// Bind_req with a 64-bit destination (address mode 3); buf holds 22 bytes. EUI-64s least
// significant byte first.
int zdo_bind_req_build(uint8_t *buf, uint8_t seq, const uint8_t src_eui64[8], uint8_t src_ep, uint16_t cluster,
                       const uint8_t dst_eui64[8], uint8_t dst_ep);

typedef struct {
    uint8_t seq;
    uint16_t node_id;
    uint8_t count;
    const uint8_t *endpoints; // inside the message
} zdo_active_ep_rsp;

typedef struct {
    uint8_t seq;
    uint16_t node_id;
    uint8_t endpoint;
    uint16_t profile_id, device_id;
    uint8_t version;
    uint8_t in_count, out_count;
    const uint8_t *in_clusters, *out_clusters; // little-endian u16 lists inside the message
} zdo_simple_desc_rsp;

typedef struct {
    uint8_t seq;
    uint16_t node_id;
    uint8_t eui64[8]; // least significant byte first
    uint8_t capability;
} zdo_device_announce;

// Answers are read only within the message and only with status success: 0, or -1 (a status
// other than success, a short message, lists that run past the message or the descriptor).
int zdo_active_ep_rsp_parse(const uint8_t *msg, uint16_t len, zdo_active_ep_rsp *rsp);
int zdo_simple_desc_rsp_parse(const uint8_t *msg, uint16_t len, zdo_simple_desc_rsp *rsp);
int zdo_device_announce_parse(const uint8_t *msg, uint16_t len, zdo_device_announce *ann);
// Cluster i of a little-endian list.
uint16_t zdo_cluster_at(const uint8_t *list, uint8_t i);
