// The owner's side of the central's links: the pre-bind keys from the cloud for a device waiting to
// be bound, link status into device states, and what the central learns of a device (versions,
// handles, link key), plus the two forwards to the application.
#include <stdio.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "ble_master.h"
#include "ble_master_log.h"
#include "gw_cloud_post.h"
#include "kora_bt_gw_svc.h"
#include "kora_gw_ble_priv.h"
#include "kora_gw_bt_hex.h"
#include "pal_log.h"
#include "pal_system.h"

#define PREBIND_TRIES 2
#define PREBIND_UUID_AT 0
#define PREBIND_PID_AT 26

typedef struct {
    char *text;        // the request's JSON text
    char uuid[26];
    uint32_t try_cnt;  // tries made so far
} prebind_job;

static void prebind_free(prebind_job *j)
{
    if (!j)
        return;
    pal_free(j->text);
    pal_free(j);
}

static const char *text_of(const cJSON *o, const char *key, size_t min_len)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    if (!cJSON_IsString(v) || !v->valuestring || strlen(v->valuestring) < min_len)
        return nullptr;
    return v->valuestring;
}

// One try: 0 once the keys are stored and handed to the central.
static int prebind_send(prebind_job *j)
{
    cJSON *res = nullptr;
    int r = gw_cloud_gw_post("kora.device.blu.preactive", "1.0", j->text, &res);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        cJSON_Delete(res);
        return r;
    }
    const char *uuid = text_of(res, "uuid", 1), *lk = text_of(res, "localKey", 6), *dev_id = text_of(res, "devId", 1);
    if (!res || !uuid || !lk || !dev_id) {
        cJSON_Delete(res);
        return -9;
    }
    const char *sk = text_of(res, "secKey", 16);
    const char *sign = text_of(res, "sign", 8);
    uint8_t word[4] = {0};
    if (sign)
        kora_gw_bt_str_to_hex(word, sign, 4);
    char key[17] = {0}, key2[17] = {0};
    snprintf(key, sizeof(key), "%.16s", lk);
    if (sk)
        snprintf(key2, sizeof(key2), "%.16s", sk);
    r = kora_ble_dev_login_key_set(uuid, key, sk ? key2 : nullptr, word, dev_id);
    memset(key, 0, sizeof(key));
    memset(key2, 0, sizeof(key2));
    cJSON_Delete(res);
    return r;
}

static void prebind_run(void *arg)
{
    prebind_job *j = (prebind_job *)arg;
    int r = prebind_send(j);
    j->try_cnt++;
    if (r == 0) {
        prebind_free(j);
        return;
    }
    PR_WARN("%s pre bind fail, data:%s, try=%d", j->uuid, j->text, (int)j->try_cnt);
    if (j->try_cnt >= PREBIND_TRIES || kora_gw_ble_queue_post(prebind_run, j) != 0)
        prebind_free(j);
}

int kora_gw_ble_prebind_req_cb(const uint8_t mac[6], const uint8_t *info)
{
    if (!mac || !info)
        return -7;
    char mac_text[13], pid[9] = {0};
    kora_gw_bt_hex_to_str_upper(mac_text, mac, 6);
    memcpy(pid, info + PREBIND_PID_AT, 8);
    prebind_job *j = (prebind_job *)pal_malloc(sizeof(*j));
    if (!j)
        return -7;
    memset(j, 0, sizeof(*j));
    memcpy(j->uuid, info + PREBIND_UUID_AT, sizeof(j->uuid) - 1);
    cJSON *o = cJSON_CreateObject();
    if (!o || !cJSON_AddStringToObject(o, "mac", mac_text) || !cJSON_AddStringToObject(o, "pid", pid) ||
        !cJSON_AddStringToObject(o, "uuid", j->uuid) || !cJSON_AddNumberToObject(o, "type", 3) ||
        !cJSON_AddObjectToObject(o, "protocolOpt") || !(j->text = cJSON_PrintUnformatted(o))) {
        cJSON_Delete(o);
        prebind_free(j);
        return -7;
    }
    cJSON_Delete(o);
    int r = kora_gw_ble_queue_post(prebind_run, j);
    if (r != 0) {
        prebind_free(j);
        return r;
    }
    return 0;
}

