// The one place where mbedTLS 2.28's error codes become the numbers of mbedTLS 3, which the rest
// of the gateway layer expects. Version 3 folded most handshake-parsing codes into "decode error",
// renumbered a few and dropped others; codes of both versions with the same meaning and number
// (want-read, want-write, close-notify, bad input data, X.509 and crypto codes) pass unchanged, as
// do byte counts and the codes of our own callbacks.
#include "kora_tls.h"

#include <mbedtls/ssl.h>

namespace {

// mbedTLS 3 numbers that have no 2.28 name of the same value.
const int V3_DECODE_ERROR = -0x7300;
const int V3_HANDSHAKE_FAILURE = -0x6E00;
const int V3_ILLEGAL_PARAMETER = -0x6600;
const int V3_INTERNAL_ERROR = -0x6C00;

struct err_map {
    int v2;
    int v3;
};

const err_map ERR_MAP[] = {
    {MBEDTLS_ERR_SSL_UNKNOWN_CIPHER, V3_ILLEGAL_PARAMETER},
    {MBEDTLS_ERR_SSL_NO_CIPHER_CHOSEN, V3_HANDSHAKE_FAILURE},
    {MBEDTLS_ERR_SSL_CERTIFICATE_TOO_LARGE, V3_DECODE_ERROR},
    {MBEDTLS_ERR_SSL_CERTIFICATE_REQUIRED, V3_HANDSHAKE_FAILURE},
    {MBEDTLS_ERR_SSL_PEER_VERIFY_FAILED, V3_HANDSHAKE_FAILURE},
    {MBEDTLS_ERR_SSL_BAD_HS_CLIENT_HELLO, V3_DECODE_ERROR},
    {MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO, V3_DECODE_ERROR},
    {MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE_REQUEST, V3_DECODE_ERROR},
    {MBEDTLS_ERR_SSL_BAD_HS_SERVER_KEY_EXCHANGE, V3_DECODE_ERROR},
    {MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO_DONE, V3_DECODE_ERROR},
    {MBEDTLS_ERR_SSL_BAD_HS_CLIENT_KEY_EXCHANGE, V3_DECODE_ERROR},
    {MBEDTLS_ERR_SSL_BAD_HS_CLIENT_KEY_EXCHANGE_RP, V3_DECODE_ERROR},
    {MBEDTLS_ERR_SSL_BAD_HS_CLIENT_KEY_EXCHANGE_CS, V3_DECODE_ERROR},
    {MBEDTLS_ERR_SSL_BAD_HS_CERTIFICATE_VERIFY, V3_DECODE_ERROR},
    {MBEDTLS_ERR_SSL_BAD_HS_CHANGE_CIPHER_SPEC, V3_DECODE_ERROR},
    {MBEDTLS_ERR_SSL_BAD_HS_FINISHED, V3_DECODE_ERROR},
    {MBEDTLS_ERR_SSL_BAD_HS_NEW_SESSION_TICKET, V3_DECODE_ERROR},
    {MBEDTLS_ERR_SSL_HW_ACCEL_FAILED, V3_INTERNAL_ERROR},
    {MBEDTLS_ERR_SSL_HW_ACCEL_FALLTHROUGH, V3_INTERNAL_ERROR},
    {MBEDTLS_ERR_SSL_COMPRESSION_FAILED, V3_INTERNAL_ERROR},
    {MBEDTLS_ERR_SSL_NO_USABLE_CIPHERSUITE, V3_HANDSHAKE_FAILURE},
    {MBEDTLS_ERR_SSL_INVALID_VERIFY_HASH, V3_DECODE_ERROR},
    {MBEDTLS_ERR_SSL_CONTINUE_PROCESSING, V3_INTERNAL_ERROR},
};

} // namespace

int kora_tls_err(int ret) {
    if (ret >= 0) return ret;
    for (const err_map &m : ERR_MAP) {
        if (m.v2 == ret) return m.v3;
    }
    return ret;
}
