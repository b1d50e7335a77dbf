// Host link between the Zigbee gateway core and the Zigbee host: the 1208-byte host message, its
// ids, the 64-byte ZCL message record and the loopback ports. Both ends include this header.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Loopback ports: the host receives (and sends from) 12121, the gateway side receives (and sends
// from) 12122, debug answers go to 12123.
#define Z3_HOST_PORT 12121
#define Z3_GW_PORT 12122
#define Z3_AUX_PORT 12123
#define Z3_LOOPBACK_ADDR 0x7F000001u

#define HOST_MSG_LEN 1208
#define HOST_MSG_PAYLOAD_LEN 1200
#define HOST_MSG_DELAY_OFS 1204

// One datagram of the link, all fields little-endian; unused payload bytes stay zero.
typedef struct {
    uint32_t id;
    uint8_t payload[HOST_MSG_PAYLOAD_LEN];
    uint32_t delay; // post-send delay of the gateway-side sender in ms (0: 100 ms); the host leaves it 0
} host_msg;

static_assert(sizeof(host_msg) == HOST_MSG_LEN, "host_msg is 1208 bytes");
static_assert(offsetof(host_msg, payload) == 4, "payload at 4");
static_assert(offsetof(host_msg, delay) == HOST_MSG_DELAY_OFS, "delay word at 1204");

// ZCL message record as it travels (64 bytes); in memory the data pointer follows it.
#define Z3_ZCL_MSG_WIRE_LEN 64
#define Z3_ZCL_MSG_MAX_DATA (HOST_MSG_PAYLOAD_LEN - Z3_ZCL_MSG_WIRE_LEN) // 1136

typedef struct {
    uint8_t eui64[8]; // least significant byte first
    uint16_t node_id;
    uint16_t profile_id;
    uint16_t cluster_id;
    uint16_t group_id;
    uint16_t data_len;
    uint16_t manufacturer_code;
    uint8_t src_endpoint;
    uint8_t dst_endpoint;
    uint8_t cmd_type; // 1 ZCL global, 2 ZCL cluster-specific, 3 ZDO
    uint8_t cmd_id;
    uint8_t addr_mode; // 0 unicast, 1 group, 2 broadcast
    uint8_t zcl_seq;
    uint8_t want_default_rsp;
    uint8_t dp_id;
    uint8_t lqi;
    uint8_t reserved0[3];
    uint32_t no_aps_retry;
    uint32_t broadcast;
    uint32_t reserved1;
    uint32_t any_endpoint;
    uint32_t refresh_flag;
    uint32_t read_mode;
    uint32_t trace_seq;
    uint8_t trace_kind;
    uint8_t reserved2[3];
    uint8_t *data; // in memory only; the message carries the data itself at record offset 64
} z3_zcl_msg;

static_assert(offsetof(z3_zcl_msg, node_id) == 8, "node_id");
static_assert(offsetof(z3_zcl_msg, data_len) == 16, "data_len");
static_assert(offsetof(z3_zcl_msg, manufacturer_code) == 18, "manufacturer_code");
static_assert(offsetof(z3_zcl_msg, cmd_type) == 22, "cmd_type");
static_assert(offsetof(z3_zcl_msg, lqi) == 28, "lqi");
static_assert(offsetof(z3_zcl_msg, group_id) == 14, "group_id");
static_assert(offsetof(z3_zcl_msg, src_endpoint) == 20, "src_endpoint");
static_assert(offsetof(z3_zcl_msg, addr_mode) == 24, "addr_mode");
static_assert(offsetof(z3_zcl_msg, dp_id) == 27, "dp_id");
static_assert(offsetof(z3_zcl_msg, no_aps_retry) == 32, "no_aps_retry");
static_assert(offsetof(z3_zcl_msg, broadcast) == 36, "broadcast");
static_assert(offsetof(z3_zcl_msg, refresh_flag) == 48, "refresh_flag");
static_assert(offsetof(z3_zcl_msg, read_mode) == 52, "read_mode");
static_assert(offsetof(z3_zcl_msg, any_endpoint) == 44, "any_endpoint");
static_assert(offsetof(z3_zcl_msg, trace_seq) == 56, "trace_seq");
static_assert(offsetof(z3_zcl_msg, trace_kind) == 60, "trace_kind");
static_assert(offsetof(z3_zcl_msg, data) == Z3_ZCL_MSG_WIRE_LEN, "data pointer after the 64 bytes");

