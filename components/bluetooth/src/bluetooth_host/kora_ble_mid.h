// BLE middle layers between the port and the NCP host task: the command queue down, the event
// posts up.
#pragma once

#include <stdint.h>

// Starts the middle layers: 0, or a negative code.
int kora_ble_up_mid_init(void);
