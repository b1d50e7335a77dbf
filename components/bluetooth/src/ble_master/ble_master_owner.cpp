// Calls from the central up to its owner through the table the owner fills at start.
#include <mutex>
#include <string.h>

#include "ble_master_owner.h"
#include "pal_log.h"

static std::mutex s_lock;
static ble_master_owner_ops s_ops;

void ble_master_owner_set(const ble_master_owner_ops *ops)
{
    std::lock_guard<std::mutex> g(s_lock);
    if (ops)
        s_ops = *ops;
    else
        memset(&s_ops, 0, sizeof(s_ops));
}

static ble_master_owner_ops ops_copy(void)
{
    std::lock_guard<std::mutex> g(s_lock);
    return s_ops;
}

int kora_gw_bt_log_level_get(void)
{
    ble_master_owner_ops o = ops_copy();
    if (o.log_level_get)
        return o.log_level_get();
    LOG_LEVEL l; // before the owner starts: the log manager's own level
    return pal_log_get_level(&l) == 0 ? (int)l : LOG_LEVEL_TRACE;
}

int kora_gw_ble_safe_v2_get(void)
{
    ble_master_owner_ops o = ops_copy();
    return o.safe_v2_get ? o.safe_v2_get() : 0;
}

int gw_beacon_key_get(uint8_t *buf, uint32_t len)
{
    ble_master_owner_ops o = ops_copy();
    return o.beacon_key_get ? o.beacon_key_get(buf, len) : BLE_OWNER_NONE;
}

int kora_ble_dev_get_by_mac(const uint8_t mac[6], ble_gw_dev_entry *out)
{
    ble_master_owner_ops o = ops_copy();
    return o.dev_get_by_mac ? o.dev_get_by_mac(mac, out) : BLE_OWNER_NONE;
}

int kora_ble_dev_seq_check(const uint8_t mac[6], uint32_t counter)
{
    ble_master_owner_ops o = ops_copy();
    return o.seq_check ? o.seq_check(mac, counter) : 0;
}

int kora_ble_dev_seq_set(const uint8_t mac[6], uint32_t counter)
{
    ble_master_owner_ops o = ops_copy();
    return o.seq_set ? o.seq_set(mac, counter) : BLE_OWNER_NONE;
}

int kora_gw_ble_scan_debug_match(const uint8_t mac[6])
{
    ble_master_owner_ops o = ops_copy();
    return o.scan_debug_match ? o.scan_debug_match(mac) : 0;
}

int ble_master_owner_work_post(void (*fn)(void *arg), void *arg)
{
    ble_master_owner_ops o = ops_copy();
    return o.work_post ? o.work_post(fn, arg) : BLE_OWNER_NONE;
}
