// The 16-byte key of the LAN network server's frames (AES-128-ECB): the MD5 digest of a 16-byte
// seed. The seed is the application setting "lan_net_svr_seed" (32 hex digits), the same built-in
// default for every gateway when it is absent. Neither seed nor key is ever logged.
#pragma once

#include <stdint.h>

#define LAN_NET_SVR_KEY_LEN 16
#define LAN_NET_SVR_SEED_CFG "lan_net_svr_seed"

// Builds the key once more from the seed; 0, or -1 when the digest failed (the key is then zero).
int lan_net_svr_key_init(void);
// The key buffer read by the frame encoder and decoder.
const uint8_t *lan_net_svr_key_get(void);
