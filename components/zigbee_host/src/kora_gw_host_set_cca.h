// CCA level (0-4; other levels as 2) into the NCP's clear-channel threshold: -62, -47, -32, -17,
// -2 dBm, plus 0 for NCP manufacturer code 1 and 6 for codes 2 and 0x2020; other codes get none.
#pragma once

#include <stdint.h>

// The threshold of a level on an NCP type: 0, or -1 for a code without one.
int kora_gw_host_cca_threshold(uint8_t level, uint16_t manufacturer_code, int8_t *threshold);
// Sets it on the NCP (host message 0x2012 reads the code from the network information; the
// periodic network check passes it). The set's result; -1 when the code has no threshold.
int kora_gw_host_set_cca_level(uint8_t level);
int kora_gw_host_set_cca_level_manu(uint8_t level, uint16_t manufacturer_code);
