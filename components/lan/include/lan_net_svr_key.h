// The fixed LAN frame keys, each the MD5 digest of a 16-byte seed:
// - frame key 2: presence broadcast, SoftAP frames, the codec module's and the listen server's
//   frames; its seed is the application setting "lan_net_svr_seed" (32 hex digits);
// - app key 3: LAN command 66 of a gateway that is not activated; its seed is the setting
//   "lan_app_key_seed".
// Both have a built-in default seed, the same on every gateway and LAN peer. No seed or key is
// ever logged.
#pragma once

#include <stdint.h>

#define LAN_NET_SVR_KEY_LEN 16
#define LAN_NET_SVR_SEED_CFG "lan_net_svr_seed"
#define LAN_APP_KEY_SEED_CFG "lan_app_key_seed"

// Builds frame key 2 once more from its seed; 0, or -1 when the digest failed (the key is then zero).
int lan_net_svr_key_init(void);
// The frame key 2 buffer read by the frame encoders and decoders.
const uint8_t *lan_net_svr_key_get(void);
// Builds frame key 2 on the first call only (the codec module's once flag).
void lan_net_svr_key_once(void);

// The same for app key 3.
int lan_app_key3_init(void);
const uint8_t *lan_app_key3_get(void);
