// The scan path: a complete sighting of a device (advertisement and scan response joined by the
// advertising cache) detects a device reset by hand, configures a low-power device once, admits
// an unbound device while BLE joining is permitted and answers a device that asks for a link.
#include <string.h>

#include "ble_master.h"
#include "ble_master_log.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_ble_scan_path.h"
#include "kora_gw_bt_api.h"
#include "pal_log.h"
#include "subdev_hb_ol.h"
#include "subdev_inner_api.h"
#include "subdev_sdk_api.h"

#define KIND_MAC_ONLY 6
#define LOCAL_RESET_CODE (-12554)

// The device's entry: by MAC when the advertisement carries only the MAC, else by its uuid.
static int entry_of(const ble_master_scan_info *si, ble_dev_node *out)
{
    if (si->id_type == KIND_MAC_ONLY)
        return kora_ble_dev_node_get_by_mac(si->mac, out);
    char id[26];
    memcpy(id, si->uuid, sizeof(id));
    id[25] = 0;
    return kora_ble_dev_get_by_id(id, out);
}

int kora_gw_ble_local_reset_check(const ble_master_scan_info *si, int *flag)
{
    if (!si || !flag) {
        PR_ERR("invalid param");
        return -2;
    }
    if (si->bond)
        return 0;
    ble_dev_node d;
    if (entry_of(si, &d) != 0)
        return -6;
    int online = 0;
    if (gw_subdev_get_online_stat(d.id, &online) != 0)
        return -6;
    if (!online)
        return 0;
    *flag = 1;
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
        PR_DEBUG(MAC_FMT "id: %s local reset", MAC_ARGS(si->mac), d.id);
    kora_ble_dev_presence_set_by_mac(si->mac, 0, 0);
    kora_gw_bt_dev_log_report(si->mac, (uint8_t)d.rssi, LOCAL_RESET_CODE, 0);
    return 0;
}

int kora_gw_ble_lowpower_topo_set(const ble_master_scan_info *si)
{
    if (!si || !si->mf_bit2)
        return 0;
    char id[26] = {0};
    if (si->id_type == KIND_MAC_ONLY) {
        if (kora_ble_dev_id_get_by_mac(si->mac, id) != 0)
            return 0;
    } else {
        memcpy(id, si->uuid, 25);
    }
    subdev_dev_if *r = kora_iot_get_dev_if(id);
    if (!r || r->uddd == 1)
        return 0;
    PR_DEBUG("Topo to gw, set low power dev: %s", id);
    int rt = kora_iot_set_dev_hb_cfg(id, 43200, 3, 1);
    if (rt != 0) {
        PR_ERR("set dev: %s hb error: %d", id, rt);
        return -1;
    }
    rt = gw_subdev_set_uddd(id, 1);
    if (rt != 0) {
        PR_ERR("set dev: %s uddd error: %d", id, rt);
        return -1;
    }
    kora_iot_dev_online_update(id, 1, 1);
    return 0;
}

int kora_gw_ble_scan_req_proc(const ble_master_scan_info *si, int8_t rssi)
{
    if (!si) {
        PR_ERR("%s null", "p_info");
        return -2;
    }
    if (si->ext_flag)
        return -4;
    if (!si->bond) {
        if (!kora_gw_ble_permit_get() || !kora_gw_ble_permit_open())
            return 0;
        int rt = kora_ble_dev_add_from_scan(si);
        if (rt != 0)
            PR_ERR("unbind scan req error: %d", rt);
        return rt;
    }
    ble_dev_node d;
    if (entry_of(si, &d) != 0) // a bound device this gateway does not list: nothing to refresh
        return 0;
    int rt = kora_ble_dev_scan_update(si, rssi);
    if (rt != 0) {
        PR_TRACE("bind scan req error: %d", rt);
        return rt;
    }
    if (!si->fc9_flag)
        return 0;
    rt = kora_ble_dev_node_get_by_mac(si->mac, &d);
    if (rt != 0) {
        PR_ERR(MAC_FMT "not find dev, ret: %d", MAC_ARGS(si->mac), rt);
        return rt;
    }
    PR_DEBUG("dev: %s request link", d.id);
    return kora_ble_dev_link_req(&d, 0);
}

void kora_gw_ble_scan_info_proc(const ble_master_scan_report *rep)
{
    if (!rep) {
        PR_ERR("invalid param");
        return;
    }
    ble_master_scan_info si;
    memset(&si, 0, sizeof(si));
    int lvl = kora_gw_bt_log_level_get();
    int rt = kora_ble_master_scan_info_get(rep, &si);
    if (rt != 0) {
        if (lvl >= LOG_LEVEL_TRACE)
            PR_TRACE(MAC_FMT "scan find dev error: %d", MAC_ARGS(rep->mac), rt);
        return;
    }
    if (si.connectivity)
        return;
    if (lvl >= LOG_LEVEL_TRACE)
        PR_TRACE(MAC_FMT "scan info cb bind: %d rssi: %d permit: %d", MAC_ARGS(rep->mac), si.bond, rep->rssi,
                 kora_gw_ble_permit_get());
    int flag = 0;
    kora_gw_ble_local_reset_check(&si, &flag);
    rt = kora_gw_ble_lowpower_topo_set(&si);
    if (rt != 0 && lvl >= LOG_LEVEL_TRACE)
        PR_TRACE(MAC_FMT "lowpower topo add config error: %d", MAC_ARGS(rep->mac), rt);
    rt = kora_gw_ble_scan_req_proc(&si, rep->rssi);
    if (rt != 0 && lvl >= LOG_LEVEL_TRACE)
        PR_TRACE(MAC_FMT "process scan error: %d", MAC_ARGS(rep->mac), rt);
}
