// Roaming BLE devices: sub-devices (BLE, sub-type 4) bound to another gateway of the home that
// this gateway follows by scanning only: kept in the device list as roaming entries, their
// advertised data points opened and passed on, kept online while heard, and, on the cloud's
// request ("roamDevQuery"), a calibrated RSSI per device reported when it moved by more than 4.
#include <atomic>
#include <deque>
#include <mutex>
#include <stdio.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "ble_adv.h"
#include "ble_master_log.h"
#include "kora_gw_ble_ops.h"
#include "kora_gw_ble_priv.h"
#include "kora_gw_bt_api.h"
#include "kora_iot_api.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"
#include "thread_pool.h"
#include "uni_time.h"

#define ROAM_UNLISTED_MAX 150
#define ROAM_QUERY_MAX 3
#define ROAM_QUERY_GAP_S 3
#define ROAM_UNHEARD_S 180
#define ROAM_RSSI_UNHEARD (-100)
#define ROAM_RSSI_STEP 4
#define ROAM_NODES_PER_REPORT 40
#define ROAM_FIRST_PASS_MS 200
#define ROAM_NEXT_PASS_MS 3000
#define ROAM_HB_DEFAULT_MIN 720

typedef struct {
    char id[26];
    int8_t rpt_rssi;
} roam_query_rec;

typedef struct {
    uint8_t mac[6];
    uint8_t query_cnt;
} roam_unlisted_rec;

static std::mutex s_mu; // both lists and the query fields
static std::deque<roam_query_rec> s_query;
static std::deque<roam_unlisted_rec> s_unlisted;
static std::atomic<int> s_started;
static uint32_t s_start_time, s_tout;
static int s_busy;
static uint32_t s_last_unlisted; // s of the last unlisted-MAC query
static GW_THREAD_POOL_HDL_S *s_pool;
static GW_TM_MSG_S *s_tm;
static std::atomic<KORA_BLE_ROAM_SENDER> s_sender{nullptr};

static std::atomic<int> s_manual;

void kora_ble_roam_sender_set(KORA_BLE_ROAM_SENDER sender) { s_sender = sender; }
void kora_ble_roam_manual(int on) { s_manual = on; }

static void pass_arm(uint32_t ms) // caller holds s_mu
{
    if (s_tm && !s_manual && gw_thread_pool_start_tm_msg(s_pool, s_tm, ms, 0) != 0)
        PR_ERR("start tm err:%d", -1);
}

