// Wi-Fi gateway API.
#include "kora_iot_wifi_api.h"

#include "kora_bt_gw_svc_devos.h"
#include "kora_bt_link.h"
#include "kora_devos_reset.h"
#include "kora_iot_base_api.h"
#include "kora_svc_devos.h"
#include "kora_wifi_link.h"
#include "kora_wifi_reset.h"
#include "kora_wifi_status.h"
#include "pal_log.h"
#include "ap_netcfg.h"
#include "netcfg_module.h"
#include "user_netcfg.h"
#include "wf_nw_cfg.h"
#include "ws_db_gw.h"

#include <string.h>

namespace {

#define WSM_NOT_STORED (-6)

GW_RESET_S local_request(void)
{
    GW_RESET_S r = {0, WIFI_MTHD_IS_LAZY(kora_wifi_link_cfg_get().mthd) ? 1u : 0u};
    return r;
}

} // namespace

int kora_iot_wifi_api_init(uint8_t mthd, uint8_t start_mode, const GW_ENTITY_CBS_S *cbs, const char *firmware_key,
                           const char *product_id, const char *sw_ver, uint8_t tp, const GW_ATTACH_ATTR_S *attrs,
                           uint32_t attr_num)
{
    if (!cbs || !product_id || !sw_ver)
        return -2;
    if (kora_svc_devos_is_auto_recover() && mthd != 0) {
        PR_NOTICE("devos auto recover only on wifi GWCM_OLD");
        return -4;
    }
    int rt = kora_iot_api_devos_evt_subscribe(WIFI_API_SUB_DESC);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    uint8_t wifi_reset = kora_wifi_link_init(mthd, start_mode) == KORA_WIFI_LINK_PARAM_RESET ? 1 : 0;
    kora_bt_gw_svc_devos_install();
    rt = kora_bt_link_init();
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    // A gateway that never stored its working state starts from the zeroed one.
    GW_WORK_STAT_MAG_S wsm = {};
    rt = wd_gw_wsm_read(&wsm);
    if (rt != 0 && rt != WSM_NOT_STORED) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    if (rt != 0)
        memset(&wsm, 0, sizeof wsm);
    rt = kora_iot_wifi_netcfg_init(start_mode, &wsm);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    kora_devos_set_gw_cbs(cbs);
    kora_svc_devos_init_param p = {wifi_reset, 0, tp, firmware_key, product_id, sw_ver, attr_num, attrs};
    rt = kora_svc_devos_init(&p);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return rt;
}

int kora_iot_wifi_mcu_init(uint8_t mthd, uint8_t start_mode, const GW_ENTITY_CBS_S *cbs, const char *firmware_key,
                           const char *product_id, const char *sw_ver, const char *mcu_ver)
{
    if (!cbs || !product_id || !sw_ver || !mcu_ver)
        return -2;
    kora_devos_set_ext_param(nullptr);
    PR_NOTICE("wifi mcu init. pid:%s firmwarekey:%s ver:%s mcu:%s", product_id, firmware_key ? firmware_key : "NULL",
              sw_ver, mcu_ver);
    GW_ATTACH_ATTR_S a = {};
    a.tp = 9;
    strncpy(a.ver, mcu_ver, sizeof a.ver - 1);
    return kora_iot_wifi_api_init(mthd, start_mode, cbs, firmware_key, product_id, sw_ver, 9, &a, 1);
}

int kora_iot_wifi_soc_init(uint8_t mthd, uint8_t start_mode, const GW_ENTITY_CBS_S *cbs, const char *firmware_key,
                           const char *product_id, const char *sw_ver)
{
    if (!cbs || !product_id || !sw_ver)
        return -2;
    PR_NOTICE("wifi soc init. pid:%s firmwarekey:%s ver:%s", product_id, firmware_key ? firmware_key : "NULL", sw_ver);
    GW_ATTACH_ATTR_S a = {};
    a.tp = 9;
    strncpy(a.ver, sw_ver, sizeof a.ver - 1);
    return kora_iot_wifi_api_init(mthd, start_mode, cbs, firmware_key, product_id, sw_ver, 0, &a, 1);
}

int kora_iot_wifi_gw_unactive(void)
{
    if (!get_gw_cntl()->inited)
        return -1;
    GW_RESET_S r = local_request();
    int rt = gw_unactive(&r);
    PR_NOTICE("gw unactive ret:%d", rt);
    return rt;
}

