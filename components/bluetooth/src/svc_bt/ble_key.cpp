// Message keys and ciphers of the gateway's BLE service. Every call works on its own stack
// buffers, so encryptions in several threads and a decryption may overlap; srand is the one
// shared value, copied in and out under its own lock.
#include "ble_key.h"

#include "pal_log.h"

#include <mbedtls/aes.h>
#include <mbedtls/md5.h>

#include <mutex>
#include <string.h>

namespace {

std::mutex s_srand_mu;
uint8_t s_srand[BLE_IV_LEN];

bool all_zero(const uint8_t *p, uint32_t n)
{
    if (!p)
        return true;
    for (uint32_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

// AES-128-CBC in either direction; 0, or -1 on an empty length, one that is not a multiple of 16
// or a cipher failure.
int aes_cbc(int dir, const uint8_t key[16], const uint8_t iv_in[16], const uint8_t *in, uint32_t len, uint8_t *out)
{
    if (len == 0 || len % 16)
        return -1;
    uint8_t iv[16];
    memcpy(iv, iv_in, sizeof iv);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    int r = dir == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&ctx, key, 128) : mbedtls_aes_setkey_dec(&ctx, key, 128);
    if (r == 0)
        r = mbedtls_aes_crypt_cbc(&ctx, dir, len, iv, in, out);
    mbedtls_aes_free(&ctx);
    return r == 0 ? 0 : -1;
}

int aes_ecb_enc(const uint8_t key[16], const uint8_t *in, uint32_t len, uint8_t *out)
{
    if (len % 16)
        return -1;
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    int r = mbedtls_aes_setkey_enc(&ctx, key, 128);
    for (uint32_t i = 0; r == 0 && i < len; i += 16)
        r = mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, in + i, out + i);
    mbedtls_aes_free(&ctx);
    return r == 0 ? 0 : -1;
}

// key = IV = MD5(material); CBC of the block.
int md5_key_cbc(const uint8_t *mat, uint32_t mat_len, const uint8_t *block, uint32_t block_len, uint8_t *out)
{
    if (block_len % 16)
        return 0;
    uint8_t key[16];
    if (mbedtls_md5_ret(mat, mat_len, key) != 0)
        return 0;
    int r = aes_cbc(MBEDTLS_AES_ENCRYPT, key, key, block, block_len, out);
    memset(key, 0, sizeof key);
    return r == 0 ? 1 : 0;
}

} // namespace

void ble_srand_get(uint8_t out[BLE_IV_LEN])
{
    std::lock_guard<std::mutex> g(s_srand_mu);
    memcpy(out, s_srand, BLE_IV_LEN);
}

void ble_srand_set(const uint8_t in[BLE_IV_LEN])
{
    std::lock_guard<std::mutex> g(s_srand_mu);
    memcpy(s_srand, in, BLE_IV_LEN);
}

uint32_t ble_pad16(uint8_t *buf, uint32_t len)
{
    uint32_t n = len % 16;
    if (n == 0)
        return len;
    n = 16 - n;
    memset(buf + len, (int)n, n);
    return len + n;
}

int aes_generate_key1(const uint8_t key[BLE_KEY_LEN], const uint8_t *in, uint32_t len, uint8_t out[BLE_KEY_LEN])
{
    if (len == 0 || len % 16 || len > 64)
        return 0;
    static const uint8_t zero_iv[16] = {0};
    uint8_t ct[64];
    int r = aes_cbc(MBEDTLS_AES_ENCRYPT, key, zero_iv, in, len, ct);
    if (r == 0)
        memcpy(out, ct + len - 16, BLE_KEY_LEN);
    memset(ct, 0, sizeof ct);
    return r == 0 ? 1 : 0;
}

int ble_key_generate(const ble_key_src *src, uint8_t mode, uint8_t key[BLE_KEY_LEN])
{
    if (mode > BLE_ENC_MODE_MAX || !src)
        return 0;
    if (mode == BLE_ENC_NONE)
        return 1;
    uint8_t mat[BLE_KEY_LEN + 2 * BLE_RAND_LEN];
    uint32_t n = 0;
    int ok = 0;
    if (mode <= BLE_ENC_K1_PAIR_USER) {
        if (!src->auth_key)
            return 0;
        uint8_t in[BLE_AUTH_KEY_LEN + BLE_IV_LEN];
        memcpy(in, src->auth_key, BLE_AUTH_KEY_LEN);
        ble_srand_get(in + BLE_AUTH_KEY_LEN);
        ok = aes_generate_key1(src->auth_key, in, sizeof in, mat);
        memset(in, 0, sizeof in);
        if (!ok) {
            PR_ERR("aes_generate_key1 err");
            return 0;
        }
        if (mode == BLE_ENC_K1) {
            memcpy(key, mat, BLE_KEY_LEN);
            memset(mat, 0, sizeof mat);
            PR_DEBUG("got key, mode:%d", mode);
            return 1;
        }
        n = BLE_KEY_LEN;
    } else {
        if (!src->login_key)
            return 0;
        memcpy(mat, src->login_key, BLE_RAND_LEN);
        n = BLE_RAND_LEN;
    }
    ok = 0;
    if (mode == BLE_ENC_K1_PAIR || mode == BLE_ENC_K1_PAIR_USER || mode == BLE_ENC_LOGIN_PAIR) {
        if (all_zero(src->pair_rand, BLE_RAND_LEN)) {
            PR_ERR("ble_key_generate err, pair_rand is not same");
            goto out;
        }
        memcpy(mat + n, src->pair_rand, BLE_RAND_LEN);
        n += BLE_RAND_LEN;
    }
    if (mode == BLE_ENC_K1_PAIR_USER) {
        if (all_zero(src->user_rand, BLE_RAND_LEN)) {
            PR_ERR("ble_key_generate err, not user_rand");
            goto out;
        }
        memcpy(mat + n, src->user_rand, BLE_RAND_LEN);
        n += BLE_RAND_LEN;
    }
    ok = mbedtls_md5_ret(mat, n, key) == 0 ? 1 : 0;
    if (ok)
        PR_DEBUG("got key, mode:%d", mode);
out:
    memset(mat, 0, sizeof mat);
    return ok;
}