static uint32_t sys_s(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

static int mac_dbg(const uint8_t mac[6])
{
    return kora_gw_bt_log_level_get() > LOG_LEVEL_INFO && kora_gw_ble_roam_debug_match(mac);
}

static void pass_run(void *) { kora_ble_roam_query_pass(); }
static void pass_tm(GW_TM_MSG_S *) { kora_gw_bt_base_temp_run(pass_run, nullptr); }

int kora_ble_roam_dev_change_cb(const char *id, int change)
{
    if (!id)
        return -2;
    PR_DEBUG("dev_id: %s change: %d", id, change);
    if (change == 1) {
        kora_ble_dev_list_add_from_id(id, 1);
    } else if (change == 2) {
        kora_ble_dev_del_by_id(id);
    }
    return 0;
}

static int query_fill(subdev_dev_if *d, void *) // caller holds s_mu
{
    if (d->tp != 1 || d->sub_tp != 4)
        return 0;
    roam_query_rec r;
    memset(&r, 0, sizeof(r));
    snprintf(r.id, sizeof(r.id), "%s", d->id);
    PR_TRACE("roam node id:%s", r.id);
    s_query.push_back(r);
    return 0;
}

int kora_ble_roam_dev_query_handle(cJSON *json)
{
    if (!json)
        return -2;
    const cJSON *op = cJSON_GetObjectItemCaseSensitive(json, "opType");
    if (!cJSON_IsNumber(op)) {
        PR_ERR("get opType fail.");
        return -8;
    }
    const cJSON *to = cJSON_GetObjectItemCaseSensitive(json, "timeOut");
    if (op->valuedouble != 0 && !cJSON_IsNumber(to)) {
        PR_ERR("get timeOut fail.");
        return -8;
    }
    if (op->valuedouble != 0) {
        std::lock_guard<std::mutex> g(s_mu);
        s_start_time = sys_s();
        s_tout = to->valuedouble <= 0 ? 0 : to->valuedouble >= 4294967295.0 ? 0xFFFFFFFFu : (uint32_t)to->valuedouble;
        if (!s_busy) {
            s_busy = 1;
            s_query.clear();
            kora_iot_dev_traversal_cb(query_fill, nullptr);
            pass_arm(ROAM_FIRST_PASS_MS);
        }
        PR_DEBUG("start_time:%d,tout_value:%d,busy_flag:%d", (int)s_start_time, (int)s_tout, s_busy);
    } else {
        if (s_tm && gw_thread_pool_stop_tm_msg(s_pool, s_tm) != 0)
            PR_ERR("stop tm err:%d", -1);
        std::lock_guard<std::mutex> g(s_mu);
        s_query.clear();
        s_start_time = 0;
        s_busy = 0;
    }
    return 0;
}

int kora_ble_roam_nodes_report(cJSON *root, cJSON *array)
{
    if (!root || !array)
        return -2;
    cJSON_AddItemToObject(root, "nodeIds", array);
    char *text = cJSON_PrintUnformatted(root);
    if (!text)
        return -3;
    KORA_BLE_ROAM_SENDER send = s_sender.load();
    int r = send ? send(text, 1) : mqc_app_ext_proto_data_rept(text, 1);
    cJSON_free(text);
    return r;
}

// The mean of the five last samples (slots never filled count as 0), or -100 for a device not
// heard for 180 s (or heard "in the future": the clock went back).
static int8_t calib_rssi(const ble_dev_node *d)
{
    int sum = 0;
    for (int i = 0; i < 5; i++)
        sum += d->rssi_ring[i];
    int rssi = sum / 5;
    if (mac_dbg(d->si.mac)) {
        PR_DEBUG(MAC_FMT "rssi:%d,calib_rssi:%d", MAC_ARGS(d->si.mac), rssi, sum);
        PR_HEX_DUMP(LOG_LEVEL_DEBUG, "calib_rssi", 64, (const uint8_t *)d->rssi_ring, 5);
    }
    uint32_t now = (uint32_t)(uni_time_get_uptime_ms() / 1000);
    if (now < d->scan_time || now - d->scan_time >= ROAM_UNHEARD_S) {
        if (mac_dbg(d->si.mac))
            PR_DEBUG(MAC_FMT "roam dev cur_time:%d,scan_tm:%d", MAC_ARGS(d->si.mac), (int)now, (int)d->scan_time);
        rssi = ROAM_RSSI_UNHEARD;
    }
    return (int8_t)rssi;
}

void kora_ble_roam_query_pass(void)
{
    std::deque<roam_query_rec> recs;
    {
        std::lock_guard<std::mutex> g(s_mu);
        recs.swap(s_query);
    }
    PR_DEBUG("node_num:%d", (int)recs.size());
    cJSON *root = cJSON_CreateObject();
    if (!root || !cJSON_AddStringToObject(root, "reqType", "roamDevQuery")) {
        cJSON_Delete(root);
        std::lock_guard<std::mutex> g(s_mu);
        s_query.insert(s_query.begin(), recs.begin(), recs.end());
        return;
    }
    cJSON *arr = nullptr;
    int appended = 0;
    std::deque<roam_query_rec> kept;
    for (roam_query_rec &r : recs) {
        ble_dev_node d;
        if (kora_ble_dev_get_by_id(r.id, &d) != 0) {
            PR_WARN("not find dev: %s", r.id);
            continue;
        }
        int8_t rssi = calib_rssi(&d);
        if (rssi - r.rpt_rssi > ROAM_RSSI_STEP || r.rpt_rssi - rssi > ROAM_RSSI_STEP) {
            if (!arr)
                arr = cJSON_CreateArray();
            cJSON *o = cJSON_CreateObject();
            if (arr && o && cJSON_AddStringToObject(o, "node", r.id) && cJSON_AddNumberToObject(o, "rssi", rssi)) {
                cJSON_AddItemToArray(arr, o);
                r.rpt_rssi = rssi;
                if (++appended == ROAM_NODES_PER_REPORT) {
                    kora_ble_roam_nodes_report(root, arr); // the object owns the array now
                    cJSON_DeleteItemFromObject(root, "nodeIds");
                    arr = nullptr;
                    appended = 0;
                    pal_system_sleep(200);
                }
            } else {
                cJSON_Delete(o);
            }
        } else if (mac_dbg(d.si.mac)) {
            PR_DEBUG(MAC_FMT "roam dev last_rpt_rssi:%d,rssi:%d", MAC_ARGS(d.si.mac), r.rpt_rssi, rssi);
        }
        kept.push_back(r);
        memset(&d, 0, sizeof(d));
    }
    if (arr && appended) {
        PR_DEBUG("report reserve roam nodes.");
        kora_ble_roam_nodes_report(root, arr);
    } else {
        cJSON_Delete(arr);
    }
    cJSON_Delete(root);
    std::lock_guard<std::mutex> g(s_mu);
    // The records go back unless a stop came meanwhile (or a stop and a new start, which filled
    // the list afresh).
    if (s_busy && s_query.empty())
        s_query.swap(kept);
    uint32_t now = sys_s();
    if (s_start_time && now < s_start_time + s_tout) {
        PR_DEBUG("Continue query roam,start_time:%d,tout_value:%d,cur_sys_time:%d", (int)s_start_time, (int)s_tout,
                 (int)now);
        pass_arm(ROAM_NEXT_PASS_MS);
        return;
    }
    if (s_busy && s_start_time == 0) {
        s_query.clear();
        s_busy = 0;
    }
}

int kora_ble_roam_unlisted_query(const char *id, const uint8_t mac[6], int reason)
{
    if (!mac)
        return -2;
    char mac_text[13];
    snprintf(mac_text, sizeof(mac_text), "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    {
        std::lock_guard<std::mutex> g(s_mu);
        roam_unlisted_rec *rec = nullptr;
        for (auto &r : s_unlisted)
            if (memcmp(r.mac, mac, 6) == 0)
                rec = &r;
        if (!rec) {
            if (s_unlisted.size() >= ROAM_UNLISTED_MAX)
                return -24;
            roam_unlisted_rec n;
            memcpy(n.mac, mac, 6);
            n.query_cnt = 0;
            s_unlisted.push_front(n);
            rec = &s_unlisted.front();
        }
        if (rec->query_cnt >= ROAM_QUERY_MAX)
            return -1;
        uint32_t now = (uint32_t)(uni_time_get_uptime_ms() / 1000);
        if (now < s_last_unlisted || (s_last_unlisted && now - s_last_unlisted < ROAM_QUERY_GAP_S))
            return -1;
        s_last_unlisted = now;
    }
    int type = 0;
    int r = kora_iot_subdev_unsupported_op(id, mac_text, reason, &type);
    int drop = r != 0 && (type == 4 || type == 5) && id;
    {
        std::lock_guard<std::mutex> g(s_mu);
        for (auto &u : s_unlisted)
            if (memcmp(u.mac, mac, 6) == 0) {
                if (r == 0 || type == 4 || type == 5)
                    u.query_cnt = ROAM_QUERY_MAX;
                else if (type != 2 && type != 3 && u.query_cnt < ROAM_QUERY_MAX)
                    u.query_cnt++;
            }
    }
    if (drop)
        kora_ble_dev_del_by_id(id);
    return r;
}

// A roaming entry heard again is reported online a third of its heartbeat time-out apart.
static void online_keep(const ble_dev_node *d)
{
    if (kora_iot_get_gw_nw_status() < 2 || uni_time_zone_check_status() != 0 || uni_time_check_status() != 0)
        return;
    subdev_dev_if *r = kora_iot_get_dev_if(d->id);
    if (!r)
        return;
    int32_t hb = r->hb_tout ? r->hb_tout : ROAM_HB_DEFAULT_MIN;
    uint32_t intv = (uint32_t)hb * 60 / 3;
    if (intv < 60 || d->scan_time <= d->online_rpt_time || d->scan_time - d->online_rpt_time <= intv) {
        if (mac_dbg(d->si.mac))
            PR_DEBUG(MAC_FMT "rpt_intv:%d,scan_tm:%d,online_rpt_tm:%d,hb_timeout:%d", MAC_ARGS(d->si.mac), (int)intv,
                     (int)d->scan_time, (int)d->online_rpt_time, (int)hb);
        return;
    }
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
        PR_DEBUG(MAC_FMT "rpt_intv:%d,scan_tm:%d,online_rpt_tm:%d,hb_timeout:%d", MAC_ARGS(d->si.mac), (int)intv,
                 (int)d->scan_time, (int)d->online_rpt_time, (int)hb);
    kora_iot_dev_online_update(d->id, 1, 1);
    kora_ble_dev_online_rpt_time_set(d->id);
}

uint32_t kora_ble_roam_online_interval(int32_t hb_tout) { return (uint32_t)(hb_tout ? hb_tout : ROAM_HB_DEFAULT_MIN) * 60 / 3; }

int kora_ble_roam_adv_proc(const uint8_t mac[6], const uint8_t *data, uint8_t len)
{
    if (!s_started)
        return -1;
    if (!mac) {
        PR_ERR("%s null", "mac");
        return -2;
    }
    ble_dev_node d;
    int r = kora_ble_dev_node_get_by_mac(mac, &d);
    if (r != 0) {
        kora_ble_roam_unlisted_query(nullptr, mac, 0);
        return r;
    }
    online_keep(&d);
    if (!data || len == 0)
        return 0;
    ble_adv_frame f;
    memset(&f, 0, sizeof(f));
    if (kora_ble_adv_frame_find(data, len, &f) != 0 || f.dp_len > BLE_ADV_DP_MAX) {
        PR_ERR("Invalid dp len:%d.", f.dp_len);
        return -2;
    }
    PR_TRACE("encrypt_type:%d,frame_ctrl:0x%04x,frame_counter:0x%08x", f.encrypt_type, f.fc_raw, f.counter);
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_DEBUG)
        PR_HEX_DUMP(LOG_LEVEL_TRACE, "adv data:", 64, f.dp, f.dp_len);
    subdev_dev_if *rec = kora_iot_get_dev_if(d.id);
    if (!rec) {
        PR_ERR("uuid: %s not exist.", d.id);
        return -30;
    }
    uint8_t plain[BLE_ADV_DP_MAX];
    memcpy(plain, f.dp, f.dp_len);
    if (f.encrypt_type == 1) {
        size_t kl = strnlen(rec->sm_dev_key, sizeof(rec->sm_dev_key));
        if (kl == 0) {
            PR_ERR("uuid:%s login key not exist.", d.id);
            return -1;
        }
        uint8_t material[16] = {0};
        uint32_t mlen = (f.fc_raw & 0x08) ? 16 : 6;
        memcpy(material, rec->sm_dev_key, kl < mlen ? kl : mlen);
        r = qx_blep_adv_decrypt(material, mlen, f.fc_raw, f.counter, f.dp, f.dp_len, plain, f.mic, 4);
        memset(material, 0, sizeof(material));
        if (r != 0) {
            if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
                PR_DEBUG(MAC_FMT "roam adv data decrypt err:%d.", MAC_ARGS(mac), r);
            kora_ble_roam_unlisted_query(d.id, mac, 1);
            return -34;
        }
    } else if (f.encrypt_type != 0) {
        return -4;
    }
    if (mac_dbg(mac))
        PR_DEBUG(MAC_FMT "frame_counter:%d", MAC_ARGS(mac), (int)f.counter);
    if (kora_ble_dev_seq_num_is_new(d.id, f.counter) != 1)
        return 0;
    if (mac_dbg(mac))
        PR_DEBUG(MAC_FMT "vaild frame_counter:%d", MAC_ARGS(mac), (int)f.counter);
    kora_gw_ble_roam_adv_dp_report(d.id, plain, f.dp_len, f.counter);
    kora_ble_dev_seq_num_set(d.id, f.counter);
    memset(&d, 0, sizeof(d));
    return 0;
}

