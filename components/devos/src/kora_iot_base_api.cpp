// Wired gateway API.
#include "kora_iot_base_api.h"

#include "base_event.h"
#include "kora_devos_reset.h"
#include "kora_devos_utils.h"
#include "kora_qrcode_netcfg.h"
#include "kora_svc_devos.h"
#include "kora_svc_wired.h"
#include "pal_log.h"

#include <string.h>

namespace {

int nop_cb(void *)
{
    return 0;
}

int state_cb(void *data)
{
    if (DEVOS_EVT_VAL(data) == DEVOS_STATE_UNACTIVE)
        kora_qrcode_netcfg_init();
    return 0;
}

} // namespace

int kora_iot_api_devos_evt_subscribe(const char *desc)
{
    int rt = qx_subscribe_event(EVENT_DEV_INIT, desc, nop_cb, SUBSCRIBE_TYPE_ONETIME);
    if (rt == 0)
        rt = qx_subscribe_event(EVENT_DEV_RUN, desc, nop_cb, SUBSCRIBE_TYPE_ONETIME);
    if (rt == 0)
        rt = qx_subscribe_event(EVENT_DEV_RESET, desc, nop_cb, SUBSCRIBE_TYPE_ONETIME);
    if (rt == 0)
        rt = qx_subscribe_event(EVENT_DEVOS_STATE_CHANGE, desc, state_cb, SUBSCRIBE_TYPE_ONETIME);
    return rt;
}

int kora_iot_base_api_init(const GW_ENTITY_CBS_S *cbs, const char *firmware_key, const char *product_id,
                           const char *sw_ver, uint8_t tp, const GW_ATTACH_ATTR_S *attrs, uint32_t attr_num)
{
    if (!cbs || !product_id || !sw_ver)
        return -2;
    int rt = kora_iot_api_devos_evt_subscribe(WIRED_API_SUB_DESC);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    // The link's own init runs when the link manager initialises the links.
    rt = kora_svc_wired_init();
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    kora_devos_set_gw_cbs(cbs);
    kora_svc_devos_init_param p = {0, 0, tp, firmware_key, product_id, sw_ver, attr_num, attrs};
    rt = kora_svc_devos_init(&p);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return rt;
}

int kora_iot_base_mcu_init(const GW_ENTITY_CBS_S *cbs, const char *product_id, const char *firmware_key,
                           const char *sw_ver, const char *mcu_ver)
{
    if (!cbs || !product_id || !sw_ver || !mcu_ver)
        return -2;
    kora_devos_set_ext_param(nullptr);
    PR_NOTICE("base mcu init. pid:%s firmwarekey:%s ver:%s mcu:%s", product_id, firmware_key ? firmware_key : "NULL",
              sw_ver, mcu_ver);
    GW_ATTACH_ATTR_S a = {};
    a.tp = 9;
    strncpy(a.ver, mcu_ver, sizeof a.ver - 1);
    return kora_iot_base_api_init(cbs, firmware_key, product_id, sw_ver, 9, &a, 1);
}

int kora_iot_base_soc_init(const GW_ENTITY_CBS_S *cbs, const char *product_id, const char *firmware_key,
                           const char *sw_ver)
{
    if (!cbs || !product_id || !sw_ver)
        return -2;
    PR_NOTICE("base soc init. pid:%s firmwarekey:%s ver:%s", product_id, firmware_key ? firmware_key : "NULL", sw_ver);
    GW_ATTACH_ATTR_S a = {};
    a.tp = 9;
    strncpy(a.ver, sw_ver, sizeof a.ver - 1);
    return kora_iot_base_api_init(cbs, firmware_key, product_id, sw_ver, 0, &a, 1);
}

int kora_iot_base_gw_unactive(void)
{
    GW_RESET_S r = {0, 0};
    int rt = gw_unactive(&r);
    if (rt != 0)
        PR_ERR("gw_unactive error");
    return rt;
}

int kora_iot_base_gw_unregister(void)
{
    GW_RESET_S r = {0, 0};
    int rt = gw_unregister(&r);
    if (rt != 0)
        PR_ERR("gw_unregister error");
    return rt;
}
