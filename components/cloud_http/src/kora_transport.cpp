// Transporters: creation by type and the dispatch of the operation table.
#include "kora_transporter.h"

#include "tcp_transporter.h"
#include "tls_transporter.h"

kora_transporter_t kora_transporter_create(int type) {
    switch (type) {
    case KORA_TRANS_TYPE_TCP: return tcp_transporter_create();
    case KORA_TRANS_TYPE_TLS: return tls_transporter_create();
    default: return nullptr;
    }
}

void kora_transporter_set_ops(kora_transporter_t t, kora_trans_connect_fn connect, kora_trans_close_fn close,
                              kora_trans_read_fn read, kora_trans_write_fn write, kora_trans_poll_fn poll_read,
                              kora_trans_poll_fn poll_write, kora_trans_destroy_fn destroy,
                              kora_trans_ctrl_fn ctrl) {
    if (!t) return;
    t->connect = connect;
    t->read = read;
    t->write = write;
    t->poll_read = poll_read;
    t->poll_write = poll_write;
    t->close = close;
    t->destroy = destroy;
    t->ctrl = ctrl;
}

int kora_transporter_connect(kora_transporter_t t, const char *host, int port, int timeout_ms) {
    return t && t->connect ? t->connect(t, host, port, timeout_ms) : -2;
}

int kora_transporter_read(kora_transporter_t t, uint8_t *buf, int len, int timeout_ms) {
    return t && t->read ? t->read(t, buf, len, timeout_ms) : -2;
}

int kora_transporter_write(kora_transporter_t t, const uint8_t *buf, int len, int timeout_ms) {
    return t && t->write ? t->write(t, buf, len, timeout_ms) : -2;
}

int kora_transporter_poll_read(kora_transporter_t t, int timeout_ms) {
    return t && t->poll_read ? t->poll_read(t, timeout_ms) : -2;
}

int kora_transporter_poll_write(kora_transporter_t t, int timeout_ms) {
    return t && t->poll_write ? t->poll_write(t, timeout_ms) : -2;
}

int kora_transporter_close(kora_transporter_t t) { return t && t->close ? t->close(t) : -2; }

int kora_transporter_ctrl(kora_transporter_t t, uint32_t cmd, void *arg) {
    return t && t->ctrl ? t->ctrl(t, cmd, arg) : -2;
}

int kora_transporter_destroy(kora_transporter_t t) {
    if (t && t->destroy) t->destroy(t);
    return 0;
}
