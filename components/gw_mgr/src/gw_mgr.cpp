// Gateway manager.
//
// The handlers run in the threads that publish their events: "dev.init" on the start-up thread,
// "dev.run" on "wq_highpri", "dev.reset" on the reset work, the recovery on the software-timer
// thread. The device OS never publishes these events concurrently; the once-flags are atomics all
// the same, so a test or a late publisher cannot start a service twice.
#include "gw_mgr.h"
#include "gw_mgr_bt_svc.h"
#include "gw_mgr_dp_trans.h"
#include "gw_mgr_bt_debug_log.h"
#include "gw_mgr_bt_hb_svc.h"
#include "gw_mgr_mesh_ops.h"

#include "base_event.h"
#include "cloud_httpc.h"
#include "cloud_storage.h"
#include "fault_replace.h"
#include "gw_mgr_replace_cbs.h"
#include "gw_mgr_dev_rpl_cbs.h"
#include "group_scene.h"
#include "gw_base.h"
#include "gw_debug_log.h"
#include "gw_dp_sync.h"
#include "gw_engineer.h"
#include "gw_mgr_lan_cluster_cbs.h"
#include "gw_mgr_lan_dp_report_cbs.h"
#include "gw_mgr_lan_dp_sync_ops.h"
#include "gw_http_report_meta.h"
#include "gw_info_report.h"
#include "gw_kv_db.h"
#include "home_security.h"
#include "kora_devos_log_upd.h"
#include "kora_devos_reset.h"
#include "kora_devos_utils.h"
#include "kora_engr_api.h"
#include "kora_iot_gw_mgr.h"
#include "kora_qrcode_netcfg.h"
#include "kora_svc_devos.h"
#include "gw_mgr_lan_cbs.h"
#include "gw_mgr_netcfg_svc.h"
#include "kora_svc_lan.h"
#include "kora_svc_upgrade.h"
#include "kora_ws_db_kv.h"
#include "kora_z3_radio.h"
#include "kora_z3_ver.h"
#include "lan_cluster_node.h"
#include "lan_scene_linkage.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "scene_linkage.h"
#include "scene_linkage_svc.h"
#include "smart_frame.h"
#include "subdev_dp_adapter.h"
#include "subdev_hb_ol.h"
#include "subdev_inner_api.h"
#include "subdev_sdk_api.h"
#include "subdev_limit.h"
#include "subdev_mgr.h"
#include "subdev_sto_rcd.h"
#include "upload_notification.h"
#include "ws_db_gw.h"

#include <cjson/cJSON.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

// Scene linkage asks whether a sub-device record exists for a reporting device.
int scene_dev_is_bound(const char *dev_id)
{
    return kora_iot_get_dev_if(dev_id) != nullptr;
}

#define GW_MQ_SUB "gw mq"
#define GW_IOT_SUB "gw.mgr.iot"

// Device attribute bits.
#define GW_ATTR_FAULT_REPLACE 0x400
#define GW_ATTR_HOME_SECURITY_ALARM 0x80

// LAN service settings.
#define GW_LAN_BUF_SIZE 4096
#define GW_LAN_CLIENT_NUM 32

// Activation states of gw_wsm.
#define GW_WSM_UNACTIVE 0
#define GW_WSM_UNACTIVE_GUARD 1
#define GW_WSM_ACTIVE 2

// Lengths of the guard items (without their terminator) and of the activation token text.
#define GUARD_REGION_LEN 2
#define GUARD_TOKEN_LEN 8
#define GUARD_KEY_LEN 4
#define GUARD_MASK "******"

std::atomic<int> s_inited{0};
std::atomic<int> s_actived{0};
std::atomic<int> s_keep_pre_ug{0};
std::atomic<GW_UG_EXT_CB> s_app_pre_gw_ug{nullptr};
std::atomic<DEV_UG_EXT_CB> s_app_pre_dev_ug{nullptr};
std::mutex s_tm_mu;
TIMER_ID s_recover_tm = nullptr;

// ---- DP command pair ----

int dp_send_cmd(struct sf_dp_cmd_desc *desc)
{
    return sf_send_gw_dev_cmd(desc);
}

int dp_reg_dev_ops(const void *ops)
{
    return sf_reg_dev_ops((const sf_dev_ops *)ops);
}

