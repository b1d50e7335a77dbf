// Gateway manager.
#include "gw_mgr.h"

#include "base_event.h"
#include "cloud_storage.h"
#include "kora_qrcode_netcfg.h"
#include "kora_devos_reset.h"
#include "kora_devos_utils.h"
#include "kora_svc_devos.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "smart_frame.h"
#include "subdev_dp_adapter.h"
#include "upload_notification.h"

#include <atomic>
#include <string.h>

namespace {

#define GW_MQ_SUB "gw mq"

std::atomic<int> s_engr_mode{0};
int s_inited = 0;
int s_actived = 0;
int s_keep_pre_ug = 0;
GW_UG_EXT_CB s_app_pre_gw_ug = nullptr;
GW_UG_EXT_CB s_app_pre_dev_ug = nullptr;
GW_MGR_HOOKS_S s_hooks;

int dev_init_cb(void *)
{
    if (s_inited) {
        PR_WARN("already inited");
        return 0;
    }
    s_inited = 1;
    // Storage configurations, the log query and the notification uploads.
    int rt = cloud_operation_init();
    if (rt != 0)
        PR_ERR("cloud_operation_init err:%d", rt);
    rt = upload_notification_init();
    if (rt != 0)
        PR_ERR("upload_notification_init err:%d", rt);
    // The cloud API's connection hooks, the attribute bits, the capability meta and the sub-device
    // manager join here as their modules land.
    return 0;
}

int dev_run_cb(void *)
{
    if (s_actived) {
        PR_WARN("already b_actived");
        return 0;
    }
    s_actived = 1;
    if (s_engr_mode.load()) {
        const KORA_DEVOS_EXT_OPS_S *ops = kora_devos_ext_ops();
        if (ops->mqc_quit)
            ops->mqc_quit();
    }
    // Every notification slot takes its storage configuration again on its next use.
    notification_check_start();
    gw_mgr_services_start();
    return 0;
}

int dev_reset_cb(void *data)
{
    int type = DEVOS_EVT_VAL(data);
    if (type == 4)
        return gw_mgr_local_data_clear();
    uint8_t stat = get_gw_cntl()->gw_wsm.stat;
    if (stat == 0)
        gw_mgr_local_data_clear();
    else if (stat == 1 && s_hooks.engineer_reset)
        s_hooks.engineer_reset();
    return 0;
}

int pre_gw_ug_cb(const void *fw)
{
    if (s_app_pre_gw_ug) {
        int rt = s_app_pre_gw_ug(fw);
        if (rt != 1) {
            PR_DEBUG("pre_gw_ug_cb ret %d", rt);
            return rt;
        }
    }
    return gw_mgr_upgrade_allowed();
}

int pre_dev_ug_cb(const void *fw)
{
    if (s_app_pre_dev_ug) {
        int rt = s_app_pre_dev_ug(fw);
        if (rt != 1) {
            PR_DEBUG("pre_gw_ug_cb ret %d", rt);
            return rt;
        }
    }
    return gw_mgr_upgrade_allowed();
}

#define GW_IOT_SUB "gw.mgr.iot"

int iot_devos_state_evt(void *data)
{
    if (DEVOS_EVT_VAL(data) == DEVOS_STATE_UNACTIVE)
        kora_qrcode_netcfg_init();
    return 0;
}

} // namespace

int gw_mgr_get_engr_mode(void)
{
    return s_engr_mode.load();
}

int gw_mgr_set_engr_mode(void)
{
    s_engr_mode = 1;
    return 0;
}

int gw_mgr_pre_init(void)
{
    // The sub-device DP adapter hands its device operations to the DP engine when it starts.
    subdev_dp_adapter_set_ops_reg(sf_reg_dev_ops);
    qx_subscribe_event(EVENT_DEV_INIT, GW_MQ_SUB, dev_init_cb, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event(EVENT_DEV_RUN, GW_MQ_SUB, dev_run_cb, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event(EVENT_DEV_RESET, GW_MQ_SUB, dev_reset_cb, SUBSCRIBE_TYPE_NORMAL);
    return 0;
}

void gw_mgr_init(const GW_ENTITY_CBS_S *cbs)
{
    if (!cbs)
        return;
    // One-time handler: the QR-code network configuration (the direct session that waits for the
    // pairing token) starts once the device OS waits for activation.
    int rt = qx_subscribe_event(EVENT_DEVOS_STATE_CHANGE, GW_IOT_SUB, iot_devos_state_evt, SUBSCRIBE_TYPE_ONETIME);
    if (rt != 0)
        PR_ERR("call %s return %d", "qx_subscribe_event(EVENT_DEVOS_STATE_CHANGE, \"gw.mgr.iot\", "
                                    "__gw_iot_devos_state_evt, SUBSCRIBE_TYPE_ONETIME)", rt);
    GW_ENTITY_CBS_S copy = *cbs;
    s_app_pre_gw_ug = copy.gw_ug_ext_cb;
    s_app_pre_dev_ug = copy.dev_ug_ext_cb;
    copy.gw_ug_ext_cb = pre_gw_ug_cb;
    copy.dev_ug_ext_cb = pre_dev_ug_cb;
    kora_devos_set_gw_cbs(&copy);
}

int gw_mgr_services_start(void)
{
    char *path = wd_get_storage_path();
    if (!path) {
        PR_ERR("sto path is NULL");
        return -2;
    }
    if (s_hooks.services_start)
        s_hooks.services_start(path, get_gw_cntl()->gw_if.id);
    pal_free(path);
    PR_ERR("Macro GW_MAJOR_SDK_INFO or GW_MINOR_SDK_INFO is not defined");
    PR_INFO("Dont't Upload Sdk Version");
    qx_publish_event(EVENT_GW_BASE_RUN, nullptr);
    return 0;
}

int gw_mgr_upgrade_allowed(void)
{
    // Fault replacement and engineering mode add their refusals here once they exist.
    return 1;
}

void gw_mgr_keep_pre_ug_cb(void)
{
    s_keep_pre_ug = 1;
}

int gw_mgr_local_data_clear(void)
{
    if (s_hooks.local_data_clear)
        s_hooks.local_data_clear();
    return 0;
}

void gw_mgr_set_hooks(const GW_MGR_HOOKS_S *hooks)
{
    if (hooks)
        s_hooks = *hooks;
    else
        memset(&s_hooks, 0, sizeof s_hooks);
}
