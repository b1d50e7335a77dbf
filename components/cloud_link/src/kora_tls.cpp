// TLS client over mbedTLS 2.28: trust anchors, cipher suites, the bounded handshake, the per-host
// session cache, the server PSK identity-hint check and the SoftAP provisioning connection.
#include "kora_tls.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mbedtls/base64.h>
#include <mbedtls/debug.h>
#include <mbedtls/platform.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "kora_cloud_cfg.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_system.h"
#include "uni_time.h"
#include "uni_utilities.h"

namespace {

// mbedTLS debug lines above this level dump handshake buffers (keys, premaster secrets): never.
const int TLS_DEBUG_MAX = 1;
const char SYSTEM_CA_PATH[] = "/etc/ssl/certs";
const char AP_PSK_IDENTITY[] = "psk_identity";

// The server PSK identity hint: tls_hint_prefix followed by a 16-byte tail.
const size_t HINT_LEN = 37;
const size_t HINT_PREFIX_LEN = 21;
const size_t HINT_TAIL_LEN = HINT_LEN - HINT_PREFIX_LEN;

const size_t SETTING_MAX = 64;

const int SUITES_CERT[] = {MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA, MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256,
                           0};
const int SUITES_PSK[] = {MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA256, 0};
const int SUITES_AP[] = {MBEDTLS_TLS_ECDHE_PSK_WITH_AES_128_CBC_SHA256, 0};

// The port 7001 key (PBKDF2 output): 37 bytes, in a 40-byte buffer of the calculator.
const size_t AP_COMPUTED_PSK_LEN = 37;
const size_t AP_COMPUTED_PSK_BUF = 40;
// Debian's build caps mbedtls_ssl_conf_psk at MBEDTLS_PSK_MAX_LEN (32) bytes, so ap_conf_psk puts
// the longer key in place itself. The key exchange writes the ECDHE-PSK premaster (two length
// fields, a shared secret of at most MBEDTLS_ECP_MAX_BYTES, the key) bounds-checked into a buffer
// of MBEDTLS_PREMASTER_SIZE bytes, which the DHE suites make 1 KiB: the 37 bytes fit there.
static_assert(MBEDTLS_PREMASTER_SIZE >= 4 + MBEDTLS_ECP_MAX_BYTES + AP_COMPUTED_PSK_LEN,
              "the 37-byte SoftAP key does not fit the library's ECDHE-PSK premaster");
// The groups the port 7001 link offers, in OpenSSL's default order (the library that served the
// link before): the phone's server picks among them as it did then.
const mbedtls_ecp_group_id CURVES_AP_COMPUTED[] = {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1,
                                                   MBEDTLS_ECP_DP_CURVE448,   MBEDTLS_ECP_DP_SECP521R1,
                                                   MBEDTLS_ECP_DP_SECP384R1,  MBEDTLS_ECP_DP_NONE};

// TLS record and handshake constants of the hint scanner.
const uint8_t REC_CHANGE_CIPHER_SPEC = 20;
const uint8_t REC_HANDSHAKE = 22;
const uint8_t HS_SERVER_HELLO = 2;
const uint8_t HS_SERVER_KEY_EXCHANGE = 12;
const uint8_t HS_SERVER_HELLO_DONE = 14;
// Leading bytes of a handshake message body kept for the checks (a ServerHello up to its suite,
// a ServerKeyExchange up to the end of a 37-byte hint).
const size_t HS_KEEP = 80;

// Scanner of the server's plaintext handshake records: finds the negotiated suite and checks the
// PSK identity hint of a PSK suite before the library parses it. It sees the bytes exactly as the
// library receives them, in any chunking.
struct hint_scan {
    bool done;          // the server's ChangeCipherSpec: what follows is encrypted
    uint8_t rec_hdr[5]; // record header being read
    uint8_t rec_hdr_len;
    uint8_t rec_type;
    uint32_t rec_left; // body bytes of the current record still to come
    uint8_t msg_hdr[4]; // handshake message header being read
    uint8_t msg_hdr_len;
    uint32_t msg_left; // body bytes of the current message still to come
    uint32_t msg_len;
    uint8_t msg[HS_KEEP];
    int suite;
    bool hint_ok;
};

struct cache_slot {
    bool in_use;
    char host[KORA_TLS_KEY_TEXT_MAX + 2];
    int port;
    int cert_path;
    mbedtls_ssl_session session;
};

// The process-wide state of the TLS client.
struct tls_module {
    bool platform;
    int verify_mode = KORA_TLS_VERIFY_REQUIRED;
    volatile int cert_path = 1;
    kora_tls_event_cb event_cb;
    kora_tls_third_ca_cb third_ca_cb;
    kora_tls_ap_psk_calc_cb ap_psk_calc;
    const char *uuid;
    const char *authkey;
    const char *psk_key;
    // Trust anchors (under ca_lock).
    uint32_t local_ca_cnt;
    uint8_t **local_ca;
    uint32_t *local_ca_len;
    char *custom_ca;
    uint32_t custom_ca_len;
    uint8_t *client_cert;
    uint32_t client_cert_len;
    uint8_t *client_key;
    uint32_t client_key_len;
    // Session cache (under cache_mutex).
    MUTEX_HANDLE cache_mutex;
    cache_slot cache[KORA_TLS_SESSION_CACHE_SLOTS];
};

tls_module s_tls;
// The trust-anchor lists are replaced while connects of other threads read them.
pthread_mutex_t s_ca_lock = PTHREAD_MUTEX_INITIALIZER;

} // namespace

