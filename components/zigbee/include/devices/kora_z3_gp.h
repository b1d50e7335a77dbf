// Zigbee gateway core: Green Power devices. A Green Power notification (cluster 0x0021 command 0x00
// of profile 0xA1E0) is parsed, its device named from its IEEE address or 32-bit source id, a
// replayed frame refused by its frame counter, a decommissioning device removed, and its command
// turned into one DP report.
#pragma once

#include "z3_host_msg.h"

#include <stdint.h>

#define Z3_GP_PROFILE 0xA1E0
#define Z3_GP_CLUSTER 0x0021
#define Z3_GP_CMD_DECOMMISSION 0xE1

// Handles one notification of len data bytes; msg (the uplink's private copy) gets the device's
// EUI64 and node id.
void kora_z3_GreenPower_DataReport_process(z3_zcl_msg *msg, const uint8_t *data, uint32_t len);
// The DP of a device's command, reported.
void kora_z3_GP_process(const z3_zcl_msg *msg, uint8_t cmd, const uint8_t *payload);
// The last accepted frame counter: 0; -2 for null arguments or before the first counter; -6
// (not found) or another map error.
int green_power_get_counter(const char *dev_id, uint32_t **out);
// 0, -3 out of memory, or the map's error.
int green_power_set_counter(const char *dev_id, uint32_t counter);
// Forgets a device's counter (it left or joins again).
void green_power_counter_forget(const char *dev_id);
