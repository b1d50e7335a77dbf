// The BLE adapter's operations (BT type 1): data-point commands and queries, delete and reset,
// connection control from the cloud (with the delayed connection on the "ble_conn" pool thread),
// topology and cache changes, the RSSI query, and the debug upload of Bluetooth keys.
#include <atomic>
#include <mutex>
#include <stdio.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "ble_master.h"
#include "ble_master_log.h"
#include "kora_gw_base_event.h"
#include "kora_gw_ble_ops.h"
#include "kora_gw_ble_priv.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_http.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_hb_ol.h"
#include "subdev_inner_api.h"
#include "subdev_sdk_api.h"
#include "thread_pool.h"
#include "uf_file.h"
#include "uni_time.h"

#define BLE_CMD_DP_SHORT 0x0002
#define BLE_CMD_DP_QUERY 0x0003
#define BLE_CMD_DEL 0x0005
#define BLE_CMD_RESET 0x0006
#define BLE_CMD_DP_LONG 0x0027
#define DELAY_CONNECT_MS 3000
#define NEARBY_S 179 // a device heard within this many seconds reports its own RSSI
#define RSSI_FAR (-90)
#define BLE_NCP_CFG "/appconfigs/ble_ncp.json"

static uint32_t now_s(void) { return (uint32_t)(uni_time_get_uptime_ms() / 1000); }

static int remote_on(void)
{
    if (kora_gw_ble_remote_enable_get())
        return 1;
    PR_DEBUG("gw remote enable == FALSE");
    return 0;
}

// ---- Data-point commands ----

int kora_gw_ble_dp_to_v3(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len)
{
    if (!in || !out || !out_len)
        return -1;
    if (kora_gw_bt_log_level_get() >= LOG_LEVEL_TRACE)
        PR_HEX_DUMP(LOG_LEVEL_TRACE, "dp_in:", 64, in, (int)in_len);
    uint32_t at = 0, n = 0;
    while (at < in_len) {
        if (in_len - at < 4) {
            PR_ERR("Invalid dp len.");
            return -1;
        }
        uint32_t l = (uint32_t)in[at + 2] | (uint32_t)in[at + 3] << 8;
        if (l > 255 || l > in_len - at - 4) {
            PR_ERR("Invalid dp len.");
            return -1;
        }
        out[n] = in[at];
        out[n + 1] = in[at + 1];
        out[n + 2] = (uint8_t)l;
        memcpy(out + n + 3, in + at + 4, l);
        n += l + 3;
        at += l + 4;
    }
    *out_len = n;
    if (kora_gw_bt_log_level_get() >= LOG_LEVEL_TRACE)
        PR_HEX_DUMP(LOG_LEVEL_TRACE, "dp_out:", 64, out, (int)n);
    return 0;
}

int kora_gw_ble_dp_frame_build(const uint8_t *rec, uint32_t rec_len, const ble_dev_node *dev, uint16_t *cmd,
                               uint8_t **frame, uint32_t *len)
{
    if (!rec || rec_len < 4 || !dev || !cmd || !frame || !len)
        return -2;
    uint32_t vlen = (uint32_t)rec[2] | (uint32_t)rec[3] << 8;
    if (vlen > rec_len - 4)
        return -2;
    uint8_t *f = (uint8_t *)pal_malloc(vlen + 9);
    if (!f) {
        PR_ERR("Malloc err.");
        return -3;
    }
    if (dev->si.version == 4 || dev->si.version == 5) {
        uint32_t c = dev->counter;
        f[0] = 0x00;
        f[1] = (uint8_t)(c >> 24);
        f[2] = (uint8_t)(c >> 16);
        f[3] = (uint8_t)(c >> 8);
        f[4] = (uint8_t)c;
        f[5] = rec[0];
        f[6] = rec[1];
        f[7] = (uint8_t)(vlen >> 8);
        f[8] = (uint8_t)vlen;
        memcpy(f + 9, rec + 4, vlen);
        *cmd = BLE_CMD_DP_LONG;
        *len = vlen + 9;
        kora_ble_dev_counter_inc(dev->id);
    } else {
        uint32_t n = 0;
        if (kora_gw_ble_dp_to_v3(rec, vlen + 4, f, &n) != 0) {
            pal_free(f);
            return -1;
        }
        *cmd = BLE_CMD_DP_SHORT;
        *len = n;
    }
    *frame = f;
    return 0;
}