int kora_iot_wifi_gw_unregister(void)
{
    if (!get_gw_cntl()->inited)
        return -1;
    GW_RESET_S r = local_request();
    int rt = gw_unregister(&r);
    PR_NOTICE("gw unregister ret:%d", rt);
    return rt;
}

int kora_iot_wifi_gw_unactive_mode(uint8_t start_mode)
{
    PR_ERR("gw unactive with specific mode:%d", start_mode);
    KORA_WIFI_LINK_CFG_S cfg = kora_wifi_link_cfg_get();
    if (cfg.start_mode == 2 || cfg.start_mode == 3) {
        if (start_mode != 2 && start_mode != 3) {
            PR_ERR("wifi mode invalid:%d only support ap first/smart first", start_mode);
            return -1;
        }
        kora_wifi_link_cfg_set(cfg.mthd, start_mode == 2 ? 0 : 1);
        kora_wifi_custom_mode_set(1);
    }
    return kora_iot_wifi_gw_unactive();
}

int kora_iot_wifi_gw_reset_with_cfg(uint8_t mthd, uint8_t start_mode)
{
    kora_wifi_link_cfg_set(mthd, start_mode);
    GW_RESET_S r = {0, WIFI_MTHD_IS_LAZY(mthd) ? 1u : 0u};
    GW_CNTL_S *gw = get_gw_cntl();
    if (!gw->inited && kora_wifi_cfg_reset(start_mode, mthd, 0) == 0)
        gw->inited = 1;
    return gw_unactive_sync(&r);
}

int kora_iot_wifi_get_netcfg_mode(uint8_t *mode)
{
    if (!mode)
        return -2;
    GW_WORK_STAT_MAG_S wsm = {};
    int rt = wd_gw_wsm_read(&wsm);
    if (rt != 0)
        return rt;
    *mode = wsm.md == 0 ? wsm.nc_tp : wsm.md == 3 ? 4 : wsm.md;
    return 0;
}

int kora_iot_reg_wifi_nw_stat_cb(WIFI_NW_STAT_CB cb, uint32_t interval)
{
    if (!cb)
        return -2;
    PR_DEBUG("register wifi network monitor. interval:%d", (int)interval);
    return kora_wifi_status_cb_register(cb, nullptr);
}

int kora_iot_reg_wifi_stat_notify_cb(WIFI_NW_STAT_CB cb)
{
    if (!cb)
        return -2;
    return kora_wifi_status_cb_register(nullptr, cb);
}

int kora_iot_set_ap_ssid_passwd(const char *ssid, const char *passwd)
{
    if (!ssid || !*ssid)
        return -2;
    return wifi_ap_ssid_set(ssid, passwd);
}

int kora_iot_get_ap_ssid_passwd(char *ssid, char *passwd)
{
    if (!ssid)
        return -2;
    return wifi_ap_ssid_get(ssid, passwd);
}

int kora_iot_set_ap_channel(uint8_t channel)
{
    netcfg_ap_channel_set(channel);
    return 0;
}

int kora_iot_set_ap_ip_cfg(const char *ip, const char *mask, const char *gw)
{
    if (!ip || !mask || !gw || strlen(ip) > 15 || strlen(mask) > 15 || strlen(gw) > 15)
        return -2;
    wifi_ap_ip_set(ip, mask, gw);
    return 0;
}

int kora_iot_user_netcfg_set(const char *ssid, const char *passwd, const char *token)
{
    return user_netcfg_data_input(ssid, passwd, token);
}

int kora_iot_wifi_set_reset_timeout(uint32_t seconds)
{
    kora_wifi_long_timer_set(seconds);
    return 0;
}

int kora_iot_wifi_netcfg_init(uint8_t start_mode, GW_WORK_STAT_MAG_S *wsm)
{
    if (!wsm)
        return -2;
    __gw_upd_nc_type(wsm);
    if (wsm->nc_tp != 1 && wsm->nc_tp != 2 && wsm->nc_tp != 10)
        return 0;
    int rt = netcfg_module_init();
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    rt = user_netcfg_register();
    switch (start_mode) {
    case 0:
        rt |= ap_netcfg_register(start_mode);
        break;
    case 1:
        rt |= wf_nw_cfg_register(start_mode);
        break;
    case 2:
    case 3:
        rt |= wsm->nc_tp == 2 ? ap_netcfg_register(start_mode) : wf_nw_cfg_register(start_mode);
        break;
    case 4:
        rt |= wf_nw_cfg_register(start_mode);
        rt |= ap_netcfg_register(start_mode);
        break;
    default:
        break;
    }
    return rt;
}
