// Zigbee gateway core: the radio channel, the channel scan, the transmit power, the RF test, the
// diagnostic requests and the report of the channel to the cloud. Each command is one host message.
#pragma once

#include <stdint.h>

// Channel: 0x22 and 0x23 with the message's delay word (0: the usual 100 ms).
int __z3_SetRadioChannel(uint8_t channel, uint32_t delay);
int __z3_GetRadioChannel(uint32_t delay);
// Moves the network to the channel (11..26, else -2), then asks for the channel the host reports.
int kora_z3_change_channel(uint8_t channel);
// The channel the host last reported (low byte); -2 for null.
int kora_z3_get_channel(uint8_t *out);

// Scan: the networks found (6 bytes each: uint16 PAN id, channel, LQI, int8 RSSI, 0) and the
// energy readings (2 bytes each: channel, int8 RSSI); both arrays live for the call only.
typedef struct {
    uint16_t pan_id;
    uint8_t channel;
    uint8_t lqi;
    int8_t rssi;
    uint8_t reserved;
} z3_scan_active;
typedef struct {
    uint8_t channel;
    int8_t rssi;
} z3_scan_energy;
static_assert(sizeof(z3_scan_active) == 6, "active-network record is 6 bytes");
static_assert(sizeof(z3_scan_energy) == 2, "energy pair is 2 bytes");
typedef void (*Z3_SCAN_CB)(const z3_scan_active *active, uint32_t active_cnt, const z3_scan_energy *energy,
                           uint32_t energy_cnt);
// -2 for a mask with bits outside channels 11..26 or no channel; the callback replaces the kept one.
int kora_z3_network_scan(uint32_t channel_mask, Z3_SCAN_CB cb);
// Handler of the scan result 0x1015: the callback is called also for a malformed result (empty).
void kora_z3_network_scan_result(const void *payload, int len);

// Transmit power -70..20 dBm (else -1): 0x20F1; forced: 0x300B (0 gives the country's default back).
int kora_z3_set_tx_power(int power);
int kora_z3_set_force_tx_power(int power);
// The country's default power: 19 dBm for "CN" (or no country in region "AY"), 18 for "US"; a
// forced power of the stored radio parameters wins.
void kora_z3_tx_power_by_country(void);
// The forced transmit power of the stored radio parameters (0: none).
int8_t kora_z3_force_tx_power_get(void);

// RF test: pattern of at most 16 bytes, channel 11..26, power at most 19 (else -2). The host's
// count (0x100C) goes to the callback.
typedef void (*Z3_RF_TEST_CB)(uint16_t count);
int kora_z3_RfTestStart(Z3_RF_TEST_CB cb, uint8_t type, uint8_t channel, uint16_t packets, uint8_t length,
                        const uint8_t *pattern, uint8_t power);
int kora_z3_rf_test_count_get(uint16_t *out);
void kora_z3_rf_test_result_handle(const void *payload, int len);

// Diagnostics: -4 while the gateway is not activated or a permit-join window is open.
int kora_z3_route_table_request(const char *dev_id, uint16_t retrieve_flag);
int kora_z3_route_table_eui64_request(void);
int kora_z3_net_info_debug_request(void *arg);

// Channel report to the cloud: -1 for a bad channel, -607 without an external network.
int kora_z3_channel_report(uint8_t channel);
// One report of the stored channel; on failure the report is repeated after the back-off (3 s
// for -607 and -1, else doubled up to 300 s).
void kora_z3_channel_report_timer_cb(void);
// The back-off after a report's result (0: the report is done and the back-off is 1 s).
uint32_t kora_z3_channel_report_backoff(uint32_t cur_s, int result);
// Starts the report once (after 1 s) for an activated gateway; nothing while one is pending.
void kora_z3_gw_info_post_start(void);
// Arms the channel report after ms unless one is pending (the network services' first report).
void kora_z3_channel_report_timer_start(uint32_t ms);
