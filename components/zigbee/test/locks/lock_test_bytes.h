// Byte helpers of the lock lines' tests: hex text both ways and AES-128-ECB as a lock does it.
#pragma once

#include <mbedtls/aes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace lockt {

using bytes = std::vector<uint8_t>;

inline bytes hexb(const std::string &h)
{
    bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back((uint8_t)strtoul(h.substr(i, 2).c_str(), nullptr, 16));
    return b;
}

inline std::string hexs(const bytes &b, bool upper = false)
{
    std::string s;
    char t[3];
    for (uint8_t c : b) {
        snprintf(t, sizeof t, upper ? "%02X" : "%02x", c);
        s += t;
    }
    return s;
}

// enc: PKCS#7-padded and encrypted; else decrypted whole blocks with the padding left on.
inline bytes aes_ecb(const uint8_t *key, const bytes &in, bool enc)
{
    bytes out = in;
    if (enc) {
        uint8_t pad = (uint8_t)(16 - in.size() % 16);
        out.insert(out.end(), pad, pad);
    }
    mbedtls_aes_context c;
    mbedtls_aes_init(&c);
    enc ? mbedtls_aes_setkey_enc(&c, key, 128) : mbedtls_aes_setkey_dec(&c, key, 128);
    for (size_t i = 0; i + 16 <= out.size(); i += 16)
        mbedtls_aes_crypt_ecb(&c, enc ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, &out[i], &out[i]);
    mbedtls_aes_free(&c);
    return out;
}

} // namespace lockt