struct kora_tls_session {
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca;
    mbedtls_x509_crt client_cert;
    mbedtls_pk_context client_key;
    int socket_fd;
    uint32_t timeout_s;
    MUTEX_HANDLE write_mutex;
    MUTEX_HANDLE read_mutex;
    // Handshake transport: the socket (socket_fd >= 0) or the caller's callbacks.
    void *net_ctx;
    kora_tls_send_cb net_send;
    kora_tls_recv_cb net_recv;
    bool check_hint;
    uint8_t hint_tail[HINT_TAIL_LEN];
    hint_scan scan;
    bool nonblock;      // a SoftAP handshake stepped by its caller: the socket callbacks never wait
};

namespace {

void debug_cb(void *ctx, int level, const char *file, int line, const char *str) {
    (void)ctx;
    (void)level;
    (void)file;
    pal_log_print_raw("%s %d:%s", "", line, str);
}

uint32_t now_s() {
    uint32_t sec = 0;
    uni_get_system_time(&sec, nullptr);
    return sec;
}

// The key text of a connection: the host alone for port 443, else "host:port".
void make_key_text(char *out, size_t size, const char *host, int port) {
    if (port == 443)
        snprintf(out, size, "%s", host ? host : "");
    else
        snprintf(out, size, "%s:%d", host ? host : "", port);
}

// ---- session cache: keyed by host, port and certificate path ----

bool slot_matches(const cache_slot &c, const char *host, int port, int cert_path) {
    return c.in_use && c.port == port && c.cert_path == cert_path &&
           strncmp(c.host, host, KORA_TLS_KEY_TEXT_MAX + 1) == 0;
}

void session_save(mbedtls_ssl_context *ssl, const char *host, int port, int cert_path) {
    if (!s_tls.cache_mutex) return;
    pal_mutex_lock(s_tls.cache_mutex);
    int idx = -1;
    for (int i = 0; i < KORA_TLS_SESSION_CACHE_SLOTS && idx < 0; i++) {
        if (slot_matches(s_tls.cache[i], host, port, cert_path)) idx = i;
    }
    for (int i = KORA_TLS_SESSION_CACHE_SLOTS - 1; i >= 0 && idx < 0; i--) {
        if (!s_tls.cache[i].in_use) idx = i;
    }
    if (idx >= 0) {
        cache_slot &c = s_tls.cache[idx];
        if (mbedtls_ssl_get_session(ssl, &c.session) == 0) {
            if (!c.in_use) {
                snprintf(c.host, sizeof c.host, "%.*s", KORA_TLS_KEY_TEXT_MAX + 1, host);
                c.port = port;
                c.cert_path = cert_path;
                c.in_use = true;
            }
        }
    }
    pal_mutex_unlock(s_tls.cache_mutex);
}

void session_load(mbedtls_ssl_context *ssl, const char *host, int port, int cert_path) {
    if (!s_tls.cache_mutex) return;
    pal_mutex_lock(s_tls.cache_mutex);
    for (cache_slot &c : s_tls.cache) {
        if (slot_matches(c, host, port, cert_path)) mbedtls_ssl_set_session(ssl, &c.session);
    }
    pal_mutex_unlock(s_tls.cache_mutex);
}

// ---- server identity-hint check ----

// What the system does with an accepted hint: the tail is kept in the session. The handshake
// itself continues with the configured PSK.
void kora_tls_psk_hint_cb(kora_tls_session *s) { (void)s; }

// Checks one complete handshake message of the server; 0 or the handshake's failure code.
int scan_message(kora_tls_session *s) {
    hint_scan &h = s->scan;
    size_t kept = h.msg_len < HS_KEEP ? h.msg_len : HS_KEEP;
    switch (h.msg_hdr[0]) {
    case HS_SERVER_HELLO:
        // version(2) random(32) session id length(1) session id, cipher suite(2)
        if (kept >= 35) {
            size_t at = 35 + h.msg[34];
            if (at + 2 <= kept) h.suite = (h.msg[at] << 8) | h.msg[at + 1];
        }
        return 0;
    case HS_SERVER_KEY_EXCHANGE: {
        if (h.suite != MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA256) return 0;
        // A malformed hint is left to the library, which reports the decode error.
        if (h.msg_len < 2) return 0;
        size_t hint_len = ((size_t)h.msg[0] << 8) | h.msg[1];
        if (hint_len > h.msg_len - 2) return 0;
        char prefix[SETTING_MAX];
        int n = kora_cloud_cfg_get_str(KORA_CFG_TLS_HINT_PREFIX, prefix, sizeof prefix);
        if (n != (int)HINT_PREFIX_LEN || hint_len != HINT_LEN || memcmp(h.msg + 2, prefix, HINT_PREFIX_LEN) != 0) {
            PR_ERR("server psk identity hint refused, len %d", (int)hint_len);
            return KORA_TLS_ERR_BAD_INPUT_DATA;
        }
        memcpy(s->hint_tail, h.msg + 2 + HINT_PREFIX_LEN, HINT_TAIL_LEN);
        h.hint_ok = true;
        kora_tls_psk_hint_cb(s);
        return 0;
    }
    case HS_SERVER_HELLO_DONE:
        // A PSK server must identify itself with a hint; one that sends none is refused.
        if (h.suite == MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA256 && !h.hint_ok) {
            PR_ERR("server psk identity hint missing");
            return KORA_TLS_ERR_BAD_INPUT_DATA;
        }
        return 0;
    default: return 0;
    }
}

// Feeds received bytes to the scanner; 0 or the failure code.
int scan_bytes(kora_tls_session *s, const uint8_t *p, size_t n) {
    hint_scan &h = s->scan;
    while (n > 0 && !h.done) {
        if (h.rec_left == 0) {
            h.rec_hdr[h.rec_hdr_len++] = *p++;
            n--;
            if (h.rec_hdr_len == sizeof h.rec_hdr) {
                h.rec_type = h.rec_hdr[0];
                h.rec_left = ((uint32_t)h.rec_hdr[3] << 8) | h.rec_hdr[4];
                h.rec_hdr_len = 0;
                if (h.rec_type == REC_CHANGE_CIPHER_SPEC) h.done = true;
            }
            continue;
        }
        size_t take = n < h.rec_left ? n : h.rec_left;
        if (h.rec_type == REC_HANDSHAKE) {
            for (size_t i = 0; i < take; i++) {
                uint8_t b = p[i];
                if (h.msg_left == 0 && h.msg_hdr_len < sizeof h.msg_hdr) {
                    h.msg_hdr[h.msg_hdr_len++] = b;
                    if (h.msg_hdr_len == sizeof h.msg_hdr) {
                        h.msg_len = ((uint32_t)h.msg_hdr[1] << 16) | ((uint32_t)h.msg_hdr[2] << 8) | h.msg_hdr[3];
                        h.msg_left = h.msg_len;
                        if (h.msg_len == 0) {
                            h.msg_hdr_len = 0;
                            int ret = scan_message(s);
                            if (ret) return ret;
                        }
                    }
                    continue;
                }
                uint32_t at = h.msg_len - h.msg_left;
                if (at < HS_KEEP) h.msg[at] = b;
                if (--h.msg_left == 0) {
                    h.msg_hdr_len = 0;
                    int ret = scan_message(s);
                    if (ret) return ret;
                }
            }
        }
        p += take;
        n -= take;
        h.rec_left -= (uint32_t)take;
    }
    return 0;
}

// ---- handshake transport ----

int socket_send(kora_tls_session *s, const unsigned char *buf, size_t len) {
    int ret = kora_hal_net_send(s->socket_fd, buf, (uint32_t)len);
    if (ret >= 0) return ret;
    if (s->nonblock && pal_net_would_block(s->socket_fd)) return MBEDTLS_ERR_SSL_WANT_WRITE;
    int err = pal_net_get_errno();
    PR_ERR("__kora_tls_socket_send_cb errr %d %d", ret, err);
    if (err == PAL_NET_ERR_INTR || err == PAL_NET_ERR_AGAIN) {
        pal_system_sleep(100);
        ret = kora_hal_net_send(s->socket_fd, buf, (uint32_t)len);
        if (ret < 0) PR_ERR("__kora_tls_socket_send_cb errr %d %d", ret, pal_net_get_errno());
    }
    return ret;
}

int socket_recv(kora_tls_session *s, unsigned char *buf, size_t len) {
    if (s->nonblock) {
        int n = kora_hal_net_recv(s->socket_fd, buf, (uint32_t)len);
        return n < 0 && pal_net_would_block(s->socket_fd) ? MBEDTLS_ERR_SSL_WANT_READ : n;
    }
    int ret = pal_net_wait_readable(s->socket_fd, (int)(s->timeout_s * 1000));
    if (ret > 0) return kora_hal_net_recv(s->socket_fd, buf, (uint32_t)len);
    PR_ERR("select fail.%d", ret);
    return ret - 100;
}

int hs_send(void *ctx, const unsigned char *buf, size_t len) {
    kora_tls_session *s = (kora_tls_session *)ctx;
    return s->socket_fd >= 0 ? socket_send(s, buf, len) : s->net_send(s->net_ctx, buf, len);
}

int hs_recv(void *ctx, unsigned char *buf, size_t len) {
    kora_tls_session *s = (kora_tls_session *)ctx;
    int ret = s->socket_fd >= 0 ? socket_recv(s, buf, len) : s->net_recv(s->net_ctx, buf, len);
    if (ret > 0 && s->check_hint) {
        int bad = scan_bytes(s, buf, (size_t)ret);
        if (bad) return bad;
    }
    return ret;
}

void session_init(kora_tls_session *s) {
    mbedtls_ssl_init(&s->ssl);
    mbedtls_ssl_config_init(&s->conf);
    mbedtls_x509_crt_init(&s->ca);
    mbedtls_x509_crt_init(&s->client_cert);
    mbedtls_pk_init(&s->client_key);
    s->socket_fd = -1;
}

void session_free_tls(kora_tls_session *s) {
    mbedtls_x509_crt_free(&s->ca);
    mbedtls_x509_crt_free(&s->client_cert);
    mbedtls_pk_free(&s->client_key);
    mbedtls_ssl_free(&s->ssl);
    mbedtls_ssl_config_free(&s->conf);
}

int conf_client(kora_tls_session *s) {
    int ret = mbedtls_ssl_config_defaults(&s->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) return ret;
    mbedtls_ssl_conf_dbg(&s->conf, debug_cb, nullptr);
    mbedtls_ssl_conf_rng(&s->conf, kora_tls_rand, nullptr);
    mbedtls_ssl_conf_min_version(&s->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(&s->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    return 0;
}

// The built-in trust anchor: the configured CA file, or the system's CA store.
int parse_builtin_ca(mbedtls_x509_crt *chain) {
    char path[256];
    int ret;
    if (kora_cloud_cfg_get_str(KORA_CFG_TLS_ROOT_CA, path, sizeof path) > 0)
        ret = mbedtls_x509_crt_parse_file(chain, path);
    else
        ret = mbedtls_x509_crt_parse_path(chain, SYSTEM_CA_PATH);
    // A store where some files are not certificates still serves with the ones that parsed; one
    // where none parsed is a format error.
    if (ret > 0) ret = chain->version != 0 ? 0 : MBEDTLS_ERR_X509_INVALID_FORMAT;
    return ret;
}

// Trust anchors of a certificate-path connect; the last parse decides.
int load_trust(kora_tls_session *s, const char *key_text) {
    int ret;
    pthread_mutex_lock(&s_ca_lock);
    if (s_tls.custom_ca) {
        PR_DEBUG("load custom cert.");
        ret = kora_tls_parse_ca(&s->ca, (const uint8_t *)s_tls.custom_ca, s_tls.custom_ca_len);
    } else {
        PR_DEBUG("load kora cert.");
        ret = parse_builtin_ca(&s->ca);
        for (uint32_t i = 0; i < s_tls.local_ca_cnt; i++) {
            ret = mbedtls_x509_crt_parse_der(&s->ca, s_tls.local_ca[i], s_tls.local_ca_len[i]);
            PR_DEBUG("parse crt <%d> len <%d> ret <%d>", (int)i, (int)s_tls.local_ca_len[i], ret);
            if (ret != 0) PR_ERR("cert <%d> parse fail. ret: %x %d", (int)i, -ret, ret);
        }
        if (s_tls.third_ca_cb) {
            int op_ret = s_tls.third_ca_cb(&s->ca, key_text);
            if (op_ret != 0) PR_ERR("third cloud cert parse fail. op_ret: %x", op_ret);
        }
    }
    pthread_mutex_unlock(&s_ca_lock);
    if (ret != 0) return ret;
    mbedtls_ssl_conf_ca_chain(&s->conf, &s->ca, nullptr);

    pthread_mutex_lock(&s_ca_lock);
    if (s_tls.client_cert && s_tls.client_key) {
        PR_DEBUG("load client cert.");
        ret = mbedtls_x509_crt_parse(&s->client_cert, s_tls.client_cert, s_tls.client_cert_len);
        if (ret != 0) {
            PR_ERR("client cert parse fail. ret: %d", ret);
        } else {
            PR_DEBUG("load client pkey.");
            ret = mbedtls_pk_parse_key(&s->client_key, s_tls.client_key, s_tls.client_key_len, nullptr, 0);
            if (ret != 0) PR_ERR("client pkey parse fail. ret: %d", ret);
        }
        if (ret == 0) {
            ret = mbedtls_ssl_conf_own_cert(&s->conf, &s->client_cert, &s->client_key);
            if (ret != 0) PR_ERR("set client cert && pkey fail ret: %d", ret);
        }
    }
    pthread_mutex_unlock(&s_ca_lock);
    return ret;
}

void free_local_ca_locked() {
    for (uint32_t i = 0; i < s_tls.local_ca_cnt; i++) pal_free(s_tls.local_ca[i]);
    pal_free(s_tls.local_ca);
    pal_free(s_tls.local_ca_len);
    s_tls.local_ca = nullptr;
    s_tls.local_ca_len = nullptr;
    s_tls.local_ca_cnt = 0;
}

// A heap copy of len bytes, or null.
uint8_t *copy_bytes(const void *data, uint32_t len) {
    uint8_t *p = (uint8_t *)pal_malloc(len);
    if (p) memcpy(p, data, len);
    return p;
}

} // namespace

// ---- set-up ----

int kora_tls_platform_init(void) {
    if (s_tls.platform) return 0;
    // The library's own threading (pthread) and allocator serve as they are built; only its debug
    // output is bounded here.
    mbedtls_debug_set_threshold(TLS_DEBUG_MAX);
    s_tls.platform = true;
    return 0;
}

int kora_tls_init(kora_tls_event_cb cb) {
    s_tls.event_cb = cb;
    s_tls.verify_mode = KORA_TLS_VERIFY_REQUIRED;
    s_tls.cert_path = 1;
    int ret = kora_tls_platform_init();
    if (ret != 0) return ret;
    if (!s_tls.cache_mutex) {
        for (cache_slot &c : s_tls.cache) {
            mbedtls_ssl_session_init(&c.session);
            c.in_use = false;
        }
        ret = pal_mutex_create_init(&s_tls.cache_mutex);
        if (ret != 0) {
            PR_ERR("mutex create Fail. %d", ret);
            return ret;
        }
    }
    return 0;
}

int kora_tls_load_local_ca(void) {
    pthread_mutex_lock(&s_ca_lock);
    free_local_ca_locked();
    uint8_t *text = nullptr;
    uint32_t len = 0;
    if (wd_common_read("tls_ca_cnt", &text, &len) != 0 || !text) {
        PR_DEBUG("load tls_ca_cnt fail. no ca in local db");
        pthread_mutex_unlock(&s_ca_lock);
        return 0;
    }
    char num[16] = {0};
    memcpy(num, text, len < sizeof num - 1 ? len : sizeof num - 1);
    int cnt = atoi(num);
    PR_DEBUG("tls_ca_cnt:%s and parse:%d", num, cnt);
    wd_common_free(text);
    int ret = 0;
    if (cnt > 0) {
        uint8_t **ders = (uint8_t **)pal_calloc((size_t)cnt, sizeof(uint8_t *));
        uint32_t *lens = (uint32_t *)pal_calloc((size_t)cnt, sizeof(uint32_t));
        if (!ders || !lens) {
            PR_ERR("malloc der array fail. %d", cnt);
            ret = -3;
        }
        for (int i = 0; ret == 0 && i < cnt; i++) {
            char key[24];
            snprintf(key, sizeof key, "tls_ca%d", i);
            if (wd_common_read(key, &text, &len) != 0 || !text) {
                PR_ERR("read %s fail.", key);
                ret = -6;
                break;
            }
            size_t b64_len = strnlen((const char *)text, len);
            size_t out_len = 0;
            ders[i] = (uint8_t *)pal_malloc(len ? len : 1);
            if (!ders[i]) {
                PR_ERR("malloc der fail. %s %d", key, (int)len);
                ret = -3;
            } else if (mbedtls_base64_decode(ders[i], len, &out_len, text, b64_len) != 0) {
                PR_ERR("base64 decode %s fail.", key);
                ret = -8;
            } else {
                lens[i] = (uint32_t)out_len;
                PR_DEBUG("Parse DER %s:%d success", key, (int)out_len);
            }
            wd_common_free(text);
        }
        if (ret == 0) {
            s_tls.local_ca = ders;
            s_tls.local_ca_len = lens;
            s_tls.local_ca_cnt = (uint32_t)cnt;
        } else {
            for (int i = 0; ders && i < cnt; i++) pal_free(ders[i]);
            pal_free(ders);
            pal_free(lens);
        }
    }
    pthread_mutex_unlock(&s_ca_lock);
    return ret;
}

int kora_tls_reg_constant(const char *uuid, const char *authkey, const char *psk_key) {
    s_tls.uuid = uuid;
    s_tls.authkey = authkey;
    s_tls.psk_key = psk_key;
    return 0;
}

void kora_tls_set_cert_loaded(int flag) {
    PR_TRACE("set cert loaded:%d", flag);
    s_tls.cert_path = flag ? 1 : 0;
}

int kora_tls_set_custom_ca(const char *ca, uint32_t len) {
    char *copy = nullptr;
    if (ca && len) {
        copy = (char *)pal_malloc(len);
        if (!copy) return -3;
        memcpy(copy, ca, len - 1);
        copy[len - 1] = 0; // the parser takes PEM with its terminating zero
    }
    pthread_mutex_lock(&s_ca_lock);
    pal_free(s_tls.custom_ca);
    s_tls.custom_ca = copy;
    s_tls.custom_ca_len = copy ? len : 0;
    pthread_mutex_unlock(&s_ca_lock);
    return 0;
}

int kora_tls_set_client_cert(const uint8_t *cert, uint32_t cert_len, const uint8_t *key, uint32_t key_len) {
    uint8_t *c = nullptr, *k = nullptr;
    if (cert && cert_len && key && key_len) {
        c = copy_bytes(cert, cert_len);
        k = copy_bytes(key, key_len);
        if (!c || !k) {
            pal_free(c);
            pal_free(k);
            return -3;
        }
    }
    pthread_mutex_lock(&s_ca_lock);
    if (s_tls.client_key) mbedtls_platform_zeroize(s_tls.client_key, s_tls.client_key_len);
    pal_free(s_tls.client_cert);
    pal_free(s_tls.client_key);
    s_tls.client_cert = c;
    s_tls.client_cert_len = c ? cert_len : 0;
    s_tls.client_key = k;
    s_tls.client_key_len = k ? key_len : 0;
    pthread_mutex_unlock(&s_ca_lock);
    return 0;
}

int kora_tls_set_verify_mode(int mode) {
    if (mode != KORA_TLS_VERIFY_REQUIRED) {
        PR_ERR("tls cert verify mode:%d refused", mode);
        return -2;
    }
    s_tls.verify_mode = mode;
    return 0;
}

int kora_tls_parse_ca(struct mbedtls_x509_crt *chain, const uint8_t *data, uint32_t len) {
    if (!chain || !data || !len) return -2;
    return kora_tls_err(mbedtls_x509_crt_parse(chain, data, len));
}

void kora_tls_set_event_cb(kora_tls_event_cb cb) { s_tls.event_cb = cb; }
kora_tls_event_cb kora_tls_get_event_cb(void) { return s_tls.event_cb; }
void kora_tls_set_third_ca_cb(kora_tls_third_ca_cb cb) { s_tls.third_ca_cb = cb; }
void kora_tls_set_ap_psk_calc_cb(kora_tls_ap_psk_calc_cb cb) { s_tls.ap_psk_calc = cb; }

int kora_tls_rand(void *ctx, unsigned char *buf, size_t len) {
    (void)ctx;
    // Key material never comes from the plain generator: an unseeded DRBG is seeded first.
    int ret = kora_tls_drbg_random(nullptr, buf, len);
    if (ret == -1 && kora_tls_rand_init() == 0) ret = kora_tls_drbg_random(nullptr, buf, len);
    return ret;
}

void kora_tls_session_clear(const char *host) {
    if (!s_tls.cache_mutex || !host) return;
    PR_DEBUG("clear host session begin:%s", host);
    pal_mutex_lock(s_tls.cache_mutex);
    for (cache_slot &c : s_tls.cache) {
        if (c.in_use && strncmp(c.host, host, KORA_TLS_KEY_TEXT_MAX + 1) == 0) {
            mbedtls_ssl_session_free(&c.session);
            mbedtls_ssl_session_init(&c.session);
            c.in_use = false;
        }
    }
    pal_mutex_unlock(s_tls.cache_mutex);
}

// ---- connections ----

int kora_tls_connect(kora_tls_session **out, const char *host, int port, int verify_host, void *net_ctx,
                     kora_tls_send_cb send, kora_tls_recv_cb recv, int fd, uint32_t timeout_s) {
    (void)verify_host; // the server's name is always checked on the certificate path
    int cert_path = s_tls.cert_path;
    s_tls.cert_path = 1;
    PR_DEBUG("----enable_cert:%d,DEFAULT_LOAD_CERT:%d", cert_path, 1);
    if (!out) {
        PR_ERR("NULL Input");
        return -2;
    }
    if (!net_ctx || !send || !recv) {
        PR_ERR("custom net ctx must be set");
        return -1;
    }
    kora_tls_session *s = (kora_tls_session *)pal_calloc(1, sizeof(kora_tls_session));
    if (!s) {
        PR_ERR("malloc fails");
        return -3;
    }
    int ret = pal_mutex_create_init(&s->write_mutex);
    if (ret != 0) {
        PR_ERR("mutex create Fail. %d", ret);
        pal_free(s);
        return ret;
    }
    ret = pal_mutex_create_init(&s->read_mutex);
    if (ret != 0) {
        PR_ERR("read_mutex create Fail. %d", ret);
        pal_mutex_release(s->write_mutex);
        pal_free(s);
        return ret;
    }
    session_init(s);
    *out = s;
    const char *h = host ? host : "";
    PR_DEBUG("KORA_TLS Begin Connect %s:%d  CustomNet:%s Enable_Cert:%s Default:%s ", h, port, "TRUE",
             cert_path ? "TRUE" : "FALSE", "TRUE");
    char key_text[KORA_TLS_KEY_TEXT_MAX + 1];
    make_key_text(key_text, sizeof key_text, h, port);
    s->net_ctx = net_ctx;
    s->net_send = send;
    s->net_recv = recv;
    s->check_hint = true;

    char psk[SETTING_MAX];
    int psk_len = -6;
    uint32_t start = 0;
    ret = conf_client(s);
    if (ret != 0) {
        PR_ERR("mbedtls_ssl_config_defaults Fail. %x %d", -ret, ret);
        goto fail;
    }
    mbedtls_ssl_conf_authmode(&s->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    if (cert_path) {
        if (!host || !*host) {
            PR_ERR("no host name to verify");
            ret = -2;
            goto fail;
        }
        ret = load_trust(s, key_text);
        if (ret != 0) goto fail;
        ret = mbedtls_ssl_set_hostname(&s->ssl, host);
        if (ret != 0) {
            PR_ERR("mbedtls_ssl_set_hostname Fail. 0x%x", -ret);
            goto fail;
        }
        mbedtls_ssl_conf_ciphersuites(&s->conf, SUITES_CERT);
    } else {
        mbedtls_ssl_conf_ciphersuites(&s->conf, SUITES_PSK);
    }
    psk_len = kora_cloud_cfg_get_str(KORA_CFG_TLS_BUILTIN_PSK, psk, sizeof psk);
    if (psk_len > 0) {
        ret = mbedtls_ssl_conf_psk(&s->conf, (const unsigned char *)psk, (size_t)psk_len,
                                   (const unsigned char *)psk, (size_t)psk_len);
        mbedtls_platform_zeroize(psk, sizeof psk);
        if (ret != 0) {
            PR_ERR("mbedtls_ssl_conf_psk Fail. 0x%x", -ret);
            goto fail;
        }
    } else if (!cert_path) {
        PR_ERR("tls_builtin_psk is not set");
        ret = KORA_TLS_ERR_BAD_INPUT_DATA;
        goto fail;
    }
    ret = mbedtls_ssl_setup(&s->ssl, &s->conf);
    if (ret != 0) {
        PR_ERR("mbedtls_ssl_setup Fail. 0x%x", -ret);
        goto fail;
    }
    if (fd < 0) {
        PR_ERR("IN KORA SDK,should not enter here!!!!!");
    } else {
        s->socket_fd = fd;
        s->timeout_s = timeout_s;
        pal_net_set_timeout(fd, (int)(timeout_s * 1000), 1);
        PR_DEBUG("socket fd is set. set to inner send/recv to handshake");
    }
    mbedtls_ssl_set_bio(&s->ssl, s, hs_send, hs_recv, nullptr);
    session_load(&s->ssl, h, port, cert_path);
    start = now_s();
    for (;;) {
        ret = mbedtls_ssl_handshake(&s->ssl);
        if (ret == 0) {
            uint32_t flags = mbedtls_ssl_get_verify_result(&s->ssl);
            if (flags != 0) {
                PR_ERR("mbedtls_ssl_get_verify_result failed, flag %d", (int)flags);
                ret = (int)flags;
                goto fail;
            }
            session_save(&s->ssl, h, port, cert_path);
            PR_DEBUG("handshake finish for %s. set send/recv to user set", h);
            mbedtls_ssl_set_bio(&s->ssl, net_ctx, send, recv, nullptr);
            s->socket_fd = -1;
            PR_DEBUG("KORA_TLS Success Connect %s:%d  CustomNet:%s Suit:%s", h, port, "TRUE",
                     mbedtls_ssl_get_ciphersuite(&s->ssl));
            return 0;
        }
        if (ret == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
            PR_NOTICE("tls handshake :%d .require new certs.", ret);
            if (s_tls.event_cb) s_tls.event_cb(KORA_TLS_EVENT_NEED_CERTS, key_text, key_text);
        } else if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE ||
                   ret == MBEDTLS_ERR_SSL_CRYPTO_IN_PROGRESS) {
            if (now_s() < start + KORA_TLS_HANDSHAKE_LIMIT_S) {
                if (s->socket_fd < 0) pal_system_sleep(10); // the caller's I/O is not ready yet
                continue;
            }
        }
        kora_tls_session_clear(h);
        ret = kora_tls_err(ret);
        PR_ERR("mbedtls_ssl_handshake returned %x %d", -ret, ret);
        break;
    }
fail:
    ret = kora_tls_err(ret);
    PR_ERR("KORA_TLS faild Connect %s:%d  CustomNet:%s Enable_Cert:%s Default:%s ", h, port, "TRUE",
           cert_path ? "TRUE" : "FALSE", "TRUE");
    return ret;
}

int kora_tls_write(kora_tls_session *s, const uint8_t *data, uint32_t len) {
    if (!s || !data || len == 0) {
        PR_ERR("Input Invalid");
        return -2;
    }
    int ret = pal_mutex_lock(s->write_mutex);
    if (ret != 0) {
        PR_ERR("pal_mutex_lock err %d", ret);
        return ret;
    }
    uint32_t done = 0;
    while (done < len) {
        ret = mbedtls_ssl_write(&s->ssl, data + done, len - done);
        if (ret > 0) {
            done += (uint32_t)ret;
        } else if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
            PR_ERR("mbedtls_ssl_write returned %d", ret);
            break;
        }
    }
    int result = done == len ? (int)len : kora_tls_err(ret);
    int uret = pal_mutex_unlock(s->write_mutex);
    if (uret != 0) {
        PR_ERR("pal_mutex_unlock err %d", uret);
        return uret;
    }
    return result;
}

int kora_tls_read(kora_tls_session *s, uint8_t *buf, uint32_t len) {
    if (!s || !buf || len == 0) {
        PR_ERR("Input Invalid");
        return -2;
    }
    pal_mutex_lock(s->read_mutex);
    int ret = mbedtls_ssl_read(&s->ssl, buf, len);
    pal_mutex_unlock(s->read_mutex);
    return kora_tls_err(ret);
}

int kora_tls_disconnect(kora_tls_session *s) {
    PR_DEBUG("KORA_TLS Disconnect ENTER");
    if (!s) {
        PR_ERR("Input Invalid");
        return -2;
    }
    int ret = pal_mutex_lock(s->read_mutex);
    if (ret != 0) {
        PR_ERR("read_mutex lock err %d", ret);
        return ret;
    }
    session_free_tls(s);
    ret = pal_mutex_unlock(s->read_mutex);
    if (ret != 0) PR_ERR("read_mutex unlock err %d", ret);
    pal_mutex_release(s->read_mutex);
    pal_mutex_release(s->write_mutex);
    pal_free(s);
    PR_DEBUG("KORA_TLS Disconnect Success");
    return 0;
}

namespace {

// The computed key and its identity. The setter takes the identity and the key's first
// MBEDTLS_PSK_MAX_LEN bytes; the whole key then replaces that copy, in the library's allocator:
// mbedtls_ssl_config_free wipes and frees it as its own.
int ap_conf_psk(mbedtls_ssl_config *conf, const uint8_t psk[AP_COMPUTED_PSK_LEN], const char *identity) {
    const size_t head = AP_COMPUTED_PSK_LEN < MBEDTLS_PSK_MAX_LEN ? AP_COMPUTED_PSK_LEN : MBEDTLS_PSK_MAX_LEN;
    int ret = mbedtls_ssl_conf_psk(conf, psk, head, (const unsigned char *)identity, strlen(identity));
    if (ret != 0 || head == AP_COMPUTED_PSK_LEN) return ret;
    unsigned char *key = (unsigned char *)mbedtls_calloc(1, AP_COMPUTED_PSK_LEN);
    if (!key) return -3;
    memcpy(key, psk, AP_COMPUTED_PSK_LEN);
    mbedtls_platform_zeroize(conf->psk, conf->psk_len);
    mbedtls_free(conf->psk);
    conf->psk = key;
    conf->psk_len = AP_COMPUTED_PSK_LEN;
    return 0;
}

// Sets a SoftAP session up on fd: the computed key (identity uuid) or the fixed one.
int ap_setup(kora_tls_session *s, int fd, uint32_t timeout_s, int use_computed_psk) {
    int ret = conf_client(s);
    if (ret != 0) {
        PR_ERR("mbedtls_ssl_config_defaults returned -0x%04X", -ret);
        return ret;
    }
    if (use_computed_psk) {
        uint8_t psk[AP_COMPUTED_PSK_BUF] = {0};
        if (!s_tls.ap_psk_calc || !s_tls.uuid || s_tls.ap_psk_calc(psk, sizeof psk) != 0) {
            PR_ERR("psk cacl error");
            mbedtls_platform_zeroize(psk, sizeof psk);
            return -1;
        }
        ret = ap_conf_psk(&s->conf, psk, s_tls.uuid);
        mbedtls_platform_zeroize(psk, sizeof psk);
        mbedtls_ssl_conf_curves(&s->conf, CURVES_AP_COMPUTED);
    } else {
        char psk[SETTING_MAX];
        int n = kora_cloud_cfg_get_str(KORA_CFG_TLS_AP_PSK, psk, sizeof psk);
        if (n <= 0) {
            PR_ERR("tls_ap_psk is not set");
            return KORA_TLS_ERR_BAD_INPUT_DATA;
        }
        ret = mbedtls_ssl_conf_psk(&s->conf, (const unsigned char *)psk, (size_t)n,
                                   (const unsigned char *)AP_PSK_IDENTITY, sizeof AP_PSK_IDENTITY - 1);
        mbedtls_platform_zeroize(psk, sizeof psk);
    }
    if (ret != 0) {
        PR_ERR("mbedtls_ssl_conf_psk returned -0x%04X\n\n", -ret);
        return ret;
    }
    mbedtls_ssl_conf_ciphersuites(&s->conf, SUITES_AP);
    ret = mbedtls_ssl_setup(&s->ssl, &s->conf);
    if (ret != 0) {
        PR_ERR("mbedtls_ssl_setup Fail. 0x%x", -ret);
        return ret;
    }
    if (fd < 0) {
        PR_ERR("socket_fd is %d", fd);
        return -2;
    }
    s->socket_fd = fd;
    s->timeout_s = timeout_s;
    pal_net_set_timeout(fd, (int)(timeout_s * 1000), 1);
    PR_DEBUG("socket fd is set. set to inner send/recv to handshake");
    mbedtls_ssl_set_bio(&s->ssl, s, hs_send, hs_recv, nullptr);
    return 0;
}

// One turn of the handshake: 0 done, KORA_TLS_HS_WANT_* while it waits on the socket, else the
// library's code. Over a blocking socket one turn runs the whole handshake.
int ap_step(kora_tls_session *s) {
    int ret = mbedtls_ssl_handshake(&s->ssl);
    if (ret == 0) {
        PR_DEBUG("KORA_TLS Success Connect Suit:%s", mbedtls_ssl_get_ciphersuite(&s->ssl));
        return 0;
    }
    if (ret == MBEDTLS_ERR_SSL_WANT_READ) return KORA_TLS_HS_WANT_READ;
    if (ret == MBEDTLS_ERR_SSL_WANT_WRITE || ret == MBEDTLS_ERR_SSL_CRYPTO_IN_PROGRESS) return KORA_TLS_HS_WANT_WRITE;
    ret = kora_tls_err(ret);
    PR_ERR("mbedtls_ssl_handshake returned %x %d", -ret, ret);
    return ret;
}

// After a turn of a stepped handshake: a finished one gets its blocking socket back; a failed one
// is released.
int ap_after_step(kora_tls_session **ps, int ret) {
    kora_tls_session *s = *ps;
    if (ret < 0) {
        kora_tls_disconnect_ap(s);
        *ps = nullptr;
        return kora_tls_err(ret);
    }
    if (ret == 0 && s->nonblock) {
        s->nonblock = false;
        kora_hal_net_set_block(s->socket_fd, 1);
    }
    return ret;
}

// A new PSK server session on fd with its setup run (*ret, 0 when it succeeded: a session whose
// setup failed goes to ap_after_step, which releases it); null without memory (*ret -3).
kora_tls_session *ap_new(int fd, uint32_t timeout_s, int use_computed_psk, int *ret) {
    kora_tls_session *s = (kora_tls_session *)pal_calloc(1, sizeof(kora_tls_session));
    if (!s) {
        PR_ERR("malloc fails");
        *ret = -3;
        return nullptr;
    }
    session_init(s);
    *ret = ap_setup(s, fd, timeout_s, use_computed_psk);
    return s;
}

} // namespace

int kora_tls_psk_connect_fd(kora_tls_session **out, int fd, uint32_t timeout_s, int use_computed_psk) {
    if (!out) {
        PR_ERR("NULL Input");
        return -2;
    }
    int ret = 0;
    kora_tls_session *s = ap_new(fd, timeout_s, use_computed_psk, &ret);
    if (!s) return ret;
    // Over the blocking socket the callbacks wait up to timeout_s for each read.
    while (ret == 0 && (ret = ap_step(s)) > 0) {
    }
    ret = ap_after_step(&s, ret);
    if (ret == 0) *out = s;
    return ret;
}

int kora_tls_psk_handshake_start(kora_tls_session **out, int fd, uint32_t timeout_s, int use_computed_psk) {
    if (!out) {
        PR_ERR("NULL Input");
        return -2;
    }
    *out = nullptr;
    int ret = 0;
    kora_tls_session *s = ap_new(fd, timeout_s, use_computed_psk, &ret);
    if (!s) return ret;
    if (ret == 0) {
        s->nonblock = true;
        ret = kora_hal_net_set_block(fd, 0) == 0 ? ap_step(s) : -1;
    }
    ret = ap_after_step(&s, ret);
    *out = s;
    return ret;
}

int kora_tls_psk_handshake_step(kora_tls_session **s) {
    if (!s || !*s) {
        PR_ERR("Input Invalid");
        return -2;
    }
    return ap_after_step(s, ap_step(*s));
}

int kora_tls_read_ap(kora_tls_session *s, uint8_t *buf, uint32_t len) {
    if (!s || !buf || len == 0) {
        PR_ERR("Input Invalid");
        return -2;
    }
    int ret = mbedtls_ssl_read(&s->ssl, buf, len);
    if (ret == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) return ret;
    ret = kora_tls_err(ret);
    if (ret < 0) PR_ERR("read error :-0x%04X:", -ret);
    return ret;
}

int kora_tls_write_ap(kora_tls_session *s, const uint8_t *data, uint32_t len) {
    if (!s || !data || len == 0) {
        PR_ERR("Input Invalid");
        return -2;
    }
    uint32_t done = 0;
    while (done < len) {
        int ret = mbedtls_ssl_write(&s->ssl, data + done, len - done);
        if (ret > 0) {
            done += (uint32_t)ret;
        } else if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
            PR_ERR("mbedtls_ssl_write returned %d", ret);
            return kora_tls_err(ret);
        }
    }
    return (int)len;
}

int kora_tls_disconnect_ap(kora_tls_session *s) {
    if (!s) {
        PR_ERR("Input Invalid");
        return -2;
    }
    PR_DEBUG("KORA_TLS Disconnect ENTER");
    session_free_tls(s);
    pal_free(s);
    PR_DEBUG("KORA_TLS Disconnect Success");
    return 0;
}
