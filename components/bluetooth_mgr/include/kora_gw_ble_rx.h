// BLE receive: a command frame of a device, handled on the middle event task.
#pragma once

#include <stdint.h>

void kora_gw_ble_report_proc(const uint8_t mac[6], uint16_t cmd, const uint8_t *data, uint32_t len);
