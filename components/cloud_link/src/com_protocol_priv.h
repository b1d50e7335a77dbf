// Internals of the message envelope shared with the gateway frame codec: the writers with an extra
// member text, the "2.3" reader without the replay check, and the cipher helpers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define COM_KEY_LEN 16 // AES-128 key bytes taken from a key text

// The first 16 characters of key, padded with zeros; the number of characters taken.
size_t com_key16(const char *key, uint8_t out[COM_KEY_LEN]);

// AES-128-ECB with PKCS#7 padding (1 to 16 bytes). *out (pal_malloc) holds len rounded up to the
// next whole block.
int com_aes128_ecb_encode(const uint8_t *in, uint32_t len, const uint8_t key[COM_KEY_LEN], uint8_t **out,
                          uint32_t *out_len);
// len must be whole blocks (else -2); the padding is kept. *out (pal_malloc) holds len bytes and a
// terminating zero.
int com_aes128_ecb_decode(const uint8_t *in, uint32_t len, const uint8_t key[COM_KEY_LEN], uint8_t **out);

// The 32 lower-case hexadecimal digits of the MD5 digest of in, NUL-terminated.
void com_md5_hex(const uint8_t *in, size_t len, char out[33]);

// The writers of the cloud forms with an extra member text E (null or empty: none) added to the
// cloud body before its closing brace: {"protocol":P,"t":T,"data":D,E}, in "2.1" after "s".
int com_protocol_pack_v21_ext(uint8_t target, const char *ver, const char *data, const char *extra,
                              int32_t protocol, uint32_t seq, const char *key, uint8_t **out, int32_t *out_len);
int com_protocol_pack_v22_ext(uint8_t target, const char *ver, const char *data, const char *extra,
                              int32_t protocol, uint32_t seq, uint32_t src, const char *key, uint8_t **out,
                              int32_t *out_len);
int com_protocol_pack_v23_ext(uint8_t target, const char *ver, const char *data, const char *extra,
                              int32_t protocol, uint32_t seq, const char *key, uint8_t **out, int32_t *out_len);

// The "2.3" reader; replay 0 leaves the replay check out.
int com_protocol_parse_v23_ext(uint8_t target, const uint8_t *data, int32_t len, const char *key, int replay,
                               char **out);
