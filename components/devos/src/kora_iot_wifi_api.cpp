// Wi-Fi gateway API: its device-OS event handlers.
#include "kora_iot_wifi_api.h"

#include <stdint.h>

#include "base_event.h"
#include "pal_log.h"
#include "svc_netcfg_qrcode.h"

int __iot_wifi_devos_init_evt(void *)
{
    return 0;
}

int __iot_wifi_devos_run_evt(void *)
{
    return 0;
}

int __iot_wifi_devos_reset_evt(void *)
{
    return 0;
}

int __iot_wifi_devos_state_evt(void *data)
{
    // The new state travels as the pointer's own value.
    if ((uint32_t)(uintptr_t)data == 1)
        svc_netcfg_qrcode_start();
    return 0;
}

int kora_iot_wifi_api_init(void)
{
    static const struct {
        const char *event;
        EVENT_SUBSCRIBE_CB cb;
    } subs[] = {{"dev.init", __iot_wifi_devos_init_evt},
                {"dev.run", __iot_wifi_devos_run_evt},
                {"dev.reset", __iot_wifi_devos_reset_evt},
                {"devos.stat.chg", __iot_wifi_devos_state_evt}};
    for (auto &s : subs) {
        int ret = qx_subscribe_event(s.event, WIFI_API_SUB_DESC, s.cb, SUBSCRIBE_TYPE_ONETIME);
        if (ret != 0) {
            PR_ERR("ret:%d", ret);
            return ret;
        }
    }
    return 0;
}
