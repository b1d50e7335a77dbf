// The device list's mesh helpers: a SIG-mesh node reached through the BLE central, a node made
// proxy of its mesh address, and its link information sent again.
#include <stdio.h>
#include <string.h>

#include "ble_master.h"
#include "ble_master_log.h"
#include "kora_gw_ble_ops.h"
#include "kora_gw_ble_priv.h"
#include "kora_gw_bt_api.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

int kora_ble_mesh_list_add(const kora_bt_subdev_info *rec)
{
    if (!rec)
        return -2;
    ble_dev_node *d = (ble_dev_node *)pal_malloc(sizeof(*d));
    if (!d) {
        PR_ERR("%s null", "p_dev");
        return -3;
    }
    memset(d, 0, sizeof(*d));
    d->stat_time = (uint32_t)(uni_time_get_uptime_ms() / 1000);
    d->seq_num = 0xFFFFFFFFu;
    snprintf(d->id, sizeof(d->id), "%s", rec->id);
    kora_gw_bt_str_to_hex(d->si.mac, rec->sm_mac, 6);
    memcpy(d->si.uuid, d->id, sizeof(d->si.uuid));
    PR_DEBUG("mesh list add id %s", d->id);
    d->si.bond = 1;
    d->known = 1;
    d->mesh_node = 1;
    d->si.adv_flags = 0x90;
    d->si.version = 4;
    if (strlen(rec->sm_dev_key) >= 32)
        kora_gw_bt_str_to_hex(d->si.login_key, rec->sm_dev_key, 16);
    for (auto &h : d->handles)
        h = 0xFFFF;
    int r = kora_ble_list_add(d); // the list owns d, also on failure
    if (r != 0) {
        PR_ERR("add err:%d", r);
        return -1;
    }
    return 0;
}

// The mesh address of a node id: its hexadecimal text (up to 4 digits): 1, or 0 on other text.
static int addr_of(const char *id, uint16_t *addr)
{
    size_t n = strlen(id);
    if (n == 0 || n > 4)
        return 0;
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) {
        char c = id[i];
        int x = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (x < 0)
            return 0;
        v = v << 4 | (uint32_t)x;
    }
    *addr = (uint16_t)v;
    return 1;
}

int kora_ble_dev_proxy_set(const char *id)
{
    if (!id)
        return -2;
    subdev_dev_if *r = kora_iot_get_dev_if(id);
    if (!r)
        return -1;
    uint16_t addr = 0;
    if (!addr_of(id, &addr) || strlen(r->sm_mac) < 12)
        return -1;
    uint8_t mac[6];
    kora_gw_bt_str_to_hex(mac, r->sm_mac, 6);
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
        PR_DEBUG(MAC_FMT "ble dev set proxy dev_id = %s, addr =0x%4x", MAC_ARGS(mac), id, addr);
    return kora_ble_master_proxy_set(mac, addr);
}

int kora_mesh_devcie_info_update(const char *id)
{
    ble_dev_node d;
    int r = kora_ble_dev_get_by_id(id, &d);
    if (r != 0)
        return r == -2 ? -2 : -6;
    if (!d.mesh_node)
        return -4;
    if (d.conn_stat != BLE_CONN_CONNECTED)
        return -1;
    return kora_master_dev_info_set(d.si.mac);
}
