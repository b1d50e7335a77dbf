// The Wi-Fi link. gw_wsm is the gateway control block's shared live record; this module changes
// it without a lock, from the work queue, event publishers and the LAN service thread.
#include "kora_wifi_link.h"

#include "base_event.h"
#include "kora_svc_lan.h"
#include "kora_wifi_connect.h"
#include "kora_wifi_netcfg.h"
#include "kora_wifi_netcfg_cbs.h"
#include "kora_wifi_reset.h"
#include "kora_wifi_status.h"
#include "lan_pro_cntl.h"
#include "pal_log.h"
#include "pal_wifi.h"
#include "pal_workq_service.h"
#include "ws_db_gw.h"

#include <cJSON.h>

#include <string.h>

#include <atomic>

namespace {

#define SUB_WIFI "wifi"
#define SUB_DEVOS "devos"
#define EVT_DEV_RESET "dev.reset"
#define EVT_DEV_RUN "dev.run"
#define EVT_WIFI_STAT_UPDATE "wifiStatUpdate"
#define EVT_NETCFG_DATA "netcfg.data"
#define EVT_BT_LINK "bt_link"
#define EVT_NETCFG_ERROR "netcfg.error"
#define RESET_FACTORY 4
#define TOKEN_FIELD 17

std::atomic<uint8_t> s_mthd{0};
std::atomic<uint8_t> s_start_mode{0};

int link_set(int, void *)
{
    return 0;
}

netmgr_link s_link = {NETMGR_LINK_WIFI, NETMGR_LINK_FLAG_TRAFFIC | 0x2u, kora_wifi_link_start, nullptr,
                      kora_wifi_link_reset, link_set, kora_wifi_link_get_info};

GW_WORK_STAT_MAG_S *wsm()
{
    return &get_gw_cntl()->gw_wsm;
}

int status_update_cb(void *)
{
    kora_wifi_status_update();
    return 0;
}

int dev_run_cb(void *)
{
    int rt = kora_svc_lan_init();
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return 0;
}

int dev_reset_cb(void *data)
{
    if ((int)(intptr_t)data != RESET_FACTORY)
        return 0;
    PR_NOTICE("wifi param reset factory");
    kora_wifi_link_params_reset(wsm());
    netcfg_module_deinit();
    int rt = kora_wifi_netcfg_cbs_netcfg_start(s_start_mode.load(), wsm());
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return 0;
}

uint8_t event_error_code(int event, int sta)
{
    if (event == PAL_WIFI_EVT_CONNECTED)
        return 0;
    static const uint8_t MAP[6] = {4, 5, 3, 2, 4, 5};
    return (sta >= 0 && sta < 6) ? MAP[sta] : 0;
}

void event_work(void *data)
{
    int event = (int)(intptr_t)data;
    PR_NOTICE("wifi status changed to %d", event);
    int sta = 0;
    pal_wifi_station_get_status(&sta);
    uint8_t code = event_error_code(event, sta);
    if (event == PAL_WIFI_EVT_CONNECT_FAIL) {
        PR_ERR("upload wifi connect err:%d", code);
        qx_publish_event(EVT_NETCFG_ERROR, (void *)(uintptr_t)code);
    }
    if (code != 0)
        kora_wifi_netcfg_err_set(code);
    if (netcfg_module_is_started() && event == PAL_WIFI_EVT_CONNECT_FAIL)
        kora_wifi_netcfg_log_fail(code);
    netmgr_linkage_set_status(&s_link, sta == 6 ? 1 : 0);
    kora_wifi_status_update();
}

void disconnect_if_local_active()
{
    uint8_t st = 0;
    int rt = kora_wifi_status_get(&st);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    if (st == 6 && wsm()->nc_tp == 11)
        pal_wifi_station_disconnect();
}

void copy_text(char *dst, size_t cap, uint8_t *len, const cJSON *item)
{
    if (!cJSON_IsString(item) || !item->valuestring)
        return;
    size_t n = strnlen(item->valuestring, cap - 1);
    memcpy(dst, item->valuestring, n);
    dst[n] = 0;
    if (len)
        *len = (uint8_t)n;
}

} // namespace

KORA_WIFI_LINK_CFG_S kora_wifi_link_cfg_get(void)
{
    return {s_mthd.load(), s_start_mode.load()};
}