// One converted record out as its command: 0, or the build's code (which stops the command).
static int record_send(const ble_dev_node *dev, const uint8_t *rec, uint32_t rec_len)
{
    uint16_t cmd = 0;
    uint8_t *frame = nullptr;
    uint32_t len = 0;
    int r = kora_gw_ble_dp_frame_build(rec, rec_len, dev, &cmd, &frame, &len);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        return r;
    }
    kora_ble_cmd_send(dev->id, cmd, frame, len, nullptr, nullptr);
    pal_free(frame);
    return 0;
}

int kora_gw_ble_dp_send(int kind, void *cmd)
{
    if (!remote_on())
        return 0;
    if ((kind != 0 && kind != 1) || !cmd) {
        PR_ERR("Invalid dp type.");
        return -2;
    }
    const char *cid = kind == 0 ? ((recv_obj_dp_cmd *)cmd)->cid : ((recv_raw_dp_cmd *)cmd)->cid;
    ble_dev_node *dev = (ble_dev_node *)pal_malloc(sizeof(*dev));
    if (!dev) {
        PR_ERR("Malloc err.");
        return -3;
    }
    int r = kora_ble_dev_get_by_id(cid, dev);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        pal_free(dev);
        return r;
    }
    if (kind == 0) {
        recv_obj_dp_cmd *c = (recv_obj_dp_cmd *)cmd;
        for (uint32_t i = 0; i < c->dps_cnt; i++) {
            gw_subdev_dp_clear_flag(cid, c->dps[i].dpid);
            uint8_t *rec = nullptr;
            uint32_t rec_len = 0;
            int e = kora_gw_bt_obj_dp_encode(&c->dps[i], &rec, &rec_len);
            if (e != 0) {
                PR_ERR("dp to com error: %d", e);
                continue;
            }
            e = record_send(dev, rec, rec_len);
            pal_free(rec);
            if (e != 0)
                break;
            dev->counter++; // the list's counter moved with the long frame; the copy follows
        }
    } else {
        uint8_t *rec = nullptr;
        uint32_t rec_len = 0;
        int e = kora_gw_bt_raw_dp_encode((recv_raw_dp_cmd *)cmd, &rec, &rec_len);
        if (e != 0)
            PR_ERR("raw dp to com error: %d", e);
        else
            record_send(dev, rec, rec_len);
        pal_free(rec);
    }
    memset(dev, 0, sizeof(*dev));
    pal_free(dev);
    return 0;
}

int kora_gw_ble_dp_query(const recv_dp_query *q, uint8_t cnt)
{
    if (!q || !q->cid) {
        PR_ERR("invalid param");
        return -2;
    }
    if (!remote_on())
        return 0;
    PR_DEBUG("start dp query, cid:%s cnt:%d", q->cid, cnt);
    // The record holds q->cnt ids: a larger count sends those, never what lies behind them.
    uint32_t n = cnt < q->cnt ? cnt : q->cnt;
    return kora_ble_cmd_send(q->cid, BLE_CMD_DP_QUERY, q->dpid, n, nullptr, nullptr);
}

// ---- Delete and reset ----

void kora_gw_ble_async_send_cb(int result, void *arg)
{
    char *id = (char *)arg;
    PR_DEBUG("async send ret: %d", result);
    if (result == 0 && id) {
        ble_dev_node d;
        if (kora_ble_dev_get_by_id(id, &d) != 0) {
            PR_DEBUG("hal not find dev: %s", id);
        } else {
            PR_DEBUG("aysnc send del dev: %s", id);
            kora_ble_dev_disconnect(&d);
            kora_ble_dev_del(&d);
            memset(&d, 0, sizeof(d));
        }
    }
    pal_free(id);
}

