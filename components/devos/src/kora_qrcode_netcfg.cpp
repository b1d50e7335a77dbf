// QR-code network configuration.
#include "kora_qrcode_netcfg.h"

#include "base_event.h"
#include "cloud_operation.h"
#include "gw_cntl.h"
#include "kora_devos_utils.h"
#include "kora_svc_devos.h"
#include "kora_svc_mqtt_direct.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_workq_service.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

namespace {

#define QR_SUB "qrcode"

const char *s_app_id = nullptr;
DELAYED_WORK_HANDLE s_retry = nullptr;
DELAYED_WORK_HANDLE s_short = nullptr;

void start_work(void *);

void release(DELAYED_WORK_HANDLE &w)
{
    if (w) {
        pal_workq_cancel_delayed(w);
        w = nullptr;
    }
}

void token_cb(const direct_token_info *info)
{
    if (!info)
        return;
    char text[sizeof *info + 1];
    memcpy(text, info, sizeof *info);
    text[sizeof *info] = 0;
    kora_devos_user_token_bind(text);
    memset(text, 0, sizeof text);
}

void short_url_work(void *)
{
    PR_NOTICE("get short url");
    GW_SHORTURL_CB cb = kora_iot_get_gw_cbs()->gw_shorturl_cb;
    // An activation-type call: signed with the factory authkey, as the gateway has no secret yet.
    cJSON *obj = nullptr;
    int rt = iot_httpc_qrcode_info_get(get_gw_cntl()->gw_base.uuid, s_app_id, &obj);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    cJSON *su = obj ? cJSON_GetObjectItem(obj, "shorturl") : nullptr;
    if (su) {
        char *text = cJSON_PrintUnformatted(obj);
        cJSON_Delete(obj);
        PR_NOTICE("shorturl: %s", text ? text : "");
        if (text && cb && mqtt_direct_is_connected())
            cb(text);
        cJSON_free(text);
        return;
    }
    if (rt == 0)
        PR_ERR("no shorturl field");
    PR_ERR("get short url failed");
    cJSON_Delete(obj);
    if (s_short)
        pal_workq_start_delayed(s_short, 10000, TIMER_ONCE);
}

int dir_con_cb(void *)
{
    PR_NOTICE("direct mqtt connected");
    if (s_short)
        pal_workq_start_delayed(s_short, 10, TIMER_ONCE);
    return 0;
}

int dir_disc_cb(void *)
{
    PR_NOTICE("direct mqtt disconnected");
    GW_SHORTURL_CB cb = kora_iot_get_gw_cbs()->gw_shorturl_cb;
    if (cb)
        cb(nullptr);
    return 0;
}

void start_work(void *)
{
    PR_NOTICE("start config");
    mqtt_direct_reg_token_cb(token_cb);
    int rt = mqtt_direct_start();
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        PR_ERR("start config failed");
        if (s_retry)
            pal_workq_start_delayed(s_retry, 5000, TIMER_ONCE);
        return;
    }
    if (kora_iot_get_gw_cbs()->gw_shorturl_cb) {
        if (!s_short)
            pal_workq_init_delayed(WORKQ_HIGHTPRI, short_url_work, nullptr, &s_short);
        qx_subscribe_event(EVENT_MQTT_DIRECT_CONNECTED, QR_SUB, dir_con_cb, SUBSCRIBE_TYPE_NORMAL);
        qx_subscribe_event(EVENT_MQTT_DIRECT_DISCONNECTED, QR_SUB, dir_disc_cb, SUBSCRIBE_TYPE_NORMAL);
    }
    release(s_retry);
}

void retry_fire(void *)
{
    pal_workq_schedule(WORKQ_SYSTEM, start_work, nullptr);
}

int link_up_cb(void *)
{
    PR_NOTICE("linkup evt");
    return pal_workq_schedule(WORKQ_SYSTEM, start_work, nullptr);
}

void stop_work(void *)
{
    PR_NOTICE("stop config");
    qx_unsubscribe_event(EVENT_LINK_UP, QR_SUB, link_up_cb);
    release(s_retry);
    release(s_short);
    qx_unsubscribe_event(EVENT_MQTT_DIRECT_CONNECTED, QR_SUB, dir_con_cb);
    qx_unsubscribe_event(EVENT_MQTT_DIRECT_DISCONNECTED, QR_SUB, dir_disc_cb);
    mqtt_direct_stop();
}

int activate_cb(void *)
{
    PR_NOTICE("activate evt");
    return pal_workq_schedule(WORKQ_SYSTEM, stop_work, nullptr);
}

} // namespace

int kora_qrcode_netcfg_init(void)
{
    if (!s_retry)
        pal_workq_init_delayed(WORKQ_HIGHTPRI, retry_fire, nullptr, &s_retry);
    qx_subscribe_event(EVENT_LINK_ACTIVATE, QR_SUB, activate_cb, SUBSCRIBE_TYPE_ONETIME);
    if (kora_devos_net_stat() != 0) {
        start_work(nullptr);
        return 0;
    }
    qx_subscribe_event(EVENT_LINK_UP, QR_SUB, link_up_cb, SUBSCRIBE_TYPE_ONETIME);
    return 0;
}

void kora_qrcode_netcfg_set_app_id(const char *app_id)
{
    s_app_id = app_id;
}

char *kora_qrcode_short_url_body(void)
{
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return nullptr;
    cJSON_AddStringToObject(o, "uuid", get_gw_cntl()->gw_base.uuid);
    cJSON_AddStringToObject(o, "appId", s_app_id ? s_app_id : "");
    cJSON_AddNumberToObject(o, "type", 1);
    char *t = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!t)
        return nullptr;
    size_t n = strlen(t) + 1;
    char *out = (char *)pal_malloc(n);
    if (out)
        memcpy(out, t, n);
    cJSON_free(t);
    return out;
}