void kora_wifi_link_cfg_set(uint8_t mthd, uint8_t start_mode)
{
    s_mthd = mthd;
    s_start_mode = start_mode;
}

netmgr_link *kora_wifi_link_get(void)
{
    return &s_link;
}

void kora_wifi_link_params_reset(GW_WORK_STAT_MAG_S *w)
{
    if (!w)
        return;
    w->md = 0;
    memset(w->ssid, 0, sizeof w->ssid);
    memset(w->passwd, 0, sizeof w->passwd);
    kora_wifi_factory_nc_tp(w);
    PR_NOTICE("reset wifi link params to factory state, nc_tp:%d md:%d mthd:%d start mode:%d", w->nc_tp, w->md,
              s_mthd.load(), s_start_mode.load());
}

int kora_wifi_link_params_validate(void)
{
    GW_WORK_STAT_MAG_S *w = wsm();
    int rt = wd_gw_wsm_read(w);
    bool valid = false;
    uint8_t m = s_mthd.load();
    if (rt != 0) {
        PR_ERR("wd_gw_wsm_read error:%d", rt);
    } else {
        PR_NOTICE("start wifi link params validate, nc_tp:%d md:%d", w->nc_tp, w->md);
        valid = true;
        if ((m == 0 || m == 1 || m == 3) && w->nc_tp >= 3 && w->nc_tp <= 9 && w->ssid[0] == 0 &&
            w->token[0] == 0) {
            PR_ERR("token invalid");
            valid = false;
        } else if (w->nc_tp == 0 && (m == 0 || m == 3 || m == 4 || m == 5)) {
            PR_ERR("wifi config method not fit");
            valid = false;
        }
    }
    if (valid) {
        PR_NOTICE("gw_wsm.nc_tp:%d", w->nc_tp);
        PR_NOTICE("gw_wsm.md:%d", w->md);
        return 0;
    }
    kora_wifi_link_params_reset(w);
    rt = wd_gw_wsm_write(w);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return KORA_WIFI_LINK_PARAM_RESET;
}

int kora_wifi_link_init(uint8_t mthd, uint8_t start_mode)
{
    PR_NOTICE("kora wifi link init mthd:%d,wifi start mode:%d", mthd, start_mode);
    kora_wifi_link_cfg_set(mthd, start_mode);
    int rt = netmgr_linkage_register(&s_link);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    rt = kora_wifi_link_params_validate();
    if (rt == 0)
        qx_subscribe_event(EVT_DEV_RESET, SUB_WIFI, dev_reset_cb, SUBSCRIBE_TYPE_NORMAL);
    return rt;
}