// The sub-device DP adapter registers its operations through the gateway base's pair.
int subdev_ops_reg(const sf_dev_ops *ops)
{
    GW_SUBDEV_REG_OPS_CB reg = gw_base_get_dp_cmd_ops()->gw_subdev_register_cb;
    return reg ? reg(ops) : -1;
}

// ---- "gw mq" handlers ----

void set_attribute_bits()
{
    uint32_t attr = kora_devos_get_dev_attribute();
    if (fault_replace_is_enabled())
        attr |= GW_ATTR_FAULT_REPLACE;
    if (home_security_alarm_flag_get())
        attr |= GW_ATTR_HOME_SECURITY_ALARM;
    kora_devos_set_dev_attribute(attr);
}

int dev_init_cb(void *)
{
    if (s_inited.exchange(1)) {
        PR_WARN("already inited");
        return 0;
    }
    gw_mq_event_hooks_reg();
    set_attribute_bits();
    gw_meta_cap_rept();
    int rt = gw_subdev_init();
    if (rt != 0)
        PR_ERR("call %s return %d", "gw_subdev_init()", rt);
    gw_engineer_init_pre();
    return 0;
}

int lan_enable_cb(void *)
{
    return gw_subdev_lansrv_enable();
}

int activate_post_cb(void *data)
{
    const cJSON *answer = (const cJSON *)data;
    const cJSON *rst = answer ? cJSON_GetObjectItem(answer, "resetFactory") : nullptr;
    if (rst) {
        int cloud_reset = cJSON_IsTrue(rst) ? 1 : 0;
        uint8_t stat = get_gw_cntl()->gw_wsm.stat;
        PR_DEBUG("cloud_reset:%d local_reset:%d", cloud_reset, stat);
        if (cloud_reset && stat != GW_WSM_UNACTIVE)
            fault_replace_stat_clear();
    }
    gw_subdev_sigmesh_reset();
    return 0;
}

int permit_never()
{
    return 0;
}

int dev_run_cb(void *)
{
    if (s_actived.exchange(1)) {
        PR_WARN("already b_actived");
        return 0;
    }
    if (gw_mgr_get_engr_mode()) {
        // Engineering mode keeps the cloud link down: every later connect attempt is refused.
        mqc_app_set_permit_hook(permit_never);
        mqc_app_quit();
    }
    gw_mgr_services_start();
    return 0;
}

int cad_update_cb(void *)
{
    return subdev_sto_cad_ver_compat();
}

int dev_reset_cb(void *data)
{
    int type = DEVOS_EVT_VAL(data);
    if (type == 4)
        return gw_mgr_local_data_clear();
    fault_replace_stat_clear();
    uint8_t stat = get_gw_cntl()->gw_wsm.stat;
    if (stat == GW_WSM_UNACTIVE)
        gw_mgr_local_data_clear();
    else if (stat == GW_WSM_UNACTIVE_GUARD)
        gw_engineer_reset();
    home_security_clear_save_data();
    gw_subdev_sigmesh_clear();
    return 0;
}

const struct {
    const char *name;
    EVENT_SUBSCRIBE_CB cb;
} s_mq_subs[] = {
    {EVENT_DEV_INIT, dev_init_cb},         {EVENT_LAN_ENABLE, lan_enable_cb}, {EVENT_ACTIVATE_POST, activate_post_cb},
    {EVENT_DEV_RUN, dev_run_cb},           {EVENT_CAD_UPDATE, cad_update_cb}, {EVENT_DEV_RESET, dev_reset_cb},
};

// ---- LAN service settings ----

// The LAN may close unless the LAN cluster asks to keep it.
int lan_closed_cb()
{
    return lan_dev_base_cluster_is_alive() == 1 ? 0 : 1;
}

void lan_settings()
{
    uint32_t buf = GW_LAN_BUF_SIZE;
    kora_svc_lan_cfg_set(LAN_CFG_BUF_SIZE, &buf);
    uint32_t num = GW_LAN_CLIENT_NUM;
    kora_svc_lan_cfg_set(LAN_CFG_CLIENT_NUM, &num);
    PR_DEBUG("set client num %u", num);
    // A LAN client that goes away mid-write must not end the process.
    signal(SIGPIPE, SIG_IGN);
    PR_DEBUG("ignore SIGPIPE");
    kora_svc_lan_cfg_set(LAN_CFG_CLOSED_CB, (const void *)lan_closed_cb);
    PR_DEBUG("set lan closed CB");
}

