// The engineering service: its callback table, its start in either mode, the early init and the
// data reset of engineering mode, the local activation, the version texts of the stored
// description, the subscribers of the engineering events, the group and scene reply senders, the
// gateway-node report, the engineering soft AP, the upgrade gate and the DP command pair.
#include "gw_engineer.h"
#include "gw_engineer_files.h"
#include "gw_engineer_lan.h"
#include "gw_netcfg_upper.h"

#include "ap_netcfg.h"
#include "engr_smart_frame.h"
#include "app_agent_engr.h"
#include "base_event.h"
#include "gw_cntl.h"
#include "group_scene.h"
#include "group_scene_cmd.h"
#include "kora_lan_engr.h"
#include "lan_engr_cbs.h"
#include "kora_svc_upgrade.h"
#include "kora_wifi_link.h"
#include "kora_ws_db_kv.h"
#include "lan_cluster_node.h"
#include "lan_scene_linkage.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_wifi.h"
#include "scene_linkage_storage.h"
#include "ws_db_gw.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

#define ENGR_FOLDER_NAME "engineer/"
#define ENGR_EVT_DESC "gw_engineer"
#define ENGR_LAN_GROUP_REPLY 208
#define ENGR_LAN_SCENE_REPLY 244
#define ENGR_LAN_EXT_STREAM 64
#define ENGR_UG_DELAY_MS 3600000u
#define ENGR_AP_CFG_BYTE 10

std::mutex s_mu;
GW_ENGR_CBS_S s_cbs;
bool s_has_cbs = false;
std::string s_folder;
std::atomic<int> s_started{0};
std::atomic<int> s_ug_allow{1};

// ---- engineering events ----

int bind_event_cb(void *data)
{
    return engr_sub_dev_bind_report(data);
}

int unbind_event_cb(void *data)
{
    // The sub-device manager publishes a word that holds the id text's address.
    const char *id = data ? *(const char *const *)data : nullptr;
    return engr_sub_dev_unbind_report(id);
}

int da_event_cb(void *data)
{
    return engr_da_report((const engr_da_report_rec *)data);
}

int event_init()
{
    const struct {
        const char *name;
        EVENT_SUBSCRIBE_CB cb;
    } subs[] = {
        {ENGR_EVT_DEV_BIND, bind_event_cb},
        {ENGR_EVT_DEV_UNBIND, unbind_event_cb},
        {ENGR_EVT_DA_REPORT, da_event_cb},
    };
    for (auto &s : subs) {
        int rt = qx_subscribe_event(s.name, ENGR_EVT_DESC, s.cb, SUBSCRIBE_TYPE_NORMAL);
        if (rt != 0) {
            PR_ERR("ret:%d", rt);
            PR_ERR("__gw_engineer_event_init err");
            return -1;
        }
    }
    PR_DEBUG("__gw_engineer_event_init finish");
    return 0;
}

// ---- reply senders of group and scene commands: only a LAN command gets a reply ----

void lan_reply(uint32_t cmd, int result, uint8_t src, const char *text)
{
    if (src != 0 || !text)
        return;
    int rt = engr_lan_data_report_cb(cmd, (uint32_t)result, text, (uint32_t)strlen(text));
    if (rt != 0 && rt != ENGR_LAN_ERR_NO_CLIENT)
        PR_ERR("engr_lan_data_report_cb err:%d", rt);
}

void scene_reply_send(int result, uint8_t src, const char *text)
{
    lan_reply(ENGR_LAN_SCENE_REPLY, result, src, text);
}

void group_reply_send(int result, uint8_t src, const char *text)
{
    lan_reply(ENGR_LAN_GROUP_REPLY, result, src, text);
}

// ---- soft AP ----

