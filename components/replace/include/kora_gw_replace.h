// Zigbee gateway replacement and fault replacement: the set-up calls the panel's start-up makes.
#pragma once

#include <stdint.h>

#define GW_REPLACE_NCP_VER_LEN 16

typedef struct {
    uint8_t enabled;                          // fault replacement of the Zigbee gateway allowed
    char ncp_ver[GW_REPLACE_NCP_VER_LEN + 1]; // version of the Zigbee co-processor, "" until given
} kora_gw_fault_zigbee_rcd;

// The fault-replacement record of the Zigbee gateway, marked enabled.
kora_gw_fault_zigbee_rcd *kora_gw_fault_zigbee_enable(void);
// 1 once kora_gw_fault_zigbee_enable ran (or the record it gave stays marked enabled), else 0.
int kora_gw_fault_zigbee_is_enabled(void);
// Keeps the record for fault replacement; -2 for null, else 0.
int kora_zigbee_replace_init(const kora_gw_fault_zigbee_rcd *rcd);
// Gateway replacement with the co-processor's version text; -2 for null or too long, else 0.
int kora_gw_replacement_zigbee_init(const char *ncp_ver);
// The version given to kora_gw_replacement_zigbee_init, "" before.
const char *kora_gw_replacement_zigbee_ncp_ver(void);
