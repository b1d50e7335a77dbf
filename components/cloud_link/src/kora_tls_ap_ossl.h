// The SoftAP's port 7001 link over OpenSSL: its 37-byte pre-shared key is longer than the 32 bytes
// Debian's mbedTLS takes. TLS 1.2 client, ECDHE-PSK-AES128-CBC-SHA256 only, over an accepted socket.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct ap_ossl_link;
// Sets the link up on fd (no I/O yet): 0 and the link, else a negative code and nothing in *out.
int ap_ossl_start(ap_ossl_link **out, int fd, const uint8_t *psk, size_t psk_len, const char *identity);
// One turn of the handshake: 0 done, KORA_TLS_HS_WANT_READ or KORA_TLS_HS_WANT_WRITE while a
// non-blocking socket waits, a negative code on failure (free the link then; the socket stays the
// caller's). Over a blocking socket one turn runs the whole handshake.
int ap_ossl_step(ap_ossl_link *l);
// Bytes read, 0 when the peer closed, negative on error.
int ap_ossl_read(ap_ossl_link *l, uint8_t *buf, uint32_t len);
// len when all was written, negative on error.
int ap_ossl_write(ap_ossl_link *l, const uint8_t *data, uint32_t len);
void ap_ossl_free(ap_ossl_link *l);