static int del_or_reset(const char *id, uint16_t cmd)
{
    if (!id)
        return -2;
    char *copy = (char *)pal_malloc(26);
    if (!copy) {
        PR_ERR("Malloc error");
        return -3;
    }
    snprintf(copy, 26, "%s", id);
    PR_DEBUG(cmd == BLE_CMD_DEL ? "del dev: %s" : "reset dev: %s", copy);
    int r = kora_ble_cmd_send(copy, cmd, nullptr, 0, kora_gw_ble_async_send_cb, copy);
    if (r != 0) {
        PR_ERR("ble send error: %d", r);
        pal_free(copy);
    }
    return r;
}

int kora_gw_ble_dev_del(const char *id, int type)
{
    if (type == 1) {
        PR_DEBUG("Sync type, do not del ble device.");
        return 0;
    }
    return del_or_reset(id, BLE_CMD_DEL);
}

int kora_gw_ble_dev_reset(const char *id, int type)
{
    (void)type;
    return del_or_reset(id, BLE_CMD_RESET);
}

// ---- Connection control ----

typedef struct {
    int32_t count;
    char **ids;
} conn_param;

static std::mutex s_conn_mu; // the connection manager and its pending request
static GW_THREAD_POOL_HDL_S *s_conn_pool;
static GW_TM_MSG_S *s_conn_tm;
static conn_param *s_conn_param;

static void conn_param_free(conn_param *p)
{
    if (!p)
        return;
    for (int32_t i = 0; i < p->count; i++)
        pal_free(p->ids[i]);
    pal_free(p->ids);
    pal_free(p);
}

void kora_gw_ble_delay_connect_cb(void)
{
    PR_DEBUG("delay connect excute.");
    conn_param *p;
    {
        std::lock_guard<std::mutex> g(s_conn_mu);
        p = s_conn_param;
        s_conn_param = nullptr;
    }
    if (!p)
        return;
    kora_ble_dev_batch_connect(p->count, p->ids);
    conn_param_free(p);
}

static void delay_connect_tm(GW_TM_MSG_S *) { kora_gw_ble_delay_connect_cb(); }

int kora_gw_ble_delay_connect_pending(void)
{
    std::lock_guard<std::mutex> g(s_conn_mu);
    return s_conn_param ? 1 : 0;
}

// The connection manager: a timer message on the "ble_conn" pool thread, made on first use.
static int conn_mgr_get(void) // caller holds s_conn_mu
{
    if (s_conn_tm)
        return 0;
    static const GW_THREAD_POOL_REQ_S req = {"ble_conn"};
    if (!s_conn_pool && gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &req, &s_conn_pool) != 0) {
        s_conn_pool = nullptr;
        return -1;
    }
    if (gw_thread_pool_cr_tm_msg_hand(s_conn_pool, delay_connect_tm, nullptr, &s_conn_tm) != 0) {
        s_conn_tm = nullptr;
        return -1;
    }
    return 0;
}

static void delay_connect_make(int count, char **ids)
{
    std::lock_guard<std::mutex> g(s_conn_mu);
    PR_DEBUG("arr_size:%d,p_conn_param:%p", count, (void *)s_conn_param);
    if (count <= 0 || s_conn_param || conn_mgr_get() != 0)
        return;
    conn_param *p = (conn_param *)pal_malloc(sizeof(*p));
    char **copies = p ? (char **)pal_malloc(sizeof(char *) * (size_t)count) : nullptr;
    if (!copies) {
        PR_ERR("Malloc err.");
        pal_free(p);
        return;
    }
    p->ids = copies;
    for (p->count = 0; p->count < count; p->count++) {
        p->ids[p->count] = mm_strdup(ids[p->count]);
        if (!p->ids[p->count]) {
            PR_ERR("Malloc err.");
            conn_param_free(p);
            return;
        }
    }
    s_conn_param = p; // complete before the timer starts
    gw_thread_pool_start_tm_msg(s_conn_pool, s_conn_tm, DELAY_CONNECT_MS, 0);
}

