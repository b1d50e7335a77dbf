// Zigbee gateway core: device status queries (Read Attributes of a device's state).
#pragma once

#include <stdint.h>

// The status query of a device by its uddd: 0 when sent or not needed, -4 for a kind it cannot
// query, or the send's result.
int kora_Z3_GetDevStatusPro_process(const char *dev_id, uint32_t uddd);
// Battery voltage and percentage of a home-automation device (cluster 0x0001 on endpoint 1).
int kora_z3_dev_power_read(const char *dev_id, uint32_t uddd);
