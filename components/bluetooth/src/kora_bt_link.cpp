// Bluetooth link: the gateway's BLE service as link type 3 of the link manager, and the events
// that close or re-key it.
#include "kora_bt_link.h"

#include "ble_netcfg.h"
#include "ble_svc_ctrl.h"
#include "base_event.h"
#include "gw_cntl.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_wifi_netcfg_cbs.h"
#include "pal_log.h"

#include <stdint.h>

namespace {

// The link manager hands the mode word as the init argument.
int bt_open(void *arg) { return kora_bt_link_open((uint32_t)(uintptr_t)arg); }
int bt_reset(int) { return 0; }

netmgr_link s_bt = {NETMGR_LINK_BT, NETMGR_LINK_FLAG_ACTIVATE, bt_open, nullptr, bt_reset, nullptr, nullptr};

int on_link_activate(void *data)
{
    auto *ev = static_cast<netmgr_link_activate_evt *>(data);
    if (!ev)
        return 0;
    PR_DEBUG("active event, type:%d, stage:%d", ev->type, ev->stage);
    if (ev->stage == 0) {
        PR_DEBUG("bt link close");
        bt_netcfg_stop();
    } else if (kora_ble_startup_attr_get() == 1) {
        kora_bt_sdk_close();
    }
    return 0;
}

int on_activate_post(void *)
{
    PR_DEBUG("receive post active event");
    ble_login_key_bound_set(get_gw_local_key(), 1);
    return 0;
}

void ble_disable() { kora_ble_service_enable_set(0); }

} // namespace

int kora_bt_link_init(void)
{
    PR_DEBUG("bt init...");
    // Both are published on the runtime's event bus (the link manager, the device OS).
    qx_subscribe_event(EVENT_LINK_ACTIVATE, "bt", on_link_activate, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event("activate.post", "bt", on_activate_post, SUBSCRIBE_TYPE_ONETIME);
    kora_wifi_netcfg_cbs cbs{};
    cbs.ble_service_disable = ble_disable;
    kora_wifi_netcfg_reg_cbs(&cbs);
    int rt = netmgr_linkage_register(&s_bt);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return rt;
}
