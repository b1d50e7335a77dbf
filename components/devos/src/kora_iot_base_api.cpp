// Wired and Wi-Fi gateway API.
#include "kora_iot_base_api.h"

#include "base_event.h"
#include "kora_devos_reset.h"
#include "kora_devos_utils.h"
#include "kora_qrcode_netcfg.h"
#include "kora_svc_devos.h"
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

int subscribe_devos_events(const char *desc)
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

} // namespace

int kora_iot_base_api_init(const GW_ENTITY_CBS_S *cbs, const char *firmware_key, const char *product_id,
                           const char *sw_ver, uint8_t tp, const GW_ATTACH_ATTR_S *attrs, uint32_t attr_num)
{
    if (!cbs || !product_id || !sw_ver)
        return -2;
    int rt = subscribe_devos_events("api.wired");
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    // The Ethernet link registers with the network link manager once that manager takes links.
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
    return kora_iot_base_api_init(cbs, firmware_key, product_id, sw_ver, 0, &a, 1);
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

int kora_iot_base_gw_unregister(void)
{
    GW_RESET_S r = {0, 0};
    int rt = gw_unregister(&r);
    if (rt != 0)
        PR_ERR("gw_unregister error");
    return rt;
}

int kora_iot_wifi_gw_unactive(void)
{
    if (!get_gw_cntl()->inited)
        return -1;
    // The request is lazy for the Wi-Fi config methods 2 and 5, once the Wi-Fi link reports them.
    GW_RESET_S r = {0, 0};
    int rt = gw_unactive(&r);
    PR_NOTICE("gw unactive ret:%d", rt);
    return rt;
}

int kora_iot_wifi_gw_unregister(void)
{
    if (!get_gw_cntl()->inited)
        return -1;
    GW_RESET_S r = {0, 0};
    int rt = gw_unregister(&r);
    PR_NOTICE("gw unregister ret:%d", rt);
    return rt;
}
