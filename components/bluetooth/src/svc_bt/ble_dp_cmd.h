// Commands of the paired phone that this service acts on itself: unbind, reset, exception unbind,
// pass-through and the time answer.
#pragma once

#include "ble_frame.h"

#include <stdint.h>

#define BLE_CMD_UNBIND 0x0005
#define BLE_CMD_RESET 0x0006
#define BLE_CMD_EXPT_UNBIND 0x0014
#define BLE_CMD_PASSTHROUGH 0x0023

// An unbind action takes an 8-byte request whose first byte is 1.
typedef int (*bt_unbind_action)(const uint8_t req[8]);
void bt_unbind_cb_set(bt_unbind_action unactive, bt_unbind_action reset);
void bt_expt_unbind_disable(void);
// The handler of the codes above (others are ignored).
void bt_cmd_handle(const ble_cmd *cmd);
// Time answer: 13 ASCII digits of milliseconds since 1970, then the zone in hundredths of an hour
// (signed, big-endian). Sets the time unless the cloud gives it or it is already right.
void bt_set_time(const uint8_t *data, uint32_t len);