void kora_gw_ble_conn_ctrl(const cJSON *root)
{
    if (!remote_on())
        return;
    const cJSON *rf = cJSON_GetObjectItemCaseSensitive(root, "subdevRefresh");
    int refresh = cJSON_IsString(rf) && rf->valuestring && strcmp(rf->valuestring, "enable") == 0;
    if (refresh && kora_gw_bt_hb_strategy_get() == 0)
        gw_event_publish("dev.refresh", nullptr);
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(root, "type");
    if (!cJSON_IsString(type) || !type->valuestring) {
        PR_ERR("json get type error");
        return;
    }
    if (strcmp(type->valuestring, "HEARTBEAT") == 0) {
        kora_ble_conn_hold_set(1);
        return;
    }
    const cJSON *ids = cJSON_GetObjectItemCaseSensitive(root, "nodeId");
    if (!cJSON_IsArray(ids)) {
        PR_ERR("json get nodeId error");
        return;
    }
    int n = cJSON_GetArraySize(ids);
    char **arr = n > 0 ? (char **)pal_malloc(sizeof(char *) * (size_t)n) : nullptr;
    if (n > 0 && !arr) {
        PR_ERR("malloc error");
        return;
    }
    int i = 0;
    for (const cJSON *e = ids->child; e && i < n; e = e->next, i++) {
        if (!cJSON_IsString(e) || !e->valuestring) {
            PR_ERR("json get array error");
            pal_free(arr);
            return;
        }
        arr[i] = e->valuestring;
    }
    if (strcmp(type->valuestring, "CONNECT") == 0) {
        if (refresh)
            delay_connect_make(n, arr);
        else
            kora_ble_dev_batch_connect(n, arr);
    } else {
        kora_ble_dev_batch_disconnect(n, arr);
    }
    pal_free(arr);
}

static int join_window_open(void)
{
    int32_t permit = 0;
    kora_gw_ble_join_permit_get(&permit, nullptr, nullptr);
    return permit != 0;
}

int kora_gw_ble_conn_notify(const char *text)
{
    if (join_window_open()) {
        PR_WARN("dev joining ,do not connect or disconnnet device.");
        return 0;
    }
    cJSON *root = text ? cJSON_Parse(text) : nullptr;
    if (!root) {
        PR_ERR("json parse error");
        return -1;
    }
    kora_gw_ble_conn_ctrl(root);
    cJSON_Delete(root);
    return 0;
}

int kora_gw_ble_lan_ctrl(const cJSON *root)
{
    if (join_window_open()) {
        PR_WARN("dev joining,do not connect or disconnnet device.");
        return -1;
    }
    if (!root) {
        PR_ERR("root_json is null");
        return -2;
    }
    char *t = cJSON_PrintUnformatted(root);
    PR_DEBUG("rev ble dev lan control:%s", t ? t : "");
    cJSON_free(t);
    kora_gw_ble_conn_ctrl(root);
    return 0;
}

// ---- Topology and cache changes, the moved-device marker ----

// The whole id (a 17-byte marker cut longer ids and never matched them); empty matches nothing.
static std::mutex s_moved_mu;
static char s_moved_id[26];

int kora_gw_ble_moved_dev_match(const char *id)
{
    std::lock_guard<std::mutex> g(s_moved_mu);
    return id && id[0] && strncmp(s_moved_id, id, sizeof(s_moved_id)) == 0 ? 1 : 0;
}

void kora_gw_ble_moved_dev_clear(void)
{
    std::lock_guard<std::mutex> g(s_moved_mu);
    memset(s_moved_id, 0, sizeof(s_moved_id));
}

static void moved_dev_set(const char *id)
{
    std::lock_guard<std::mutex> g(s_moved_mu);
    snprintf(s_moved_id, sizeof(s_moved_id), "%s", id);
}