// ---- "gw.mgr.iot" one-time handlers ----

int iot_devos_init_evt(void *)
{
    int rt = cloud_operation_init();
    if (rt != 0)
        PR_ERR("call %s return %d", "cloud_operation_init()", rt);
    rt = upload_notification_init();
    if (rt != 0)
        PR_ERR("call %s return %d", "upload_notification_init()", rt);
    return 0;
}

int iot_devos_run_evt(void *)
{
    int rt = notification_check_start();
    if (rt != 0)
        PR_ERR("call %s return %d", "notification_check_start()", rt);
    return 0;
}

int iot_devos_reset_evt(void *)
{
    return 0;
}

int iot_devos_state_evt(void *data)
{
    if (DEVOS_EVT_VAL(data) == DEVOS_STATE_UNACTIVE)
        kora_qrcode_netcfg_init();
    return 0;
}

const struct {
    const char *name;
    EVENT_SUBSCRIBE_CB cb;
    const char *call;
} s_iot_subs[] = {
    {EVENT_DEV_INIT, iot_devos_init_evt,
     "qx_subscribe_event(EVENT_INIT, \"gw.mgr.iot\", __gw_iot_devos_init_evt, SUBSCRIBE_TYPE_ONETIME)"},
    {EVENT_DEV_RUN, iot_devos_run_evt,
     "qx_subscribe_event(EVENT_RUN, \"gw.mgr.iot\", __gw_iot_devos_run_evt, SUBSCRIBE_TYPE_ONETIME)"},
    {EVENT_DEV_RESET, iot_devos_reset_evt,
     "qx_subscribe_event(EVENT_RESET, \"gw.mgr.iot\", __gw_iot_devos_reset_evt, SUBSCRIBE_TYPE_ONETIME)"},
    {EVENT_DEVOS_STATE_CHANGE, iot_devos_state_evt,
     "qx_subscribe_event(EVENT_DEVOS_STATE_CHANGE, \"gw.mgr.iot\", __gw_iot_devos_state_evt, "
     "SUBSCRIBE_TYPE_ONETIME)"},
};

// ---- upgrade gate ----

// The application's answer (when it gave a check) decides first; then the gateway's own gate.
int pre_ug_answer(bool asked, int rt)
{
    if (asked && rt != 1) {
        PR_DEBUG("pre_gw_ug_cb ret %d", rt);
        return rt;
    }
    return gw_mgr_upgrade_allowed();
}

int pre_gw_ug_cb(const void *fw)
{
    GW_UG_EXT_CB app = s_app_pre_gw_ug.load();
    return pre_ug_answer(app != nullptr, app ? app(fw) : 1);
}

int pre_dev_ug_cb(const char *dev_id, const void *fw)
{
    DEV_UG_EXT_CB app = s_app_pre_dev_ug.load();
    return pre_ug_answer(app != nullptr, app ? app(dev_id, fw) : 1);
}

// The "gw.mgr.iot" handlers, and slots 9 and 10 of the entity table behind the upgrade gate (the
// application's checks kept for the gate).
void entity_complete(GW_ENTITY_CBS_S *cbs)
{
    for (auto &s : s_iot_subs) {
        int rt = qx_subscribe_event(s.name, GW_IOT_SUB, s.cb, SUBSCRIBE_TYPE_ONETIME);
        if (rt != 0)
            PR_ERR("call %s return %d", s.call, rt);
    }
    s_app_pre_gw_ug = cbs->gw_ug_ext_cb;
    s_app_pre_dev_ug = cbs->dev_ug_ext_cb;
    cbs->gw_ug_ext_cb = pre_gw_ug_cb;
    cbs->dev_ug_ext_cb = pre_dev_ug_cb;
}

// ---- SDK versions ----

void sdk_version_report()
{
    // The kit carries no table of its major and minor component versions.
    PR_ERR("Macro GW_MAJOR_SDK_INFO or GW_MINOR_SDK_INFO is not defined");
    PR_INFO("Dont't Upload Sdk Version");
}