int kora_ble_roam_start(void)
{
    if (s_started)
        return 0;
    s_pool = (GW_THREAD_POOL_HDL_S *)kora_gw_bt_base_pool_get();
    if (!s_pool) {
        PR_ERR("kora_gw_bt_base_get_thread_handle get failed");
        return -2;
    }
    int r = s_tm ? 0 : gw_thread_pool_cr_tm_msg_hand(s_pool, pass_tm, nullptr, &s_tm);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        s_tm = nullptr;
        return r;
    }
    bt_adapter a;
    memset(&a, 0, sizeof(a));
    a.bt_type = BT_TYPE_ROAM;
    a.change_notify = kora_ble_roam_dev_change_cb;
    kora_gw_bt_adapter_register(&a);
    r = mqc_app_reg_ext_proto("roamDevQuery", kora_ble_roam_dev_query_handle);
    if (r != 0 && r != -4) { // -4: registered by an earlier start of this process
        PR_ERR("ret:%d", r);
        return r;
    }
    PR_DEBUG("Roam device start success.");
    s_started = 1;
    return 0;
}

void kora_ble_roam_reset(void)
{
    if (s_tm)
        gw_thread_pool_stop_tm_msg(s_pool, s_tm);
    std::lock_guard<std::mutex> g(s_mu);
    s_query.clear();
    s_unlisted.clear();
    s_start_time = s_tout = 0;
    s_busy = 0;
    s_last_unlisted = 0;
    s_started = 0;
}