int kora_gw_ble_dev_change_notify(const char *id, int change)
{
    if (!id)
        return -2;
    PR_DEBUG("dev_id: %s change: %d", id, change);
    if (change == 1) {
        moved_dev_set(id);
        kora_ble_tx_pack_clean(id);
        if (kora_iot_get_dev_if(id)) {
            kora_iot_dev_online_update(id, 0, 1);
            kora_ble_dev_list_add_from_id(id, 0);
        }
    } else if (change == 2) {
        ble_dev_node d;
        if (kora_ble_dev_get_by_id(id, &d) != 0) {
            PR_WARN("hal not find dev: %s", id);
            return 0;
        }
        kora_ble_dev_disconnect(&d);
        kora_ble_dev_del(&d);
        memset(&d, 0, sizeof(d));
    }
    return 0;
}

// ---- RSSI query ----

int8_t kora_gw_ble_rssi_of(const ble_dev_node *d)
{
    if (!d)
        return RSSI_FAR;
    uint32_t now = now_s();
    if (d->presence == 2) {
        PR_DEBUG("online ble dev:%s, rssi:%d.", d->id, d->rssi);
        return d->rssi;
    }
    if (d->presence == 1 && d->scan_time <= now && now - d->scan_time <= NEARBY_S) {
        PR_DEBUG("nearby ble dev:%s, rssi:%d.", d->id, d->rssi);
        return d->rssi;
    }
    return RSSI_FAR;
}

int kora_gw_ble_lqi_query(const char *id)
{
    if (!id || !id[0]) {
        PR_ERR("invalid param");
        return -2;
    }
    ble_dev_node d;
    if (kora_ble_dev_get_by_id(id, &d) != 0) {
        PR_ERR("dev:%s not exist.", id);
        return -6;
    }
    int8_t rssi = kora_gw_ble_rssi_of(&d);
    memset(&d, 0, sizeof(d));
    kora_gw_bt_lqi_report(id, rssi);
    return 0;
}

// ---- Debug upload of keys ----

static std::atomic<KORA_GW_BT_DEBUG_LOG_UPLOAD> s_upload{nullptr};

void kora_gw_bt_reg_debug_log_upload(KORA_GW_BT_DEBUG_LOG_UPLOAD upload) { s_upload = upload; }

int kora_gw_bt_debug_log_upload(const char *text)
{
    KORA_GW_BT_DEBUG_LOG_UPLOAD up = s_upload.load();
    return up ? up(text) : -4;
}

int kora_gw_ble_key_debug_upload_enabled(void)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    if (uf_kv_read(BLE_NCP_CFG, &data, &len) != 0 || !data)
        return 0;
    cJSON *root = cJSON_Parse((const char *)data);
    pal_free(data);
    int on = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "key_debug_upload")) ? 1 : 0;
    cJSON_Delete(root);
    return on;
}

static cJSON *gw_keys_object(void)
{
    subdev_sigmesh_net_info ni;
    memset(&ni, 0, sizeof(ni));
    int r = kora_iot_sigmesh_get_net_info(&ni);
    if (r != 0)
        PR_ERR("kora_iot_sigmesh_get_net_info op_ret:%d", r);
    unsigned short src = 0;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    r = wd_common_read("mesh_source", &data, &len);
    if (r != 0 || !data || sscanf((const char *)data, "%hu", &src) != 1) {
        PR_DEBUG("read mesh src addr err: %d, retry get", r);
        src = 0;
    }
    pal_free(data);
    uint8_t key[16] = {0};
    char key_hex[33] = {0};
    r = kora_gw_bt_beacon_key_copy(key, sizeof(key));
    if (r != 0)
        PR_ERR("get beacon key failed,rt:%d", r);
    else
        kora_gw_bt_hex_to_str_upper(key_hex, key, 16);
    uint16_t node = 0;
    r = gw_beacon_nodeid_get(&node);
    if (r != 0)
        PR_ERR("get beacon nodeid failed,rt:%d", r);
    cJSON *o = cJSON_CreateObject();
    if (o) {
        cJSON_AddStringToObject(o, "net_key", ni.net_key);
        cJSON_AddStringToObject(o, "app_key", ni.app_key);
        cJSON_AddNumberToObject(o, "mesh_src_addr", src);
        cJSON_AddStringToObject(o, "beacon_key", key_hex);
        cJSON_AddNumberToObject(o, "beacon_src_addr", node);
    }
    memset(&ni, 0, sizeof(ni));
    memset(key, 0, sizeof(key));
    memset(key_hex, 0, sizeof(key_hex));
    return o;
}

