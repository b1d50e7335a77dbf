// Zigbee gateway core: the link-quality module. Named queries are answered through the log
// sequence "z3_lqi"; the all-devices query fetches the route-table nodes from the host in packages,
// refreshes every node's link quality and answers each online device on protocol 65.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

#define Z3_LQI_PKG_NODES 100
#define Z3_LQI_PKG_BYTES (Z3_LQI_PKG_NODES * 8)
#define Z3_LQI_SEQ_LOG "z3_lqi"
#define Z3_LQI_STAT_START 0
#define Z3_LQI_STAT_CYCLE 1
#define Z3_LQI_STAT_END 2
#define Z3_LQI_MARK_DONE 0x63
#define Z3_LQI_PASSES 8

int kora_z3_lqi_init(void);