// ---- accidental-reset guard ----

struct guard_items {
    uint8_t *region = nullptr;
    uint8_t *token = nullptr;
    uint8_t *key = nullptr;
    uint32_t region_len = 0, token_len = 0, key_len = 0;
    ~guard_items()
    {
        pal_free(region);
        pal_free(token);
        pal_free(key);
    }
};

int guard_write(const char *key, const char *text)
{
    int rt = gw_cm_kv_s_write(key, (const uint8_t *)text, (uint32_t)strlen(text) + 1);
    if (rt != 0)
        PR_ERR("gw_cm_kv_s_write %s err:%d", key, rt);
    return rt;
}

// The stored text up to its terminator or the item's end, at most max characters.
void guard_text(char *dst, size_t size, const uint8_t *data, uint32_t len)
{
    size_t n = strnlen((const char *)data, len);
    if (n >= size)
        n = size - 1;
    memcpy(dst, data, n);
    dst[n] = 0;
}

void active_recover_cb(TIMER_ID, void *)
{
    PR_DEBUG("__active_recover_cb");
    guard_items it;
    int r1 = gw_cm_kv_s_read(GW_MGR_UNACTIVE_REGION_KEY, &it.region, &it.region_len);
    int r2 = gw_cm_kv_s_read(GW_MGR_UNACTIVE_TOKEN_KEY, &it.token, &it.token_len);
    int r3 = gw_cm_kv_s_read(GW_MGR_UNACTIVE_REGIST_KEY, &it.key, &it.key_len);
    GW_WORK_STAT_MAG_S *wsm = &get_gw_cntl()->gw_wsm;
    if (wsm->stat != GW_WSM_UNACTIVE_GUARD || r1 != 0 || r2 != 0 || r3 != 0 || !it.region || !it.token ||
        !it.key)
        return;
    char region[GUARD_REGION_LEN + 1], token[GUARD_TOKEN_LEN + 1], key[GUARD_KEY_LEN + 1];
    guard_text(region, sizeof region, it.region, it.region_len);
    guard_text(token, sizeof token, it.token, it.token_len);
    guard_text(key, sizeof key, it.key, it.key_len);
    PR_NOTICE("Start Active Recover");
    PR_DEBUG("region:%s, token:%s, regist_key:%s", region, GUARD_MASK, GUARD_MASK);
    // The activation token text: region (2), pairing token (8), registration key (4).
    char text[64] = {0};
    memcpy(text, region, strlen(region));
    memcpy(text + GUARD_REGION_LEN, token, strlen(token));
    memcpy(text + GUARD_REGION_LEN + GUARD_TOKEN_LEN, key, strlen(key));
    memset(wsm->token, 0, sizeof wsm->token);
    memcpy(wsm->token, token, strlen(token));
    wsm->stat = GW_WSM_ACTIVE;
    int rt = wd_gw_wsm_write(wsm);
    if (rt != 0)
        PR_ERR("wd_gw_wsm_write err:%d", rt);
    rt = kora_devos_user_token_bind(text);
    if (rt != 0)
        PR_ERR("call %s return %d", "kora_devos_user_token_bind", rt);
    memset(text, 0, sizeof text);
    memset(token, 0, sizeof token);
    memset(key, 0, sizeof key);
    gw_cm_kv_s_delete(GW_MGR_UNACTIVE_REGION_KEY);
    gw_cm_kv_s_delete(GW_MGR_UNACTIVE_TOKEN_KEY);
    gw_cm_kv_s_delete(GW_MGR_UNACTIVE_REGIST_KEY);
}

} // namespace

void gw_mgr_reg_devos_cbs(void)
{
    const kora_iot_gw_mgr_cbs cbs = {gw_mgr_pre_init, entity_complete};
    kora_iot_reg_gw_mgr_cbs(&cbs);
    gw_mgr_reg_netcfg_cbs();
}

