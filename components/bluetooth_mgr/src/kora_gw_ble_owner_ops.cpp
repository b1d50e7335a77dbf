// The services the BLE central asks of its owner, filled into the central's table at start.
#include <string.h>

#include "ble_master_owner.h"
#include "kora_gw_ble_priv.h"
#include "kora_gw_bt_http.h"
#include "pal_log.h"

static int log_level(void)
{
    LOG_LEVEL l;
    return pal_log_get_level(&l) == 0 ? (int)l : 5;
}

static int dev_by_mac(const uint8_t mac[6], ble_gw_dev_entry *out)
{
    ble_dev_node d;
    int r = kora_ble_dev_node_get_by_mac(mac, &d);
    if (r != 0)
        return r;
    memset(out, 0, sizeof(*out));
    memcpy(out->dev_id, d.id, sizeof(out->dev_id));
    out->is_roam = d.roaming;
    out->seq = d.seq_num;
    memset(&d, 0, sizeof(d));
    return 0;
}

static int seq_check(const uint8_t mac[6], uint32_t counter)
{
    ble_dev_node d;
    if (kora_ble_dev_node_get_by_mac(mac, &d) != 0)
        return 0;
    return kora_ble_dev_seq_num_is_new(d.id, counter);
}

static int seq_set(const uint8_t mac[6], uint32_t counter)
{
    ble_dev_node d;
    int r = kora_ble_dev_node_get_by_mac(mac, &d);
    return r != 0 ? r : kora_ble_dev_seq_num_set(d.id, counter);
}

void kora_gw_ble_owner_ops_install(void)
{
    ble_master_owner_ops o;
    memset(&o, 0, sizeof(o));
    o.log_level_get = log_level;
    o.safe_v2_get = kora_gw_ble_safe_v2_flag;
    o.beacon_key_get = kora_gw_bt_beacon_key_copy;
    o.dev_get_by_mac = dev_by_mac;
    o.seq_check = seq_check;
    o.seq_set = seq_set;
    o.scan_debug_match = kora_gw_ble_scan_debug_matches;
    o.work_post = kora_gw_ble_queue_post;
    ble_master_owner_set(&o);
}
