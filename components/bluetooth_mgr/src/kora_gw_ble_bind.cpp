// The owner's side of the central's links: the pre-bind keys from the cloud for a device waiting to
// be bound, link status into device states, and what the central learns of a device (versions,
// handles, link key), plus the two forwards to the application.
#include <stdio.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "ble_master.h"
#include "ble_master_log.h"
#include "gw_cloud_post.h"
#include "gw_http_report_meta_subdev.h"
#include "gw_reli_http_report.h"
#include "kora_gw_ble_ops.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_mesh_ops.h"
#include "subdev_hb_ol.h"
#include "subdev_inner_api.h"
#include "subdev_sdk_api.h"
#include "kora_bt_gw_svc.h"
#include "kora_gw_ble_priv.h"
#include "kora_gw_bt_hex.h"
#include "pal_log.h"
#include "pal_system.h"

#define PREBIND_TRIES 2
#define PREBIND_UUID_AT 0
#define PREBIND_PID_AT 26

// Kept by the reliable report queue until it is done.
typedef struct {
    char *text; // the request's JSON text
    char uuid[26];
} prebind_job;

void kora_gw_ble_prebind_free_cb(void *arg)
{
    prebind_job *j = (prebind_job *)arg;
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
int kora_gw_ble_prebind_send_cb(void *arg, uint32_t try_cnt)
{
    prebind_job *j = (prebind_job *)arg;
    if (!j)
        return -2;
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
        r = -9;
    } else {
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
    }
    if (r != 0 && try_cnt != 0)
        PR_WARN("%s pre bind fail, data:%s, try=%d", j->uuid, j->text, (int)try_cnt);
    return r;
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
        kora_gw_ble_prebind_free_cb(j);
        return -7;
    }
    cJSON_Delete(o);
    // The cloud call runs on the reliable report queue's thread, off the central's.
    int r = gw_reli_http_report_data(kora_gw_ble_prebind_send_cb, kora_gw_ble_prebind_free_cb, j, PREBIND_TRIES);
    if (r != 0)
        kora_gw_ble_prebind_free_cb(j);
    return r;
}

void kora_gw_ble_ver_to_str(uint32_t version, char *buf, uint32_t size)
{
    if (!buf || size == 0)
        return;
    if (version < 0x1000000u)
        snprintf(buf, size, "%d.%d", (int)(version >> 8 & 0xFF), (int)(version & 0xFF));
    else
        snprintf(buf, size, "%d.%d.%d", (int)(version >> 16 & 0xFF), (int)(version >> 8 & 0xFF),
                 (int)(version & 0xFF));
}

void kora_gw_ble_bind_notify_app(const char *id, int result)
{
    bt_app_cbs a = kora_gw_bt_app_cbs_get();
    if (a.bind_notify)
        a.bind_notify(1, id, result);
}

// The MCU version as the one attribute of a bind or version update (none for 0.0.0): its count.
static uint32_t mcu_attr(const uint8_t mcu[3], subdev_attr *attr)
{
    memset(attr, 0, sizeof(*attr));
    if (mcu[0] == 0 && mcu[1] == 0 && mcu[2] == 0)
        return 0;
    attr->tp = 9;
    char t[16]; // "255.255.255" is one more than the record's 10 characters: cut, not overrun
    snprintf(t, sizeof(t), "%u.%u.%u", mcu[0], mcu[1], mcu[2]);
    memcpy(attr->ver, t, sizeof(attr->ver) - 1);
    return 1;
}