int gw_mgr_pre_init(void)
{
    gw_mgr_replace_cbs_fill();
    gw_mgr_dev_rpl_cbs_fill();
    subdev_sto_gw_schema_compat();
    home_security_alarm_flag_migrate();

    gw_dp_cmd_ops ops = {};
    if (gw_mgr_get_engr_mode()) {
        ops.send_cmd = engr_smart_frame_send_cmd;
        ops.gw_subdev_register_cb = engr_smart_frame_reg_dev_ops;
    } else {
        ops.send_cmd = dp_send_cmd;
        ops.gw_subdev_register_cb = dp_reg_dev_ops;
    }
    gw_base_set_dp_cmd_ops(&ops);
    subdev_dp_adapter_set_ops_reg(subdev_ops_reg);

    for (auto &s : s_mq_subs)
        qx_subscribe_event(s.name, GW_MQ_SUB, s.cb, SUBSCRIBE_TYPE_NORMAL);

    gw_base_init();
    gw_mgr_lan_cbs_fill();
    gw_mgr_netcfg_svc_fill();
    gw_mgr_lan_cluster_cbs_fill();
    gw_mgr_lan_dp_report_cbs_fill();
    lan_settings();
    gw_mgr_bt_svc_install();
    gw_mgr_dp_trans_hooks_reg();
    gw_mgr_bt_hb_svc_install();
    gw_mgr_mesh_ops_install();
    return 0;
}

void gw_mgr_init(const GW_ENTITY_CBS_S *cbs)
{
    if (!cbs)
        return;
    GW_ENTITY_CBS_S copy = *cbs;
    entity_complete(&copy);
    kora_devos_set_gw_cbs(&copy);
}

// The Zigbee core's debug logs: the network information without its key, and the signal strength.
static int z3_net_info_log(cJSON *) { return kora_z3_net_info_debug_request(nullptr); }
static int z3_wifi_rssi_log(cJSON *) { return kora_z3_wifi_rssi_debug(nullptr); }

int gw_mgr_zigbee_debug_log_reg(void)
{
    kora_z3_reg_debug_log_upload(gw_debug_log_upload);
    gw_mgr_bt_debug_log_reg();
    int r1 = gw_debug_log_reg_handler("z3NetInfo", z3_net_info_log);
    int r2 = gw_debug_log_reg_handler("wifi_rssi", z3_wifi_rssi_log);
    if (r1 != 0 || r2 != 0)
        PR_ERR("zigbee debug log reg err:%d %d", r1, r2);
    return r1 != 0 ? r1 : r2;
}

int gw_mgr_services_start(void)
{
    // From here a gateway firmware upgrade goes to the application (entity slot 1).
    if (!s_keep_pre_ug.load())
        kora_svc_upgrade_reg_pre_ug_cb(nullptr);
    int restoring = fault_replace_is_restoring();
    char *path = wd_get_storage_path();
    if (!path) {
        PR_ERR("sto path is NULL");
        return -2;
    }
    group_scene_init(path);
    pal_free(path);
    gw_mgr_zigbee_debug_log_reg();
    const char *gw_id = get_gw_cntl()->gw_if.id;
    int rt = lan_dev_base_module_init(gw_id);
    if (rt != 0)
        PR_ERR("call %s return %d", "lan_dev_base_module_init(get_gw_cntl()->gw_if.id)", rt);
    if (restoring)
        scene_linkage_set_init_sync_cloud(0);
    scene_linkage_subdev_svc scene_svc = {};
    scene_svc.subdev_limit_get_max_cnt = subdev_limit_get_max_cnt;
    scene_svc.dev_is_bound = scene_dev_is_bound;
    scene_svc.dev_online_get = gw_subdev_get_online_stat;
    scene_svc.dp_sync_init = gw_dp_sync_init;
    scene_svc.dp_sync_push_dp = gw_dp_sync_push_dp;
    scene_svc.dp_sync_cond_cb_reg = gw_dp_sync_cond_cb_reg;
    scene_svc.gw_subdev_get_dev_tp = gw_subdev_get_dev_tp;
    scene_linkage_subdev_svc_set(&scene_svc);
    scene_linkage_init();
    rt = lan_scene_linkage_init(gw_id);
    if (rt != 0)
        PR_ERR("call %s return %d", "lan_scene_linkage_init(get_gw_cntl()->gw_if.id)", rt);
    gw_mgr_lan_dp_sync_ops_fill();
    home_security_init();
    if (restoring)
        PR_WARN("system in restore procedure,do not init sub-list.");
    else
        gw_subdev_active();
    sdk_version_report();
    qx_publish_event(EVENT_GW_BASE_RUN, nullptr);
    return 0;
}

