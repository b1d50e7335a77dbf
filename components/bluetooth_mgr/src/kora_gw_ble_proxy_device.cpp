// Proxy remote controllers: a bound BLE device lists the remote controllers it serves (0x8030);
// each is activated or checked with the cloud as a fitting of the device and answered one by one.
// The cloud's removal of a remote controller goes to its proxy as 0x8032.
#include <stdio.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "ble_master_log.h"
#include "gw_cloud_post.h"
#include "gw_reli_http_report.h"
#include "kora_gw_ble_ops.h"
#include "kora_gw_ble_priv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_sdk_api.h"

#define PROXY_ITEM_LEN 10
#define PROXY_ITEM_MAX 5
#define PROXY_ANSWER_LEN 9
#define BLE_CMD_PROXY_LIST 0x8030
#define BLE_CMD_PROXY_DEL 0x8032

// The queued report: the device frame's sequence number, the device id, the items.
typedef struct {
    uint8_t op;
    uint8_t s1[2];
    uint8_t group;
    uint8_t mac[6];
} proxy_item;

typedef struct {
    uint32_t sn;
    char id[26];
    uint8_t num;
    proxy_item items[];
} proxy_report;

void *kora_gw_ble_proxy_report_make(const char *id, uint32_t sn, const uint8_t *items, uint32_t len)
{
    uint32_t n = len / PROXY_ITEM_LEN;
    PR_DEBUG("num:%d", (int)n);
    proxy_report *r = (proxy_report *)pal_malloc(sizeof(proxy_report) + sizeof(proxy_item) * n);
    if (!r) {
        PR_ERR("Malloc err.");
        return nullptr;
    }
    memset(r, 0, sizeof(proxy_report) + sizeof(proxy_item) * n);
    r->sn = sn;
    snprintf(r->id, sizeof(r->id), "%s", id);
    r->num = (uint8_t)n;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *p = items + i * PROXY_ITEM_LEN;
        r->items[i].op = p[0];
        memcpy(r->items[i].mac, p + 1, 6);
        r->items[i].group = p[7];
        memcpy(r->items[i].s1, p + 8, 2);
    }
    return r;
}

int kora_gw_ble_proxy_report(const char *id, uint32_t sn, const uint8_t *items, uint32_t len)
{
    void *r = kora_gw_ble_proxy_report_make(id, sn, items, len);
    if (!r)
        return -3;
    if (gw_reli_http_report_data(kora_gw_ble_proxy_post_cb, kora_gw_ble_proxy_free_cb, r, 1) != 0) {
        pal_free(r);
        return -1;
    }
    return 0;
}

int kora_gw_ble_proxy_data_proc(const char *id, uint32_t sn, const uint8_t *data, uint32_t len)
{
    PR_DEBUG("proxy data len:%d", (int)len);
    if (!id || !data || len == 0 || len % PROXY_ITEM_LEN != 0 || len > PROXY_ITEM_LEN * PROXY_ITEM_MAX ||
        kora_iot_is_subdev_exist(id) != 1)
        return -1;
    return kora_gw_ble_proxy_report(id, sn, data, len);
}

int kora_gw_ble_rx_proxy_data(const ble_dev_node *dev, uint32_t sn, const uint8_t *data, uint32_t len)
{
    if (!dev)
        return -2;
    return kora_gw_ble_proxy_data_proc(dev->id, sn, data, len);
}

// One item's request text (at most 127 characters): 0, or -1 when it cannot be made.
static int item_text(const char *id, const proxy_item *it, char *out, size_t size)
{
    char mac[13], s1[5];
    kora_gw_bt_hex_to_str_lower(mac, it->mac, 6);
    kora_gw_bt_hex_to_str_lower(s1, it->s1, 2);
    int n = snprintf(out, size, "{\"nodeId\":\"%s\",\"type\":5,\"relation\":{\"mac\":\"%s\",\"s1\":\"%s\",\"group\":%u}}",
                     id, mac, s1, it->group);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

int kora_gw_ble_proxy_post_cb(void *arg, uint32_t try_cnt)
{
    (void)try_cnt;
    proxy_report *r = (proxy_report *)arg;
    if (!r)
        return -2;
    for (uint8_t i = 0; i < r->num; i++) {
        const proxy_item *it = &r->items[i];
        char body[128];
        if (item_text(r->id, it, body, sizeof(body)) != 0)
            return -1;
        PR_DEBUG("post proxy:%s", body);
        cJSON *res = nullptr;
        int rt = gw_cloud_gw_post(it->op == 0 ? "kora.device.fittings.active.report" : "kora.device.fittings.active.check",
                                  "2.0", body, &res);
        uint8_t ans[PROXY_ANSWER_LEN];
        ans[0] = it->op;
        memcpy(ans + 1, it->mac, 6);
        ans[7] = it->group;
        ans[8] = rt == 0 ? 0 : 1;
        kora_ble_tx_ack_send(r->id, nullptr, r->sn, BLE_CMD_PROXY_LIST, ans, sizeof(ans));
        cJSON_Delete(res);
        if (rt != 0)
            return rt;
    }
    return 0;
}

void kora_gw_ble_proxy_free_cb(void *arg) { pal_free(arg); }

int kora_gw_ble_proxy_del(const bt_rc_record *rec, const uint8_t mac[6], uint8_t group)
{
    if (!rec || !mac)
        return -2;
    if (kora_gw_bt_log_level_get() >= LOG_LEVEL_DEBUG)
        PR_DEBUG(MAC_FMT "dev_id:%s proxy del.", MAC_ARGS(mac), rec->dev_id);
    uint8_t data[7];
    memcpy(data, mac, 6);
    data[6] = group;
    kora_ble_cmd_send(rec->dev_id, BLE_CMD_PROXY_DEL, data, sizeof(data), nullptr, nullptr);
    return 0;
}

// Singly linked lists whose nodes begin with their next pointer.
void ble_slist_unlink(void **head, void *node)
{
    if (!head || !node)
        return;
    for (void **p = head; *p; p = (void **)*p)
        if (*p == node) {
            *p = *(void **)node;
            *(void **)node = nullptr;
            return;
        }
}

void ble_slist_append(void *head, void *node)
{
    if (!head || !node)
        return;
    void **p = (void **)head;
    while (*p)
        p = (void **)*p;
    *p = node;
}