static void link_up(const ble_dev_node *d, uint32_t code, const ble_master_dev_evt_info *info)
{
    kora_ble_conn_update_stat(d->id, BLE_CONN_CONNECTED);
    if (info)
        kora_ble_dev_link_info_set_by_mac(d->si.mac, (const char *)info->pid, info->extra_ver, info->soft_ver,
                                          info->mcu_ver);
    if (code == BLE_MASTER_EVT_SESSION_NEW)
        PR_NOTICE(MAC_FMT "id: %s paired, to be bound", MAC_ARGS(d->si.mac), d->id);
}

// A bound device that failed is set unconnected either way: retries after a failure (without the
// give-up flag) belong to the connection scheduler, which this build does not have.
static void link_fail(const ble_dev_node *d, uint32_t err, uint32_t give_up)
{
    (void)give_up;
    if (kora_bt_svc_subdev_exists(d->id) != 1 || d->mesh_node) {
        PR_WARN("bind fail, delete it");
        kora_ble_dev_del_by_id(d->id);
        return;
    }
    kora_ble_conn_update_stat(d->id, BLE_CONN_UNCONNECT);
    if (err)
        PR_DEBUG("link error %d", (int)(int16_t)err);
    PR_WARN("rebind failed, disconnected");
}

void kora_gw_ble_status_report_cb(const uint8_t mac[6], uint32_t code, uint32_t param, const void *info)
{
    if (!mac)
        return;
    ble_dev_node d;
    if (kora_ble_dev_node_get_by_mac(mac, &d) != 0) {
        char t[13];
        kora_gw_bt_hex_to_str_upper(t, mac, 6);
        PR_DEBUG("not find dev: %s", t);
        if (code == BLE_MASTER_EVT_SESSION_NEW || code == BLE_MASTER_EVT_SESSION_OPEN)
            kora_ble_master_dev_disconnect(mac, nullptr, nullptr);
        return;
    }
    if (kora_gw_bt_log_level_get() >= LOG_LEVEL_DEBUG)
        PR_DEBUG(MAC_FMT "report status: 0x%x, id:%s, param= 0x%04x", MAC_ARGS(mac), (unsigned)code, d.id,
                 (unsigned)param);
    switch (code) {
    case BLE_MASTER_EVT_SESSION_NEW:
    case BLE_MASTER_EVT_SESSION_OPEN:
        link_up(&d, code, (const ble_master_dev_evt_info *)info);
        break;
    case BLE_MASTER_EVT_DISCONNECTED:
        link_fail(&d, param & 0xFFFF, param >> 16);
        break;
    case BLE_MASTER_EVT_CONNECTED:
        kora_ble_dev_keep_seen_set(d.id, 1);
        break;
    case BLE_MASTER_EVT_CONN_FAILED:
        PR_DEBUG("dev %s connect failed,and disconnect!", d.id);
        break;
    default:
        break;
    }
    memset(&d, 0, sizeof(d));
}

void kora_gw_ble_version_update_cb(const uint8_t mac[6], uint32_t version, const uint8_t mcu[3])
{
    ble_dev_node d;
    if (!mcu || kora_ble_dev_node_get_by_mac(mac, &d) != 0)
        return;
    if (d.sw_ver == (int32_t)version && memcmp(d.ver, mcu, 3) == 0)
        return;
    kora_ble_dev_version_set_by_mac(mac, (int32_t)version, mcu);
}

void kora_gw_ble_category_update_cb(const uint8_t mac[6], uint16_t category, uint16_t ext)
{
    if (mac && kora_gw_bt_log_level_get() >= LOG_LEVEL_DEBUG)
        PR_DEBUG(MAC_FMT "mesh category 0x%04x ext 0x%04x", MAC_ARGS(mac), category, ext);
}

void kora_gw_ble_handle_set_cb(const uint8_t mac[6], const uint16_t handles[8], uint32_t link_kind)
{
    kora_ble_dev_handle_set_by_mac(mac, handles, link_kind == 2);
    if (mac && kora_gw_bt_log_level_get() >= LOG_LEVEL_DEBUG)
        PR_DEBUG(MAC_FMT "ble dev set handle, class %d", MAC_ARGS(mac), (int)link_kind);
}

void kora_gw_ble_link_key_cb(const uint8_t mac[6], const uint8_t key[16])
{
    if (key && key[0] != 0)
        kora_ble_dev_secure_key_set_by_mac(mac, key);
}
