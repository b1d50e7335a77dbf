#include "kora_tls_ap_ossl.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <new>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "kora_tls.h"
#include "pal_log.h"

struct ap_ossl_link {
    SSL_CTX *ctx;
    SSL *ssl;
    uint8_t psk[64];
    size_t psk_len;
    char identity[64];
};

namespace {

// OpenSSL writes the socket with plain write(): a peer that has gone would raise SIGPIPE and end
// the process. Blocks it in this thread while the guard lives and takes a SIGPIPE raised meanwhile.
class no_sigpipe {
public:
    no_sigpipe()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
    }
    ~no_sigpipe()
    {
        if (!blocked_)
            return;
        if (!was_pending_) {
            const timespec zero = {0, 0};
            while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    no_sigpipe(const no_sigpipe &) = delete;
    no_sigpipe &operator=(const no_sigpipe &) = delete;

private:
    sigset_t pipe_, old_;
    bool was_pending_ = false, blocked_ = false;
};

unsigned int psk_cb(SSL *ssl, const char *, char *identity, unsigned int max_id, unsigned char *psk,
                    unsigned int max_psk)
{
    ap_ossl_link *l = (ap_ossl_link *)SSL_get_app_data(ssl);
    if (!l)
        return 0;
    size_t n = strlen(l->identity);
    if (n + 1 > max_id || l->psk_len > max_psk)
        return 0;
    memcpy(identity, l->identity, n + 1);
    memcpy(psk, l->psk, l->psk_len);
    return (unsigned int)l->psk_len;
}

} // namespace

void ap_ossl_free(ap_ossl_link *l)
{
    if (!l)
        return;
    if (l->ssl) {
        no_sigpipe guard;
        // A handshake dropped half-way has nothing to close.
        if (SSL_is_init_finished(l->ssl))
            SSL_shutdown(l->ssl);
        SSL_free(l->ssl);
        ERR_clear_error();
    }
    SSL_CTX_free(l->ctx);
    OPENSSL_cleanse(l, sizeof *l);
    delete l;
}

int ap_ossl_start(ap_ossl_link **out, int fd, const uint8_t *psk, size_t psk_len, const char *identity)
{
    if (!out || fd < 0 || !psk || psk_len == 0 || !identity)
        return -2;
    ap_ossl_link *l = new (std::nothrow) ap_ossl_link();
    if (!l)
        return -3;
    if (psk_len > sizeof l->psk || strlen(identity) >= sizeof l->identity) {
        delete l;
        return -2;
    }
    memcpy(l->psk, psk, psk_len);
    l->psk_len = psk_len;
    strcpy(l->identity, identity);
    l->ctx = SSL_CTX_new(TLS_client_method());
    if (!l->ctx || SSL_CTX_set_min_proto_version(l->ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(l->ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(l->ctx, "ECDHE-PSK-AES128-CBC-SHA256") != 1) {
        PR_ERR("ap tls context fail");
        ap_ossl_free(l);
        return -1;
    }
    SSL_CTX_set_psk_client_callback(l->ctx, psk_cb);
    l->ssl = SSL_new(l->ctx);
    if (!l->ssl || SSL_set_fd(l->ssl, fd) != 1) {
        ap_ossl_free(l);
        return -1;
    }
    SSL_set_app_data(l->ssl, l);
    *out = l;
    return 0;
}

int ap_ossl_step(ap_ossl_link *l)
{
    if (!l || !l->ssl)
        return -2;
    int rt;
    {
        no_sigpipe guard;
        ERR_clear_error(); // SSL_get_error reads the thread's queue: nothing stale in it
        rt = SSL_connect(l->ssl);
    }
    if (rt == 1) {
        PR_DEBUG("KORA_TLS Success Connect Suit:%s", SSL_get_cipher_name(l->ssl));
        return 0;
    }
    int e = SSL_get_error(l->ssl, rt);
    if (e == SSL_ERROR_WANT_READ)
        return KORA_TLS_HS_WANT_READ;
    if (e == SSL_ERROR_WANT_WRITE)
        return KORA_TLS_HS_WANT_WRITE;
    PR_ERR("ap tls handshake fail:%d", e);
    ERR_clear_error();
    SSL_free(l->ssl); // the socket stays the caller's: no shutdown on a failed handshake
    l->ssl = nullptr;
    return -1;
}

int ap_ossl_read(ap_ossl_link *l, uint8_t *buf, uint32_t len)
{
    int n = SSL_read(l->ssl, buf, (int)len);
    if (n > 0)
        return n;
    int e = SSL_get_error(l->ssl, n);
    ERR_clear_error();
    return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

int ap_ossl_write(ap_ossl_link *l, const uint8_t *data, uint32_t len)
{
    no_sigpipe guard;
    uint32_t done = 0;
    while (done < len) {
        int n = SSL_write(l->ssl, data + done, (int)(len - done));
        if (n <= 0) {
            PR_ERR("ap tls write fail:%d", SSL_get_error(l->ssl, n));
            ERR_clear_error();
            return -1;
        }
        done += (uint32_t)n;
    }
    return (int)len;
}