// Network information record (76 bytes), answer of 0x03, 0x17 and 0x2003.
typedef struct {
    char node_eui_str[17];
    uint8_t reserved0;
    uint16_t node_id;
    uint16_t pan_id;
    char ext_pan_id[17];
    uint8_t network_key[16];
    uint8_t channel;
    char ver[12];
    uint32_t net_status;
    uint16_t manufacturer_id;
    int8_t radio_tx_power;
    uint8_t reserved1;
} z3_net_info;

static_assert(sizeof(z3_net_info) == 76, "network information record is 76 bytes");
static_assert(offsetof(z3_net_info, node_id) == 18, "nodeId");
static_assert(offsetof(z3_net_info, pan_id) == 20, "panId");
static_assert(offsetof(z3_net_info, ext_pan_id) == 22, "extended PAN id text");
static_assert(offsetof(z3_net_info, ver) == 56, "version text");
static_assert(offsetof(z3_net_info, network_key) == 39, "network key");
static_assert(offsetof(z3_net_info, channel) == 55, "channel");
static_assert(offsetof(z3_net_info, net_status) == 68, "netStatus");
static_assert(offsetof(z3_net_info, manufacturer_id) == 72, "manufacturerID");
static_assert(offsetof(z3_net_info, radio_tx_power) == 74, "tx power");

// Formation parameters of 0x01 (16 bytes).
typedef struct {
    uint32_t isAuto;
    uint32_t centralizedNetwork;
    uint16_t panId;
    int8_t radioTxPower;
    uint8_t channel;
    uint8_t cca_grade;
    uint8_t reserved[3];
} z3_create_params;

static_assert(sizeof(z3_create_params) == 16, "formation parameters are 16 bytes");
static_assert(offsetof(z3_create_params, panId) == 8, "PAN id at 8");
static_assert(offsetof(z3_create_params, channel) == 11, "channel at 11");
static_assert(offsetof(z3_create_params, cca_grade) == 12, "CCA grade at 12");

// RF test record of 0x0B (24 bytes).
typedef struct {
    uint8_t type; // 0xFF stops a running test
    uint8_t channel;
    uint16_t numPackets; // 0xFFFF: no end
    uint8_t length;
    int8_t power;
    uint8_t data[16];
    uint8_t reserved[2];
} z3_rf_test_info;

static_assert(sizeof(z3_rf_test_info) == 24, "RF test record is 24 bytes");
static_assert(offsetof(z3_rf_test_info, numPackets) == 2, "packet count at 2");
static_assert(offsetof(z3_rf_test_info, power) == 5, "power at 5");
static_assert(offsetof(z3_rf_test_info, data) == 6, "RF test pattern at 6");

// Gateway side to host.
#define HOST_MSG_CREATE_NETWORK 0x0001
#define HOST_MSG_PERMIT_JOIN 0x0002
#define HOST_MSG_NETWORK_INFO_REQ 0x0003
#define HOST_MSG_DEV_DEL 0x0004
#define HOST_MSG_ZCL_SEND 0x0005
#define HOST_MSG_COMM_CHECK 0x0006
#define HOST_MSG_DATE_TIME 0x0007
#define HOST_MSG_COO_UPDATE 0x0008
#define HOST_MSG_DEV_UPDATE 0x0009
#define HOST_MSG_RF_TEST 0x000B
#define HOST_MSG_DEV_NET_RECOVER 0x000D
#define HOST_MSG_RESET_FACTORY 0x0011
#define HOST_MSG_COUNTRY_CODE 0x0012
#define HOST_MSG_DATA_ZONE 0x0013
#define HOST_MSG_FAULT_REPLACE 0x0014
#define HOST_MSG_SET_NCP_MAC 0x0015
#define HOST_MSG_WHITE_LIST_ADD 0x0016
#define HOST_MSG_NETWORK_EXPAN_INFO_REQ 0x0017
#define HOST_MSG_COO_SUPPORT_MAC_WRITE 0x0019
#define HOST_MSG_COO_MAC_RECOVERY 0x001A
#define HOST_MSG_NETWORK_SCAN 0x0021
#define HOST_MSG_SET_RADIO_CHANNEL 0x0022
#define HOST_MSG_GET_RADIO_CHANNEL 0x0023
#define HOST_MSG_SUBDEV_SAFEMODE 0x1027
#define HOST_MSG_NETWORK_INFO_DEBUG 0x2003
#define HOST_MSG_COO_UPDATE_DEBUG 0x2008
#define HOST_MSG_INSTALL_CODE 0x2009
#define HOST_MSG_NODEID_DEBUG 0x2011
#define HOST_MSG_SET_NCP_CCA 0x2012
#define HOST_MSG_PLUGIN_COUNTER_DEBUG 0x20F0
#define HOST_MSG_SET_RADIO_POWER 0x20F1
#define HOST_MSG_ROUTE_TABLE 0x20F3
#define HOST_MSG_ROUTE_TABLE_EUI64 0x20F4
#define HOST_MSG_SET_FORCE_RADIO_POWER 0x300B

