// Transporters: creation by type and the dispatch of the operation table.
#include "kora_transporter.h"

#include <string.h>

#include "pal_log.h"
#include "pal_system.h"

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

kora_transport_array *kora_transport_array_create(void) {
    kora_transport_array *arr = (kora_transport_array *)pal_calloc(1, sizeof(kora_transport_array));
    PR_DEBUG("p_trans array:0x%x", (unsigned)(uintptr_t)arr);
    return arr;
}

int kora_transport_array_add(kora_transport_array *arr, kora_transporter_t t, const char *name) {
    if (!arr || !t || !name) return -2;
    if (arr->cnt > 1) return -22;
    size_t n = strlen(name) + 1;
    char *copy = (char *)pal_malloc(n);
    if (!copy) return -3;
    memcpy(copy, name, n);
    pal_free(t->name);
    t->name = copy;
    arr->trans[arr->cnt++] = t;
    return 0;
}

kora_transporter_t kora_transport_array_find(kora_transport_array *arr, const char *name) {
    if (!arr || !name) return nullptr;
    for (uint8_t i = 0; i < arr->cnt; i++) {
        if (arr->trans[i]->name && strcmp(arr->trans[i]->name, name) == 0) return arr->trans[i];
    }
    return nullptr;
}

void kora_transport_array_destroy(kora_transport_array *arr) {
    if (!arr) return;
    for (uint8_t i = 0; i < arr->cnt; i++) kora_transporter_destroy(arr->trans[i]);
    pal_free(arr);
}
