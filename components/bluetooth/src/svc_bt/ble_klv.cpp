// Key-length-value lists of data points: id, type, a one-byte length and the data.
#include "ble_mtp.h"

#include "pal_log.h"

#include <stdlib.h>
#include <string.h>

namespace {

void put_be(uint8_t *p, uint32_t v, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        p[i] = (uint8_t)(v >> (8 * (n - 1 - i)));
}

} // namespace

void ble_klv_list_free(ble_klv_node *list)
{
    while (list) {
        ble_klv_node *n = list->next;
        free(list->data);
        free(list);
        list = n;
    }
}

ble_klv_node *ble_klv_node_add(ble_klv_node *head, uint8_t id, uint8_t type, const void *value, uint16_t len)
{
    if (!value || type > 9) {
        PR_ERR("input invalid");
        return nullptr;
    }
    bool bad = (type == BLE_DP_VALUE && len != 4) || (type == BLE_DP_BITMAP && len > 4) ||
               ((type == BLE_DP_BOOL || type == BLE_DP_ENUM) && len != 4);
    ble_klv_node *n = bad ? nullptr : (ble_klv_node *)calloc(1, sizeof *n);
    uint32_t v = 0;
    if (n && (type == BLE_DP_BOOL || type == BLE_DP_ENUM || type == BLE_DP_VALUE || (type == BLE_DP_BITMAP && len == 4)))
        memcpy(&v, value, 4);
    uint16_t stored = len;
    if (n) {
        if (type == BLE_DP_BOOL)
            stored = 1;
        else if (type == BLE_DP_ENUM)
            stored = v < 256 ? 1 : v > 65535 ? 4 : 2;
        n->data = (uint8_t *)malloc(stored ? stored : 1);
        if (!n->data) {
            free(n);
            n = nullptr;
        }
    }
    if (!n) {
        PR_ERR("input err");
        ble_klv_list_free(head);
        return nullptr;
    }
    if (type == BLE_DP_BOOL || type == BLE_DP_ENUM || type == BLE_DP_VALUE || (type == BLE_DP_BITMAP && len == 4))
        put_be(n->data, v, stored);
    else if (len)
        memcpy(n->data, value, len);
    n->id = id;
    n->type = type;
    n->len = stored;
    n->next = head;
    return n;
}

int ble_klv_list_to_data(const ble_klv_node *list, uint8_t **out, uint32_t *out_len, const uint32_t *time)
{
    if (!list || !out || !out_len) {
        PR_ERR("para err");
        return -2;
    }
    uint32_t size = time ? 5 : 0;
    for (const ble_klv_node *n = list; n; n = n->next)
        size += n->len + 8u;
    uint8_t *b = (uint8_t *)malloc(size);
    if (!b)
        return -3;
    uint32_t k = 0;
    if (time) {
        b[k++] = 0x01;
        memcpy(b + k, time, 4);
        k += 4;
    }
    for (const ble_klv_node *n = list; n; n = n->next) {
        b[k++] = n->id;
        b[k++] = n->type;
        b[k++] = (uint8_t)n->len;
        memcpy(b + k, n->data, n->len);
        k += n->len;
    }
    *out = b;
    *out_len = k;
    return 0;
}

int data_2_klvlist(const uint8_t *in, uint32_t len, ble_klv_node **out)
{
    if (!in || !out)
        return -2;
    PR_DEBUG("data_2_klvlist len:%u", len); // a decrypted body: its bytes are not dumped
    ble_klv_node *list = nullptr;
    uint32_t pos = 0;
    while (len - pos > 2) {
        ble_klv_node *n = (ble_klv_node *)calloc(1, sizeof *n);
        if (!n) {
            ble_klv_list_free(list);
            return -3;
        }
        n->id = in[pos];
        n->type = in[pos + 1];
        n->len = in[pos + 2];
        if (len - pos - 3 < n->len) {
            free(n);
            ble_klv_list_free(list);
            return -1;
        }
        n->data = (uint8_t *)malloc(n->len + 1u);
        if (!n->data) {
            free(n);
            ble_klv_list_free(list);
            return -3;
        }
        memcpy(n->data, in + pos + 3, n->len);
        n->data[n->len] = 0;
        n->next = list;
        list = n;
        pos += n->len + 3u;
    }
    if (pos != len || !list) {
        ble_klv_list_free(list);
        return -1;
    }
    *out = list;
    return 0;
}