int gw_mgr_upgrade_allowed(void)
{
    if (!fault_replace_upgrade_allowed()) {
        PR_DEBUG("FAULT_REPLACE not allow upgrade");
        return GW_MGR_UG_REFUSED;
    }
    if (!gw_engineer_upgrade_allow()) {
        PR_DEBUG("engr not allow upgrade");
        return GW_MGR_UG_REFUSED;
    }
    return 1;
}

void gw_mgr_keep_pre_ug_cb(void)
{
    s_keep_pre_ug = 1;
}

int gw_mgr_local_data_clear(void)
{
    gw_subdev_sto_reset();
    group_scene_clear_all();
    gw_kv_db_reset();
    scene_linkage_storage_clear_all();
    return 0;
}

int kora_gw_wired_unactive_prevent_false_touch(void)
{
    GW_CNTL_S *gw = get_gw_cntl();
    GW_WORK_STAT_MAG_S *wsm = &gw->gw_wsm;
    if (wsm->stat != GW_WSM_ACTIVE) {
        PR_DEBUG("No Need Process");
        return 0;
    }
    PR_DEBUG("kora_gw_wired_unactive_prevent_false_touch Reset");
    if (gw->cbs.gw_status_cb)
        gw->cbs.gw_status_cb(0);
    char region[GUARD_REGION_LEN + 1], token[GUARD_TOKEN_LEN + 1], key[GUARD_KEY_LEN + 1];
    snprintf(region, sizeof region, "%.*s", GUARD_REGION_LEN, wsm->region);
    snprintf(token, sizeof token, "%.*s", GUARD_TOKEN_LEN, wsm->token);
    snprintf(key, sizeof key, "%.*s", GUARD_KEY_LEN, wsm->reg_key);
    guard_write(GW_MGR_UNACTIVE_REGION_KEY, region);
    guard_write(GW_MGR_UNACTIVE_TOKEN_KEY, token);
    guard_write(GW_MGR_UNACTIVE_REGIST_KEY, key);
    memset(token, 0, sizeof token);
    memset(key, 0, sizeof key);
    PR_DEBUG("region:%s, token:%s, regist_key:%s", region, GUARD_MASK, GUARD_MASK);
    wsm->stat = GW_WSM_UNACTIVE_GUARD;
    memset(wsm->token, 0, sizeof wsm->token);
    int rt = wd_gw_wsm_write(wsm);
    if (rt != 0) {
        PR_ERR("wd_gw_wsm_write err:%d", rt);
        return rt;
    }
    qx_publish_event(EVENT_DEV_RESET, DEVOS_EVT_INT(2));
    if (gw->cbs.gw_reset_cb)
        gw->cbs.gw_reset_cb(2);
    kora_hal_system_reset();
    return 0;
}

int kora_gw_wired_unactive_recover_start(void)
{
    std::lock_guard<std::mutex> g(s_tm_mu);
    if (!s_recover_tm) {
        int rt = sys_add_timer(active_recover_cb, nullptr, &s_recover_tm);
        if (rt != 0) {
            PR_ERR("sys_add_timer error:%d", rt);
            s_recover_tm = nullptr;
            return rt;
        }
    }
    int rt = sys_start_timer(s_recover_tm, GW_MGR_RECOVER_DELAY_MS, TIMER_ONCE);
    if (rt != 0) {
        PR_ERR("sys_start_timer error:%d", rt);
        return rt;
    }
    PR_DEBUG("start recover_timer_id");
    return 0;
}

void gw_mgr_deinit(void)
{
    for (auto &s : s_mq_subs)
        qx_unsubscribe_event(s.name, GW_MQ_SUB, s.cb);
    for (auto &s : s_iot_subs)
        qx_unsubscribe_event(s.name, GW_IOT_SUB, s.cb);
    {
        std::lock_guard<std::mutex> g(s_tm_mu);
        if (s_recover_tm)
            pal_sw_timer_delete(s_recover_tm);
        s_recover_tm = nullptr;
    }
    s_inited = 0;
    s_actived = 0;
    s_keep_pre_ug = 0;
    kora_engr_mode_clear();
    s_app_pre_gw_ug = nullptr;
    s_app_pre_dev_ug = nullptr;
}
