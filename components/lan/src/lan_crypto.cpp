// Cipher, digest and random helpers of the LAN services, over mbedTLS and zlib.
#include "lan_crypto.h"

#include <mbedtls/aes.h>
#include <mbedtls/gcm.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <string.h>
#include <zlib.h>

#include "kora_tls_rand.h"

uint32_t lan_get_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void lan_put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

int lan_random_bytes(uint8_t *out, size_t n)
{
    int ret = kora_tls_drbg_random(nullptr, out, n);
    if (ret == -1 && kora_tls_rand_init() == 0)
        ret = kora_tls_drbg_random(nullptr, out, n);
    return ret;
}

int lan_random_mod255(uint8_t *out, size_t n)
{
    int r = lan_random_bytes(out, n);
    for (size_t i = 0; r == 0 && i < n; i++)
        out[i] = (uint8_t)(out[i] % 255);
    return r;
}

static int gcm_run(int mode, const uint8_t *key, uint32_t key_len, const uint8_t *nonce, const uint8_t *aad,
                   uint32_t aad_len, const uint8_t *in, uint32_t len, uint8_t *out, uint8_t *tag)
{
    if (key_len != LAN_KEY_LEN)
        return -2;
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    int ret = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 128);
    if (ret == 0) {
        if (mode == MBEDTLS_GCM_ENCRYPT)
            ret = mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, len, nonce, LAN_GCM_NONCE_LEN, aad, aad_len,
                                            in, out, LAN_GCM_TAG_LEN, tag);
        else
            ret = mbedtls_gcm_auth_decrypt(&gcm, len, nonce, LAN_GCM_NONCE_LEN, aad, aad_len, tag, LAN_GCM_TAG_LEN,
                                           in, out);
    }
    mbedtls_gcm_free(&gcm);
    return ret;
}

int lan_gcm_encrypt(const uint8_t *key, uint32_t key_len, const uint8_t *nonce, const uint8_t *aad,
                    uint32_t aad_len, const uint8_t *in, uint32_t len, uint8_t *out, uint8_t *tag)
{
    return gcm_run(MBEDTLS_GCM_ENCRYPT, key, key_len, nonce, aad, aad_len, in, len, out, tag);
}

int lan_gcm_decrypt(const uint8_t *key, uint32_t key_len, const uint8_t *nonce, const uint8_t *aad,
                    uint32_t aad_len, const uint8_t *in, uint32_t len, const uint8_t *tag, uint8_t *out)
{
    return gcm_run(MBEDTLS_GCM_DECRYPT, key, key_len, nonce, aad, aad_len, in, len, out, (uint8_t *)tag);
}

int lan_ecb_encrypt(const uint8_t *key, const uint8_t *in, uint32_t n, uint8_t *out)
{
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int ret = mbedtls_aes_setkey_enc(&aes, key, 128);
    uint32_t full = n / 16 * 16;
    for (uint32_t i = 0; ret == 0 && i < full; i += 16)
        ret = mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, in + i, out + i);
    if (ret == 0) {
        uint8_t last[16];
        uint8_t pad = (uint8_t)(16 - (n - full));
        for (uint32_t i = 0; i < 16; i++)
            last[i] = full + i < n ? in[full + i] : pad;
        ret = mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, last, out + full);
    }
    mbedtls_aes_free(&aes);
    return ret;
}

int lan_ecb_decrypt(const uint8_t *key, const uint8_t *in, uint32_t n, uint8_t *out)
{
    if (n == 0 || n % 16)
        return -2;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int ret = mbedtls_aes_setkey_dec(&aes, key, 128);
    for (uint32_t i = 0; ret == 0 && i < n; i += 16)
        ret = mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_DECRYPT, in + i, out + i);
    mbedtls_aes_free(&aes);
    return ret;
}

namespace {

// SHA-256 of the 64-byte pad followed by the message, in the caller's context.
int pad_digest(mbedtls_sha256_context *c, const uint8_t *pad, const uint8_t *msg, size_t len, uint8_t *out)
{
    int ret = mbedtls_sha256_starts_ret(c, 0);
    if (ret == 0)
        ret = mbedtls_sha256_update_ret(c, pad, 64);
    if (ret == 0 && len > 0)
        ret = mbedtls_sha256_update_ret(c, msg, len);
    if (ret == 0)
        ret = mbedtls_sha256_finish_ret(c, out);
    return ret;
}

} // namespace

// HMAC-SHA256 (RFC 2104) on the stack: every LAN RPC frame is signed and checked with it, so
// it holds no heap context. A key longer than the 64-byte block is hashed first.
int lan_hmac_sha256(const uint8_t *key, uint32_t key_len, const uint8_t *data, size_t len, uint8_t out[LAN_HMAC_LEN])
{
    enum { BLOCK = 64 };
    if ((key == nullptr && key_len > 0) || (data == nullptr && len > 0) || out == nullptr)
        return -1;
    uint8_t k[BLOCK] = {0};
    int ret = 0;
    if (key_len > BLOCK)
        ret = mbedtls_sha256_ret(key, key_len, k, 0);
    else if (key_len > 0)
        memcpy(k, key, key_len);
    uint8_t pad[BLOCK], inner[LAN_HMAC_LEN];
    mbedtls_sha256_context c;
    mbedtls_sha256_init(&c);
    for (int i = 0; i < BLOCK; i++)
        pad[i] = (uint8_t)(k[i] ^ 0x36);
    if (ret == 0)
        ret = pad_digest(&c, pad, data, len, inner);
    for (int i = 0; i < BLOCK; i++)
        pad[i] = (uint8_t)(k[i] ^ 0x5c);
    if (ret == 0)
        ret = pad_digest(&c, pad, inner, sizeof(inner), out);
    // Wiped: the pads, the inner hash and the state derive from the key.
    mbedtls_sha256_free(&c);
    mbedtls_platform_zeroize(k, sizeof(k));
    mbedtls_platform_zeroize(pad, sizeof(pad));
    mbedtls_platform_zeroize(inner, sizeof(inner));
    return ret == 0 ? 0 : -1;
}

uint32_t lan_crc32(const uint8_t *data, size_t len)
{
    uLong c = crc32(0L, Z_NULL, 0);
    while (len > 0) {
        uInt n = len > 0x40000000u ? 0x40000000u : (uInt)len;
        c = crc32(c, data, n);
        data += n;
        len -= n;
    }
    return (uint32_t)c;
}

int lan_mem_equal(const uint8_t *a, const uint8_t *b, size_t n)
{
    uint8_t d = 0;
    for (size_t i = 0; i < n; i++)
        d |= a[i] ^ b[i];
    return d == 0;
}