int kora_gw_ble_dev_bind(const ble_dev_node *dev)
{
    if (!dev)
        return -2;
    const ble_master_scan_info *si = &dev->si;
    char mac[13], uuid[26], pid[9] = {0}, ver[12];
    kora_gw_bt_hex_to_str_upper(mac, si->mac, 6);
    memcpy(uuid, si->uuid, sizeof(uuid));
    uuid[25] = 0;
    memcpy(pid, si->pid, 8);
    PR_DEBUG("dev: %s bind: %d ble_firmware_version:0x%x", uuid, si->bond, (unsigned)dev->fw_ver);
    kora_gw_ble_ver_to_str(dev->fw_ver, ver, sizeof(ver));
    PR_DEBUG("bind uuid: %s pid: %s ver: %s mac: %s, uddd: %d", uuid, pid, ver, mac, dev->low_power);
    subdev_attr attr;
    uint32_t attr_num = mcu_attr(si->mcu_ver, &attr);
    subdev_bt_ext opt;
    memset(&opt, 0, sizeof(opt));
    opt.pre_activated = 1; // keyed by the pre-bind: the cloud's "isPreActived"
    qx_iot_subdev_info req;
    memset(&req, 0, sizeof(req));
    req.tp = 1;
    req.uddd = dev->low_power;
    req.id = uuid;
    req.pid = pid;
    req.ver = ver;
    req.attr = attr_num ? &attr : nullptr;
    req.attr_num = attr_num;
    req.uuid = uuid;
    req.mac = mac;
    req.bt_ext = &opt;
    int r = kora_iot_subdev_bt_bind(1, &req);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        return r;
    }
    kora_gw_ble_bind_notify_app(uuid, 0);
    kora_ble_dev_version_set_by_mac(si->mac, (int32_t)dev->fw_ver, si->mcu_ver);
    return 0;
}

void kora_gw_ble_dev_cap_update(const ble_dev_node *dev)
{
    if (!dev)
        return;
    uint32_t cap = (uint32_t)dev->bt_cap[0] | (uint32_t)dev->bt_cap[1] << 8 | (uint32_t)dev->bt_cap[2] << 16;
    if (cap == 0)
        return;
    PR_DEBUG("dev_cap:0x%06x", (unsigned)cap);
    subdev_dev_if *r = kora_iot_get_dev_if(dev->id);
    if (!r || r->bind != 1 || r->uddd2 == cap)
        return;
    int rt = gw_subdev_set_uddd2(dev->id, r->uddd, cap);
    if (rt != 0) {
        PR_ERR("set dev: %s uddd error: %d", dev->id, rt);
        return;
    }
    kora_ble_dev_long_conn_refresh(dev->id);
    char meta[64];
    snprintf(meta, sizeof(meta), "{\\\"bluetoothCapability\\\":\\\"%06x\\\"}", (unsigned)cap);
    PR_DEBUG("meta_data:%s", meta);
    char ids[1][26];
    snprintf(ids[0], sizeof(ids[0]), "%s", dev->id);
    gw_http_report_subdev_meta(ids, 1, meta);
}

static void dp_query_all(const char *id) { kora_ble_cmd_send(id, 0x0003, nullptr, 0, nullptr, nullptr); }

void kora_gw_ble_link_up(const ble_dev_node *d, const uint8_t mac[6], uint32_t code, const ble_master_dev_evt_info *info)
{
    kora_ble_conn_update_stat(d->id, BLE_CONN_CONNECTED);
    ble_dev_node c;
    if (kora_ble_dev_node_get_by_mac(mac, &c) != 0) {
        char t[13];
        kora_gw_bt_hex_to_str_upper(t, mac, 6);
        PR_DEBUG("not find dev: %s", t);
        return;
    }
    if (info) {
        memcpy(c.si.pid, info->pid, 8);
        memcpy(c.bt_cap, info->extra_ver, 3);
        c.fw_ver = info->soft_ver;
        memcpy(c.si.mcu_ver, info->mcu_ver, 3);
        kora_ble_dev_link_info_set_by_mac(mac, (const char *)info->pid, info->extra_ver, info->soft_ver,
                                          info->mcu_ver);
    }
    if (code == BLE_MASTER_EVT_SESSION_NEW)
        kora_gw_ble_dev_bind(&c);
    else if (code == BLE_MASTER_EVT_SESSION_OPEN && !c.mesh_node)
        dp_query_all(c.id);
    kora_gw_bt_dev_log_report(mac, (uint8_t)c.rssi, -12544, 0);
    if (!c.mesh_node)
        kora_gw_ble_dev_cap_update(&c);
    memset(&c, 0, sizeof(c));
}