int ble_frame_encrypt(const ble_key_src *src, uint8_t mode, const uint8_t iv[BLE_IV_LEN], uint8_t *body,
                      uint32_t len, uint32_t *out_len, uint8_t *out)
{
    if (mode > BLE_ENC_MODE_MAX)
        return 2;
    if (mode == BLE_ENC_NONE) {
        if (len)
            memmove(out, body, len);
        *out_len = len;
        return 0;
    }
    uint32_t padded = ble_pad16(body, len);
    uint8_t key[BLE_KEY_LEN];
    if (!ble_key_generate(src, mode, key)) {
        PR_ERR("key err");
        return 4;
    }
    int r = aes_cbc(MBEDTLS_AES_ENCRYPT, key, iv, body, padded, out);
    memset(key, 0, sizeof key);
    if (r != 0)
        return 3;
    *out_len = padded;
    return 0;
}

int ble_frame_decrypt(const ble_key_src *src, const uint8_t *env, uint32_t len, uint32_t *out_len, uint8_t *out)
{
    if (!env || len <= BLE_IV_LEN)
        return 1;
    uint8_t mode = env[0];
    if (mode > BLE_ENC_MODE_MAX)
        return 2;
    if (mode == BLE_ENC_NONE) {
        memmove(out, env + 1, len - 1);
        *out_len = len - 1;
        return 0;
    }
    const uint8_t *iv = env + 1;
    if (mode == BLE_ENC_K1)
        ble_srand_set(iv);
    uint8_t key[BLE_KEY_LEN];
    if (!ble_key_generate(src, mode, key))
        return 4;
    uint32_t ct_len = len - 1 - BLE_IV_LEN;
    int r = aes_cbc(MBEDTLS_AES_DECRYPT, key, iv, env + 1 + BLE_IV_LEN, ct_len, out);
    memset(key, 0, sizeof key);
    if (r != 0)
        return 3;
    *out_len = ct_len;
    return 0;
}

int ble_regist_key_make(uint8_t out[BLE_KEY_LEN], const uint8_t *auth_key)
{
    uint8_t srand[BLE_IV_LEN];
    ble_srand_get(srand);
    if (!auth_key || aes_ecb_enc(auth_key, srand, sizeof srand, out) != 0) {
        PR_ERR("regist key generat err");
        return 0;
    }
    return 1;
}

int ble_dev_id_key_encrypt(const char *text, uint32_t text_len, const uint8_t *block, uint32_t block_len,
                           uint8_t *out)
{
    if (!text || text_len > 64)
        return 0;
    return md5_key_cbc((const uint8_t *)text, text_len, block, block_len, out);
}

int ble_md5_key_encrypt(const uint8_t *mat, uint32_t mat_len, const uint8_t *block, uint32_t block_len,
                        uint8_t *out)
{
    if (!mat || mat_len <= 3)
        return 0;
    return md5_key_cbc(mat, mat_len, block, block_len, out);
}

void ble_hex_encode(const uint8_t *in, uint32_t count, char *out)
{
    static const char hex[] = "0123456789abcdef";
    for (uint32_t i = 0; i < count; i++) {
        out[2 * i] = hex[in[i] >> 4];
        out[2 * i + 1] = hex[in[i] & 0x0F];
    }
    out[2 * count] = 0;
}

int ble_hex_ecb_encrypt(const uint8_t key[BLE_KEY_LEN], const uint8_t *in, uint32_t count, uint8_t *out)
{
    uint32_t text = 2 * count + 1;
    uint32_t padded = text % 16 ? text + 16 - text % 16 : text;
    if (padded >= 256)
        return 2;
    uint8_t *buf = out + 1;
    ble_hex_encode(in, count, (char *)buf);
    ble_pad16(buf, text);
    if (aes_ecb_enc(key, buf, padded, buf) != 0)
        return 2;
    out[0] = (uint8_t)padded;
    return 0;
}
