// The bare AES-128-GCM baselines of the envelope and frame benchmarks: one message with a key per
// iteration (context, key schedule, the additional data, a 16-byte tag), as a codec's own call
// costs at the least.
#pragma once

#include "bench_util.h"

#include <benchmark/benchmark.h>
#include <mbedtls/gcm.h>

#include <vector>

namespace pbench {

inline int gcm_once(int mode, const uint8_t *key, const uint8_t *aad, size_t aad_len, const uint8_t *in, size_t len,
                    uint8_t *out, uint8_t *tag)
{
    static const uint8_t iv[12] = {1};
    mbedtls_gcm_context g;
    mbedtls_gcm_init(&g);
    int r = mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, key, 128);
    if (r == 0 && mode == MBEDTLS_GCM_ENCRYPT)
        r = mbedtls_gcm_crypt_and_tag(&g, MBEDTLS_GCM_ENCRYPT, len, iv, sizeof iv, aad, aad_len, in, out, 16, tag);
    else if (r == 0)
        r = mbedtls_gcm_auth_decrypt(&g, len, iv, sizeof iv, aad, aad_len, tag, 16, in, out);
    mbedtls_gcm_free(&g);
    return r;
}

// Encrypts (or, with decrypt set, decrypts and verifies) len bytes once per iteration.
inline void gcm_baseline(benchmark::State &state, const uint8_t *key, const uint8_t *aad, size_t aad_len, size_t len,
                         bool decrypt)
{
    std::vector<uint8_t> in(len, 'x'), ct(len), out(len);
    uint8_t tag[16];
    if (gcm_once(MBEDTLS_GCM_ENCRYPT, key, aad, aad_len, in.data(), len, ct.data(), tag) != 0)
        return fail(state, "gcm failed");
    for (auto _ : state) {
        int r = decrypt ? gcm_once(MBEDTLS_GCM_DECRYPT, key, aad, aad_len, ct.data(), len, out.data(), tag)
                        : gcm_once(MBEDTLS_GCM_ENCRYPT, key, aad, aad_len, in.data(), len, out.data(), tag);
        if (r != 0)
            return fail(state, "gcm failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)len);
}

} // namespace pbench