static cJSON *dev_keys_object(const char *id, int *err)
{
    subdev_dev_if *r = kora_iot_get_dev_if(id);
    if (!r) {
        PR_ERR("not find dev:%s", id);
        return nullptr;
    }
    if (r->tp != 1) {
        PR_ERR("not bt dev:%s", id);
        return nullptr;
    }
    cJSON *o = nullptr;
    if (r->sub_tp == 0) {
        o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "device_key", r->sm_dev_key);
    } else if (r->sub_tp == 1 || r->sub_tp == 4) {
        o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "login_key", r->sm_dev_key);
        cJSON_AddStringToObject(o, "sec_key", r->sm_sec_key);
    }
    if (!o)
        *err = -1;
    return o;
}

// Clears a printed text, or the texts of an object, before they are freed (they hold keys).
static void secret_free(char *t)
{
    if (t) {
        memset(t, 0, strlen(t));
        cJSON_free(t);
    }
}

static void secret_delete(cJSON *o)
{
    for (cJSON *e = o ? o->child : nullptr; e; e = e->next)
        if (cJSON_IsString(e) && e->valuestring)
            memset(e->valuestring, 0, strlen(e->valuestring));
    cJSON_Delete(o);
}

int kora_gw_ble_net_info_upload(int mode, const char *id)
{
    if (mode != 1 && !id)
        return -2;
    int err = -1;
    cJSON *o = mode == 1 ? gw_keys_object() : dev_keys_object(id, &err);
    if (!o)
        return err;
    // Keys go to the cloud's debug log only where the device's configuration asks for it.
    if (!kora_gw_ble_key_debug_upload_enabled()) {
        PR_NOTICE("key debug upload off");
        secret_delete(o);
        return 0;
    }
    char *text = cJSON_PrintUnformatted(o);
    secret_delete(o);
    if (!text)
        return -3;
    char *esc = nullptr;
    int r = kora_bt_trans_escaped_json_str(text, &esc);
    secret_free(text);
    if (r != 0) {
        PR_ERR("kora_bt_trans_escaped_json_str fail:%d", r);
        return -1;
    }
    r = kora_gw_bt_debug_log_upload(esc);
    memset(esc, 0, strlen(esc));
    pal_free(esc);
    return r == 0 ? 0 : r;
}

// ---- The adapter record ----

void kora_gw_ble_adapter_fill(bt_adapter *a)
{
    if (!a)
        return;
    a->dp_send = kora_gw_ble_dp_send;
    a->dp_query = kora_gw_ble_dp_query;
    a->dev_del = kora_gw_ble_dev_del;
    a->bind_res = kora_gw_ble_bind_notify;
    a->dev_reset = kora_gw_ble_dev_reset;
    a->conn_req = kora_gw_ble_conn_notify;
    a->change_notify = kora_gw_ble_dev_change_notify;
    a->lqi_query = kora_gw_ble_lqi_query;
    a->rc_del = kora_gw_ble_proxy_del;
}

void kora_gw_ble_adapter_ops_reset(void)
{
    conn_param *p;
    {
        std::lock_guard<std::mutex> g(s_conn_mu);
        p = s_conn_param;
        s_conn_param = nullptr;
    }
    conn_param_free(p);
    kora_gw_ble_moved_dev_clear();
}
