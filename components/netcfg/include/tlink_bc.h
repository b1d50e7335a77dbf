// Broadcast length-coded decoder: the phone sends UDP broadcasts whose lengths carry the data; the
// sniffing radio sees 802.11 frames to ff:ff:ff:ff:ff:ff whose length is the datagram's plus an
// overhead B of the link and direction. The decoder learns B from a start pattern (x, x+2, x+5,
// x+9; B = x - 1 < 128), reads v = length - B, and collects a total-length group, CRC groups and
// data groups (values and layout in tlink_bc.cpp) into the payload: password length, password,
// token length, token, network name. CRC-8/MAXIM-DOW. Runs in the sniffer dispatch thread.
#pragma once

#include "ez_mc.h"

#include <stdint.h>

#define TLK_PROGRESS EZ_PROGRESS

int tlk_bc_init(NETCFG_LOCK_CB lock_cb, NETCFG_FINISH_CB finish_cb, uint32_t type);
void tlk_bc_free(void);
// direction 0 to-DS, 1 from-DS. -2 bad input; -1 value not taken; TLK_PROGRESS; 0 step complete.
int tlk_bc_parse(const uint8_t *sa, const uint8_t *bssid, uint16_t len, uint8_t channel, uint8_t direction);
// Length reports of chips that deliver only (RSSI, report type 0..3, length, channel).
int mimo_tlk_bc_parse(int8_t rssi, uint32_t type, uint8_t spare, uint16_t len, uint8_t channel);
// CRC-8/MAXIM-DOW (reflected 0x8C, init 0, no final XOR).
uint8_t tlk_crc8(const uint8_t *data, uint32_t len);
