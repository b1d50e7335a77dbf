// The gateway's part of the NCP host's tables: the hooks of its events, the sub-devices' heartbeat
// switch, its work state, country and region, and the application's folders; the BLE abstraction
// layer's GAP and GATT receivers. Apart from the mesh host's part so that a binary with a stand-in
// for the mesh host can take it alone.
#include "kora_bt_host_hooks.h"

#include "gw_cntl.h"
#include "kora_app_config.h"
#include "kora_bt_gw_svc.h"
#include "pal_ble.h"

#include <string.h>

namespace {

uint8_t gw_work_stat(void)
{
    GW_WORK_STAT_MAG_S *wsm = kora_iot_get_gw_wsm();
    return wsm ? wsm->stat : 0;
}

const char *country_code(void) { return kora_iot_get_country_code(); }
const char *region(void) { return get_gw_region(); }

const char *app_path(int which)
{
    KORA_APP_CONFIG_S *cfg = kora_app_config_get();
    if (!cfg)
        return nullptr;
    switch (which) {
    case KORA_BLE_HOST_PATH_CACHE:
        return cfg->cache_path;
    case KORA_BLE_HOST_PATH_BACKUP:
        return cfg->backup_path;
    case KORA_BLE_HOST_PATH_STORAGE:
        return cfg->storage_path;
    default:
        return nullptr;
    }
}

} // namespace

void kora_bt_host_hooks_fill_gw(KORA_BLE_HOST_HOOKS_S *h, KORA_BLE_HOST_EVENTS_S *ev)
{
    memset(h, 0, sizeof(*h));
    memset(ev, 0, sizeof(*ev));
    ev->ble_gap_event = pal_ble_port_gap_event;
    ev->ble_gatt_event = pal_ble_port_gatt_event;
    h->event_publish = kora_bt_svc_event_publish;
    h->event_subscribe = kora_bt_svc_event_subscribe;
    h->subdev_hb_status_set = kora_bt_svc_subdev_hb_status_set;
    h->gw_work_stat = gw_work_stat;
    h->country_code = country_code;
    h->region = region;
    h->app_path = app_path;
}
