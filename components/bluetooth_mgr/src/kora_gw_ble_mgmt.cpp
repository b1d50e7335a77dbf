// BLE sub-device management: the start that hands the central its callbacks and services, and the
// switches that the central and the scan path read (whole words, written by one handler at a time).
#include <atomic>
#include <mutex>
#include <string.h>

#include <cjson/cJSON.h>

#include "base_event.h"
#include "ble_master.h"
#include "kora_gw_ble_adv.h"
#include "kora_gw_ble_ops.h"
#include "kora_gw_ble_conn.h"
#include "kora_gw_ble_priv.h"
#include "kora_gw_ble_tx.h"
#include "kora_gw_bt_hex.h"
#include "kora_gw_beacon.h"
#include "kora_gw_bt_comm.h"
#include "kora_gw_bt_http.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "uni_time.h"

static std::atomic<int> s_started;
static std::atomic<uint8_t> s_safe_v2;
static std::mutex s_mu; // the scan-debug filter and the app table
static struct {
    uint8_t enable;
    uint8_t mac[6];
} s_scan_dbg;
static kora_gw_ble_app_cbs s_app;

int kora_gw_ble_secure_add_evt_cb(void *data)
{
    if (!data)
        return -2;
    PR_DEBUG("add dev evt.");
    const cJSON *d = cJSON_GetObjectItemCaseSensitive((const cJSON *)data, "data");
    if (!cJSON_IsObject(d))
        return 0;
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(d, "time");
    if (!cJSON_IsNumber(t))
        return -8;
    s_safe_v2 = (t->valuedouble != 0 && cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(d, "ble_safe_v2"))) ? 1 : 0;
    return 0;
}

int kora_gw_ble_safe_v2_flag(void) { return s_safe_v2 ? 1 : 0; }

void kora_gw_ble_scan_debug_set(uint8_t enable, const char *mac_text)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!enable) {
        memset(&s_scan_dbg, 0, sizeof(s_scan_dbg));
        return;
    }
    s_scan_dbg.enable = enable;
    kora_gw_ble_filter_mac_set(s_scan_dbg.mac, mac_text);
}

void kora_gw_ble_filter_mac_set(uint8_t mac[6], const char *text)
{
    if (text && strlen(text) == 12)
        kora_gw_bt_str_to_hex(mac, text, 6);
    else
        memset(mac, 0, 6);
}

int kora_gw_ble_scan_debug_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_scan_dbg.enable ? 1 : 0;
}

int kora_gw_ble_scan_debug_wild(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_scan_dbg.enable && s_scan_dbg.mac[0] == 0xFF ? 1 : 0;
}

int kora_gw_ble_started(void) { return s_started; }

int kora_gw_ble_scan_debug_matches(const uint8_t mac[6])
{
    std::lock_guard<std::mutex> g(s_mu);
    return mac && s_scan_dbg.enable && memcmp(s_scan_dbg.mac, mac, 6) == 0 ? 1 : 0;
}

void kora_gw_ble_app_cbs_set(const kora_gw_ble_app_cbs *cbs)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (cbs)
        s_app = *cbs;
    else
        memset(&s_app, 0, sizeof(s_app));
}

kora_gw_ble_app_cbs kora_gw_ble_app_cbs_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_app;
}

void kora_gw_ble_flags_reset(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    memset(&s_scan_dbg, 0, sizeof(s_scan_dbg));
    memset(&s_app, 0, sizeof(s_app));
    s_safe_v2 = 0;
    s_started = 0;
}

int kora_gw_ble_conn_timeout_set(uint8_t sec) { return kora_ble_master_conn_timeout_set(sec); }

int kora_gw_ble_start(uint8_t max_link, uint8_t scan_to_tm)
{
    static const ble_master_cbs cbs = {
        kora_gw_ble_prebind_req_cb,     kora_gw_ble_cmd_recv_cb,    kora_gw_ble_status_report_cb,
        kora_gw_ble_adv_dp_report,      kora_ble_dev_line_off,      kora_gw_ble_version_update_cb,
        kora_gw_ble_category_update_cb, kora_gw_ble_handle_set_cb,  kora_gw_ble_link_key_cb,
    };
    if (s_started) {
        PR_DEBUG("ble master already started");
        return 0;
    }
    // The BLE adapter: its operations stand with the BLE side's command paths.
    bt_adapter a;
    memset(&a, 0, sizeof(a));
    a.bt_type = BT_TYPE_BLE;
    kora_gw_ble_adapter_fill(&a);
    kora_gw_bt_adapter_register(&a);
    kora_gw_ble_owner_ops_install();
    int r = kora_ble_master_start(&cbs);
    if (r == 0)
        r = kora_ble_master_max_link_set(max_link);
    if (r == 0) {
        kora_gw_ble_join_reset();
        r = kora_ble_dev_mgmt_init(max_link, scan_to_tm);
    }
    if (r == 0)
        r = kora_ble_cmd_mgmt_start();
    if (r == 0 && kora_ble_conn_refresh_start() != 0)
        PR_DEBUG("ble refresh timer not armed");
    if (r == 0)
        r = kora_ble_adv_init();
    uint32_t types = kora_gw_bt_types_get();
    if (r == 0 && (types & (BT_CFG_BEACON | BT_CFG_BEACON_V2)))
        r = kora_beacon_dev_mgmt_start();
    if (r == 0 && (types & BT_CFG_ROAM))
        r = kora_ble_roam_start();
    if (r == 0) {
        __gw_init_beacon_info();
        r = kora_ble_dev_list_load();
    }
    if (r == 0) {
        kora_gw_ble_remote_stat_set(1);
        r = kora_gw_ble_mgr_thread_start();
    }
    if (r != 0) {
        PR_ERR("ret:%d", r);
        return r;
    }
    if (mqc_ng_reg_ext_proto("gwBleScanDebug", kora_gw_ble_scan_debug_cb) != 0)
        PR_ERR("ret:%d", -1);
    kora_gw_weather_service_init();
    int sr = qx_subscribe_event("gw.add.subdev", "subdevadd", kora_gw_ble_secure_add_evt_cb, 0);
    if (sr != 0)
        PR_ERR("ret:%d", sr);
    s_started = 1;
    PR_DEBUG("ble master start success");
    return 0;
}

void kora_gw_ble_reset(void)
{
    kora_gw_ble_queue_reset();
    kora_gw_ble_adapter_ops_reset();
    kora_gw_weather_reset();
    kora_ble_roam_reset();
    qx_unsubscribe_event("gw.add.subdev", "subdevadd", kora_gw_ble_secure_add_evt_cb);
    kora_ble_tx_reset();
    kora_ble_conn_sched_reset();
    kora_ble_dev_list_reset();
    kora_gw_ble_adv_cache_reset();
    kora_gw_ble_flags_reset();
    gw_beacon_info_reset();
    kora_gw_ble_join_reset();
    mqc_ng_unreg_ext_proto("gwBleScanDebug");
    ble_master_owner_set(nullptr);
    ble_master_cbs_install(nullptr);
}