int wifi_ap_start()
{
    pal_wifi_ap_stop();
    int rt = pal_wifi_set_work_mode(PAL_WIFI_MODE_SOFTAP);
    if (rt != 0)
        return rt;
    uint8_t mac[6] = {0};
    rt = pal_wifi_get_mac(0, mac);
    if (rt != 0)
        return rt;
    WF_AP_CFG_IF_S ap;
    memset(&ap, 0, sizeof ap);
    snprintf(ap.ssid, sizeof ap.ssid, "%s-%02X%02X", AP_NETCFG_BRAND, mac[4], mac[5]);
    ap.s_len = (uint8_t)strlen(ap.ssid);
    ap.chan = AP_NETCFG_CHANNEL;
    ap.max_conn = ENGR_AP_CFG_BYTE;
    ap.ms_interval = 100;
    snprintf(ap.ip, sizeof ap.ip, "%s", AP_NETCFG_IP_DEF);
    snprintf(ap.mask, sizeof ap.mask, "%s", AP_NETCFG_MASK_DEF);
    snprintf(ap.gw, sizeof ap.gw, "%s", AP_NETCFG_IP_DEF);
    rt = pal_wifi_ap_start(&ap);
    if (rt != 0) {
        PR_ERR("start ap failed:%d", rt);
        return rt;
    }
    PR_DEBUG("start ap success:%s", ap.ssid);
    return 0;
}

// ---- the stored description's version texts ----

bool ver_set(char *dst, const char *want)
{
    if (strcasecmp(dst, want) == 0)
        return false;
    snprintf(dst, 11, "%s", want);
    return true;
}

} // namespace

// ---- callback table ----

int gw_engr_cbs_set(const GW_ENGR_CBS_S *cbs)
{
    std::lock_guard<std::mutex> g(s_mu);
    memset(&s_cbs, 0, sizeof s_cbs);
    if (cbs)
        s_cbs = *cbs;
    s_has_cbs = true;
    return 0;
}

int gw_engr_init_cbs(const GW_ENGR_CBS_S *cbs)
{
    return cbs ? gw_engr_cbs_set(cbs) : -2;
}

const GW_ENGR_CBS_S *gw_engr_cbs_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_has_cbs ? &s_cbs : nullptr;
}

namespace {

bool text_get(char *dst, size_t size, const cJSON *item)
{
    if (!cJSON_IsString(item) || strlen(item->valuestring) >= size)
        return false;
    memcpy(dst, item->valuestring, strlen(item->valuestring) + 1);
    return true;
}

} // namespace

int engr_sce_bind_entry_get(const cJSON *item, ENGR_SCE_BIND_S *out)
{
    const cJSON *btn = cJSON_GetObjectItem(item, "btnId");
    if (!out || !cJSON_IsNumber(btn) || !text_get(out->gid, sizeof out->gid, cJSON_GetObjectItem(item, "gid")) ||
        !text_get(out->sid, sizeof out->sid, cJSON_GetObjectItem(item, "sid")) ||
        !text_get(out->rule_name, sizeof out->rule_name, cJSON_GetObjectItem(item, "ruleName")))
        return -2;
    out->btn_id = btn->valueint;
    return 0;
}

// ---- start ----

int gw_engineer_mode_init(const char *product_id, uint8_t abi)
{
    if (netcfg_engr_mode_get())
        return gw_engineer_svc_init();
    return gw_engineer_svc_normal_init(product_id, abi);
}

int gw_engineer_mode_init_rev(uint8_t abi, const char *product_id)
{
    return gw_engineer_mode_init(product_id, abi);
}

int gw_engineer_svc_init(void)
{
    s_started = 2;
    return gw_engineer_init();
}

int gw_engineer_svc_normal_init(const char *product_id, uint8_t abi)
{
    s_started = 1;
    int rt = gw_engineer_finish_sync(product_id, abi);
    // A start without any engineering history is the usual normal start.
    return rt == -6 ? 0 : rt;
}

int gw_engineer_svc_started(void)
{
    return s_started;
}

