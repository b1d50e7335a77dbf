// TLS 1.2 client of the gateway layer over mbedTLS: trust anchors, cipher suites, the handshake
// with its time limit, per-host session resumption and the SoftAP provisioning connection.
//
// Codes: 0 or a negative code. Codes of the TLS library are given in mbedTLS 3's numbering
// (kora_tls_err); -2 missing arguments, -3 no memory, -1 a missing network context.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kora_tls_rand.h"

// mbedTLS 3 numbering of the library codes this module's callers look at.
#define KORA_TLS_ERR_WANT_READ (-0x6900)
#define KORA_TLS_ERR_WANT_WRITE (-0x6880)
#define KORA_TLS_ERR_CRYPTO_IN_PROGRESS (-0x7000)
#define KORA_TLS_ERR_PEER_CLOSE_NOTIFY (-0x7880)
#define KORA_TLS_ERR_CERT_VERIFY_FAILED (-0x2700)
#define KORA_TLS_ERR_DECODE_ERROR (-0x7300)
#define KORA_TLS_ERR_BAD_INPUT_DATA (-0x7100)
#define KORA_TLS_ERR_HANDSHAKE_FAILURE (-0x6E00)
#define KORA_TLS_ERR_CONN_EOF (-0x7280)
// Socket receive callback during the handshake: no data within the time-out / the wait failed.
#define KORA_TLS_ERR_RECV_TIMEOUT (-100)
#define KORA_TLS_ERR_RECV_WAIT (-101)

// Event of the event callback: the server certificate failed verification; new trust anchors are
// needed for the connection named by the key text.
#define KORA_TLS_EVENT_NEED_CERTS 0

// Verification modes; only KORA_TLS_VERIFY_REQUIRED is accepted.
#define KORA_TLS_VERIFY_NONE 0
#define KORA_TLS_VERIFY_OPTIONAL 1
#define KORA_TLS_VERIFY_REQUIRED 2

// The handshake gives up after this many whole seconds of want-read/want-write.
#define KORA_TLS_HANDSHAKE_LIMIT_S 18
// Slots of the session cache.
#define KORA_TLS_SESSION_CACHE_SLOTS 8
// Longest key text of a connection ("host" or "host:port").
#define KORA_TLS_KEY_TEXT_MAX 143

typedef struct kora_tls_session kora_tls_session;
struct mbedtls_x509_crt;

// Data callbacks of the caller's network context (mbedTLS bio form): bytes, or a negative code
// that comes back unchanged from kora_tls_read / kora_tls_write.
typedef int (*kora_tls_send_cb)(void *ctx, const unsigned char *buf, size_t len);
typedef int (*kora_tls_recv_cb)(void *ctx, unsigned char *buf, size_t len);
// Event callback: event, the connection's key text twice.
typedef void (*kora_tls_event_cb)(int event, const char *key, const char *key2);
// Per-host trust-anchor provider: adds the host's own CA to the chain; 0 or a negative code.
typedef int (*kora_tls_third_ca_cb)(struct mbedtls_x509_crt *chain, const char *key);
// SoftAP PSK computation: fills 37 bytes of psk (40-byte buffer); 0 or a negative code.
typedef int (*kora_tls_ap_psk_calc_cb)(uint8_t *psk, uint32_t size);

// Set-up.
int kora_tls_init(kora_tls_event_cb cb);
int kora_tls_platform_init(void);
int kora_tls_load_local_ca(void);
int kora_tls_reg_constant(const char *uuid, const char *authkey, const char *psk_key);
void kora_tls_set_cert_loaded(int flag);
int kora_tls_set_custom_ca(const char *ca, uint32_t len); // len includes the terminating zero; null clears
int kora_tls_set_client_cert(const uint8_t *cert, uint32_t cert_len, const uint8_t *key, uint32_t key_len);
// Only KORA_TLS_VERIFY_REQUIRED is accepted; 0 and 1 give -2.
int kora_tls_set_verify_mode(int mode);
int kora_tls_parse_ca(struct mbedtls_x509_crt *chain, const uint8_t *data, uint32_t len);
void kora_tls_set_event_cb(kora_tls_event_cb cb);
kora_tls_event_cb kora_tls_get_event_cb(void);
void kora_tls_set_third_ca_cb(kora_tls_third_ca_cb cb);
void kora_tls_set_ap_psk_calc_cb(kora_tls_ap_psk_calc_cb cb);

// RNG callback for mbedTLS: uni_random_bytes.
int kora_tls_rand(void *ctx, unsigned char *buf, size_t len);

// Connections. A session stored in *out by kora_tls_connect is released by the caller with
// kora_tls_disconnect, also when the connect failed.
int kora_tls_connect(kora_tls_session **out, const char *host, int port, int verify_host, void *net_ctx,
                     kora_tls_send_cb send, kora_tls_recv_cb recv, int fd, uint32_t timeout_s);
int kora_tls_write(kora_tls_session *s, const uint8_t *data, uint32_t len); // len, or a negative code
int kora_tls_read(kora_tls_session *s, uint8_t *buf, uint32_t len);         // bytes, 0, or a code
int kora_tls_disconnect(kora_tls_session *s);

// SoftAP provisioning (ECDHE-PSK) on an accepted socket; on failure nothing is stored in *out. The
// computed key (37 bytes, identity uuid) or the fixed one (identity "psk_identity").
int kora_tls_psk_connect_fd(kora_tls_session **out, int fd, uint32_t timeout_s, int use_computed_psk);
// The same handshake stepped by its caller, so that one server can take several clients at once:
// start puts the socket in non-blocking mode and sends the first flight; each step goes on when
// the socket is ready. Both answer 0 once the handshake is done (the socket blocks again and the
// session serves as one of kora_tls_psk_connect_fd), KORA_TLS_HS_WANT_READ or
// KORA_TLS_HS_WANT_WRITE while it waits on the socket, else a negative code with the session
// released and *s null (the socket stays the caller's). The time limit is the caller's.
#define KORA_TLS_HS_WANT_READ 1
#define KORA_TLS_HS_WANT_WRITE 2
int kora_tls_psk_handshake_start(kora_tls_session **s, int fd, uint32_t timeout_s, int use_computed_psk);
int kora_tls_psk_handshake_step(kora_tls_session **s);
int kora_tls_read_ap(kora_tls_session *s, uint8_t *buf, uint32_t len); // 0 after close-notify
int kora_tls_write_ap(kora_tls_session *s, const uint8_t *data, uint32_t len);
int kora_tls_disconnect_ap(kora_tls_session *s);

// Session cache: sessions are kept per host, port and certificate path (a PSK session and a
// certificate session never share a slot), 8 slots without eviction. Frees every slot of the host.
void kora_tls_session_clear(const char *host);

// mbedTLS 2.28 code -> the mbedTLS 3 number of the same condition; other values unchanged.
int kora_tls_err(int ret);
