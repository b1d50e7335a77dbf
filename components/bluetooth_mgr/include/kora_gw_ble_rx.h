// BLE receive: command frames of bound BLE devices (decrypted by the central) and data points
// carried in advertisements, turned into DP reports, time and weather answers and acknowledgements.
//
// DP lists (multi-byte numbers big-endian): short form {dp, type, len8, value} (0x8001, 0x8003),
// long form {dp, type, len16, value} (0x8006, 0x8007 and the report functions), advertised form
// {dp, (type << 4) | len, value} with len 1..15.
#pragma once

#include <stdint.h>

#include "ble_master_cbs.h"
#include "kora_gw_bt_api.h"

// The middle event task's handler of a BLE message (it frees the message after).
void kora_gw_ble_mid_event_report(const gw_mid_ble_report *msg, uint32_t size);
void kora_gw_ble_cmd_recv(const uint8_t mac[6], uint32_t sn, uint16_t cmd, const uint8_t *data, uint32_t len);
void kora_gw_ble_cmd_recv_by_id(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len);

// Command handlers: (device id, cmd, data, len) -> 0 or the error of the frame.
int kora_gw_ble_rx_dp(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len);
int kora_gw_ble_rx_dp_with_time(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len);
int kora_gw_ble_rx_dp_v4(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len);
int kora_gw_ble_rx_dp_v4_with_time(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len);
int kora_gw_ble_rx_time_ms(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len);
int kora_gw_ble_rx_time_tm(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len);
int kora_gw_ble_rx_time_sum_zone(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len);
int kora_gw_ble_rx_weather_req(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len);
int kora_gw_ble_rx_weather_req_v2(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len);

// A long-form list reported for the device (time 0: none): 0, -2 a malformed list, -3 memory.
int kora_gw_ble_dp_report(const char *id, const uint8_t *list, uint32_t len, uint32_t time);
int kora_gw_ble_roam_dp_report(const char *id, const uint8_t *list, uint32_t len, uint32_t time);
// Short form to long form into out (at least len + 32 bytes): 0, or -1 for a malformed list.
int kora_gw_ble_dp_from_v3(const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len);
// Advertised form to long form (out: 64 bytes): 0 or -1.
int adv_dp_format_convert(const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len);
// The central's advertised data points of a device (ext: the last 4 bytes are the frame's time).
void kora_gw_ble_adv_dp_report(const ble_gw_dev_entry *entry, const uint8_t *dp, uint8_t len, uint8_t ext);
void kora_gw_ble_roam_adv_dp_report(const char *id, const uint8_t *data, uint32_t len, uint32_t time);

// One DP interceptor {dp id, type}: cb(id, long-form DP with its length in host order, type) non-zero
// when it consumed the DP. The first registration stays.
typedef int (*kora_gw_ble_dp_intercept_cb)(const char *id, const uint8_t *dp, uint8_t type);
void kora_gw_ble_dp_intercept_reg(uint8_t dpid, uint8_t type, kora_gw_ble_dp_intercept_cb cb);

// The roaming debug filter: a MAC of 12 hex digits (first byte 0xFF: every device).
void kora_gw_ble_roam_debug_set(uint8_t enable, const char *mac_text);
int kora_gw_ble_roam_debug_get(void);
int kora_gw_ble_roam_debug_match(const uint8_t mac[6]);

// The report API of the device OS that receive calls; tests and benchmarks may put their own
// (null: the device OS's).
#include "kora_iot_com_api.h"
typedef struct {
    int (*obj_async)(const char *id, const obj_dp_data *dps, uint32_t cnt);
    int (*obj_sync)(const char *id, const obj_dp_data *dps, uint32_t cnt, uint32_t timeout_s, uint32_t flag);
    int (*raw_sync)(const char *id, uint8_t dpid, const uint8_t *data, uint32_t len, const dp_rept_sync_opt *opt,
                    const char *time_str);
    int (*obj_async_opt)(const char *id, const obj_dp_data *dps, uint32_t cnt, const dp_rept_time_opt *opt);
    int (*raw_sync_opt)(const char *id, uint8_t dpid, const uint8_t *data, uint32_t len,
                        const dp_rept_raw_time_opt *opt, uint32_t extra);
} kora_gw_ble_rx_report_api;
void kora_gw_ble_rx_report_api_set(const kora_gw_ble_rx_report_api *api);

// Tests: the interceptor and the roaming filter forgotten.
void kora_gw_ble_rx_reset(void);
