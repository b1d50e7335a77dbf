// Picture encryption: a 64-byte head (version 1, the IV as 16 lower-case hex characters, the plain
// length, zeros; little-endian) followed by AES-128-CBC with PKCS#7 padding. The key is the
// caller's text or the storage secret ("encryptKey") fetched once per slot from the cloud.
#pragma once

#include <stdint.h>

#define ENCRYPT_PIC_HEAD_LEN 64
#define ENCRYPT_PIC_SLOTS 16
#define ENCRYPT_PIC_MAX 307200

int encrypt_pic_init(void);
// 16 hex characters from the seeded DRBG.
int cloud_generate_random_iv(char *iv, uint32_t size);
int encrypt_pic_gen_iv(char *iv, uint32_t size);
int encrypt_pic_encode(const uint8_t *data, uint32_t len, uint8_t **out, uint32_t *out_len, const char *key);
int encrypt_pic_encode_node(const char *node_id, uint32_t slot, const uint8_t *data, uint32_t len, uint8_t **out,
                            uint32_t *out_len, const char *key);
int encrypt_pic_decode(const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *out_len, const char *key);
int encrypt_pic_get_cloud_key(char *buf, uint32_t size);
int encrypt_pic_get_node_key(uint32_t slot, char *buf, uint32_t size);
void encrypt_pic_md5_hex(const char *text, char out[33]);

uint32_t openssl_aes_pad(uint8_t *buf, uint32_t len);
int openssl_aes_cbc_encrypt(const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len, const uint8_t key[16],
                            const uint8_t iv[16]);
int openssl_aes_cbc_decrypt(const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len, const uint8_t key[16],
                            const uint8_t iv[16]);
