// Forced radio parameters of the Zigbee network from the cloud's parameter setting: the CCA level
// (host message 0x2012), a forced transmit power kept across restarts in the record store table
// "zb_force_param" (record "zb_tx_power", 1 byte) and a forced channel.
#pragma once

#include <stdint.h>

#define Z3_FORCE_PARAM_TABLE "zb_force_param"
#define Z3_FORCE_PARAM_TX_POWER "zb_tx_power"

// Sends the CCA level (0-4) to the host: the send's result.
int kora_z3_set_cca_level(uint8_t level);
// Opens or creates the table (once) and takes a stored 1-byte power. 0, or the store's failure.
int kora_z3_force_param_init(void);
// Keeps and applies the power, then stores it: the write's result, -1 before the init.
int kora_z3_set_force_tx_power_kept(uint8_t power);
// The kept power (0: none).
uint8_t kora_z3_get_force_tx_power(void);
// Channel 0 (the stored application channel) or 11-26, flag 0: the channel change runs; 0, or -1.
int kora_z3_force_channel(uint8_t channel, uint8_t flash_set);
// Up to three attempts: change, wait 1000 ms, read back; on a match the channel report starts.
// 0 when the channel was taken, -1 after three failures.
int kora_z3_channel_change(uint8_t channel);
// Tests: forgets the kept state (the table stays open).
void kora_z3_force_param_reset_for_test(void);
