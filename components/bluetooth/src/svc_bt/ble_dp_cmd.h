// Commands of the paired phone that this service acts on itself: unbind, reset, exception unbind,
// pass-through and the time answer; and the gateway's data points over BLE.
#pragma once

#include "ble_frame.h"

#include <stdint.h>

#define BLE_CMD_UNBIND 0x0005
#define BLE_CMD_RESET 0x0006
#define BLE_CMD_EXPT_UNBIND 0x0014
#define BLE_CMD_PASSTHROUGH 0x0023
#define BLE_CMD_DP_CMD_PREFIX 0x0027 // a data-point command behind a 5-byte prefix

// An unbind action takes an 8-byte request whose first byte is 1.
typedef int (*bt_unbind_action)(const uint8_t req[8]);
void bt_unbind_cb_set(bt_unbind_action unactive, bt_unbind_action reset);
void bt_expt_unbind_disable(void);
// The handler of the codes above (others are ignored).
void bt_cmd_handle(const ble_cmd *cmd);
// Time answer: 13 ASCII digits of milliseconds since 1970, then the zone in hundredths of an hour
// (signed, big-endian). Sets the time unless the cloud gives it or it is already right.
void bt_set_time(const uint8_t *data, uint32_t len);

// The data-point handler (0x0002, 0x0027, 0x0003) in a handler slot: 0 or the slot's error.
int bt_dp_cmd_recv_init(void);
void bt_dp_cmd_recv_uninit(void);
void bt_dp_cmd_handle(const ble_cmd *cmd);
// A report of the data-point engine (kind 0 or 2 object, 1 raw) to the phone as 0x8001: 0 when the
// service is disabled or the DP may not go over BLE; -2 for a null record, another kind or no
// node; else the send result.
int bt_dp_report(uint8_t kind, const void *rept);
// Sends 0x8001 / 0x0023: -2 unless 1 to 995 bytes.
int __dp_data_report_data(const uint8_t *data, uint32_t len);
int bt_passthrough_report(const uint8_t *data, uint32_t len);
