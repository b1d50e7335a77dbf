// Firmware download of the gateway itself.
#include "kora_iot_upgrade.h"

#include "kora_iot_pre_handle.h"
#include "mqc_app.h"
#include "pal_log.h"

int kora_iot_upgrade_gw(const ug_info *fw, UG_DATA_CB data_cb, UG_FINISH_CB notify_cb, void *pri_data,
                        uint32_t report, uint32_t buf_size)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_UPGRADE_GW_CB>(IOT_PRE_UPGRADE_GW, &rt, fw, data_cb, notify_cb, pri_data, report, buf_size))
        return rt;
    if (!fw || !data_cb || !notify_cb)
        return -2;
    return kora_svc_upgrade_dev_start(nullptr, fw, data_cb, pri_data, notify_cb, report,
                                      buf_size ? buf_size : UG_BUF_SIZE_DEF);
}

int kora_iot_refuse_upgrade(const ug_info *fw, const char *dev_id)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_REFUSE_UPGRADE_CB>(IOT_PRE_REFUSE_UPGRADE, &rt, fw, dev_id))
        return rt;
    return kora_svc_upgrade_refuse(fw, dev_id);
}

int kora_iot_upgrade_detect_reset(uint32_t delay_ms)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_UPGRADE_DETECT_RESET_CB>(IOT_PRE_UPGRADE_DETECT_RESET, &rt, delay_ms))
        return rt;
    return kora_svc_upgrade_detect_reset(delay_ms);
}

int kora_iot_dev_upgd_progress_rept(uint32_t percent, const char *dev_id, uint8_t tp, uint32_t remain_s)
{
    if (tp >= IOT_UG_FW_TP_MAX) {
        PR_ERR("tp is invalid %d", tp);
        return -2;
    }
    int rt;
    if (iot_pre_handle<IOT_PRE_UPGD_PROGRESS_REPT_CB>(IOT_PRE_UPGD_PROGRESS_REPT, &rt, percent, dev_id, tp, remain_s))
        return rt;
    return mqc_upgd_progress_rept(percent, dev_id, tp, remain_s);
}

int kora_iot_dev_upgd_status_rept(const char *dev_id, uint8_t tp, uint8_t status)
{
    if (tp >= IOT_UG_FW_TP_MAX) {
        PR_ERR("tp is invalid %d", tp);
        return -2;
    }
    int rt;
    if (iot_pre_handle<IOT_PRE_UPGD_STATUS_REPT_CB>(IOT_PRE_UPGD_STATUS_REPT, &rt, dev_id, tp, status))
        return rt;
    return kora_svc_upgrade_status_update(dev_id, tp, status);
}

int kora_iot_reg_pre_ug_cb(UG_PRE_CB cb)
{
    kora_svc_upgrade_reg_pre_ug_cb(cb);
    return 0;
}
