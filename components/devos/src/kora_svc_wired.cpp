// Wired link service and the wired network-status notifier of the gateway API.
#include "kora_svc_wired.h"

#include <atomic>
#include <string.h>

#include "base_event.h"
#include "kora_svc_lan.h"
#include "kora_svc_netmgr_linkage.h"
#include "pal_log.h"
#include "pal_wired.h"

namespace {

std::atomic<WIRED_NW_STAT_CB> s_stat_cb{nullptr}; // the wired service's status callback
std::atomic<WIRED_NW_STAT_CB> s_app_cb{nullptr};  // the application's
std::atomic<int> s_last{255};                     // the last status passed to the application
std::atomic<uint8_t> s_link_up{0};

int wired_init(void *arg);
int wired_set(int, void *) { return 0; }
int wired_get(int prop, void *out);

netmgr_link s_wired = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, wired_init, nullptr, nullptr, wired_set,
                       wired_get};

void tell(int status)
{
    WIRED_NW_STAT_CB cb = s_stat_cb.load();
    if (cb)
        cb(status);
}

void port_stat_cb(int status)
{
    bool up = status == 1;
    s_link_up = up ? 1 : 0;
    tell(up ? 1 : 0);
    netmgr_linkage_set_status(&s_wired, up ? 1 : 0);
}

int wired_init(void *)
{
    int ret = kora_svc_lan_init();
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        return ret;
    }
    ret = pal_wired_set_status_cb(port_stat_cb);
    if (ret != 0)
        PR_ERR("ret:%d", ret);
    return ret;
}

int wired_get(int prop, void *out)
{
    switch (prop) {
    case NETMGR_PROP_IP:
        // A failed read is reported, so that no stale address is taken for the link's.
        return pal_wired_get_ip((PAL_IP_INFO_S *)out);
    case NETMGR_PROP_MAC:
        return pal_wired_get_mac((uint8_t *)out);
    case NETMGR_PROP_RSSI:
        *(int8_t *)out = 99; // a wire has no signal strength
        return 0;
    case NETMGR_PROP_STATUS:
        *(uint8_t *)out = s_link_up.load();
        return 0;
    default:
        return 0;
    }
}

int on_mqtt_con(void *)
{
    int st = 0;
    int ret = pal_wired_get_status(&st);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        return 0;
    }
    if (st == 1)
        tell(2);
    return 0;
}

int on_mqtt_disc(void *)
{
    int st = 0;
    int ret = pal_wired_get_status(&st);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        return 0;
    }
    tell(st ? 1 : 0);
    return 0;
}

void wired_nw_stat_notify(int status)
{
    if (s_last.exchange(status) == status)
        return;
    PR_DEBUG("wired netstat changed to:%d  -->>", status);
    WIRED_NW_STAT_CB cb = s_app_cb.load();
    if (cb)
        cb(status);
    PR_DEBUG("wired netstat changed to:%d  <<--", status);
}

} // namespace

int kora_svc_wired_init(void)
{
    return netmgr_linkage_register(&s_wired);
}

int kora_svc_wired_reg_stat_cb(WIRED_NW_STAT_CB cb)
{
    s_stat_cb = cb;
    qx_subscribe_event(EVENT_MQTT_CONNECTED, "wired", on_mqtt_con, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event(EVENT_MQTT_DISCONNECTED, "wired", on_mqtt_disc, SUBSCRIBE_TYPE_NORMAL);
    return 0;
}

void kora_svc_wired_deinit(void)
{
    qx_unsubscribe_event(EVENT_MQTT_CONNECTED, "wired", on_mqtt_con);
    qx_unsubscribe_event(EVENT_MQTT_DISCONNECTED, "wired", on_mqtt_disc);
    s_stat_cb = nullptr;
    s_app_cb = nullptr;
    s_last = 255;
}

int kora_iot_reg_wired_nw_stat_cb(WIRED_NW_STAT_CB cb, uint32_t interval)
{
    PR_DEBUG("register wired network monitor. interval:%d", (int)interval);
    if (!cb)
        return -2;
    s_app_cb = cb;
    return kora_svc_wired_reg_stat_cb(wired_nw_stat_notify);
}
