// The SoftAP's port 7001 link over OpenSSL: its 37-byte pre-shared key is longer than the 32 bytes
// Debian's mbedTLS takes. TLS 1.2 client, ECDHE-PSK-AES128-CBC-SHA256 only, over an accepted socket.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct ap_ossl_link;
// 0 and the link; a negative code (the socket stays the caller's) on failure.
int ap_ossl_connect(ap_ossl_link **out, int fd, const uint8_t *psk, size_t psk_len, const char *identity);
// Bytes read, 0 when the peer closed, negative on error.
int ap_ossl_read(ap_ossl_link *l, uint8_t *buf, uint32_t len);
// len when all was written, negative on error.
int ap_ossl_write(ap_ossl_link *l, const uint8_t *data, uint32_t len);
void ap_ossl_free(ap_ossl_link *l);
