// Cipher, digest and random helpers shared by the LAN frame codecs and the LAN services.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define LAN_KEY_LEN 16
#define LAN_GCM_NONCE_LEN 12
#define LAN_GCM_TAG_LEN 16
#define LAN_HMAC_LEN 32

uint32_t lan_get_be32(const uint8_t *p);
void lan_put_be32(uint8_t *p, uint32_t v);

// Random bytes of the TLS generator (seeded on first use): 0 or the generator's error.
int lan_random_bytes(uint8_t *out, size_t n);
// The same, each byte taken modulo 255 (0 to 254, never 0xFF), as the LAN protocols draw them.
int lan_random_mod255(uint8_t *out, size_t n);

// AES-128-GCM with a 12-byte nonce and a 16-byte tag; in and out may be the same buffer.
// 0, -2 for a key length other than 16, or mbedTLS's negative code (a tag mismatch on decrypt).
int lan_gcm_encrypt(const uint8_t *key, uint32_t key_len, const uint8_t *nonce, const uint8_t *aad,
                    uint32_t aad_len, const uint8_t *in, uint32_t len, uint8_t *out, uint8_t *tag);
int lan_gcm_decrypt(const uint8_t *key, uint32_t key_len, const uint8_t *nonce, const uint8_t *aad,
                    uint32_t aad_len, const uint8_t *in, uint32_t len, const uint8_t *tag, uint8_t *out);

// The PKCS#7-padded length of n bytes: the next multiple of 16 above n (1 to 16 pad bytes).
static inline uint32_t lan_ecb_padded_len(uint32_t n) { return (n / 16 + 1) * 16; }
// AES-128-ECB of n bytes with PKCS#7 padding into out (lan_ecb_padded_len(n) bytes). 0 or negative.
int lan_ecb_encrypt(const uint8_t *key, const uint8_t *in, uint32_t n, uint8_t *out);
// AES-128-ECB decryption of n bytes (a non-zero multiple of 16), padding left in place. 0, -2 for a
// bad length, or negative.
int lan_ecb_decrypt(const uint8_t *key, const uint8_t *in, uint32_t n, uint8_t *out);

int lan_hmac_sha256(const uint8_t *key, uint32_t key_len, const uint8_t *data, size_t len, uint8_t out[LAN_HMAC_LEN]);
// The IEEE 802.3 CRC-32 (zlib's).
uint32_t lan_crc32(const uint8_t *data, size_t len);
// 1 when this build may open LAN ports on that address: on a PC only loopback, or any address
// inside a network namespace of its own.
int lan_net_allowed(const char *ip);
// 1 when the n bytes are equal; the time taken does not depend on where they differ.
int lan_mem_equal(const uint8_t *a, const uint8_t *b, size_t n);
