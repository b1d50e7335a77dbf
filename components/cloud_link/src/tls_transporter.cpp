// TLS transporter: a TLS session whose records travel through an inner TCP transporter.
#include "tls_transporter.h"

#include <pthread.h>
#include <string.h>

#include "kora_tls.h"
#include "pal_log.h"
#include "pal_system.h"
#include "tcp_transporter.h"

namespace {

struct tls_transporter {
    kora_transporter base;
    kora_transporter_t tcp;     // carries the records
    kora_tls_session *session;  // null while closed
    int socket_fd;              // -1 while closed
    int write_timeout_ms;       // last time-outs given to write and read, used by the record I/O
    int read_timeout_ms;
    char *ca;        // own CA text of this transporter's connects, or null
    bool ca_pending; // the TLS layer holds this transporter's CA until the handshake starts
};

// The TLS layer reads its custom CA when a connect sets up its trust anchors, before the first
// record goes out. A transporter with its own CA sets it, and takes it back at its first send, so
// that no other connect is made with it; this lock keeps two such connects apart.
pthread_mutex_t s_own_ca_lock = PTHREAD_MUTEX_INITIALIZER;

void release_own_ca(tls_transporter *tls) {
    if (!tls->ca_pending) return;
    kora_tls_set_custom_ca(nullptr, 0);
    tls->ca_pending = false;
    pthread_mutex_unlock(&s_own_ca_lock);
}

tls_transporter *tls_of(kora_transporter_t t) { return (tls_transporter *)t; }

int net_send(void *ctx, const unsigned char *buf, size_t len) {
    tls_transporter *tls = (tls_transporter *)ctx;
    release_own_ca(tls);
    return kora_transporter_write(tls->tcp, buf, (int)len, tls->write_timeout_ms);
}

int net_recv(void *ctx, unsigned char *buf, size_t len) {
    tls_transporter *tls = (tls_transporter *)ctx;
    return kora_transporter_read(tls->tcp, buf, (int)len, tls->read_timeout_ms);
}

int tls_connect(kora_transporter_t t, const char *host, int port, int timeout_ms) {
    if (!t) return -2;
    tls_transporter *tls = tls_of(t);
    int ret = kora_transporter_connect(tls->tcp, host, port, timeout_ms);
    if (ret != 0) {
        PR_ERR("tcp transporter connect failed,ret:-0x%x", -ret);
        return ret;
    }
    kora_transporter_ctrl(tls->tcp, KORA_TRANS_CMD_GET_FD, &tls->socket_fd);
    if (tls->ca) {
        pthread_mutex_lock(&s_own_ca_lock);
        tls->ca_pending = true;
        ret = kora_tls_set_custom_ca(tls->ca, (uint32_t)strlen(tls->ca) + 1);
    }
    if (ret == 0)
        ret = kora_tls_connect(&tls->session, host, port, 1, tls, net_send, net_recv, tls->socket_fd,
                               (uint32_t)(timeout_ms > 0 ? timeout_ms / 1000 : 0));
    release_own_ca(tls);
    if (ret != 0) {
        PR_ERR("tls transporter connect err:%d", ret);
        kora_tls_disconnect(tls->session);
        tls->session = nullptr;
        kora_transporter_close(tls->tcp);
        tls->socket_fd = -1;
        return -1;
    }
    return 0;
}

int tls_close(kora_transporter_t t) {
    if (!t) return -2;
    tls_transporter *tls = tls_of(t);
    PR_DEBUG("tls transporter close socket fd:%d", tls->socket_fd);
    if (tls->socket_fd < 0 && !tls->session) {
        PR_DEBUG("tls transporter already closed");
        return 0;
    }
    kora_transporter_close(tls->tcp);
    tls->socket_fd = -1;
    PR_DEBUG("tls transporter close tls handler:%p", (void *)tls->session);
    kora_tls_disconnect(tls->session);
    tls->session = nullptr;
    return 0;
}

int tls_read(kora_transporter_t t, uint8_t *buf, int len, int timeout_ms) {
    if (!t || len < 0) return -2;
    tls_transporter *tls = tls_of(t);
    if (!tls->session) return -2;
    tls->read_timeout_ms = timeout_ms;
    return kora_tls_read(tls->session, buf, (uint32_t)len);
}

int tls_write(kora_transporter_t t, const uint8_t *buf, int len, int timeout_ms) {
    if (!t || len < 0) return -2;
    tls_transporter *tls = tls_of(t);
    if (!tls->session) return -2;
    tls->write_timeout_ms = timeout_ms;
    return kora_tls_write(tls->session, buf, (uint32_t)len);
}

int tls_poll_read(kora_transporter_t t, int timeout_ms) {
    return t ? kora_transporter_poll_read(tls_of(t)->tcp, timeout_ms) : -2;
}

int tls_destroy(kora_transporter_t t) {
    if (!t) return -2;
    tls_transporter *tls = tls_of(t);
    kora_transporter_destroy(tls->tcp);
    pal_free(tls->ca);
    pal_free(t->name);
    pal_free(tls);
    return 0;
}

int tls_ctrl(kora_transporter_t t, uint32_t cmd, void *arg) {
    if (!t) return -2;
    if (cmd == KORA_TRANS_CMD_SET_CA) {
        const char *ca = (const char *)arg;
        char *copy = nullptr;
        if (ca) {
            size_t n = strlen(ca) + 1;
            if (!(copy = (char *)pal_malloc(n))) return -3;
            memcpy(copy, ca, n);
        }
        pal_free(tls_of(t)->ca);
        tls_of(t)->ca = copy;
        return 0;
    }
    return kora_transporter_ctrl(tls_of(t)->tcp, cmd, arg);
}

} // namespace

kora_transporter_t tls_transporter_create(void) {
    tls_transporter *tls = (tls_transporter *)pal_malloc(sizeof(tls_transporter));
    if (!tls) {
        PR_ERR("websocket transporter malloc fail");
        return nullptr;
    }
    memset(tls, 0, sizeof *tls);
    tls->socket_fd = -1;
    tls->tcp = tcp_transporter_create();
    if (!tls->tcp) {
        pal_free(tls);
        return nullptr;
    }
    kora_transporter_set_ops(&tls->base, tls_connect, tls_close, tls_read, tls_write, tls_poll_read, nullptr,
                             tls_destroy, tls_ctrl);
    return &tls->base;
}
