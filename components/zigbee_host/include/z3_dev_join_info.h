// The join record of a Zigbee device (1132 bytes, little-endian): built by the host's interview and
// sent whole as the payload of host messages 0x1001 (join) and 0x101B (descriptors read again).
// Both ends of the host link include this header. Per-endpoint arrays are indexed by the
// endpoint's position in the endpoint list, not by its number. Fields the gateway side does not
// read are filled by the host or left zero.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define Z3_JOIN_INFO_LEN 1132
#define Z3_JOIN_MAX_EP 20      // endpoints kept; more count as 20
#define Z3_JOIN_MAX_CLUSTER 20 // cluster-id slots per endpoint (empty slots 0)

// Bits of ucFullBasicFlag: the Basic attributes received.
#define Z3_BASIC_MANU_NAME 0x01   // 0x0004
#define Z3_BASIC_ZCL_VER 0x02     // 0x0000
#define Z3_BASIC_APP_VER 0x04     // 0x0001
#define Z3_BASIC_MODEL_ID 0x08    // 0x0005
#define Z3_BASIC_POWER_SRC 0x10   // 0x0007
#define Z3_BASIC_RESET_FLAG 0x20  // 0xFFFE
#define Z3_BASIC_FFC0 0x40        // 0xFFC0

typedef struct {
    char EuiStr[34];                       // 16 lower-case hex digits, most significant byte first
    uint16_t profileId[Z3_JOIN_MAX_EP];    // 0x0104 HA, 0xC05E light link, 0xA1E0 green power
    uint16_t devid[Z3_JOIN_MAX_EP];
    uint8_t endpoint[41];                  // the first ucEndNum are valid
    uint8_t ucEndNum;
    uint16_t cluster[Z3_JOIN_MAX_EP][Z3_JOIN_MAX_CLUSTER];
    uint32_t ep_desc_mask;                 // bit i: simple descriptor of endpoint i arrived (host use)
    uint32_t dev_status;                   // interview state (host use)
    uint8_t cSpcFlag;                      // interview flag (host use)
    uint8_t basic_complete;                // host use
    uint8_t zclver;                        // Basic 0x0000
    uint8_t reserved967;                   // handed unchanged to the join-notify hook
    uint8_t appVer;                        // Basic 0x0001
    char manuName[33];                     // Basic 0x0004
    char modeId[33];                       // Basic 0x0005
    uint8_t reserved1035[17];
    uint8_t power_source;                  // Basic 0x0007
    uint8_t ucType;                        // sub-type found by the interview
    uint8_t ucIsTypeVaild;                 // 1 when ucType is valid
    uint8_t reserved1055;
    uint32_t step_time;                    // host use
    uint8_t retry_cnt;                     // interview retry counter (host use)
    uint8_t reserved1061;
    uint16_t nodeId;
    uint8_t ucFullBasicFlag;               // Z3_BASIC_* bits
    uint8_t read_singly;                   // host use
    uint8_t cRejoinFlag;                   // 1 when the device rejoined
    uint8_t isFastJoin;                    // 1: the host identified the product (uddd .. isOem filled)
    uint32_t send_status;                  // host use
    uint32_t reserved1072;
    uint32_t uddd;
    uint32_t uddd2;
    char product_id[17];
    char version[11];
    uint8_t resetFactoryFlag;              // Basic 0xFFFE
    uint8_t reserved1113[3];
    uint32_t isOem;
    uint8_t type5_flags[8];                // scheme-5 flag digits: digit k in byte k/2, low nibble for even k
    uint32_t host_flag;                    // host use
} z3_dev_join_info;

static_assert(sizeof(z3_dev_join_info) == Z3_JOIN_INFO_LEN, "join record is 1132 bytes");
static_assert(offsetof(z3_dev_join_info, profileId) == 34, "profileId");
static_assert(offsetof(z3_dev_join_info, devid) == 74, "devid");
static_assert(offsetof(z3_dev_join_info, endpoint) == 114, "endpoint");
static_assert(offsetof(z3_dev_join_info, ucEndNum) == 155, "ucEndNum");
static_assert(offsetof(z3_dev_join_info, cluster) == 156, "cluster ids");
static_assert(offsetof(z3_dev_join_info, ep_desc_mask) == 956, "descriptor mask");
static_assert(offsetof(z3_dev_join_info, reserved967) == 967, "reserved byte of the join notify");
static_assert(offsetof(z3_dev_join_info, appVer) == 968, "appVer");
static_assert(offsetof(z3_dev_join_info, manuName) == 969, "manuName");
static_assert(offsetof(z3_dev_join_info, modeId) == 1002, "modeId");
static_assert(offsetof(z3_dev_join_info, power_source) == 1052, "power_source");
static_assert(offsetof(z3_dev_join_info, step_time) == 1056, "step time");
static_assert(offsetof(z3_dev_join_info, retry_cnt) == 1060, "retry counter");
static_assert(offsetof(z3_dev_join_info, nodeId) == 1062, "nodeId");
static_assert(offsetof(z3_dev_join_info, ucFullBasicFlag) == 1064, "ucFullBasicFlag");
static_assert(offsetof(z3_dev_join_info, cRejoinFlag) == 1066, "cRejoinFlag");
static_assert(offsetof(z3_dev_join_info, isFastJoin) == 1067, "isFastJoin");
static_assert(offsetof(z3_dev_join_info, uddd) == 1076, "uddd");
static_assert(offsetof(z3_dev_join_info, product_id) == 1084, "product id");
static_assert(offsetof(z3_dev_join_info, version) == 1101, "version");
static_assert(offsetof(z3_dev_join_info, resetFactoryFlag) == 1112, "resetFactoryFlag");
static_assert(offsetof(z3_dev_join_info, isOem) == 1116, "isOem");
static_assert(offsetof(z3_dev_join_info, type5_flags) == 1120, "scheme-5 flags");
static_assert(offsetof(z3_dev_join_info, host_flag) == 1128, "host flag");