int gw_engineer_init(void)
{
    event_init();
    engr_dp_rept_pre_handle_register();
    int rt = engr_smart_frame_init();
    if (rt != 0) {
        PR_ERR("engr_smart_frame_init fails ");
        return rt;
    }
    char *path = wd_get_storage_path();
    if (!path) {
        PR_ERR("sto path is NULL");
        return -2;
    }
    rt = group_scene_init(path);
    pal_free(path);
    if (rt != 0) {
        PR_ERR("group_scene_serve_init fails ");
        return rt;
    }
    PR_DEBUG("engineer in ap mode and actived, still start ap cfg");
    rt = wifi_ap_start();
    if (rt != 0) {
        PR_ERR("__gw_engineer_wifi_ap_start err:%d", rt);
        return rt;
    }
    PR_INFO("gw_engineer_init return, because cur mode is engineer mode");
    return 0;
}

int gw_engineer_init_pre(void)
{
    PR_DEBUG("gw_engineer_init_pre ");
    char *path = wd_get_storage_path();
    if (!path) {
        PR_ERR("sto path is NULL");
        return -2;
    }
    engr_config_path_set(path);
    pal_free(path);
    if (!netcfg_engr_mode_get() && s_started != 2)
        return 0;
    return gw_engineer_pre_proc();
}

int engr_config_path_set(const char *sto_path)
{
    if (!sto_path)
        return -2;
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_folder.assign(sto_path, strnlen(sto_path, 127));
        // In engineering mode the store lives in the engineering folder itself; otherwise the
        // engineering files lie in the "engineer/" folder below the store's.
        size_t n = strlen(ENGR_FOLDER_NAME);
        bool inside = s_folder.size() >= n && s_folder.compare(s_folder.size() - n, n, ENGR_FOLDER_NAME) == 0;
        if (!inside && s_folder.size() + n <= 127)
            s_folder += ENGR_FOLDER_NAME;
    }
    PR_DEBUG("config_path:%s,fs_storge_path:%s", gw_engineer_folder_get(), sto_path);
    return 0;
}

const char *gw_engineer_folder_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_folder.c_str();
}

int gw_engineer_reset(void)
{
    return engr_gw_reset();
}

// ---- local activation ----

int __init_module_in_active(void)
{
    PR_DEBUG("__init_module_in_active");
    PR_DEBUG("__init_module_in_active1");
    scene_linkage_storage_trans_old_rule_set(1);
    const char *id = get_gw_cntl()->gw_if.id;
    int rt = lan_dev_base_module_init(id);
    if (rt != 0) {
        PR_ERR("init fail:%d", rt);
        return rt;
    }
    rt = lan_scene_linkage_init(id);
    if (rt != 0) {
        PR_ERR("lan link init fail:%d", rt);
        return rt;
    }
    PR_DEBUG("__init_module_in_active2");
    return 0;
}

void gw_engineer_active_set(uint8_t stat)
{
    if (stat != 2)
        return;
    __init_module_in_active();
    GW_CNTL_S *gw = get_gw_cntl();
    gw->gw_wsm.stat = 2;
    uint8_t mthd = kora_wifi_link_cfg_get().mthd;
    if (mthd == 2 || mthd == 4 || mthd == 5)
        gw->gw_wsm.md = 0;
    int rt = wd_gw_wsm_write(&gw->gw_wsm);
    if (rt != 0) {
        PR_ERR("write wsm err:%d", rt);
        return;
    }
    if (gw->cbs.gw_status_cb)
        gw->cbs.gw_status_cb(1);
}