int kora_wifi_link_start(void *arg)
{
    uint32_t flag = (uint32_t)(uintptr_t)arg;
    GW_WORK_STAT_MAG_S *w = wsm();
    __gw_upd_nc_type(w);
    if (w->stat == 4)
        kora_wifi_status_update();
    int rt = pal_wifi_set_country_code(get_gw_country_code());
    if (rt != 0)
        PR_DEBUG("ret:%d", rt);
    rt = pal_wifi_init(kora_wifi_link_event_cb);
    if (rt != 0)
        PR_DEBUG("ret:%d", rt);
    qx_subscribe_event(EVENT_MQTT_CONNECTED, SUB_WIFI, status_update_cb, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event(EVENT_MQTT_DISCONNECTED, SUB_WIFI, status_update_cb, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event(EVT_WIFI_STAT_UPDATE, SUB_WIFI, status_update_cb, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event(EVT_NETCFG_DATA, SUB_DEVOS, kora_wifi_link_netcfg_data_cb, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event(EVT_BT_LINK, SUB_WIFI, kora_wifi_link_bt_link_cb, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event(EVT_DEV_RUN, SUB_WIFI, dev_run_cb, SUBSCRIBE_TYPE_NORMAL);
    rt = kora_wifi_reset_init(s_mthd.load(), w->md);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    kora_wifi_netcfg_init((flag & 0x2u) ? 1 : 0);
    rt = kora_wifi_connect_init();
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    rt = lan_pro_cntl_register_cb(KORA_WIFI_LAN_CMD_CFG, kora_wifi_link_lan_cfg);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return 0;
}

int kora_wifi_link_reset(int type)
{
    GW_WORK_STAT_MAG_S *w = wsm();
    uint8_t clear = (type == 1 || type == 3) ? 1 : 0;
    int rt = kora_wifi_reset_apply(s_start_mode.load(), clear, &w->nc_tp, &w->md);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    kora_wifi_start_mode_write(s_start_mode.load());
    return rt;
}

int kora_wifi_link_activate(const char *token, uint32_t len)
{
    netmgr_link_activate_req req = {0, 0, token, token ? len : 0, NETMGR_LINK_WIFI, 0};
    int rt = netmgr_linkage_activate(&s_link, &req);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return 0;
}

int kora_wifi_netcfg_set_ap(const char *ssid, const char *passwd)
{
    if (!ssid)
        return -2;
    GW_WORK_STAT_MAG_S *w = wsm();
    memset(w->ssid, 0, sizeof w->ssid);
    memset(w->passwd, 0, sizeof w->passwd);
    strncpy(w->ssid, ssid, sizeof w->ssid - 1);
    if (passwd)
        strncpy(w->passwd, passwd, sizeof w->passwd - 1);
    w->nc_tp = 6;
    int rt = wd_gw_wsm_write(w);
    if (rt != 0)
        return rt;
    kora_wifi_status_update();
    PR_NOTICE("nc_tp:%d", w->nc_tp);
    return kora_wifi_connect_start();
}

int kora_wifi_link_bt_finish(netcfg_result *res)
{
    disconnect_if_local_active();
    return kora_wifi_netcfg_finish(NETCFG_TP_BT, res);
}

int kora_wifi_link_get_ip(PAL_IP_INFO_S *ip)
{
    if (!ip) {
        PR_ERR("NULL input");
        return -2;
    }
    uint8_t st = 0;
    int rt = kora_wifi_status_get(&st);
    if (rt != 0) {
        PR_ERR("get wf stat err:%d", rt);
        return rt;
    }
    if (st != 4 && st != 6 && st != 7)
        return -1;
    rt = pal_wifi_get_ip(0, ip);
    if (rt != 0) {
        PR_ERR("get ip fail:%d wf:%d", rt, 0);
        return rt;
    }
    PR_DEBUG("GetIP:%s %s %s", ip->ip, ip->mask, ip->gw);
    return 0;
}

int kora_wifi_link_get_mac(uint8_t mac[6])
{
    if (!mac) {
        PR_ERR("NULL para");
        return -2;
    }
    int rt = pal_wifi_get_mac(0, mac);
    if (rt != 0)
        PR_ERR("get mac fail:%d", rt);
    return rt;
}

int kora_wifi_link_get_rssi(int8_t *rssi)
{
    if (!rssi) {
        PR_ERR("NULL para");
        return -2;
    }
    int rt = pal_wifi_station_get_conn_ap_rssi(rssi);
    if (rt != 0)
        PR_ERR("get rssi err:%d", rt);
    else
        PR_DEBUG("Get Rssi:%d", *rssi);
    return rt;
}

int kora_wifi_link_get_info(int prop, void *out)
{
    switch (prop) {
    case NETMGR_PROP_IP:
        return kora_wifi_link_get_ip((PAL_IP_INFO_S *)out);
    case NETMGR_PROP_MAC:
        return kora_wifi_link_get_mac((uint8_t *)out);
    case NETMGR_PROP_RSSI:
        return kora_wifi_link_get_rssi((int8_t *)out);
    case NETMGR_PROP_STATUS:
        return kora_wifi_status_get((uint8_t *)out);
    default:
        return 0;
    }
}

void kora_wifi_link_event_cb(int event, void *)
{
    int rt = pal_workq_schedule(WORKQ_HIGHTPRI, event_work, (void *)(intptr_t)event);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
}

int kora_wifi_link_netcfg_data_cb(void *data)
{
    const cJSON *obj = (const cJSON *)data;
    if (!obj)
        return -2;
    PR_NOTICE("netcfg data evt");
    netcfg_result res;
    memset(&res, 0, sizeof res);
    copy_text(res.ssid, sizeof res.ssid, &res.ssid_len, cJSON_GetObjectItemCaseSensitive(obj, "ssid"));
    copy_text(res.passwd, sizeof res.passwd, &res.passwd_len, cJSON_GetObjectItemCaseSensitive(obj, "pwd"));
    const cJSON *linkage = cJSON_GetObjectItemCaseSensitive(obj, "linkage");
    if (!cJSON_IsNumber(linkage) || linkage->valueint != 3) {
        memset(&res, 0, sizeof res);
        return 0;
    }
    const cJSON *env = cJSON_GetObjectItemCaseSensitive(obj, "env");
    const cJSON *region = cJSON_GetObjectItemCaseSensitive(obj, "region");
    const cJSON *token = cJSON_GetObjectItemCaseSensitive(obj, "token");
    if (cJSON_IsString(env) && cJSON_IsString(region)) {
        kora_devos_save_token_info(nullptr, region->valuestring, env->valuestring);
    } else if (cJSON_IsString(token) && token->valuestring) {
        // A token that cannot be a pairing text changes nothing; the phone hears the refusal as a
        // failed activation.
        if (!kora_wifi_netcfg_token_ok(token->valuestring, TOKEN_FIELD - 1)) {
            memset(&res, 0, sizeof res);
            qx_publish_event(EVT_NETCFG_ERROR, (void *)(uintptr_t)KORA_NETCFG_ERR_ACTIVATE);
            return -2;
        }
        if (res.ssid[0] == 0) {
            int rt = kora_devos_user_token_bind(token->valuestring);
            memset(&res, 0, sizeof res);
            return rt;
        }
        // The request reads 17 bytes: a shorter token is handed in a zeroed field of that size.
        char field[TOKEN_FIELD] = {0};
        strncpy(field, token->valuestring, TOKEN_FIELD - 1);
        kora_wifi_link_activate(field, TOKEN_FIELD);
        memset(field, 0, sizeof field);
    }
    disconnect_if_local_active();
    kora_wifi_netcfg_finish(NETCFG_TP_BT, &res);
    memset(&res, 0, sizeof res);
    return 0;
}

int kora_wifi_link_bt_link_cb(void *data)
{
    const cJSON *obj = (const cJSON *)data;
    if (!obj)
        return -2;
    const cJSON *ssid = cJSON_GetObjectItemCaseSensitive(obj, "ssid");
    const cJSON *pwd = cJSON_GetObjectItemCaseSensitive(obj, "pwd");
    if (!cJSON_IsString(ssid))
        return -2;
    return kora_wifi_connect_switch(ssid->valuestring, cJSON_IsString(pwd) ? pwd->valuestring : nullptr);
}

int kora_wifi_link_lan_cfg(const char *data, const char **err)
{
    // The received text holds the password: it is never logged.
    cJSON *root = data ? cJSON_Parse(data) : nullptr;
    if (!root) {
        PR_ERR("Json err");
        if (err)
            *err = "data format error";
        return -8;
    }
    const cJSON *ssid = cJSON_GetObjectItemCaseSensitive(root, "ssid");
    if (!cJSON_IsString(ssid)) {
        PR_ERR("Json err");
        if (err)
            *err = "data format error";
        cJSON_Delete(root);
        return -9;
    }
    const cJSON *pw = cJSON_GetObjectItemCaseSensitive(root, "passwd");
    kora_wifi_netcfg_set_ap(ssid->valuestring, cJSON_IsString(pw) ? pw->valuestring : nullptr);
    cJSON_Delete(root);
    return 0;
}

void kora_wifi_link_deinit(void)
{
    qx_unsubscribe_event(EVT_DEV_RESET, SUB_WIFI, dev_reset_cb);
    qx_unsubscribe_event(EVENT_MQTT_CONNECTED, SUB_WIFI, status_update_cb);
    qx_unsubscribe_event(EVENT_MQTT_DISCONNECTED, SUB_WIFI, status_update_cb);
    qx_unsubscribe_event(EVT_WIFI_STAT_UPDATE, SUB_WIFI, status_update_cb);
    qx_unsubscribe_event(EVT_NETCFG_DATA, SUB_DEVOS, kora_wifi_link_netcfg_data_cb);
    qx_unsubscribe_event(EVT_BT_LINK, SUB_WIFI, kora_wifi_link_bt_link_cb);
    qx_unsubscribe_event(EVT_DEV_RUN, SUB_WIFI, dev_run_cb);
}
