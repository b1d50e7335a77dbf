// The LAN frame codecs' shared cores.
#pragma once

#include <stdint.h>

// The heads and tails of the two frame families.
static const uint8_t kHead35[4] = {0x00, 0x00, 0x66, 0x99};
static const uint8_t kTail35[4] = {0x00, 0x00, 0x99, 0x66};
static const uint8_t kHead3x[4] = {0x00, 0x00, 0x55, 0xAA};
static const uint8_t kTail3x[4] = {0x00, 0x00, 0xAA, 0x55};

// codec_module selects the codec module's log texts over the LAN control service's.
int lpv35_write(const uint8_t *key, uint32_t key_len, uint32_t seq, uint32_t cmd, const uint8_t *data,
                uint32_t len, uint8_t *out, uint32_t *out_len, int codec_module);
int lpv35_read(const uint8_t *key, uint32_t key_len, const uint8_t *in, uint32_t in_len, uint32_t *seq,
               uint32_t *cmd, uint8_t **data, uint32_t *data_len, int codec_module);

// A 3.x frame read under key: 0 with the decrypted payload (padding kept, a zero byte behind).
// counter: the reader's own failure counter (first failure and every 720th logged); listen_server
// selects that module's log text.
int lan_v3_frame_read(const uint8_t *in, uint32_t in_len, const uint8_t *key, uint8_t **data, uint32_t *data_len,
                      uint32_t *counter, int listen_server);
// A new 3.x frame around payload (encrypted under enc_key when given): with_ret adds the return
// code; hmac_key, when given, closes it with the HMAC-SHA256 ("3.4") in place of the CRC-32.
int lan_v3_frame_build(uint32_t seq, uint32_t cmd, int with_ret, uint32_t ret, const uint8_t *payload, uint32_t len,
                       const uint8_t *enc_key, const uint8_t *hmac_key, uint8_t **out, uint32_t *out_len);