void kora_gw_ble_link_fail(const ble_dev_node *d, uint32_t err, uint32_t give_up)
{
    if (kora_iot_is_subdev_exist(d->id) != 1 || d->mesh_node) {
        PR_WARN("bind fail, delete it");
        kora_ble_dev_del(d);
        return;
    }
    if (give_up)
        kora_ble_conn_update_stat(d->id, BLE_CONN_UNCONNECT);
    else
        kora_ble_dev_conn_fail_report(d, BLE_CONN_UNCONNECT);
    kora_ble_dev_app_notify(d);
    if (err)
        kora_gw_bt_dev_log_report(d->si.mac, (uint8_t)d->rssi, -12556, (int32_t)err);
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
        kora_gw_ble_link_up(&d, mac, code, (const ble_master_dev_evt_info *)info);
        break;
    case BLE_MASTER_EVT_DISCONNECTED:
        kora_gw_ble_link_fail(&d, param & 0xFFFF, param >> 16);
        break;
    case BLE_MASTER_EVT_CONNECTED:
        kora_gw_ble_link_down(d.id);
        break;
    case BLE_MASTER_EVT_CONN_FAILED:
        PR_DEBUG("dev %s connect failed,and disconnect!", d.id);
        break;
    default:
        break;
    }
    memset(&d, 0, sizeof(d));
}

// The link closed: the device is kept seen until the scan sees it again.
void kora_gw_ble_link_down(const char *id) { kora_ble_dev_keep_seen_set(id, 1); }

int kora_gw_ble_bind_notify(const char *id, int result)
{
    if (!id)
        return -2;
    PR_DEBUG("ble bind notify dev: %s, op_ret: %d", id, result);
    if (result != 0) {
        kora_gw_ble_bind_notify_app(id, 2);
        kora_gw_ble_dev_reset(id, 1);
        return 0;
    }
    ble_dev_node d;
    int found = kora_ble_dev_get_by_id(id, &d) == 0;
    if (!found) {
        memset(&d, 0, sizeof(d));
        kora_ble_dev_list_add_from_id(id, 0);
        PR_DEBUG("not find dev: %s", id);
    }
    kora_gw_ble_bind_notify_app(id, 1);
    kora_gw_ble_dev_cap_update(&d);
    int rt = kora_iot_dev_online_update(id, 1, 1);
    if (rt != 0)
        PR_ERR("kora_iot_dev_online_update id:%s error: %d", id, rt);
    if (found)
        dp_query_all(id);
    memset(&d, 0, sizeof(d));
    return 0;
}

void kora_gw_ble_version_update_cb(const uint8_t mac[6], uint32_t version, const uint8_t mcu[3])
{
    ble_dev_node d;
    if (!mcu || kora_ble_dev_node_get_by_mac(mac, &d) != 0)
        return;
    if (d.sw_ver == (int32_t)version && memcmp(d.ver, mcu, 3) == 0)
        return;
    if (!d.upgrade) {
        char ver[12]; // "255.255.255"; the device record keeps its first 10 characters
        kora_gw_ble_ver_to_str(version, ver, sizeof(ver));
        subdev_attr attr;
        uint32_t n = mcu_attr(mcu, &attr);
        kora_iot_gw_subdev_update_versions(d.id, ver, n ? &attr : nullptr, n, 1);
    }
    kora_ble_dev_version_set_by_mac(mac, (int32_t)version, mcu);
}

void kora_gw_ble_category_update_cb(const uint8_t mac[6], uint16_t category, uint16_t ext)
{
    ble_dev_node d;
    if (!mac || kora_ble_dev_node_get_by_mac(mac, &d) != 0) {
        PR_ERR("not find dev");
        return;
    }
    if (kora_gw_bt_log_level_get() >= LOG_LEVEL_DEBUG)
        PR_DEBUG(MAC_FMT "mesh category 0x%04x ext 0x%04x", MAC_ARGS(mac), category, ext);
    kora_gw_bt_mesh_category_update(d.id, category, ext);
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
