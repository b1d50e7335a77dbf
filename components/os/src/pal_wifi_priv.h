// Inner parts of the Wi-Fi abstraction and the CPU low power, for the tests.
#pragma once

#include "pal_port.h"

#include <stdint.h>

// Replaces the Wi-Fi port table (null: the port layer's table again).
void pal_wifi_set_port(const PAL_WIFI_PORT_S *port);
// Total listening time of the beacon scan (9000 ms; at most 1000 ms per pause).
void pal_wifi_set_beacon_wait_ms(uint32_t ms);
// The configuration type under which the beacon scan registers with the sniffer session.
#define PAL_WIFI_BEACON_SCAN_TYPE 0xB5C4u

uint32_t pal_wifi_lp_disable_cnt(void);
uint32_t pal_cpu_lp_disable_cnt(void);
