// EZ multicast decoder: the phone, joined to the home access point, sends UDP datagrams to IPv4
// multicast groups whose address carries the data. The sniffing radio sees 802.11 data frames to
// 01:00:5E:xx:yy:zz and reads the three low bytes as one symbol (D3, D4, D5):
//   D3 0x78..0x7A: header symbol s = D3 & 3, tag "QXST01" (D5 = tag[2s], D4 = tag[2s+1]);
//   D3 = field code (0x40 name, 0x00 password, 0x20 token) | index i (0..31):
//     i 0: D4 = field length L (the password's ciphertext length);
//     i 1, 2: CRC-32 bits 0-15, 16-31 (D5 low byte, D4 high byte);
//     i >= 3: field bytes 2(i-3) = D5 and 2(i-3)+1 = D4.
// The CRC is zlib's CRC-32 over the plain field; the password is AES-128-CBC (zero IV, zero padding)
// under the key the app shares. The decoder runs in the sniffer dispatch thread, without a lock.
#pragma once

#include "netcfg_module.h"

#include <stdint.h>

#define EZ_PROGRESS (-2816)

// lock_cb(mode 0, SA, BSSID, channel).
typedef void (*NETCFG_LOCK_CB)(int mode, const uint8_t *sa, const uint8_t *bssid, uint8_t channel);

// -2 for a null callback, -3 out of memory; 0.
int ez_mc_init(NETCFG_LOCK_CB lock_cb, NETCFG_FINISH_CB finish_cb, uint32_t type);
void ez_mc_free(void);
// -2 without context, a null address or a channel outside 1..14; else 0, -1 or EZ_PROGRESS.
int ez_mc_parse(const uint8_t *da, const uint8_t *sa, const uint8_t *bssid, uint16_t len, uint8_t channel);
