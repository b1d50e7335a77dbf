// ZCL numbers shared by the Zigbee core and the application (profile, cluster, command types).
#pragma once

#include <stdint.h>

#define ZB_PROFILE_HA 0x0104
#define ZCL_CLUSTER_ON_OFF 0x0006
#define ZCL_CMD_TYPE_GLOBAL 0   // profile-wide command
#define ZCL_CMD_TYPE_SPECIFIC 1 // cluster-specific command
#define ZCL_CMD_READ_ATTR 0x00
#define ZCL_CMD_READ_ATTR_RSP 0x01
#define ZCL_CMD_REPORT_ATTR 0x0A
#define ZCL_STATUS_SUCCESS 0x00