int __engr_gw_desc_version_sync(void)
{
    GW_DESC_IF_S di;
    memset(&di, 0, sizeof di);
    int rt = wd_gw_desc_if_read(&di);
    if (rt == -6)
        return 0; // nothing stored yet: the local activation writes the description
    if (rt != 0) {
        PR_ERR("desc read err:%d", rt);
        return rt;
    }
    const GW_DESC_IF_S *run = kora_iot_get_gw_if();
    PR_ERR("desc read err:%s, %s, %d, %d, %d, %d", di.swv, run->swv, di.abi, run->abi, di.tp, run->tp);
    if (strcasecmp(di.pv, ENGR_DESC_PV) != 0 || strcasecmp(di.bv, ENGR_DESC_BV) != 0 ||
        strcasecmp(di.swv, run->swv) != 0 || strcasecmp(di.lpv, ENGR_DESC_LPV) != 0) {
        ver_set(di.pv, ENGR_DESC_PV);
        ver_set(di.bv, ENGR_DESC_BV);
        ver_set(di.swv, run->swv);
        ver_set(di.lpv, ENGR_DESC_LPV);
    }
    if ((di.abi == 0 || di.abi == 1) && (strcasecmp(di.dev_swv, run->dev_swv) != 0 ||
                                         strcasecmp(di.cadv, ENGR_DESC_CADV) != 0 ||
                                         strcasecmp(di.cdv, ENGR_DESC_CDV) != 0)) {
        ver_set(di.dev_swv, run->dev_swv);
        ver_set(di.cadv, ENGR_DESC_CADV);
        ver_set(di.cdv, ENGR_DESC_CDV);
    }
    for (uint32_t i = 0; i < di.attr_num && i < GW_ATTACH_MAX; i++) {
        if (strcmp(di.attr[i].ver, run->attr[i].ver) != 0)
            snprintf(di.attr[i].ver, sizeof di.attr[i].ver, "%s", run->attr[i].ver);
    }
    rt = wd_gw_desc_if_write(&di);
    if (rt != 0)
        PR_ERR("desc write err:%d", rt);
    return rt;
}

int engineer_group_scene_cbs_init(void)
{
    grp_sce_reply_cbs cbs = {scene_reply_send, group_reply_send};
    return group_scene_cmd_reply_cbs_register(&cbs);
}

// ---- engineering events and reports ----

int engr_sub_dev_bind_report(void *rec)
{
    const char *id = nullptr, *pk = nullptr;
    if (!rec || netcfg_subdev_rec_fields(rec, &id, &pk, nullptr) != 0 || !id || !pk) {
        PR_ERR("engr_sub_dev_bind_report ddi is NULL");
        return -2;
    }
    return engr_lan_sub_dev_bind_report(id, pk);
}

int engr_sub_dev_unbind_report(const char *dev_id)
{
    if (!dev_id) {
        PR_ERR("engr_sub_dev_bind_report ddi is NULL");
        return -2;
    }
    return engr_lan_sub_dev_unbind_report(dev_id);
}

int engr_da_report(const engr_da_report_rec *rec)
{
    if (!rec || !rec->data) {
        PR_ERR("engr_sub_dev_bind_report ddi is NULL");
        return -2;
    }
    return engr_lan_data_report_cb(rec->cmd, rec->flag, rec->data, rec->len);
}

// ---- upgrade gate ----

int gw_engineer_upgrade_allow(void)
{
    PR_INFO("gw_engineer_upgrade_allow");
    return s_ug_allow.load();
}

void gw_engineer_set_upgrade_allow(int allow)
{
    s_ug_allow = allow ? 1 : 0;
}

int gw_engineer_upgrade_gate(void)
{
    if (gw_engineer_upgrade_allow() == 0) {
        kora_svc_upgrade_detect_reset(ENGR_UG_DELAY_MS);
        netcfg_subdev_upgrade_timer_restart(ENGR_UG_DELAY_MS);
    }
    return 0;
}

// ---- engineering DP command pair ----

int engr_smart_frame_send_cmd(struct sf_dp_cmd_desc *desc)
{
    return engr_send_gw_dev_cmd(desc);
}

int engr_smart_frame_reg_dev_ops(const void *ops)
{
    return engr_sf_reg_dev_ops((const sf_dev_ops *)ops);
}