// Host to gateway side.
#define HOST_MSG_NETWORK_EXPAN_INFO 0x0014
#define HOST_MSG_NETWORK_SAVED 0x0018
#define HOST_MSG_DEV_BIND 0x1001
#define HOST_MSG_DEV_LEAVE 0x1002
#define HOST_MSG_NETWORK_INFO 0x1003
#define HOST_MSG_ZCL_REPORT 0x1004
#define HOST_MSG_DEV_ONLINE 0x1005
#define HOST_MSG_NCP_VER 0x1006
#define HOST_MSG_TIME_REQ 0x1007
#define HOST_MSG_COO_UPDATE_RESULT 0x1008
#define HOST_MSG_DEV_OTA_RESULT 0x1009
#define HOST_MSG_DEV_OTA_PROGRESS 0x100A
#define HOST_MSG_RF_TEST_RESULT 0x100C
#define HOST_MSG_RESET_RESULT 0x100E
#define HOST_MSG_IDENTIFY 0x100F
#define HOST_MSG_CODE_REPORT 0x1010
#define HOST_MSG_COO_VER 0x1011
#define HOST_MSG_USER_DEV_LEAVE 0x1012
#define HOST_MSG_DEV_ONLINE_POWER 0x1013
#define HOST_MSG_SCAN_RESULT 0x1015
#define HOST_MSG_RADIO_CHANNEL 0x1016
#define HOST_MSG_DEV_JOIN_RPT 0x1017 // debug tool only
#define HOST_MSG_DEV_SDK_VER 0x1018
#define HOST_MSG_DEL_RESULT 0x101A
#define HOST_MSG_DEV_DESC 0x101B
#define HOST_MSG_MCU_VER 0x101C
#define HOST_MSG_SYSTEM_OPERATE 0x1020
#define HOST_MSG_DEV_REJOIN 0x1026
#define HOST_MSG_GROUP_SCENE_RPT 0x2010
#define HOST_MSG_DEBUG_REQ 0x2013 // debug tool only
#define HOST_MSG_LQI_RPT 0x20F2
#define HOST_MSG_ROUTE_CHAIN_RPT 0x20F3
#define HOST_MSG_ROUTE_TABLE_EUI64_RPT 0x20F4
#define HOST_MSG_NETWORK_INFO_DEBUG_RSP 0x3003
#define HOST_MSG_COO_UPDATE_DEBUG_RSP 0x3008
#define HOST_MSG_ALL_DEV_REREAD 0x300C
#define HOST_MSG_NODEID_DEBUG_RSP 0x3011
#define HOST_MSG_SUBDEV_MAX_CNT 0xFF01 // debug tool only
#define HOST_MSG_USER_CMD 0xFF02     // debug tool only

// The debug tool's port of a link end: {"debug_tool_port": n} (a whole number 1..65535) in the
// settings file at the logical path; 0 (no tool) when the file or the member is absent or invalid.
uint16_t z3_host_link_tool_port_read(const char *logical_path);
