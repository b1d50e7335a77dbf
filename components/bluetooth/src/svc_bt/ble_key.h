// Message keys of the gateway's BLE service: the AES-128 key of each envelope mode, derived from
// the auth key, the app's last mode-1 IV (srand), the pair rand, the login key and the user rand;
// the CBC body cipher and the fixed-key helpers of the device-information answer and the
// advertising data.
#pragma once

#include <stdint.h>

#define BLE_KEY_LEN 16
#define BLE_IV_LEN 16
#define BLE_AUTH_KEY_LEN 32
#define BLE_RAND_LEN 6
#define BLE_ENC_MODE_MAX 5

// Envelope modes: 0 plain, 1 K1, 2 MD5(K1|pair rand), 3 MD5(K1|pair rand|user rand),
// 4 MD5(login key), 5 MD5(login key|pair rand).
enum {
    BLE_ENC_NONE = 0,
    BLE_ENC_K1 = 1,
    BLE_ENC_K1_PAIR = 2,
    BLE_ENC_K1_PAIR_USER = 3,
    BLE_ENC_LOGIN = 4,
    BLE_ENC_LOGIN_PAIR = 5,
};

// What the frame layer hands over for every message (pointers, not copies).
typedef struct {
    const uint8_t *auth_key;  // 32 bytes
    const uint8_t *user_rand; // 6 bytes
    const uint8_t *login_key; // 6 bytes
    const uint8_t *pair_rand; // 6 bytes
} ble_key_src;

// 1 with the key written (1 without a key for mode 0), 0 on failure.
int ble_key_generate(const ble_key_src *src, uint8_t mode, uint8_t key[BLE_KEY_LEN]);
// AES-128-CBC of in (len a multiple of 16) under key with a zero IV; out gets the last 16 bytes.
int aes_generate_key1(const uint8_t key[BLE_KEY_LEN], const uint8_t *in, uint32_t len, uint8_t out[BLE_KEY_LEN]);

// Pads body in place (it needs room for 15 more bytes) and encrypts it into out:
// 0, 2 mode above 5, 3 cipher failure, 4 key failure.
int ble_frame_encrypt(const ble_key_src *src, uint8_t mode, const uint8_t iv[BLE_IV_LEN], uint8_t *body,
                      uint32_t len, uint32_t *out_len, uint8_t *out);
// Envelope = mode, [IV, ciphertext]: 0, 1 envelope of 16 bytes or fewer, 2 mode above 5, 3 cipher
// failure, 4 key failure. A mode-1 envelope's IV becomes srand first.
int ble_frame_decrypt(const ble_key_src *src, const uint8_t *env, uint32_t len, uint32_t *out_len, uint8_t *out);

// AES-128-ECB of srand under auth key bytes 0..15: 1, or 0.
int ble_regist_key_make(uint8_t out[BLE_KEY_LEN], const uint8_t *auth_key);
// key = IV = MD5(text); AES-128-CBC of the block (a multiple of 16): 1, or 0.
int ble_dev_id_key_encrypt(const char *text, uint32_t text_len, const uint8_t *block, uint32_t block_len,
                           uint8_t *out);
// As above with material (more than 3 bytes) as the MD5 input.
int ble_md5_key_encrypt(const uint8_t *mat, uint32_t mat_len, const uint8_t *block, uint32_t block_len,
                        uint8_t *out);
// Lower-case hex of the bytes and its 0, padded, AES-128-ECB: out[0] = padded length, ciphertext
// from out[1]; 0, or 2 when the padded length would reach 256.
int ble_hex_ecb_encrypt(const uint8_t key[BLE_KEY_LEN], const uint8_t *in, uint32_t count, uint8_t *out);
// 2 * count lower-case hex characters and a terminating 0.
void ble_hex_encode(const uint8_t *in, uint32_t count, char *out);
// Appends n = 16 - len % 16 bytes of value n unless len is a multiple of 16: the padded length.
uint32_t ble_pad16(uint8_t *buf, uint32_t len);

// The app's last mode-1 IV (zero until one arrives).
void ble_srand_get(uint8_t out[BLE_IV_LEN]);
void ble_srand_set(const uint8_t in[BLE_IV_LEN]);
